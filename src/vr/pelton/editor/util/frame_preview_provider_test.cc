/*
 * Drives the preview queue with renderers and callbacks the tests control, and checks which answer
 * a request gets. Answers gathers responses under a mutex, whichever thread delivers them, and
 * WaitFor blocks the test until enough have come. HeldRenderer keeps the worker busy on one
 * request, so that those behind it are still queued when a newer one arrives.
 */
#include "vr/pelton/editor/util/frame_preview_provider.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "vr/pelton/proto/errors.pb.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Collects the answers per request (by the request's position).
class Answers {
 public:
  // The callback holds a plain pointer to this object, which must outlive the last answer.
  FramePreviewProvider::Callback For(double position) {
    return [this, position](std::unique_ptr<google::protobuf::Message> message) {
      auto* response = dynamic_cast<GetFramePreviewResponse*>(message.get());
      ASSERT_NE(response, nullptr);
      absl::MutexLock lock(&mutex_);
      got_.push_back({position, *response});
    };
  }
  // Returns a copy of the answers in order of arrival. It gives up after 10 seconds, so the result
  // may hold fewer than `n`; callers check the size before indexing.
  std::vector<std::pair<double, GetFramePreviewResponse>> WaitFor(size_t n) {
    absl::MutexLock lock(&mutex_);
    auto enough = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mutex_) { return got_.size() >= n; };
    mutex_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
    return got_;
  }

 private:
  absl::Mutex mutex_;
  std::vector<std::pair<double, GetFramePreviewResponse>> got_ ABSL_GUARDED_BY(mutex_);
};

GetFramePreviewRequest At(double position) {
  GetFramePreviewRequest request;
  request.set_position(position);
  return request;
}

TEST(FramePreviewProviderTest, RefusesBadPositionsAndEmptyCallbacks) {
  FramePreviewProvider provider(false);
  Answers answers;
  // NaN fails both range comparisons, so it is refused because Request asks whether the position
  // is inside the range, not whether it is outside.
  for (double position : {-0.001, 1.001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    util::Status status = provider.Request(At(position), answers.For(position));
    EXPECT_FALSE(status.ok()) << position;
    EXPECT_NE(status.message().find("RequestPreviewFrame called with invalid position: "),
              std::string::npos);
  }
  EXPECT_EQ(provider.Request(At(0.5), nullptr).message(),
            "RequestPreviewFrame called with null callback");
  // 1.0 is the inclusive upper end, so queueing succeeds; the lack of an input path shows up
  // later, in the answer.
  EXPECT_TRUE(provider.Request(At(1.0), answers.For(1.0)).ok());
  auto got = answers.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << "refused requests are never answered";
  EXPECT_FALSE(got[0].second.status().success()) << "a request naming no video";
  EXPECT_NE(got[0].second.status().error_detail().find("Failed to create decoder for FramePreview: "),
            std::string::npos);
}

// A renderer that holds its first request until released.
struct HeldRenderer {
  absl::Notification started, release;
  FramePreviewProvider::Renderer renderer() {
    return [this](const GetFramePreviewRequest& request, JpegImage* image) {
      // A Notification may be notified only once, so later requests skip the hold. A single worker
      // calls the renderer, so nothing comes between the check and Notify.
      if (!started.HasBeenNotified()) {
        started.Notify();
        release.WaitForNotification();
      }
      // The width carries the position back, 0.3 as 30, to show which request a picture was
      // rendered for.
      image->set_width(static_cast<int>(request.position() * 100));
      return util::OkStatus();
    };
  }
};

TEST(FramePreviewProviderTest, NewerRequestAnswersWaitingOnesBusyOnlyWhenDropping) {
  for (bool drop : {true, false}) {
    HeldRenderer held;
    Answers answers;
    // Declared after `held` and `answers`, so it is destroyed first and joins its worker while
    // both still exist.
    FramePreviewProvider provider(drop, held.renderer());
    ASSERT_TRUE(provider.Request(At(0.1), answers.For(0.1)).ok());
    // Until the renderer has started, 0.1 may still be queued, and with dropping on 0.2 would
    // replace it.
    held.started.WaitForNotification();
    ASSERT_TRUE(provider.Request(At(0.2), answers.For(0.2)).ok());
    ASSERT_TRUE(provider.Request(At(0.3), answers.For(0.3)).ok());
    held.release.Notify();
    auto got = answers.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    int busy = 0;
    for (const auto& [position, response] : got) {
      if (response.status().error_code() == PeltonError::BUSY_ERROR) {
        ++busy;
        EXPECT_EQ(position, 0.2);
        EXPECT_FALSE(response.status().success());
      } else {
        EXPECT_TRUE(response.status().success()) << position;
        EXPECT_EQ(response.preview().width(), static_cast<int>(position * 100));
      }
    }
    EXPECT_EQ(busy, drop ? 1 : 0) << "drop " << drop;
  }
}

TEST(FramePreviewProviderTest, ClosingAnswersWaitingRequests) {
  HeldRenderer held;
  Answers answers;
  {
    FramePreviewProvider provider(false, held.renderer());
    ASSERT_TRUE(provider.Request(At(0.1), answers.For(0.1)).ok());
    held.started.WaitForNotification();
    ASSERT_TRUE(provider.Request(At(0.2), answers.For(0.2)).ok());
    // The destructor joins the worker, which would wait forever on an unreleased renderer. Whether
    // 0.2 is then rendered or answered BUSY depends on which thread gets the mutex first, so only
    // the count is checked.
    held.release.Notify();
  }
  auto got = answers.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << "every request answered exactly once";
}

TEST(FramePreviewProviderTest, ThrowingRendererOrCallbackLeavesTheWorkerServing) {
  FramePreviewProvider provider(false, [](const GetFramePreviewRequest& request, JpegImage* image) {
    if (request.position() == 0.1) throw std::runtime_error("decoder blew up");
    image->set_width(7);
    return util::OkStatus();
  });
  Answers answers;
  ASSERT_TRUE(provider.Request(At(0.1), answers.For(0.1)).ok());
  // This answer is thrown away by its callback and never recorded, so three requests leave two
  // answers to wait for.
  ASSERT_TRUE(provider.Request(At(0.2), [](std::unique_ptr<google::protobuf::Message>) {
    throw std::runtime_error("listener broke");
  }).ok());
  ASSERT_TRUE(provider.Request(At(0.3), answers.For(0.3)).ok());
  auto got = answers.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0.1);
  EXPECT_FALSE(got[0].second.status().success());
  EXPECT_EQ(got[0].second.status().error_detail(),
            "Uncaught exception in the frame preview renderer: decoder blew up");
  // The worker creates the preview field before calling the renderer, so its absence shows that it
  // was cleared after the failure.
  EXPECT_FALSE(got[0].second.has_preview());
  EXPECT_EQ(got[1].first, 0.3);
  EXPECT_TRUE(got[1].second.status().success());
  EXPECT_EQ(got[1].second.preview().width(), 7);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
