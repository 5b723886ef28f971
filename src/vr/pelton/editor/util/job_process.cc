#include "vr/pelton/editor/util/job_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "util/files/test_seams.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/editor/util/job.h"
#include "vr/pelton/editor/util/job_process_internal.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

using job_ipc::MessageType;

namespace {

// The process answers as soon as it has read the request, which on a
// machine short of processor time (a quota of 1 % of a core) takes minutes
// of the clock: it is waited for as long as it runs or waits to run. One
// that neither ran nor waited to run for this long (it sleeps, or waits on
// storage that does not answer) is of no use; so is one that used this
// much processor time without answering. Either way the program is not
// started again (ProgramUnusable).
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
std::atomic<int64_t> answer_silence_for_testing_ms{0};

std::chrono::milliseconds AnswerSilence() {
  const int64_t set = answer_silence_for_testing_ms.load();
  static const std::chrono::milliseconds silence =
      dioptra::ShortenedForTests("DIOPTRA_LATHE_TEST_ANSWER_SILENCE_MS", kAnswerTimeout);
  return set > 0 ? std::chrono::milliseconds(set) : silence;
}
// A process told to leave that has not within this time is killed.
constexpr auto kLeaveTimeout = std::chrono::seconds(5);
// A job told to cancel answers at once, stops at its next frame and closes
// its output, saying it used processor time (kUsedProcessorTime) whenever it
// did: on a busy machine the close of a big output takes as long as the
// machine makes it. A process silent this long after the cancel, or after
// its last word since, is stuck (stopped, in a read from a share that no
// longer answers, in an open of a pipe nobody reads) and is killed, so that
// the queue goes on.
constexpr auto kCancelSilence = std::chrono::seconds(3);
// Processor time is not progress: a process whose writes fail and are
// retried keeps using it. One that has not ended this long after the cancel
// is killed, however much it says.
constexpr auto kCancelLimit = std::chrono::seconds(60);
// A process that reported its job's end leaves within milliseconds of the
// socket's end; one that has not after this long is held by the kernel.
constexpr auto kDoneLeaveTimeout = std::chrono::seconds(1);
// Once the socket ends, the exit status that names the cause follows at
// once; this bounds the wait for it.
constexpr auto kExitStatusTimeout = std::chrono::seconds(5);
// A killed process is gone within milliseconds, unless the kernel holds it
// (a close or read on a share that does not answer, which only the share
// ends); the job does not wait longer than this for it.
constexpr auto kKilledExitWait = std::chrono::seconds(2);
// How often a killed process that has not gone is looked at, and after how
// many looks in a row in an uninterruptible wait the kernel is taken to hold
// it there (a write, close or read on a share that does not answer; any of
// its threads, the first may have ended): it will not go before the share
// answers, and the job is answered without waiting out kKilledExitWait for
// it, a cancel within half a second of the kill.
constexpr auto kKilledLook = std::chrono::milliseconds(25);
constexpr int kKilledHeldLooks = 2;
// A call's process that has neither used processor time, nor read or
// written, nor said a word for this long is stuck (stopped by a signal or a
// debugger, or waiting on a share that no longer answers): it is ended and
// its call fails, so that neither the caller nor the jobs queued behind it
// wait for it. A slow process shows some of these move within the bound.
constexpr auto kStallLimit = std::chrono::seconds(60);
std::atomic<int64_t> stall_limit_for_testing_ms{0};

std::chrono::milliseconds StallLimit() {
  const int64_t set = stall_limit_for_testing_ms.load();
  static const std::chrono::milliseconds limit =
      dioptra::ShortenedForTests("DIOPTRA_LATHE_TEST_STALL_LIMIT_MS", kStallLimit);
  return set > 0 ? std::chrono::milliseconds(set) : limit;
}

// Tests shorten the cancel's limit: SetCancelLimitForTesting, or in the
// tests' build a Node host by its environment.
std::atomic<int64_t> cancel_limit_for_testing_ms{0};

std::chrono::milliseconds CancelLimit() {
  const int64_t set = cancel_limit_for_testing_ms.load();
  static const std::chrono::milliseconds limit =
      dioptra::ShortenedForTests("DIOPTRA_LATHE_TEST_CANCEL_LIMIT_MS", kCancelLimit);
  return set > 0 ? std::chrono::milliseconds(set) : limit;
}

// The exit of a killed process may be collected after everything else of
// its job is gone, and after the host began to exit: from then on nothing
// is done for it (the host's static objects are being destroyed). Never
// destroyed themselves.
ABSL_CONST_INIT absl::Mutex exit_mutex(absl::kConstInit);
bool host_exiting ABSL_GUARDED_BY(exit_mutex) = false;

void NoteHostExit() {
  absl::MutexLock lock(&exit_mutex);
  host_exiting = true;
}

// The first process started ahead, by its id once started, and whether it
// said that it forked its sweep (JobProcess::StartedAheadYetToSweep).
std::atomic<bool> any_started_ahead{false};
std::atomic<pid_t> first_ahead{0};
std::atomic<bool> first_ahead_swept{false};

// The job program found unusable (it could not start, crashed before it
// answered, answered what it should not, or did not answer): the path and
// why. For the host's life no call waits for it again; the engine does the
// work itself. Never destroyed.
ABSL_CONST_INIT absl::Mutex unusable_mutex(absl::kConstInit);
std::string* unusable_path ABSL_GUARDED_BY(unusable_mutex) = nullptr;
std::string* unusable_cause ABSL_GUARDED_BY(unusable_mutex) = nullptr;
// The job program one of whose processes answered a call: it can serve,
// and from then on a process of it that dies, stops or falls silent fails
// its own call, never sends the calls into the host. Never destroyed.
std::string* served_path ABSL_GUARDED_BY(unusable_mutex) = nullptr;

void NoteProgramServed(const std::string& path) {
  absl::MutexLock lock(&unusable_mutex);
  if (served_path == nullptr) served_path = new std::string;
  if (*served_path != path) *served_path = path;
}

// Closes a descriptor on every path out of a scope.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool StartDetached(const std::string& what, std::function<void()> work) {
  KeepThisModuleLoaded();
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error& e) {
    LOG(WARNING) << "Cannot " << what << ": " << e.what();
    return false;
  }
}

