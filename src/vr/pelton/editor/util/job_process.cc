#include "vr/pelton/editor/util/job_process.h"

#include "base/stringprintf.h"
#include "glog/logging.h"

namespace vr_pelton {
namespace lathe {

using encoder_ipc::MessageType;

void WriteStatus(const util::Status& status, encoder_ipc::Writer* out) {
  const util::ErrorSpace* space = status.error_space();
  out->String(space != nullptr ? space->SpaceName() : std::string());
  out->I32(status.code());
  out->I32(status.RawCanonicalCode());
  out->String(std::string(status.message()));
}

bool ReadStatus(encoder_ipc::Reader* in, util::Status* status) {
  const std::string space_name = in->String();
  const int code = in->I32();
  const int canonical = in->I32();
  const std::string message = in->String();
  if (!in->ok()) return false;
  if (code == 0) {
    *status = util::OkStatus();
    return true;
  }
  // Both ends are the same build, so the space is known; should it not be,
  // the canonical code keeps the meaning.
  const util::ErrorSpace* space = util::ErrorSpace::Find(space_name);
  if (space == nullptr) {
    *status = util::Status(util::Status::canonical_space(), canonical != 0 ? canonical : code,
                           message);
    return true;
  }
  *status = util::Status(space, code, message);
  if (space != util::Status::canonical_space() && status->RawCanonicalCode() != canonical) {
    status->SetCanonicalCode(canonical);
  }
  return true;
}

util::StatusOr<std::unique_ptr<JobProcess>> JobProcess::Start(const std::string& request) {
  std::unique_ptr<JobProcess> process(new JobProcess());
  util::Status status = process->Launch(0, 0);
  if (!status.ok()) return status;
  encoder_ipc::Writer out;
  out.U32(encoder_ipc::kProtocolVersion);
  // The process logs as the engine does, to the standard error it shares.
  out.I32(FLAGS_minloglevel);
  out.I32(FLAGS_v);
  out.String(request);
  std::string reply;
  status = process->Handshake(MessageType::kRunJob, out.data(), "", &reply);
  if (!status.ok()) return status;
  if (!reply.empty()) {
    return util::UnavailableError(StringPrintf(
        "The conversion process \"%s\" answered with a malformed message",
        process->path().c_str()));
  }
  return process;
}

JobProcess::~JobProcess() { Stop(); }

void JobProcess::Pause(bool paused) {
  encoder_ipc::Writer out;
  out.I32(paused ? 1 : 0);
  std::string error;
  // A process that is gone has ended the job already; Wait reports why.
  Send(MessageType::kPauseJob, out.data(), &error);
}

void JobProcess::Cancel() {
  std::string error;
  Send(MessageType::kCancelJob, std::string(), &error);
}

util::Status JobProcess::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_ || gone_; });
  if (done_) return result_;
  return FailureLocked(&lock);
}

util::Status JobProcess::StepFailure(encoder_ipc::FailedStep, int) {
  return util::InternalError("The conversion process refused a message of the engine");
}

bool JobProcess::Handle(MessageType type, const uint8_t* body, size_t length) {
  encoder_ipc::Reader in(body, length);
  switch (type) {
    case MessageType::kJobProgress: {
      const double progress = in.F64();
      if (!in.AtEnd() || !(progress >= 0.0 && progress <= 1.0)) return false;
      progress_.store(progress);
      return true;
    }
    case MessageType::kJobDone: {
      util::Status result;
      if (!ReadStatus(&in, &result) || !in.AtEnd()) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return false;
        done_ = true;
        result_ = result;
      }
      changed_.notify_all();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace lathe
}  // namespace vr_pelton
