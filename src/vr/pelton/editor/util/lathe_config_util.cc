#include "vr/pelton/editor/util/lathe_config_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "util/files/cache_folder.h"
#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "thread/run_catching.h"
#include "thread/threadpool.h"
#include "vr/pelton/common/file_util.h"
#include "vr/pelton/common/path.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/job_process_internal.h"
#include "vr/pelton/editor/util/job_process_protocol.h"
#include "vr/pelton/editor/util/path_util.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr char kConfigFolderName[] = "DIOPTRA Lathe";
constexpr absl::Duration kSyncDelay = absl::Milliseconds(500);

std::string ErrnoText(int error) { return std::strerror(error); }

// A descriptor closed with its holder.
class HeldFd {
 public:
  explicit HeldFd(int fd = -1) : fd_(fd) {}
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The settings name in the folder `folder` holds, itself held (O_PATH, a
// link not followed); -1 with errno.
int HoldSettingsName(int folder) {
  return openat(folder, kLatheConfigFileName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// The file the settings are read from and replaced: the one found in the
// settings folder the walk proved the user's own (held by its descriptor,
// reached through it, never through its path again), or, for anything but
// a regular file there (the user's link, followed as they made it, or a
// FIFO or folder to be named), by its path.
class SettingsFile {
 public:
  // Found by `path`.
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}
  // The regular file `held` (HoldSettingsName) holds, found in the folder
  // `folder` holds; `path` for messages.
  SettingsFile(int folder, int held, std::string path)
      : folder_(folder), held_(held), path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  bool held() const { return held_ >= 0; }

  // What it is (not through a link); false with errno (ENOENT: none).
  bool Look(struct stat* st) const {
    return (held() ? fstat(held_, st) : lstat(path_.c_str(), st)) == 0;
  }

  // Opened with `flags`; -1 with errno.
  int Open(int flags) const {
    flags |= O_CLOEXEC | O_NOCTTY;
    if (!held()) return open(path_.c_str(), flags);
    // The file held, wherever its name went.
    const int fd = open(("/proc/self/fd/" + std::to_string(held_)).c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Without /proc: by its name in the folder held, which only this user
    // and root can change.
    return openat(folder_, kLatheConfigFileName, flags | O_NOFOLLOW);
  }

 private:
  int folder_ = -1;
  int held_ = -1;
  std::string path_;
};

// The whole of `file` into `*bytes`; false with the failure logged as
// GetFileContents logs it.
bool ReadWhole(const SettingsFile& file, std::string* bytes) {
  bytes->clear();
  if (!file.held()) return GetFileContents(file.path(), bytes);
  const HeldFd fd(file.Open(O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) {
    LOG(ERROR) << "Could not open " << file.path() << ": " << ErrnoText(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG(ERROR) << "Could not read from " << file.path() << ": " << ErrnoText(errno);
      return false;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

// Whether `target` may be replaced: a missing one may be created; an
// existing one must be a regular file the user may write. `*replacing`
// tells whether there is one.
bool MayReplace(const SettingsFile& target, bool* replacing, std::string* reason) {
  *replacing = false;
  // The settings file, in the user's settings folder (proven the user's
  // own): names no other user changes there. What is written goes through
  // ReplaceFileContents' own descriptors.
  struct stat existing;
  if (!target.Look(&existing)) {
    if (errno == ENOENT) return true;
    *reason = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(existing.st_mode)) {
    *reason = "it is not a regular file";
    return false;
  }
  // A file without any write permission was made read-only on purpose
  // (chmod a-w): left alone even by a process that may override
  // permissions, as root may.
  if ((existing.st_mode & 0222) == 0) {
    *reason = "the file is read-only";
    return false;
  }
  // The rename that replaces the file needs only the folder's permission;
  // the file's own (another user's file, a read-only mount, an ACL) is
  // asked by opening it for writing, which changes nothing in it.
  const int fd = target.Open(O_WRONLY | O_NONBLOCK);
  if (fd < 0) {
    *reason = ErrnoText(errno);
    return false;
  }
  close(fd);
  *replacing = true;
  return true;
}

// Copies of damaged settings beside one file before the names run out.
constexpr int kMaxKeptCopies = 1000;

// Moves the damaged settings file `file` (a regular file, links already
// followed) aside in its own folder, under the first free name of
// "<name>.bad", "<name>.bad.2", "<name>.bad.3", ...: an earlier copy is never
// replaced. The file and its folder are synced, so that a crash cannot lose
// the user's bytes nor leave them at both names. The name kept under, or
// an empty string with `*reason` set.
std::string KeepDamagedFileAside(const std::string& file, std::string* reason) {
  // In the user's settings folder, as MayReplace: only synced and renamed
  // within it, never written.
  const int fd = open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = ErrnoText(errno);
    return std::string();
  }
  // Data a crash would lose must reach the disk before the name changes.
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    LOG(WARNING) << "Cannot sync " << file << ": " << ErrnoText(errno);
  }
  close(fd);
  const std::string first = file + ".bad";
  for (int number = 1; number <= kMaxKeptCopies; ++number) {
    const std::string name = number == 1 ? first : first + "." + std::to_string(number);
    if (dioptra::RenameNoReplace(file, name)) {
      dioptra::SyncFolderOf(file);
      return name;
    }
    if (errno != EEXIST) {
      *reason = ErrnoText(errno);
      return std::string();
    }
  }
  *reason = "every name up to " + first + "." + std::to_string(kMaxKeptCopies) + " is taken";
  return std::string();
}

// Moves the damaged settings at `path` aside (for a link, the file at the end
// of its chain, the link kept) and logs where they went, or why they stay.
bool KeepDamagedSettingsAside(const std::string& path, std::string* reason) {
  std::string file;
  if (!dioptra::ResolveOutput(path, &file)) {
    *reason = ErrnoText(errno);
    LOG(ERROR) << "Failed to keep unreadable settings " << path << " aside: " << *reason;
    return false;
  }
  const std::string kept = KeepDamagedFileAside(file, reason);
  if (kept.empty()) {
    LOG(ERROR) << "Failed to keep unreadable settings " << file << " aside: " << *reason;
    return false;
  }
  LOG(ERROR) << "Unreadable settings " << file << " kept as " << kept;
  return true;
}

// How long getUiConfig waits at most for a load that goes on: one that runs
// or waits for a processor (a busy machine), or whose storage answers, only
// slowly (a network home on a loaded machine).
constexpr absl::Duration kLoadWaitWhileItGoesOn = absl::Seconds(2);
// How often getUiConfig looks whether the load goes on.
constexpr absl::Duration kLoaderLookEvery = absl::Milliseconds(10);

// What the kernel tells of what loads: the settings thread, or the
// settings process it waits for.
struct LoaderLook {
  // Runs or waits to run (or has not started yet), as against sleeping in
  // a call.
  bool runnable = false;
  // The times it was taken off a processor. A thread whose storage answers
  // sleeps and wakes once per request; one whose storage does not answer
  // sleeps in one call and this count stands.
  uint64_t switches = 0;
};

// `task`: its folder in /proc; empty before it runs.
LoaderLook LookAtLoader(const std::string& task) {
  LoaderLook look;
  if (task.empty()) {
    look.runnable = true;
    return look;
  }
  // Plain reads of /proc: nothing of the user's storage.
  std::string stat, status;
  ReadKernelFile(task + "/stat", &stat);
  // "TID (NAME) STATE ...": the name may hold anything, ")" included.
  const size_t close_paren = stat.rfind(')');
  look.runnable = close_paren != std::string::npos && close_paren + 2 < stat.size() &&
                  stat[close_paren + 2] == 'R';
  ReadKernelFile(task + "/status", &status);
  look.switches = std::max<int64_t>(0, KernelFileValue(status, "voluntary_ctxt_switches:")) +
                  std::max<int64_t>(0, KernelFileValue(status, "nonvoluntary_ctxt_switches:"));
  return look;
}

// The existing settings folder `folder` held open (O_PATH) once proven
// the user's own (with `make`, made first where missing, it and the
// folders above it); -1 with `*why` and errno (EPERM where another user
// could change it) otherwise.
int OpenSettingsFolder(const std::string& folder, std::string* why, bool make = false) {
  const auto hold = [why, make](const std::string& path) {
    return make ? dioptra::MakeUsersOwnFolder(path, 16, why) : dioptra::OpenUsersOwnFolder(path, why);
  };
  if (!folder.empty() && folder[0] == '/') return hold(folder);
  // A relative HOME.
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    *why = folder + ": its path is relative: " + ErrnoText(errno);
    errno = EPERM;
    return -1;
  }
  return hold(std::string(cwd.data()) + "/" + folder);
}

// Settings in a folder another user may change are not the user's: they
// may have been planted there (the usage-log cookie of another), and what
// is written there (the user's cookie) another may read or replace.
util::Status NotUsersOwn(const std::string& folder, const std::string& why) {
  const std::string message = "The settings folder " + folder + " is not the user's own (" + why +
                              "): the settings file there is neither read nor written, and the "
                              "settings are kept in memory only";
  LOG(ERROR) << message;
  return util::PermissionDeniedError(message);
}

// A change to the held settings, in a form that can be handed to a
// settings process (below) as well as applied here.
enum class ChangeKind : uint8_t { kReplace = 0, kMerge = 1, kSetUi = 2, kClear = 3 };
struct Change {
  ChangeKind kind = ChangeKind::kReplace;
  LatheConfig config;
};

void Apply(const Change& change, LatheConfig* held) {
  switch (change.kind) {
    case ChangeKind::kReplace:
      *held = change.config;
      return;
    case ChangeKind::kMerge:
      held->MergeFrom(change.config);
      return;
    case ChangeKind::kSetUi:
      held->mutable_ui_config()->CopyFrom(change.config.ui_config());
      return;
    case ChangeKind::kClear:
      held->Clear();
      return;
  }
}

// The settings processes' wire: 32-bit little-endian numbers, then bytes.
void PutU32(uint32_t value, std::string* out) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}
bool TakeU32(std::string* in, size_t* at, uint32_t* value) {
  if (in->size() - *at < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; ++i) *value |= uint32_t{static_cast<uint8_t>((*in)[*at + i])} << (8 * i);
  *at += 4;
  return true;
}
bool TakeBytes(std::string* in, size_t* at, std::string* bytes) {
  uint32_t length;
  if (!TakeU32(in, at, &length) || in->size() - *at < length) return false;
  bytes->assign(*in, *at, length);
  *at += length;
  return true;
}

std::string EncodeChanges(const std::vector<Change>& changes) {
  std::string out;
  PutU32(static_cast<uint32_t>(changes.size()), &out);
  for (const Change& change : changes) {
    PutU32(static_cast<uint32_t>(change.kind), &out);
    std::string bytes;
    change.config.SerializeToString(&bytes);
    PutU32(static_cast<uint32_t>(bytes.size()), &out);
    out += bytes;
  }
  return out;
}

bool DecodeChanges(std::string in, std::vector<Change>* changes) {
  size_t at = 0;
  uint32_t count;
  if (!TakeU32(&in, &at, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind;
    std::string bytes;
    Change change;
    if (!TakeU32(&in, &at, &kind) || kind > static_cast<uint32_t>(ChangeKind::kClear) ||
        !TakeBytes(&in, &at, &bytes) || !change.config.ParseFromString(bytes)) {
      return false;
    }
    change.kind = static_cast<ChangeKind>(kind);
    changes->push_back(std::move(change));
  }
  return at == in.size();
}

// A settings process's answer: its status (canonical code and message), then
// the settings read.
std::string EncodeAnswer(const util::Status& status, const std::string& settings) {
  std::string out;
  PutU32(static_cast<uint32_t>(status.ok() ? 0 : status.CanonicalCode()), &out);
  PutU32(static_cast<uint32_t>(status.message().size()), &out);
  out += status.message();
  PutU32(static_cast<uint32_t>(settings.size()), &out);
  return out + settings;
}

bool DecodeAnswer(std::string in, util::Status* status, std::string* settings) {
  size_t at = 0;
  uint32_t code;
  std::string message;
  if (!TakeU32(&in, &at, &code) || !TakeBytes(&in, &at, &message) || !TakeBytes(&in, &at, settings) ||
      at != in.size()) {
    return false;
  }
  *status = code == 0 ? util::OkStatus()
                      : util::Status(static_cast<util::error::Code>(code), message);
  return true;
}

// All `fd` holds until its end; false where a read fails.
bool ReadToEnd(int fd, std::string* bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

// The job program's arguments for the settings: the read of the file, and
// the write of changes (after "=" the id of an earlier writer whose end it
// waits for, so that an older write never lands over a newer one).
constexpr char kSettingsReadArgument[] = "--settings-read";
constexpr char kSettingsWriteArgument[] = "--settings-write";

// The job program, where the settings' reads and writes can run in it;
// empty where there is none (the in-host road).
std::string SettingsProgram() {
  const std::string path = JobProcessPath();
  if (path.empty() || access(path.c_str(), X_OK) != 0 || !ProgramUnusable(path).empty()) {
    return std::string();
  }
  return path;
}

// A settings process started (StartSettingsProcess): its id, and the
// host's end of its socket.
struct SettingsProcess {
  pid_t pid = -1;
  int socket = -1;
};

// Starts the job program `program` with `argument`, sends it `input` and
// ends the sending. It may outlive the host: a write the host's exit left
// to it still lands, and a read held by its storage holds nothing of the
// host's (its standard error is let go with the host). False, logged,
// where it cannot start.
bool StartSettingsProcess(const std::string& program, const std::string& argument,
                          const std::string& input, SettingsProcess* started) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    LOG(ERROR) << "Cannot start the settings process: " << ErrnoText(errno);
    return false;
  }
  pid_t pid = -1;
  const int error = SpawnJobProgram(program, argument, ends[1], &pid, std::to_string(getpid()));
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    LOG(ERROR) << "Cannot start the settings process \"" << program << "\": " << ErrnoText(error);
    return false;
  }
  // A relative settings folder (a relative HOME) is the host's working
  // folder's: the process starts in "/". Its name only, from the kernel.
  std::string sent;
  util::StatusOr<std::string> folder = GetLatheConfigFolder();
  std::vector<char> cwd(4096);
  const bool relative = folder.ok() && !folder->empty() && (*folder)[0] != '/' &&
                        getcwd(cwd.data(), cwd.size()) != nullptr;
  const std::string working = relative ? std::string(cwd.data()) : std::string();
  PutU32(static_cast<uint32_t>(working.size()), &sent);
  sent += working + input;
  // Read by the process first of all, before it touches any storage: the
  // whole input fits the socket's buffer or is taken at once.
  if (!dioptra::WriteAll(ends[0], sent.data(), sent.size())) {
    LOG(ERROR) << "Cannot send the settings process its settings: " << ErrnoText(errno);
  }
  shutdown(ends[0], SHUT_WR);
  started->pid = pid;
  started->socket = ends[0];
  return true;
}

// Its answer, read until it closes its end, then the process collected; the
// cause, logged, where it gave none. Waits as long as the storage does:
// only on this socket, which a thread waits on in a call any signal or
// the process's exit ends.
bool AwaitSettingsProcess(const SettingsProcess& process, util::Status* status,
                          std::string* settings, const std::function<void()>& before_collect) {
  std::string answer;
  const bool read = ReadToEnd(process.socket, &answer);
  close(process.socket);
  // Once collected, its id may be another process's.
  before_collect();
  int wait_status = 0;
  pid_t reaped;
  while ((reaped = waitpid(process.pid, &wait_status, 0)) < 0 && errno == EINTR) {
  }
  if (read && DecodeAnswer(std::move(answer), status, settings)) return true;
  LOG(ERROR) << "The settings process " << process.pid << " gave no answer"
             << (reaped == process.pid ? ": it " + DescribeExit(wait_status) : std::string());
  return false;
}

class ConfigSingleton {
 public:
  // The instance, made and its load started on first use. The caller's
  // thread (the JavaScript thread for the settings calls) never touches
  // the settings' storage here: the settings thread loads the file.
  static ConfigSingleton* GetInstance();

  // The whole settings, once the load has ended (the usage logger's thread
  // asks, never the JavaScript thread).
  LatheConfig Get() {
    absl::MutexLock lock(&mutex_);
    mutex_.Await(absl::Condition(&loaded_));
    return config_;
  }

  util::StatusOr<LatheUiConfig> GetUiConfig(absl::Duration quiet) {
    absl::MutexLock lock(&mutex_);
    // A record the shell set is known whole, whatever the file holds.
    // Slow is not stuck: a load that runs or waits for a processor, or
    // whose storage keeps answering, is waited for (up to a bound); one
    // whose storage has not answered for `quiet` is taken as not answering.
    const absl::Time start = absl::Now();
    absl::Time last_seen_going = start;
    uint64_t switches = LookAtLoader(watched_).switches;
    bool answering = true;
    while (!mutex_.AwaitWithTimeout(absl::Condition(this, &ConfigSingleton::UiConfigKnown),
                                    kLoaderLookEvery)) {
      const absl::Time now = absl::Now();
      const LoaderLook look = LookAtLoader(watched_);
      if (look.runnable || look.switches != switches) last_seen_going = now;
      switches = look.switches;
      answering = now - last_seen_going < quiet;
      if (!answering || now - start >= kLoadWaitWhileItGoesOn) break;
    }
    if (UiConfigKnown()) return config_.ui_config();
    // Never an empty record in its place: the shell would save it over the
    // user's settings once the storage answers.
    const std::string why =
        answering ? "it was still being read after " +
                        std::to_string(absl::ToInt64Milliseconds(kLoadWaitWhileItGoesOn)) +
                        " ms, its storage answering slowly"
                  : "its storage did not answer within " +
                        std::to_string(absl::ToInt64Milliseconds(quiet)) + " ms";
    return PeltonStatus(PeltonError::FILE_READ_ERROR,
                        "Cannot read the settings file " + path_ + ": " + why);
  }

  // Applies `change` to the held settings and marks them for writing. A
  // change made before the load has ended is made again on what the file
  // held, so that the file's other fields stay and the later load does
  // not undo it.
  void Update(Change change, bool sets_ui_config) {
    absl::MutexLock lock(&mutex_);
    Apply(change, &config_);
    if (!loaded_) before_load_.push_back(std::move(change));
    ui_config_set_ = ui_config_set_ || sets_ui_config;
    dirty_ = true;
  }

 private:
  ConfigSingleton(std::string path, std::string program)
      : path_(std::move(path)), program_(std::move(program)), pool_("lt_conf", 1) {}

  bool UiConfigKnown() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return loaded_ || ui_config_set_;
  }
  bool ShouldSyncToDisk() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return stop_ || dirty_; }
  bool SyncEnded() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return sync_ended_; }
  // On the settings thread, before its first write.
  void Load();
  // The file read by a settings process: false where it gave no answer
  // (or the host's exit gave up on it), `*loaded` then empty.
  bool LoadInProcess(LatheConfig* loaded, util::Status* read);
  // What the settings thread waits on, for the kernel's word on it: the
  // settings process `process`, or (-1) the thread itself.
  void Watch(pid_t process);
  // `snapshot` written, by a settings process where there is the program.
  util::Status Write(const LatheConfig& snapshot);
  void SyncLoop();
  // Runs at process exit: writes a change still waiting for its delay, so
  // settings set just before the shell quits are not lost.
  static void FlushAtExit();
  // At exit, where the settings thread is held by its storage: what it had
  // yet to write goes to a settings process that outlives the host.
  void HandOverAtExit() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  static absl::Mutex instance_mutex_;
  static ConfigSingleton* instance_ ABSL_GUARDED_BY(instance_mutex_);

