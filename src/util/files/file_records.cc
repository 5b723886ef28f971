#include "util/files/file_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_copies.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace {

// The form written now, and the earlier forms still read: the first (no
// machine id, size, file system, inode stability), the second (no earlier
// file of a finished copy).
constexpr char kHeaderPrefix[] = "DIOPTRA Lathe file record ";
constexpr int kForm = 3;
// Published records; records being written where the cache folder makes no
// anonymous file (hidden until whole, never removed by a sweep: only their
// maker knows them).
constexpr char kRecordPrefix[] = "file-record-";
constexpr char kUnpublishedPrefix[] = ".file-record-";
// Larger is not a record of ours.
constexpr off_t kMaxRecordSize = 1 << 16;

// Set at exit: a sweep on a thread of its own stops before the next record.
std::atomic<bool> exiting{false};

// What trying a record's lock tells. The maker of a record holds a write
// lock on it (an open file description lock) from before the record is
// seen until its file is placed or removed; the kernel lets go of it when
// the maker dies, whatever pid namespace or time namespace either side
// runs in. A sweep acts only on a record whose lock it takes, and holds it
// while it acts, so that two sweeps never act on one record.
enum class Lock {
  kTaken,
  kHeld,    // by its live maker, or by a sweep acting on it
  kNoLock,  // the file system (or the descriptor) takes no locks
};

Lock TryLock(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Lock::kTaken;
  return errno == EAGAIN || errno == EACCES ? Lock::kHeld : Lock::kNoLock;
}

// The descriptors of the records this process made, by name, each holding
// its record's lock until the record is dropped. Never destroyed: a record
// may be dropped by the exit handler.
std::mutex held_mutex;
std::map<std::string, int>& HeldRecords() {
  static auto* held = new std::map<std::string, int>();
  return *held;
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


std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Read once: it never changes while the machine runs. Never destroyed, for
// a sweep still running at exit.
const std::string& BootId() {
  static const std::string* boot = [] {
    std::string id;
    ReadSmallFile("/proc/sys/kernel/random/boot_id", &id);
    return new std::string(Trimmed(id));
  }();
  return *boot;
}

// The machine's own id, which a new host name does not change and which
// two machines sharing a host name (and a network home) do not share. As
// BootId.
const std::string& MachineId() {
  static const std::string* machine = [] {
    std::string id;
    if (!ReadSmallFile("/etc/machine-id", &id) || Trimmed(id).empty()) {
      ReadSmallFile("/var/lib/dbus/machine-id", &id);
    }
    return new std::string(Trimmed(id));
  }();
  return *machine;
}

// Says `what` once per process for each `key` (a record's path): a sweep
// runs often, and a record that waits or cannot be read stays for long.
void LogOnce(const std::string& key, const std::string& what) {
  static std::mutex mutex;
  static auto* said = new std::set<std::string>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said->insert(key).second) return;
  }
  LOG(WARNING) << what;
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


// Whether a file system keeps its files' numbers across a remount: FUSE
// (sshfs, smbnetfs, bindfs) and network file systems number them anew at
// each mount.
bool StableIds(uint64_t type) {
  switch (type) {
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case 0x00c36400:  // ceph
    case 0x47504653:  // GPFS
    case 0x0bd00bd0:  // Lustre
      return false;
    default:
      return true;
  }
}

// The kind of file system `folder` is on; 0 with errno set when it cannot
// be told.
uint64_t FileSystemOf(const std::string& folder) {
  struct statfs st;
  if (statfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_type);
}

