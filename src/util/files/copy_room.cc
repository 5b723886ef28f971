#include "util/files/copy_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace {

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


}  // namespace

// The room reserved beyond the end of the file open at `out` (as `before`
// shows it) goes back, and its modification time, which the user's tools
// compare.
void ReleaseRoom(int out, const struct stat& before, const std::string& target) {
  struct stat now;
  if (fstat(out, &now) == 0 && now.st_blocks > before.st_blocks &&
      ftruncate(out, before.st_size) != 0) {
    LOG(WARNING) << "Cannot release the room reserved beyond the end of " << PathsForUser(target) << ": "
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
    LOG(WARNING) << "Cannot tell whether the disk of " << PathsForUser(target) << " has room for the copy: "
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

}  // namespace dioptra