  // The settings file, for messages; empty without an app-data folder.
  const std::string path_;
  // The job program that reads and writes the file (no thread of this
  // process then waits on its storage, and the process's exit never
  // waits for that storage); empty for the in-host road.
  const std::string program_;
  absl::Mutex mutex_;
  LatheConfig config_ ABSL_GUARDED_BY(mutex_);
  // The load has ended (the file read, or found missing, unreadable or in
  // a folder that is not the user's own).
  bool loaded_ ABSL_GUARDED_BY(mutex_) = false;
  // Where the kernel tells of what the settings thread does (LookAtLoader):
  // the thread, or the settings process it waits for; empty before it runs.
  std::string watched_ ABSL_GUARDED_BY(mutex_);
  // The changes made before that, in their order.
  std::vector<Change> before_load_ ABSL_GUARDED_BY(mutex_);
  bool ui_config_set_ ABSL_GUARDED_BY(mutex_) = false;
  // Whether the settings folder may be written: false once it proved not
  // to be the user's own (said once, by the load or the first write).
  bool writable_folder_ ABSL_GUARDED_BY(mutex_) = true;
  bool stop_ ABSL_GUARDED_BY(mutex_) = false;
  bool dirty_ ABSL_GUARDED_BY(mutex_) = false;
  // The settings thread has ended (it wrote what it had at the exit).
  bool sync_ended_ ABSL_GUARDED_BY(mutex_) = false;
  // The exit stopped waiting for the settings thread: it starts nothing
  // more.
  bool abandoned_ ABSL_GUARDED_BY(mutex_) = false;
  // The settings process the settings thread waits for; -1 none.
  pid_t busy_ ABSL_GUARDED_BY(mutex_) = -1;
  ThreadPool pool_;
};

