/*
 * These tests run a real queue with its real sender thread against a scripted service, and check
 * the cookie parser and the job-end event directly. The fixture replaces the queue's post, sleep
 * and cookie callbacks: posts go to the fake service, waits are recorded instead of slept, and the
 * cookie lives in a string. Test thread and sender meet through the service's list of requests, so
 * most queue tests enqueue, wait for a number of posts and then look at what was recorded. Queues
 * are declared inside each test, so they are destroyed before the fixture members their callbacks
 * use.
 */
#include "vr/pelton/editor/tallowin/tallowin_logger.h"

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// A usage-logging service that answers from a script and records what it got.
class FakeService {
 public:
  // Each answer is a status code, or 0 for a failed transfer.
  void Script(std::deque<int> codes) {
    absl::MutexLock lock(&mutex_);
    codes_ = std::move(codes);
  }
  void SetCookieHeader(std::string value) {
    absl::MutexLock lock(&mutex_);
    set_cookie_ = std::move(value);
  }
  // Holds every post until `Release`.
  void Hold() { held_ = true; }
  // May be called once per service, as a Notification can be notified only once. It stays
  // notified, so later posts pass straight through although the held flag remains set.
  void Release() { release_.Notify(); }

  util::StatusOr<HttpUtil::Response> Post(const HttpUtil::Request& request) {
    // Waits before taking the mutex, so a held post does not block the test thread in the other
    // methods. A held post is therefore not yet in the list of requests.
    if (held_) release_.WaitForNotification();
    absl::MutexLock lock(&mutex_);
    // Recorded before the answer is chosen, so failed attempts count as posts too.
    requests_.push_back(request);
    // Once the script is used up, each further post is answered with 200.
    int code = 200;
    if (!codes_.empty()) {
      code = codes_.front();
      codes_.pop_front();
    }
    if (code == 0) return PeltonStatus(PeltonError::NETWORK_ERROR, "refused");
    HttpUtil::Response response;
    response.response_code = code;
    if (!set_cookie_.empty()) response.headers["Set-Cookie"] = set_cookie_;
    return response;
  }

  std::vector<HttpUtil::Request> WaitForPosts(size_t n) {
    absl::MutexLock lock(&mutex_);
    auto enough = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mutex_) { return requests_.size() >= n; };
    // On a timeout the shorter list is returned, not an error, so callers check its size before
    // indexing.
    mutex_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
    return requests_;
  }

 private:
  absl::Mutex mutex_;
  std::deque<int> codes_ ABSL_GUARDED_BY(mutex_);
  std::string set_cookie_ ABSL_GUARDED_BY(mutex_);
  std::vector<HttpUtil::Request> requests_ ABSL_GUARDED_BY(mutex_);
  std::atomic<bool> held_{false};
  absl::Notification release_;
};

class TallowinQueueTest : public ::testing::Test {
 protected:
  TallowinQueue::Options MakeOptions() {
    TallowinQueue::Options options;
    options.url = "http://127.0.0.1:9/log";
    options.post = [this](const HttpUtil::Request& r) { return service_.Post(r); };
    // Returns at once, so retries that would take many minutes finish immediately and the
    // requested waits can be compared exactly.
    options.sleep = [this](absl::Duration d) {
      absl::MutexLock lock(&mutex_);
      waits_.push_back(absl::ToInt64Seconds(d));
    };
    options.get_cookie = [this] {
      absl::MutexLock lock(&mutex_);
      return cookie_;
    };
    options.store_cookie = [this](const std::string& c) {
      absl::MutexLock lock(&mutex_);
      cookie_ = c;
    };
    return options;
  }

  static scrivel::LogEvent Event(int code) {
    scrivel::LogEvent event;
    event.set_event_code(code);
    return event;
  }

  static scrivel::LogRequest Body(const HttpUtil::Request& request) {
    scrivel::LogRequest parsed;
    EXPECT_TRUE(parsed.ParseFromString(request.body));
    return parsed;
  }

