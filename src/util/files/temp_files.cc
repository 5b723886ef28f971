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
namespace temp_files_internal {

// A registered file: what its NewFile and the registry share.
struct LiveFile {
  ~LiveFile() {
    if (folder >= 0) close(folder);
    if (target_folder >= 0) close(target_folder);
    if (held >= 0) close(held);
    if (earlier >= 0) close(earlier);
  }
  // Its path, for its record and messages; its folder and its name there.
  std::string path;
  int folder = -1;
  std::string name;
  // The file made, by an O_PATH descriptor of its creation (-1 where none
  // could be had), and what it was then.
  int held = -1;
  FileSeen seen;
  // Guarded by temp_mutex from here on.
  std::string record;
  // The only whole copy of an output being copied over: never removed here.
  bool finished = false;
  // With `finished`: that output.
  std::string original;
  // The output it is made for: its path, folder and name there; the file
  // at that name as checked when this one was made for it (O_PATH), -1
  // where none was there; `checked` once the output was looked at.
  std::string target;
  int target_folder = -1;
  std::string target_name;
  int earlier = -1;
  bool checked = false;
  // What its writers wrote, for the proof where a descriptor does not pin
  // the file.
  std::shared_ptr<WrittenBlocks> written;
};

}  // namespace temp_files_internal

using temp_files_internal::LiveFile;

// What the library reaches of a NewFile.
struct NewFileAccess {
  static const std::shared_ptr<LiveFile>& Of(const NewFile& file) { return file.live_; }
  static void Set(NewFile* file, std::shared_ptr<LiveFile> live) { file->live_ = std::move(live); }
};

namespace {

// Lets go of the descriptors a registration holds on files: before its
// file is removed or renamed by another, and once it is no longer tracked.
// Its folders stay held for as long as anything refers to it.
void CloseHeld(LiveFile* file) {
  if (file->held >= 0) close(file->held);
  if (file->earlier >= 0) close(file->earlier);
  file->held = -1;
  file->earlier = -1;
}

// Whether `name` in `folder` holds the file `file` made.
bool NameHoldsMade(int folder, const std::string& name, const LiveFile& file) {
  return NameHolds(folder, name, file.seen, file.held, /*written_by_us=*/true);
}

// Never destroyed: the exit handler may run after static destructors of
// other objects, and worker threads may still be registering files.
ABSL_CONST_INIT absl::Mutex temp_mutex(absl::kConstInit);
std::map<const LiveFile*, std::shared_ptr<LiveFile>>* live_files ABSL_GUARDED_BY(temp_mutex) =
    nullptr;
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

// Whether `file` is tracked.
bool Tracked(const LiveFile* file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(temp_mutex) {
  return file != nullptr && live_files != nullptr && live_files->count(file) != 0;
}

// Takes `file` out of the registry. False when it was not registered.
bool Untrack(const LiveFile* file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(temp_mutex) {
  if (!Tracked(file)) return false;
  live_files->erase(file);
  return true;
}

// Removes a file this process made and drops its record; a removal that
// fails keeps the record, so that the sweep tries again once this process
// has ended. Only where the name still holds the file made: what another
// user put at the name is left as it is, and no longer this process's (its
// record goes, so that no sweep removes it either). Between the proof and
// the removal only a name in that folder can change: whatever another user
// puts there then is theirs to lose, never a file of this user's.
bool RemoveMadeFile(LiveFile* file, const std::string& record) {
  const std::string& path = file->path;
  if (!NameHoldsMade(file->folder, file->name, *file)) {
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
    if (RemoveFileAt(file->folder, file->name)) {
      DropFileRecord(record);
      return true;
    }
  }
  // Gone only where its folder says so; the folder is held, so a rename of
  // it meanwhile moves the file along, and ENOENT there means gone.
  if (errno == ENOENT && IsKnownGoneAt(file->folder, file->name)) {
    DropFileRecord(record);
    return true;
  }
  LOG(WARNING) << "Cannot remove " << PathsForUser(path) << ": "
               << (errno == ENOENT ? "its folder is no longer where it was" : strerror(errno))
               << "; its record is kept for a later sweep";
  return false;
}

// The record `ahead` of the new file `file` (`written`, its name), written
// before it was made, replaced by one that also says what the file system
// tells of the file (inode, birth time), which a sweep compares; where that
// tells nothing more, or cannot be written, `ahead` stays. The rest (this
// process, its folder's file system and its id) is what the record ahead
// says, told moments ago: asked again, a folder swapped meanwhile would
// only give a record that disagrees with the one it replaces.
std::string RecordWithFileIdentity(const LiveFile& file, const FileRecord& ahead,
                                   const std::string& written) {
  records::FileId id;
  // Through the descriptor of its creation: its name may already mean
  // another file.
  if (written.empty() || file.held < 0 ||
      !records::Identify("/proc/self/fd/" + std::to_string(file.held), &id, /*follow=*/true)) {
    return written;
  }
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

// The tracked state of `file`, or null (errno ENOENT).
std::shared_ptr<LiveFile> LiveOf(const NewFile& file) {
  const std::shared_ptr<LiveFile>& live = NewFileAccess::Of(file);
  if (live == nullptr) errno = ENOENT;
  return live;
}

const std::string& Empty() {
  static const std::string* empty = new std::string();
  return *empty;
}

}  // namespace

bool SeeFile(int fd, FileSeen* seen) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_BTIME, &st) !=
      0) {
    return false;
  }
  seen->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  seen->inode = static_cast<ino_t>(st.stx_ino);
  seen->birth_known = (st.stx_mask & STATX_BTIME) != 0;
  seen->birth = seen->birth_known ? int64_t{st.stx_btime.tv_sec} * 1000000000 + st.stx_btime.tv_nsec
                                  : 0;
  struct statfs fs;
  seen->stable_ids = fstatfs(fd, &fs) == 0 && records::StableIds(static_cast<uint64_t>(fs.f_type));
  return true;
}

