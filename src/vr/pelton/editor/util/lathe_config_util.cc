#include "vr/pelton/editor/util/lathe_config_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "vr/pelton/editor/util/job_process_internal.h"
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

// What the kernel tells of the loading thread `thread` of this process.
struct LoaderLook {
  // Runs or waits to run (or has not started yet), as against sleeping in
  // a call.
  bool runnable = false;
  // The times it was taken off a processor. A thread whose storage answers
  // sleeps and wakes once per request; one whose storage does not answer
  // sleeps in one call and this count stands.
  uint64_t switches = 0;
};

LoaderLook LookAtLoader(pid_t thread) {
  LoaderLook look;
  if (thread == 0) {
    look.runnable = true;
    return look;
  }
  // Plain reads of /proc: nothing of the user's storage.
  const std::string task = "/proc/self/task/" + std::to_string(thread);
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
    uint64_t switches = LookAtLoader(loader_thread_).switches;
    bool answering = true;
    while (!mutex_.AwaitWithTimeout(absl::Condition(this, &ConfigSingleton::UiConfigKnown),
                                    kLoaderLookEvery)) {
      const absl::Time now = absl::Now();
      const LoaderLook look = LookAtLoader(loader_thread_);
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
  void Update(std::function<void(LatheConfig*)> change, bool sets_ui_config) {
    absl::MutexLock lock(&mutex_);
    change(&config_);
    if (!loaded_) before_load_.push_back(std::move(change));
    ui_config_set_ = ui_config_set_ || sets_ui_config;
    dirty_ = true;
  }

 private:
  explicit ConfigSingleton(std::string path) : path_(std::move(path)), pool_("lt_conf", 1) {}

  bool UiConfigKnown() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return loaded_ || ui_config_set_;
  }
  bool ShouldSyncToDisk() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return stop_ || dirty_; }
  // On the settings thread, before its first write.
  void Load();
  void SyncLoop();
  // Runs at process exit: writes a change still waiting for its delay, so
  // settings set just before the shell quits are not lost.
  static void FlushAtExit();

  static absl::Mutex instance_mutex_;
  static ConfigSingleton* instance_ ABSL_GUARDED_BY(instance_mutex_);

  // The settings file, for messages; empty without an app-data folder.
  const std::string path_;
  absl::Mutex mutex_;
  LatheConfig config_ ABSL_GUARDED_BY(mutex_);
  // The load has ended (the file read, or found missing, unreadable or in
  // a folder that is not the user's own).
  bool loaded_ ABSL_GUARDED_BY(mutex_) = false;
  // The kernel's id of the thread that loads, once it runs (0 before).
  pid_t loader_thread_ ABSL_GUARDED_BY(mutex_) = 0;
  // The changes made before that, in their order.
  std::vector<std::function<void(LatheConfig*)>> before_load_ ABSL_GUARDED_BY(mutex_);
  bool ui_config_set_ ABSL_GUARDED_BY(mutex_) = false;
  // Whether the settings folder may be written: false once it proved not
  // to be the user's own (said once, by the load or the first write).
  bool writable_folder_ ABSL_GUARDED_BY(mutex_) = true;
  bool stop_ ABSL_GUARDED_BY(mutex_) = false;
  bool dirty_ ABSL_GUARDED_BY(mutex_) = false;
  ThreadPool pool_;
};

ABSL_CONST_INIT absl::Mutex ConfigSingleton::instance_mutex_(absl::kConstInit);
ConfigSingleton* ConfigSingleton::instance_ = nullptr;

ConfigSingleton* ConfigSingleton::GetInstance() {
  absl::MutexLock lock(&instance_mutex_);
  if (instance_ != nullptr) return instance_;
  // The environment (and the user database without HOME) only.
  util::StatusOr<std::string> folder = GetLatheConfigFolder();
  auto* instance = new ConfigSingleton(
      folder.ok() ? file::JoinPath(*folder, kLatheConfigFileName) : std::string());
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

void ConfigSingleton::Load() {
  {
    absl::MutexLock lock(&mutex_);
    loader_thread_ = static_cast<pid_t>(syscall(SYS_gettid));
  }
  LatheConfig loaded;
  bool writable = true;
  const util::Status read = util::RunCatching("loading the settings", [&loaded, &writable] {
    util::StatusOr<std::string> folder = GetLatheConfigFolder();
    if (!folder.ok()) {
      LOG(ERROR) << folder.status().message();
      return folder.status();
    }
    // Its failures are logged there (a first start is none).
    const util::Status status = ReadLatheConfigFile(*folder, &loaded);
    writable = status.code() != util::error::PERMISSION_DENIED;
    return status;
  });
  if (!read.ok()) loaded.Clear();
  absl::MutexLock lock(&mutex_);
  for (const auto& change : before_load_) change(&loaded);
  before_load_.clear();
  config_ = std::move(loaded);
  writable_folder_ = writable;
  loaded_ = true;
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
    } else if (!dirty_) {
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

    // An exception must not end the process (the settings thread has no
    // caller to report to); it fails this write like any other error.
    util::Status status = util::RunCatching("writing the settings", [&snapshot] {
      util::StatusOr<std::string> folder = GetLatheConfigFolder();
      if (!folder.ok()) return folder.status();
      return WriteLatheConfigFile(*folder, snapshot);
    });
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
  ConfigSingleton::GetInstance()->Update([config](LatheConfig* held) { held->MergeFrom(config); },
                                         /*sets_ui_config=*/false);
  return util::OkStatus();
}

util::Status LatheConfigUtil::SetUiConfig(const LatheUiConfig& ui_config) {
  ConfigSingleton::GetInstance()->Update(
      [ui_config](LatheConfig* held) { held->mutable_ui_config()->CopyFrom(ui_config); },
      /*sets_ui_config=*/true);
  return util::OkStatus();
}

util::Status LatheConfigUtil::Clear() {
  // The record cleared is known too: an empty one.
  ConfigSingleton::GetInstance()->Update([](LatheConfig* held) { held->Clear(); },
                                         /*sets_ui_config=*/true);
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
