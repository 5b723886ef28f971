// The room a copy over an earlier file needs, made sure of before a byte of
// that file changes: a full disk fails the copy while the earlier file is
// still whole.
#ifndef UTIL_FILES_COPY_ROOM_H_
#define UTIL_FILES_COPY_ROOM_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace dioptra {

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

// Makes sure the file open at `out` (as `before` shows it) can be rewritten
// to `size` bytes before a byte of it changes: the blocks are reserved
// (fallocate, the visible size kept), or where no reservation holds, its
// free space is compared with what the new contents need once the earlier
// ones are gone. kNone leaves the file as it was but for its change time.
Room ReserveRoom(int out, uint64_t size, const struct stat& before, const std::string& target);

// The room reserved beyond the end of the file open at `out` (as `before`
// shows it) goes back, and its modification time, which the user's tools
// compare.
void ReleaseRoom(int out, const struct stat& before, const std::string& target);

}  // namespace dioptra

#endif  // UTIL_FILES_COPY_ROOM_H_
