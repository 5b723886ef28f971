#include "util/files/temp_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/file_records_internal.h"
#include "util/files/record_lease.h"

namespace dioptra {
namespace {

// A registered file: its record.
struct LiveFile {
  std::string record;
  // The only whole copy of an output being copied over: never removed here.
  bool finished = false;
  // With `finished`: that output.
  std::string original;
  // The file made, by an O_PATH descriptor of its creation (-1 without
  // /proc), and its device and inode then.
  int held = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // Whether its file system numbers a file for as long as it exists
  // (records::StableIds), read once at its creation: the descriptor keeps
  // the file, and so its file system, for as long as it is held.
  bool stable_ids = false;
  // The output's file as checked when this one was made for it (O_PATH),
  // -1 where none was there; `checked` once the output was looked at.
  int earlier = -1;
  bool checked = false;
  std::string target;
};

// Lets go of the descriptors a registration holds: before its file is
// removed or renamed by another, and once it is no longer tracked.
void CloseHeld(LiveFile* file) {
  if (file->held >= 0) close(file->held);
  if (file->earlier >= 0) close(file->earlier);
  file->held = -1;
  file->earlier = -1;
}

// Whether `name` holds the file `file` made: through its held descriptor,
// else by the device and inode seen at its creation.
bool NameHoldsMade(const std::string& name, const LiveFile& file) {
  if (file.held >= 0 && file.stable_ids) {
    // NameHoldsFileOf's own test where numbers are kept, with the held
    // file's device and inode as its creation saw them (a descriptor's file
    // keeps both).
    struct statx now;
    if (statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
              STATX_BASIC_STATS, &now) != 0) {
      return false;
    }
    if (S_ISREG(now.stx_mode) && makedev(now.stx_dev_major, now.stx_dev_minor) == file.device &&
        static_cast<ino_t>(now.stx_ino) == file.inode) {
      return true;
    }
    errno = ESTALE;
    return false;
  }
  if (file.held >= 0) return NameHoldsFileOf(name, file.held, true);
  struct stat st;
  // The proof itself: a look, never following a link.
  if (lstat(name.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode) return true;
  errno = ESTALE;
  return false;
}

// Never destroyed: the exit handler may run after static destructors of
// other objects, and worker threads may still be registering files.
ABSL_CONST_INIT absl::Mutex temp_mutex(absl::kConstInit);
std::map<std::string, LiveFile>* live_files ABSL_GUARDED_BY(temp_mutex) = nullptr;
std::vector<void (*)()>* flushes ABSL_GUARDED_BY(temp_mutex) = nullptr;
bool exiting ABSL_GUARDED_BY(temp_mutex) = false;

// The one exit hook of the files library, in this order: the last writes
// (the settings) go through while new temporary files are still allowed;
// then new ones are refused, a sweep of this process stops, and this
// process's own files go.
void AtExit() {
  std::vector<void (*)()> pending;
  {
    absl::MutexLock lock(&temp_mutex);
    if (flushes != nullptr) pending = *flushes;
  }
  for (void (*flush)() : pending) flush();
  {
    absl::MutexLock lock(&temp_mutex);
    exiting = true;
  }
  StopSweepingAtExit();
  RemoveRegisteredTempFiles();
}

void HookExit() {
  static std::once_flag once;
  std::call_once(once, [] { atexit(AtExit); });
}

// Takes `path` out of the registry. False when it was not registered.
bool Untrack(const std::string& path, LiveFile* file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(temp_mutex) {
  if (live_files == nullptr) return false;
  auto it = live_files->find(path);
  if (it == live_files->end()) return false;
  *file = it->second;
  live_files->erase(it);
  return true;
}

// Removes a file this process made and drops its record; a removal that
// fails keeps the record, so that the sweep tries again once this process
// has ended. Only where the name still holds the file made: what another
// user put at the name is left as it is, and no longer this process's (its
// record goes, so that no sweep removes it either). Between the proof and
// the removal only a name in that folder can change: whatever another user
// puts there then is theirs to lose, never a file of this user's.
bool RemoveMadeFile(const std::string& path, LiveFile* file) {
  const std::string record = file->record;
  if (!NameHoldsMade(path, *file)) {
    const int error = errno;
    CloseHeld(file);
    if (error == ESTALE) {
      LOG(ERROR) << PathsForUser(path) << " is no longer the file this process made: another "
                 << "program replaced it, and what is there now is left as it is";
      DropFileRecord(record);
      return true;
    }
    errno = error;
  } else {
    // No descriptor of this process is open on a file it removes.
    CloseHeld(file);
    if (RemoveFile(path)) {
      DropFileRecord(record);
      return true;
    }
  }
  // Gone only where its folder says so: a folder renamed meanwhile also
  // answers ENOENT, and the file is still in it.
  if (errno == ENOENT && IsKnownGone(path)) {
    DropFileRecord(record);
    return true;
  }
  LOG(WARNING) << "Cannot remove " << PathsForUser(path) << ": "
               << (errno == ENOENT ? "its folder is no longer where it was" : strerror(errno))
               << "; its record is kept for a later sweep";
  return false;
}

// The record `ahead` of the new file `path` (`written`, its name), written
// before it was made, replaced by one that also says what the file system
// tells of the file (inode, birth time), which a sweep compares; where that
// tells nothing more, or cannot be written, `ahead` stays. The rest (this
// process, its folder's file system and its id) is what the record ahead
// says, told moments ago: asked again, a folder swapped meanwhile would
// only give a record that disagrees with the one it replaces.
std::string RecordWithFileIdentity(const std::string& path, const FileRecord& ahead,
                                   const std::string& written) {
  records::FileId id;
  if (written.empty() || !records::Identify(path, &id)) return written;
  FileRecord made = ahead;
  made.file.device = id.device;
  made.file.inode = id.inode;
  made.file.birth = id.birth;
  // A temporary file grows while it is written.
  made.file.size = -1;
  if (made.file.birth == 0 && !made.file.stable_id) return written;
  const std::string confirmed = WriteFileRecord(made);
  if (confirmed.empty()) return written;
  DropFileRecord(written);
  return confirmed;
}

}  // namespace

int CreateRegisteredTempFile(std::string* path_template, int suffix_length, mode_t mode) {
  HookExit();
  {
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      errno = ECANCELED;
      return -1;
    }
  }
  const std::string pattern = *path_template;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *path_template = pattern;
    if (!PickUniqueName(&(*path_template)[0], suffix_length, attempt)) return -1;
    // Written ahead: from the moment the file exists a crash leaves a file
    // that the sweep may remove.
    FileRecord ahead;
    std::string record;
    if (RecordAheadOfThisProcess(FileRecord::kTemporary, *path_template, &ahead)) {
      record = WriteFileRecord(ahead);
    }
    if (record.empty()) {
      LOG(WARNING) << "Cannot record " << PathsForUser(*path_template) << " in the cache folder ("
                   << strerror(errno) << "): if this process ends before it removes the file, "
                   << "nothing will";
    }
    const int fd =
        open(path_template->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int error = errno;
      DropFileRecord(record);
      errno = error;
      if (error == EEXIST) continue;
      return -1;
    }
    LiveFile made;
    // The file made, held from here on: every later act reaches it through
    // this, never through its name.
    made.held = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
    struct stat st;
    if (fstat(fd, &st) == 0) {
      made.device = st.st_dev;
      made.inode = st.st_ino;
      struct statfs fs;
      made.stable_ids =
          fstatfs(fd, &fs) == 0 && records::StableIds(static_cast<uint64_t>(fs.f_type));
    }
    made.record = RecordWithFileIdentity(*path_template, ahead, record);
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      close(fd);
      RemoveMadeFile(*path_template, &made);
      errno = ECANCELED;
      return -1;
    }
    if (live_files == nullptr) live_files = new std::map<std::string, LiveFile>();
    LiveFile& entry = (*live_files)[*path_template];
    CloseHeld(&entry);
    entry = made;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool TempFileLeaseLapsed(const std::string& path) {
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(path) == 0) return false;
    record = (*live_files)[path].record;
  }
  return !record.empty() && records::LeaseLapsed(record);
}