  // Sends one event, waits for its upload to be answered, then sends another.
  std::vector<HttpUtil::Request> TwoBatches(TallowinQueue* queue) {
    queue->Enqueue(Event(1));
    service_.WaitForPosts(1);
    queue->Enqueue(Event(2));
    // The first post is recorded before the sender has handled its answer. The second batch still
    // sees the effect of that answer, because the same thread stores the cookie before it takes
    // the next batch.
    std::vector<HttpUtil::Request> posts = service_.WaitForPosts(2);
    EXPECT_EQ(posts.size(), 2u);
    return posts;
  }

  std::vector<int64_t> waits() {
    absl::MutexLock lock(&mutex_);
    return waits_;
  }

  FakeService service_;
  absl::Mutex mutex_;
  std::vector<int64_t> waits_ ABSL_GUARDED_BY(mutex_);
  std::string cookie_ ABSL_GUARDED_BY(mutex_);
};

TEST_F(TallowinQueueTest, BatchesWhatWaitsAndDropsPastTheBound) {
  service_.Hold();
  TallowinQueue queue(MakeOptions());
  ASSERT_TRUE(queue.Enqueue(Event(1)));
  // The sender takes the first event and blocks on the held service.
  for (int i = 0; i < 1000 && queue.queued() > 0; ++i) absl::SleepFor(absl::Milliseconds(2));
  // An empty queue shows that the first event has left as a batch of its own. Without this the
  // count below would depend on when the sender woke up.
  ASSERT_EQ(queue.queued(), 0u);
  int accepted = 0;
  // Codes 100 to 209 are offered while the sender is blocked. The first 101 fit, codes 100 to 200,
  // and the last nine are refused.
  for (int i = 0; i < 110; ++i) accepted += queue.Enqueue(Event(100 + i));
  EXPECT_EQ(accepted, 101);
  service_.Release();
  std::vector<HttpUtil::Request> posts = service_.WaitForPosts(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Body(posts[0]).log_event_size(), 1);
  scrivel::LogRequest second = Body(posts[1]);
  ASSERT_EQ(second.log_event_size(), 101);
  EXPECT_EQ(second.log_event(0).event_code(), 100);
  // Index 100 is the last accepted event, 100 + 100 = 200, which shows that order is kept and that
  // the newest events are the ones dropped.
  EXPECT_EQ(second.log_event(100).event_code(), 200);
  EXPECT_TRUE(queue.Enqueue(Event(7))) << "room again once the batch is taken";
  EXPECT_EQ(posts[0].url, "http://127.0.0.1:9/log");
}

TEST_F(TallowinQueueTest, RetriesServerErrorsAndFailedTransfersWithDoublingWaits) {
  std::deque<int> script(9, 503);
  // Nine 503 answers, two failed transfers, a 500 and a 599, the last code in the retried range.
  script.insert(script.end(), {0, 0, 500, 599});  // 13 failures, then 200
  service_.Script(script);
  TallowinQueue queue(MakeOptions());
  queue.Enqueue(Event(1));
  std::vector<HttpUtil::Request> posts = service_.WaitForPosts(14);
  ASSERT_EQ(posts.size(), 14u);
  for (const HttpUtil::Request& post : posts) EXPECT_EQ(post.body, posts[0].body) << "same body";
  // Thirteen failures give thirteen waits: ten doublings from 1 to 512, then three at the cap.
  // Each wait is recorded before the post that follows it, so all are present once the fourteenth
  // post is seen.
  EXPECT_EQ(waits(), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));

  // The next batch starts again at one second.
  service_.Script({0, 200});
  queue.Enqueue(Event(2));
  // One failure and one success bring the total from 14 posts to 16, with a single new wait.
  service_.WaitForPosts(16);
  EXPECT_EQ(waits().back(), 1);
  EXPECT_EQ(waits().size(), 14u);
}

