#include "vr/pelton/editor/ffmpeg/helper_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/fork_excluded_memory.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

extern char** environ;

namespace vr_pelton {

using encoder_ipc::FailedStep;
using encoder_ipc::MessageType;

namespace {

// A codec opens in well under a second; a process silent for this long is
// stuck (and the job falls back to running the codec in the engine).
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// A process told to leave that has not within this time is killed.
constexpr auto kLeaveTimeout = std::chrono::seconds(5);
// Once the socket ends, the exit status that names the cause follows at
// once; this bounds the wait for it.
constexpr auto kExitStatusTimeout = std::chrono::seconds(5);

std::mutex path_mutex;
// Program file name -> the path tests chose for it.
std::map<std::string, std::string>* paths_for_testing = nullptr;

// The file of the loaded object that holds this function: the Node module,
// or the executable when the engine is linked into one.
std::string OwnObjectPath() {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&OwnObjectPath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    return map->l_name;
  }
  return "/proc/self/exe";
}

std::string DefaultPath(const char* program) {
  char resolved[PATH_MAX];
  const std::string object = OwnObjectPath();
  if (realpath(object.c_str(), resolved) == nullptr) return std::string();
  std::string dir(resolved);
  dir.resize(dir.find_last_of('/') + 1);
  return dir + program;
}

std::string ProgramPath(const char* program) {
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (paths_for_testing != nullptr) {
      auto found = paths_for_testing->find(program);
      if (found != paths_for_testing->end()) return found->second;
    }
  }
  return DefaultPath(program);
}

void SetProgramPathForTesting(const char* program, const std::string& path) {
  std::lock_guard<std::mutex> lock(path_mutex);
  if (paths_for_testing == nullptr) paths_for_testing = new std::map<std::string, std::string>;
  if (path.empty()) {
    paths_for_testing->erase(program);
  } else {
    (*paths_for_testing)[program] = path;
  }
}

std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return StringPrintf("exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    return StringPrintf("was killed by signal %d (%s)", signal, name ? name : "unknown");
  }
  return StringPrintf("ended with wait status %d", status);
}

// Closes a descriptor on every path out of a scope.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) close(fd);
  }
};

constexpr char kTunablesVariable[] = "GLIBC_TUNABLES=";

}  // namespace

std::string HelperTunables(const std::string& host_tunables) {
  // One arena: otherwise each codec thread gets a heap of its own, fresh in
  // every job; in the shared one, memory freed by one thread serves the
  // next. No huge pages from the allocator (glibc.malloc.hugetlb=1): it
  // marks every mapped block for them, also the never-used alignment slack
  // of x264's 2 MB-aligned frames (about half of each 4 MB block), which the
  // kernel's khugepaged then backs with huge pages over the minutes of a long
  // job: some 20 MB that look like growth. The frames that gain from huge
  // pages ask for them themselves (x264's and the fork-excluded buffers);
  // the allocator's spared a job only some 8,000 small faults.
  static const char* const kDefaults[] = {"glibc.malloc.arena_max=1"};
  // A name is matched whole, at the start of one of the host's items.
  const std::string host_items = ":" + host_tunables;
  std::string tunables = host_tunables;
  for (const char* setting : kDefaults) {
    const std::string name = std::string(setting, strchr(setting, '=') + 1);
    if (host_items.find(":" + name) != std::string::npos) continue;
    if (!tunables.empty()) tunables += ':';
    tunables += setting;
  }
  return tunables;
}

std::string EncoderProcessPath() { return ProgramPath(encoder_ipc::kHelperFileName); }

void SetEncoderProcessPathForTesting(const std::string& path) {
  SetProgramPathForTesting(encoder_ipc::kHelperFileName, path);
}

std::string JobProcessPath() { return ProgramPath(encoder_ipc::kJobHelperFileName); }

void SetJobProcessPathForTesting(const std::string& path) {
  SetProgramPathForTesting(encoder_ipc::kJobHelperFileName, path);
}

HelperProcess::~HelperProcess() {
  Stop();
  if (ring_ != nullptr) munmap(ring_, ring_bytes_);
}