bool IsFileSeen(const struct statx& now, const FileSeen& seen, int fd, bool written_by_us) {
  bool same = S_ISREG(now.stx_mode) && makedev(now.stx_dev_major, now.stx_dev_minor) == seen.device;
  if (same && (seen.stable_ids || fd < 0)) {
    // Where numbers may change and nothing is held to compare what it
    // holds, the inode is all there is.
    same = static_cast<ino_t>(now.stx_ino) == seen.inode;
  } else if (same) {
    // A file system that may number a file anew: judged as the records
    // judge it, by its birth where both know it; a file only this process
    // writes by what it holds, too.
    if (seen.birth_known && (now.stx_mask & STATX_BTIME) != 0) {
      same = int64_t{now.stx_btime.tv_sec} * 1000000000 + now.stx_btime.tv_nsec == seen.birth;
    }
    if (same && written_by_us) {
      struct statx mine;
      same = statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &mine) == 0 &&
             now.stx_size == mine.stx_size && now.stx_mtime.tv_sec == mine.stx_mtime.tv_sec &&
             now.stx_mtime.tv_nsec == mine.stx_mtime.tv_nsec;
    }
  }
  if (!same) errno = ESTALE;
  return same;
}

bool NameHolds(int folder, const std::string& name, const FileSeen& seen, int fd,
               bool written_by_us) {
  struct statx now;
  // Read fresh, never following a link: a share's cached attributes of a
  // name may be another file's.
  if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
            STATX_BASIC_STATS | STATX_BTIME, &now) != 0) {
    return false;
  }
  return IsFileSeen(now, seen, fd, written_by_us);
}

NewFile::NewFile() = default;
NewFile::~NewFile() = default;
NewFile::NewFile(NewFile&& other) noexcept = default;
NewFile& NewFile::operator=(NewFile&& other) noexcept = default;