bool StillOurTempFile(const std::string& path, int fd) {
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(path) == 0) return true;
    record = (*live_files)[path].record;
  }
  if (StillRecordedFile(record, fd)) return true;
  LOG(ERROR) << PathsForUser(path) << " is no longer the file this job wrote: its record could "
             << "not be renewed for as long as a sweep waits, and a sweep took it meanwhile";
  errno = ESTALE;
  return false;
}

void DiscardTempFile(const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    Untrack(path, &file);
  }
  // The only whole copy of an output whose copy over the earlier file did
  // not complete: it stays, and its record names it to the next start.
  if (file.finished) {
    CloseHeld(&file);
    LOG(ERROR) << PathsForUser(path) << " is kept: it is the only whole copy of "
               << PathsForUser(file.original);
    return;
  }
  // Not this process's file (no longer tracked): nothing of it is removed.
  if (file.record.empty() && file.held < 0 && file.inode == 0) return;
  RemoveMadeFile(path, &file);
}

bool RemoveFinishedTempFile(const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Untrack(path, &file)) return true;
  }
  return RemoveMadeFile(path, &file);
}

void ForgetTempFile(const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Untrack(path, &file)) return;
  }
  CloseHeld(&file);
  DropFileRecord(file.record);
}

int RemoveRegisteredTempFiles() {
  absl::MutexLock lock(&temp_mutex);
  int removed = 0;
  if (live_files == nullptr) return 0;
  for (auto& [path, file] : *live_files) {
    if (file.finished) {
      CloseHeld(&file);
      continue;
    }
    const bool there = NameHoldsMade(path, file);
    if (RemoveMadeFile(path, &file) && there) ++removed;
  }
  live_files->clear();
  return removed;
}

