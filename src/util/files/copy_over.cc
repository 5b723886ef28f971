#include "util/files/copy_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "glog/logging.h"
#include "util/files/cache_folder.h"
#include "util/files/copy_room.h"
#include "util/files/file_attributes.h"
#include "util/files/file_copies.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/file_records_internal.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace {

// Removes the finished file `temp` once the output holds its bytes, or a
// copy of it is kept elsewhere, and stops tracking it: gone, or known gone.
// A removal that fails leaves it tracked, and its record with it.
// Only where its name still holds the file made (RemoveFinishedTempFile).
void RemoveFinishedCopy(const NewFile& temp) { RemoveFinishedTempFile(temp); }

// The earlier file `name` in the folder held at `folder` opened to be
// written over: read and write, as some shares truncate only through such
// a descriptor (smbnetfs answers EIO to a truncate through a write-only
// one, though it truncated); write-only where reading is not allowed.
// Created with `mode` where there is none (`*created`). A link at the name
// is never followed (the user's own was followed once, when the job
// began), and only the file checked then (`earlier`, an O_PATH descriptor,
// -1 where none was there; where `checked` is false, nothing was checked)
// is written: another file at the name (another user's link or hard link
// planted meanwhile) sets `*replaced`, and nothing is written. -1 with
// errno set.
int OpenToCopyOver(int folder, const std::string& name, mode_t mode, int earlier, bool checked,
                   bool* created, bool* replaced) {
  *created = false;
  *replaced = false;
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int out = openat(folder, name.c_str(), O_RDWR | kFlags);
  if (out < 0 && errno == EACCES) out = openat(folder, name.c_str(), O_WRONLY | kFlags);
  if (out < 0 && errno == ENOENT) {
    out = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, mode);
    *created = out >= 0;
    if (out < 0 && errno == EEXIST) *replaced = checked;
    return out;
  }
  if (out < 0) {
    // A link at the name now: not the file the job began with.
    if (errno == ELOOP && checked) *replaced = true;
    return out;
  }
  if (checked) {
    // The file opened, judged against the one checked when the job began
    // by the one test of "is this my file".
    FileSeen seen;
    struct statx now;
    const bool same = earlier >= 0 && SeeFile(earlier, &seen) &&
                      statx(out, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                            STATX_BASIC_STATS | STATX_BTIME, &now) == 0 &&
                      IsFileSeen(now, seen, earlier, /*written_by_us=*/false);
    if (!same) {
      close(out);
      *replaced = true;
      errno = EEXIST;
      return -1;
    }
  }
  return out;
}

// Whether the files open at `a` and `b`, both `size` bytes long, hold the
// same bytes at samples spread over them, the first and last included.
bool SameSamples(int a, int b, uint64_t size) {
  constexpr uint64_t kSample = 4096;
  constexpr uint64_t kSamples = 64;
  std::string left(kSample, '\0');
  std::string right(kSample, '\0');
  const uint64_t span = size > kSample ? size - kSample : 0;
  for (uint64_t i = 0; i <= kSamples; ++i) {
    const uint64_t at = span * i / kSamples;
    const size_t n = static_cast<size_t>(std::min(kSample, size - at));
    if (!PreadAll(a, at, &left[0], n) || !PreadAll(b, at, &right[0], n)) return false;
    if (left.compare(0, n, right, 0, n) != 0) return false;
    if (span == 0) break;
  }
  return true;
}

