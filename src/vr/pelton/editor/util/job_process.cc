#include "vr/pelton/editor/util/job_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/stringprintf.h"
#include "glog/logging.h"

extern char** environ;

namespace vr_pelton {
namespace lathe {

using job_ipc::MessageType;

namespace {

// The process answers as soon as it has read the request; one silent for
// this long is stuck (and the job runs in the engine's own process).
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// A process told to leave that has not within this time is killed.
constexpr auto kLeaveTimeout = std::chrono::seconds(5);
// A job told to cancel answers at once, stops at its next frame and closes
// its output, saying it is at work (kWorking) while it uses processor time:
// on a busy machine the close of a big output takes as long as the machine
// makes it. A process silent this long after the cancel, or after its last
// word since, is stuck (stopped, in a read from a share that no longer
// answers, in an open of a pipe nobody reads) and is killed, so that the
// queue goes on.
constexpr auto kCancelSilence = std::chrono::seconds(3);
// Once the socket ends, the exit status that names the cause follows at
// once; this bounds the wait for it.
constexpr auto kExitStatusTimeout = std::chrono::seconds(5);

std::mutex path_mutex;
std::string* path_for_testing = nullptr;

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

std::string JobProcessPath() {
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (path_for_testing != nullptr && !path_for_testing->empty()) return *path_for_testing;
  }
  char resolved[PATH_MAX];
  const std::string object = OwnObjectPath();
  if (realpath(object.c_str(), resolved) == nullptr) return std::string();
  std::string dir(resolved);
  dir.resize(dir.find_last_of('/') + 1);
  return dir + job_ipc::kProgramFileName;
}

void SetJobProcessPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(path_mutex);
  if (path_for_testing == nullptr) path_for_testing = new std::string;
  *path_for_testing = path;
}

std::string JobProcessTunables(const std::string& host_tunables) {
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

util::Status JobProcess::Start(const std::string& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_requested_) return util::CancelledError("The conversion was cancelled");
  }
  util::Status status = Spawn();
  if (!status.ok()) return status;
  status = Handshake(request);
  if (!status.ok()) return status;
  writer_ = std::thread([this] { WriteLoop(); });
  return util::OkStatus();
}

util::Status JobProcess::Spawn() {
  const std::string path = JobProcessPath();
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    return util::UnavailableError(
        StringPrintf("The conversion process \"%s\" cannot be run: %s",
                     path.empty() ? job_ipc::kProgramFileName : path.c_str(), strerror(errno)));
  }
  path_ = path;
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return util::UnavailableError(
        absl::StrCat("Failed to connect the conversion process: ", strerror(errno)));
  }
  socket_ = sockets[0];
  FdOwner child_socket{sockets[1]};
  // Above the numbers the child's descriptors take, so that placing one
  // cannot overwrite another.
  FdOwner high_socket{fcntl(child_socket.fd, F_DUPFD_CLOEXEC, 10)};
  if (high_socket.fd < 0) {
    return util::UnavailableError(
        absl::StrCat("Failed to connect the conversion process: ", strerror(errno)));
  }

  // The child gets its socket, /dev/null for input and output, the host's
  // standard error for what a dying program prints, and nothing else of the
  // host's. An empty signal mask, whatever the starting thread had, and
  // default handling of the signals the host ignores for reasons of its own;
  // the program ignores SIGPIPE and SIGXFSZ again itself, so that a write
  // fails with an error instead of killing the job (AttachToEngine). It
  // leads a process group of its own: a terminal sends Ctrl-C (and Ctrl-\,
  // Ctrl-Z) to its foreground group, the host's, and a host that handles the
  // signal and goes on must find its job still running.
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
  posix_spawn_file_actions_adddup2(&actions, high_socket.fd, job_ipc::kSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, job_ipc::kSocketFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const std::string engine_pid = std::to_string(getpid());
  char* argv[] = {const_cast<char*>(path_.c_str()), const_cast<char*>(engine_pid.c_str()),
                  nullptr};
  // The host's environment, with glibc's allocator tuned (JobProcessTunables).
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
  environment.push_back(kTunablesVariable + JobProcessTunables(host_tunables));
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, path_.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    return util::UnavailableError(StringPrintf("Failed to start the conversion process \"%s\": %s",
                                               path_.c_str(), strerror(result)));
  }
  pid_ = pid;
  reader_ = std::thread([this] { ReadLoop(); });
  return util::OkStatus();
}

