// Starting a sweep of what ended processes left, or the settling of what a
// dead job process left: in a process of its own wherever one can start.
#include "vr/pelton/editor/util/job_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_records.h"
#include "util/files/writer_wait.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/editor/util/job_process_internal.h"

namespace vr_pelton {
namespace lathe {

namespace {

// Set once, before the job program starts any thread.
std::atomic<bool> this_is_the_job_program{false};

// The engine whose standard error this process shares, as a pidfd
// (ShareStderrWithEngine); -1 where it has gone already, or is not known.
int engine_pidfd = -1;

// Collects the sweeping (or settling) process `pid` whenever it ends, on a
// thread nothing waits for: a sweep that a share holds holds only that
// thread. Once the job process that forked it has ended, whoever inherits
// it collects it. The process, for its starter to look at.
std::shared_ptr<SweepProcess> CollectWhenItEnds(pid_t pid) {
  auto process = std::make_shared<SweepProcess>(pid);
  StartDetached("wait for the sweep of files left by ended processes",
                [process] { process->CollectWhenEnded(); });
  return process;
}

// The end of a process that sweeps and does nothing else: it may outlive
// the host and whatever read the host's standard error, and a log line then
// must not end it midway.
[[noreturn]] void WorkAndExit(const std::function<void()>& work) {
  // The job's socket is not this process's: no word goes there.
  dioptra::SetWaitHeartbeat(nullptr);
  LetGoOfStderrWithEngine();
  signal(SIGPIPE, SIG_IGN);
  // A sweep forked from a job answers to no engine.
  dioptra::SetRecordEngine(0);
  work();
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

Activity SweepProcess::Look() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return Activity();
  return ActivityOf(pid_);
}

void SweepProcess::CollectWhenEnded() {
  // Its end waited for without collecting it: until it is collected, below
  // and under the lock, its id cannot go to another process.
  siginfo_t info;
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool StartSweepOrSettle(const std::string& mode, int tell, const std::string& what,
                        const std::function<void()>& work,
                        std::shared_ptr<SweepProcess>* started) {
  if (started != nullptr) started->reset();
  if (this_is_the_job_program.load() && tell < 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Nothing of the engine's: the socket held here would keep the engine
      // from seeing the job process's end. Only the engine's pidfd stays (in
      // the socket's place), to tell when its standard error is to go.
      if (engine_pidfd >= 0 && dup2(engine_pidfd, job_ipc::kSocketFd) == job_ipc::kSocketFd) {
        engine_pidfd = job_ipc::kSocketFd;
        closefrom(job_ipc::kSocketFd + 1);
      } else {
        engine_pidfd = -1;
        closefrom(job_ipc::kSocketFd);
      }
      WorkAndExit(work);
    }
    if (pid > 0) {
      std::shared_ptr<SweepProcess> process = CollectWhenItEnds(pid);
      if (started != nullptr) *started = std::move(process);
      return true;
    }
    PLOG(WARNING) << "Cannot start " << what;
    return false;
  }
  const std::string path = JobProcessPath();
  // The installed program, beside the module, as the load found it.
  int result = JobProgramHeld(path);
  // Said once, when it was found so.
  if (result == 0 && !ProgramUnusable(path).empty()) {
    StartDetached("start the " + what, work);
    return false;
  }
  pid_t pid = -1;
  if (result == 0) {
    // It names this process, whose standard error it logs to while it lives.
    result = SpawnJobProgram(path, mode, tell, &pid, std::to_string(getpid()));
  }
  if (result == 0) {
    std::shared_ptr<SweepProcess> process = CollectWhenItEnds(pid);
    if (started != nullptr) *started = std::move(process);
    return true;
  }
  LOG(WARNING) << "The " << what << " runs in the engine's own process: the program \""
               << (path.empty() ? job_ipc::kProgramFileName : path.c_str())
               << "\" cannot be started: " << strerror(result);
  StartDetached("start the " + what, work);
  return false;
}

void MarkThisProcessTheJobProgram() { this_is_the_job_program.store(true); }

// A sweep or a settling may outlive the host by a minute (a share's
// lease), and a parent that reads the host's output would wait for it.
void LetGoOfStderrWithEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int pidfd = engine_pidfd;
    auto let_go = [] {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, 2);
        close(null);
      }
    };
    if (pidfd < 0) {
      let_go();
      return;
    }
    try {
      std::thread([pidfd, let_go] {
        pollfd ended{pidfd, POLLIN, 0};
        while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        std::fflush(stderr);
        let_go();
      }).detach();
    } catch (const std::system_error&) {
      let_go();
    }
  });
}

void ShareStderrWithEngine(pid_t engine) {
  // The engine starts a job process to end with it (SpawnJobProgram), but
  // the job is to live until it has forked its first sweep, for a host that
  // exits right after its load; it asks for the death signal again as it
  // attaches.
  prctl(PR_SET_PDEATHSIG, 0);
  if (engine <= 0) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, engine, 0));
  if (pidfd < 0) return;
  // Still this process's parent once the pidfd is open: the pidfd names the
  // engine, not a process that took its id after it ended.
  if (getppid() != engine) {
    close(pidfd);
    return;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  engine_pidfd = pidfd;
}

void SweepAndExit() { WorkAndExit(dioptra::SweepRecordedFiles); }

bool StartSweep() {
  return StartSweepOrSettle(job_ipc::kSweepArgument, -1, "sweep of files left by ended processes",
                            dioptra::SweepRecordedFiles);
}

void SweepAtExitInPlaceOfAhead() {
  const pid_t ahead = JobProcess::StartedAheadYetToSweep();
  if (ahead <= 0) return;
  const std::string path = JobProcessPath();
  struct stat program;
  if (path.empty() || !ProgramUnusable(path).empty() || JobProgramHeld(path, &program) != 0) return;
  // Only where `ahead` runs the program itself (its spawn returned once it
  // had): one that runs anything else (a broken install's program, which
  // never gets as far as to say so) must not outlive the host, nor may a
  // sweep it would start.
  struct stat running;
  if (stat(("/proc/" + std::to_string(ahead) + "/exe").c_str(), &running) != 0 ||
      running.st_dev != program.st_dev || running.st_ino != program.st_ino) {
    return;
  }
  pid_t pid = -1;
  // Collected by whatever takes it over once the host is gone.
  SpawnJobProgram(path, job_ipc::kSweepArgument, -1, &pid, std::to_string(getpid()));
}

void SettleAtExitWhatJobsLeave() {
  const std::vector<pid_t> running = IdleProcesses::Get().Conversions();
  if (running.empty()) return;
  const std::string path = JobProcessPath();
  // The program held since the load, whatever an update did to its file.
  struct stat program;
  if (path.empty() || !ProgramUnusable(path).empty() || JobProgramHeld(path, &program) != 0) return;
  for (const pid_t pid : running) {
    // Its settling waits for the record the job process holds, which the
    // process lets go of once the host's end has killed it: its hidden
    // partial file is removed then, by a process that outlives the host
    // (collected by whatever takes it over), so that the exit waits for
    // nothing, whatever the output's storage does.
    pid_t settling = -1;
    SpawnJobProgram(path, job_ipc::kSettleArgument + std::to_string(static_cast<long>(pid)), -1,
                    &settling, std::to_string(getpid()));
  }
}

}  // namespace lathe
}  // namespace vr_pelton