// One record field: its key, and the first form that has it.
struct Field {
  const char* key;
  int since;
};
constexpr Field kFields[] = {
    {"kind", 1},           {"path", 1},           {"original", 1},      {"device", 1},
    {"inode", 1},          {"stable", 2},         {"birth", 1},         {"size", 2},
    {"filesystem", 2},     {"machine", 2},        {"host", 1},          {"boot", 1},
    {"pid", 1},            {"start", 1},          {"earlier-device", 3}, {"earlier-inode", 3},
    {"earlier-size", 3},   {"earlier-mtime", 3},  {"earlier-alike", 3},
};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  *value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The prefix and six letters or digits, nothing more: the temporary files
// written in the cache folder are named otherwise, whatever the output's
// name (they hold ".partial-").
bool IsRecordName(const std::string& name) {
  const char* prefix = kRecordPrefix;
  const size_t length = strlen(prefix);
  if (name.size() != length + 6 || name.compare(0, length, prefix) != 0) return false;
  for (size_t i = length; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Whether the process that made the record may still be running on this
// machine: the same process id with the same start time, not a zombie, in
// this boot. Where that cannot be told, it is taken to run. Seen from this
// process's namespaces: a confirmation of what the record's lock says,
// never the proof that a maker ended.
bool MakerRuns(const FileRecord& record) {
  if (!record.boot.empty() && !BootId().empty() && record.boot != BootId()) return false;
  if (kill(record.pid, 0) != 0 && errno == ESRCH) return false;
  char state = '?';
  uint64_t start = 0;
  if (!ProcessState(record.pid, &state, &start)) return errno != ENOENT && errno != ESRCH;
  if (state == 'Z' || state == 'X') return false;
  return record.start_time == 0 || start == record.start_time;
}

// Whether the record was made before this boot, which both sides can tell.
bool OfAnEarlierBoot(const FileRecord& record) {
  return !record.boot.empty() && !BootId().empty() && record.boot != BootId();
}

// Whether the record was made on this machine: by its id where both sides
// have one (a renamed machine stays itself; another one with the same name
// is another), else by the host name.
bool ThisMachine(const FileRecord& record) {
  if (!record.machine.empty() && !MachineId().empty()) return record.machine == MachineId();
  return record.host == ThisHost();
}

// What the file system says of the file at `path` (not followed when a
// link): the fields a record compares.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t birth = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  // Whether its file system keeps numbers (and owners) across a mount.
  bool stable = false;
};

bool Identify(const std::string& path, FileId* id, bool follow = false) {
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
            STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return false;
  }
  id->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id->inode = static_cast<ino_t>(st.stx_ino);
  id->birth = (st.stx_mask & STATX_BTIME) != 0
                  ? int64_t{st.stx_btime.tv_sec} * 1000000000 + st.stx_btime.tv_nsec
                  : 0;
  id->size = static_cast<int64_t>(st.stx_size);
  id->mtime = int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
  id->mode = st.stx_mode;
  id->uid = st.stx_uid;
  return true;
}

// Whether the file found at a record's path is the one recorded. The name
// is the engine's own; what survives a remount confirms it: the size where
// recorded, the birth time where both sides know it (which then decides),
// else the inode and a disk's device number where the file system keeps
// them.
bool IsRecordedFile(const FileId& id, const FileRecord& record) {
  if (!S_ISREG(id.mode)) return false;
  if (record.size >= 0 && id.size != record.size) return false;
  if (record.birth != 0 && id.birth != 0) return record.birth == id.birth;
  if (!record.stable_id || !id.stable) return true;
  if (record.inode != 0 && id.inode != record.inode) return false;
  // Anonymous devices (major 0: btrfs subvolumes, overlays) are numbered
  // at each mount.
  return record.device == 0 || major(record.device) == 0 || major(id.device) == 0 ||
         id.device == record.device;
}

// What is at a record's path.
enum class Found {
  kRecordedFile,  // the recorded file (in `*id`)
  kOther,     // another file, a link or a folder
  kNothing,   // nothing, in the folder the record names
  kNoFolder,  // the folder is not there, or another file system is
  kError,     // cannot be told now (errno set)
};

Found Locate(const std::string& path, const FileRecord& record, FileId* id) {
  const std::string folder = FolderOf(path);
  if (Identify(path, id)) {
    const uint64_t type = FileSystemOf(folder);
    id->stable = type != 0 && StableIds(type);
    return IsRecordedFile(*id, record) ? Found::kRecordedFile : Found::kOther;
  }
  if (errno != ENOENT && errno != ENOTDIR) return Found::kError;
  // The file's absence is told from its drive's: an unmounted drive leaves
  // no folder, or an empty mount point on another file system.
  // A folder named through a link (a home under /usr/home) is the folder.
  FileId dir;
  if (!Identify(folder, &dir, /*follow=*/true)) {
    return errno == ENOENT || errno == ENOTDIR ? Found::kNoFolder : Found::kError;
  }
  if (!S_ISDIR(dir.mode)) return Found::kNoFolder;
  const uint64_t type = FileSystemOf(folder);
  if (type == 0) return Found::kError;
  if (record.file_system != 0 && type != record.file_system) return Found::kNoFolder;
  return Found::kNothing;
}

