#include "vr/pelton/editor/util/frame_preview_provider.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/util/frame_preview_renderer.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/media_calls.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// A session's previews render in a job process of its own, which keeps its
// decoders and processor open between requests, so that scrubbing only
// seeks and decodes there: a decoder that crashes on the user's file ends
// that process (the request then fails naming the file, the next one gets
// a new process; so does one whose process was killed or stopped), never
// the host. Only where the job program was not found as the module loaded,
// or cannot serve at all, do they render here, as all did before. Only the
// worker thread calls it.
class SessionRenderer {
 public:
  util::Status Render(const GetFramePreviewRequest& request, JpegImage* preview) {
    if (in_host_ == nullptr) {
      std::string bytes;
      bool served = false;
      util::Status status =
          RunCallInJobProcess(job_ipc::CallKind::kFramePreview, request.SerializeAsString(),
                              CallContext::OfCaller(), &bytes, &process_, &served);
      if (served) {
        if (status.ok() && !preview->ParseFromString(bytes)) {
          status = util::InternalError("The frame preview came back malformed from its process");
        }
        return status;
      }
      // The system refused a process or thread for now: this request fails
      // with that cause, the next tries again.
      if (util::IsResourceExhausted(status)) return status;
      LOG(WARNING) << status.message()
                   << "; this session's previews render in the engine's own process";
      in_host_ = std::make_unique<FramePreviewRenderer>();
    }
    return in_host_->Render(request, preview);
  }

 private:
  std::unique_ptr<JobProcess> process_;
  std::unique_ptr<FramePreviewRenderer> in_host_;
};

FramePreviewProvider::Renderer DefaultRenderer() {
  auto renderer = std::make_shared<SessionRenderer>();
  return [renderer](const GetFramePreviewRequest& request, JpegImage* preview) {
    return renderer->Render(request, preview);
  };
}

}  // namespace

FramePreviewProvider::FramePreviewProvider(bool drop_pending)
    : FramePreviewProvider(drop_pending, DefaultRenderer()) {}

FramePreviewProvider::FramePreviewProvider(bool drop_pending, Renderer renderer)
    : drop_pending_(drop_pending),
      renderer_(std::move(renderer)),
      worker_("lt_prev", 1) {
  worker_.StartWorkers();
  worker_.Schedule([this] { ProcessLoop(); });
}

FramePreviewProvider::~FramePreviewProvider() {
  {
    absl::MutexLock lock(&mutex_);
    stop_ = true;
  }
  worker_.Shutdown();
  std::deque<Pending> left;
  {
    absl::MutexLock lock(&mutex_);
    left.swap(pending_);
  }
  AnswerBusy(std::move(left), "The preview session was closed");
}

util::Status FramePreviewProvider::Request(const GetFramePreviewRequest& request,
                                           Callback callback) {
  const double position = request.position();
  if (!(position >= 0.0 && position <= 1.0)) {
    return util::InvalidArgumentError(
        absl::StrCat("RequestPreviewFrame called with invalid position: ", position));
  }
  if (!callback) return util::InvalidArgumentError("RequestPreviewFrame called with null callback");
  std::deque<Pending> dropped;
  {
    absl::MutexLock lock(&mutex_);
    if (drop_pending_) dropped.swap(pending_);
    pending_.push_back(Pending{request, std::move(callback)});
  }
  AnswerBusy(std::move(dropped), "A newer preview request replaced this one");
  return util::OkStatus();
}

void FramePreviewProvider::Answer(Pending* pending,
                                  std::unique_ptr<GetFramePreviewResponse> response) {
  static_cast<void>(util::RunCatching("a frame preview callback", [&] {
    pending->callback(std::move(response));
  }));
}

void FramePreviewProvider::AnswerBusy(std::deque<Pending> dropped, const char* why) {
  for (Pending& pending : dropped) {
    auto response = std::make_unique<GetFramePreviewResponse>();
    *response->mutable_status() = ToEditorOperationResponse(
        PeltonStatus(PeltonError::BUSY_ERROR, why));
    Answer(&pending, std::move(response));
  }
}

void FramePreviewProvider::ProcessLoop() {
  while (true) {
    Pending next;
    {
      absl::MutexLock lock(&mutex_);
      mutex_.Await(absl::Condition(this, &FramePreviewProvider::WorkOrStop));
      if (stop_) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    auto response = std::make_unique<GetFramePreviewResponse>();
    // A renderer that throws answers this request with the error and leaves
    // the worker serving the next one.
    util::Status status = util::RunCatching(
        "the frame preview renderer", [&] { return renderer_(next.request, response->mutable_preview()); });
    if (!status.ok()) response->clear_preview();
    *response->mutable_status() = ToEditorOperationResponse(status);
    // A preview that could not be rendered is UNEXPECTED_ERROR whatever its
    // cause; the detail names the cause. Only a superseded request is BUSY.
    if (!status.ok()) response->mutable_status()->set_error_code(PeltonError::UNEXPECTED_ERROR);
    Answer(&next, std::move(response));
  }
}

}  // namespace lathe
}  // namespace vr_pelton
