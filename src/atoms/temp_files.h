// Temporary files that must not outlive the process, and outputs that
// replace an existing file only once complete. A copy-mode rewrite or a photo
// operation writes beside its output and renames the result into place at the
// end, so a failure never leaves a partial output or destroys what was there;
// when the host process calls exit() in between (a worker thread is still
// copying), the registered files are removed by an exit handler instead of
// being left beside the user's files.
//
//   std::string target, temp;
//   int fd = dioptra::CreateTempFileBeside(out, &target, &temp);
//   ... write, fsync, rename(temp, target) ...
//   dioptra::ForgetTempFile(temp);
//
//   std::string error;
//   if (!dioptra::ReplaceFileContents(out, bytes, &error)) ...
//
// Thread-safe.
#ifndef ATOMS_TEMP_FILES_H_
#define ATOMS_TEMP_FILES_H_

#include <string>

namespace dioptra {

// mkstemp on `path_template` (ending in "XXXXXX", replaced by the name
// chosen), and registers the file for removal at exit. Returns the open
// descriptor, or -1 with errno set (ECANCELED once the process is exiting).
int CreateRegisteredTempFile(std::string* path_template);

// A registered temporary file in the folder of the file `output` names, with
// the permission bits that file has (or a new file would get under the
// umask). `*target` gets where the output really lives: an existing symbolic
// link is followed, so the link keeps pointing at the replaced file.
// `*temp` gets the temporary file's path. Returns the open descriptor, or -1
// with errno set.
int CreateTempFileBeside(const std::string& output, std::string* target, std::string* temp);

// Writes `contents` to a temporary file beside `output`, forces it to the
// device and renames it over `output`. False, with the cause in `*error` and
// whatever was at `output` untouched, when any step fails; `*created` (when
// given) tells whether the temporary file could be created at all, and
// `*cause` (when given) gets the errno of the call that failed.
bool ReplaceFileContents(const std::string& output, const std::string& contents,
                         std::string* error, bool* created = nullptr, int* cause = nullptr);

// Stops tracking `path` (renamed into place or removed by the caller).
void ForgetTempFile(const std::string& path);

// Removes every registered file now; the exit handler runs it after
// refusing new ones. Returns how many were removed.
int RemoveRegisteredTempFiles();

}  // namespace dioptra

#endif  // ATOMS_TEMP_FILES_H_
