// The one write loop every writer of the user's files goes through: short
// writes continued, interrupted calls retried, and a write that makes no
// progress reported as a full device rather than retried for ever; and the
// small path and file helpers they share.
#ifndef UTIL_FILES_FILE_IO_H_
#define UTIL_FILES_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dioptra {

// Writes all `size` bytes at the descriptor's position. False with errno set
// (ENOSPC for a write that wrote nothing).
bool WriteAll(int fd, const char* data, size_t size);

// Writes all `size` bytes at `offset`, the position unchanged. False with
// errno set, as WriteAll. `*wrote`, when given, is set once any byte has
// reached the file (it is left as it was otherwise).
bool PwriteAll(int fd, uint64_t offset, const char* data, size_t size, bool* wrote = nullptr);

// Reads exactly `size` bytes at `offset`. False with errno set; EIO when the
// file ends first (`*hit_end`, when given, then tells so).
bool PreadAll(int fd, uint64_t offset, char* data, size_t size, bool* hit_end = nullptr);

// mkostemps with the permission bits the file is made with: `mode`, less
// the umask, from its creation on (a file system that refuses chmod keeps
// what the file was made with). Replaces the six "X" before the last
// `suffix_length` characters of `path_template` with letters and digits
// until the name is new; opened read-write with `flags` added. The
// descriptor, or -1 with errno set.
int CreateUniqueFile(char* path_template, int suffix_length, int flags, mode_t mode);

// The name generator of CreateUniqueFile alone, for a caller that must say
// which name it will make before it makes it: replaces the six "X" before
// the last `suffix_length` characters of `path_template` with letters and
// digits, `attempt` counting the tries. False with errno EINVAL when the
// template has no such "X"s there.
bool PickUniqueName(char* path_template, int suffix_length, int attempt);

// The folder part of a path, with its slash ("" for none), and the rest.
void SplitFolder(const std::string& path, std::string* dir, std::string* base);

// The folder that holds `path`, without its last slash: "." for a bare
// name, "/" for a file at the root.
std::string FolderOf(const std::string& path);

// Renames `from` to `to` only while nothing is at `to`: renameat2 with
// RENAME_NOREPLACE; where the file system refuses the flag, a hard link and
// the removal of `from`; where it refuses links too, a last check that `to`
// is free just before a plain rename, which leaves only that moment to
// another writer. False with errno set (EEXIST when `to` is taken).
bool RenameNoReplace(const std::string& from, const std::string& to);

// Removes `path`. A file system in user space learns that its last
// descriptor was closed only after close() returns, and an SMB share refuses
// to remove a file it still sees open (EBUSY): that answer is waited out for
// up to a second. False with errno set.
bool RemoveFile(const std::string& path);

// Whether `path` is known to name nothing: its folder is there and holds
// no such name. A path that stops resolving because a folder on its way was
// renamed or unmounted is not known gone: the file may still be there.
bool IsKnownGone(const std::string& path);

// Forces the folder that holds `path` to the device, so that a rename in it
// survives a crash. Some file systems cannot sync a folder (EINVAL): they
// lose nothing by it; any other failure is logged.
void SyncFolderOf(const std::string& path);

// Folders this process holds by a descriptor and reaches through
// "/proc/self/fd/N/": a user never sees such a path, so every message and
// log line names the folder as the user knows it. `user_prefix` is the
// folder as the output's path spells it, with its slash ("" for a bare
// name). Forget it before the descriptor is closed: its number is reused.
void NameHeldFolder(int fd, const std::string& user_prefix);
void ForgetHeldFolder(int fd);
// A file this process holds by a descriptor and reaches as
// "/proc/self/fd/N" (a writer that must outlive its name), named `user_path`
// in messages and log lines. Forget it before the descriptor is closed.
void NameHeldFile(int fd, const std::string& user_path);
void ForgetHeldFile(int fd);
// `text` with every "/proc/self/fd/N/" of a named held folder replaced by
// the folder's name for the user, and every "/proc/self/fd/N" of a named
// held file (not the start of a longer number or of a path) by its name.
std::string PathsForUser(const std::string& text);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_IO_H_
