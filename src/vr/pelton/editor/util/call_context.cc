// The call context (job_process.h): the caller's working folder and mask,
// taken as a call is made, and entered by the thread that runs it.
#include "vr/pelton/editor/util/job_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "vr/pelton/editor/util/job_process_internal.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

namespace {

thread_local const CallContext* thread_call_context = nullptr;

// The working folder's path; empty when it has none (removed).
std::string WorkingFolder() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// The mask as the kernel reports it ("Umask:" in the status file, since
// Linux 4.7); else read by setting it back at once.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// How long a call waits for its working folder's file system to say where
// that folder is now.
constexpr auto kFolderAnswerWait = std::chrono::seconds(5);

// The path the folder held by `fd` has now, as the kernel names it, where
// that path leads to it; else empty, and `*removed` set where the folder
// was removed (`*named`: where it was).
std::string HeldFolderPath(int fd, bool* removed, std::string* named) {
  *removed = false;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX);
  std::string path;
  for (;;) {
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) break;
    if (static_cast<size_t>(n) < buffer.size()) {
      path.assign(buffer.data(), static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  struct stat held;
  struct stat found;
  const bool known = fstat(fd, &held) == 0;
  // A share answers for a folder removed there by no longer knowing it.
  if (!known && (errno == ENOENT || errno == ESTALE)) *removed = true;
  // The name the kernel gives may lead elsewhere by now (renamed meanwhile,
  // or outside this process's root): taken only where it leads to the folder.
  if (known && !path.empty() && path[0] == '/' && stat(path.c_str(), &found) == 0 &&
      found.st_dev == held.st_dev && found.st_ino == held.st_ino) {
    return path;
  }
  constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLength = sizeof(kDeleted) - 1;
  if (path.size() > kDeletedLength &&
      path.compare(path.size() - kDeletedLength, kDeletedLength, kDeleted) == 0) {
    path.resize(path.size() - kDeletedLength);
    *removed = true;
  }
  if (known && held.st_nlink == 0) *removed = true;
  *named = path;
  return std::string();
}

// The working folders held for calls, by their path at the call: calls
// made in one folder share one descriptor of it, which goes when the last
// of them does. A photo browser queues a call per photo of a folder: held
// one each, thousands of queued calls would use up the descriptors the app
// itself needs.
std::mutex held_folders_mutex;

std::map<std::string, std::weak_ptr<const dioptra::HeldPath>>& HeldFolders() {
  static auto* const folders = new std::map<std::string, std::weak_ptr<const dioptra::HeldPath>>;
  return *folders;
}

// The identity of what `fd` (AT_FDCWD: the working folder) holds, from the
// attributes the kernel has at hand: a share that stopped answering holds
// nobody here, on the caller's thread.
bool CachedIdentity(int fd, dev_t* device, ino_t* inode) {
  struct statx seen;
  const bool asked =
      fd == AT_FDCWD ? statx(AT_FDCWD, ".", AT_STATX_DONT_SYNC, STATX_INO, &seen) == 0
                     : statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &seen) == 0;
  if (!asked || (seen.stx_mask & STATX_INO) == 0) return false;
  *device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
  *inode = seen.stx_ino;
  return true;
}

// Whether `held` holds the working folder, whose path is `folder`: the
// kernel's name for it is that path (the same entry, not one renamed or
// removed since, whose name would differ), and it is the same file (not
// one a mount has hidden at that path since).
bool HoldsWorkingFolder(const dioptra::HeldPath& held, const std::string& folder) {
  const std::string link = "/proc/self/fd/" + std::to_string(held.fd());
  std::vector<char> buffer(folder.size() + 2);
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<size_t>(n) != folder.size() ||
      folder.compare(0, folder.size(), buffer.data(), static_cast<size_t>(n)) != 0) {
    return false;
  }
  dev_t held_device, device;
  ino_t held_inode, inode;
  return CachedIdentity(held.fd(), &held_device, &held_inode) &&
         CachedIdentity(AT_FDCWD, &device, &inode) && held_device == device &&
         held_inode == inode;
}

// The working folder (at `folder`, empty where it has no path) held for a
// call: the one calls made in it already hold, else newly held. Null where
// it cannot be held.
std::shared_ptr<const dioptra::HeldPath> HoldWorkingFolder(const std::string& folder) {
  if (!folder.empty()) {
    std::lock_guard<std::mutex> lock(held_folders_mutex);
    const auto it = HeldFolders().find(folder);
    if (it != HeldFolders().end()) {
      std::shared_ptr<const dioptra::HeldPath> shared = it->second.lock();
      if (shared != nullptr && HoldsWorkingFolder(*shared, folder)) return shared;
    }
  }
  auto held = std::make_unique<dioptra::HeldPath>(
      dioptra::HeldPath::Folder(".", folder.empty() ? "" : folder + "/"));
  if (!held->held()) return nullptr;
  // A folder without a path (removed) is held by its call alone.
  if (folder.empty()) return std::shared_ptr<const dioptra::HeldPath>(std::move(held));
  // Its entry goes with its last call, unless another took the path since.
  std::shared_ptr<const dioptra::HeldPath> shared(
      held.release(), [folder](const dioptra::HeldPath* ended) {
        {
          std::lock_guard<std::mutex> lock(held_folders_mutex);
          const auto it = HeldFolders().find(folder);
          if (it != HeldFolders().end() && it->second.expired()) HeldFolders().erase(it);
        }
        delete ended;
      });
  std::lock_guard<std::mutex> lock(held_folders_mutex);
  HeldFolders()[folder] = shared;
  return shared;
}

}  // namespace

