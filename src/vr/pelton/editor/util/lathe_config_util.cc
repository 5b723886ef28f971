#include "vr/pelton/editor/util/lathe_config_util.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "glog/logging.h"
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

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Where the settings at `path` really live: `path` itself, or the file its
// chain of symbolic links ends at, which need not exist yet (a link made
// before its target, as dotfile managers do). Replacing the link by a
// regular file would leave the file it points at with the old settings.
bool FollowLinks(const std::string& path, std::string* target, std::string* reason) {
  std::string current = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        *reason = ErrnoText(errno);
        return false;
      }
      *target = current;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      *target = current;
      return true;
    }
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t length = readlink(current.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<size_t>(length) >= text.size()) {
      *reason = "cannot read the link " + current + ": " +
                ErrnoText(length < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    const std::string next(text.data(), static_cast<size_t>(length));
    // A relative link is read from the link's own folder, as the kernel does
    // (not cleaned: ".." goes to the folder's real parent).
    current = next[0] == '/' ? next : file::JoinPath(file::Dirname(current), next);
  }
  *reason = ErrnoText(ELOOP);
  return false;
}

// Whether the file at `target` may be replaced: a missing one may be
// created; an existing one must be a regular file the user may write.
// `*replacing` and `*existing` describe the file found.
bool MayReplace(const std::string& target, struct stat* existing, bool* replacing,
                std::string* reason) {
  *replacing = false;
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

// Gives the new file at `fd` the owner, group and permission bits of the
// file it replaces, as far as the process may set them: the user's own
// group-readable file stays so, and a file root writes for a user stays
// the user's.
void KeepOwnerAndMode(int fd, const struct stat& existing) {
  struct stat made;
  if (fstat(fd, &made) == 0 && (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid)) {
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Not permitted for another owner: keep at least the group when the
      // process is in it.
      (void)!fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
  }
  // After the owner: changing it clears set-id bits.
  (void)!fchmod(fd, existing.st_mode & 07777);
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
  std::atexit(&ConfigSingleton::FlushAtExit);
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
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // The first start of the editor: nothing was saved yet, which is no
    // error worth a log line.
    return util::NotFoundError("No settings file yet at " + path);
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
    const std::string bad = file::JoinPath(folder, kLatheConfigBadFileName);
    if (std::rename(path.c_str(), bad.c_str()) != 0) {
      LOG(ERROR) << "Failed to keep unreadable settings as " << bad << ": " << ErrnoText(errno);
    } else {
      LOG(ERROR) << "Unreadable settings kept as " << bad;
    }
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

  std::string reason;
  if (!FollowLinks(path, &target, &reason)) return fail(reason);
  struct stat existing;
  bool replacing = false;
  if (!MayReplace(target, &existing, &replacing, &reason)) return fail(reason);

  // mkstemp creates the file with mode 0600; a file replaced keeps its own.
  std::string temp = target + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(ErrnoText(errno));
  temp = name.data();
  if (replacing) KeepOwnerAndMode(fd, existing);
  bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return fail(ErrnoText(error));
  }
  // Makes the rename itself durable.
  std::string target_folder(file::Dirname(target));
  if (target_folder.empty()) target_folder = ".";
  const int dir = open(target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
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
