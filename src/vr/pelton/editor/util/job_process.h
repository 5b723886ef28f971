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
// The job is sent as its request; pause, resume and cancel follow as
// messages, progress comes back a few times a second and the job's status
// once at its end. A process that cannot be started is UnavailableError
// (the caller then converts in its own process); one that dies fails the
// job with the cause ("... was killed by signal 9 ...").
//
//   auto process = JobProcess::Start(request.SerializeAsString());
//   if (process.ok()) status = process.value()->Wait();
#ifndef VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_
#define VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_

#include <atomic>
#include <memory>
#include <string>

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/ffmpeg/helper_process.h"

namespace vr_pelton {
namespace lathe {

class JobProcess : public HelperProcess {
 public:
  // Starts the process and hands it `request`, a serialized
  // AddTranscodeJobRequest; the job starts at once.
  static util::StatusOr<std::unique_ptr<JobProcess>> Start(const std::string& request);
  ~JobProcess() override;

  // From any thread while the job runs.
  void Pause(bool paused);
  void Cancel();
  // The job's progress, 0 to 1, as last reported.
  double progress() const { return progress_.load(); }

  // Waits for the job's end: its status, or the failure of its process.
  util::Status Wait();

 private:
  JobProcess() : HelperProcess("conversion", encoder_ipc::kJobHelperFileName) {}
  bool Handle(encoder_ipc::MessageType type, const uint8_t* body, size_t length) override;
  util::Status StepFailure(encoder_ipc::FailedStep step, int error) override;

  std::atomic<double> progress_{0.0};
  // Under mutex_.
  bool done_ = false;
  util::Status result_;
};

// A status on the wire: its space by name, code, canonical code and message.
void WriteStatus(const util::Status& status, encoder_ipc::Writer* out);
bool ReadStatus(encoder_ipc::Reader* in, util::Status* status);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_PROCESS_H_
