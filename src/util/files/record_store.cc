#include "util/files/file_records_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/record_lease.h"

namespace dioptra {
namespace records {
namespace {

// Records being written where the cache folder makes no
// anonymous file (hidden until whole, never removed by a sweep: only their
// maker knows them).
constexpr char kUnpublishedPrefix[] = ".file-record-";
// Larger is not a record of ours.
constexpr off_t kMaxRecordSize = 1 << 16;

// The descriptors of the records this process made, by name, each holding
// its record's lock until the record is dropped. Never destroyed: a record
// may be dropped by the exit handler.
std::mutex held_mutex;
std::map<std::string, int>& HeldRecords() {
  static auto* held = new std::map<std::string, int>();
  return *held;
}

// `path` made absolute against the working folder, and a path through one
// of this process's descriptors of a folder ("/proc/self/fd/N/...") made the
// folder's path now: a sweep runs in another process, another folder.
std::string PathSeenFromAnyProcess(const std::string& path) {
  if (path.empty()) return path;
  std::string absolute = path;
  if (path[0] != '/') {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return path;
      cwd.resize(cwd.size() * 2);
    }
    const std::string folder(cwd.data());
    absolute = folder == "/" ? "/" + path : folder + "/" + path;
  }
  for (const std::string& prefix :
       {std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/"),
        "/proc/" + std::to_string(getpid()) + "/fd/"}) {
    if (absolute.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t digits = absolute.find_first_not_of("0123456789", prefix.size());
    if (digits == prefix.size()) break;
    const size_t end = digits == std::string::npos ? absolute.size() : digits;
    if (end < absolute.size() && absolute[end] != '/') break;
    std::vector<char> target(4096);
    const std::string link = "/proc/self/fd/" + absolute.substr(prefix.size(), end - prefix.size());
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size() || target[0] != '/') break;
    std::string folder(target.data(), static_cast<size_t>(n));
    if (folder == "/" && end < absolute.size()) folder.clear();
    return folder + absolute.substr(end);
  }
  return absolute;
}

// Where publishing gave the name an inode of its own (a link on sshfs and
// other FUSE file systems, whose kernel inode follows the name), the lock
// taken before covers only the name that is gone: it is taken again through
// the published name, and kept there once that name is seen to hold what
// was written. Where the first lock covers the name too, trying it through
// the name finds it held. The descriptor that holds the record's lock.
int LockPublished(int dir_fd, const std::string& base, const std::string& text, int fd) {
  const int named = openat(dir_fd, base.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (named < 0) return fd;
  if (TryLock(named) == Lock::kTaken) {
    std::string back(text.size() + 1, '\0');
    const ssize_t n = pread(named, &back[0], back.size(), 0);
    if (n == static_cast<ssize_t>(text.size()) && back.compare(0, text.size(), text) == 0) {
      close(fd);
      return named;
    }
  }
  close(named);
  return fd;
}

// Publishes `text` as a new record in the cache folder `folder` (open at
// `dir_fd`), seen only once whole: written to an anonymous file, synced,
// locked, then given a name; where the folder makes no anonymous file,
// written under a hidden name and renamed. Whole before the lock is tried:
// a lock call that stalls on a share leaves a whole hidden record, which a
// sweep removes once its maker has ended, never an empty one nobody may
// tell from the user's. `*fd` gets the descriptor that holds the record's
// lock. The record's name, or empty with errno set.
std::string PublishWhole(int dir_fd, const std::string& folder, const std::string& text,
                         int* fd) {
  for (const bool anonymous : {true, false}) {
    std::string hidden;
    *fd = -1;
    if (anonymous) {
      *fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (*fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) continue;
        return std::string();
      }
    } else {
      // In the user's own cache folder (UsableCacheFolder), which no one
      // else can write: its names mean what this process made them.
      hidden = folder + kUnpublishedPrefix + "XXXXXX";
      // mkostemp makes it 0600.
      *fd = mkostemp(&hidden[0], O_CLOEXEC);
      if (*fd < 0) return std::string();
    }
    auto fail = [&] {
      const int error = errno;
      close(*fd);
      *fd = -1;
      if (!hidden.empty()) unlink(hidden.c_str());
      errno = error;
      return std::string();
    };
    if (!WriteAll(*fd, text.data(), text.size()) || fsync(*fd) != 0) return fail();
    // Before anyone may see it: its maker's from the start.
    if (TryLock(*fd) != Lock::kTaken) {
      LogOnce("locks " + folder, "The cache folder " + ForLog(folder) + " takes no locks (" +
                                     strerror(errno) +
                                     "): a record there is taken as its maker's for as long as "
                                     "its maker renews it");
    }
    const std::string self = "/proc/self/fd/" + std::to_string(*fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string base = std::string(kRecordPrefix) + "XXXXXX";
      if (!PickUniqueName(&base[0], 0, attempt)) return fail();
      bool published;
      if (anonymous) {
        published = linkat(AT_FDCWD, self.c_str(), dir_fd, base.c_str(), AT_SYMLINK_FOLLOW) == 0;
        // No /proc: the flag that needs no path (a privilege some lack).
        if (!published && errno == ENOENT) {
          published = linkat(*fd, "", dir_fd, base.c_str(), AT_EMPTY_PATH) == 0;
        }
      } else {
        published = RenameNoReplace(hidden, folder + base);
      }
      if (published) {
        *fd = LockPublished(dir_fd, base, text, *fd);
        return folder + base;
      }
      if (errno != EEXIST) break;
    }
    if (errno == EEXIST || !anonymous) return fail();
    // The anonymous file cannot be given a name here: a hidden one instead.
    close(*fd);
  }
  return std::string();
}

// Whether the owner the file system shows of the record `fd`, `uid`, tells
// who wrote it. Not where the file system keeps no owners (FAT, exFAT,
// NTFS), nor where the user's own cache folder (`dir_fd`) shows the same
// other owner as the record (exFAT through FUSE, a card or a share mounted
// for another user): every file there shows the mount's.
bool OwnersShown(int dir_fd, int fd, uid_t uid) {
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && !KeepsOwners(fs.f_type)) return false;
  struct stat folder;
  return fstat(dir_fd, &folder) != 0 || folder.st_uid == geteuid() || folder.st_uid != uid;
}

// The engine this process answers to (SetRecordEngine), for the records
// its threads make.
struct Engine {
  pid_t pid = 0;
  uint64_t start = 0;
};
std::mutex engine_mutex;
Engine engine_of_this_process;

RecordMaker ThisProcess() {
  RecordMaker maker;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    maker.engine = engine_of_this_process.pid;
    maker.engine_start = engine_of_this_process.start;
  }
  maker.machine = MachineId();
  maker.host = ThisHost();
  maker.boot = BootId();
  maker.pid = getpid();
  maker.pid_namespace_device = ThisPidNamespace().device;
  maker.pid_namespace = ThisPidNamespace().inode;
  // A process's start time is fixed for its life: read once per process
  // (a forked child has its own pid, and reads its own). No lock: a child
  // forked while another thread held one would wait for ever; threads that
  // race read and store the same value.
  static std::atomic<pid_t> started_pid{0};
  static std::atomic<uint64_t> started_at{0};
  if (started_pid.load(std::memory_order_acquire) == maker.pid) {
    maker.start_time = started_at.load(std::memory_order_relaxed);
    return maker;
  }
  char state;
  if (!ProcessState(maker.pid, &state, &maker.start_time)) maker.start_time = 0;
  // Not kept where it could not be read: the next record asks again.
  if (maker.start_time != 0) {
    started_at.store(maker.start_time, std::memory_order_relaxed);
    started_pid.store(maker.pid, std::memory_order_release);
  }
  return maker;
}

}  // namespace

}  // namespace records

