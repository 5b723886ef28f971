#include "vr/pelton/editor/util/frame_preview_provider.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/util/frame_preview_renderer.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// The renderer keeps its decoders and processor between requests; only the
// worker thread calls it.
FramePreviewProvider::Renderer DefaultRenderer() {
  auto renderer = std::make_shared<FramePreviewRenderer>();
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