std::string ProgramUnusable(const std::string& path) {
  absl::MutexLock lock(&unusable_mutex);
  if (unusable_path == nullptr || *unusable_path != path) return std::string();
  return *unusable_cause;
}

bool MarkProgramUnusable(const std::string& path, const std::string& cause) {
  {
    absl::MutexLock lock(&unusable_mutex);
    if (served_path != nullptr && *served_path == path) return false;
    if (unusable_path != nullptr && *unusable_path == path) return true;
    if (unusable_path == nullptr) {
      unusable_path = new std::string;
      unusable_cause = new std::string;
    }
    *unusable_path = path;
    *unusable_cause = cause;
  }
  LOG(ERROR) << "The job program \"" << path << "\" is unusable (" << cause
             << "): until the host exits, every call runs in the engine's own process";
  // Nor can the program sweep what ended processes left, which its start
  // would have: the engine does.
  StartSweep();
  return true;
}

void ForgetUnusableProgramForTesting() {
  absl::MutexLock lock(&unusable_mutex);
  if (unusable_path != nullptr) unusable_path->clear();
  if (served_path != nullptr) served_path->clear();
}

void SetAnswerSilenceForTesting(std::chrono::milliseconds silence) {
  answer_silence_for_testing_ms.store(silence.count());
}

class JobProcess::Impl : public std::enable_shared_from_this<JobProcess::Impl> {
 public:
  ~Impl() {
    if (socket_ >= 0) close(socket_);
  }
  util::Status Start(job_ipc::CallKind kind, const std::string& request,
                     const CallContext& context);
  // Starts the program, which then waits for its call: a short one, never a
  // conversion (how messages name the process until the call comes).
  util::Status StartAhead() {
    kind_ = job_ipc::CallKind::kInject;
    started_ahead_ = true;
    first_ahead_ = !any_started_ahead.exchange(true);
    const util::Status status = Spawn();
    if (first_ahead_ && status.ok()) first_ahead.store(pid_);
    return status;
  }
  pid_t pid() const { return pid_; }
  // Started, and never given a call: a conversion may take it (a pause or
  // cancel before its start waits in the outbox for the call, as in one it
  // starts itself).
  bool Fresh() const { return pid_ > 0 && !called_.load(); }
  // Readies a process whose short call ended cleanly for the next one; false
  // (nothing changed) for any other.
  bool ReadyForAnotherCall();
  // The socket has not ended: the process may still serve.
  bool Alive();
  std::vector<std::string> OutputsWritten();
  std::string response();
  void AskForUsageRecord() { usage_record_wanted_.store(true); }
  std::string usage_record();
  bool OutputPlaced();
  JobProcess::Placing PlacingBegun();
  void Pause(bool paused);
  void Cancel();
  double progress() const { return progress_.load(); }
  util::Status Wait();
  bool ReportedItsEnd();
  void WhenExited(std::function<void()> action);
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  // How messages and log lines name the process.
  const char* noun() const {
    return kind_.load() == job_ipc::CallKind::kTranscode ? "conversion process" : "job process";
  }
  util::Status Spawn();
  util::Status Handshake(const std::string& request, const CallContext& context);
  // With the lock held, after the request went out: waits for the answer,
  // the process's end or a cancel (kSettled) for as long as the process runs
  // or waits to run, and no longer than AnswerSilence once it does neither
  // (kSilent, or kStopped by a signal), nor once it used kAnswerTimeout of
  // processor time (kRanWithoutAnswer).
  enum class AnswerWait { kSettled, kSilent, kStopped, kRanWithoutAnswer };
  AnswerWait AwaitAnswerLocked(std::unique_lock<std::mutex>* lock);
  void ReadLoop();
  void WriteLoop();
  bool Handle(job_ipc::MessageType type, const std::string& body);
  // With the lock held, from Wait: returns once the call `ended`, a cancel
  // came, or the process made no progress for the bound (StallLimit), which
  // then ends it with the cause.
  void WatchForProgressLocked(std::unique_lock<std::mutex>* lock,
                              const std::function<bool()>& ended);
  // With the lock held: the failure, waiting a little for the process's
  // exit status once it is gone, so that the error names the cause.
  util::Status FailureLocked(std::unique_lock<std::mutex>* lock);
  // With the lock held: kills the process unless its exit was collected
  // (from then on its id is not ours).
  void KillLocked(const char* why);
  // With the lock held, after KillLocked: waits up to kKilledExitWait for
  // `ended`, less where the kernel is seen holding the process.
  void WaitForKilledLocked(std::unique_lock<std::mutex>* lock, const std::function<bool()>& ended);

  std::string path_;
  // Set by Start, after the reading thread of a process started ahead began.
  std::atomic<job_ipc::CallKind> kind_{job_ipc::CallKind::kTranscode};
  pid_t pid_ = -1;
  // A call's request was given to it (Handshake), whatever came of it.
  std::atomic<bool> called_{false};
  // Started at the load, before any call (StartAhead).
  bool started_ahead_ = false;
  // The host's first started so (StartedAheadYetToSweep).
  bool first_ahead_ = false;
  // AskForUsageRecord.
  std::atomic<bool> usage_record_wanted_{false};
  // Closed when the last of this object's users (the object, the thread
  // that collects the process) is gone, never before: a descriptor number
  // reused meanwhile would be shut down in its place.
  int socket_ = -1;
  std::atomic<double> progress_{0.0};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_ from here on.

  // Where the process is. Only forward: Spawn starts it, the reading thread
  // sees its socket end (it left, died or was killed) and then collects its
  // exit, from which on its id is not ours.
  enum class ProcessStep { kNotStarted, kRunning, kSocketEnded, kExited };
  ProcessStep process_ = ProcessStep::kNotStarted;
  bool SocketEndedLocked() const { return process_ >= ProcessStep::kSocketEnded; }
  bool ExitedLocked() const { return process_ == ProcessStep::kExited; }