// How long the exit waits for the settings thread to write what it has
// (a settings process started and answered): storage that answers takes
// milliseconds; what is held longer is handed over.
constexpr absl::Duration kExitWait = absl::Seconds(2);
constexpr absl::Duration kExitQuiet = absl::Milliseconds(250);

ABSL_CONST_INIT absl::Mutex ConfigSingleton::instance_mutex_(absl::kConstInit);
ConfigSingleton* ConfigSingleton::instance_ = nullptr;

ConfigSingleton* ConfigSingleton::GetInstance() {
  absl::MutexLock lock(&instance_mutex_);
  if (instance_ != nullptr) return instance_;
  // The environment (and the user database without HOME) only.
  util::StatusOr<std::string> folder = GetLatheConfigFolder();
  auto* instance =
      new ConfigSingleton(folder.ok() ? file::JoinPath(*folder, kLatheConfigFileName) : std::string(),
                          SettingsProgram());
  instance->pool_.StartWorkers();
  instance->pool_.Schedule([instance] {
    instance->Load();
    instance->SyncLoop();
  });
  instance_ = instance;
  // Through the files library's one exit hook, before it refuses new
  // temporary files: the settings are written through one.
  dioptra::FlushBeforeExit(&ConfigSingleton::FlushAtExit);
  return instance_;
}