CallContext CallContext::OfThisProcess() {
  CallContext context;
  context.folder = WorkingFolder();
  context.umask = CurrentUmask();
  context.held = HoldWorkingFolder(context.folder);
  return context;
}

size_t HeldWorkingFoldersForTesting() {
  std::lock_guard<std::mutex> lock(held_folders_mutex);
  size_t held = 0;
  for (const auto& [folder, shared] : HeldFolders()) held += shared.expired() ? 0 : 1;
  return held;
}

util::StatusOr<CallContext> CallContext::Now(const std::vector<std::string>& inputs,
                                             const std::vector<std::string>& outputs) const {
  CallContext now = *this;
  if (held == nullptr) return now;
  // The folder's identity is asked of its file system, which on a share
  // that stopped answering answers never: asked on a thread of its own and
  // waited for a few seconds, so that such a share holds that thread alone,
  // never the job queue or the host's exit. Unanswered, the call goes by
  // the folder's path at the call, and its own process meets the share.
  struct Found {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool removed = false;
    std::string folder;
    std::string was;
  };
  auto found = std::make_shared<Found>();
  const bool asked = StartDetached("find the caller's working folder", [found, held = held] {
    bool removed = false;
    std::string was;
    std::string folder = HeldFolderPath(held->fd(), &removed, &was);
    std::lock_guard<std::mutex> lock(found->mutex);
    found->folder = std::move(folder);
    found->removed = removed;
    found->was = std::move(was);
    found->done = true;
    found->done_changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(found->mutex);
    if (!asked || !found->done_changed.wait_for(lock, kFolderAnswerWait,
                                                [&found] { return found->done; })) {
      LOG(WARNING) << "The caller's working folder " << folder
                   << " does not answer: the call goes by its path";
      return now;
    }
  }
  const bool removed = found->removed;
  const std::string was = found->was;
  now.folder = found->folder;
  if (!now.folder.empty()) return now;
  const auto relative = [](const std::string& path) { return !path.empty() && path[0] != '/'; };
  const std::string named = !folder.empty() ? folder : !was.empty() ? was : std::string(".");
  const std::string why = "the working folder " + named +
                          (removed ? " no longer exists" : " cannot be reached any more");
  for (const std::string& input : inputs) {
    if (relative(input)) {
      return PeltonStatus(PeltonError::FILE_READ_ERROR, "Cannot read " + input + ": " + why);
    }
  }
  for (const std::string& output : outputs) {
    if (relative(output)) {
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Cannot write " + output + ": " + why);
    }
  }
  return now;
}

CallContext CallContext::OfCaller() {
  return thread_call_context != nullptr ? *thread_call_context : OfThisProcess();
}

ScopedCallContext::ScopedCallContext(const CallContext& context)
    : earlier_(thread_call_context), context_(context) {
  thread_call_context = &context_;
}

ScopedCallContext::~ScopedCallContext() { thread_call_context = earlier_; }

void EnterCallContext(const CallContext& context) {
  umask(context.umask & 0777);
  // The held folder itself, wherever it is now; a removed one names nothing.
  if (context.held != nullptr && fchdir(context.held->fd()) == 0) return;
  if (!context.folder.empty() && chdir(context.folder.c_str()) == 0) return;
  if (!context.folder.empty()) {
    LOG(WARNING) << "The caller's working folder \"" << context.folder
                 << "\" cannot be entered (" << strerror(errno)
                 << "): relative paths of the call name nothing";
  }
  // A folder made and removed at once: every name looked up in it, ".."
  // included, is not there, and nothing can be made in it.
  const char* base = getenv("TMPDIR");
  std::string removed = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                        "/.dioptra-gone-XXXXXX";
  if (mkdtemp(&removed[0]) != nullptr) {
    const bool entered = chdir(removed.c_str()) == 0;
    rmdir(removed.c_str());
    if (entered) return;
  }
  PLOG(WARNING) << "Cannot enter a removed folder for a call without a working folder";
  if (chdir("/") != 0) PLOG(WARNING) << "Cannot enter /";
}

util::Status RunInCallContext(const CallContext& context,
                              const std::function<util::Status()>& work) {
  util::Status status;
  std::exception_ptr thrown;
  const auto serve = [&] {
    try {
      // This thread's folder and mask become its own: what it sets below
      // reaches neither the host's other threads nor the host's JavaScript.
      if (unshare(CLONE_FS) == 0) {
        EnterCallContext(context);
      } else {
        PLOG(WARNING) << "The call runs with the engine's working folder and mask: they cannot "
                      << "be its caller's alone";
      }
      const ScopedCallContext scoped(context);
      status = work();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  // A thread the system refuses (a task limit reached) fails the call alone.
  std::thread thread;
  try {
    thread = std::thread(serve);
  } catch (const std::system_error& e) {
    return util::ResourceExhaustedError(
        absl::StrCat("The call cannot run: ", RefusedCause("thread", e.code().value())));
  }
  thread.join();
  if (thrown) std::rethrow_exception(thrown);
  return status;
}

}  // namespace lathe
}  // namespace vr_pelton
