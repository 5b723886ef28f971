// Temporary files that must not outlive the process. A copy-mode rewrite
// writes beside its output and renames the result into place at the end; when
// the host process calls exit() in between (a worker thread is still
// copying), the registered files are removed by an exit handler instead of
// being left beside the user's files.
//
//   std::string temp = dir + "/.out.mp4.XXXXXX";
//   int fd = dioptra::CreateRegisteredTempFile(&temp);
//   ... write, fsync, rename(temp, out) ...
//   dioptra::ForgetTempFile(temp);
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

// Stops tracking `path` (renamed into place or removed by the caller).
void ForgetTempFile(const std::string& path);

// Removes every registered file now; the exit handler runs it after
// refusing new ones. Returns how many were removed.
int RemoveRegisteredTempFiles();

}  // namespace dioptra

#endif  // ATOMS_TEMP_FILES_H_