bool ConfigSingleton::LoadInProcess(LatheConfig* loaded, util::Status* read) {
  SettingsProcess process;
  if (!StartSettingsProcess(program_, kSettingsReadArgument, std::string(), &process)) {
    return false;
  }
  Watch(process.pid);
  std::string bytes;
  const bool answered = AwaitSettingsProcess(process, read, &bytes, [this] { Watch(-1); });
  if (!answered) return false;
  if (!loaded->ParseFromString(bytes)) {
    loaded->Clear();
    LOG(ERROR) << "The settings process answered settings that do not parse";
    return false;
  }
  return true;
}

void ConfigSingleton::Watch(pid_t process) {
  absl::MutexLock lock(&mutex_);
  busy_ = process;
  watched_ = process > 0 ? "/proc/" + std::to_string(process)
                         : "/proc/self/task/" + std::to_string(static_cast<pid_t>(syscall(SYS_gettid)));
}

void ConfigSingleton::Load() {
  Watch(-1);
  LatheConfig loaded;
  bool writable = true;
  util::Status read;
  bool in_process = false;
  // A process that died without an answer (killed) is given one more try.
  for (int attempt = 0; attempt < 2 && !program_.empty() && !in_process; ++attempt) {
    {
      absl::MutexLock lock(&mutex_);
      if (abandoned_) break;
    }
    in_process = LoadInProcess(&loaded, &read);
  }
  if (!program_.empty() && !in_process) {
    // Never read here instead (the storage may be what killed it), nor
    // taken for missing: a write would put the defaults over the user's
    // settings. They live in memory for this process.
    LOG(ERROR) << "The settings file " << path_ << " could not be read; the settings are kept "
               << "in memory only";
    read = util::PermissionDeniedError("The settings could not be read");
  } else if (program_.empty()) {
    read = util::RunCatching("loading the settings", [&loaded] {
      util::StatusOr<std::string> folder = GetLatheConfigFolder();
      if (!folder.ok()) {
        LOG(ERROR) << folder.status().message();
        return folder.status();
      }
      // Its failures are logged there (a first start is none).
      return ReadLatheConfigFile(*folder, &loaded);
    });
  }
  writable = read.code() != util::error::PERMISSION_DENIED;
  if (!read.ok()) loaded.Clear();
  absl::MutexLock lock(&mutex_);
  for (const Change& change : before_load_) Apply(change, &loaded);
  before_load_.clear();
  config_ = std::move(loaded);
  writable_folder_ = writable;
  loaded_ = true;
}

