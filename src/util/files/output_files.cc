#include "util/files/output_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace {

constexpr char kPartialMark[] = ".partial-";
constexpr char kAsideMark[] = ".earlier-";
// Symbolic links followed before a chain counts as a loop (the kernel's own
// limit).
constexpr int kMaxLinks = 40;
// What programs ask for when they make a file (ffmpeg, cp, touch): the
// umask, or the folder's default ACL, then decides what it gets.
constexpr mode_t kNewFileMode = 0666;

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string CutName(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// True when `path` is a regular file this process may write. Opening it for
// writing changes nothing; a FIFO cannot hold the open.
bool IsWritableFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// The longest name the folder `dir` (with its slash, or "") takes.
size_t NameMax(const std::string& dir) {
  const long limit = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// A registered temporary file for an output named `base`, in `dir` (with its
// slash, or ""), made with `mode`. Its name fits the folder's name limit: the
// part taken from `base` is shortened, the extension kept (muxers pick their
// format by it).
int CreateTempIn(const std::string& dir, const std::string& base, std::string* temp,
                 mode_t mode) {
  const size_t name_max = NameMax(dir);
  const size_t dot = base.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
  // The six "X" CreateUniqueFile replaces.
  const size_t fixed = 1 + (sizeof(kPartialMark) - 1) + 6;
  // An extension too long to keep beside a readable part of the name.
  if (fixed + extension.size() + 8 > name_max) extension.clear();
  const size_t room = name_max > fixed + extension.size() ? name_max - fixed - extension.size() : 1;
  *temp = dir + "." + CutName(base, room) + kPartialMark + "XXXXXX" + extension;
  return CreateRegisteredTempFile(temp, static_cast<int>(extension.size()), mode);
}

// The temporary file for the output at `*target`, made with `mode`: beside
// it, or in the cache folder when its folder refuses new files but the
// output may be written.
int CreateWriterFile(const std::string& output, std::string* target, std::string* temp,
                     mode_t mode) {
  std::string dir, base;
  SplitFolder(*target, &dir, &base);
  // Found now, not by the rename at the end of all the work.
  if (base.size() > NameMax(dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = CreateTempIn(dir, base, temp, mode);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int refused = errno;
  if (!IsWritableFile(*target)) {
    errno = refused;
    return -1;
  }
  const std::string cache = CacheFolder();
  fd = CreateTempIn(cache, base, temp, mode);
  if (fd < 0) {
    errno = refused;
    return -1;
  }
  LOG(WARNING) << "No file can be made in " << (dir.empty() ? "." : dir) << " ("
               << strerror(refused) << ") but " << *target << " may be written: it is written in "
               << cache << " first, then copied over " << *target
               << " once the room for it is reserved"
               << "; the earlier file there is not protected while that copy runs: until it is "
               << "complete, the finished file in " << cache << " is the only whole copy";
  return fd;
}

// The rename answers of file systems that cannot rename the file there,
// where copying it over the output may still work.
bool RenameRefused(int error) {
  return error == EXDEV || error == EPERM || error == EACCES || error == ENOTSUP ||
         error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EBUSY;
}

// The owner and group of the file it replaces, where this process may give
// them (root; a group it belongs to); otherwise the file stays this user's,
// as the log says.
void KeepOwner(int fd, const struct stat& replaced, const std::string& target) {
  struct stat mine;
  if (fstat(fd, &mine) != 0) return;
  if (mine.st_uid == replaced.st_uid && mine.st_gid == replaced.st_gid) return;
  if (fchown(fd, replaced.st_uid, replaced.st_gid) == 0) return;
  const int refused = errno;
  const bool group_kept = mine.st_gid == replaced.st_gid ||
                          fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) == 0;
  if (mine.st_uid != replaced.st_uid || !group_kept) {
    LOG(WARNING) << "The new " << target << " cannot be given the earlier file's owner "
                 << replaced.st_uid << ":" << replaced.st_gid << " (" << strerror(refused)
                 << "); it belongs to " << mine.st_uid << ":"
                 << (group_kept ? replaced.st_gid : mine.st_gid);
  }
}

// The permission bits of the group owner in a POSIX ACL as the kernel keeps
// it in the attribute "system.posix_acl_access" (little-endian: a version,
// then tag, permissions and id per entry), when the ACL has a mask. With a
// mask the group bits of a file's mode are the mask, not the group owner's
// permissions: a file that keeps the mode but cannot keep the ACL would give
// the group what only the named entries had.
constexpr char kAccessAcl[] = "system.posix_acl_access";
bool AclGroupOwnerBits(const std::string& acl, mode_t* bits) {
  constexpr uint16_t kGroupObj = 0x04;
  constexpr uint16_t kMask = 0x10;
  constexpr size_t kHeader = 4;
  constexpr size_t kEntry = 8;
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0) return false;
  auto u16 = [&acl](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) |
                                 (static_cast<unsigned char>(acl[at + 1]) << 8));
  };
  bool has_mask = false;
  bool has_group = false;
  for (size_t at = kHeader; at < acl.size(); at += kEntry) {
    const uint16_t tag = u16(at);
    if (tag == kMask) has_mask = true;
    if (tag == kGroupObj) {
      has_group = true;
      *bits = static_cast<mode_t>(u16(at + 2) & 07);
    }
  }
  return has_mask && has_group;
}