util::Status JobProcess::Handshake(const std::string& request) {
  job_ipc::RunJob run;
  // The process logs as the engine does, to the standard error it shares.
  run.min_log_level = FLAGS_minloglevel;
  run.verbosity = FLAGS_v;
  run.request = request;
  job_ipc::Writer out;
  job_ipc::WriteRunJob(run, &out);
  std::string error;
  // The only message written on the caller's thread: nothing else is sent
  // before it, and the process reads it first.
  const bool sent = job_ipc::SendMessage(socket_, MessageType::kRunJob, out.data(), &error);
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) {
    changed_.wait_for(lock, kAnswerTimeout,
                      [this] { return replied_ || gone_ || cancel_requested_; });
  } else {
    // A process that ended at once breaks the write before the reading
    // thread has seen the end; its exit names the cause better than the
    // broken pipe does.
    changed_.wait_for(lock, kExitStatusTimeout, [this] { return gone_; });
  }
  if (!replied_ && cancel_requested_) {
    // The destructor ends the process.
    return util::CancelledError(
        StringPrintf("The conversion was cancelled before its process (%s, pid %d) answered",
                     job_ipc::kProgramFileName, static_cast<int>(pid_)));
  }
  if (!replied_) {
    std::string cause = "it did not answer";
    if (gone_) {
      changed_.wait_for(lock, kExitStatusTimeout, [this] { return reaped_; });
      cause = failure_.ok() ? std::string("it ended") : std::string(failure_.message());
    } else if (!sent) {
      cause = error;
    }
    return util::UnavailableError(StringPrintf("The conversion process \"%s\" could not serve: %s",
                                               path_.c_str(), cause.c_str()));
  }
  if (reply_version_ != job_ipc::kProtocolVersion) {
    return util::UnavailableError(
        StringPrintf("The conversion process \"%s\" belongs to another build (protocol %u, not %u)",
                     path_.c_str(), reply_version_, job_ipc::kProtocolVersion));
  }
  return util::OkStatus();
}

JobProcess::~JobProcess() { Stop(); }

void JobProcess::Pause(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_wanted_ = paused;
  }
  changed_.notify_all();
}

void JobProcess::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_requested_) return;
    cancel_requested_ = true;
    cancel_deadline_ = Clock::now() + kCancelSilence;
    cancel_queued_ = true;
  }
  changed_.notify_all();
}

void JobProcess::WriteLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return stopping_ || gone_ || cancel_queued_ || paused_wanted_ != paused_sent_;
    });
    if (stopping_ || gone_) return;
    // A cancel goes first: with a resume queued behind it, a paused job
    // stops at its next step instead of taking one more.
    MessageType type;
    job_ipc::Writer body;
    if (cancel_queued_) {
      cancel_queued_ = false;
      type = MessageType::kCancelJob;
    } else {
      paused_sent_ = paused_wanted_;
      type = MessageType::kPauseJob;
      job_ipc::WritePause(paused_sent_, &body);
    }
    lock.unlock();
    // This write may wait as long as the process does not read; Stop ends
    // it by shutting the socket down.
    std::string error;
    const bool sent = job_ipc::SendMessage(socket_, type, body.data(), &error);
    lock.lock();
    // A process that is gone has ended the job already; Wait reports why.
    if (!sent) return;
  }
}

util::Status JobProcess::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ended = [this] { return done_ || gone_; };
  changed_.wait(lock, [&] { return ended() || cancel_requested_; });
  // Every word from the process moves the deadline on (Handle).
  while (!ended()) {
    const Clock::time_point deadline = cancel_deadline_;
    if (changed_.wait_until(lock, deadline, ended)) break;
    if (cancel_deadline_ != deadline) continue;
    KillLocked(StringPrintf("has been silent for %lld s since the cancel or its last word",
                            static_cast<long long>(kCancelSilence.count()))
                   .c_str());
    // Its socket ends with it. For one the kernel cannot end at once (in an
    // uninterruptible read) this wait ends within seconds all the same, but
    // the destructor waits for the exit: until then the process may still
    // write into its output, which the caller must not place or remove
    // meanwhile.
    changed_.wait_for(lock, kExitStatusTimeout, ended);
    break;
  }
  if (done_) return result_;
  if (cancel_requested_) {
    // Killed above, or ended of itself meanwhile: either way the job is over
    // as the user asked.
    if (gone_ && !failure_.ok()) LOG(INFO) << "After the cancel: " << failure_.message();
    return util::CancelledError(StringPrintf("The conversion process (%s, pid %d) was cancelled",
                                             job_ipc::kProgramFileName, static_cast<int>(pid_)));
  }
  return FailureLocked(&lock);
}