util::Status ConfigSingleton::Write(const LatheConfig& snapshot) {
  if (!program_.empty()) {
    SettingsProcess process;
    Change whole;
    whole.config = snapshot;
    // Outlives the host: a write its exit did not wait for still lands.
    if (StartSettingsProcess(program_, kSettingsWriteArgument, EncodeChanges({whole}), &process)) {
      Watch(process.pid);
      util::Status written;
      std::string nothing;
      if (AwaitSettingsProcess(process, &written, &nothing, [this] { Watch(-1); })) return written;
      return util::FailedPreconditionError("Failed to write LatheConfig: the settings process "
                                           "gave no answer");
    }
    // Never written here instead: the next change tries again.
    return util::FailedPreconditionError("Failed to write LatheConfig: no settings process "
                                         "could start");
  }
  // An exception must not end the process (the settings thread has no
  // caller to report to); it fails this write like any other error.
  return util::RunCatching("writing the settings", [&snapshot] {
    util::StatusOr<std::string> folder = GetLatheConfigFolder();
    if (!folder.ok()) return folder.status();
    return WriteLatheConfigFile(*folder, snapshot);
  });
}

void ConfigSingleton::HandOverAtExit() {
  abandoned_ = true;
  if (!dirty_ || !writable_folder_) return;
  // Before the load has ended, the changes go on what the file holds.
  std::vector<Change> changes = before_load_;
  if (loaded_) {
    changes.assign(1, Change());
    changes[0].config = config_;
  }
  std::string argument = kSettingsWriteArgument;
  if (busy_ > 0) argument += "=" + std::to_string(busy_);
  SettingsProcess process;
  if (StartSettingsProcess(program_, argument, EncodeChanges(changes), &process)) {
    // Never waited for, nor collected: what takes it over once the host is
    // gone does.
    close(process.socket);
    dirty_ = false;
  }
}