// The value of the extended attribute `name` of `path`; false with errno
// set.
bool GetAttribute(const std::string& path, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = getxattr(path.c_str(), name, value->empty() ? nullptr : &(*value)[0],
                                 value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: again
  }
}

// The names of the extended attributes of `path`; empty where it has none
// or the file system keeps none.
std::vector<std::string> AttributeNames(const std::string& path) {
  std::vector<std::string> names;
  std::string list;
  for (;;) {
    const ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return names;
    list.resize(static_cast<size_t>(size));
    const ssize_t got = listxattr(path.c_str(), &list[0], list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return names;
  }
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    const size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.push_back(list.substr(at, stop - at));
    at = stop + 1;
  }
  return names;
}

// Whether the file system of `path` keeps extended attributes at all,
// asked by name: an SMB mount through smbnetfs answers a listing with EIO
// and then fails every call on the whole mount for seconds.
bool KeepsAttributes(const std::string& path) {
  for (const char* name : {kAccessAcl, "user.dioptra.probe"}) {
    if (getxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return true;
  }
  return false;
}

// Gives the new file open at `fd` what the earlier file at `target` has and
// ffmpeg, which writes that file in place, would have left it: owner and
// group (where permitted), permission bits, and extended attributes, its ACL
// among them (or none, where the earlier file has none). What the file
// system refuses is logged, the new file still taking the output's place.
void KeepWhatTheEarlierFileHas(int fd, const std::string& target, const struct stat& earlier) {
  // Owner first: a change of owner clears the set-id bits the mode gives.
  KeepOwner(fd, earlier, target);
  mode_t mode = earlier.st_mode & 07777;
  std::string acl;
  mode_t group_bits = 0;
  const bool has_acl = GetAttribute(target, kAccessAcl, &acl);
  const bool has_no_acl = !has_acl && errno == ENODATA;
  if (has_acl && AclGroupOwnerBits(acl, &group_bits)) mode = (mode & ~070) | (group_bits << 3);
  // A folder's default ACL gives every file made in it an ACL: the earlier
  // file had none, so neither has the one that replaces it (as cp and rsync
  // leave it). Before the mode: with an ACL the group bits are its mask.
  if (has_no_acl && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    LOG(WARNING) << "The new " << target << " cannot drop the ACL its folder gave it: "
                 << strerror(errno);
  }
  struct stat mine;
  if (fstat(fd, &mine) == 0 && (mine.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    LOG(WARNING) << "The new " << target << " cannot be given the earlier file's permission bits "
                 << std::oct << mode << std::dec << " (" << strerror(errno) << "); it has "
                 << std::oct << (mine.st_mode & 07777) << std::dec;
  }
  if (!KeepsAttributes(target)) return;
  // After the mode: the ACL sets the group bits to its mask again.
  for (const std::string& name : AttributeNames(target)) {
    // The kernel drops a file's capabilities at its first write: ffmpeg
    // writing the earlier file in place would not keep them either.
    if (name == "security.capability") continue;
    std::string value;
    if (!GetAttribute(target, name.c_str(), &value)) {
      LOG(WARNING) << "Cannot read the extended attribute " << name << " of " << target << ": "
                   << strerror(errno);
      continue;
    }
    // The new file may have it already (a security label its folder gives).
    std::string have(value.size(), '\0');
    if (fgetxattr(fd, name.c_str(), have.empty() ? nullptr : &have[0], have.size()) ==
            static_cast<ssize_t>(value.size()) &&
        have == value) {
      continue;
    }
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      LOG(WARNING) << "The new " << target << " cannot keep the earlier file's extended attribute "
                   << name << ": " << strerror(errno);
    }
  }
}

// Writes the whole file open at `from` to `out` from its start, through
// memory: the copy runs where the kernel would refuse its own (across
// devices, onto network and FUSE mounts). `out` ends where `from` does;
// synced. `*changed` is set once a byte of `out` has changed. False with
// errno set.
bool CopyContents(int from, int out, bool* changed) {
  struct stat source;
  if (fstat(from, &source) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(source.st_size);
  std::string buffer(4 << 20, '\0');
  for (uint64_t done = 0; done < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (!PreadAll(from, done, &buffer[0], chunk) ||
        !PwriteAll(out, done, buffer.data(), chunk, changed)) {
      return false;
    }
    done += chunk;
  }
  struct stat now;
  if (fstat(out, &now) != 0) return false;
  if (static_cast<uint64_t>(now.st_size) > size) {
    *changed = true;
    if (ftruncate(out, source.st_size) != 0) return false;
  }
  return fsync(out) == 0;
}

// The registered file `temp` opened by its name and forced to the device: a
// crash of the machine must not leave the output's name, or the only whole
// copy of the output, on a file whose data never reached the disk. -1 with
// errno set.
int OpenSyncedTempFile(const std::string& temp) {
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 || fsync(fd) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Whether fallocate's answer says the file system cannot reserve room that
// way (FUSE, NFS, some shares), rather than that there is none.
bool ReservationRefused(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

// File systems that write every changed block anew: a reservation over a
// file's own blocks holds nothing there, and a quota counts the new blocks.
bool IsCopyOnWrite(int fd) {
  constexpr unsigned long kBtrfs = 0x9123683E;
  constexpr unsigned long kBcachefs = 0xca451a4e;
  constexpr unsigned long kZfs = 0x2fc12fc1;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  return type == kBtrfs || type == kBcachefs || type == kZfs;
}

// How a copy over an earlier file may write it.
enum class Room {
  // Its blocks are the file's: written in place, the copy cannot run out of
  // room midway.
  kReserved,
  // No reservation holds there (copy-on-write file systems and their
  // quotas, FUSE, NFS, shares): emptied first, as cp does, so that the
  // earlier contents' blocks are free for the new ones.
  kEmptiedFirst,
  // Too little room: nothing is written (errno set).
  kNone,
};

// The room reserved beyond the end of the file open at `out` (as `before`
// shows it) goes back, and its modification time, which the user's tools
// compare.
void ReleaseRoom(int out, const struct stat& before, const std::string& target) {
  struct stat now;
  if (fstat(out, &now) == 0 && now.st_blocks > before.st_blocks &&
      ftruncate(out, before.st_size) != 0) {
    LOG(WARNING) << "Cannot release the room reserved beyond the end of " << target << ": "
                 << strerror(errno);
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  futimens(out, times);
}

// Makes sure the file open at `out` (as `before` shows it) can be rewritten
// to `size` bytes before a byte of it changes: the blocks are reserved
// (fallocate, the visible size kept), or where no reservation holds, its
// free space is compared with what the new contents need once the earlier
// ones are gone. kNone leaves the file as it was but for its change time.
Room ReserveRoom(int out, uint64_t size, const struct stat& before, const std::string& target) {
  if (size == 0) return Room::kReserved;
  if (!IsCopyOnWrite(out)) {
    if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
      return Room::kReserved;
    }
    const int error = errno;
    if (!ReservationRefused(error)) {
      ReleaseRoom(out, before, target);
      errno = error;
      return Room::kNone;
    }
  }
  struct statvfs disk;
  if (fstatvfs(out, &disk) != 0) {
    LOG(WARNING) << "Cannot tell whether the disk of " << target << " has room for the copy: "
                 << strerror(errno);
    return Room::kEmptiedFirst;
  }
  // No size at all (an SMB mount through smbnetfs): unknown, not full.
  if (disk.f_frsize == 0 || disk.f_blocks == 0) return Room::kEmptiedFirst;
  const uint64_t block = disk.f_frsize;
  const uint64_t wanted = (size + block - 1) / block * block;
  const uint64_t held = static_cast<uint64_t>(before.st_blocks) * 512;
  // Root may use the blocks the file system keeps back from users.
  const uint64_t free_blocks = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  if (wanted > held && wanted - held > free_blocks * block) {
    errno = ENOSPC;
    return Room::kNone;
  }
  return Room::kEmptiedFirst;
}

// Copies the registered file `temp` to `target`, created here and now with
// `mode`: where anything already is, EEXIST and nothing written. A copy that
// fails is removed, being only this copy.
bool CopyToNewFile(const std::string& temp, const std::string& target, mode_t mode) {
  const int from = open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (from < 0) return false;
  const int out = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (out < 0) {
    const int error = errno;
    close(from);
    errno = error;
    return false;
  }
  bool changed = false;
  bool ok = CopyContents(from, out, &changed);
  int error = ok ? 0 : errno;
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(from);
  if (!ok) {
    unlink(target.c_str());
    errno = error;
  }
  return ok;
}

// A result that failed with `error`, which errno also holds for callers
// that read it.
CommitResult Failed(int error) {
  CommitResult result;
  result.error = error;
  result.reason = strerror(error);
  errno = error;
  return result;
}

CommitResult Done(CommitResult::How how) {
  CommitResult result;
  result.how = how;
  return result;
}

// Where the finished file `temp` for `target` is kept when it cannot take
// the output's place: under the output's name in the user's cache folder
// (numbered when that is taken), no longer a temporary file. Empty when it
// cannot be kept either (it is then still tracked, and goes with the
// caller's discard).
std::string KeepFinishedFile(const std::string& temp, const std::string& target) {
  std::string dir, base;
  SplitFolder(target, &dir, &base);
  const std::string cache = CacheFolder();
  const size_t dot = base.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string extension = stem.size() == base.size() ? "" : base.substr(dot);
  for (int n = 1; n < 100; ++n) {
    const std::string kept =
        cache + (n == 1 ? base : stem + " (" + std::to_string(n) + ")" + extension);
    if (PlaceTempFileIfFree(temp, kept)) {
      LOG(WARNING) << "The finished file for " << target << " is kept at " << kept;
      return kept;
    }
    if (errno != EEXIST) break;
  }
  LOG(ERROR) << "The finished file for " << target << " cannot be kept in " << cache << ": "
             << strerror(errno);
  return std::string();
}

// A hidden name in the folder `dir` (with its slash, or "") for the earlier
// file at `base` while a new file takes its name: the output's name where it
// fits, so that a file left there says what it is.
// `attempt` counts the names tried.
std::string AsideName(const std::string& dir, const std::string& base, int attempt) {
  const bool with_name = 1 + base.size() + (sizeof(kAsideMark) - 1) + 6 <= NameMax(dir);
  std::string name = "." + (with_name ? base : std::string("lathe")) + kAsideMark + "XXXXXX";
  PickUniqueName(&name[0], 0, attempt);
  return name;
}

// Renames the registered file `temp`, ready and closed, over `target`; where
// the file system refuses a rename onto an existing name but not to a new
// one, moves the earlier file aside first. Both files as they were on
// failure.
CommitResult RenameInto(const std::string& temp, const std::string& target) {
  if (rename(temp.c_str(), target.c_str()) == 0) {
    ForgetTempFile(temp);
    SyncFolderOf(target);
    return Done(CommitResult::How::kRenamed);
  }
  const int error = errno;
  struct stat st;
  if (error == EXDEV || !(RenameRefused(error) || error == EEXIST) ||
      lstat(target.c_str(), &st) != 0) {
    return Failed(error);
  }
  LOG(WARNING) << "Cannot rename " << temp << " onto " << target << " (" << strerror(error)
               << "): the earlier file is moved aside first";
  if (RenameOverViaAside(temp, target)) {
    ForgetTempFile(temp);
    return Done(CommitResult::How::kRenamedViaAside);
  }
  const int aside = errno;
  // No rename works here at all: the first answer tells the caller so.
  return Failed(RenameRefused(aside) ? error : aside);
}

// The earlier file at `target` opened to be written over: read and write,
// as some shares truncate only through such a descriptor (smbnetfs answers
// EIO to a truncate through a write-only one, though it truncated);
// write-only where reading is not allowed. Created with `mode` where there
// is none (`*created`). -1 with errno set.
int OpenToCopyOver(const std::string& target, mode_t mode, bool* created) {
  *created = false;
  int out = open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (out < 0 && errno == EACCES) {
    out = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  if (out < 0 && errno == ENOENT) {
    out = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    *created = out >= 0;
  }
  return out;
}

// Copies the registered file `temp` over `target` through a descriptor of
// the target itself, which keeps its inode, owner, mode, attributes and
// links. The room is reserved first; where no reservation holds, the
// earlier file is emptied first. From the first change of the earlier file
// until the copy is complete and synced, `temp` is recorded as the only
// whole copy. On failure the finished file is kept (KeepFinishedFile).
CommitResult CopyInto(const std::string& temp, const std::string& target) {
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return Failed(errno);
  struct stat source;
  if (fstat(fd, &source) != 0) {
    const int error = errno;
    close(fd);
    return Failed(error);
  }
  bool created = false;
  const int out = OpenToCopyOver(target, source.st_mode & 0777, &created);
  int error = 0;
  // Whether a byte of the earlier file has changed.
  bool changed = false;
  struct stat before;
  if (out < 0) {
    error = errno;
  } else if (fstat(out, &before) != 0) {
    error = errno;
  } else if (!S_ISREG(before.st_mode)) {
    error = EINVAL;
  } else {
    const Room room = ReserveRoom(out, static_cast<uint64_t>(source.st_size), before, target);
    const bool earlier = !created && before.st_size > 0;
    if (room == Room::kNone) {
      error = errno;
      LOG(ERROR) << "No room to copy the finished file over " << target << " (" << strerror(error)
                 << "): the earlier file is left as it was";
    } else if (earlier && !MarkTempFileFinished(temp, target)) {
      error = errno;
      ReleaseRoom(out, before, target);
      LOG(ERROR) << "Cannot record " << temp << " as the only whole copy of " << target
                 << " while it is copied over the earlier file (" << strerror(error)
                 << "): the earlier file is left as it was";
    } else {
      LOG(WARNING) << "Copying the finished file over " << target;
      if (earlier) {
        LOG(WARNING) << "Until the copy is complete, " << temp << " is the only whole copy of "
                     << target;
      }
      if (earlier && room == Room::kEmptiedFirst && ftruncate(out, 0) != 0) {
        error = errno;
        // Some shares answer EIO to a truncation they made.
        struct stat now;
        changed = fstat(out, &now) != 0 || now.st_size != before.st_size;
      } else if (earlier && room == Room::kEmptiedFirst) {
        changed = true;
      }
      if (error == 0 && !CopyContents(fd, out, &changed)) error = errno;
      if (error != 0) {
        LOG(ERROR) << "Cannot copy the finished file over " << target << ": " << strerror(error);
      }
    }
  }
  if (out >= 0 && close(out) != 0 && error == 0) error = errno;
  // Before the file goes or moves: no descriptor of this process may be
  // open on a file it renames or removes.
  close(fd);
  if (error == 0) {
    // The copy is whole and synced: the finished file is no longer needed.
    // Removed before its record goes, so that a crash leaves nothing hidden.
    if (RemoveFile(temp) || errno == ENOENT) {
      ForgetTempFile(temp);
    } else {
      LOG(WARNING) << "Cannot remove " << temp << ": " << strerror(errno);
    }
    if (created) SyncFolderOf(target);
    return Done(CommitResult::How::kCopied);
  }
  if (created) unlink(target.c_str());
  CommitResult result = Failed(error);
  if (changed && !created) {
    result.reason += "; the earlier file there is no longer whole";
    LOG(ERROR) << "The earlier " << target << " is no longer whole";
  }
  result.kept_at = KeepFinishedFile(temp, target);
  if (!result.kept_at.empty()) {
    result.reason += "; the finished file is kept at " + result.kept_at;
  } else if (changed && !created) {
    LOG(ERROR) << "The only whole copy of " << target << " is " << temp
               << ", which cannot be moved to the cache folder";
    result.reason += "; the finished file cannot be moved to the cache folder";
  }
  errno = error;
  return result;
}

// Readies the registered file `temp` to be renamed over `target`: forced to
// the device, given what the earlier file there has, and closed. No
// descriptor of this process may be open on a file it renames: an SMB share
// refuses the rename (EBUSY), and over an existing name removes the earlier
// file before it refuses. False with errno set.
bool ReadyForRename(const std::string& temp, const std::string& target) {
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return false;
  struct stat earlier;
  if (stat(target.c_str(), &earlier) == 0) KeepWhatTheEarlierFileHas(fd, target, earlier);
  close(fd);
  return true;
}

// The canonical form of a path that may not exist: its folder resolved, its
// last part kept; the path itself when even the folder does not resolve.
std::string ResolveAsFarAsPossible(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    std::string dir, base;
    SplitFolder(path, &dir, &base);
    resolved = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string joined(resolved);
    free(resolved);
    return joined == "/" ? "/" + base : joined + "/" + base;
  }
  std::string joined(resolved);
  free(resolved);
  return joined;
}

// CreateTempFileFor, with `writer_bits` added to the mode for a writer that
// opens the file by its name (the output's own bits then follow at the
// commit): an earlier output made read-only is still replaced.
int CreateTempWithMode(const std::string& output, std::string* target, std::string* temp,
                       mode_t new_file_mode, mode_t writer_bits) {
  if (!ResolveOutput(output, target)) return -1;
  // The mode the output will have, from the start: the earlier file's (its
  // set-id bits only once it is complete), else the one asked for, else
  // what the umask or the folder's default ACL gives a new file.
  struct stat existing;
  const bool replacing = stat(target->c_str(), &existing) == 0;
  const bool asked = replacing || new_file_mode != kUmaskFileMode;
  const mode_t mode = (replacing ? (existing.st_mode & 0777)
                       : asked   ? (new_file_mode & 0777)
                                 : kNewFileMode) |
                      writer_bits;
  const int fd = CreateWriterFile(output, target, temp, mode);
  if (fd < 0) return -1;
  // The umask may have taken bits the earlier file has, or the writer needs.
  struct stat st;
  if (fstat(fd, &st) != 0) return fd;
  const mode_t want = asked ? mode : (st.st_mode & 0777) | writer_bits;
  if ((st.st_mode & 0777) != want && fchmod(fd, want) != 0) {
    LOG(WARNING) << "The file written for " << NameForMessages(*temp, output)
                 << " cannot be given the permission bits " << std::oct << want << std::dec
                 << " (" << strerror(errno) << "); it has " << std::oct << (st.st_mode & 0777)
                 << std::dec;
  }
  return fd;
}

}  // namespace

bool ResolveOutput(const std::string& output, std::string* target) {
  std::string path = output;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return true;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      *target = resolved;
      free(resolved);
      return true;
    }
    if (errno != ENOENT) return false;
    // A link to a file not there yet: one step along the chain.
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string next(link.data(), static_cast<size_t>(n));
    if (next.empty()) {
      errno = ENOENT;
      return false;
    }
    if (next[0] != '/') {
      std::string dir, base;
      SplitFolder(path, &dir, &base);
      next = dir + next;
    }
    path = next;
  }
  errno = ELOOP;
  return false;
}

bool RenameOverViaAside(const std::string& from, const std::string& to) {
  struct stat earlier;
  if (lstat(to.c_str(), &earlier) != 0) {
    if (errno != ENOENT) return false;
    return rename(from.c_str(), to.c_str()) == 0;
  }
  std::string dir, base;
  SplitFolder(to, &dir, &base);
  std::string aside;
  std::string record;
  for (int attempt = 0;; ++attempt) {
    const std::string aside_base = AsideName(dir, base, attempt);
    aside = dir + aside_base;
    record.clear();
    // Recorded before it moves: a crash after the move leaves it to the
    // sweep. Without a record it is moved all the same (it is never removed
    // but by this call), with a warning.
    FileRecord made;
    if (RecordOfThisProcess(FileRecord::kAside, to, &made, to)) {
      // The earlier file as it is now, under the name it moves to.
      const std::string folder = FolderOf(made.original);
      made.path = (folder == "/" ? std::string() : folder) + "/" + aside_base;
      record = WriteFileRecord(made);
    }
    if (record.empty()) {
      LOG(WARNING) << "Cannot record " << aside << " in the cache folder (" << strerror(errno)
                   << "): a crash before " << to << " is replaced leaves the earlier file there";
    }
    if (RenameNoReplace(to, aside)) break;
    const int error = errno;
    DropFileRecord(record);
    errno = error;
    if (error != EEXIST || attempt == 7) return false;
  }
  if (rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    if (RenameNoReplace(aside, to)) {
      DropFileRecord(record);
    } else {
      // The record stays: the sweep puts the file back once this process
      // has ended.
      LOG(ERROR) << "Cannot put " << to << " back from " << aside << ": " << strerror(errno);
    }
    errno = error;
    return false;
  }
  // The new file holds the name: the earlier one is never put back, only
  // removed, once the rename is on the disk. Its record says so before it
  // goes, so that a crash now leaves it to be removed, not put back at a
  // name the user may have freed meanwhile.
  SyncFolderOf(to);
  FileRecord leftover;
  if (!record.empty() && RecordOfThisProcess(FileRecord::kTemporary, aside, &leftover)) {
    const std::string rewritten = WriteFileRecord(leftover);
    if (!rewritten.empty()) {
      DropFileRecord(record);
      record = rewritten;
    }
  }
  if (!RemoveFile(aside) && errno != ENOENT) {
    LOG(WARNING) << "Cannot remove the earlier " << to << ", moved aside to " << aside << ": "
                 << strerror(errno);
  }
  DropFileRecord(record);
  return true;
}

int CreateTempFileFor(const std::string& output, std::string* target, std::string* temp,
                      mode_t new_file_mode) {
  return CreateTempWithMode(output, target, temp, new_file_mode, 0);
}

bool CreatePartialFileFor(const std::string& output, std::string* target, std::string* partial) {
  const int fd = CreateTempWithMode(output, target, partial, kUmaskFileMode, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  close(fd);
  return true;
}

CommitResult RenameTempFileOver(const std::string& temp, const std::string& target) {
  if (!ReadyForRename(temp, target)) return Failed(errno);
  return RenameInto(temp, target);
}

CommitResult CopyTempFileOver(const std::string& temp, const std::string& target) {
  return CopyInto(temp, target);
}

CommitResult CommitTempFile(const std::string& temp, const std::string& target) {
  // Written in the cache folder: no rename reaches the output's folder.
  if (FolderOf(temp) != FolderOf(target)) return CopyInto(temp, target);
  if (!ReadyForRename(temp, target)) return Failed(errno);
  CommitResult result = RenameInto(temp, target);
  if (!result && RenameRefused(result.error)) {
    LOG(WARNING) << "Cannot rename " << temp << " to " << target << ": " << result.reason;
    result = CopyInto(temp, target);
  }
  errno = result.error;
  return result;
}

bool PlaceTempFileIfFree(const std::string& temp, const std::string& target) {
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return false;
  struct stat st;
  const bool examined = fstat(fd, &st) == 0;
  const int examine_error = errno;
  // Closed before it moves (see ReadyForRename).
  close(fd);
  if (!examined) {
    errno = examine_error;
    return false;
  }
  if (RenameNoReplace(temp, target)) {
    ForgetTempFile(temp);
    SyncFolderOf(target);
    return true;
  }
  const int error = errno;
  if (error == EEXIST || !RenameRefused(error)) {
    errno = error;
    return false;
  }
  // No rename at all here (across devices, some FUSE mounts): a copy to a
  // file this process creates, which fails where the name is taken.
  if (!CopyToNewFile(temp, target, st.st_mode & 0777)) return false;
  // Whole at `target` now: no longer an only copy, even one marked so.
  if (RemoveFile(temp) || errno == ENOENT) ForgetTempFile(temp);
  SyncFolderOf(target);
  return true;
}

std::string NameForMessages(const std::string& temp, const std::string& output) {
  std::string temp_dir, temp_base, target_dir, target_base;
  SplitFolder(temp, &temp_dir, &temp_base);
  std::string target;
  if (!ResolveOutput(output, &target)) target = output;
  SplitFolder(target, &target_dir, &target_base);
  if (temp_dir == target_dir) return output;
  return output + " (written first in " + FolderOf(temp) + ")";
}

std::string WithTempFileNamedForUser(const std::string& message, const std::string& temp,
                                     const std::string& output) {
  if (temp.empty()) return message;
  const std::string name = NameForMessages(temp, output);
  std::string text = message;
  for (size_t at = text.find(temp); at != std::string::npos;
       at = text.find(temp, at + name.size())) {
    text.replace(at, temp.size(), name);
  }
  // A full disk is named: it may be the cache folder's, not the output's. A
  // message that names the output already says whose disk it is.
  if (text.find(name) != std::string::npos || text.find(output) != std::string::npos) return text;
  for (const int full : {ENOSPC, EDQUOT}) {
    const std::string reason = std::strerror(full);
    const size_t at = text.find(reason);
    if (at == std::string::npos) continue;
    text.insert(at, name + ": ");
    break;
  }
  return text;
}

std::string NonRegularFileKind(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

bool IsSameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa;
  struct stat sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return ResolveAsFarAsPossible(a) == ResolveAsFarAsPossible(b);
}

ReplaceResult ReplaceFileContents(const std::string& output, const std::string& contents,
                                  mode_t new_file_mode) {
  ReplaceResult result;
  std::string target;
  std::string temp;
  const int fd = CreateTempFileFor(output, &target, &temp, new_file_mode);
  result.created = fd >= 0;
  if (fd < 0) {
    result.error = errno;
    result.place = output;
    result.reason = std::strerror(result.error);
    return result;
  }
  // Until the commit, every failure is the temporary file's: named as the
  // user knows it, with the folder it is written in where that is not the
  // output's.
  result.place = NameForMessages(temp, output);
  bool written = WriteAll(fd, contents.data(), contents.size()) && fsync(fd) == 0;
  if (!written) result.error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    result.error = errno;
  }
  if (!written) {
    result.reason = std::strerror(result.error);
    DiscardTempFile(temp);
    return result;
  }
  const CommitResult committed = CommitTempFile(temp, target);
  if (!committed) {
    DiscardTempFile(temp);
    result.error = committed.error;
    result.place = output;
    result.reason = committed.reason;
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace dioptra
