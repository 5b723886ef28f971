// The engine's end of the job process ("dioptra_lathe_job", installed beside
// the engine's module), in which each call that writes the user's media runs
// whole, one process per call (a short call's may serve the next short
// call): a conversion (decoding, the frame processor,
// encoding, the camera-motion track and the spherical metadata), a metadata
// injection, a photo split, merge or conversion. Nothing of the host's then
// opens the user's files: a share that stops answering holds that process
// alone, never the host's exit, and the user's JPEG, XMP and MP4 files are
// parsed outside the host. The engine lives inside the desktop shell's Node
// process, and
// every child that process starts begins as a fork of it; with the
// conversion's threads and buffers in the host, each fork write-protects
// the memory they write and interrupts them with copy-on-write faults, for
// as long as the host keeps spawning. In a process of its own the
// conversion is untouched by the host's forks.
//
// The process is spawned from the program's file as the module found it at
// its load (held by a descriptor since: deleted or replaced on disk, it
// starts the same), with its socket and the host's
// standard error and nothing else of the host's, in a process group of its
// own (a terminal's Ctrl-C to the host's group does not reach it), and ends
// with the engine's thread that started it (the kernel's parent-death
// signal). The job is sent as its kind and request (job_process_protocol.h);
// pause, resume and cancel follow as messages, progress comes back a few
// times a second, a word once the output holds its name, and the job's
// status and response once at its end. A process that dies after its
// output took its name has completed its call (its clean-up is the
// sweep's). UnavailableError (the caller then runs the call in its own
// process) means only that the program cannot serve: it was not found at
// the load, or it is at fault (ProgramUnusable: it ends, crashes, sleeps or
// answers nonsense before any of its processes has answered a call), and
// then no call waits for it again. Once one has answered, a process that
// is killed, stopped or crashes before it answers fails its own call
// naming the cause (DeadlineExceededError for one stopped or silent,
// InternalError for one that ended), and the next call gets a new process;
// the same for a process idle since before the call is UnavailableError
// with its pid() set: a new one serves the call. A slow one (a
// machine short of processor time) is waited for as long as it runs or
// waits to run. Where the system refuses a new process or thread (a task
// limit reached), or the host is short of descriptors or memory for it:
// ResourceExhaustedError, before anything of the call was
// sent. One that dies after its answer fails the job with the cause ("... was
// killed by signal 9 ...", a kill the engine did not send naming memory as
// the likely cause). One that makes no progress for a minute (no reads or
// writes, no word: stopped by a signal or a debugger, waiting on a share
// that no longer answers, or a decoder that loops, since processor time
// alone is no progress) is killed, and its job fails naming that
// (DeadlineExceededError); a paused job is never so ended, nor a slow one
// whose counters move. A call that only reads may decode without a word
// for long: its processor time is taken for progress, up to a minute of it
// without any read or write (a calibration: 20 minutes), after which it is
// killed as a parser that loops on its file. A cancel ends the job whatever the process does,
// and the same way however busy the machine is: the process answers it and
// keeps saying it used processor time while it closes its output; one that
// falls silent for a few seconds (stopped, or stuck in a read from a share
// that no longer answers), or still has not ended a minute after the cancel
// (its writes failing and retried for ever), is killed, and the job ends
// cancelled within seconds of the kill. A slow close is never killed before
// that minute. A killed process the kernel cannot end at once (waiting on a
// share that does not answer) does not hold the job: its exit is awaited in
// the background, and what it may still write into is left to a sweep once
// it has exited (WhenExited, StartSweep).
//
//   JobProcess process;
//   util::Status status = process.Start(request.SerializeAsString());
//   if (status.ok()) status = process.Wait();
#ifndef VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_
#define VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/files/file_io.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/util/job_process_protocol.h"

namespace vr_pelton {
namespace lathe {

// What the caller's process means by a call at the moment it makes it: the
// folder its relative paths start from and the mask its new files get.
// Taken on the caller's thread as the call is made: the call itself runs
// later (a photo call on the API's pool, a job when the queue reaches it),
// in a job process that served other callers before, or in the host on a
// thread of its own (RunInCallContext). Node's worker threads share the
// process's folder and mask: they are the process's.
struct CallContext {
  // Absolute; empty where the working folder has no path any more (it was
  // removed): relative paths then name nothing, as they do for the caller.
  std::string folder;
  mode_t umask = 022;
  // The working folder itself, held from the call: a call that runs later
  // follows it through a rename or a move, as a job follows its output's
  // folder, and never takes a new folder made at its old path for it. One
  // descriptor for all the calls made in one folder (so many calls queued
  // use up none of the host's descriptors). Null where it could not be held
  // (the folder is then known by `folder` alone).
  std::shared_ptr<const dioptra::HeldPath> held;