void ConfigSingleton::FlushAtExit() {
  ConfigSingleton* instance;
  {
    absl::MutexLock lock(&instance_mutex_);
    instance = instance_;
  }
  if (instance == nullptr) return;
  {
    absl::MutexLock lock(&instance->mutex_);
    instance->stop_ = true;
    // A load that has not ended with nothing to write: the exit does not
    // wait for storage that may not answer.
    if (!instance->loaded_ && !instance->dirty_) return;
    if (!instance->program_.empty()) {
      // The settings thread waits only on settings processes, never on the
      // storage itself, and their writes outlive the host: the exit waits
      // while they move, and hands over what is left once their storage
      // has not answered for kExitQuiet, or after kExitWait.
      const absl::Time start = absl::Now();
      absl::Time moved = start;
      uint64_t switches = LookAtLoader(instance->watched_).switches;
      while (!instance->mutex_.AwaitWithTimeout(
          absl::Condition(instance, &ConfigSingleton::SyncEnded), kLoaderLookEvery)) {
        const absl::Time now = absl::Now();
        const LoaderLook look = LookAtLoader(instance->watched_);
        if (look.runnable || look.switches != switches) moved = now;
        switches = look.switches;
        if (now - moved >= kExitQuiet || now - start >= kExitWait) {
          instance->HandOverAtExit();
          return;
        }
      }
      return;
    }
  }
  instance->pool_.Shutdown();
}

void ConfigSingleton::SyncLoop() {
  while (true) {
    mutex_.LockWhen(absl::Condition(this, &ConfigSingleton::ShouldSyncToDisk));
    if (!stop_) {
      // Changes made meanwhile join this write. A stop request cuts the wait
      // short.
      mutex_.AwaitWithTimeout(absl::Condition(&stop_), kSyncDelay);
    }
    if (abandoned_ || (stop_ && !dirty_)) {
      sync_ended_ = true;
      mutex_.Unlock();
      return;
    }
    LatheConfig snapshot = config_;
    dirty_ = false;
    const bool writable = writable_folder_;
    mutex_.Unlock();
    // What is not the user's own folder is never written: the settings stay
    // in memory for this process.
    if (!writable) continue;

    util::Status status = Write(snapshot);
    if (status.code() == util::error::PERMISSION_DENIED) {
      // Said by the write: no later change is written there either.
      absl::MutexLock lock(&mutex_);
      writable_folder_ = false;
      continue;
    }
    // The settings stay in memory; the next change writes them again.
    if (!status.ok()) LOG(ERROR) << status.message();
  }
}

}  // namespace

util::StatusOr<std::string> GetLatheConfigFolder() {
  util::StatusOr<std::string> app_data = PathUtil::GetAppDataDir();
  if (!app_data.ok()) return app_data.status();
  return file::JoinPath(*app_data, kConfigFolderName);
}

namespace {

// The settings `file` (for `path`) read into `*config`; damaged ones moved
// aside. Failures are logged.
util::Status ReadSettings(const SettingsFile& file, LatheConfig* config) {
  const std::string& path = file.path();
  std::string bytes;
  if (!ReadWhole(file, &bytes)) {
    LOG(ERROR) << "Failed to read LatheConfig from file: " << path;
    return util::NotFoundError("Failed to read LatheConfig from file: " + path);
  }
  if (!config->ParseFromString(bytes)) {
    config->Clear();
    LOG(ERROR) << "Failed to parse LatheConfig from file: " << path;
    // Keep the user's bytes for inspection instead of overwriting them with
    // the defaults at the next change.
    std::string reason;
    KeepDamagedSettingsAside(path, &reason);
    return util::DataLossError("Failed to parse LatheConfig from file: " + path);
  }
  return util::OkStatus();
}

}  // namespace