std::string Maker(const FileRecord& record) {
  return "a process that ended (pid " + std::to_string(record.pid) +
         (record.host.empty() ? std::string() : " on " + record.host) + ")";
}

// What a sweep does with a record of an ended process.
enum class Outcome { kDone, kWait };

// Logs why the record `name` waits: once per process.
Outcome LogWhyRecordWaits(const std::string& name, Found found, const FileRecord& record) {
  if (found == Found::kNoFolder) {
    LogOnce(name, "The folder of " + record.path + ", left by " + Maker(record) +
                      ", is not there (a drive unmounted?): its record " + name +
                      " waits for it");
  } else {
    LogOnce(name, "Cannot look at " + record.path + ", left by " + Maker(record) + ": " +
                      strerror(errno) + "; its record " + name + " is kept for a later sweep");
  }
  return Outcome::kWait;
}

// The temporary file of an ended process: removed while it is still the
// recorded one.
Outcome RemoveLeftover(const std::string& name, const FileRecord& record, int* count) {
  FileId id;
  const Found found = Locate(record.path, record, &id);
  if (found == Found::kNoFolder || found == Found::kError) return LogWhyRecordWaits(name, found, record);
  // Replaced by another file, a link or a folder, or given to another user:
  // not the file that was made. FUSE and network file systems may show
  // another owner than the one who wrote it (sshfs shows the server's
  // numbers): the name decides there.
  if (found != Found::kRecordedFile || (id.stable && id.uid != geteuid())) return Outcome::kDone;
  if (unlink(record.path.c_str()) != 0) {
    if (errno == ENOENT && IsKnownGone(record.path)) return Outcome::kDone;
    LOG(WARNING) << "Cannot remove " << record.path << ", left by " << Maker(record) << ": "
                 << strerror(errno);
    return Outcome::kWait;
  }
  LOG(INFO) << "Removed " << record.path << ", left by " << Maker(record)
            << " before it could remove it";
  ++*count;
  return Outcome::kDone;
}

// The earlier file an ended process moved aside while it replaced it: put
// back where its name is free (a cut between the two renames); where the
// name holds another file, the new file took it, and the aside copy goes.
Outcome SettleAside(const std::string& name, const FileRecord& record, int* count) {
  FileId id;
  const Found found = Locate(record.path, record, &id);
  if (found == Found::kNoFolder || found == Found::kError) return LogWhyRecordWaits(name, found, record);
  if (found != Found::kRecordedFile) return Outcome::kDone;
  FileId there;
  const bool taken = Identify(record.original, &there);
  if (!taken && errno != ENOENT) return LogWhyRecordWaits(name, Found::kError, record);
  if (!taken) {
    if (RenameNoReplace(record.path, record.original)) {
      SyncFolderOf(record.original);
      LOG(WARNING) << "Put " << record.original << " back: " << Maker(record)
                   << " had moved it aside to " << record.path << " to replace it";
      ++*count;
      return Outcome::kDone;
    }
    // Gone since it was found (its folder there to say so).
    if (errno == ENOENT && IsKnownGone(record.path)) return Outcome::kDone;
    if (errno != EEXIST) {
      LOG(WARNING) << "Cannot put " << record.original << " back from " << record.path << ": "
                   << strerror(errno);
      return Outcome::kWait;
    }
  }
  // The name holds a file: the new one, or (a hard link) this very file.
  if (taken && there.device == id.device && there.inode == id.inode) return Outcome::kDone;
  if (unlink(record.path.c_str()) != 0) {
    if (errno == ENOENT && IsKnownGone(record.path)) return Outcome::kDone;
    LOG(WARNING) << "Cannot remove the earlier " << record.original << ", moved aside to "
                 << record.path << " by " << Maker(record) << ": " << strerror(errno);
    return Outcome::kWait;
  }
  LOG(INFO) << "Removed the earlier " << record.original << ", moved aside to " << record.path
            << " by " << Maker(record) << ": the new file holds the name";
  ++*count;
  return Outcome::kDone;
}