util::Status HelperProcess::Launch(size_t slot_bytes, int slots) {
  const std::string path = ProgramPath(program_);
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    return util::UnavailableError(StringPrintf("The %s process \"%s\" cannot be run: %s", role_,
                                               path.empty() ? program_ : path.c_str(),
                                               strerror(errno)));
  }
  path_ = path;
  slot_bytes_ = slot_bytes;
  slots_ = slots;
  ring_bytes_ = slot_bytes * static_cast<size_t>(slots);
  // The frames' memory: a file both processes map. The engine's mapping is
  // left out of the host's forks like its other large buffers.
  FdOwner ring_fd{memfd_create("dioptra-lathe-frames", MFD_CLOEXEC)};
  if (ring_fd.fd < 0 || ftruncate(ring_fd.fd, static_cast<off_t>(ring_bytes_)) != 0) {
    return util::UnavailableError(absl::StrCat("Failed to make the frame memory of the ", role_,
                                               " process: ", strerror(errno)));
  }
  if (ring_bytes_ > 0) {
    void* ring =
        mmap(nullptr, ring_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd.fd, 0);
    if (ring == MAP_FAILED) {
      return util::UnavailableError(absl::StrCat("Failed to map the frame memory of the ", role_,
                                                 " process: ", strerror(errno)));
    }
    ring_ = static_cast<uint8_t*>(ring);
    madvise(ring, ring_bytes_, MADV_DONTFORK);
  }
  return Spawn(ring_fd.fd);
}

util::Status HelperProcess::Spawn(int ring_fd) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return util::UnavailableError(
        absl::StrCat("Failed to connect the ", role_, " process: ", strerror(errno)));
  }
  socket_ = sockets[0];
  FdOwner child_socket{sockets[1]};
  // Above the numbers the child's descriptors take, so that placing one
  // cannot overwrite the other.
  FdOwner high_socket{fcntl(child_socket.fd, F_DUPFD_CLOEXEC, 10)};
  FdOwner high_ring{fcntl(ring_fd, F_DUPFD_CLOEXEC, 10)};
  if (high_socket.fd < 0 || high_ring.fd < 0) {
    return util::UnavailableError(
        absl::StrCat("Failed to connect the ", role_, " process: ", strerror(errno)));
  }

  // The child gets its two descriptors, /dev/null for input and output, the
  // host's standard error for what a dying program prints, and nothing
  // else of the host's; default signal handling and an empty mask, whatever
  // the starting thread had.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Node marks its standard error close-on-exec; a dup2 onto itself clears
  // that for the child alone. (The job process logs there as the engine does.)
  if (fcntl(2, F_GETFD) != -1) {
    posix_spawn_file_actions_adddup2(&actions, 2, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, high_socket.fd, encoder_ipc::kSocketFd);
  posix_spawn_file_actions_adddup2(&actions, high_ring.fd, encoder_ipc::kRingFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, encoder_ipc::kRingFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string engine_pid = std::to_string(getpid());
  char* argv[] = {const_cast<char*>(path_.c_str()), const_cast<char*>(engine_pid.c_str()),
                  nullptr};
  // The host's environment, with glibc's allocator tuned (HelperTunables).
  std::vector<std::string> environment;
  std::string host_tunables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    if (variable.rfind(kTunablesVariable, 0) != 0) {
      environment.push_back(variable);
    } else {
      host_tunables = variable.substr(sizeof(kTunablesVariable) - 1);
    }
  }
  environment.push_back(kTunablesVariable + HelperTunables(host_tunables));
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, path_.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    return util::UnavailableError(StringPrintf("Failed to start the %s process \"%s\": %s", role_,
                                               path_.c_str(), strerror(result)));
  }
  pid_ = pid;
  reader_ = std::thread([this] { ReadLoop(); });
  return util::OkStatus();
}

util::Status HelperProcess::Handshake(MessageType type, const std::string& body,
                                      const std::string& refusal, std::string* reply) {
  std::string error;
  const bool sent = Send(type, body, &error);
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) {
    changed_.wait_for(lock, kAnswerTimeout, [this] { return replied_ || gone_; });
  } else {
    // A process that ended at once breaks the write before the reading
    // thread has seen the end; its exit names the cause better than the
    // broken pipe does.
    changed_.wait_for(lock, kExitStatusTimeout, [this] { return gone_; });
  }
  if (!replied_) {
    std::string cause = "it did not answer";
    if (gone_) {
      changed_.wait_for(lock, kExitStatusTimeout, [this] { return reaped_; });
      cause = failure_.ok() ? std::string("it ended") : std::string(failure_.message());
    } else if (!sent) {
      cause = error;
    }
    return util::UnavailableError(StringPrintf("The %s process \"%s\" could not serve: %s", role_,
                                               path_.c_str(), cause.c_str()));
  }
  encoder_ipc::Reader in(reply_);
  const uint32_t version = in.U32();
  if (!in.ok() || version != encoder_ipc::kProtocolVersion) {
    return util::UnavailableError(
        StringPrintf("The %s process \"%s\" belongs to another build (protocol %u, not %u)", role_,
                     path_.c_str(), version, encoder_ipc::kProtocolVersion));
  }
  if (reply_type_ == static_cast<uint32_t>(MessageType::kOpenFailed)) {
    const int result = in.I32();
    return util::InternalError(refusal + AVErrorToStr(result));
  }
  reply->assign(reply_, sizeof(uint32_t), std::string::npos);
  return util::OkStatus();
}

