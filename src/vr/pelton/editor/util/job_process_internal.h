// What the parts of the engine's end of the job process (job_process.h)
// share. Not for use outside them.
#ifndef VR_PELTON_EDITOR_UTIL_JOB_PROCESS_INTERNAL_H_
#define VR_PELTON_EDITOR_UTIL_JOB_PROCESS_INTERNAL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/strings/string_view.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/util/job_process_protocol.h"

namespace vr_pelton {
namespace lathe {

// Runs `work` on a thread nothing waits for, which may outlive whatever
// loaded this module. False, logged with `what` could not be done, where no
// thread can start (a task limit).
bool StartDetached(const std::string& what, std::function<void()> work);

using util::RefusedCause;

// Starts the job program at `path` with `argument`, /dev/null for input and
// output, the host's standard error for what it logs and what a dying
// program prints, `socket` (unless -1) as its descriptor kSocketFd, and
// nothing else of the host's. An empty signal mask, whatever the starting
// thread had, and default handling of the signals the host ignores for
// reasons of its own; the program ignores SIGPIPE and SIGXFSZ again itself,
// so that a write fails with an error instead of killing the job
// (AttachToEngine). It leads a process group of its own: a terminal sends
// Ctrl-C (and Ctrl-\, Ctrl-Z) to its foreground group, the host's, and a
// host that handles the signal and goes on must find its job still running.
// A job process (no `engine` given) ends with the thread that started it
// (the parent-death signal, set before the program's first instruction): a
// program that never asks for that itself, a broken install's, does not
// outlive the host. A sweep or a settling (told its `engine`) is to outlive
// it. Its out-of-memory score is raised (JobProcessOomScore) as soon as
// its exec has given it memory of its own. 0, or the error that kept it
// from starting (the exec's among them).
// The program is started from its file as it was first asked for
// (JobProgramHeld), whatever `path` holds by now.
int SpawnJobProgram(const std::string& path, const std::string& argument, int socket,
                    pid_t* pid, const std::string& engine = std::string());

// The job program at `path`, found and held by a descriptor the first time
// it is asked for (the module's load), for the host's life: 0, and its
// file's status into `*file` (unless null), where it was; else why not (an
// errno: missing, not executable), which stays the answer. Deleting or
// replacing the file since changes neither. A shortage of the host's
// (JobProgramShortage: descriptors, memory) is no answer: asked again later.
int JobProgramHeld(const std::string& path, struct stat* file = nullptr);
bool JobProgramShortage(int error);

// The one way a sweep or a settle starts; nothing here waits for it.
// `work` is what it does, `mode` the job program's argument for the same
// (kSweepArgument, or kSettleArgument and a process id), `what` its name
// for the log. It runs:
// - in the job program (MarkThisProcessTheJobProgram), in a fork of it,
//   made before it starts any thread. A thread of that process would do,
//   as far as the job and its exit go, but the process is killed when it
//   does not leave at once (its sweep held by a share, or a cancel), and a
//   sweep killed midway leaves the file it was settling for some later
//   start, while a sweep of the engine's own that met the record locked by
//   this one has passed it by;
// - in the engine, in the job program started in `mode`, a process of its
//   own collected whenever it ends, which tells on `tell` (unless -1);
// - where that program cannot be started (the in-host fallback), on a
//   detached thread of the engine, with a warning (none where it is
//   unusable: ProgramUnusable said why once): a share that stops
//   answering holds that thread for as long as it does not answer.
// True where it runs in a process of its own that was handed `tell`; that
// process into `*started` then (unless null), and null there otherwise.
class SweepProcess;
bool StartSweepOrSettle(const std::string& mode, int tell, const std::string& what,
                        const std::function<void()>& work,
                        std::shared_ptr<SweepProcess>* started = nullptr);

// The whole text of a small kernel file (/proc, a cgroup's) into `text`,
// read with plain read() calls: false, and `text` empty, where it cannot be
// opened or read whole. Under memory pressure the kernel may refuse a read
// (ENOMEM); that is a missing value, never an exception: watching a process
// must not fail its call.
bool ReadKernelFile(const std::string& path, std::string* text);

// The number after `key` (a whole word, then blanks) on the first line of
// `text` that starts with it: "key value" files (memory.stat, vmstat,
// memory.events) and "Key:   value kB" ones (/proc/<pid>/status). -1 where
// there is none.
int64_t KernelFileValue(absl::string_view text, absl::string_view key);

// Out-of-memory kills as the kernel counts them, where this process can read
// them: the system's, and those of each memory control group from `pid`'s up
// to the root (cgroup v2 and v1), by the file that holds each count. `root`
// is prefixed to /proc and /sys (tests point it at a tree of their own).
std::map<std::string, int64_t> OomKillCounts(pid_t pid, const std::string& root = "");

// Whether the kernel counted an out-of-memory kill between `before` and
// `after` (OomKillCounts).
bool OomKillBetween(const std::map<std::string, int64_t>& before,
                    const std::map<std::string, int64_t>& after);

// What a process's own counters show of its work (ActivityOf).
struct Activity {
  // The sample was taken; false where /proc could not be read (the process
  // gone, or the kernel short of memory): no sample, which the stall watch
  // never counts against the process.
  bool read = false;
  char state = '?';
  // Processor time, in clock ticks; bytes read and written, any way.
  int64_t ticks = 0;
  int64_t bytes = 0;
};

// From /proc (under `root`, as OomKillCounts): its state, its processor
// time and its reads and writes.
Activity ActivityOf(pid_t pid, const std::string& root = "");

// Whether a thread of the process `pid` (under `root`, as OomKillCounts)
// waits where no signal reaches it (state D): in a request to storage, a
// killed one there held until that storage answers.
bool HeldByTheKernel(pid_t pid, const std::string& root = "");
// How much processor time a call of `kind` that only reads
// (job_ipc::OnlyReads) may spend without any work (reading or writing, a
// word) before its process is taken for looping on its file and ended: far
// above what the biggest file's decode, or a calibration, spends between
// two reads (SetReadingCallCpuLimitForTesting).
std::chrono::milliseconds ReadingCallCpuLimit(job_ipc::CallKind kind);

// A sweeping or settling process StartSweepOrSettle started, which it
// collects (waitpid) once it has ended, on a thread of its own. Its id is
// its own until then, and a collection waits for a look in progress: a
// look never reads a process that took the id after it. No pidfd needed,
// so any kernel will do.
class SweepProcess {
 public:
  explicit SweepProcess(pid_t pid) : pid_(pid) {}
  SweepProcess(const SweepProcess&) = delete;
  SweepProcess& operator=(const SweepProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Its counters (ActivityOf), as long as it has not ended; no sample
  // (`read` false) once it has.
  Activity Look();

  // Waits for its end, then collects it: on one thread only, the one
  // StartSweepOrSettle starts for that.
  void CollectWhenEnded();

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool ended_ = false;
};

// Tests only: no program is taken for unusable any more
// (SetJobProcessPathForTesting).
void ForgetUnusableProgramForTesting();

// How a process ended, from its wait status, for messages.
std::string DescribeExit(int status);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_PROCESS_INTERNAL_H_