// Whether the name `name` in the folder held at `folder` holds, now, the
// file a copy wrote through its own descriptor (`mine`, as seen once
// synced) from the finished file open at `finished`: opened afresh, since
// the copy's descriptor follows its file wherever the name went (another
// writer may have renamed its own file over the name meanwhile, or copied
// into the same file). The same file by the one test of "is this my file"
// (a file others may write), and the finished file's bytes, by its size and
// samples (two copies into one file leave a mix of both); the attributes
// read from the file system, not the kernel's cache.
bool NameHoldsCopy(int folder, const std::string& name, const FileSeen& mine, int finished) {
  struct stat source;
  if (fstat(finished, &source) != 0) return false;
  const int fd =
      openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno != EACCES) return false;
  struct statx now;
  constexpr unsigned kWant = STATX_BASIC_STATS | STATX_BTIME;
  const bool examined =
      fd >= 0 ? statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, kWant, &now) == 0
              : statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, kWant,
                      &now) == 0;
  bool holds = examined && S_ISREG(now.stx_mode) &&
               static_cast<int64_t>(now.stx_size) == static_cast<int64_t>(source.st_size);
  if (holds) holds = IsFileSeen(now, mine, fd, /*written_by_us=*/false);
  // A file this process may only write is judged by what it is.
  if (holds && fd >= 0) holds = SameSamples(fd, finished, static_cast<uint64_t>(source.st_size));
  if (fd >= 0) close(fd);
  return holds;
}

// Removes the file `mine` this process made at `name` in the folder held
// at `folder` (`target`, its path for the log) for a copy that failed, only
// where the name still holds it (NameHolds): a file another writer put
// there meanwhile stays.
void RemoveMadeCopy(int folder, const std::string& name, const std::string& target,
                    const FileSeen& mine) {
  // Between the proof and the removal only a name in the folder can change:
  // whatever another user puts there then is theirs to lose.
  if (NameHolds(folder, name, mine, -1, /*written_by_us=*/false)) {
    unlinkat(folder, name.c_str(), 0);
    return;
  }
  LOG(WARNING) << "The copy made at " << PathsForUser(target) << " failed, and the name no longer "
               << "holds the file it made: what is there is left as it is";
}

}  // namespace