const std::string& NewFile::path() const { return live_ ? live_->path : Empty(); }
int NewFile::folder() const { return live_ ? live_->folder : -1; }
const std::string& NewFile::name() const { return live_ ? live_->name : Empty(); }
const FileSeen& NewFile::seen() const {
  static const FileSeen* none = new FileSeen();
  return live_ ? live_->seen : *none;
}
bool NewFile::for_output() const { return live_ && live_->target_folder >= 0; }
const std::string& NewFile::target() const { return live_ ? live_->target : Empty(); }
int NewFile::target_folder() const { return live_ ? live_->target_folder : -1; }
const std::string& NewFile::target_name() const { return live_ ? live_->target_name : Empty(); }
bool NewFile::beside_target() const {
  if (!for_output()) return false;
  struct stat a, b;
  return fstat(live_->folder, &a) == 0 && fstat(live_->target_folder, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int CreateRegisteredTempFile(std::string* path_template, NewFile* file, int suffix_length,
                             mode_t mode) {
  std::string dir, base;
  SplitFolder(*path_template, &dir, &base);
  // Where the caller's words name the folder: opened once, here.
  const int folder = open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const int fd = CreateRegisteredTempFileIn(folder, dir, &base, file, suffix_length, mode);
  const int error = errno;
  close(folder);
  *path_template = dir + base;
  errno = error;
  return fd;
}

int CreateRegisteredTempFileIn(int folder_fd, const std::string& dir, std::string* name_template,
                               NewFile* file, int suffix_length, mode_t mode) {
  HookExit();
  {
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      errno = ECANCELED;
      return -1;
    }
  }
  const int folder = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return -1;
  const std::string pattern = *name_template;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name_template = pattern;
    if (!PickUniqueName(&(*name_template)[0], suffix_length, attempt)) break;
    const std::string path = dir + *name_template;
    // Written ahead: from the moment the file exists a crash leaves a file
    // that the sweep may remove.
    FileRecord ahead;
    std::string record;
    if (RecordAheadOfThisProcess(FileRecord::kTemporary, path, &ahead)) {
      record = WriteFileRecord(ahead);
    }
    if (record.empty()) {
      LOG(WARNING) << "Cannot record " << PathsForUser(path) << " in the cache folder ("
                   << strerror(errno) << "): if this process ends before it removes the file, "
                   << "nothing will";
    }
    const int fd = openat(folder, name_template->c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int error = errno;
      DropFileRecord(record);
      errno = error;
      if (error == EEXIST) continue;
      break;
    }
    auto made = std::make_shared<LiveFile>();
    made->path = path;
    made->folder = folder;
    made->name = *name_template;
    // The file made, held from here on: every later act reaches it through
    // this, never through its name.
    made->held = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
    SeeFile(fd, &made->seen);
    struct stat own;
    // Only where a held descriptor may reach another file: elsewhere the
    // descriptor is the proof, and writers keep nothing.
    if (!made->seen.stable_ids) {
      made->written = std::make_shared<WrittenBlocks>(fstat(fd, &own) == 0 ? own.st_uid : geteuid());
    }
    made->record = RecordWithFileIdentity(*made, ahead, record);
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      close(fd);
      RemoveMadeFile(made.get(), made->record);
      errno = ECANCELED;
      return -1;
    }
    if (live_files == nullptr) {
      live_files = new std::map<const LiveFile*, std::shared_ptr<LiveFile>>();
    }
    (*live_files)[made.get()] = made;
    NewFileAccess::Set(file, std::move(made));
    return fd;
  }
  const int error = errno;
  close(folder);
  errno = error;
  return -1;
}

