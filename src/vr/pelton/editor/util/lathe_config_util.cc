#include "vr/pelton/editor/util/lathe_config_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "thread/run_catching.h"
#include "thread/threadpool.h"
#include "vr/pelton/common/file_util.h"
#include "vr/pelton/common/path.h"
#include "vr/pelton/editor/util/path_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr char kConfigFolderName[] = "DIOPTRA Lathe";
constexpr absl::Duration kSyncDelay = absl::Milliseconds(500);

std::string ErrnoText(int error) { return std::strerror(error); }

// Whether the file at `target` may be replaced: a missing one may be
// created; an existing one must be a regular file the user may write.
// `*replacing` and `*existing` describe the file found.
bool MayReplace(const std::string& target, struct stat* existing, bool* replacing,
                std::string* reason) {
  *replacing = false;
  // The settings file, in the user's settings folder (made private, 0700,
  // in the user's home): names no other user changes there. What is
  // written goes through ReplaceFileContents' own descriptors.
  if (lstat(target.c_str(), existing) != 0) {
    if (errno == ENOENT) return true;
    *reason = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(existing->st_mode)) {
    *reason = "it is not a regular file";
    return false;
  }
  // A file without any write permission was made read-only on purpose
  // (chmod a-w): left alone even by a process that may override
  // permissions, as root may.
  if ((existing->st_mode & 0222) == 0) {
    *reason = "the file is read-only";
    return false;
  }
  // The rename that replaces the file needs only the folder's permission;
  // the file's own (another user's file, a read-only mount, an ACL) is
  // asked by opening it for writing, which changes nothing in it.
  const int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

class ConfigSingleton {
 public:
  static ConfigSingleton* GetInstance();

  LatheConfig Get() {
    absl::MutexLock lock(&mutex_);
    return config_;
  }
  template <typename Change>
  void Update(Change change) {
    absl::MutexLock lock(&mutex_);
    change(&config_);
    dirty_ = true;
  }

 private:
  ConfigSingleton() : pool_("lt_conf", 1) {}

  bool ShouldSyncToDisk() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return stop_ || dirty_; }
  void SyncLoop();
  // Runs at process exit: writes a change still waiting for its delay, so
  // settings set just before the shell quits are not lost.
  static void FlushAtExit();

  static absl::Mutex instance_mutex_;
  static ConfigSingleton* instance_ ABSL_GUARDED_BY(instance_mutex_);

  absl::Mutex mutex_;
  LatheConfig config_ ABSL_GUARDED_BY(mutex_);
  bool stop_ ABSL_GUARDED_BY(mutex_) = false;
  bool dirty_ ABSL_GUARDED_BY(mutex_) = false;
  ThreadPool pool_;
};

ABSL_CONST_INIT absl::Mutex ConfigSingleton::instance_mutex_(absl::kConstInit);
ConfigSingleton* ConfigSingleton::instance_ = nullptr;

ConfigSingleton* ConfigSingleton::GetInstance() {
  absl::MutexLock lock(&instance_mutex_);
  if (instance_ != nullptr) return instance_;
  auto* instance = new ConfigSingleton;
  instance->pool_.StartWorkers();
  instance->pool_.Schedule([instance] { instance->SyncLoop(); });
  util::StatusOr<std::string> folder = GetLatheConfigFolder();
  if (!folder.ok()) {
    LOG(ERROR) << folder.status().message();
  } else {
    LatheConfig loaded;
    if (ReadLatheConfigFile(*folder, &loaded).ok()) {
      absl::MutexLock config_lock(&instance->mutex_);
      instance->config_ = std::move(loaded);
    }
  }
  instance_ = instance;
  // Through the files library's one exit hook, before it refuses new
  // temporary files: the settings are written through one.
  dioptra::FlushBeforeExit(&ConfigSingleton::FlushAtExit);
  return instance_;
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
    mutex_.Unlock();

    // An exception must not end the process (the settings thread has no
    // caller to report to); it fails this write like any other error.
    util::Status status = util::RunCatching("writing the settings", [&snapshot] {
      util::StatusOr<std::string> folder = GetLatheConfigFolder();
      if (!folder.ok()) return folder.status();
      return WriteLatheConfigFile(*folder, snapshot);
    });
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

util::Status ReadLatheConfigFile(const std::string& folder, LatheConfig* config) {
  config->Clear();
  const std::string path = file::JoinPath(folder, kLatheConfigFileName);
  // Only read (a missing file told from a damaged one).
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // The first start of the editor: nothing was saved yet, which is no
    // error worth a log line.
    return util::NotFoundError("No settings file yet at " + path);
  }
  // Reading a FIFO waits for a writer, which may never come: the editor
  // would hang at its first look at the settings.
  const std::string kind = dioptra::NonRegularFileKind(path);
  if (!kind.empty() && kind != "a directory") {
    LOG(ERROR) << "Failed to read LatheConfig from file: " << path << ": it is " << kind;
    return util::NotFoundError("Failed to read LatheConfig from file: " + path + ": it is " + kind);
  }
  std::string bytes;
  if (!GetFileContents(path, &bytes)) {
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
  // settings must not wait for a slow home folder.
  util::Status created = PathUtil::CreateDirectories(folder);
  if (!created.ok()) return created;

  // A link is written through: replacing it by a file would leave the file
  // it points at (dotfiles kept elsewhere) with the old settings.
  if (!dioptra::ResolveOutput(path, &target)) return fail(ErrnoText(errno));
  std::string reason;
  struct stat existing;
  bool replacing = false;
  if (!MayReplace(target, &existing, &replacing, &reason)) return fail(reason);
  // Damaged settings are the user's bytes too (put there after the load, or
  // left where the load could not move them): never written over.
  if (replacing) {
    std::string held;
    if (!GetFileContents(target, &held)) return fail("cannot read the settings there");
    LatheConfig parsed;
    if (!parsed.ParseFromString(held) && !KeepDamagedSettingsAside(target, &reason)) {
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

util::Status LatheConfigUtil::Merge(const LatheConfig& config) {
  ConfigSingleton::GetInstance()->Update([&config](LatheConfig* held) { held->MergeFrom(config); });
  return util::OkStatus();
}

util::Status LatheConfigUtil::SetUiConfig(const LatheUiConfig& ui_config) {
  ConfigSingleton::GetInstance()->Update(
      [&ui_config](LatheConfig* held) { held->mutable_ui_config()->CopyFrom(ui_config); });
  return util::OkStatus();
}

util::Status LatheConfigUtil::Clear() {
  ConfigSingleton::GetInstance()->Update([](LatheConfig* held) { held->Clear(); });
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