  // Where its call is, which outlasts the process (a job that reported its
  // end, or placed its output, before its process went has its answer).
  // Moved only forward by the process's word (Handle), and back to
  // kUnanswered only by ReadyForAnotherCall, for a process's next call.
  enum class CallStep {
    // Not answered yet (nor sent, for a process started ahead).
    kUnanswered,
    // Answered (kOpened): the process runs it.
    kRunning,
    // The process reported its end (kJobDone), its output closed.
    kEnded,
  };
  CallStep call_ = CallStep::kUnanswered;
  // The protocol of the build that answered.
  uint32_t reply_version_ = 0;
  // What the process reported of its call, all of it the call's alone.
  struct CallReport {
    // With kJobDone.
    util::Status result;
    std::string response;
    // The call's output holds its name (kOutputPlaced): the call has
    // completed, whatever becomes of the process.
    bool placed = false;
    // kPlacing.
    JobProcess::Placing placing = JobProcess::Placing::kNotYet;
    // The call's outputs that hold their new files (kOutputWritten).
    std::vector<std::string> written;
    // kUsageRecord.
    std::string usage_record;
  };
  CallReport report_;

  // Independent of the steps above:
  // Why the process failed its call, as far as it is known.
  util::Status failure_;
  // KillLocked sent its signal: before the socket ended, or after it.
  bool killed_ = false;
  // Stop told the process to leave: its end from then on is no failure.
  bool leaving_ = false;
  // From a cancel on: a process that has not ended by the deadline is
  // killed. Each word from it moves the deadline on, never beyond the limit.
  struct CancelTimes {
    Clock::time_point deadline;
    Clock::time_point limit;
  };
  std::optional<CancelTimes> cancel_;
  // What the writing thread has still to send: a cancel, and the latest
  // pause state when it differs from the one last sent.
  struct Outbox {
    bool cancel = false;
    bool paused_wanted = false;
    bool paused_sent = false;
    bool Empty() const { return !cancel && paused_wanted == paused_sent; }
    // Nothing to send, and the job never left paused.
    bool Clear() const { return !cancel && !paused_wanted && !paused_sent; }
    // The next message, taken from the box. A cancel goes first: with a
    // resume queued behind it, a paused job stops at its next step instead
    // of taking one more.
    MessageType Take(job_ipc::Writer* body) {
      if (cancel) {
        cancel = false;
        return MessageType::kCancelJob;
      }
      paused_sent = paused_wanted;
      job_ipc::WritePause(paused_sent, body);
      return MessageType::kPauseJob;
    }
  };
  Outbox outbox_;
  // Run once the process's exit is collected.
  std::function<void()> at_exit_;
  // The call's request went out: the writer may send what follows it.
  bool request_sent_ = false;
  // The process was never started (Spawn failed): its threads leave.
  bool abandoned_ = false;
  // The process's words (Handle), each a sign of progress.
  uint64_t words_ = 0;
  // Handshake gave up on it: it never answered its call.
  bool gave_up_ = false;
  // Started by Start, for its call (not ahead of it, not idle since an
  // earlier call).
  bool spawned_for_call_ = false;
  // What its answer held that was no message (ReadLoop).
  std::string malformed_answer_;
  // Its wait status, once its exit is collected.
  std::optional<int> exit_status_;
  // The kernel's out-of-memory kills as the process started (OomKillCounts).
  std::map<std::string, int64_t> oom_kills_at_start_;

  // The cancel of the job this call serves (JobCancel), until the call is
  // over; never locked under mutex_.
  std::weak_ptr<JobCancel> job_cancel_;
  uint64_t job_cancel_key_ = 0;
  void ForgetJobCancel() {
    if (const std::shared_ptr<JobCancel> job = job_cancel_.lock()) job->Forget(job_cancel_key_);
    job_cancel_.reset();
  }

  std::thread reader_;
  std::thread writer_;
};

JobProcess::JobProcess() : impl_(std::make_shared<Impl>()) {}

JobProcess::ShortCall::ShortCall() { IdleProcesses::Get().CallStarted(); }

JobProcess::ShortCall::~ShortCall() { IdleProcesses::Get().CallEnded(); }

std::unique_ptr<JobProcess> JobProcess::TakeStartedAhead(bool for_conversion) {
  // One that ended while idle is collected already (or within
  // milliseconds): let go here.
  while (std::unique_ptr<JobProcess> taken = IdleProcesses::Get().Take(
             for_conversion ? [](const JobProcess& idle) { return idle.impl_->Fresh(); }
                            : std::function<bool(const JobProcess&)>())) {
    if (taken->impl_->Alive()) return taken;
  }
  return std::make_unique<JobProcess>();
}

bool JobProcess::StartOneAhead() {
  if (!IdleProcesses::Get().Empty()) return false;
  auto next = std::make_unique<JobProcess>();
  if (!next->impl_->StartAhead().ok()) return false;
  // One kept meanwhile serves instead; this one leaves.
  IdleProcesses::Get().Keep(std::move(next), /*only_when_empty=*/true);
  return true;
}

pid_t JobProcess::StartedAheadYetToSweep() {
  return first_ahead_swept.load() ? 0 : first_ahead.load();
}

void JobProcess::AfterShortCall(std::unique_ptr<JobProcess> process) {
  if (process == nullptr) return;
  IdleProcesses::Get().NoteCallPeak(process->pid());
  // Not to be used again, or more than calls run at once: it leaves.
  if (process->impl_->ReadyForAnotherCall()) {
    IdleProcesses::Get().Keep(std::move(process), /*only_when_empty=*/false);
  }
}

JobProcess::~JobProcess() { impl_->Stop(); }
bool JobProcess::ReadyForAnotherCall() { return impl_->ReadyForAnotherCall(); }
util::Status JobProcess::Start(const std::string& request) {
  return impl_->Start(job_ipc::CallKind::kTranscode, request, CallContext::OfThisProcess());
}
util::Status JobProcess::Start(job_ipc::CallKind kind, const std::string& request) {
  return impl_->Start(kind, request, CallContext::OfThisProcess());
}
util::Status JobProcess::Start(job_ipc::CallKind kind, const std::string& request,
                               const CallContext& context) {
  return impl_->Start(kind, request, context);
}
std::string JobProcess::response() const { return impl_->response(); }
void JobProcess::AskForUsageRecord() { impl_->AskForUsageRecord(); }
std::string JobProcess::usage_record() const { return impl_->usage_record(); }
std::vector<std::string> JobProcess::OutputsWritten() const { return impl_->OutputsWritten(); }
bool JobProcess::OutputPlaced() const { return impl_->OutputPlaced(); }
JobProcess::Placing JobProcess::PlacingBegun() const { return impl_->PlacingBegun(); }
pid_t JobProcess::pid() const { return impl_->pid(); }
void JobProcess::Pause(bool paused) { impl_->Pause(paused); }
void JobProcess::Cancel() { impl_->Cancel(); }
double JobProcess::progress() const { return impl_->progress(); }
util::Status JobProcess::Wait() { return impl_->Wait(); }
bool JobProcess::ReportedItsEnd() const { return impl_->ReportedItsEnd(); }
void JobProcess::WhenExited(std::function<void()> action) { impl_->WhenExited(std::move(action)); }

