#include "vr/pelton/editor/api/api_callback_manager.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Stands in for the JavaScript side: `Signal` keeps the closure for the test
// to run as the event loop would; `Call` records what the function received.
// Each test makes it before the manager: the manager destroys the callbacks it
// still holds when it ends, and their destructors count here.
struct Seen {
  std::vector<std::function<void()>> signalled;
  std::vector<std::string> calls;
  int destroyed = 0;
};

class FakeCallback : public ClientCallback {
 public:
  FakeCallback(Seen* seen, util::Status signal_result = util::OkStatus())
      : seen_(seen), signal_result_(signal_result) {}
  ~FakeCallback() override { ++seen_->destroyed; }
  util::Status Signal(std::function<void()> closure) override {
    if (!signal_result_.ok()) return signal_result_;
    seen_->signalled.push_back(std::move(closure));
    return util::OkStatus();
  }
  void Call() const override { seen_->calls.push_back("<none>"); }
  void Call(const std::string& bytes) const override { seen_->calls.push_back(bytes); }
  bool ended() const override { return ended_; }

  // What a callback does when its JavaScript environment ends: a signal
  // already given will never run, and later signals are refused.
  void EndEnvironment() {
    ended_ = true;
    signal_result_ = util::CancelledError("environment ended");
  }

 private:
  Seen* seen_;
  util::Status signal_result_;
  bool ended_ = false;
};

std::unique_ptr<google::protobuf::Message> JobResponse(int64_t id) {
  auto response = std::make_unique<GetJobStatusResponse>();
  response->mutable_job_status()->set_job_id(id);
  return response;
}

int64_t JobIdOf(const std::string& bytes) {
  GetJobStatusResponse response;
  EXPECT_TRUE(response.ParseFromString(bytes));
  return response.job_status().job_id();
}

TEST(ApiCallbackManagerTest, IdsCountFromOneInRegistrationOrder) {
  Seen seen;
  ApiCallbackManager manager;
  for (uint64_t want = 1; want <= 3; ++want) {
    uint64_t id = 0;
    manager.CreateApiCallback(std::make_unique<FakeCallback>(&seen), &id);
    EXPECT_EQ(id, want);
  }
  EXPECT_EQ(manager.pending(), 3u);
}

TEST(ApiCallbackManagerTest, ResponseFromAnotherThreadReachesTheFunctionOnRun) {
  Seen seen;
  ApiCallbackManager manager;
  ApiCallbackManager::Delivery deliver =
      manager.CreateApiCallback(std::make_unique<FakeCallback>(&seen));
  std::thread worker([&] { deliver(JobResponse(7)); });
  worker.join();
  EXPECT_TRUE(seen.calls.empty()) << "nothing is called off the JavaScript thread";
  ASSERT_EQ(seen.signalled.size(), 1u);
  seen.signalled[0]();
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(JobIdOf(seen.calls[0]), 7);
  EXPECT_EQ(seen.destroyed, 1) << "the callback is released once it has been called";
  EXPECT_EQ(manager.pending(), 0u);
  seen.signalled[0]();  // a second run finds nothing
  EXPECT_EQ(seen.calls.size(), 1u);
}

TEST(ApiCallbackManagerTest, SecondResponseIsDroppedAndTheFirstDeliveredOnce) {
  Seen seen;
  ApiCallbackManager manager;
  ApiCallbackManager::Delivery deliver =
      manager.CreateApiCallback(std::make_unique<FakeCallback>(&seen));
  deliver(JobResponse(1));
  deliver(JobResponse(2));
  ASSERT_EQ(seen.signalled.size(), 1u);
  seen.signalled[0]();
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(JobIdOf(seen.calls[0]), 1);
  deliver(JobResponse(3));  // after the run: unknown id, logged and dropped
  EXPECT_EQ(seen.signalled.size(), 1u);
}

TEST(ApiCallbackManagerTest, NullCallbackRegistersNothing) {
  Seen seen;
  ApiCallbackManager manager;
  uint64_t id = 0;
  ApiCallbackManager::Delivery deliver = manager.CreateApiCallback(nullptr, &id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(manager.pending(), 0u);
  deliver(JobResponse(1));
  uint64_t next = 0;
  manager.CreateApiCallback(std::make_unique<FakeCallback>(&seen), &next);
  EXPECT_EQ(next, 1u) << "a refused registration uses no id";
}

TEST(ApiCallbackManagerTest, FailedWakeUpKeepsTheEntryAndNeverCalls) {
  Seen seen;
  ApiCallbackManager manager;
  ApiCallbackManager::Delivery deliver = manager.CreateApiCallback(
      std::make_unique<FakeCallback>(&seen, util::FailedPreconditionError("uv_async_send failed")));
  deliver(JobResponse(1));
  EXPECT_TRUE(seen.signalled.empty());
  EXPECT_TRUE(seen.calls.empty());
  EXPECT_EQ(manager.pending(), 1u);
}

TEST(ApiCallbackManagerTest, UnregisterTakesBackAnEntryThatWasNeverSignalled) {
  Seen seen;
  ApiCallbackManager manager;
  uint64_t id = 0;
  ApiCallbackManager::Delivery deliver =
      manager.CreateApiCallback(std::make_unique<FakeCallback>(&seen), &id);
  std::unique_ptr<ClientCallback> back = manager.Unregister(id);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(manager.pending(), 0u);
  back.reset();
  EXPECT_EQ(seen.destroyed, 1);
  deliver(JobResponse(1));
  EXPECT_TRUE(seen.signalled.empty());
  EXPECT_EQ(manager.Unregister(id), nullptr);

  uint64_t signalled_id = 0;
  ApiCallbackManager::Delivery second =
      manager.CreateApiCallback(std::make_unique<FakeCallback>(&seen), &signalled_id);
  second(JobResponse(2));
  EXPECT_EQ(manager.Unregister(signalled_id), nullptr) << "a signalled entry belongs to the loop";
  seen.signalled[0]();
  EXPECT_EQ(seen.calls.size(), 1u);
}

TEST(ApiCallbackManagerTest, AnswersForAnEndedEnvironmentAreDroppedWithItsOtherEntries) {
  Seen seen;
  ApiCallbackManager manager;
  std::vector<FakeCallback*> fakes;
  std::vector<ApiCallbackManager::Delivery> deliveries;
  for (int i = 0; i < 4; ++i) {
    auto fake = std::make_unique<FakeCallback>(&seen);
    fakes.push_back(fake.get());
    deliveries.push_back(manager.CreateApiCallback(std::move(fake)));
  }
  // The first answer was on its way when the worker ended; the last belongs
  // to another environment and is still being computed.
  deliveries[0](JobResponse(0));
  for (int i = 0; i < 3; ++i) fakes[i]->EndEnvironment();

  deliveries[1](JobResponse(1));
  EXPECT_EQ(seen.destroyed, 2) << "the refused one and the woken one that can never run";
  EXPECT_EQ(manager.pending(), 2u);
  deliveries[2](JobResponse(2));
  EXPECT_EQ(seen.destroyed, 3);
  EXPECT_EQ(manager.pending(), 1u);

  deliveries[3](JobResponse(3));
  ASSERT_EQ(seen.signalled.size(), 2u);
  seen.signalled[1]();
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(JobIdOf(seen.calls[0]), 3) << "the living environment still gets its answer";
  EXPECT_EQ(manager.pending(), 0u);
  seen.signalled[0]();  // the ended loop's wake-up, had it run: nothing left to do
  EXPECT_EQ(seen.calls.size(), 1u);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