  // This process's, now. The mask is read from the kernel's report, which
  // changes nothing, not even for a moment (another thread may be making a
  // file meanwhile); only where there is none is it set and set back.
  static CallContext OfThisProcess();
  // The context of the call this thread serves (ScopedCallContext), else
  // OfThisProcess().
  static CallContext OfCaller();

  // The context as the call made in it runs now, `inputs` and `outputs`
  // being the call's paths as the user gave them: `folder` is the path the
  // held folder has now (confirmed to be that folder). Where that folder no
  // longer exists (removed since the call, or before it) or cannot be
  // reached, a relative path of the call names nothing: FILE_READ_ERROR
  // (FILE_WRITE_ERROR for an output) naming the first such path and the
  // folder. A call whose paths are all absolute runs whatever became of it.
  util::StatusOr<CallContext> Now(const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs) const;
};

// The working folders the calls made so far and not yet ended hold.
size_t HeldWorkingFoldersForTesting();

// For its life, the thread that makes it serves a call made in `context`
// (CallContext::OfCaller).
class ScopedCallContext {
 public:
  explicit ScopedCallContext(const CallContext& context);
  ~ScopedCallContext();
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

 private:
  const CallContext* earlier_;
  const CallContext context_;
};

// Makes the working folder and mask of this thread's file-system state
// `context`'s: the job process's, which serves one call at a time, or a
// thread's that has one of its own (RunInCallContext), which enters the
// held folder itself. A folder that cannot be entered any more (removed or
// renamed since the call) leaves it in a removed folder, where relative
// paths name nothing: never in another folder, whose same-named file a
// relative output would replace.
void EnterCallContext(const CallContext& context);

// Runs `work` on a thread whose working folder and mask are `context`'s
// alone, the rest of this process's untouched: a call served in the host
// (where no job process can start) finds and makes its files as its caller
// meant them, as one served by a job process does. Threads `work` starts
// share them. An exception from `work` is rethrown here.
util::Status RunInCallContext(const CallContext& context,
                              const std::function<util::Status()>& work);

class JobProcess {
 public:
  // Nothing runs until Start; Pause and Cancel may come before it.
  JobProcess();
  // Ends the process: it sees the end of its socket and leaves (a job still
  // running is cancelled), or is killed when it does not within seconds (a
  // cancelled one when the cancel's time is up). Returns once the process
  // has exited and been collected, or, for one killed that has not exited
  // seconds later, at once: its exit is then collected in the background;
  // so is that of a short call's process (not a conversion's) that
  // reported its end.
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  // Processes for short calls (not conversions) are kept idle for the next
  // call: the program's own start (loading its libraries) would otherwise be
  // most of a short call's time. An idle one is started ahead, or served a
  // short call that ended cleanly (it reported its end, nothing else went
  // wrong); there are no more idle ones than the most short calls that ran
  // at once (each counted by a ShortCall), and of those beyond the two used
  // last, each ends once it has been idle for some seconds: a burst of calls
  // leaves no crowd of processes behind for the host's life. Each ends with the thread that
  // started it (the parent-death signal): start and give back from threads
  // that live as long as the engine (the job manager's worker, the API's
  // pool). Idle ones end with the host, which waits for none of them.
  class ShortCall {
   public:
    ShortCall();
    ~ShortCall();
    ShortCall(const ShortCall&) = delete;
    ShortCall& operator=(const ShortCall&) = delete;
  };
  // An idle process, when there is one still alive, else a new JobProcess.
  // One that ended meanwhile fails Start as UnavailableError with its pid()
  // set; a new JobProcess then serves. A conversion's (`for_conversion`) is
  // one that has served no call yet (the one started ahead at the load);
  // the process leaves after it, as a conversion's does.
  static std::unique_ptr<JobProcess> TakeStartedAhead(bool for_conversion = false);
  // Starts one for the next call, unless one is idle; after a call, so
  // that its start does not compete with the call. True when one was
  // started (its start sweeps, as every job program's does).
  static bool StartOneAhead();
  // The first process started ahead (the one at the load) while it has not
  // said that it forked its sweep (kSweepStarted); 0 once it has, or where
  // none started. It ends with the host, which may exit before it got that
  // far (SweepAtExitInPlaceOfAhead).
  static pid_t StartedAheadYetToSweep();
  // After the short call `process` served: kept idle for the next when its
  // call ended cleanly and there is room, else ended (as the destructor
  // does, without waiting for its exit).
  static void AfterShortCall(std::unique_ptr<JobProcess> process);

  // For a caller that keeps the process for calls of its own (a preview
  // session's): after a short call, readies it for the next when its call
  // ended cleanly (as AfterShortCall does before keeping one idle); false,
  // nothing changed, for any other, which is then to be ended.
  bool ReadyForAnotherCall();