// What the output's name holds beside the finished file a copy was
// writing over it when its maker ended.
enum class CopyState {
  kSameBytes,    // the finished file's bytes: the copy completed
  kNeverBegan,   // the earlier file, unchanged
  kCut,          // the earlier file, cut by the copy: a prefix of the
                 // finished file, or old bytes after a new prefix
  kCannotTell,   // anything else: another file, the user's change, no file
};

// Tells what `out` (the file at the output's name, -1 where there is none)
// holds against the finished file open at `finished` (of `finished_size`
// bytes). Only what the record confirms counts: the earlier file's
// identity, size and modification time before the copy's first change, and
// how many bytes it held alike with the finished file then.
CopyState TellCopyState(const FileRecord& record, int finished, int64_t finished_size, int out) {
  struct statx st;
  if (out < 0 || statx(out, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0 ||
      !S_ISREG(st.stx_mode)) {
    return CopyState::kCannotTell;
  }
  const int64_t size = static_cast<int64_t>(st.stx_size);
  const int64_t common = CommonPrefix(finished, out);
  if (common < 0) return CopyState::kCannotTell;
  if (size == finished_size && common == finished_size) return CopyState::kSameBytes;
  // The same file as before the copy (the copy writes through it), where a
  // record says which that was and the numbers last.
  const dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  const bool same_file = record.original_inode != 0 && st.stx_ino == record.original_inode &&
                         (major(device) == 0 || major(record.original_device) == 0 ||
                          device == record.original_device);
  if (!same_file) return CopyState::kCannotTell;
  const int64_t mtime = int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
  const int64_t alike = record.original_alike;
  // Its size and time as they were, and no byte beyond what it held alike
  // with the finished file: a write of those bytes changes nothing.
  if (size == record.original_size && mtime == record.original_mtime && alike >= 0 &&
      alike < kComparedBeforeCopy && common <= alike) {
    return CopyState::kNeverBegan;
  }
  if (common == size && size <= finished_size) return CopyState::kCut;
  if (size == record.original_size && alike >= 0 && common > alike) return CopyState::kCut;
  return CopyState::kCannotTell;
}

// The finished file an ended process was copying over the earlier output
// (the only whole copy until that copy completed): the copy is finished
// where the name still holds the file it was writing; the finished file is
// removed where the name holds its bytes, or the earlier file the copy
// never began to change; elsewhere it is kept at a visible name in the
// cache folder, which the log names. No whole file stays hidden.
Outcome SettleFinished(const std::string& name, const FileRecord& record, int* count) {
  FileId id;
  const Found found = Locate(record.path, record, &id);
  if (found == Found::kNoFolder || found == Found::kError) {
    return LogWhyRecordWaits(name, found, record);
  }
  if (found != Found::kRecordedFile) return Outcome::kDone;
  const int finished = open(record.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (finished < 0) {
    if (errno == ENOENT && IsKnownGone(record.path)) return Outcome::kDone;
    return LogWhyRecordWaits(name, Found::kError, record);
  }
  // The file at the output's name, opened only as a regular file (an open
  // of a device may act on it); -1 where there is none, or another kind.
  int out = -1;
  bool writable = false;
  struct stat there;
  if (stat(record.original.c_str(), &there) == 0) {
    if (S_ISREG(there.st_mode)) {
      out = open(record.original.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      writable = out >= 0;
      if (out < 0) out = open(record.original.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (out < 0 && errno != EACCES) {
        close(finished);
        return LogWhyRecordWaits(name, Found::kError, record);
      }
    }
  } else if (!(errno == ENOENT && IsKnownGone(record.original)) && errno != ELOOP &&
             errno != EACCES) {
    // Its folder away (a drive unmounted), or it cannot be told now.
    const Found why = errno == ENOENT || errno == ENOTDIR ? Found::kNoFolder : Found::kError;
    close(finished);
    return LogWhyRecordWaits(name, why, record);
  }
  CopyState state = TellCopyState(record, finished, id.size, out);
  std::string done;
  if (state == CopyState::kCut && !writable) state = CopyState::kCannotTell;
  if (state == CopyState::kCut) {
    bool changed = false;
    if (CopyContents(finished, out, &changed)) {
      done = "finished copying it over " + record.original + ", which " + Maker(record) +
             " had cut short";
    } else {
      LOG(ERROR) << "Cannot finish copying " << record.path << " over " << record.original
                 << ", which " << Maker(record) << " had cut short: " << strerror(errno);
      state = CopyState::kCannotTell;
    }
  } else if (state == CopyState::kSameBytes) {
    done = "a copy of " + record.original + ", which holds the same bytes, left by " + Maker(record);
  } else if (state == CopyState::kNeverBegan) {
    done = "left by " + Maker(record) + " before its copy over " + record.original +
           " began (the earlier file there is as it was)";
  }
  if (out >= 0 && close(out) != 0 && state == CopyState::kCut) {
    LOG(ERROR) << "Cannot finish copying " << record.path << " over " << record.original << ": "
               << strerror(errno);
    state = CopyState::kCannotTell;
  }
  std::string kept;
  if (state == CopyState::kCannotTell) {
    kept = KeepFinishedFile(finished, record.original);
    if (kept.empty()) {
      LOG(ERROR) << Maker(record) << " was copying the finished " << record.original
                 << " over the earlier file there, which may be cut; the finished file, at "
                 << record.path << ", cannot be kept in the cache folder: " << strerror(errno);
      close(finished);
      return Outcome::kWait;
    }
  }
  // Closed before its removal (a share refuses to remove an open file).
  close(finished);
  if (!RemoveFile(record.path) && !(errno == ENOENT && IsKnownGone(record.path))) {
    LOG(WARNING) << "Cannot remove " << record.path << ": " << strerror(errno);
    // Kept visible already: the hidden one is another copy of it.
    if (kept.empty()) return Outcome::kWait;
  }
  if (kept.empty()) {
    LOG(WARNING) << "Removed " << record.path << ", " << done;
  } else {
    LOG(WARNING) << Maker(record) << " was copying the finished " << record.original
                 << " over the earlier file there, which may be cut; whether that copy had begun "
                 << "cannot be told: the finished file is kept at " << kept;
  }
  ++*count;
  return Outcome::kDone;
}

// Why the record `name` in the folder `dir_fd` cannot be read, or "" with
// `*record` read; `*fd` is left open on it when read (-1 otherwise). `*gone`
// tells a record dropped since the folder was listed.
std::string ReadRecord(int dir_fd, const std::string& name, int* fd, FileRecord* record,
                       bool* gone) {
  // Read and write: a write lock is taken only through such a descriptor.
  *fd = openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0 && errno == EACCES) {
    *fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  *gone = *fd < 0 && errno == ENOENT;
  if (*fd < 0) return errno == ELOOP ? "it is a symbolic link" : strerror(errno);
  struct stat st;
  std::string why;
  if (fstat(*fd, &st) != 0) {
    why = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    why = "it belongs to another user";
  } else if (st.st_size > kMaxRecordSize) {
    why = "it is too large to be a record";
  } else {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!PreadAll(*fd, 0, &text[0], text.size())) {
      why = strerror(errno);
    } else if (!ParseFileRecord(text, record)) {
      why = "it is cut short or damaged";
    }
  }
  if (!why.empty()) {
    close(*fd);
    *fd = -1;
  }
  return why;
}

// The names of the published records in `folder`.
std::vector<std::string> RecordNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* item = readdir(dir)) {
    if (IsRecordName(item->d_name)) names.push_back(item->d_name);
  }
  closedir(dir);
  return names;
}

// The sweep of the records in the cache folder `ours` (CachePath).
int SweepIn(const std::string& ours) {
  const std::string folder = UsableCacheFolder(ours);
  if (folder.empty()) return 0;
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  int count = 0;
  for (const std::string& base : RecordNames(folder)) {
    if (exiting.load()) break;
    const std::string name = folder + base;
    FileRecord record;
    int fd = -1;
    bool gone = false;
    const std::string why = ReadRecord(dir_fd, base, &fd, &record, &gone);
    if (!why.empty()) {
      // Dropped since the listing by its maker or another sweep.
      if (gone) continue;
      LogOnce(name, "Cannot read the record " + name + " of a file this engine made: " + why +
                        "; it is left as it is");
      continue;
    }
    // Another machine's process cannot be looked at from here.
    if (!ThisMachine(record)) {
      close(fd);
      continue;
    }
    // Its maker's lock decides, which the record's process confirms; where
    // no lock can be taken, only another boot tells that the maker ended.
    const Lock lock = TryLock(fd);
    const bool ended = lock == Lock::kTaken   ? !MakerRuns(record)
                       : lock == Lock::kNoLock ? OfAnEarlierBoot(record)
                                               : false;
    if (!ended) {
      close(fd);
      continue;
    }
    // Dropped meanwhile by a sweep that had it locked before.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || fstatat(dir_fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    const Outcome outcome = record.kind == FileRecord::kAside      ? SettleAside(name, record, &count)
                            : record.kind == FileRecord::kFinished ? SettleFinished(name, record, &count)
                                                                   : RemoveLeftover(name, record, &count);
    // Dropped while still locked: a sweep that opens it after finds it gone.
    if (outcome == Outcome::kDone) DropFileRecord(name);
    close(fd);
  }
  close(dir_fd);
  return count;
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

// Publishes `text` as a new record in the cache folder `folder` (open at
// `dir_fd`), seen only once whole: written to an anonymous file, locked,
// synced, then given a name; where the folder makes no anonymous file,
// written under a hidden name and renamed. `*fd` gets the descriptor that
// holds the record's lock. The record's name, or empty with errno set.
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
      hidden = folder + kUnpublishedPrefix + "XXXXXX";
      // mkostemp makes it 0600.
      *fd = mkostemp(&hidden[0], O_CLOEXEC);
      if (*fd < 0) return std::string();
    }
    // Before anyone may see it: its maker's from the start.
    if (TryLock(*fd) != Lock::kTaken) {
      LogOnce("locks " + folder, "The cache folder " + folder + " takes no locks (" +
                                     strerror(errno) +
                                     "): a record there is taken as its maker's until the "
                                     "machine starts again");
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
      if (published) return folder + base;
      if (errno != EEXIST) break;
    }
    if (errno == EEXIST || !anonymous) return fail();
    // The anonymous file cannot be given a name here: a hidden one instead.
    close(*fd);
  }
  return std::string();
}

