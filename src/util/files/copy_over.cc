#include "util/files/copy_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "glog/logging.h"
#include "util/files/copy_room.h"
#include "util/files/file_copies.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace {

// Removes the finished file `temp` once the output holds its bytes, or a
// copy of it is kept elsewhere, and stops tracking it: gone, or known gone.
// A removal that fails leaves it tracked, and its record with it.
void RemoveFinishedCopy(const std::string& temp) {
  if (RemoveFile(temp) || (errno == ENOENT && IsKnownGone(temp))) {
    ForgetTempFile(temp);
  } else {
    LOG(WARNING) << "Cannot remove " << PathsForUser(temp) << ": "
                 << (errno == ENOENT ? "its folder is no longer where it was" : strerror(errno));
  }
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

}  // namespace

// Copies the registered file `temp` over `target` through a descriptor of
// the target itself, which keeps its inode, owner, mode, attributes and
// links. The room is reserved first; where no reservation holds, the
// earlier file is emptied first. From the first change of the earlier file
// until the copy is complete and synced, `temp` is recorded as the only
// whole copy. On failure the finished file is kept (KeepFinishedFile).
CommitResult CopyInto(const std::string& temp, const std::string& target,
                      const std::function<void()>& on_placed) {
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return CommitFailed(errno);
  struct stat source;
  if (fstat(fd, &source) != 0) {
    const int error = errno;
    close(fd);
    return CommitFailed(error);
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
    // A file made here for the copy is recorded too: cut, it holds a part of
    // the finished file, which the next start completes rather than sweeping
    // the only whole copy.
    const bool recorded = earlier || created;
    // The earlier file just before the copy's first change: what the next
    // start tells a cut copy from one that never began by.
    EarlierFile was;
    struct stat reserved;
    if (recorded && room != Room::kNone && fstat(out, &reserved) == 0) {
      was.device = reserved.st_dev;
      was.inode = reserved.st_ino;
      was.size = reserved.st_size;
      was.mtime = int64_t{reserved.st_mtim.tv_sec} * 1000000000 + reserved.st_mtim.tv_nsec;
      // Unknown where the earlier file may only be written; for a file made
      // for the copy no earlier bytes exist, so it is only ever a cut copy.
      was.alike = created ? -1 : CommonPrefix(fd, out, kComparedBeforeCopy);
    }
    if (room == Room::kNone) {
      error = errno;
      LOG(ERROR) << "No room to copy the finished file over " << PathsForUser(target) << " (" << strerror(error)
                 << "): the earlier file is left as it was";
    } else if (recorded && !MarkTempFileFinished(temp, target, &was)) {
      error = errno;
      ReleaseRoom(out, before, target);
      LOG(ERROR) << "Cannot record " << PathsForUser(temp) << " as the only whole copy of "
                 << PathsForUser(target)
                 << " while it is copied over the earlier file (" << strerror(error)
                 << "): the earlier file is left as it was";
    } else {
      LOG(WARNING) << "Copying the finished file over " << PathsForUser(target);
      if (earlier) {
        LOG(WARNING) << "Until the copy is complete, " << PathsForUser(temp)
                     << " is the only whole copy of " << PathsForUser(target);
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
        LOG(ERROR) << "Cannot copy the finished file over " << PathsForUser(target) << ": "
                   << strerror(error);
      }
    }
  }
  if (out >= 0 && close(out) != 0 && error == 0) error = errno;
  if (error == 0) {
    // Closed before the caller hears of it: the output is the new file now.
    close(fd);
    if (on_placed) on_placed();
    // The copy is whole and synced: the finished file is no longer needed.
    // Removed before its record goes, so that a crash leaves nothing hidden.
    RemoveFinishedCopy(temp);
    if (created) SyncFolderOf(target);
    return CommitDone(CommitResult::How::kCopied);
  }
  if (created) unlink(target.c_str());
  CommitResult result = CommitFailed(error);
  if (changed && !created) {
    result.reason += "; the earlier file there is no longer whole";
    LOG(ERROR) << "The earlier " << PathsForUser(target) << " is no longer whole";
  }
  result.kept_at = KeepFinishedFile(fd, PathsForUser(target));
  const int keep_error = errno;
  // Before the file goes: no descriptor of this process may be open on a
  // file it removes.
  close(fd);
  if (!result.kept_at.empty()) {
    LOG(WARNING) << "The finished file for " << PathsForUser(target) << " is kept at "
                 << result.kept_at;
    RemoveFinishedCopy(temp);
    result.reason += "; the finished file is kept at " + result.kept_at;
  } else {
    LOG(ERROR) << "The finished file for " << PathsForUser(target) << " cannot be kept in "
               << CacheFolder() << ": " << strerror(keep_error);
    if (changed && !created) {
      LOG(ERROR) << "The only whole copy of " << PathsForUser(target) << " is "
                 << PathsForUser(temp) << ", which cannot be moved to the cache folder";
      result.reason += "; the finished file cannot be moved to the cache folder";
    }
  }
  errno = error;
  return result;
}

// The registered file `temp` opened by its name and forced to the device: a
// crash of the machine must not leave the output's name, or the only whole
// copy of the output, on a file whose data never reached the disk. -1 with
// errno set.
int OpenSyncedTempFile(const std::string& temp) {
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // Proved its own before it is placed: a lapsed lease lets a sweep take it.
  if (fd >= 0 && StillOurTempFile(temp, fd) && fsync(fd) == 0) return fd;
  if (fd < 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Copies the registered file `temp` to `target`, created here and now with
// `mode`: where anything already is, EEXIST and nothing written. The file
// made is recorded before its first byte, as the copy over an earlier file
// records its output: cut by a crash, it holds a part of `temp`, which the
// next start completes, where a sweep of `temp` as a leftover would leave
// a cut file at the name for good. A copy that fails is removed, being only
// this copy, and `temp` with it, as what could not take the name.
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
  struct stat made;
  bool marked = false;
  bool ok = fstat(out, &made) == 0;
  if (ok) {
    EarlierFile was;
    was.device = made.st_dev;
    was.inode = made.st_ino;
    was.size = made.st_size;
    was.mtime = int64_t{made.st_mtim.tv_sec} * 1000000000 + made.st_mtim.tv_nsec;
    // No earlier bytes: whatever the name holds of it is a cut copy.
    was.alike = -1;
    marked = MarkTempFileFinished(temp, target, &was);
    // Nothing of the user's is at stake: the copy goes on, as one that a
    // crash may leave cut.
    if (!marked) {
      LOG(WARNING) << "Cannot record " << PathsForUser(temp) << " while it is copied to "
                   << PathsForUser(target) << ": " << strerror(errno);
    }
  }
  bool changed = false;
  if (ok) ok = CopyContents(from, out, &changed);
  int error = ok ? 0 : errno;
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(from);
  if (!ok) {
    unlink(target.c_str());
    if (marked) RemoveFinishedCopy(temp);
    errno = error;
  }
  return ok;
}

// A result that failed with `error`, which errno also holds for callers
// that read it.
CommitResult CommitFailed(int error) {
  CommitResult result;
  result.error = error;
  result.reason = strerror(error);
  errno = error;
  return result;
}

CommitResult CommitDone(CommitResult::How how) {
  CommitResult result;
  result.how = how;
  return result;
}


}  // namespace dioptra
