// Temporary files that must not outlive the process, and outputs that
// replace an existing file only once complete. A copy-mode rewrite, a photo
// operation or a video conversion writes beside its output and renames the
// result into place at the end, so a failure never leaves a partial output
// or destroys what was there;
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
// A writer that opens the file by its name itself (ffmpeg's muxers) takes a
// partial file instead, and commits it once the file is known to be whole:
//
//   if (dioptra::CreatePartialFileBeside(out, &target, &partial)) {
//     ... write partial by its name ...
//     ok ? dioptra::CommitPartialFile(partial, target) : dioptra::DiscardTempFile(partial);
//   }
//
// The checks an operation makes before it opens a user's path live here
// too, so that every writer refuses the same things the same way.
//
// Thread-safe.
#ifndef ATOMS_TEMP_FILES_H_
#define ATOMS_TEMP_FILES_H_

#include <string>

namespace dioptra {

// mkstemps on `path_template` ("XXXXXX", replaced by the name chosen,
// followed by `suffix_length` characters kept as they are), and registers
// the file for removal at exit. Returns the open descriptor, or -1 with errno
// set (ECANCELED once the process is exiting).
int CreateRegisteredTempFile(std::string* path_template, int suffix_length = 0);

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

// An empty registered file beside `output` for a writer that opens it by its
// name: hidden, named as unfinished (".clip.mp4.partial-Ab12Cd.mp4"), yet
// ending in the output's extension, so that a muxer that picks its format by
// the name picks the output's. Readable and writable by the owner only until
// it is committed. `*target` as for CreateTempFileBeside. False with errno
// set when it cannot be made.
bool CreatePartialFileBeside(const std::string& output, std::string* target,
                             std::string* partial);

// Gives `partial` the permission bits `target` has (or a new file would
// get), renames it over `target` and stops tracking it. False with errno set
// and both files as they were when the rename fails.
bool CommitPartialFile(const std::string& partial, const std::string& target);

// Removes a registered temporary file (already gone is fine) and stops
// tracking it.
void DiscardTempFile(const std::string& path);

// What `path` names when it is not a regular file: "a FIFO", "a directory",
// "a character device", "a block device", "a socket" or "a special file".
// Empty for a regular file and for a path that cannot be examined (the open
// then says why). Never opens the path: opening a FIFO blocks until a writer
// comes, which may be never.
std::string NonRegularFileKind(const std::string& path);

// True when `a` and `b` name one file: the same device and inode when both
// exist (hard links, symbolic links and other spellings of a path included),
// else the same path once the folders and links are resolved.
bool IsSameFile(const std::string& a, const std::string& b);

// Stops tracking `path` (renamed into place or removed by the caller).
void ForgetTempFile(const std::string& path);

// Removes every registered file now; the exit handler runs it after
// refusing new ones. Returns how many were removed.
int RemoveRegisteredTempFiles();

}  // namespace dioptra

#endif  // ATOMS_TEMP_FILES_H_