void FillMaker(FileRecord* record) {
  record->machine = MachineId();
  record->host = ThisHost();
  record->boot = BootId();
  record->pid = getpid();
  char state;
  if (!ProcessState(record->pid, &state, &record->start_time)) record->start_time = 0;
}

}  // namespace

std::string FormatFileRecord(const FileRecord& record) {
  const char* kind = record.kind == FileRecord::kAside      ? "aside"
                     : record.kind == FileRecord::kFinished ? "finished"
                                                            : "temporary";
  const std::string values[kFieldCount] = {
      kind,
      Escape(record.path),
      Escape(record.original),
      std::to_string(static_cast<uint64_t>(record.device)),
      std::to_string(static_cast<uint64_t>(record.inode)),
      record.stable_id ? "1" : "0",
      std::to_string(record.birth),
      record.size < 0 ? "none" : std::to_string(record.size),
      std::to_string(record.file_system),
      Escape(record.machine),
      Escape(record.host),
      Escape(record.boot),
      std::to_string(record.pid),
      std::to_string(record.start_time),
      std::to_string(static_cast<uint64_t>(record.original_device)),
      std::to_string(static_cast<uint64_t>(record.original_inode)),
      record.original_size < 0 ? "none" : std::to_string(record.original_size),
      std::to_string(record.original_mtime < 0 ? 0 : record.original_mtime),
      record.original_alike < 0 ? "none" : std::to_string(record.original_alike),
  };
  std::string text = kHeaderPrefix + std::to_string(kForm) + "\n";
  for (int i = 0; i < kFieldCount; ++i) text += std::string(kFields[i].key) + " " + values[i] + "\n";
  return text + "end\n";
}