bool MarkTempFileFinished(const std::string& temp, const std::string& original,
                          const EarlierFile* was) {
  FileRecord record;
  if (!RecordOfThisProcess(FileRecord::kFinished, temp, &record, original)) {
    // Out of reach now (a share gone before the file could take its name):
    // still the file this process recorded when it made it.
    const int error = errno;
    std::string made;
    {
      absl::MutexLock lock(&temp_mutex);
      if (live_files != nullptr && live_files->count(temp) != 0) made = (*live_files)[temp].record;
    }
    if (made.empty() || !FinishedFromOwnRecord(made, original, &record)) {
      errno = error;
      return false;
    }
  }
  if (was != nullptr) std::get<FileRecord::Finished>(record.part).earlier = *was;
  const std::string name = WriteFileRecord(record);
  if (name.empty()) return false;
  std::string earlier;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(temp) == 0) {
      DropFileRecord(name);
      errno = ENOENT;
      return false;
    }
    LiveFile& file = (*live_files)[temp];
    earlier = file.record;
    file.record = name;
    file.finished = true;
    file.original = original;
  }
  DropFileRecord(earlier);
  return true;
}

std::string TempFileHeldPath(const std::string& path) {
  absl::MutexLock lock(&temp_mutex);
  if (live_files == nullptr) return std::string();
  const auto it = live_files->find(path);
  if (it == live_files->end() || it->second.held < 0) return std::string();
  return "/proc/self/fd/" + std::to_string(it->second.held);
}

int OpenTempFile(const std::string& path, int flags) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    const auto it = live_files == nullptr ? std::map<std::string, LiveFile>::iterator()
                                          : live_files->find(path);
    if (live_files == nullptr || it == live_files->end()) {
      errno = ENOENT;
      return -1;
    }
    file = it->second;
    // Reopened while the registry still holds it: its number is not
    // reused meanwhile.
    if (file.held >= 0) {
      return open(("/proc/self/fd/" + std::to_string(file.held)).c_str(),
                  flags | O_CLOEXEC | O_NOCTTY);
    }
  }
  // No /proc: by its name, never following a link, and only the file made.
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode) return fd;
  close(fd);
  errno = ESTALE;
  return -1;
}

bool NameHoldsTempFile(const std::string& name, const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(path) == 0) {
      errno = ENOENT;
      return false;
    }
    file = (*live_files)[path];
  }
  // Outside the lock: a share that does not answer holds this job alone.
  // The descriptor stays open meanwhile: only this job forgets its file.
  return NameHoldsMade(name, file);
}

bool NameHoldsFileOf(const std::string& name, int fd, bool written_by_us) {
  constexpr unsigned kWant = STATX_BASIC_STATS | STATX_BTIME;
  struct statx now, mine;
  if (statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, kWant, &now) != 0) {
    return false;
  }
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, kWant, &mine) != 0) return false;
  bool same = S_ISREG(now.stx_mode) && now.stx_dev_major == mine.stx_dev_major &&
              now.stx_dev_minor == mine.stx_dev_minor;
  struct statfs fs;
  if (same && fstatfs(fd, &fs) == 0 && records::StableIds(static_cast<uint64_t>(fs.f_type))) {
    same = now.stx_ino == mine.stx_ino;
  } else if (same) {
    // A file system that may number a file anew: judged as the records
    // judge it, by its birth where both know it; a file only this process
    // writes by what it holds, too.
    if ((now.stx_mask & mine.stx_mask & STATX_BTIME) != 0) {
      same = now.stx_btime.tv_sec == mine.stx_btime.tv_sec &&
             now.stx_btime.tv_nsec == mine.stx_btime.tv_nsec;
    }
    if (same && written_by_us) {
      same = now.stx_size == mine.stx_size && now.stx_mtime.tv_sec == mine.stx_mtime.tv_sec &&
             now.stx_mtime.tv_nsec == mine.stx_mtime.tv_nsec;
    }
  }
  if (!same) errno = ESTALE;
  return same;
}

void HoldEarlierFile(const std::string& path, const std::string& target, int fd) {
  absl::MutexLock lock(&temp_mutex);
  if (live_files == nullptr || live_files->count(path) == 0) {
    if (fd >= 0) close(fd);
    return;
  }
  LiveFile& file = (*live_files)[path];
  if (file.earlier >= 0) close(file.earlier);
  file.earlier = fd;
  file.checked = true;
  file.target = target;
}

int EarlierFileOf(const std::string& path, const std::string& target, bool* checked) {
  absl::MutexLock lock(&temp_mutex);
  *checked = false;
  if (live_files == nullptr || live_files->count(path) == 0) return -1;
  const LiveFile& file = (*live_files)[path];
  if (!file.checked || file.target != target) return -1;
  *checked = true;
  return file.earlier;
}

void FlushBeforeExit(void (*flush)()) {
  HookExit();
  absl::MutexLock lock(&temp_mutex);
  if (flushes == nullptr) flushes = new std::vector<void (*)()>();
  flushes->push_back(flush);
}

}  // namespace dioptra