void SetCancelLimitForTesting(std::chrono::milliseconds limit) {
  cancel_limit_for_testing_ms.store(limit.count());
}

void SetStallLimitForTesting(std::chrono::milliseconds limit) {
  stall_limit_for_testing_ms.store(limit.count());
}

util::Status JobProcess::Impl::Start(job_ipc::CallKind kind, const std::string& request,
                                     const CallContext& context) {
  kind_ = kind;
  // Started for a job: the job's cancel, at whatever stage, is this call's.
  if (const std::shared_ptr<JobCancel> job = JobCancel::OfThisThread()) {
    job_cancel_ = job;
    job_cancel_key_ = job->WhenCancelled([weak = weak_from_this()] {
      if (const std::shared_ptr<Impl> self = weak.lock()) self->Cancel();
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_) {
      return util::CancelledError(absl::StrCat("The ", job_ipc::CallKindName(kind), " was cancelled"));
    }
  }
  util::Status status;
  if (pid_ <= 0) {
    spawned_for_call_ = true;
    status = Spawn();
    if (!status.ok()) return status;
  }
  // A short call's process may take the memory left for that call and no
  // more: beyond it, it is refused memory rather than the kernel's killer
  // waking, which may take the host. A conversion's is not limited.
  LimitJobMemory(pid_, kind == job_ipc::CallKind::kTranscode ? UINT64_MAX
                                                            : IdleProcesses::Get().RoomForCall());
  // Its threads began with it (Spawn): nothing the call needs can fail to
  // start once the process has the request and may be doing its work.
  status = Handshake(request, context);
  // Short calls count a conversion's memory until its process has exited.
  if (status.ok() && kind == job_ipc::CallKind::kTranscode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ExitedLocked()) IdleProcesses::Get().ConversionStarted(pid_);
  }
  return status;
}

util::Status JobProcess::Impl::Spawn() {
  const std::string path = JobProcessPath();
  // Found as the module loaded, or never: the one road into the host
  // besides a program that cannot serve.
  const int missing = JobProgramHeld(path);
  if (JobProgramShortage(missing)) {
    return util::ResourceExhaustedError(StringPrintf("The %s cannot start: %s", noun(),
                                                     strerror(missing)));
  }
  if (missing != 0) {
    return util::UnavailableError(
        StringPrintf("The %s \"%s\" cannot be run: %s", noun(),
                     path.empty() ? job_ipc::kProgramFileName : path.c_str(), strerror(missing)));
  }
  path_ = path;
  const std::string unusable = ProgramUnusable(path_);
  if (!unusable.empty()) {
    return util::UnavailableError(StringPrintf("The %s \"%s\" is unusable: %s", noun(),
                                               path_.c_str(), unusable.c_str()));
  }
  // A shortage of the host's (descriptors, memory) fails the call: it is
  // no reason to parse the user's file in the host.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return util::ResourceExhaustedError(
        absl::StrCat("Failed to connect the ", noun(), ": ", strerror(errno)));
  }
  socket_ = sockets[0];
  FdOwner child_socket{sockets[1]};
  // Above the numbers the child's descriptors take, so that placing one
  // cannot overwrite another.
  FdOwner high_socket{fcntl(child_socket.fd, F_DUPFD_CLOEXEC, 10)};
  if (high_socket.fd < 0) {
    return util::ResourceExhaustedError(
        absl::StrCat("Failed to connect the ", noun(), ": ", strerror(errno)));
  }

  // The threads that serve the process start before it does: one the
  // system refuses (a task limit reached) then fails the call before
  // anything of it runs, and never leaves a process nobody collects. They
  // wait for the process (the reader) and for its call (the writer).
  static std::once_flag once;
  std::call_once(once, [] { atexit(NoteHostExit); });
  const auto abandon = [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  };
  try {
    // The thread that collects the process holds this object: it may
    // outlive the JobProcess (WhenExited).
    // Named as the process's own, not after the thread that starts them (a
    // preview session's worker, a pool thread), which they may outlive.
    reader_ = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "lathe_job_read");
      self->ReadLoop();
    });
    writer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "lathe_job_write");
      WriteLoop();
    });
  } catch (const std::system_error& e) {
    abandon();
    return util::ResourceExhaustedError(StringPrintf(
        "The %s cannot start: %s", noun(), RefusedCause("thread", e.code().value()).c_str()));
  }

  pid_t pid = -1;
  const int result =
      SpawnJobProgram(path_, std::to_string(getpid()), high_socket.fd, &pid);
  if (result != 0) {
    abandon();
    if (result == EAGAIN) {
      return util::ResourceExhaustedError(StringPrintf(
          "The %s cannot start: %s", noun(), RefusedCause("process", result).c_str()));
    }
    const std::string message = StringPrintf("Failed to start the %s \"%s\": %s", noun(),
                                             path_.c_str(), strerror(result));
    // The program itself is at fault (not executable, not a program for
    // this machine), until it has served: no later call would fare better.
    if ((result == ENOEXEC || result == EACCES || result == EPERM || result == ENOENT ||
         result == ELIBBAD || result == EISDIR || result == ENOTDIR || result == ELOOP) &&
        MarkProgramUnusable(path_, StringPrintf("it cannot be started: %s", strerror(result)))) {
      return util::UnavailableError(message);
    }
    // A shortage of the system's (memory, descriptors), or a program that
    // served and fails now: this call's failure alone.
    if (result == ENOMEM || result == EMFILE || result == ENFILE) {
      return util::ResourceExhaustedError(message);
    }
    return util::InternalError(message);
  }
  const std::map<std::string, int64_t> oom_kills = OomKillCounts(pid);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_ = pid;
    oom_kills_at_start_ = oom_kills;
    process_ = ProcessStep::kRunning;
  }
  changed_.notify_all();
  return util::OkStatus();
}

