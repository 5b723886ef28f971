// Renders single-frame previews of a conversion, one request at a time, on
// its own worker thread "lt_prev/<thread id>". `Request`
// returns at once; the answer, a `GetFramePreviewResponse`, reaches the given
// function exactly once, on the worker (or, for a request replaced or
// abandoned before it ran, on the thread that replaced or abandoned it):
//
//   FramePreviewProvider provider(/*drop_pending=*/true);
//   util::Status queued = provider.Request(request, [](std::unique_ptr<Message> r) {...});
//
// With drop-pending set, a new request answers every request still waiting
// with BUSY_ERROR, so that a user dragging a slider only waits for the last
// position. Destroying a provider lets the running request finish, answers
// those still waiting with BUSY_ERROR and joins the worker.
//
// The pixels come from a renderer, by default a `FramePreviewRenderer` in a
// job process the provider keeps for its session (media_calls.h), so that
// no decoder of the user's files runs in the host; in the host itself only
// where no job process can start.
#ifndef VR_PELTON_EDITOR_UTIL_FRAME_PREVIEW_PROVIDER_H_
#define VR_PELTON_EDITOR_UTIL_FRAME_PREVIEW_PROVIDER_H_

#include <deque>
#include <functional>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/message.h"
#include "thread/threadpool.h"
#include "util/task/status.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {

class FramePreviewProvider {
 public:
  using Callback = std::function<void(std::unique_ptr<google::protobuf::Message>)>;
  // Fills the preview image of one request; runs on the worker thread.
  using Renderer = std::function<util::Status(const GetFramePreviewRequest&, JpegImage*)>;

  explicit FramePreviewProvider(bool drop_pending);
  FramePreviewProvider(bool drop_pending, Renderer renderer);
  ~FramePreviewProvider();
  FramePreviewProvider(const FramePreviewProvider&) = delete;
  FramePreviewProvider& operator=(const FramePreviewProvider&) = delete;

  // INVALID_ARGUMENT, never calling `callback`, for a position outside 0 to 1
  // (NaN included) or an empty callback; otherwise queues the request.
  util::Status Request(const GetFramePreviewRequest& request, Callback callback);

 private:
  struct Pending {
    GetFramePreviewRequest request;
    Callback callback;
  };

  bool WorkOrStop() const ABSL_SHARED_LOCKS_REQUIRED(mutex_) { return !pending_.empty() || stop_; }
  void ProcessLoop();
  // Hands `response` to the request's callback; an exception it throws is
  // logged and goes no further.
  static void Answer(Pending* pending, std::unique_ptr<GetFramePreviewResponse> response);
  static void AnswerBusy(std::deque<Pending> dropped, const char* why);

  const bool drop_pending_;
  const Renderer renderer_;
  absl::Mutex mutex_;
  std::deque<Pending> pending_ ABSL_GUARDED_BY(mutex_);
  bool stop_ ABSL_GUARDED_BY(mutex_) = false;
  ThreadPool worker_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_FRAME_PREVIEW_PROVIDER_H_