TEST_F(TallowinQueueTest, ClientErrorsCountAsDelivered) {
  service_.Script({404});
  TallowinQueue queue(MakeOptions());
  std::vector<HttpUtil::Request> posts = TwoBatches(&queue);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Body(posts[1]).log_event(0).event_code(), 2) << "the 404 batch is not resent";
  // No wait was recorded, so the 404 led to no retry at all.
  EXPECT_TRUE(waits().empty());
}

TEST_F(TallowinQueueTest, StoresTheCookieTheServiceHandsOutAndSendsItBack) {
  service_.SetCookieHeader("NID=abc123; expires=Sun, 01-Jan-2040 00:00:00 GMT; path=/");
  // Set up before the queue so that it is listening before the sender thread starts.
  testing_util::LogCapture log;
  TallowinQueue queue(MakeOptions());
  std::vector<HttpUtil::Request> posts = TwoBatches(&queue);
  ASSERT_EQ(posts.size(), 2u);
  // Nothing is stored yet, so the first upload carries the bare prefix, and its body has the
  // cookie field present though empty.
  EXPECT_EQ(posts[0].headers.at("Cookie"), "NID=");
  EXPECT_TRUE(Body(posts[0]).has_quenby_cookie());
  // Only the part before the first semicolon comes back; the expiry and path attributes are not
  // sent.
  EXPECT_EQ(posts[1].headers.at("Cookie"), "NID=abc123");
  EXPECT_EQ(Body(posts[1]).quenby_cookie(), "abc123");
  EXPECT_TRUE(log.Contains("Updating Quenby cookie: "));
  EXPECT_FALSE(log.Contains("abc123")) << "the identity cookie never reaches a log line";
}