util::Status ReadLatheConfigFile(const std::string& folder, LatheConfig* config) {
  config->Clear();
  const std::string path = file::JoinPath(folder, kLatheConfigFileName);
  // The first start of the editor: nothing was saved yet, which is no error
  // worth a log line.
  const auto first_start = [&path] {
    return util::NotFoundError("No settings file yet at " + path);
  };
  const auto unreadable = [&path](int error) {
    LOG(ERROR) << "Could not open " << path << ": " << ErrnoText(error);
    LOG(ERROR) << "Failed to read LatheConfig from file: " << path;
    return util::NotFoundError("Failed to read LatheConfig from file: " + path);
  };
  std::string why;
  const HeldFd held_folder(OpenSettingsFolder(folder, &why));
  if (held_folder.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return first_start();
    if (error != EPERM) return unreadable(error);
    // Settings another user may have planted are not taken. Where there are
    // none, or none can be seen, there is nothing to refuse: only looked
    // for, nothing read.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      const int missing = errno;
      return missing == ENOENT ? first_start() : unreadable(missing);
    }
    return NotUsersOwn(folder, why);
  }
  const HeldFd held(HoldSettingsName(held_folder.get()));
  struct stat st;
  if (held.get() < 0 || fstat(held.get(), &st) != 0) {
    const int error = errno;
    return error == ENOENT ? first_start() : unreadable(error);
  }
  if (S_ISREG(st.st_mode)) {
    return ReadSettings(SettingsFile(held_folder.get(), held.get(), path), config);
  }
  // The user's link, followed as they made it (a link to itself or into a
  // missing folder told apart from a damaged file), or an entry to be named:
  // by its path.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return first_start();
  // Reading a FIFO waits for a writer, which may never come: the editor
  // would hang at its first look at the settings.
  const std::string kind = dioptra::NonRegularFileKind(path);
  if (!kind.empty() && kind != "a directory") {
    LOG(ERROR) << "Failed to read LatheConfig from file: " << path << ": it is " << kind;
    return util::NotFoundError("Failed to read LatheConfig from file: " + path + ": it is " + kind);
  }
  return ReadSettings(SettingsFile(path), config);
}

util::Status WriteLatheConfigFile(const std::string& folder, const LatheConfig& config) {
  const std::string path = file::JoinPath(folder, kLatheConfigFileName);
  const util::Status failed = util::FailedPreconditionError("Failed to write LatheConfig");
  std::string target = path;
  auto fail = [&path, &target, &failed](const std::string& reason) {
    LOG(ERROR) << "Failed to write LatheConfig to file: " << path
               << (target != path ? " (through the link to " + target + ")" : "") << ": " << reason;
    return failed;
  };
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return fail("cannot serialize");
  // Made here, on the settings thread, at the first write: loading the
  // settings must not wait for a slow home folder. Each folder missing is
  // made inside the one above it, held once proven the user's own: never
  // by its name, so nothing of the user's lands in another user's folder.
  std::string why;
  const HeldFd held_folder(OpenSettingsFolder(folder, &why, /*make=*/true));
  if (held_folder.get() < 0 && errno != EPERM) {
    const int error = errno;
    LOG(ERROR) << "Failed to write LatheConfig to file: " << path << ": " << why;
    // The folder that could not be made, where the walk names one.
    const std::string cause = ": " + ErrnoText(error);
    const bool named = why.size() > cause.size() &&
                       why.compare(why.size() - cause.size(), cause.size(), cause) == 0;
    return util::FailedPreconditionError("Failed to create directory: " +
                                         (named ? why : folder + cause));
  }
  if (held_folder.get() < 0) return NotUsersOwn(folder, why);

  const HeldFd held(HoldSettingsName(held_folder.get()));
  struct stat st;
  const bool regular = held.get() >= 0 && fstat(held.get(), &st) == 0 && S_ISREG(st.st_mode);
  // A link is written through: replacing it by a file would leave the file
  // it points at (dotfiles kept elsewhere) with the old settings.
  if (!regular && !dioptra::ResolveOutput(path, &target)) return fail(ErrnoText(errno));
  const SettingsFile file =
      regular ? SettingsFile(held_folder.get(), held.get(), path) : SettingsFile(target);
  std::string reason;
  bool replacing = false;
  if (!MayReplace(file, &replacing, &reason)) return fail(reason);
  // Damaged settings are the user's bytes too (put there after the load, or
  // left where the load could not move them): never written over.
  if (replacing) {
    std::string kept;
    if (!ReadWhole(file, &kept)) return fail("cannot read the settings there");
    LatheConfig parsed;
    if (!parsed.ParseFromString(kept) && !KeepDamagedSettingsAside(target, &reason)) {
      return fail("the unreadable settings there cannot be kept aside: " + reason);
    }
  }

  // The settings hold an identity cookie: a new file is the user's alone; a
  // replaced one keeps its bits and attributes, and its owner where this
  // process may give it.
  const dioptra::ReplaceResult written = dioptra::ReplaceFileContents(target, bytes, 0600);
  if (!written.ok) return fail(written.place + ": " + written.reason);
  return util::OkStatus();
}

