// The engine's end of the job process ("dioptra_lathe_job", installed beside
// the engine's module), in which a conversion runs whole: decoding, the
// frame processor, encoding, the camera-motion track and the spherical
// metadata. The engine lives inside the desktop shell's Node process, and
// every child that process starts begins as a fork of it; with the
// conversion's threads and buffers in the host, each fork write-protects
// the memory they write and interrupts them with copy-on-write faults, for
// as long as the host keeps spawning. In a process of its own the
// conversion is untouched by the host's forks.
//
// The process is spawned from a fixed path with its socket and the host's
// standard error and nothing else of the host's, in a process group of its
// own (a terminal's Ctrl-C to the host's group does not reach it), and ends
// with the engine's thread that started it (the kernel's parent-death
// signal). The job is sent as its request (job_process_protocol.h); pause,
// resume and cancel follow as messages, progress comes back a few times a
// second and the job's status once at its end. A process that cannot be
// started or does not answer is UnavailableError (the caller then converts
// in its own process); one that dies fails the job with the cause ("... was
// killed by signal 9 ..."). A cancel ends the job whatever the process does,
// and the same way however busy the machine is: the process answers it and
// keeps saying it is at work while it closes its output; one that falls
// silent for a few seconds (stopped, or stuck in a read from a share that no
// longer answers) is killed, and the job ends cancelled. A slow one is never
// killed for being slow. The job is over only once the process is: one the
// kernel cannot end at once (in an uninterruptible read) holds it until it
// can, since until then it may still write into its output.
//
//   JobProcess process;
//   util::Status status = process.Start(request.SerializeAsString());
//   if (status.ok()) status = process.Wait();
#ifndef VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_
#define VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/task/status.h"
#include "vr/pelton/editor/util/job_process_protocol.h"

namespace vr_pelton {
namespace lathe {

class JobProcess {
 public:
  // Nothing runs until Start; Pause and Cancel may come before it.
  JobProcess() = default;
  // Ends the process: it sees the end of its socket and leaves (a job still
  // running is cancelled), or is killed when it does not within seconds.
  // Returns once the process has exited and been collected.
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  // Once only: starts the process and hands it `request`, a serialized
  // AddTranscodeJobRequest; the job starts at once. Waits for the process's
  // answer, up to half a minute; a Cancel before or meanwhile ends the wait:
  // CancelledError.
  util::Status Start(const std::string& request);

  // -1 before Start.
  pid_t pid() const { return pid_; }

  // From any thread, and they never wait for the process: the message goes
  // out on a thread of this object's own, so that a process that does not
  // read (stopped by a signal or a debugger, its cgroup frozen) holds back
  // no caller. Pause and resume not yet sent collapse to the latest. After a
  // Cancel, Wait kills a process that has said nothing for a few seconds (the
  // destructor one that has not left a few seconds after it).
  void Pause(bool paused);
  void Cancel();
  // The job's progress, 0 to 1, as last reported.
  double progress() const { return progress_.load(); }

  // Waits for the job's end: its status, or the failure of its process; a
  // cancelled status when the job was cancelled and the process did not
  // report an end (it was killed, or died meanwhile). After a kill it does
  // not wait for more than seconds for the exit; the destructor does.
  util::Status Wait();

 private:
  using Clock = std::chrono::steady_clock;

  util::Status Spawn();
  util::Status Handshake(const std::string& request);
  void ReadLoop();
  void WriteLoop();
  bool Handle(job_ipc::MessageType type, const std::string& body);
  // With the lock held: the failure, waiting a little for the process's
  // exit status once it is gone, so that the error names the cause.
  util::Status FailureLocked(std::unique_lock<std::mutex>* lock);
  // With the lock held: kills the process unless its exit was collected
  // (from then on its id is not ours).
  void KillLocked(const char* why);
  void Stop();

  std::string path_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::atomic<double> progress_{0.0};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_ from here on.
  bool replied_ = false;
  uint32_t reply_version_ = 0;
  bool done_ = false;
  util::Status result_;
  // The socket reached its end or broke.
  bool gone_ = false;
  util::Status failure_;
  // The process's exit was collected; from then on its id is not ours.
  bool reaped_ = false;
  // KillLocked sent its signal.
  bool killed_ = false;
  bool stopping_ = false;
  // A cancel was asked for; a process that has not ended by the deadline is
  // killed. Each word from it after the cancel moves the deadline on.
  bool cancel_requested_ = false;
  Clock::time_point cancel_deadline_;
  // What the writing thread has still to send: a cancel, and the latest
  // pause state when it differs from the one last sent.
  bool cancel_queued_ = false;
  bool paused_wanted_ = false;
  bool paused_sent_ = false;

  std::thread reader_;
  std::thread writer_;
};

// Where the job process's executable is: beside the shared module (or the
// executable) that holds this code, never a path from a request or the
// environment.
std::string JobProcessPath();

// Tests only: the executable to start instead (empty: the default again).
void SetJobProcessPathForTesting(const std::string& path);

// The GLIBC_TUNABLES variable the job process starts with, from the host's
// own (empty when it has none): the host's settings, with the job process's
// malloc defaults added for each tunable the host leaves unset.
std::string JobProcessTunables(const std::string& host_tunables);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_