TEST_F(TallowinQueueTest, AnUploadThatThrowsLosesItsBatchAndTheSenderGoesOn) {
  TallowinQueue::Options options = MakeOptions();
  // Declared before the queue because the sender's callback refers to it until the queue is
  // destroyed.
  std::atomic<int> posts{0};
  options.post = [this, &posts](const HttpUtil::Request& r) -> util::StatusOr<HttpUtil::Response> {
    // The first call throws before it reaches the service, so the service records only the second
    // batch.
    if (posts++ == 0) throw std::runtime_error("transfer library broke");
    return service_.Post(r);
  };
  TallowinQueue queue(options);
  queue.Enqueue(Event(1));
  while (posts.load() == 0) absl::SleepFor(absl::Milliseconds(1));
  // Waiting for the first post attempt guarantees that event 1 is already in its own batch.
  // Enqueued earlier, event 2 could join that batch and be lost with it.
  queue.Enqueue(Event(2));
  std::vector<HttpUtil::Request> got = service_.WaitForPosts(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(Body(got[0]).log_event_size(), 1);
  EXPECT_EQ(Body(got[0]).log_event(0).event_code(), 2);
}

TEST(ParseQuenbyCookieTest, TakesTheValueBeforeTheFirstSemicolon) {
  struct Case {
    const char* header;
    const char* want;  // nullptr: refused
  };
  // The refusals cover both checks: "NID=abc" and the empty header have no semicolon, while
  // "OTHER=1; NID=abc" has one but does not begin with the prefix. An empty value before the
  // semicolon is accepted.
  const Case cases[] = {
      {"NID=abc; path=/; HttpOnly", "abc"},
      {"nid=abc;path=/", "abc"},
      {"NID=;path=/", ""},
      {"NID=abc", nullptr},
      {"OTHER=1; NID=abc", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    util::StatusOr<std::string> got = ParseQuenbyCookie(c.header);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.header;
    } else {
      ASSERT_TRUE(got.ok()) << c.header;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseQuenbyCookieTest, ErrorsAndDebugTextNeverShowTheCookie) {
  // Without a semicolon the header is refused, and this is the error that quotes the header, so it
  // is the one where the cookie could leak.
  util::StatusOr<std::string> got = ParseQuenbyCookie("NID=secretvalue");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message().find("secretvalue"), std::string::npos) << got.status();
  EXPECT_NE(got.status().message().find("Failed to parse Set-Cookie header value: "),
            std::string::npos);

  scrivel::LogRequest request;
  request.set_quenby_cookie("secretvalue");
  request.add_log_event()->set_event_code(19000);
  const std::string text = RedactedDebugString(request);
  EXPECT_EQ(text.find("secretvalue"), std::string::npos) << text;
  // The event code must survive, which shows that only the cookie is hidden and not the rest of
  // the request.
  EXPECT_NE(text.find("19000"), std::string::npos);
}


scrivel::VREvent VrEventOf(const scrivel::LogEvent& event) {
  scrivel::VREvent vr_event;
  // The log event carries the whole VREvent as serialized bytes in its extension field, so it has
  // to be parsed back before its record can be checked.
  EXPECT_TRUE(vr_event.ParseFromString(event.source_extension()));
  return vr_event;
}

TEST(BuildJobEndEventTest, CarriesTheJobOutcomeAndDuration) {
  JobStatus failed;
  failed.mutable_status()->set_error_code(PeltonError::FILE_READ_ERROR);
  JobStatus completed;  // a completed or cancelled job has no error record
  struct Case {
    scrivel::VREvent_EventType type;
    const JobStatus* result;
    int want_code;
  };
  // A file read error is expected as code 4 and a job without an error record as code 1, each in
  // the sub-record that belongs to its event type.
  const Case cases[] = {
      {scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT, &failed, 4},
      {scrivel::VREvent::DIOPTRA_LATHE_VIDEO_PUBLISH, &completed, 1},
      {scrivel::VREvent::DIOPTRA_LATHE_VIDEO_STITCH, &failed, 4},
  };
  for (const Case& c : cases) {
    scrivel::LogEvent event =
        BuildJobEndEvent(LogUtil::InitLatheEvent(), c.type, c.result, 300000);
    EXPECT_EQ(event.event_code(), c.type);
    scrivel::VREvent vr_event = VrEventOf(event);
    EXPECT_EQ(vr_event.duration_ms(), 300000);
    // Refers into the parsed event, which is why that event is kept in a local variable and not
    // used as a temporary.
    const auto& record = vr_event.dioptra_lathe();
    const scrivel::VREvent_DioptraLathe_Status& status =
        c.type == scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT   ? record.video_convert().status()
        : c.type == scrivel::VREvent::DIOPTRA_LATHE_VIDEO_PUBLISH ? record.video_publish().status()
                                                                  : record.video_stitch().status();
    EXPECT_EQ(status.code(), c.want_code) << c.type;
    EXPECT_EQ(status.duration_ms(), 300000);
  }

  // The start event has no sub-record for a status; another message is no
  // job status: both are logged unchanged.
  EditorOperationResponse not_a_job;
  for (const google::protobuf::Message* result :
       std::vector<const google::protobuf::Message*>{&completed, &not_a_job, nullptr}) {
    // The completed status is paired with the start event to reach the unhandled-type branch; the
    // other two results use a type that has a sub-record, so there it is the failed cast that
    // leaves the record alone.
    scrivel::LogEvent event = BuildJobEndEvent(
        LogUtil::InitLatheEvent(),
        result == &completed ? scrivel::VREvent::DIOPTRA_LATHE_START
                             : scrivel::VREvent::DIOPTRA_LATHE_PHOTO_SPLIT,
        result, 5);
    // Comparing serialized bytes also catches an empty sub-record created by mistake, which a
    // check of the status fields alone would miss.
    EXPECT_EQ(VrEventOf(event).dioptra_lathe().SerializeAsString(),
              LogUtil::InitLatheEvent().SerializeAsString());
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
