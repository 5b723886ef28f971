// "dioptra_lathe_job": the process in which the engine runs a call that
// writes the user's media whole (a conversion, or short calls one after
// another: a metadata injection, a photo split, merge or conversion, or a
// call that only reads: a photo's or a video's information, a calibration,
// a preview session's previews, the movie boxes of a file an injection
// rewrites in place), away from the host's process and its forks
// (see job_process.h; the wire is job_process_protocol.h's), the user's
// files included: their checks, the temporary files, their placement and
// records. The engine starts it with the socket on descriptor 3 and its own
// process id as the one argument; or with kSweepArgument alone, to sweep the
// files ended processes left and exit; or with kSettleArgument and the id of
// an ended job process, to settle what that one left first (telling the
// engine on descriptor 3 which outputs then hold its files), then sweep.
//
// Once the call's output holds its name it says so (kOutputPlaced; each of
// a short call's outputs also by itself, kOutputWritten, the moment its
// commit renames or copies it into place): the call has completed from then
// on, whatever becomes of this process.
//
// It ends with the engine: the kernel kills it when the engine's thread that
// started it ends. Once a conversion is over it reports the job's status and
// leaves: when the engine closes the socket, or after kLeaveTimeout when the
// engine does not, and at once when the job could not be made. An engine
// that closes the socket early cancels the job. After a short call it
// reports the call's end and waits for the engine's next short call, or the
// socket's end to leave; between two calls it holds nothing of the user's
// files (each call lets its outputs' folders go, and its working folder).
// Each call runs in its caller's working folder and with its caller's mask
// (CallContext), which the engine sends with it.
//
// From a cancel on, it tells the engine whenever it is closing its output
// (kUsedProcessorTime), so that the engine tells a slow close (a big output
// on a busy machine) from a stuck one and kills the stuck at once, the slow
// only at the cancel's limit. Processor time counts as closing only in a
// job at work: one that reached its next frame since the cancel (it sees
// the cancel there and closes), or made progress shortly before it. A
// decoder that loops on its input uses the processor without end but never
// reaches a frame: it says nothing and is killed.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fork_excluded_memory.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "thread/task_pool.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/writer_wait.h"
#include "vr/pelton/editor/ffmpeg/codec_threads.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/editor/util/dioptra_transcoder.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/job_process_protocol.h"
#include "vr/pelton/editor/util/media_calls.h"