namespace {

// Takes over `target_folder` and `earlier`, letting go of those it held.
void SetOutput(LiveFile* live, const std::string& target, int target_folder,
               const std::string& target_name, int earlier, bool checked) {
  absl::MutexLock lock(&temp_mutex);
  if (live->target_folder >= 0) close(live->target_folder);
  if (live->earlier >= 0) close(live->earlier);
  live->target = target;
  live->target_folder = target_folder;
  live->target_name = target_name;
  live->earlier = earlier;
  live->checked = checked;
}

}  // namespace

void HoldOutputOf(const NewFile& file, const std::string& target, int target_folder,
                  const std::string& target_name, int earlier) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  if (live == nullptr) {
    if (target_folder >= 0) close(target_folder);
    if (earlier >= 0) close(earlier);
    return;
  }
  SetOutput(live.get(), target, target_folder, target_name, earlier, true);
}

bool AimAt(const NewFile& file, const std::string& target) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  if (live == nullptr) return false;
  std::string dir, base;
  SplitFolder(target, &dir, &base);
  // Where the caller's words name the output: opened once, here.
  const int folder = open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  SetOutput(live.get(), target, folder, base, -1, false);
  return true;
}

int EarlierFileOf(const NewFile& file, bool* checked) {
  *checked = false;
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  if (live == nullptr) return -1;
  absl::MutexLock lock(&temp_mutex);
  *checked = live->checked;
  return live->checked ? live->earlier : -1;
}

bool TempFileLeaseLapsed(const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Tracked(live.get())) return false;
    record = live->record;
  }
  return !record.empty() && records::LeaseLapsed(record);
}

bool StillOurTempFile(const NewFile& file, int fd) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Tracked(live.get())) return true;
    record = live->record;
  }
  if (StillRecordedFile(record, fd)) return true;
  LOG(ERROR) << PathsForUser(live->path) << " is no longer the file this job wrote: its record "
             << "could not be renewed for as long as a sweep waits, and a sweep took it meanwhile";
  errno = ESTALE;
  return false;
}

void DiscardTempFile(const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    // Not this process's file (no longer tracked): nothing of it is removed.
    if (!Untrack(live.get())) return;
    record = live->record;
  }
  // The only whole copy of an output whose copy over the earlier file did
  // not complete: it stays, and its record names it to the next start.
  if (live->finished) {
    CloseHeld(live.get());
    LOG(ERROR) << PathsForUser(live->path) << " is kept: it is the only whole copy of "
               << PathsForUser(live->original);
    return;
  }
  RemoveMadeFile(live.get(), record);
}

bool RemoveFinishedTempFile(const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Untrack(live.get())) return true;
    record = live->record;
  }
  return RemoveMadeFile(live.get(), record);
}

void ForgetTempFile(const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Untrack(live.get())) return;
    record = live->record;
  }
  CloseHeld(live.get());
  DropFileRecord(record);
}

int RemoveRegisteredTempFiles() {
  absl::MutexLock lock(&temp_mutex);
  int removed = 0;
  if (live_files == nullptr) return 0;
  for (auto& [key, file] : *live_files) {
    if (file->finished) {
      CloseHeld(file.get());
      continue;
    }
    const bool there = NameHoldsMade(file->folder, file->name, *file);
    if (RemoveMadeFile(file.get(), file->record) && there) ++removed;
  }
  live_files->clear();
  return removed;
}