util::Status JobProcess::Impl::Handshake(const std::string& request,
                                         const CallContext& context) {
  job_ipc::RunJob run;
  // The process logs as the engine does, to the standard error it shares.
  run.min_log_level = FLAGS_minloglevel;
  run.verbosity = FLAGS_v;
  run.kind = kind_.load();
  run.request = request;
  run.folder = context.folder;
  run.umask = static_cast<uint32_t>(context.umask & 0777);
  run.sweep_first = started_ahead_ && run.kind == job_ipc::CallKind::kTranscode;
  run.usage_record = usage_record_wanted_.load();
  job_ipc::Writer out;
  job_ipc::WriteRunJob(run, &out);
  called_.store(true);
  std::string error;
  // The only message written on the caller's thread: nothing else is sent
  // before it, and the process reads it first.
  const bool sent = job_ipc::SendMessage(socket_, MessageType::kRunJob, out.data(), &error);
  std::unique_lock<std::mutex> lock(mutex_);
  request_sent_ = sent;
  if (sent) changed_.notify_all();
  AnswerWait waited = AnswerWait::kSettled;
  if (sent) {
    waited = AwaitAnswerLocked(&lock);
  } else {
    // A process that ended at once breaks the write before the reading
    // thread has seen the end; its exit names the cause better than the
    // broken pipe does.
    changed_.wait_for(lock, kExitStatusTimeout, [this] { return SocketEndedLocked(); });
  }
  const bool answered = call_ != CallStep::kUnanswered;
  if (!answered && cancel_) {
    // The destructor ends the process.
    return util::CancelledError(
        StringPrintf("The %s was cancelled before its process (%s, pid %d) answered",
                     job_ipc::CallKindName(kind_.load()), job_ipc::kProgramFileName, static_cast<int>(pid_)));
  }
  if (!answered) {
    std::string cause = "it did not answer";
    // Whether the program is at fault, and how to say so: a process the
    // engine did not kill that ended before it answered, of itself or by a
    // fault of its own (a broken install: a cut file, a missing library),
    // or one that did not answer though it could have. A SIGKILL is someone
    // else's (the kernel's, for memory), and a process taken from the idle
    // ones may have ended at any time since it was started.
    std::string unusable;
    // Still there, but of no use (stopped, asleep): not waited for again.
    bool stalled = false;
    if (SocketEndedLocked()) {
      changed_.wait_for(lock, kExitStatusTimeout, [this] { return ExitedLocked(); });
      cause = failure_.ok() ? std::string("it ended") : std::string(failure_.message());
      if (!malformed_answer_.empty()) {
        unusable = "it answered with a malformed message: " + malformed_answer_;
      } else if (ExitedLocked() && !killed_ && exit_status_.has_value()) {
        const int status = *exit_status_;
        const bool crashed = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL &&
                             WTERMSIG(status) != SIGTERM && WTERMSIG(status) != SIGINT &&
                             WTERMSIG(status) != SIGHUP;
        if (WIFEXITED(status) || crashed) unusable = absl::StrCat("before it answered, it ", DescribeExit(status));
      }
    } else if (!sent) {
      cause = error;
      stalled = true;
    } else if (waited == AnswerWait::kRanWithoutAnswer) {
      cause = StringPrintf("it used %lld s of processor time without answering",
                           static_cast<long long>(kAnswerTimeout.count()));
      unusable = cause;
      stalled = true;
    } else if (waited == AnswerWait::kStopped) {
      // Someone's signal or debugger, not the program's fault.
      cause = "it was stopped (by a signal or a debugger) before it answered";
      stalled = true;
    } else {
      cause = StringPrintf("it did not answer, nor run or wait to run, for %lld ms",
                           static_cast<long long>(AnswerSilence().count()));
      unusable = cause;
      stalled = true;
    }
    gave_up_ = true;
    // It has not begun the call and never will: ended now, so that what
    // follows (a settling, the next call's process) does not wait for it.
    if (stalled && !SocketEndedLocked()) {
      KillLocked("did not answer its call");
      WaitForKilledLocked(&lock, [this] { return ExitedLocked(); });
    }
    const bool ahead = !spawned_for_call_;
    lock.unlock();
    const std::string message = StringPrintf("The %s \"%s\" could not serve: %s", noun(),
                                             path_.c_str(), cause.c_str());
    // Only a program that has never served is at fault (MarkProgramUnusable
    // says whether it is): the calls then take the road into the host, as
    // without the program. Else the fault is this process's: it had not
    // begun the call (it answers before it does), so one idle since before
    // the call (it may have been killed or stopped meanwhile) makes way for
    // a new one, and one started for the call fails it, naming the cause.
    if ((!unusable.empty() && MarkProgramUnusable(path_, unusable)) || ahead) {
      return util::UnavailableError(message);
    }
    return stalled ? util::DeadlineExceededError(message) : util::InternalError(message);
  }
  if (reply_version_ != job_ipc::kProtocolVersion) {
    const std::string cause = StringPrintf("it belongs to another build (protocol %u, not %u)",
                                           reply_version_, job_ipc::kProtocolVersion);
    const bool ahead = !spawned_for_call_;
    lock.unlock();
    const std::string message =
        StringPrintf("The %s \"%s\" %s", noun(), path_.c_str(), cause.c_str());
    if (MarkProgramUnusable(path_, cause) || ahead) return util::UnavailableError(message);
    return util::InternalError(message);
  }
  lock.unlock();
  NoteProgramServed(path_);
  return util::OkStatus();
}

JobProcess::Impl::AnswerWait JobProcess::Impl::AwaitAnswerLocked(
    std::unique_lock<std::mutex>* lock) {
  const auto settled = [this] {
    return call_ != CallStep::kUnanswered || SocketEndedLocked() || cancel_.has_value();
  };
  const std::chrono::milliseconds silence = AnswerSilence();
  const auto every = std::clamp<std::chrono::milliseconds>(
      silence / 12, std::chrono::milliseconds(20), std::chrono::seconds(2));
  // Processor time, in clock ticks, beyond which a process that has not
  // answered never will.
  static const int64_t kTicksWithoutAnswer = sysconf(_SC_CLK_TCK) * kAnswerTimeout.count();
  Activity first;
  Activity mark;
  Clock::time_point moved = Clock::now();
  for (;;) {
    if (changed_.wait_for(*lock, every, settled)) return AnswerWait::kSettled;
    const pid_t pid = pid_;
    lock->unlock();
    const Activity now = ActivityOf(pid);
    lock->lock();
    if (settled()) return AnswerWait::kSettled;
    // A failed read is a missing sample, not a stuck process.
    if (!now.read) {
      moved = Clock::now();
      continue;
    }
    if (!first.read) first = now;
    if (now.ticks - first.ticks >= kTicksWithoutAnswer) return AnswerWait::kRanWithoutAnswer;
    // Running, or waiting for a processor (a quota's throttle shows so), or
    // it ran since the last look: slow, not stuck.
    if (now.state == 'R' || (mark.read && now.ticks > mark.ticks)) moved = Clock::now();
    mark = now;
    if (Clock::now() - moved >= silence) {
      return now.state == 'T' || now.state == 't' ? AnswerWait::kStopped : AnswerWait::kSilent;
    }
  }
}