void JobProcess::KillLocked(const char* why) {
  if (reaped_ || killed_ || pid_ <= 0) return;
  LOG(WARNING) << "The conversion process " << pid_ << " " << why << "; killing it";
  kill(pid_, SIGKILL);
  killed_ = true;
}

void JobProcess::Stop() {
  if (pid_ > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    // The process reads the end of the stream and leaves; a write waiting
    // on a process that does not read fails at once.
    shutdown(socket_, SHUT_RDWR);
    // A cancelled job's process gets no longer than the cancel allows.
    Clock::time_point deadline = Clock::now() + kLeaveTimeout;
    if (cancel_requested_) deadline = std::min(deadline, cancel_deadline_);
    if (!changed_.wait_until(lock, deadline, [this] { return reaped_; })) {
      KillLocked("did not leave");
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

void JobProcess::ReadLoop() {
  std::string malformed;
  for (;;) {
    job_ipc::Message message;
    std::string error;
    const job_ipc::Received got = job_ipc::ReceiveMessage(socket_, &message, &error);
    // A read that fails is the end of the stream: the process's exit status
    // tells why (a process killed with unread input resets the socket).
    if (got == job_ipc::Received::kEnd || got == job_ipc::Received::kBroken) break;
    if (got == job_ipc::Received::kMalformed) {
      malformed = error;
      break;
    }
    if (!Handle(message.type, message.body)) {
      malformed = "a message it should not send";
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
        failure_ = util::InternalError(StringPrintf(
            "The conversion process (%s, pid %d) sent a malformed message: %s",
            job_ipc::kProgramFileName, static_cast<int>(pid_), malformed.c_str()));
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
  // The process leaves of itself once it has reported its job's end (after
  // a while, when this end does not close the socket); before that, and
  // before it was told to leave, an end is a failure.
  if (!stopping_ && !done_ && failure_.ok()) {
    failure_ = util::InternalError(StringPrintf(
        "The conversion process (%s, pid %d) ended unexpectedly: it %s",
        job_ipc::kProgramFileName, static_cast<int>(pid_),
        reaped == pid_ ? DescribeExit(status).c_str() : "ended"));
  }
  changed_.notify_all();
}

bool JobProcess::Handle(MessageType type, const std::string& body) {
  {
    // After the cancel, any word shows the process at work.
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_requested_) {
      cancel_deadline_ = std::max(cancel_deadline_, Clock::now() + kCancelSilence);
    }
  }
  job_ipc::Reader in(body);
  switch (type) {
    case MessageType::kOpened: {
      uint32_t version = 0;
      if (!job_ipc::ReadOpened(&in, &version)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (replied_) return false;
      replied_ = true;
      reply_version_ = version;
      break;
    }
    case MessageType::kJobProgress: {
      double progress = 0;
      if (!job_ipc::ReadProgress(&in, &progress)) return false;
      progress_.store(progress);
      return true;
    }
    case MessageType::kWorking: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!replied_ || !in.AtEnd()) return false;
      break;
    }
    case MessageType::kJobDone: {
      util::Status result;
      if (!job_ipc::ReadStatus(&in, &result)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!replied_ || done_) return false;
      done_ = true;
      result_ = result;
      break;
    }
    default:
      return false;
  }
  changed_.notify_all();
  return true;
}

util::Status JobProcess::FailureLocked(std::unique_lock<std::mutex>* lock) {
  if (gone_ && !reaped_) {
    changed_.wait_for(*lock, kExitStatusTimeout, [this] { return reaped_; });
  }
  if (!failure_.ok()) return failure_;
  if (gone_) {
    return util::InternalError(StringPrintf("The conversion process (%s, pid %d) ended",
                                            job_ipc::kProgramFileName, static_cast<int>(pid_)));
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