namespace vr_pelton {
namespace lathe {
namespace {

using job_ipc::kSocketFd;
using job_ipc::Message;
using job_ipc::MessageType;

// After the job, the engine closes the socket at once; this bounds the wait.
constexpr auto kLeaveTimeout = std::chrono::seconds(10);
// How often, after a cancel, the process looks at the processor time it has
// used: several looks within the silence after which the engine kills it.
constexpr auto kUsedTimeInterval = std::chrono::milliseconds(250);
// Processor time between two looks that shows the job at work, above what
// idle threads (timed waits, a thread pool's spin before it sleeps) use.
constexpr int64_t kUsedTimeCpuNs = 1000000;
// A job whose last frame came this long before the cancel is not
// taken to be at work by its processor time alone: a frame of the biggest
// output on a core shared with a dozen busy processes comes well within it.
constexpr int64_t kRecentWorkNs = int64_t{15} * 1000000000;
// Bytes read or written between two looks that show the job at work (its
// output being finished), above a lease's renewal.
constexpr int64_t kWorkBytes = 4096;

std::mutex send_mutex;

// From the job's, the commands' and the processor-time reports' threads,
// one whole message at a time. The log goes to the standard error shared
// with the engine.
bool Send(MessageType type, const std::string& body) {
  std::lock_guard<std::mutex> lock(send_mutex);
  std::string error;
  return job_ipc::SendMessage(kSocketFd, type, body, &error);
}

struct State {
  std::mutex mu;
  std::condition_variable changed;
  bool cancelled = false;
  bool socket_ended = false;
  // The cancel came (set before the job hears of it).
  std::atomic<bool> cancel_came{false};
  // The clock (CLOCK_MONOTONIC, ns) at the job's last frame (its progress
  // listener runs before each); 0 before the first.
  std::atomic<int64_t> last_frame_ns{0};
  // A frame began after the cancel came: the job has seen it and closes.
  std::atomic<bool> frame_after_cancel{false};
};

int64_t CpuNs(clockid_t clock) {
  timespec now;
  if (clock_gettime(clock, &now) != 0) return 0;
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Bytes this process has read and written, any way, as the kernel counts
// them (-1 where it cannot be read). Its own read of the count adds less
// than kWorkBytes.
int64_t BytesMoved() {
  const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t got;
  while ((got = read(fd, text, sizeof(text) - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  int64_t total = 0;
  for (const char* key : {"rchar:", "wchar:"}) {
    const char* at = strstr(text, key);
    if (at == nullptr) return -1;
    total += std::strtoll(at + strlen(key), nullptr, 10);
  }
  return total;
}

// From the cancel until the socket ends: kUsedProcessorTime whenever the
// process read or wrote since the last look, or, this thread aside, used
// processor time while at work (it reached a frame since the cancel, or
// within kRecentWorkNs of a frame before it): a close that a busy machine
// slows down still gets some of a core between two looks. A stopped process
// says nothing, nor does one whose threads all wait (on a read from a share
// that no longer answers, on an open of a pipe nobody reads), nor a decoder
// that loops.
void ReportProcessorTime(State* state) {
  std::unique_lock<std::mutex> lock(state->mu);
  state->changed.wait(lock, [state] { return state->cancelled || state->socket_ended; });
  const int64_t cancelled_at = CpuNs(CLOCK_MONOTONIC);
  const int64_t last_frame = state->last_frame_ns.load();
  // Made progress shortly before the cancel: its processor time is its
  // work (a frame in the making), until it reaches the next one.
  const bool recent = last_frame > 0 && cancelled_at - last_frame < kRecentWorkNs;
  int64_t last = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - CpuNs(CLOCK_THREAD_CPUTIME_ID);
  int64_t bytes = BytesMoved();
  while (!state->socket_ended) {
    state->changed.wait_for(lock, kUsedTimeInterval);
    const int64_t used = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - CpuNs(CLOCK_THREAD_CPUTIME_ID);
    const bool used_some = used - last >= kUsedTimeCpuNs;
    last = used;
    const int64_t moved = BytesMoved();
    const bool wrote = moved >= 0 && bytes >= 0 && moved - bytes >= kWorkBytes;
    bytes = moved;
    const bool at_work = state->frame_after_cancel.load() ||
                         (recent && CpuNs(CLOCK_MONOTONIC) - cancelled_at < kRecentWorkNs);
    if (!wrote && !(used_some && at_work)) continue;
    lock.unlock();
    Send(MessageType::kUsedProcessorTime, std::string());
    lock.lock();
  }
}

// Pause, resume and cancel from the engine, until the socket ends; an end
// before the job's is the engine giving up on it. A cancel is answered at
// once, and the processor-time reports start. A cancelled job closes its output:
// no pause holds it any more, or it would fall silent and be killed.
void ReadCommands(DioptraTranscoder* job, State* state) {
  bool cancelled = false;
  bool paused_now = false;
  for (;;) {
    Message message;
    std::string error;
    bool understood = false;
    if (job_ipc::ReceiveMessage(kSocketFd, &message, &error) == job_ipc::Received::kMessage) {
      job_ipc::Reader in(message.body);
      if (message.type == MessageType::kPauseJob) {
        bool paused = false;
        understood = job_ipc::ReadPause(&in, &paused);
        if (understood && !cancelled) {
          job->Pause(paused);
          paused_now = paused;
        }
      } else if (message.type == MessageType::kCancelJob) {
        understood = in.AtEnd();
        if (understood && !cancelled) {
          cancelled = true;
          // A paused job waits at a frame, where it sees the cancel at once.
          if (paused_now) state->frame_after_cancel.store(true);
          state->cancel_came.store(true);
          job->Cancel();
          job->Pause(false);
          Send(MessageType::kUsedProcessorTime, std::string());
          std::lock_guard<std::mutex> lock(state->mu);
          state->cancelled = true;
          state->changed.notify_all();
        }
      }
    }
    if (!understood) break;
  }
  job->Cancel();
  // A paused job must see the cancel.
  job->Pause(false);
  std::lock_guard<std::mutex> lock(state->mu);
  state->socket_ended = true;
  state->changed.notify_all();
}

void SayPlaced() { Send(MessageType::kOutputPlaced, std::string()); }

void SayWritten(const std::string& output) {
  job_ipc::Writer out;
  job_ipc::WriteOutputWritten(output, &out);
  Send(MessageType::kOutputWritten, out.data());
}

// A call other than a conversion: nothing to pause or cancel, so nothing to
// read once it runs. `*serve_more`: the process may take the engine's next
// short call, unless the work raised an exception (a photo that ran the
// memory out may have left anything behind).
int RunMediaCallHere(const job_ipc::RunJob& run, bool* serve_more) {
  LOG(INFO) << "The job process runs a " << job_ipc::CallKindName(run.kind);
  std::string response;
  bool returned = false;
  // An exception from the work is the call's answer, as it is in the
  // engine's own process.
  const util::Status status = util::RunCatching(job_ipc::CallKindName(run.kind), [&] {
    util::Status result = RunMediaCall(run.kind, run.request, SayWritten, SayPlaced, &response);
    returned = true;
    return result;
  });
  job_ipc::Writer done;
  job_ipc::WriteDone(status, response, &done);
  const bool sent = Send(MessageType::kJobDone, done.data());
  *serve_more = sent && returned;
  // What the call's photos took goes back to the system while this
  // process waits for the next call; a preview session's next request
  // follows at once and reuses its buffers (an idle session's process
  // gives them back in WaitForNextCall).
  if (*serve_more && run.kind != job_ipc::CallKind::kFramePreview) malloc_trim(0);
  return sent ? 0 : 1;
}

// Between two short calls: the big buffers a call freed are kept for the
// next (a burst of photos reuses them) only while calls follow closely; a
// process idle for kIdleReleaseMs gives them back, and what the heap holds
// free, so that an idle host does not hold a photo's worth of memory per
// idle process for its life.
constexpr int kIdleReleaseMs = 3000;

void WaitForNextCall() {
  pollfd socket{job_ipc::kSocketFd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&socket, 1, kIdleReleaseMs);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) return;
  ReleaseForkExcludedIdle();
  malloc_trim(0);
}

// `*serve_more`: the process may take the engine's next short call.
int Run(const std::string& body, bool* serve_more) {
  *serve_more = false;
  job_ipc::Reader in(body);
  job_ipc::RunJob run;
  const bool understood = job_ipc::ReadRunJob(&in, &run);
  // Tell the engine which build this is; one of another build stops here.
  job_ipc::Writer opened;
  job_ipc::WriteOpened(&opened);
  if (!Send(MessageType::kOpened, opened.data())) return 1;
  if (!understood || run.version != job_ipc::kProtocolVersion) return 1;
  FLAGS_minloglevel = run.min_log_level;
  FLAGS_v = run.verbosity;
  RouteFfmpegLogToEngineLog();
  // Forked before the call's folder and mask are taken: the sweep may
  // outlive the call, and a working folder it held would keep a share from
  // being unmounted. Only a process that has run no call yet is asked to,
  // so no thread but the one that collects its first sweep lives here to
  // hold a lock across the fork.
  if (run.sweep_first) StartSweep();
  // The call's paths and new files as its caller meant them, whatever
  // folder and mask the host had when it started this process, or has now.
  EnterCallContext(CallContext{run.folder, static_cast<mode_t>(run.umask)});
  // What the host would otherwise read of the user's videos on its
  // JavaScript thread.
  if (run.usage_record) {
    Send(MessageType::kUsageRecord, LogUtil::UsageRecordOf(run.kind, run.request));
  }
  if (run.kind != job_ipc::CallKind::kTranscode) {
    const int code = RunMediaCallHere(run, serve_more);
    // Between two calls the process holds nothing of the user's: not even
    // a working folder, which would keep a share from being unmounted.
    if (*serve_more && chdir("/") != 0) *serve_more = false;
    return code;
  }
  // The conversion is this process's only work; its warp leaves the codecs
  // their cores, unless the user chose the warp's thread count.
  if (getenv("HL_NUM_THREADS") == nullptr) TaskPool::Get().SetThreads(vr_pelton::WarpThreads());

  util::Status status;
  AddTranscodeJobRequest request;
  std::unique_ptr<DioptraTranscoder> job;
  if (!request.ParseFromString(run.request)) {
    status = util::InternalError("The conversion process received a malformed request");
  } else {
    util::StatusOr<std::unique_ptr<DioptraTranscoder>> made = MakeTranscodeJob(request);
    status = made.status();
    if (made.ok()) job = std::move(made).value();
  }

  // The threads below may outlive this function until the process exits:
  // their state is never freed.
  State* const state = new State;
  std::thread commands;
  double last = -1.0;
  // Threads the system refuses (a task limit reached) fail the conversion
  // with that cause before it begins: without the commands' thread no cancel
  // would reach it.
  if (job != nullptr) {
    DioptraTranscoder* const running = job.get();
    status = util::StartThread("The conversion", [running, state] { ReadCommands(running, state); },
                               &commands);
  }
  if (status.ok() && job != nullptr) {
    std::thread reports;
    status = util::StartThread("The conversion", [state] { ReportProcessorTime(state); }, &reports);
    if (reports.joinable()) reports.detach();
  }
  if (status.ok() && job != nullptr) {
    // Every change, as it happens: a pause or cancel the engine sends on
    // seeing a progress then lands near it, as it would in its own process.
    auto report = [&last, state](double progress) {
      state->last_frame_ns.store(CpuNs(CLOCK_MONOTONIC));
      if (state->cancel_came.load()) state->frame_after_cancel.store(true);
      if (progress == last) return;
      last = progress;
      job_ipc::Writer out;
      job_ipc::WriteProgress(progress, &out);
      Send(MessageType::kJobProgress, out.data());
    };
    job->SetProgressListener(report);
    job->SetPlacingListener([](bool whole) {
      job_ipc::Writer out;
      out.U32(whole ? 1 : 0);
      Send(MessageType::kPlacing, out.data());
    });
    status = job->RunInThisProcess(SayPlaced);
    report(job->GetProgress());
  }
  // The job has closed its output and placed or removed it, also a failed
  // or cancelled one's, before it returned: the engine may publish the end.
  job_ipc::Writer done;
  job_ipc::WriteDone(status, std::string(), &done);
  const bool sent = Send(MessageType::kJobDone, done.data());
  if (commands.joinable()) {
    std::unique_lock<std::mutex> lock(state->mu);
    if (sent) state->changed.wait_for(lock, kLeaveTimeout, [state] { return state->socket_ended; });
  }
  // The command thread may still hold the job; the process ends without
  // taking either apart.
  job.release();
  if (commands.joinable()) commands.detach();
  return sent ? 0 : 1;
}

// The settling mode: the records the ended job process `pid_text` left,
// settled before the engine answers for its job, and the outputs that then
// hold its finished files told on kSocketFd. The engine waits for them a
// while, never for the sweep that follows.
void SettleForEngine(const char* pid_text) {
  char* end = nullptr;
  const long pid = std::strtol(pid_text, &end, 10);
  if (end != pid_text && *end == '\0' && pid > 0) {
    for (const std::string& output :
         dioptra::SettleRecordsOfEndedProcess(static_cast<pid_t>(pid), std::chrono::minutes(1))) {
      if (!dioptra::WriteAll(job_ipc::kSocketFd, output.c_str(), output.size() + 1)) break;
    }
  }
  close(job_ipc::kSocketFd);
}

// The sweep modes, which the engine starts and never waits for, so that a
// leftover on a share that stopped answering holds this process alone:
// kSweepArgument sweeps; kSettleArgument and a process id settles what that
// one left first (SettleForEngine). The engine's process id follows: what
// they log reaches its standard error while it lives. Returns for any other
// argument.
void SweepModes(int argc, char** argv) {
  const char* argument = argv[1];
  const size_t settle_length = sizeof(job_ipc::kSettleArgument) - 1;
  const bool settle = std::strncmp(argument, job_ipc::kSettleArgument, settle_length) == 0;
  if (!settle && std::strcmp(argument, job_ipc::kSweepArgument) != 0) return;
  ShareStderrWithEngine(argc == 3 ? static_cast<pid_t>(std::strtol(argv[2], nullptr, 10)) : 0);
  LetGoOfStderrWithEngine();
  // The engine may have stopped reading what the settling tells.
  signal(SIGPIPE, SIG_IGN);
  if (settle) SettleForEngine(argument + settle_length);
  SweepAndExit();
}

// Raises this process's oom_score_adj above the value it inherited from
// the host (JobProcessOomScore), as the host did just past the exec; never
// lowers it (which would need a privilege, and would put the host first).
// Any process may raise its own; where the file cannot be read or written
// the score stays as it is.
void RaiseOomScore() {
  const int fd = open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  char text[16] = {};
  ssize_t got;
  while ((got = read(fd, text, sizeof(text) - 1)) < 0 && errno == EINTR) {
  }
  char* end = nullptr;
  const long inherited = got > 0 ? std::strtol(text, &end, 10) : 0;
  const long raised = JobProcessOomScore(static_cast<int>(inherited));
  if (got > 0 && end != text && inherited < raised) {
    const int length = std::snprintf(text, sizeof(text), "%ld", raised);
    if (pwrite(fd, text, static_cast<size_t>(length), 0) < 0) {
      PLOG(WARNING) << "Cannot raise the job process's out-of-memory score";
    }
  }
  close(fd);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton

int main(int argc, char** argv) {
  namespace job_ipc = vr_pelton::lathe::job_ipc;
  // First of all: memory may run out at any moment of the job.
  vr_pelton::lathe::RaiseOomScore();
  if (argc == 2 || argc == 3) vr_pelton::lathe::SweepModes(argc, argv);
  // Each job sweeps what ended processes left: first thing, before the
  // engine's death can end this process (AttachToEngine asks for that), so
  // that a host that exits right after its load, which started this one
  // ahead, still has its leftovers swept.
  bool swept = false;
  if (argc == 2) {
    vr_pelton::lathe::MarkThisProcessTheJobProgram();
    vr_pelton::lathe::ShareStderrWithEngine(static_cast<pid_t>(std::strtol(argv[1], nullptr, 10)));
    swept = vr_pelton::lathe::StartSweep();
  }
  const int attached = job_ipc::AttachToEngine(argc, argv);
  if (attached != 0) return attached;
  // A host that exits before it hears this sweeps in this process's place.
  if (swept) vr_pelton::lathe::Send(job_ipc::MessageType::kSweepStarted, std::string());
  // What this process leaves when it dies is its engine's to settle.
  dioptra::SetRecordEngine(getppid());
  // A call that waits for another writer of its output (up to minutes) is
  // not one that hangs: the engine hears of it.
  dioptra::SetWaitHeartbeat(
      [] { vr_pelton::lathe::Send(job_ipc::MessageType::kUsedProcessorTime, std::string()); });
  // One call, or short calls one after another for as long as the engine
  // sends them; an end of the socket between two is the engine's leave.
  int code = 1;
  for (bool first = true;; first = false) {
    if (!first) vr_pelton::lathe::WaitForNextCall();
    job_ipc::Message message;
    std::string error;
    const job_ipc::Received got = job_ipc::ReceiveMessage(job_ipc::kSocketFd, &message, &error);
    if (got == job_ipc::Received::kEnd && !first) break;
    if (got != job_ipc::Received::kMessage || message.type != job_ipc::MessageType::kRunJob) {
      code = 1;
      break;
    }
    bool serve_more = false;
    code = vr_pelton::lathe::Run(message.body, &serve_more);
    if (!serve_more) break;
  }
  std::fflush(stderr);
  // Neither the job nor the libraries' threads need an orderly end.
  _exit(code);
}