void JobProcess::Impl::Pause(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.paused_wanted = paused;
  }
  changed_.notify_all();
}

void JobProcess::Impl::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_) return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point limit = now + CancelLimit();
    cancel_ = CancelTimes{std::min(now + kCancelSilence, limit), limit};
    outbox_.cancel = true;
  }
  changed_.notify_all();
}

void JobProcess::Impl::WriteLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Nothing goes out before the call's request (Handshake), which the
    // process reads first.
    changed_.wait(lock, [this] {
      return leaving_ || abandoned_ || SocketEndedLocked() || (request_sent_ && !outbox_.Empty());
    });
    if (leaving_ || abandoned_ || SocketEndedLocked()) return;
    job_ipc::Writer body;
    const MessageType type = outbox_.Take(&body);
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

util::Status JobProcess::Impl::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ended = [this] { return call_ == CallStep::kEnded || SocketEndedLocked(); };
  WatchForProgressLocked(&lock, ended);
  // Every word from the process moves the deadline on (Handle), up to the
  // cancel's limit.
  while (!ended() && cancel_) {
    const Clock::time_point deadline = cancel_->deadline;
    if (changed_.wait_until(lock, deadline, ended)) break;
    if (cancel_->deadline != deadline) continue;
    if (deadline >= cancel_->limit) {
      KillLocked(StringPrintf("has not ended %lld ms after the cancel",
                              static_cast<long long>(CancelLimit().count()))
                     .c_str());
    } else {
      KillLocked(StringPrintf("has been silent for %lld s since the cancel or its last word",
                              static_cast<long long>(kCancelSilence.count()))
                     .c_str());
    }
    // Its socket ends with it. One the kernel cannot end at once (held by a
    // share that does not answer) keeps the socket open until it can; the
    // job ends all the same, and its output is the caller's to remove once
    // the process has exited (WhenExited).
    WaitForKilledLocked(&lock, ended);
    break;
  }
  if (call_ == CallStep::kEnded) return report_.result;
  if (report_.placed) {
    // Killed or dead after its output took the name: what it had left to
    // do was clean-up, which the sweep does.
    if (!failure_.ok()) LOG(WARNING) << failure_.message() << " after its output took its name";
    return util::OkStatus();
  }
  if (cancel_) {
    // Killed above, or ended of itself meanwhile: either way the job is over
    // as the user asked.
    if (SocketEndedLocked() && !failure_.ok()) {
      LOG(INFO) << "After the cancel: " << failure_.message();
    }
    if (!SocketEndedLocked()) {
      LOG(WARNING) << "The " << noun() << " " << pid_
                   << " has not exited since it was killed; its exit is awaited in the background";
    }
    return util::CancelledError(StringPrintf("The %s (%s, pid %d) was cancelled", noun(),
                                             job_ipc::kProgramFileName, static_cast<int>(pid_)));
  }
  return FailureLocked(&lock);
}

void JobProcess::Impl::WatchForProgressLocked(std::unique_lock<std::mutex>* lock,
                                              const std::function<bool()>& ended) {
  const std::chrono::milliseconds limit = StallLimit();
  // Progress is work done: a word from the process (a conversion's words
  // follow its frames), or bytes read or written. Processor time is not:
  // a decoder or parser that loops on its file uses it without end. A call
  // that only reads works on what it read without a word for long (a
  // decode, a calibration): its processor time keeps it from being taken
  // for stuck, up to a bound of processor time spent without work.
  const bool reads = job_ipc::OnlyReads(kind_.load());
  const std::chrono::milliseconds spin_limit = ReadingCallCpuLimit(kind_.load());
  static const int64_t kTicksPerSecond = sysconf(_SC_CLK_TCK);
  const int64_t spin_ticks = std::max<int64_t>(1, spin_limit.count() * kTicksPerSecond / 1000);
  // Several looks within the bounds, none so often that it costs anything.
  const auto every = std::clamp<std::chrono::milliseconds>(
      (reads ? std::min(limit, spin_limit) : limit) / 12, std::chrono::milliseconds(50),
      std::chrono::seconds(5));
  // What counts as a move: above what the idle threads of a stuck process
  // still do (a lease's renewal writes a few bytes every few seconds).
  constexpr int64_t kTicks = 2;
  constexpr int64_t kBytes = 4096;
  Activity mark;
  // The processor time at the last work seen.
  Activity worked;
  uint64_t words = words_;
  Clock::time_point moved = Clock::now();
  for (;;) {
    if (changed_.wait_for(*lock, every, [&] { return ended() || cancel_.has_value(); })) return;
    // A paused job makes no progress, as the user asked.
    const bool paused = outbox_.paused_wanted || outbox_.paused_sent;
    const pid_t pid = pid_;
    lock->unlock();
    const Activity now = ActivityOf(pid);
    lock->lock();
    if (ended() || cancel_) return;
    const bool work = paused || words != words_ || !now.read || !mark.read ||
                      now.bytes - mark.bytes >= kBytes;
    if (work || !worked.read) worked = now;
    if (work || (reads && now.ticks - mark.ticks >= kTicks)) {
      mark = now;
      words = words_;
      moved = Clock::now();
      if (!reads || now.ticks - worked.ticks < spin_ticks) continue;
      // A reader that loops on its file.
      if (failure_.ok()) {
        failure_ = util::DeadlineExceededError(StringPrintf(
            "The %s (%s, pid %d) used %lld s of processor time without reading, writing or "
            "saying anything; it was ended",
            noun(), job_ipc::kProgramFileName, static_cast<int>(pid_),
            static_cast<long long>((now.ticks - worked.ticks) / kTicksPerSecond)));
      }
      KillLocked("used the processor without any progress");
      WaitForKilledLocked(lock, ended);
      return;
    }
    if (Clock::now() - moved < limit) continue;
    const char* why = now.state == 'T' || now.state == 't'
                          ? "it was stopped (by a signal or a debugger)"
                      : now.state == 'D' ? "it waited on storage that does not answer"
                      : now.ticks - mark.ticks >= kTicks
                          ? "it used the processor, but read, wrote and converted nothing"
                          : "it neither computed, nor read or wrote";
    if (failure_.ok()) {
      failure_ = util::DeadlineExceededError(StringPrintf(
          "The %s (%s, pid %d) made no progress for %lld s (%s); it was ended",
          noun(), job_ipc::kProgramFileName, static_cast<int>(pid_),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
          why));
    }
    KillLocked("made no progress");
    // As after a cancel's kill: one the kernel holds does not hold the call.
    WaitForKilledLocked(lock, ended);
    return;
  }
}

