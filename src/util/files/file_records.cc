#include "util/files/file_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace {

constexpr char kHeader[] = "DIOPTRA Lathe file record 1";
// Published records, and records being written (hidden until whole).
constexpr char kRecordPrefix[] = "file-record-";
constexpr char kUnpublishedPrefix[] = ".file-record-";
// A record left unpublished this long was being written by a process that
// ended: writing one takes a few milliseconds.
constexpr time_t kUnpublishedLifetime = 600;
// Larger is not a record of ours.
constexpr off_t kMaxRecordSize = 1 << 16;
constexpr int64_t kSweepIntervalNs = 1000000000;

ABSL_CONST_INIT absl::Mutex sweep_mutex(absl::kConstInit);
// Nanoseconds of CLOCK_MONOTONIC at the start of this process's last sweep.
std::atomic<int64_t> last_sweep{0};
// Set at exit: a sweep on a thread of its own stops before the next record.
std::atomic<bool> exiting{false};

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Where the user's cache folder for this application is: $XDG_CACHE_HOME,
// else ~/.cache, with a folder of its own; empty without a home. Reads the
// environment (and the user database where HOME is not set), nothing else.
std::string CachePath() {
  std::string cache;
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    std::string home;
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] == '/') {
      home = env;
    } else {
      std::vector<char> buffer(16384);
      struct passwd entry;
      struct passwd* found = nullptr;
      if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr) {
        home = found->pw_dir;
      }
    }
    if (!home.empty()) cache = home + "/.cache";
  }
  return cache.empty() ? std::string() : cache + "/DIOPTRA Lathe";
}

// The folder `ours` (CachePath), made when missing, with its slash; empty
// where it cannot be made or written.
std::string UsableCacheFolder(const std::string& ours) {
  if (ours.empty()) return std::string();
  mkdir(FolderOf(ours).c_str(), 0700);
  struct stat st;
  if ((mkdir(ours.c_str(), 0700) == 0 || errno == EEXIST) && stat(ours.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && access(ours.c_str(), W_OK | X_OK) == 0) {
    return ours + "/";
  }
  return std::string();
}

std::string UserCacheFolder() { return UsableCacheFolder(CachePath()); }

bool ReadSmallFile(const std::string& path, std::string* contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  contents->clear();
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    contents->append(buffer, static_cast<size_t>(n));
  }
}