  // Once only: starts the process and hands it `request`, the serialized
  // request of a call of `kind` (job_ipc::CallKind); the call starts at once.
  // Waits for the process's answer: for as long as the process runs or
  // waits to run (up to half a minute of its processor time), and up to
  // half a minute once it does neither; a Cancel before or meanwhile ends
  // the wait: CancelledError. Without a kind: a conversion.
  // The call runs in `context` (without one: this process's, now).
  util::Status Start(job_ipc::CallKind kind, const std::string& request,
                     const CallContext& context);
  util::Status Start(job_ipc::CallKind kind, const std::string& request);
  util::Status Start(const std::string& request);

  // -1 before Start.
  pid_t pid() const;

  // From any thread, and they never wait for the process: the message goes
  // out on a thread of this object's own, so that a process that does not
  // read (stopped by a signal or a debugger, its cgroup frozen) holds back
  // no caller. Pause and resume not yet sent collapse to the latest. After a
  // Cancel, Wait kills a process that has said nothing for a few seconds,
  // or has not ended a minute after the cancel (the destructor one that has
  // not left by then).
  void Pause(bool paused);
  void Cancel();
  // The job's progress, 0 to 1, as last reported.
  double progress() const;

  // Waits for the job's end: its status, or the failure of its process; a
  // cancelled status when the job was cancelled and the process did not
  // report an end (it was killed, or died meanwhile); OK for a process that
  // ended any way after it said its output holds its name; a
  // DeadlineExceededError naming the cause once the process made no
  // progress for a minute (it is killed then). After a kill it
  // waits no more than two seconds for the process to go, whether or not
  // it has.
  util::Status Wait();

  // The call's serialized response as the process reported it at its end
  // (empty before, and for a call whose response is its status).
  std::string response() const;

  // Before Start: the process is to read the facts of the call's input
  // videos for its usage event and say them before the call's work starts
  // (the host then never reads them itself).
  void AskForUsageRecord();
  // The call's serialized usage record as the process said it (empty
  // before, and where it was not asked for or did not say it).
  std::string usage_record() const;

  // The process said its output holds its name.
  bool OutputPlaced() const;

  // What the process said it began to put in place (kPlacing): nothing
  // yet, what it wrote of a job that did not complete, or a whole video.
  enum class Placing { kNotYet, kPartOnly, kWhole };
  Placing PlacingBegun() const;

  // A short call's outputs that the process said hold their new files, as
  // the user named them, in order: for a call that failed after some.
  std::vector<std::string> OutputsWritten() const;

  // The process reported the job's end, which it does once its output is
  // closed. False for one killed or dead before that: its output may be
  // anything, and may still be written until the process has exited.
  bool ReportedItsEnd() const;