bool JobProcess::Impl::ReadyForAnotherCall() {
  // The next call is another caller's.
  ForgetJobCancel();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a short call that reported its end and nothing else: any doubt
  // (killed, cancelled, paused, broken, gone, a failure seen) and it leaves.
  if (kind_.load() == job_ipc::CallKind::kTranscode || process_ != ProcessStep::kRunning ||
      call_ != CallStep::kEnded || killed_ || leaving_ || cancel_ || !outbox_.Clear() ||
      !failure_.ok() || at_exit_ || reply_version_ != job_ipc::kProtocolVersion) {
    return false;
  }
  call_ = CallStep::kUnanswered;
  request_sent_ = false;
  report_ = CallReport();
  usage_record_wanted_.store(false);
  progress_.store(0.0);
  return true;
}

bool JobProcess::Impl::Alive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !SocketEndedLocked() && !killed_;
}

std::vector<std::string> JobProcess::Impl::OutputsWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_.written;
}

std::string JobProcess::Impl::response() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_.response;
}

std::string JobProcess::Impl::usage_record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_.usage_record;
}

bool JobProcess::Impl::OutputPlaced() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_.placed;
}

JobProcess::Placing JobProcess::Impl::PlacingBegun() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_.placing;
}

bool JobProcess::Impl::ReportedItsEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_ == CallStep::kEnded;
}

void JobProcess::Impl::WhenExited(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (process_ == ProcessStep::kRunning || process_ == ProcessStep::kSocketEnded) {
      at_exit_ = std::move(action);
      return;
    }
  }
  if (action) action();
}

void JobProcess::Impl::KillLocked(const char* why) {
  if (process_ == ProcessStep::kNotStarted || ExitedLocked() || killed_) return;
  LOG(WARNING) << "The " << noun() << " " << pid_ << " " << why << "; killing it";
  kill(pid_, SIGKILL);
  killed_ = true;
}

void JobProcess::Impl::WaitForKilledLocked(std::unique_lock<std::mutex>* lock,
                                           const std::function<bool()>& ended) {
  const Clock::time_point until = Clock::now() + kKilledExitWait;
  int held = 0;
  while (Clock::now() < until) {
    if (changed_.wait_for(*lock, kKilledLook, ended)) return;
    // Not collected while its socket is open (the reading thread collects
    // it after the end): the id is still its own.
    const pid_t pid = pid_;
    lock->unlock();
    const bool in_storage = HeldByTheKernel(pid);
    lock->lock();
    if (ended()) return;
    held = in_storage ? held + 1 : 0;
    if (held >= kKilledHeldLooks) {
      LOG(WARNING) << "The " << noun() << " " << pid_
                   << " was killed while it waited on storage that does not answer; the job "
                   << "does not wait for it";
      return;
    }
  }
}

void JobProcess::Impl::Stop() {
  ForgetJobCancel();
  bool collected = true;
  bool quiet_collect = false;
  if (pid_ > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    leaving_ = true;
    // Before the shutdown below, which ends the socket at this end too.
    const bool socket_ended = SocketEndedLocked();
    changed_.notify_all();
    // The process reads the end of the stream and leaves; a write waiting
    // on a process that does not read fails at once, and so does the read
    // of one that cannot close its socket (killed, held by the kernel).
    shutdown(socket_, SHUT_RDWR);
    // A cancelled job's process gets no longer than the cancel allows, and
    // one that reported its job's end has nothing left to do: one that does
    // not leave at once has a thread the kernel holds (on a share that
    // stopped answering), and the job is not held for it.
    const bool ended = call_ == CallStep::kEnded;
    Clock::time_point deadline = Clock::now() + (ended ? kDoneLeaveTimeout : kLeaveTimeout);
    if (cancel_) deadline = std::min(deadline, cancel_->deadline);
    // Given a call it never answered (Handshake gave up on it): it has not
    // begun the call, and will not read the socket's end either.
    if (gave_up_) deadline = Clock::now();
    const bool killed_before = killed_;
    if (ended && !ExitedLocked() && !cancel_ &&
        kind_.load() != job_ipc::CallKind::kTranscode) {
      // It reported its end and leaves at the socket's end: its exit (the
      // teardown of its memory, milliseconds) is collected by the reading
      // thread, and the call need not wait for it. One that does not leave
      // is killed there.
      quiet_collect = true;
    } else if (!changed_.wait_until(lock, deadline, [this] { return ExitedLocked(); })) {
      KillLocked("did not leave");
      // Collected within milliseconds once its socket has ended; one the
      // kernel holds (its socket still open) Wait has waited for already.
      if (!killed_before || socket_ended) {
        changed_.wait_for(lock, call_ == CallStep::kEnded ? kDoneLeaveTimeout : kKilledExitWait,
                          [this] { return ExitedLocked(); });
      }
    }
    collected = ExitedLocked();
  }
  if (writer_.joinable()) writer_.join();
  if (collected) {
    if (reader_.joinable()) reader_.join();
    return;
  }
  KeepThisModuleLoaded();
  if (quiet_collect) {
    if (reader_.joinable()) reader_.detach();
    return;
  }
  // Held by the kernel: the reading thread collects it whenever it exits,
  // and runs what WhenExited left for then, with this object in its hands.
  LOG(WARNING) << "The " << noun() << " " << pid_
               << " was killed and has not exited; it is collected when it does";
  if (reader_.joinable()) reader_.detach();
}