std::string ThisHost() {
  char name[256 + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

// Read once: it never changes while the machine runs. Never destroyed, for
// a sweep still running at exit.
const std::string& BootId() {
  static const std::string* boot = [] {
    std::string id;
    ReadSmallFile("/proc/sys/kernel/random/boot_id", &id);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return new std::string(id);
  }();
  return *boot;
}

// The state (field 3) and start time (field 22, clock ticks since boot) of
// process `pid`, from /proc. False with errno set (ENOENT: no such process).
bool ProcessState(pid_t pid, char* state, uint64_t* start_time) {
  std::string stat;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  // The command name (field 2) may hold spaces and parentheses: the fields
  // that follow start after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const char* at = stat.c_str() + close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') {
      errno = EINVAL;
      return false;
    }
    if (field == 3) *state = *at;
    if (field == 22) {
      *start_time = strtoull(at, nullptr, 10);
      return true;
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return false;
}

// Paths may hold any byte but NUL; a record keeps one field a line.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "%25") == 0) {
      out += '%';
      i += 2;
    } else if (text.compare(i, 3, "%0A") == 0) {
      out += '\n';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string FormatFileRecord(const FileRecord& record) {
  std::string text = std::string(kHeader) + "\n";
  const char* kind = record.kind == FileRecord::kAside      ? "aside"
                     : record.kind == FileRecord::kFinished ? "finished"
                                                            : "temporary";
  text += std::string("kind ") + kind + "\n";
  text += "path " + Escape(record.path) + "\n";
  text += "original " + Escape(record.original) + "\n";
  text += "device " + std::to_string(static_cast<uint64_t>(record.device)) + "\n";
  text += "inode " + std::to_string(static_cast<uint64_t>(record.inode)) + "\n";
  text += "birth " + std::to_string(record.birth) + "\n";
  text += "host " + Escape(record.host) + "\n";
  text += "boot " + Escape(record.boot) + "\n";
  text += "pid " + std::to_string(record.pid) + "\n";
  text += "start " + std::to_string(record.start_time) + "\n";
  return text + "end\n";
}

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  *value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool ParseFileRecord(const std::string& text, FileRecord* record) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  constexpr int kFields = 10;
  if (lines.size() != kFields + 2 || lines[0] != kHeader || lines[kFields + 1] != "end") return false;
  const char* keys[kFields] = {"kind", "path",  "original", "device", "inode",
                               "birth", "host", "boot",     "pid",    "start"};
  std::string values[kFields];
  for (int i = 0; i < kFields; ++i) {
    const std::string& line = lines[i + 1];
    const std::string key = std::string(keys[i]) + " ";
    if (line.compare(0, key.size(), key) != 0) return false;
    values[i] = line.substr(key.size());
  }
  uint64_t device, inode, birth, pid, start;
  if (!ParseNumber(values[3], &device) || !ParseNumber(values[4], &inode) ||
      !ParseNumber(values[5], &birth) || !ParseNumber(values[8], &pid) ||
      !ParseNumber(values[9], &start) || pid == 0 || birth > static_cast<uint64_t>(INT64_MAX) ||
      pid > static_cast<uint64_t>(INT32_MAX)) {
    return false;
  }
  if (values[0] == "temporary") {
    record->kind = FileRecord::kTemporary;
  } else if (values[0] == "aside") {
    record->kind = FileRecord::kAside;
  } else if (values[0] == "finished") {
    record->kind = FileRecord::kFinished;
  } else {
    return false;
  }
  record->path = Unescape(values[1]);
  record->original = Unescape(values[2]);
  if (record->path.empty() || record->path[0] != '/') return false;
  if (record->kind != FileRecord::kTemporary && record->original.empty()) return false;
  record->device = static_cast<dev_t>(device);
  record->inode = static_cast<ino_t>(inode);
  record->birth = static_cast<int64_t>(birth);
  record->host = Unescape(values[6]);
  record->boot = Unescape(values[7]);
  record->pid = static_cast<pid_t>(pid);
  record->start_time = start;
  return true;
}

namespace {

// The prefix and mkostemp's six letters or digits, nothing more: the
// temporary files written in the cache folder are named otherwise, whatever
// the output's name (they hold ".partial-").
bool IsRecordName(const std::string& name, const char* prefix) {
  const size_t length = strlen(prefix);
  if (name.size() != length + 6 || name.compare(0, length, prefix) != 0) return false;
  for (size_t i = length; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// What the sweep finds in the cache folder under one name.
struct Entry {
  std::string path;
  bool published = false;
  // Published: whether it reads as a record; unpublished: whether it is old
  // enough to be a dead writer's.
  bool usable = false;
  FileRecord record;
};

// The entries of this user's in `folder` that are records or records being
// written; never follows a link, never reads another user's file.
std::vector<Entry> ListRecords(const std::string& folder) {
  std::vector<Entry> entries;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return entries;
  const int dir_fd = dirfd(dir);
  const time_t now = time(nullptr);
  while (const struct dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    const bool published = IsRecordName(name, kRecordPrefix);
    if (!published && !IsRecordName(name, kUnpublishedPrefix)) continue;
    const int fd = openat(dir_fd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    Entry entry;
    entry.path = folder + name;
    entry.published = published;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_size <= kMaxRecordSize) {
      if (published) {
        std::string text(static_cast<size_t>(st.st_size), '\0');
        entry.usable = PreadAll(fd, 0, &text[0], text.size()) && ParseFileRecord(text, &entry.record);
      } else {
        entry.usable = now - st.st_mtime > kUnpublishedLifetime;
      }
      entries.push_back(entry);
    }
    close(fd);
  }
  closedir(dir);
  return entries;
}

// Whether the process that made the record may still be running on this
// machine: the same process id with the same start time, not a zombie, in
// this boot. Where that cannot be told, it is taken to run.
bool MakerRuns(const FileRecord& record) {
  if (!record.boot.empty() && !BootId().empty() && record.boot != BootId()) return false;
  if (kill(record.pid, 0) != 0 && errno == ESRCH) return false;
  char state = '?';
  uint64_t start = 0;
  if (!ProcessState(record.pid, &state, &start)) return errno != ENOENT && errno != ESRCH;
  if (state == 'Z' || state == 'X') return false;
  return record.start_time == 0 || start == record.start_time;
}

// Device, inode, birth, kind and owner of a file: `path` under `dir_fd`
// (not followed when a link), or the open file `dir_fd` itself for "".
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t birth = 0;
  mode_t mode = 0;
  uid_t uid = 0;
};

bool Identify(int dir_fd, const std::string& path, FileId* id) {
  struct statx st;
  const int flags = path.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (statx(dir_fd, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  id->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id->inode = static_cast<ino_t>(st.stx_ino);
  id->birth = (st.stx_mask & STATX_BTIME) != 0
                  ? int64_t{st.stx_btime.tv_sec} * 1000000000 + st.stx_btime.tv_nsec
                  : 0;
  id->mode = st.stx_mode;
  id->uid = st.stx_uid;
  return true;
}

bool SameFile(const FileId& id, const FileRecord& record) {
  return id.device == record.device && id.inode == record.inode &&
         (id.birth == 0 || record.birth == 0 || id.birth == record.birth);
}

// The temporary file of an ended process: removed while it is still the
// recorded one. True when its record may go.
bool RemoveLeftover(const FileRecord& record, int* count) {
  const std::string& path = record.path;
  FileId id;
  if (!Identify(AT_FDCWD, path, &id)) return errno == ENOENT || errno == ENOTDIR;
  // Replaced by another file, a link or a folder, or given to another user:
  // not the file that was made.
  if (!S_ISREG(id.mode) || !SameFile(id, record) || id.uid != geteuid()) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  FileId held;
  if (!Identify(fd, "", &held) || !SameFile(held, record)) {
    close(fd);
    return true;
  }
  // A lock still held says a process writes it after all (one that shares
  // this host name from another process namespace, say). A file system
  // without these locks answers otherwise: the record decides there.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
    close(fd);
    return false;
  }
  // Closed first: a FUSE file system answers the removal of an open file by
  // renaming it to a hidden name of its own, which stays.
  close(fd);
  if (!Identify(AT_FDCWD, path, &id)) return errno == ENOENT || errno == ENOTDIR;
  if (!SameFile(id, record)) return true;
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    LOG(WARNING) << "Cannot remove " << path << ", left by a process that ended (pid "
                 << record.pid << "): " << strerror(errno);
    return false;
  }
  LOG(INFO) << "Removed " << path << ", left by a process that ended (pid " << record.pid
            << ") before it could remove it";
  ++*count;
  return true;
}

// The earlier file an ended process moved aside while it replaced it: put
// back where its name is free, never removed. True when its record may go.
bool PutBack(const FileRecord& record, int* count) {
  FileId id;
  if (!Identify(AT_FDCWD, record.path, &id)) return errno == ENOENT || errno == ENOTDIR;
  if (!SameFile(id, record)) return true;
  if (RenameNoReplace(record.path, record.original)) {
    SyncFolderOf(record.original);
    LOG(WARNING) << "Put " << record.original << " back: a process that ended (pid "
                 << record.pid << ") had moved it aside to " << record.path
                 << " to replace it";
    ++*count;
    return true;
  }
  if (errno == EEXIST) {
    LOG(WARNING) << record.original << " was replaced; the earlier file stays as " << record.path;
    return true;
  }
  LOG(WARNING) << "Cannot put " << record.original << " back from " << record.path << ": "
               << strerror(errno);
  return false;
}

}  // namespace

std::string CacheFolder() {
  const std::string cache = UserCacheFolder();
  if (!cache.empty()) return cache;
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/";
}

bool RecordOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record,
                         const std::string& original) {
  FileId id;
  if (!Identify(AT_FDCWD, path, &id)) return false;
  // Kept whole: the sweep may run in another working folder.
  auto absolute = [](const std::string& name) {
    // Through a folder this process holds: where that folder is now.
    static const std::string kHeld = "/proc/self/fd/";
    if (name.rfind(kHeld, 0) == 0) {
      const size_t slash = name.find('/', kHeld.size());
      char folder[PATH_MAX];
      const ssize_t n = slash == std::string::npos
                            ? -1
                            : readlink(name.substr(0, slash).c_str(), folder, sizeof(folder) - 1);
      if (n > 0 && folder[0] == '/') return std::string(folder, n) + name.substr(slash);
    }
    if (name.empty() || name[0] == '/') return name;
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return name;
      cwd.resize(cwd.size() * 2);
    }
    const std::string folder(cwd.data());
    return folder == "/" ? "/" + name : folder + "/" + name;
  };
  record->kind = kind;
  record->path = absolute(path);
  record->original = absolute(original);
  record->device = id.device;
  record->inode = id.inode;
  record->birth = id.birth;
  record->host = ThisHost();
  record->boot = BootId();
  record->pid = getpid();
  char state;
  if (!ProcessState(record->pid, &state, &record->start_time)) record->start_time = 0;
  return true;
}