// Copies the registered `temp` over its output through a descriptor of
// the target itself, which keeps its inode, owner, mode, attributes and
// links. The room is reserved first; where no reservation holds, the
// earlier file is emptied first. From the first change of the earlier file
// until the copy is complete and synced, `temp` is recorded as the only
// whole copy. On failure the finished file is kept (KeepFinishedFile).
CommitResult CopyInto(const NewFile& temp, const std::function<void()>& on_placed) {
  const std::string& target = temp.target();
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return CommitFailed(errno);
  // Reached through a file system that reaches a file by its path, another
  // file put at its name is never copied over the output.
  if (!ProvenTempFile(temp, fd)) {
    close(fd);
    CommitResult result = CommitFailed(ESTALE);
    result.replaced = true;
    result.reason = "another program replaced the file being written for " +
                    PathsForUser(target) + "; what was written cannot be kept";
    ForgetTempFile(temp);
    errno = ESTALE;
    return result;
  }
  struct stat source;
  if (fstat(fd, &source) != 0) {
    const int error = errno;
    close(fd);
    return CommitFailed(error);
  }
  bool created = false;
  bool replaced = false;
  bool checked = false;
  const int earlier_fd = EarlierFileOf(temp, &checked);
  int out = OpenToCopyOver(temp.target_folder(), temp.target_name(), source.st_mode & 0777,
                           earlier_fd, checked, &created, &replaced);
  const int open_error = errno;
  if (replaced) {
    LOG(ERROR) << "Another program replaced " << PathsForUser(target)
               << " while this export was being written: nothing is written there";
  }
  // A file of more links is another name of some file: in a folder another
  // user may write, it may be theirs for a file of the user's elsewhere.
  const std::string refused =
      out >= 0 && !created ? WhyNotWrittenThrough(out, target, temp.target_folder()) : "";
  if (!refused.empty()) {
    LOG(ERROR) << PathsForUser(refused) << ": the export is not written through it";
    close(out);
    out = -1;
  }
  int error = 0;
  // Whether a byte of the earlier file has changed.
  bool changed = false;
  struct stat before;
  if (!refused.empty()) {
    error = EPERM;
  } else if (out < 0) {
    error = replaced ? EEXIST : open_error;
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
      LOG(ERROR) << "Cannot record " << PathsForUser(temp.path()) << " as the only whole copy of "
                 << PathsForUser(target)
                 << " while it is copied over the earlier file (" << strerror(error)
                 << "): the earlier file is left as it was";
    } else {
      LOG(WARNING) << "Copying the finished file over " << PathsForUser(target);
      if (earlier) {
        LOG(WARNING) << "Until the copy is complete, " << PathsForUser(temp.path())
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
      // No set-id bit on what the engine wrote, as cp and ffmpeg leave it.
      if (error == 0 && !created) DropSetIdBits(out, target);
      if (error != 0) {
        LOG(ERROR) << "Cannot copy the finished file over " << PathsForUser(target) << ": "
                   << strerror(error);
      }
    }
  }
  // The file the copy wrote, as it is once synced: what the name must hold.
  FileSeen mine;
  const bool known = out >= 0 && SeeFile(out, &mine);
  if (out >= 0 && close(out) != 0 && error == 0) error = errno;
  // Another writer the records did not show (another user's, another
  // cache folder's, another mount's) may have taken the name meanwhile, or
  // written into the same file: the answer is what the name holds.
  bool overtaken = replaced;
  if (error == 0 && !(known && NameHoldsCopy(temp.target_folder(), temp.target_name(), mine, fd))) {
    overtaken = true;
    error = EEXIST;
    LOG(ERROR) << "Another program wrote " << PathsForUser(target)
               << " while the finished file was copied over it: the name does not hold it";
  }
  if (error == 0) {
    // Closed before the caller hears of it: the output is the new file now.
    close(fd);
    if (on_placed) on_placed();
    // The copy is whole and synced: the finished file is no longer needed.
    // Removed before its record goes, so that a crash leaves nothing hidden.
    RemoveFinishedCopy(temp);
    if (created) SyncFolder(temp.target_folder(), target);
    return CommitDone(CommitResult::How::kCopied);
  }
  if (created && known && !overtaken) {
    RemoveMadeCopy(temp.target_folder(), temp.target_name(), target, mine);
  }
  CommitResult result = CommitFailed(error);
  result.overtaken = overtaken;
  if (replaced) {
    result.reason = "another program replaced " + PathsForUser(target) +
                    " while this export was being written";
  } else if (!refused.empty()) {
    result.reason = PathsForUser(refused) + ": the export is not written through it";
  } else if (overtaken) {
    result.reason = "another program wrote " + PathsForUser(target) +
                    " while this export was being placed";
    changed = false;
  }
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
                 << PathsForUser(temp.path()) << ", which cannot be moved to the cache folder";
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
int OpenSyncedTempFile(const NewFile& temp) {
  // Through the descriptor of its creation, never its name.
  const int fd = OpenTempFile(temp, O_RDONLY);
  // Proved its own before it is placed: a lapsed lease lets a sweep take it.
  if (fd >= 0 && StillOurTempFile(temp, fd) && fsync(fd) == 0) return fd;
  if (fd < 0) return fd;
  int error = errno;
  close(fd);
  // Taken by a sweep and gone from its name: the descriptor still reaches
  // it, but its callers answer as the name does (ENOENT), which tells the
  // user the file being written was removed. The name is only looked at.
  if (error == ESTALE && IsKnownGoneAt(temp.folder(), temp.name())) error = ENOENT;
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
bool CopyToNewFile(const NewFile& temp, mode_t mode) {
  const std::string& target = temp.target();
  const int from = OpenTempFile(temp, O_RDONLY);
  if (from < 0) return false;
  const int out = openat(temp.target_folder(), temp.target_name().c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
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
      LOG(WARNING) << "Cannot record " << PathsForUser(temp.path()) << " while it is copied to "
                   << PathsForUser(target) << ": " << strerror(errno);
    }
  }
  bool changed = false;
  if (ok) ok = CopyContents(from, out, &changed);
  int error = ok ? 0 : errno;
  // The file made: what a failed copy may remove by its name.
  FileSeen made_seen;
  const bool made_known = SeeFile(out, &made_seen);
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(from);
  if (!ok) {
    if (made_known) RemoveMadeCopy(temp.target_folder(), temp.target_name(), target, made_seen);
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