void SetRecordEngine(pid_t engine) {
  records::Engine set;
  char state;
  // Without its start time a reused process id could pass for it.
  if (engine > 0 && records::ProcessState(engine, &state, &set.start) && set.start != 0) {
    set.pid = engine;
  } else {
    set.start = 0;
  }
  std::lock_guard<std::mutex> lock(records::engine_mutex);
  records::engine_of_this_process = set;
}

namespace records {

Lock TryLock(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Lock::kTaken;
  return errno == EAGAIN || errno == EACCES ? Lock::kHeld : Lock::kNoLock;
}

std::string ReadOpenRecord(int dir_fd, int fd, FileRecord* record, bool* lasting) {
  bool ignored = false;
  if (lasting == nullptr) lasting = &ignored;
  *lasting = false;
  struct stat st;
  if (fstat(fd, &st) != 0) return strerror(errno);
  *lasting = true;
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  const bool owners = OwnersShown(dir_fd, fd, st.st_uid);
  if (st.st_uid != geteuid() && owners) return "it belongs to another user";
  // Only this user's hand may have written it.
  if (owners && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users may write it";
  if (st.st_size > kMaxRecordSize) return "it is too large to be a record";
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!PreadAll(fd, 0, &text[0], text.size())) {
    *lasting = false;
    return strerror(errno);
  }
  if (ParseFileRecord(text, record)) {
    *lasting = false;
    return std::string();
  }
  const int form = RecordForm(text);
  if (form > NewestRecordForm()) {
    // Its release reads it; this one leaves it to that one.
    *lasting = false;
    return "it was written by a newer release of the engine (record form " +
           std::to_string(form) + ")";
  }
  return "it is cut short or damaged";
}

std::string ReadRecord(int dir_fd, const std::string& name, int* fd, FileRecord* record,
                       bool* gone, bool* lasting) {
  bool ignored = false;
  if (lasting == nullptr) lasting = &ignored;
  *lasting = false;
  // Read and write: a write lock is taken only through such a descriptor.
  *fd = openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0 && (errno == EACCES || errno == EISDIR)) {
    *fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  *gone = *fd < 0 && errno == ENOENT;
  if (*fd < 0) {
    *lasting = errno == ELOOP;
    return errno == ELOOP ? "it is a symbolic link" : strerror(errno);
  }
  const std::string why = ReadOpenRecord(dir_fd, *fd, record, lasting);
  if (!why.empty()) {
    close(*fd);
    *fd = -1;
  }
  return why;
}

std::vector<std::string> RecordNames(const std::string& folder) {
  std::vector<std::string> unpublished;
  std::string why;
  return RecordNames(folder, &unpublished, &why);
}

bool IsUnpublishedRecordName(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && IsRecordName(name.substr(1));
}

std::vector<std::string> RecordNames(const std::string& folder,
                                     std::vector<std::string>* unpublished, std::string* why) {
  std::vector<std::string> names;
  unpublished->clear();
  why->clear();
  // The user's own cache folder, which no one else can write.
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *why = strerror(errno);
    return names;
  }
  for (;;) {
    errno = 0;
    const struct dirent* item = readdir(dir);
    if (item == nullptr) {
      if (errno != 0) *why = strerror(errno);
      break;
    }
    if (IsRecordName(item->d_name)) names.push_back(item->d_name);
    if (IsUnpublishedRecordName(item->d_name)) unpublished->push_back(item->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace records

using records::FileId;
using records::ForLog;
using records::FileSystemOf;
using records::Identify;
using records::PathSeenFromAnyProcess;
using records::PublishWhole;
using records::ReadRecord;
using records::RecordNames;
using records::StableIds;
using records::UserCacheFolder;
using records::held_mutex;
using records::ThisProcess;
using records::HeldRecords;
using records::CachePath;
using records::LeaseOffset;
using records::RenewWhileHeld;
using records::StopRenewing;
using records::UsableCacheFolder;

bool RecordAheadOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record) {
  *record = FileRecord();
  switch (kind) {
    case FileRecord::kTemporary:
      break;
    case FileRecord::kAside:
      record->part = FileRecord::Aside();
      break;
    case FileRecord::kFinished:
      record->part = FileRecord::Finished();
      break;
    case FileRecord::kRewrite:
      record->part = FileRecord::Rewrite();
      break;
  }
  RecordedFile& file = record->file;
  // What the record tells of the file's folder (its kind, its id) is only
  // told: a settle proves the file again through the folder it holds.
  file.path = PathSeenFromAnyProcess(path);
  // By the path given: a folder held by a descriptor is reached through it
  // even while it is renamed.
  file.file_system = FileSystemOf(FolderOf(path));
  if (file.file_system == 0) return false;
  file.stable_id = StableIds(file.file_system);
  file.file_system_id = records::FileSystemIdOf(FolderOf(path));
  record->maker = ThisProcess();
  return true;
}

bool RecordOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record,
                         const std::string& original) {
  FileId id;
  // The identity recorded is the one a settle later proves before it acts:
  // a name swapped before it is read here gives a record of a file no
  // settle acts on but its maker's.
  if (!Identify(path, &id) || !RecordAheadOfThisProcess(kind, path, record)) return false;
  if (auto* aside = std::get_if<FileRecord::Aside>(&record->part)) {
    aside->original = PathSeenFromAnyProcess(original);
  } else if (auto* finished = std::get_if<FileRecord::Finished>(&record->part)) {
    finished->original = PathSeenFromAnyProcess(original);
  }
  RecordedFile& file = record->file;
  file.device = id.device;
  file.inode = id.inode;
  file.birth = id.birth;
  // A temporary file grows while it is written.
  file.size = kind == FileRecord::kTemporary ? -1 : id.size;
  return true;
}

bool FinishedFromOwnRecord(const std::string& name, const std::string& original, FileRecord* record) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  // A record of this process's in the user's own cache folder.
  const int dir_fd = open(name.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  int fd = -1;
  bool gone = false;
  const bool read = ReadRecord(dir_fd, name.substr(slash + 1), &fd, record, &gone).empty();
  if (fd >= 0) close(fd);
  close(dir_fd);
  if (!read || record->kind() != FileRecord::kTemporary || record->maker.pid != getpid() ||
      records::InOtherPidNamespace(record->maker)) {
    errno = ENOENT;
    return false;
  }
  record->part = FileRecord::Finished{PathSeenFromAnyProcess(original), FileRecord::Earlier()};
  // Its size was not known when it was made, and cannot be told now.
  record->file.size = -1;
  return true;
}

std::string WriteFileRecord(const FileRecord& record) {
  int cause = 0;
  const std::string folder = UsableCacheFolder(CachePath(), &cause);
  if (folder.empty()) {
    errno = cause;
    return std::string();
  }
  // The user's own cache folder, just proved so.
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::string();
  int fd = -1;
  FileRecord leased = record;
  leased.maker.lease = 0;
  const std::string text = FormatFileRecord(leased);
  const std::string name = PublishWhole(dir_fd, folder, text, &fd);
  const int error = errno;
  if (!name.empty()) {
    if (fsync(dir_fd) != 0 && errno != EINVAL && errno != EROFS) {
      LOG(WARNING) << "Cannot sync the folder of " << ForLog(name) << ": " << strerror(errno);
    }
    {
      std::lock_guard<std::mutex> lock(held_mutex);
      HeldRecords()[name] = fd;
    }
    RenewWhileHeld(name, fd, LeaseOffset(text));
  }
  close(dir_fd);
  errno = error;
  return name;
}

bool StillRecordedFile(const std::string& name, int fd) {
  if (name.empty() || !records::LeaseLapsed(name)) return true;
  int held = -1;
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    const auto it = HeldRecords().find(name);
    if (it != HeldRecords().end()) held = it->second;
  }
  // A sweep that took the file dropped its record first. The record's name
  // is in the user's own cache folder, which no one else can write.
  struct stat named, mine;
  FileRecord record;
  std::string text;
  bool same = held >= 0 && stat(name.c_str(), &named) == 0 && fstat(held, &mine) == 0 &&
              named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
  if (same) {
    text.resize(static_cast<size_t>(mine.st_size));
    same = PreadAll(held, 0, &text[0], text.size()) && ParseFileRecord(text, &record);
  }
  if (same) {
    struct statx st;
    same = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
    if (same) {
      const RecordedFile& file = record.file;
      const int64_t birth = (st.stx_mask & STATX_BTIME) != 0
                                ? int64_t{st.stx_btime.tv_sec} * 1000000000 + st.stx_btime.tv_nsec
                                : 0;
      same = (file.inode == 0 || !file.stable_id || st.stx_ino == file.inode) &&
             (file.birth == 0 || birth == 0 || birth == file.birth);
    }
  }
  if (!same) errno = ESTALE;
  return same;
}

void DropFileRecord(const std::string& name) {
  if (name.empty()) return;
  // In the user's own cache folder, which no one else can write.
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    LOG(WARNING) << "Cannot remove the record " << ForLog(name) << ": " << strerror(errno);
  }
  // Let go of only once the record is gone: a sweep never finds it unlocked
  // while its file is still this process's. Its renewal stops first, while
  // its descriptor is still open.
  StopRenewing(name);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    auto it = HeldRecords().find(name);
    if (it == HeldRecords().end()) return;
    fd = it->second;
    HeldRecords().erase(it);
  }
  close(fd);
}

std::map<std::string, FileRecord> ReadFileRecords() {
  std::map<std::string, FileRecord> records;
  const std::string folder = UserCacheFolder();
  if (folder.empty()) return records;
  // The user's own cache folder, just proved so.
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return records;
  for (const std::string& base : RecordNames(folder)) {
    FileRecord record;
    int fd = -1;
    bool gone = false;
    if (ReadRecord(dir_fd, base, &fd, &record, &gone).empty()) {
      close(fd);
      records.emplace(folder + base, record);
    }
  }
  close(dir_fd);
  return records;
}

}  // namespace dioptra