LatheConfig LatheConfigUtil::Get() { return ConfigSingleton::GetInstance()->Get(); }

void LatheConfigUtil::StartLoading() { ConfigSingleton::GetInstance(); }

util::StatusOr<LatheUiConfig> LatheConfigUtil::GetUiConfig(absl::Duration quiet) {
  return ConfigSingleton::GetInstance()->GetUiConfig(quiet);
}

util::Status LatheConfigUtil::Merge(const LatheConfig& config) {
  Change change;
  change.kind = ChangeKind::kMerge;
  change.config = config;
  ConfigSingleton::GetInstance()->Update(std::move(change), /*sets_ui_config=*/false);
  return util::OkStatus();
}

util::Status LatheConfigUtil::SetUiConfig(const LatheUiConfig& ui_config) {
  Change change;
  change.kind = ChangeKind::kSetUi;
  *change.config.mutable_ui_config() = ui_config;
  ConfigSingleton::GetInstance()->Update(std::move(change), /*sets_ui_config=*/true);
  return util::OkStatus();
}

util::Status LatheConfigUtil::Clear() {
  // The record cleared is known too: an empty one.
  Change change;
  change.kind = ChangeKind::kClear;
  ConfigSingleton::GetInstance()->Update(std::move(change), /*sets_ui_config=*/true);
  return util::OkStatus();
}

namespace {

// A write's wait for the earlier writer `pid` (a settings process the host
// left at its exit) to end: both wait on the same storage, and the older
// settings must not land last.
void WaitForEarlierWriter(pid_t pid) {
  if (pid <= 0) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  pollfd ended{pidfd, POLLIN, 0};
  while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

}  // namespace

bool SettingsInputReads(const std::string& bytes) {
  std::string sent = bytes;
  size_t at = 0;
  std::string working;
  std::vector<Change> changes;
  return TakeBytes(&sent, &at, &working) && DecodeChanges(sent.substr(at), &changes);
}

bool SettingsAnswerReads(const std::string& bytes) {
  util::Status status;
  std::string settings;
  return DecodeAnswer(bytes, &status, &settings);
}

int RunSettingsModeOfJobProgram(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string argument = argv[1];
  const size_t write_length = sizeof(kSettingsWriteArgument) - 1;
  const bool read = argument == kSettingsReadArgument;
  const bool write = argument.compare(0, write_length, kSettingsWriteArgument) == 0 &&
                     (argument.size() == write_length || argument[write_length] == '=');
  if (!read && !write) return -1;
  // Named as the settings thread of the host was, for whoever looks.
  prctl(PR_SET_NAME, "lt_conf");
  signal(SIGPIPE, SIG_IGN);
  // It may outlive the host (a write it was left, a read its storage
  // holds): its log reaches the host's standard error only while the host
  // runs.
  ShareStderrWithEngine(argc >= 3 ? static_cast<pid_t>(std::strtol(argv[2], nullptr, 10)) : 0);
  LetGoOfStderrWithEngine();
  std::string sent;
  ReadToEnd(job_ipc::kSocketFd, &sent);
  size_t at = 0;
  std::string working;
  TakeBytes(&sent, &at, &working);
  std::string input = sent.substr(std::min(at, sent.size()));
  if (!working.empty() && chdir(working.c_str()) != 0) {
    LOG(ERROR) << "Cannot enter " << working << ": " << ErrnoText(errno);
  }
  std::string settings;
  const util::Status status = util::RunCatching("the settings", [&]() -> util::Status {
    util::StatusOr<std::string> folder = GetLatheConfigFolder();
    if (!folder.ok()) {
      LOG(ERROR) << folder.status().message();
      return folder.status();
    }
    LatheConfig config;
    if (read) {
      util::Status got = ReadLatheConfigFile(*folder, &config);
      if (got.ok()) config.SerializeToString(&settings);
      return got;
    }
    std::vector<Change> changes;
    if (!DecodeChanges(std::move(input), &changes)) {
      return util::InternalError("Failed to write LatheConfig: the changes sent are malformed");
    }
    if (argument.size() > write_length) {
      WaitForEarlierWriter(static_cast<pid_t>(std::strtol(argument.c_str() + write_length + 1, nullptr, 10)));
    }
    // Changes made before the host had read the file go on what it holds,
    // its other fields kept.
    if (changes.empty() || changes.front().kind != ChangeKind::kReplace) {
      const util::Status got = ReadLatheConfigFile(*folder, &config);
      if (got.code() == util::error::PERMISSION_DENIED) return got;
      if (!got.ok()) config.Clear();
    }
    for (const Change& change : changes) Apply(change, &config);
    return WriteLatheConfigFile(*folder, config);
  });
  const std::string answer = EncodeAnswer(status, settings);
  dioptra::WriteAll(job_ipc::kSocketFd, answer.data(), answer.size());
  close(job_ipc::kSocketFd);
  std::fflush(stderr);
  return 0;
}

}  // namespace lathe
}  // namespace vr_pelton