  // Runs `action` once the process has exited and been collected: at once
  // when it has (or never started), else on the thread that collects it,
  // which may outlive this object. Not run when the host process is
  // exiting meanwhile. One action; a later call replaces an earlier one.
  void WhenExited(std::function<void()> action);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// Starts a sweep of the files that ended processes left (file_records.h),
// which nothing here waits for: neither the load, nor the exit, nor a job or
// its answer; a share that stops answering holds the sweep alone. How it
// runs is decided here alone, by where it starts:
// - in the job program (MarkThisProcessTheJobProgram), a fork of it, made
//   before it starts any thread: never killed with the job process (which
//   is killed when it does not leave at once), it ends with its sweep;
// - in the engine, the job program's sweep mode (SweepAndExit), a process
//   of its own, which outlives a host that exits at once; where that
//   program cannot be started or is unusable (ProgramUnusable: the in-host
//   fallback), a detached thread of the engine, which such a share holds
//   for as long as it does not answer.
// True where it started in a process of its own (forked, or the program).
bool StartSweep();

// The host, as it exits: where the process it started ahead at its load
// has not said that it forked its sweep (StartedAheadYetToSweep), and runs
// the job program itself, the program's sweep mode, which outlives the
// host; else nothing. Never in the host's own process, whose end has begun.
void SweepAtExitInPlaceOfAhead();

// At the host's exit: the hidden partial files of the conversions the exit
// ends are removed once their processes are gone, by settling processes
// that outlive the host (none where the job program cannot start).
void SettleAtExitWhatJobsLeave();

// The job program, at its start and before it starts any thread: from then
// on this process's sweeps are forks of it (StartSweep).
void MarkThisProcessTheJobProgram();

// The job program, first thing, while `engine` is its parent: from then on
// it does not end with the engine (which starts a job process so) until it
// asks for that again, and shares the engine's standard error. A sweep (SweepAndExit) or a settling, which may outlive
// the engine, logs there only until the engine has exited: then nothing of
// the engine's holds the host's standard streams. One whose engine is not
// known, or gone already, logs nowhere.
void ShareStderrWithEngine(pid_t engine);

// The sweep itself, in a process that does nothing else: sweeps, then
// exits. It may outlive the host and whatever read the host's standard
// error: a log line then must not end it midway.
[[noreturn]] void SweepAndExit();

// The settling and sweep modes: what they log reaches the engine's
// standard error only while the engine lives (ShareStderrWithEngine).
void LetGoOfStderrWithEngine();

// For a job whose process ended without reporting the job's end (killed,
// or dead), before the engine answers for it: once the process has exited
// (waited for two seconds), what it left (a copy over its output that it
// cut, its temporary files) is settled as a sweep settles it, in the job
// program's settling mode, which then sweeps the rest; that is waited for
// up to a minute. Returns the outputs, as the records name them, that then
// hold the files the job had finished: its call completed. Empty where
// neither is known in time (a share that stops answering holds the
// process, or the settling), the rest then left to the sweep. A job that
// was `cancelled` is settled alike: a copy over its output that had begun
// is finished, and its answer says so; but its answer waits only while the
// settling moves, never for storage that stopped answering. `*unsettled`
// (unless null) tells where the answer did not wait for the settling to
// end: what the process left (a copy over an output cut short, an earlier
// file moved aside) is settled later, and the record keeps it until then.
std::vector<std::string> SettleAfterDeadJob(JobProcess* process, bool cancelled,
                                            bool* unsettled = nullptr);

// The answer's words for a cancelled conversion whose output's storage
// stopped answering before what its process left was settled (`names`: its
// outputs, quoted): what the names hold and may hold until the storage
// answers, in the user's words, as far as its process got (`placing`).
std::string CancelledOnStalledStorage(const std::string& names, JobProcess::Placing placing);

// Tests only: how long after a cancel a process that keeps reporting is
// killed (zero: the default again, a minute). A Node test's host shortens it
// with DIOPTRA_LATHE_TEST_CANCEL_LIMIT_MS (milliseconds, below a minute).
void SetCancelLimitForTesting(std::chrono::milliseconds limit);

// Tests only: how long a call's process may make no progress (use no
// processor time, read or write nothing, say nothing) before it is ended and
// its call fails (zero: the default again, a minute). A Node test's host in
// the tests' build shortens it with DIOPTRA_LATHE_TEST_STALL_LIMIT_MS
// (util/files/test_seams.h).
void SetStallLimitForTesting(std::chrono::milliseconds limit);

// Tests only: how much processor time a call that only reads may spend
// without reading, writing or saying anything before its process is ended
// (zero: the default again). A Node test's host in the tests' build
// shortens it with DIOPTRA_LATHE_TEST_READING_CPU_LIMIT_MS.
void SetReadingCallCpuLimitForTesting(std::chrono::milliseconds limit);

// Tests only: how long a process given a call may neither answer nor run
// (nor wait to run) before it is given up and its program taken for
// unusable (zero: the default again, half a minute). A Node test's host in
// the tests' build shortens it with DIOPTRA_LATHE_TEST_ANSWER_SILENCE_MS.
void SetAnswerSilenceForTesting(std::chrono::milliseconds silence);

// Where the job process's executable is: beside the shared module (or the
// executable) that holds this code where it was as it loaded, never a path
// from a request or the environment.
std::string JobProcessPath();

// The out-of-memory score (oom_score_adj) of a job process whose host's is
// `host`: one the kernel kills before the host, whatever the two hold.
int JobProcessOomScore(int host);

// Tests only: the executable to start instead (empty: the default again),
// which no earlier failure marks unusable, nor an earlier call as one that
// served; each is held anew as first started.
void SetJobProcessPathForTesting(const std::string& path);

// Why the job program at `path` is unusable (empty while it is not): it
// could not be started (not a program for this machine), ended before it
// answered a call (cut, a library missing), answered what it should not, or
// did not answer though it had the means (it slept, or used half a minute
// of processor time, instead). Set by the first such failure, for the
// host's life: later calls do not wait for it (JobProcess::Start fails at
// once, UnavailableError) and sweeps run in the engine. Never once one of
// its processes has answered a call: it can serve, and what befalls one
// process later is that process's call's failure alone.
std::string ProgramUnusable(const std::string& path);
// Marks it so, logging `cause` once, and starts the sweep the program's
// start would have made, in the engine: true. False, nothing done, for a
// program that has served.
bool MarkProgramUnusable(const std::string& path, const std::string& cause);

// The GLIBC_TUNABLES variable the job process starts with, from the host's
// own (empty when it has none): the host's settings, with the job process's
// malloc defaults added for each tunable the host leaves unset.
std::string JobProcessTunables(const std::string& host_tunables);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_
