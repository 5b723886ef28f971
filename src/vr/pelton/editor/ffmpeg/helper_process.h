// The engine's end of one of its helper processes (a codec process,
// "dioptra_lathe_encoder", or the job process, "dioptra_lathe_job", both
// installed beside the engine's module): what running a video encoder, a
// video decoder or a whole conversion there has in common. The engine lives
// inside the desktop shell's Node process and every child that process
// starts begins as a fork of it, so memory written by long work in the host
// makes each such fork copy and write-protect it; in a process of its own
// it is not the host's.
//
// This part starts the process (posix_spawn of a fixed path, two inherited
// descriptors and nothing else, the kernel's parent-death signal), makes the
// ring of frame slots both map, reads what the process sends on a thread of
// its own, answers the opening handshake, forwards log lines, and turns the
// process's end into an error that names the cause. It ends the process with
// the object: the process sees the end of its socket and leaves, or is
// killed. EncoderProcess, DecoderProcess and JobProcess add their calls.
#ifndef VR_PELTON_EDITOR_FFMPEG_HELPER_PROCESS_H_
#define VR_PELTON_EDITOR_FFMPEG_HELPER_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"

namespace vr_pelton {

class HelperProcess {
 public:
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first failure of the codec or of its process, or OK.
  util::Status status();

 protected:
  // `role` names the process in messages ("video encoder"); `program` is
  // the executable's file name.
  explicit HelperProcess(const char* role, const char* program = encoder_ipc::kHelperFileName)
      : role_(role), program_(program) {}
  // A derived class calls Stop in its own destructor: the reading thread
  // calls into it until then.
  virtual ~HelperProcess();

  // Makes a ring of `slots` slots of `slot_bytes` each (none when `slots` is
  // 0) and starts the process with it. UnavailableError when the process
  // cannot be started: the caller may run the codec in its own process.
  util::Status Launch(size_t slot_bytes, int slots);

  // Sends the configuration and waits for the process's answer: OK with the
  // body of kOpened after the protocol version in `reply`; InternalError
  // `refusal` with the codec's error text for kOpenFailed; UnavailableError
  // for a process that does not answer, ends or belongs to another build.
  util::Status Handshake(encoder_ipc::MessageType type, const std::string& body,
                         const std::string& refusal, std::string* reply);

  // Writes a message; the socket is shared by the caller's thread and the
  // reading thread.
  bool Send(encoder_ipc::MessageType type, const std::string& body, std::string* error);

  // A message other than the handshake's answer, a failure or a log line;
  // false for one the process should not send, which ends it.
  virtual bool Handle(encoder_ipc::MessageType type, const uint8_t* body, size_t length) = 0;
  // The error for the process's report that a step of the codec failed.
  virtual util::Status StepFailure(encoder_ipc::FailedStep step, int error) = 0;

  // With the lock held: the failure, waiting a little for the process's
  // exit status once it is gone, so that the error names the cause.
  util::Status FailureLocked(std::unique_lock<std::mutex>* lock);
  // After a write to the process failed.
  util::Status FailureAfterBrokenSend(const std::string& message);
  void Stop();

  uint8_t* Slot(int index) const { return ring_ + slot_bytes_ * static_cast<size_t>(index); }
  size_t slot_bytes() const { return slot_bytes_; }
  int slots() const { return slots_; }
  const std::string& path() const { return path_; }
  const char* role() const { return role_; }

  std::mutex mutex_;
  std::condition_variable changed_;
  // The socket reached its end or broke.
  bool gone_ = false;
  util::Status failure_;

 private:
  util::Status Spawn(int ring_fd);
  void ReadLoop();
  bool HandleCommon(encoder_ipc::MessageType type, const uint8_t* body, size_t length);

  const char* const role_;
  const char* const program_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::mutex send_mutex_;
  std::string path_;
  uint8_t* ring_ = nullptr;
  size_t ring_bytes_ = 0;
  size_t slot_bytes_ = 0;
  int slots_ = 0;
  bool replied_ = false;
  uint32_t reply_type_ = 0;
  std::string reply_;
  // The process's exit was collected; from then on its id is not ours.
  bool reaped_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

// Where the codec process's executable is: beside the shared module (or the
// executable) that holds this code, never a path from a request or the
// environment.
std::string EncoderProcessPath();

// Tests only: the executable to start instead (empty: the default again).
void SetEncoderProcessPathForTesting(const std::string& path);

// The same for the job process.
std::string JobProcessPath();
void SetJobProcessPathForTesting(const std::string& path);

// The GLIBC_TUNABLES variable a helper starts with, from the host's own
// (empty when it has none): the host's settings, with the helpers' malloc
// defaults added for each tunable the host leaves unset.
std::string HelperTunables(const std::string& host_tunables);

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_HELPER_PROCESS_H_