void JobProcess::Impl::ReadLoop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return abandoned_ || process_ != ProcessStep::kNotStarted; });
    if (abandoned_) return;
  }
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
  // Nonsense for an answer: the program is at fault, unless it has served
  // (MarkProgramUnusable). Nonsense later is the call's failure alone (its
  // file may have led the process astray).
  bool garbled_answer = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = ProcessStep::kSocketEnded;
    if (!malformed.empty() && !leaving_) {
      garbled_answer = call_ == CallStep::kUnanswered && called_.load();
      if (garbled_answer) malformed_answer_ = malformed;
      // A process that speaks nonsense is of no further use. Not collected
      // yet, so the id is still its own.
      kill(pid_, SIGKILL);
      if (failure_.ok()) {
        failure_ = util::InternalError(StringPrintf(
            "The %s (%s, pid %d) sent a malformed message: %s", noun(),
            job_ipc::kProgramFileName, static_cast<int>(pid_), malformed.c_str()));
      }
    }
  }
  changed_.notify_all();
  if (garbled_answer) MarkProgramUnusable(path_, "it answered with a malformed message: " + malformed);
  // Wait for the exit without collecting it: until it is collected, below
  // and under the lock, a kill from Stop cannot reach a reused process id.
  siginfo_t info;
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Read while its entry in /proc still stands: the control groups it
  // ended in.
  const std::map<std::string, int64_t> oom_kills = OomKillCounts(pid_);
  // A host that began to exit meanwhile tears down what the rest needs; the
  // process goes with it anyway. The lock makes an exit wait for the rest.
  absl::MutexLock exit_lock(&exit_mutex);
  if (host_exiting) return;
  std::function<void()> at_exit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    process_ = ProcessStep::kExited;
    if (reaped == pid_) exit_status_ = status;
    IdleProcesses::Get().ConversionEnded(pid_);
    // The process leaves of itself once it has reported its job's end
    // (after a while, when this end does not close the socket); before
    // that, and before it was told to leave, an end is a failure.
    if (!leaving_ && call_ != CallStep::kEnded && failure_.ok()) {
      failure_ = util::InternalError(StringPrintf(
          "The %s (%s, pid %d) ended unexpectedly: it %s", noun(),
          job_ipc::kProgramFileName, static_cast<int>(pid_),
          reaped == pid_ ? DescribeExit(status).c_str() : "ended"));
      // A kill nobody here asked for: most often the kernel's, for memory
      // (a cgroup's limit, a sandbox's, the system's).
      if (reaped == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && !killed_) {
        const bool counted = OomKillBetween(oom_kills_at_start_, oom_kills);
        failure_ = util::Status(
            failure_.error_space(), failure_.code(),
            absl::StrCat(failure_.message(),
                         counted ? ": it ran out of memory (the kernel counted an "
                                   "out-of-memory kill meanwhile)"
                                 : ", which the engine did not send: possibly out of memory"));
      }
    }
    at_exit = std::move(at_exit_);
    changed_.notify_all();
  }
  if (at_exit) at_exit();
}

bool JobProcess::Impl::Handle(MessageType type, const std::string& body) {
  {
    // After the cancel, any word shows the process at work.
    std::lock_guard<std::mutex> lock(mutex_);
    ++words_;
    if (cancel_) {
      cancel_->deadline =
          std::min(std::max(cancel_->deadline, Clock::now() + kCancelSilence), cancel_->limit);
    }
  }
  job_ipc::Reader in(body);
  switch (type) {
    case MessageType::kOpened: {
      uint32_t version = 0;
      if (!job_ipc::ReadOpened(&in, &version)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ != CallStep::kUnanswered) return false;
      call_ = CallStep::kRunning;
      reply_version_ = version;
      break;
    }
    case MessageType::kSweepStarted: {
      std::lock_guard<std::mutex> lock(mutex_);
      // Its first word, once.
      if (words_ != 1 || !in.AtEnd()) return false;
      if (first_ahead_) first_ahead_swept.store(true);
      break;
    }
    case MessageType::kJobProgress: {
      double progress = 0;
      if (!job_ipc::ReadProgress(&in, &progress)) return false;
      progress_.store(progress);
      return true;
    }
    case MessageType::kUsedProcessorTime: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ == CallStep::kUnanswered || !in.AtEnd()) return false;
      break;
    }
    case MessageType::kOutputPlaced: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ != CallStep::kRunning || !in.AtEnd()) return false;
      report_.placed = true;
      break;
    }
    case MessageType::kPlacing: {
      const uint32_t whole = in.U32();
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ != CallStep::kRunning || !in.AtEnd() || whole > 1 ||
          kind_.load() != job_ipc::CallKind::kTranscode) {
        return false;
      }
      report_.placing = whole == 1 ? JobProcess::Placing::kWhole : JobProcess::Placing::kPartOnly;
      break;
    }
    case MessageType::kOutputWritten: {
      std::string output;
      if (!job_ipc::ReadOutputWritten(&in, &output)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ != CallStep::kRunning || kind_.load() == job_ipc::CallKind::kTranscode) {
        return false;
      }
      report_.written.push_back(std::move(output));
      break;
    }
    case MessageType::kUsageRecord: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ != CallStep::kRunning || !usage_record_wanted_.load()) return false;
      report_.usage_record = body;
      break;
    }
    case MessageType::kJobDone: {
      util::Status result;
      std::string response;
      if (!job_ipc::ReadDone(&in, &result, &response)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (call_ != CallStep::kRunning) return false;
      call_ = CallStep::kEnded;
      report_.result = result;
      report_.response = std::move(response);
      break;
    }
    default:
      return false;
  }
  changed_.notify_all();
  return true;
}

util::Status JobProcess::Impl::FailureLocked(std::unique_lock<std::mutex>* lock) {
  if (process_ == ProcessStep::kSocketEnded) {
    changed_.wait_for(*lock, kExitStatusTimeout, [this] { return ExitedLocked(); });
  }
  if (!failure_.ok()) return failure_;
  if (SocketEndedLocked()) {
    return util::InternalError(StringPrintf("The %s (%s, pid %d) ended", noun(),
                                            job_ipc::kProgramFileName, static_cast<int>(pid_)));
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