bool MarkTempFileFinished(const NewFile& temp, const std::string& original,
                          const EarlierFile* was) {
  const std::shared_ptr<LiveFile> live = LiveOf(temp);
  if (live == nullptr) return false;
  FileRecord record;
  if (!RecordOfThisProcess(FileRecord::kFinished, live->path, &record, original)) {
    // Out of reach now (a share gone before the file could take its name):
    // still the file this process recorded when it made it.
    const int error = errno;
    std::string made;
    {
      absl::MutexLock lock(&temp_mutex);
      if (Tracked(live.get())) made = live->record;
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
    if (!Tracked(live.get())) {
      DropFileRecord(name);
      errno = ENOENT;
      return false;
    }
    earlier = live->record;
    live->record = name;
    live->finished = true;
    live->original = original;
  }
  DropFileRecord(earlier);
  return true;
}

std::string TempFileHeldPath(const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  absl::MutexLock lock(&temp_mutex);
  if (!Tracked(live.get()) || live->held < 0) return std::string();
  return "/proc/self/fd/" + std::to_string(live->held);
}

int OpenTempFile(const NewFile& file, int flags) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Tracked(live.get())) {
      errno = ENOENT;
      return -1;
    }
    // Reopened while the registry still holds it: its number is not
    // reused meanwhile.
    if (live->held >= 0) {
      return open(("/proc/self/fd/" + std::to_string(live->held)).c_str(),
                  flags | O_CLOEXEC | O_NOCTTY);
    }
  }
  // No /proc: by its name in its folder, never following a link, and only
  // the file made.
  const int fd =
      openat(live->folder, live->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct statx now;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &now) == 0 &&
      IsFileSeen(now, live->seen, -1, true)) {
    return fd;
  }
  close(fd);
  errno = ESTALE;
  return -1;
}

bool NameHoldsTempFile(int folder, const std::string& name, const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Tracked(live.get())) {
      errno = ENOENT;
      return false;
    }
  }
  // Outside the lock: a share that does not answer holds this job alone.
  // The descriptor stays open meanwhile: only this job forgets its file.
  if (!NameHoldsMade(folder, name, *live)) return false;
  if (live->seen.stable_ids) return true;
  // The name compared with the held descriptor compared a file with itself
  // where both reach whatever is at the name: its bytes decide. Opened for
  // reading only, and closed at once (a share refuses to rename an open
  // file).
  const int fd =
      openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) errno = ESTALE;
    return false;
  }
  const bool proven = ProvenTempFile(file, fd);
  close(fd);
  if (!proven) errno = ESTALE;
  return proven;
}

std::shared_ptr<WrittenBlocks> WrittenBlocksOf(const NewFile& file) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  absl::MutexLock lock(&temp_mutex);
  return Tracked(live.get()) ? live->written : nullptr;
}

std::shared_ptr<WrittenBlocks> WrittenBlocksAt(const std::string& held_path) {
  const auto keeping = [] {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr) return false;
    for (const auto& [key, file] : *live_files) {
      if (file->written != nullptr) return true;
    }
    return false;
  };
  // Nothing looked at where no file keeps what is written (every file on a
  // file system whose descriptors pin their files).
  if (!keeping()) return nullptr;
  struct stat at;
  // The path a writer was handed reaches the file through a descriptor of
  // its own (HeldPath): the same file as the registry's by its identity.
  if (stat(held_path.c_str(), &at) != 0) return nullptr;
  absl::MutexLock lock(&temp_mutex);
  for (const auto& [key, file] : *live_files) {
    struct stat held;
    if (file->written != nullptr && file->held >= 0 && fstat(file->held, &held) == 0 &&
        held.st_dev == at.st_dev && held.st_ino == at.st_ino) {
      return file->written;
    }
  }
  return nullptr;
}

bool ProvenTempFile(const NewFile& file, int fd) {
  const std::shared_ptr<LiveFile> live = LiveOf(file);
  if (live == nullptr) return false;
  if (live->seen.stable_ids) return true;
  std::string why = "nothing was kept of what was written";
  if (live->written != nullptr && live->written->Holds(fd, &why)) return true;
  LOG(ERROR) << PathsForUser(live->path) << " is not the file this job wrote (" << why
             << "): its file system reaches a file by its name, and another program put "
             << "another file there";
  errno = ESTALE;
  return false;
}

void FlushBeforeExit(void (*flush)()) {
  HookExit();
  absl::MutexLock lock(&temp_mutex);
  if (flushes == nullptr) flushes = new std::vector<void (*)()>();
  flushes->push_back(flush);
}

}  // namespace dioptra
