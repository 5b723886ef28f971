// Temporary files that must not outlive the process, and outputs that take
// the output's name only once complete. A copy-mode rewrite, a photo
// operation or a video conversion writes a temporary file and commits it at
// the end: synced, given the owner and permission bits of the file it
// replaces, renamed over the output and the folder synced, so that neither
// a failure nor a crash of the machine leaves a short file at the output's
// name. Whether a failed job may still leave its partial file at the
// output's name is the job's decision (a conversion's partial file plays).
//
// Where the temporary file lives and how it takes the output's place:
// - beside the output, hidden and named as unfinished, with the output's
//   extension: ".clip.mp4.partial-Ab12Cd.mp4", the part from the output's
//   name shortened to fit the folder's name limit;
// - in the user's cache folder when the output's folder refuses new files
//   but the output itself may be written (ffmpeg would write it); the
//   finished file is then copied over the output, which is not protected
//   while that copy runs (a warning says so);
// - a file system that refuses the rename (across devices, some network,
//   cloud and FUSE mounts) also gets the finished file copied over the
//   output.
// A replaced output is a new file at that name: other hard links to the
// earlier file keep the earlier contents (the copy-over fallbacks write
// through them instead). A symbolic link at the output's name is followed
// (also to a file not there yet) and stays a link.
//
// Files left by a job that could not remove its own (a killed host) are
// removed by the next job that makes a temporary file in that folder. A live
// file is told from a dead one by an advisory lock (flock) that the process
// which made it holds for as long as it tracks the file; only files named as
// these are, regular, owned by this user and not locked go. When the
// process exits normally, the exit handler removes its files instead of
// leaving them beside the user's files.
//
//   std::string target, temp;
//   int fd = dioptra::CreateTempFileFor(out, &target, &temp);
//   ... write, close ...
//   if (!dioptra::CommitTempFile(temp, target)) dioptra::DiscardTempFile(temp);
//
//   std::string error;
//   if (!dioptra::ReplaceFileContents(out, bytes, &error)) ...
//
// A writer that opens the file by its name itself (ffmpeg's muxers) takes a
// partial file instead:
//
//   if (dioptra::CreatePartialFileFor(out, &target, &partial)) {
//     ... write partial by its name ...
//     if (!ok || !dioptra::CommitTempFile(partial, target)) dioptra::DiscardTempFile(partial);
//   }
//
// The checks an operation makes before it opens a user's path live here
// too, so that every writer refuses the same things the same way.
//
// Thread-safe.
#ifndef UTIL_FILES_OUTPUT_FILES_H_
#define UTIL_FILES_OUTPUT_FILES_H_

#include <sys/types.h>

#include <string>

#include "util/files/file_io.h"
#include "util/files/temp_files.h"

namespace dioptra {

// Where writing `output` lands: `output` itself, or for a symbolic link the
// file at the end of its chain, which need not exist yet (ffmpeg's open
// creates it there). An existing file is named by its canonical path; a
// relative link is read from its own folder. False with errno set (ELOOP for
// a chain that does not end).
bool ResolveOutput(const std::string& output, std::string* target);

// A registered temporary file for the file `output` names (see the top of
// this file for where it lives), with the permission bits that file has (or
// a new file would get under the umask). `*target` gets where the output
// really lives: a symbolic link is followed to the file it names, there or
// not yet there, so the link keeps pointing at it; a chain of links that
// does not end fails with ELOOP. `*temp` gets the temporary file's path.
// Returns the open descriptor, or -1 with errno set (that of the output's
// folder when no file can be made there).
int CreateTempFileFor(const std::string& output, std::string* target, std::string* temp);

// The permission bits a new file gets under the process's umask.
inline constexpr mode_t kUmaskFileMode = static_cast<mode_t>(-1);

// Writes `contents` to a temporary file for `output` and commits it over
// `output` (CommitTempFile). False, with the cause in `*error` and
// whatever was at `output` untouched (unless a copy over it failed), when
// any step fails; `*created` (when
// given) tells whether the temporary file could be created at all, and
// `*cause` (when given) gets the errno of the call that failed. A new file
// gets `new_file_mode` (also while it is written), a replaced one keeps its
// bits.
bool ReplaceFileContents(const std::string& output, const std::string& contents,
                         std::string* error, bool* created = nullptr, int* cause = nullptr,
                         mode_t new_file_mode = kUmaskFileMode);

// An empty registered file for a writer that opens it by its name, made as
// CreateTempFileFor makes one: ending in the output's extension, so that
// a muxer that picks its format by the name picks the output's. Readable and
// writable by the owner only until it is committed. False with errno set
// when it cannot be made.
bool CreatePartialFileFor(const std::string& output, std::string* target,
                             std::string* partial);

// Puts the finished registered file `temp` at `target` and stops tracking
// it: forces it to the device, gives it the owner, group (where this
// process may set them) and permission bits `target` has (or, where there
// is no file yet, `new_file_mode`), renames it over `target` and syncs the
// folder. Where the
// rename is refused, copies it over `target` (truncated, written, synced)
// and removes it. False with errno set, `temp` still tracked, when a step
// fails: after a failed rename both files are as they were; a failed copy
// may have cut `target` short.
bool CommitTempFile(const std::string& temp, const std::string& target,
                    mode_t new_file_mode = kUmaskFileMode);

// Puts the registered file `temp` of a job that did not complete at
// `target` only if nothing is there at that moment, and stops tracking it: a
// file that came to the name while the job ran (another export, the user's
// own) is never replaced by a partial one. Forced to the device first, with
// the permission bits a new file gets. False with errno set, `temp` still
// tracked (the caller removes it): EEXIST when the name is taken.
bool PlaceTempFileIfFree(const std::string& temp, const std::string& target);

// How messages name the temporary file `temp` written for `output`: the
// user never sees the hidden name. `output` where the temporary lies beside
// it; where it lies elsewhere (the user's cache folder), the output and that
// folder, "<output> (written first in <folder>)", so that a full disk there
// is not blamed on the output's.
std::string NameForMessages(const std::string& temp, const std::string& output);

// `message` with every mention of `temp` replaced as NameForMessages names it.
std::string WithTempFileNamedForUser(const std::string& message, const std::string& temp,
                                     const std::string& output);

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

}  // namespace dioptra

#endif  // UTIL_FILES_OUTPUT_FILES_H_
