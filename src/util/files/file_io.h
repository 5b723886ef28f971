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
// RenameNoReplace of the name `from` in the folder held at `from_folder` to
// `to` in `to_folder` (AT_FDCWD: the working folder).
bool RenameNoReplaceAt(int from_folder, const std::string& from, int to_folder,
                       const std::string& to);

// Removes `path`. A file system in user space learns that its last
// descriptor was closed only after close() returns, and an SMB share refuses
// to remove a file it still sees open (EBUSY): that answer is waited out for
// up to a second. False with errno set.
bool RemoveFile(const std::string& path);
// RemoveFile of the name `name` in the folder held at `folder`.
bool RemoveFileAt(int folder, const std::string& name);

// Whether `path` is known to name nothing: its folder is there and holds
// no such name. A path that stops resolving because a folder on its way was
// renamed or unmounted is not known gone: the file may still be there.
bool IsKnownGone(const std::string& path);
// Whether the folder held at `folder` holds no name `name`: the folder is
// reached through its descriptor wherever it went, so a rename of it does
// not hide the file.
bool IsKnownGoneAt(int folder, const std::string& name);

// Forces the folder that holds `path` to the device, so that a rename in it
// survives a crash. Some file systems cannot sync a folder (EINVAL): they
// lose nothing by it; any other failure is logged.
void SyncFolderOf(const std::string& path);
// SyncFolderOf for the folder held at `folder` (an O_PATH descriptor
// included), `named` so in the log.
void SyncFolder(int folder, const std::string& named);

// A folder or file this process holds by a descriptor (O_PATH: only named
// by it, never opened on the file system) and reaches through
// "/proc/self/fd/N/NAME" (a folder) or "/proc/self/fd/N" (a file), whatever
// becomes of its name meanwhile. A user never sees such a path: while it is
// held, PathsForUser names it as the user knows it. Let go (its name first,
// then its descriptor, whose number is reused) when this is destroyed or
// Release is called.
class HeldPath {
 public:
  HeldPath() = default;
  // Holds the folder `folder`, named `user_prefix`: the folder as the
  // output's path spells it, with its slash ("" for a bare name). Not
  // held() where it cannot be opened, errno then set.
  static HeldPath Folder(const std::string& folder, const std::string& user_prefix);
  // Holds the file `path` (opened with `flags` added, O_NOFOLLOW say),
  // named `user_name`. Not held() where it cannot be opened, errno then set.
  static HeldPath File(const std::string& path, const std::string& user_name, int flags = 0);
  HeldPath(HeldPath&& other) noexcept;
  HeldPath& operator=(HeldPath&& other) noexcept;
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;
  ~HeldPath() { Release(); }

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // "/proc/self/fd/N/" for a folder, to be followed by a name;
  // "/proc/self/fd/N" for a file; empty when nothing is held.
  const std::string& path() const { return path_; }
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// `text` with every "/proc/self/fd/N/" of a held folder replaced by the
// folder's name for the user, and every "/proc/self/fd/N" of a held file
// (not the start of a longer number or of a path) by its name: the one way
// messages and log lines name what this process reaches by a descriptor.
std::string PathsForUser(const std::string& text);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_IO_H_