std::string WriteFileRecord(const FileRecord& record) {
  const std::string folder = UserCacheFolder();
  if (folder.empty()) {
    errno = ENOENT;
    return std::string();
  }
  const std::string text = FormatFileRecord(record);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string unpublished = folder + kUnpublishedPrefix + "XXXXXX";
    // mkostemp makes it 0600.
    const int fd = mkostemp(&unpublished[0], O_CLOEXEC);
    if (fd < 0) return std::string();
    if (!WriteAll(fd, text.data(), text.size()) || fsync(fd) != 0) {
      const int error = errno;
      close(fd);
      unlink(unpublished.c_str());
      errno = error;
      return std::string();
    }
    close(fd);
    const std::string name =
        folder + kRecordPrefix + unpublished.substr(unpublished.size() - 6);
    if (RenameNoReplace(unpublished, name)) {
      SyncFolderOf(name);
      return name;
    }
    const int error = errno;
    unlink(unpublished.c_str());
    errno = error;
    if (error != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

void DropFileRecord(const std::string& name) {
  if (name.empty()) return;
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    LOG(WARNING) << "Cannot remove the record " << name << ": " << strerror(errno);
  }
}

std::map<std::string, FileRecord> ReadFileRecords() {
  std::map<std::string, FileRecord> records;
  const std::string folder = UserCacheFolder();
  if (folder.empty()) return records;
  for (const Entry& entry : ListRecords(folder)) {
    if (entry.published && entry.usable) records.emplace(entry.path, entry.record);
  }
  return records;
}

namespace {

// The sweep of the records in the cache folder `ours` (CachePath).
int SweepIn(const std::string& ours) {
  absl::MutexLock lock(&sweep_mutex);
  last_sweep.store(MonotonicNs());
  const std::string folder = UsableCacheFolder(ours);
  if (folder.empty()) return 0;
  const std::string host = ThisHost();
  int count = 0;
  for (const Entry& entry : ListRecords(folder)) {
    if (exiting.load()) break;
    if (!entry.published) {
      if (entry.usable) unlink(entry.path.c_str());
      continue;
    }
    // One this engine cannot read (a later version's) is left alone.
    if (!entry.usable) continue;
    const FileRecord& record = entry.record;
    // Another machine's process cannot be looked at from here.
    if (record.host != host || MakerRuns(record)) continue;
    if (record.kind == FileRecord::kFinished) {
      LOG(WARNING) << "A process that ended (pid " << record.pid << ") was copying the finished "
                   << record.original << " over the earlier file there; the finished file is kept at "
                   << record.path;
      DropFileRecord(entry.path);
      continue;
    }
    const bool done = record.kind == FileRecord::kAside ? PutBack(record, &count)
                                                        : RemoveLeftover(record, &count);
    if (done) DropFileRecord(entry.path);
  }
  return count;
}

}  // namespace

int SweepRecordedFiles() { return SweepIn(CachePath()); }

void SweepRecordedFilesIfDue() {
  const int64_t last = last_sweep.load();
  if (last != 0 && MonotonicNs() - last < kSweepIntervalNs) return;
  // One running is enough: it is reading the records now.
  if (!sweep_mutex.TryLock()) return;
  sweep_mutex.Unlock();
  SweepRecordedFiles();
}

void StartSweepOfRecordedFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    atexit([] { exiting.store(true); });
    try {
      // The environment is read here: another thread of the host may change
      // it meanwhile, which a reader on another thread must not see.
      std::thread([ours = CachePath()] { SweepIn(ours); }).detach();
    } catch (const std::system_error& e) {
      LOG(WARNING) << "Cannot start the sweep of files left by ended processes: " << e.what();
    }
  });
}

}  // namespace dioptra