bool ParseFileRecord(const std::string& text, FileRecord* record) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  int form = 0;
  for (int known = 1; known <= kForm; ++known) {
    if (!lines.empty() && lines[0] == kHeaderPrefix + std::to_string(known)) form = known;
  }
  if (form == 0) return false;
  // Each field's value; a field an earlier form lacks keeps its default.
  std::string values[kFieldCount] = {"", "",  "", "", "", "1", "", "none", "0",   "", "",
                                     "", "",  "", "0", "0", "none", "0", "none"};
  size_t line = 1;
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFields[i].since > form) continue;
    const std::string key = std::string(kFields[i].key) + " ";
    if (line >= lines.size() || lines[line].compare(0, key.size(), key) != 0) return false;
    values[i] = lines[line++].substr(key.size());
  }
  if (line + 1 != lines.size() || lines[line] != "end") return false;
  uint64_t device, inode, birth, size = 0, file_system, pid, start;
  if (!ParseNumber(values[3], &device) || !ParseNumber(values[4], &inode) ||
      (values[5] != "0" && values[5] != "1") || !ParseNumber(values[6], &birth) ||
      (values[7] != "none" && !ParseNumber(values[7], &size)) ||
      !ParseNumber(values[8], &file_system) || !ParseNumber(values[12], &pid) ||
      !ParseNumber(values[13], &start) || pid == 0 || birth > static_cast<uint64_t>(INT64_MAX) ||
      size > static_cast<uint64_t>(INT64_MAX) || pid > static_cast<uint64_t>(INT32_MAX)) {
    return false;
  }
  uint64_t original_device, original_inode, original_size = 0, original_mtime, alike = 0;
  if (!ParseNumber(values[14], &original_device) || !ParseNumber(values[15], &original_inode) ||
      (values[16] != "none" && !ParseNumber(values[16], &original_size)) ||
      !ParseNumber(values[17], &original_mtime) ||
      (values[18] != "none" && !ParseNumber(values[18], &alike)) ||
      original_size > static_cast<uint64_t>(INT64_MAX) ||
      original_mtime > static_cast<uint64_t>(INT64_MAX) ||
      alike > static_cast<uint64_t>(INT64_MAX)) {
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
  record->stable_id = values[5] == "1";
  record->birth = static_cast<int64_t>(birth);
  record->size = values[7] == "none" ? -1 : static_cast<int64_t>(size);
  record->file_system = file_system;
  record->machine = Unescape(values[9]);
  record->host = Unescape(values[10]);
  record->boot = Unescape(values[11]);
  record->pid = static_cast<pid_t>(pid);
  record->start_time = start;
  record->original_device = static_cast<dev_t>(original_device);
  record->original_inode = static_cast<ino_t>(original_inode);
  record->original_size = values[16] == "none" ? -1 : static_cast<int64_t>(original_size);
  record->original_mtime = static_cast<int64_t>(original_mtime);
  record->original_alike = values[18] == "none" ? -1 : static_cast<int64_t>(alike);
  return true;
}