bool HelperProcess::Send(MessageType type, const std::string& body, std::string* error) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return encoder_ipc::SendMessage(socket_, type, body, error);
}

void HelperProcess::Stop() {
  if (pid_ > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // The process reads the end of the stream and leaves.
    shutdown(socket_, SHUT_RDWR);
    if (!changed_.wait_for(lock, kLeaveTimeout, [this] { return reaped_; })) {
      LOG(WARNING) << "The " << role_ << " process " << pid_ << " did not leave; killing it";
      // Not reaped yet, so the id is still this process's.
      kill(pid_, SIGKILL);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

void HelperProcess::ReadLoop() {
  std::string malformed;
  // Bodies land in one buffer, kept out of the host's forks: a packet's or
  // a frame's bytes pass through it on their way to their own buffer.
  std::vector<uint8_t, ForkExcludedAllocator<uint8_t>> body;
  for (;;) {
    MessageType type;
    uint64_t length = 0;
    std::string error;
    int got = encoder_ipc::ReceiveHeader(socket_, &type, &length, &error);
    if (got == 1) {
      if (body.size() < length) body.resize(std::max<size_t>(length, 2 * body.size()));
      got = encoder_ipc::ReceiveBody(socket_, body.data(), length, &error) ? 1 : -1;
    }
    // A read that fails is the end of the stream: the process's exit status
    // tells why (a process killed with unread input resets the socket).
    if (got == 0 || got == -1) break;
    if (got < 0 || !HandleCommon(type, body.data(), length)) {
      malformed = got < 0 ? error : "a message it should not send";
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    if (!malformed.empty() && !stopping_) {
      // A process that speaks nonsense is of no further use. Not collected
      // yet, so the id is still its own.
      kill(pid_, SIGKILL);
      if (failure_.ok()) {
        failure_ = util::InternalError(
            StringPrintf("The %s process (%s, pid %d) sent a malformed message: %s", role_,
                         program_, static_cast<int>(pid_), malformed.c_str()));
      }
    }
  }
  changed_.notify_all();
  // Wait for the exit without collecting it: until it is collected, below
  // and under the lock, a kill from Stop cannot reach a reused process id.
  siginfo_t info;
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // Before it was told to leave, the process never ends of itself.
  if (!stopping_ && failure_.ok()) {
    failure_ = util::InternalError(StringPrintf(
        "The %s process (%s, pid %d) ended unexpectedly: it %s", role_,
        program_, static_cast<int>(pid_),
        reaped == pid_ ? DescribeExit(status).c_str() : "ended"));
  }
  changed_.notify_all();
}

bool HelperProcess::HandleCommon(MessageType type, const uint8_t* body, size_t length) {
  encoder_ipc::Reader in(body, length);
  switch (type) {
    case MessageType::kOpened:
    case MessageType::kOpenFailed: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (replied_) return false;
      replied_ = true;
      reply_type_ = static_cast<uint32_t>(type);
      reply_.assign(reinterpret_cast<const char*>(body), length);
      break;
    }
    case MessageType::kFailed: {
      const auto step = static_cast<FailedStep>(in.I32());
      const int error = in.I32();
      if (!in.AtEnd()) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_.ok()) failure_ = StepFailure(step, error);
      break;
    }
    case MessageType::kLog: {
      const int level = in.I32();
      const std::string text = in.String();
      if (!in.AtEnd()) return false;
      LogFfmpegLine(level, text);
      return true;
    }
    default:
      return Handle(type, body, length);
  }
  changed_.notify_all();
  return true;
}

util::Status HelperProcess::FailureLocked(std::unique_lock<std::mutex>* lock) {
  if (gone_ && !reaped_) {
    changed_.wait_for(*lock, kExitStatusTimeout, [this] { return reaped_; });
  }
  if (!failure_.ok()) return failure_;
  if (gone_) {
    return util::InternalError(StringPrintf("The %s process (%s, pid %d) ended", role_,
                                            program_, static_cast<int>(pid_)));
  }
  return util::OkStatus();
}

util::Status HelperProcess::FailureAfterBrokenSend(const std::string& message) {
  // A write fails as soon as the process is gone, often before the reading
  // thread has seen the end of the socket; its exit names the cause better
  // than the broken pipe does, so give the reader a moment to collect it.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, kExitStatusTimeout, [this] { return gone_ || !failure_.ok(); });
  util::Status failure = FailureLocked(&lock);
  if (!failure.ok()) return failure;
  return util::InternalError(message);
}

util::Status HelperProcess::status() {
  std::unique_lock<std::mutex> lock(mutex_);
  return FailureLocked(&lock);
}

}  // namespace vr_pelton