std::string CacheFolder() {
  const std::string cache = UserCacheFolder();
  if (!cache.empty()) return cache;
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/";
}

bool RecordAheadOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record) {
  *record = FileRecord();
  record->kind = kind;
  record->path = PathSeenFromAnyProcess(path);
  // By the path given: a folder held by a descriptor is reached through it
  // even while it is renamed.
  record->file_system = FileSystemOf(FolderOf(path));
  if (record->file_system == 0) return false;
  record->stable_id = StableIds(record->file_system);
  FillMaker(record);
  return true;
}

bool RecordOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record,
                         const std::string& original) {
  FileId id;
  if (!Identify(path, &id) || !RecordAheadOfThisProcess(kind, path, record)) return false;
  record->original = PathSeenFromAnyProcess(original);
  record->device = id.device;
  record->inode = id.inode;
  record->birth = id.birth;
  // A temporary file grows while it is written.
  record->size = kind == FileRecord::kTemporary ? -1 : id.size;
  return true;
}
std::string WriteFileRecord(const FileRecord& record) {
  const std::string folder = UserCacheFolder();
  if (folder.empty()) {
    errno = ENOENT;
    return std::string();
  }
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::string();
  int fd = -1;
  const std::string name = PublishWhole(dir_fd, folder, FormatFileRecord(record), &fd);
  const int error = errno;
  if (!name.empty()) {
    if (fsync(dir_fd) != 0 && errno != EINVAL && errno != EROFS) {
      LOG(WARNING) << "Cannot sync the folder of " << name << ": " << strerror(errno);
    }
    std::lock_guard<std::mutex> lock(held_mutex);
    HeldRecords()[name] = fd;
  }
  close(dir_fd);
  errno = error;
  return name;
}

void DropFileRecord(const std::string& name) {
  if (name.empty()) return;
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    LOG(WARNING) << "Cannot remove the record " << name << ": " << strerror(errno);
  }
  // Let go of only once the record is gone: a sweep never finds it unlocked
  // while its file is still this process's.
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

int SweepRecordedFiles() { return SweepIn(CachePath()); }

void StopSweepingAtExit() { exiting.store(true); }

}  // namespace dioptra
