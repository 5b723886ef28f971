#include "vr/pelton/editor/util/job_manager.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <map>
#include <functional>
#include <new>
#include <stdexcept>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// What a test sees of, and does to, one fake job while the worker runs it.
struct Control {
  absl::Mutex mu;
  bool started ABSL_GUARDED_BY(mu) = false;
  bool release ABSL_GUARDED_BY(mu) = false;
  bool cancelled ABSL_GUARDED_BY(mu) = false;
  bool paused ABSL_GUARDED_BY(mu) = false;
  // Whether the cancel flag was already up when the job was last resumed: a
  // job resumed before it is cancelled runs one more step.
  bool cancelled_when_resumed ABSL_GUARDED_BY(mu) = false;
  // With `linger`, a cancelled job still waits for `release` before it stops.
  bool linger ABSL_GUARDED_BY(mu) = false;
  int process_calls ABSL_GUARDED_BY(mu) = 0;
  double progress ABSL_GUARDED_BY(mu) = 0.0;
  util::Status outcome ABSL_GUARDED_BY(mu);
  // What the job answers CancelledWithNews.
  bool news ABSL_GUARDED_BY(mu) = false;

  void Release() {
    absl::MutexLock lock(&mu);
    release = true;
  }
  void AwaitStarted() { mu.LockWhen(absl::Condition(&started)); mu.Unlock(); }
  int calls() {
    absl::MutexLock lock(&mu);
    return process_calls;
  }
};

// Runs until released (then answers `outcome`) or cancelled; holds still
// while paused.
class FakeJob : public Job {
 public:
  FakeJob(std::shared_ptr<Control> control, bool cancellable, bool pausable)
      : control_(std::move(control)), cancellable_(cancellable), pausable_(pausable) {}

  static bool Done(Control* c) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (c->cancelled) return !c->linger || c->release;
    return c->release && !c->paused;
  }

  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override {
    Control& c = *control_;
    absl::MutexLock lock(&c.mu);
    c.started = true;
    ++c.process_calls;
    c.mu.Await(absl::Condition(&Done, &c));
    if (c.cancelled) return util::CancelledError("stopped on request");
    if (!c.outcome.ok()) return c.outcome;
    auto result = std::make_unique<JobStatus>();
    result->set_job_id(4242);
    return std::unique_ptr<google::protobuf::Message>(std::move(result));
  }
  double GetProgress() const override {
    absl::MutexLock lock(&control_->mu);
    return control_->progress;
  }
  bool HasProgress() const override { return true; }
  util::Status Cancel() override {
    absl::MutexLock lock(&control_->mu);
    control_->cancelled = true;
    return util::OkStatus();
  }
  bool IsCancellable() const override { return cancellable_; }
  bool CancelledWithNews() const override {
    absl::MutexLock lock(&control_->mu);
    return control_->news;
  }
  bool IsPausable() const override { return pausable_; }
  bool IsPaused() const override {
    absl::MutexLock lock(&control_->mu);
    return control_->paused;
  }
  util::Status Pause(bool paused) override {
    if (!pausable_) return Job::Pause(paused);
    absl::MutexLock lock(&control_->mu);
    if (control_->paused && !paused) control_->cancelled_when_resumed = control_->cancelled;
    control_->paused = paused;
    return util::OkStatus();
  }

 private:
  std::shared_ptr<Control> control_;
  const bool cancellable_;
  const bool pausable_;
};

// A job that keeps every base answer, as the metadata injection does: it
// hears of a cancel only as the waits and processes of the engine do,
// through the cancel of the job its thread runs.
class PlainJob : public Job {
 public:
  explicit PlainJob(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    Control& c = *control_;
    const std::shared_ptr<JobCancel> cancel = JobCancel::OfThisThread();
    if (cancel == nullptr) return util::InternalError("no cancel for the job's thread");
    const uint64_t key = cancel->WhenCancelled([&c] {
      absl::MutexLock lock(&c.mu);
      c.cancelled = true;
    });
    c.mu.Lock();
    c.started = true;
    ++c.process_calls;
    c.mu.Await(absl::Condition(
        +[](Control* c) ABSL_NO_THREAD_SAFETY_ANALYSIS { return c->release || c->cancelled; }, &c));
    const bool cancelled = c.cancelled;
    c.mu.Unlock();
    cancel->Forget(key);
    if (cancelled) return util::CancelledError("stopped on request");
    return std::unique_ptr<google::protobuf::Message>();
  }

 private:
  std::shared_ptr<Control> control_;
};

// A job that waits for room to run a short call (one core's worth, which
// the test holds), as an injection does before its job process.
class WaitingForRoomJob : public Job {
 public:
  WaitingForRoomJob(IdleProcesses* budget, std::atomic<bool>* waiting)
      : budget_(budget), waiting_(waiting) {}
  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override {
    waiting_->store(true);
    budget_->CallStarted();
    budget_->CallEnded();
    if (JobCancel::ThisThreadCancelled()) return util::CancelledError("cancelled while waiting");
    return std::unique_ptr<google::protobuf::Message>();
  }

 private:
  IdleProcesses* const budget_;
  std::atomic<bool>* const waiting_;
};

// Completion callbacks, recorded from whatever thread runs them.
struct Ends {
  absl::Mutex mu;
  std::vector<JobStatus> statuses ABSL_GUARDED_BY(mu);

  JobManager::Callback Recorder() {
    return [this](std::unique_ptr<google::protobuf::Message> message) {
      absl::MutexLock lock(&mu);
      statuses.push_back(*static_cast<JobStatus*>(message.get()));
    };
  }
  std::vector<JobStatus> Get() {
    absl::MutexLock lock(&mu);
    return statuses;
  }
};

bool WaitForState(JobManager* manager, int64_t id, JobStatus_Status want) {
  const absl::Time deadline = absl::Now() + absl::Seconds(20);
  while (absl::Now() < deadline) {
    if (manager->GetStatus(id).job_status() == want) return true;
    absl::SleepFor(absl::Milliseconds(2));
  }
  return false;
}

std::unique_ptr<Job> Fake(std::shared_ptr<Control> control, bool cancellable = true,
                          bool pausable = true) {
  return std::make_unique<FakeJob>(std::move(control), cancellable, pausable);
}

TEST(JobManagerTest, IdsCountFromZeroAndAreNeverReused) {
  JobManager manager;
  auto first = std::make_shared<Control>();
  auto second = std::make_shared<Control>();
  first->Release();
  second->Release();
  EXPECT_EQ(manager.AddJob(Fake(first)).job_id(), 0);
  EXPECT_EQ(manager.AddJob(Fake(second)).job_id(), 1);
  ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED));
  ASSERT_TRUE(manager.ClearFinishedJobs().ok());
  EXPECT_EQ(manager.GetStatus(0).job_status(), JobStatus::STATUS_UNSPECIFIED);
  auto third = std::make_shared<Control>();
  third->Release();
  EXPECT_EQ(manager.AddJob(Fake(third)).job_id(), 2);
}

TEST(JobManagerTest, AddJobAnswersQueuedWithTheJobsAbilities) {
  JobManager manager;
  auto blocker = std::make_shared<Control>();
  manager.AddJob(Fake(blocker));
  blocker->AwaitStarted();
  auto plain = std::make_shared<Control>();
  const JobStatus queued = manager.AddJob(std::make_unique<PlainJob>(plain));
  EXPECT_EQ(queued.job_id(), 1);
  EXPECT_EQ(queued.job_status(), JobStatus::STATUS_QUEUED);
  EXPECT_TRUE(queued.is_cancellable());
  EXPECT_FALSE(queued.is_pausable());
  EXPECT_FALSE(queued.has_progress());
  EXPECT_FALSE(queued.has_status());
  const JobStatus running = manager.GetStatus(0);
  EXPECT_EQ(running.job_status(), JobStatus::STATUS_PROCESSING);
  EXPECT_TRUE(running.is_cancellable());
  EXPECT_TRUE(running.is_pausable());
  EXPECT_TRUE(running.has_progress());
  blocker->Release();
  plain->Release();
  ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED));
}

TEST(JobManagerTest, UnknownIdAnswersUnspecifiedWithoutError) {
  JobManager manager;
  const JobStatus status = manager.GetStatus(77);
  EXPECT_EQ(status.job_id(), 77);
  EXPECT_EQ(status.job_status(), JobStatus::STATUS_UNSPECIFIED);
  EXPECT_FALSE(status.has_status());
  const util::Status cancel = manager.CancelJob(77);
  EXPECT_TRUE(util::IsFailedPrecondition(cancel));
  EXPECT_EQ(cancel.message(), "Job does not exist with id: 77");
  const util::StatusOr<const google::protobuf::Message*> result = manager.GetJobResult(77);
  EXPECT_EQ(result.status().message(), "Job does not exist with id: 77");
}

TEST(JobManagerTest, OutcomeOfProcessBecomesTheFinalState) {
  struct Case {
    const char* name;
    util::Status outcome;
    bool cancel;
    JobStatus_Status want;
    bool want_status;
    PeltonError_ErrorCode want_code;
    std::string want_detail;
    bool news = false;
  };
  const std::vector<Case> cases = {
      {"ok", util::OkStatus(), false, JobStatus::STATUS_COMPLETED, false, PeltonError::SUCCESS, ""},
      {"editor error", PeltonStatus(PeltonError::FILE_READ_ERROR, "cannot open in.mp4"), false,
       JobStatus::STATUS_FAILED, true, PeltonError::FILE_READ_ERROR, "cannot open in.mp4"},
      {"generic error", util::InternalError("encoder broke"), false, JobStatus::STATUS_FAILED, true,
       PeltonError::UNEXPECTED_ERROR, "encoder broke"},
      {"cancelled status", util::CancelledError("user"), false, JobStatus::STATUS_CANCELLED, false,
       PeltonError::SUCCESS, ""},
      {"cancel while running", util::OkStatus(), true, JobStatus::STATUS_CANCELLED, false,
       PeltonError::SUCCESS, ""},
      // Its output not settled yet: the user is told what it may hold.
      {"cancelled with news", util::CancelledError("user; out.mp4 may hold a cut copy"), false,
       JobStatus::STATUS_CANCELLED, true, PeltonError::UNEXPECTED_ERROR,
       "user; out.mp4 may hold a cut copy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobManager manager;
    Ends ends;
    auto control = std::make_shared<Control>();
    {
      absl::MutexLock lock(&control->mu);
      control->outcome = c.outcome;
      control->news = c.news;
      control->progress = 0.25;
      control->linger = true;
    }
    manager.AddJob(Fake(control), ends.Recorder());
    control->AwaitStarted();
    EXPECT_DOUBLE_EQ(manager.GetStatus(0).progress(), 0.25);
    if (c.cancel) {
      ASSERT_TRUE(manager.CancelJob(0).ok());
      EXPECT_EQ(manager.GetStatus(0).job_status(), JobStatus::STATUS_PROCESSING)
          << "a running job stays processing until it stops";
    }
    control->Release();
    ASSERT_TRUE(WaitForState(&manager, 0, c.want));
    const JobStatus status = manager.GetStatus(0);
    EXPECT_EQ(status.has_status(), c.want_status);
    if (c.want_status) {
      EXPECT_FALSE(status.status().success());
      EXPECT_EQ(status.status().error_code(), c.want_code);
      EXPECT_EQ(status.status().error_detail(), c.want_detail);
    }
    EXPECT_DOUBLE_EQ(status.progress(), c.want == JobStatus::STATUS_COMPLETED ? 1.0 : 0.25)
        << "a job that did not complete keeps the last progress polled";
    const std::vector<JobStatus> seen = ends.Get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].job_status(), c.want);
    util::StatusOr<const google::protobuf::Message*> result = manager.GetJobResult(0);
    ASSERT_TRUE(result.ok());
    if (c.want == JobStatus::STATUS_COMPLETED) {
      ASSERT_NE(*result, nullptr);
      EXPECT_EQ(static_cast<const JobStatus*>(*result)->job_id(), 4242);
    } else {
      EXPECT_EQ(*result, nullptr);
    }
  }
}

// Throws from `Process` once released.
class ThrowingJob : public Job {
 public:
  explicit ThrowingJob(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override {
    thrower_();
    return std::unique_ptr<google::protobuf::Message>();
  }

 private:
  std::function<void()> thrower_;
};

TEST(JobManagerTest, ExceptionsEndOnlyTheirJobAndTheNextJobRuns) {
  struct Case {
    const char* name;
    std::function<void()> job_throws;       // empty: the job completes
    std::function<void()> callback_throws;  // empty: the callback returns
    JobStatus_Status want;
    std::string want_detail;
  };
  const std::vector<Case> cases = {
      {"job throws", [] { throw std::runtime_error("codec exploded"); }, nullptr,
       JobStatus::STATUS_FAILED, "Uncaught exception in job 0: codec exploded"},
      {"job runs out of memory", [] { throw std::bad_alloc(); }, nullptr, JobStatus::STATUS_FAILED,
       "Uncaught exception in job 0: std::bad_alloc"},
      {"job throws no std::exception", [] { throw 42; }, nullptr, JobStatus::STATUS_FAILED,
       "Uncaught exception in job 0: not a std::exception"},
      {"end callback throws", [] {}, [] { throw std::logic_error("listener broke"); },
       JobStatus::STATUS_COMPLETED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobManager manager;
    Ends ends;
    auto recorder = ends.Recorder();
    JobManager::Callback first_callback = recorder;
    if (c.callback_throws) {
      first_callback = [recorder, thrower = c.callback_throws](
                           std::unique_ptr<google::protobuf::Message> message) {
        recorder(std::move(message));
        thrower();
      };
    }
    manager.AddJob(std::make_unique<ThrowingJob>(c.job_throws), first_callback);
    auto next = std::make_shared<Control>();
    next->Release();
    manager.AddJob(Fake(next), recorder);
    ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED)) << "the worker lives on";
    const JobStatus status = manager.GetStatus(0);
    EXPECT_EQ(status.job_status(), c.want);
    EXPECT_EQ(status.status().error_detail(), c.want_detail);
    if (c.want == JobStatus::STATUS_FAILED) {
      EXPECT_EQ(status.status().error_code(), PeltonError::UNEXPECTED_ERROR);
    }
    const std::vector<JobStatus> seen = ends.Get();
    ASSERT_EQ(seen.size(), 2u) << "both end callbacks ran";
    EXPECT_EQ(seen[0].job_status(), c.want);
  }
}

TEST(JobManagerTest, JobsRunOneAtATimeInIdOrder) {
  JobManager manager;
  std::vector<std::shared_ptr<Control>> controls;
  for (int i = 0; i < 3; ++i) {
    controls.push_back(std::make_shared<Control>());
    manager.AddJob(Fake(controls.back()));
  }
  for (int i = 0; i < 3; ++i) {
    controls[i]->AwaitStarted();
    for (int j = i + 1; j < 3; ++j) {
      EXPECT_EQ(manager.GetStatus(j).job_status(), JobStatus::STATUS_QUEUED);
      EXPECT_EQ(controls[j]->calls(), 0);
    }
    controls[i]->Release();
    ASSERT_TRUE(WaitForState(&manager, i, JobStatus::STATUS_COMPLETED));
  }
}

TEST(JobManagerTest, CancelOfAQueuedJobEndsItAtOnceAndItNeverRuns) {
  JobManager manager;
  Ends ends;
  auto running = std::make_shared<Control>();
  auto queued = std::make_shared<Control>();
  manager.AddJob(Fake(running));
  manager.AddJob(Fake(queued), ends.Recorder());
  running->AwaitStarted();
  ASSERT_TRUE(manager.CancelJob(1).ok());
  EXPECT_EQ(manager.GetStatus(1).job_status(), JobStatus::STATUS_CANCELLED);
  ASSERT_EQ(ends.Get().size(), 1u) << "the callback runs on the cancel, not later";
  EXPECT_EQ(ends.Get()[0].job_status(), JobStatus::STATUS_CANCELLED);
  running->Release();
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
  // The worker step of job 1 has run by now (steps run in id order), found the
  // job cancelled and left it alone.
  auto after = std::make_shared<Control>();
  after->Release();
  manager.AddJob(Fake(after));
  ASSERT_TRUE(WaitForState(&manager, 2, JobStatus::STATUS_COMPLETED));
  EXPECT_EQ(queued->calls(), 0);
  EXPECT_EQ(ends.Get().size(), 1u);
  EXPECT_EQ(manager.GetStatus(1).job_status(), JobStatus::STATUS_CANCELLED);
}

// What the host's event loop lives on: kept while the job is queued or
// runs, let go once it is over (after its teardown), or as it is cancelled
// while queued.
TEST(JobManagerTest, HoldIsKeptWhileTheJobIsPendingAndLetGoOnceItIsOver) {
  JobManager manager;
  auto running = std::make_shared<Control>();
  auto queued = std::make_shared<Control>();
  auto running_hold = std::make_shared<int>(0);
  auto queued_hold = std::make_shared<int>(1);
  const std::weak_ptr<int> running_held = running_hold;
  const std::weak_ptr<int> queued_held = queued_hold;
  manager.AddJob(Fake(running), JobManager::Callback(), std::move(running_hold));
  manager.AddJob(Fake(queued), JobManager::Callback(), std::move(queued_hold));
  running->AwaitStarted();
  EXPECT_FALSE(running_held.expired()) << "kept while the job runs";
  EXPECT_FALSE(queued_held.expired()) << "kept while the job is queued";
  ASSERT_TRUE(manager.CancelJob(1).ok());
  EXPECT_TRUE(queued_held.expired()) << "let go as the queued job is cancelled";
  EXPECT_FALSE(running_held.expired());
  running->Release();
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
  const absl::Time deadline = absl::Now() + absl::Seconds(20);
  while (!running_held.expired() && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(2));
  EXPECT_TRUE(running_held.expired()) << "let go once the job is over";
}

TEST(JobManagerTest, QueuedJobClearedBeforeItsTurnIsSkipped) {
  JobManager manager;
  auto running = std::make_shared<Control>();
  auto queued = std::make_shared<Control>();
  manager.AddJob(Fake(running));
  manager.AddJob(Fake(queued));
  running->AwaitStarted();
  ASSERT_TRUE(manager.CancelJob(1).ok());
  ASSERT_TRUE(manager.ClearFinishedJobs().ok());
  EXPECT_EQ(manager.GetStatus(1).job_status(), JobStatus::STATUS_UNSPECIFIED);
  EXPECT_EQ(manager.GetStatus(0).job_status(), JobStatus::STATUS_PROCESSING)
      << "clearing leaves running jobs";
  running->Release();
  auto after = std::make_shared<Control>();
  after->Release();
  manager.AddJob(Fake(after));
  ASSERT_TRUE(WaitForState(&manager, 2, JobStatus::STATUS_COMPLETED));
  EXPECT_EQ(queued->calls(), 0);
}

TEST(JobManagerTest, CancelOfAFinishedJobChangesNothing) {
  JobManager manager;
  Ends ends;
  auto control = std::make_shared<Control>();
  control->Release();
  manager.AddJob(Fake(control), ends.Recorder());
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
  EXPECT_TRUE(manager.CancelJob(0).ok());
  EXPECT_TRUE(manager.CancelAllJobs().ok());
  EXPECT_EQ(manager.GetStatus(0).job_status(), JobStatus::STATUS_COMPLETED);
  EXPECT_EQ(ends.Get().size(), 1u);
}

// Every job is cancelled at any stage, one that keeps the base answers (an
// injection) too, by cancelJob and by cancelAllJobs; the queue goes on.
TEST(JobManagerTest, CancelReachesAJobThatKeepsTheBaseAnswers) {
  for (const bool all : {false, true}) {
    JobManager manager;
    auto plain = std::make_shared<Control>();
    auto queued = std::make_shared<Control>();
    EXPECT_TRUE(manager.AddJob(std::make_unique<PlainJob>(plain)).is_cancellable());
    manager.AddJob(Fake(queued));
    plain->AwaitStarted();
    EXPECT_TRUE((all ? manager.CancelAllJobs() : manager.CancelJob(0)).ok());
    ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_CANCELLED)) << all;
    if (all) {
      EXPECT_EQ(manager.GetStatus(1).job_status(), JobStatus::STATUS_CANCELLED);
    } else {
      queued->Release();
      ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED));
    }
  }
}

// A job waiting for room to run (every core's worth taken) is cancelled
// there: its wait ends, the room stays as it was, and the next job runs.
TEST(JobManagerTest, CancelEndsAJobsWaitForRoomToRun) {
  IdleProcesses budget(1, [] { return uint64_t{64} << 30; });
  budget.CallStarted();
  std::atomic<bool> waiting{false};
  JobManager manager;
  manager.AddJob(std::make_unique<WaitingForRoomJob>(&budget, &waiting));
  auto next = std::make_shared<Control>();
  next->Release();
  manager.AddJob(Fake(next));
  while (!waiting.load() || budget.CallsWaiting() == 0) absl::SleepFor(absl::Milliseconds(1));
  const absl::Time start = absl::Now();
  EXPECT_TRUE(manager.CancelJob(0).ok());
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_CANCELLED));
  EXPECT_LT(absl::Now() - start, absl::Seconds(2));
  EXPECT_EQ(budget.CallsWaiting(), 0u);
  ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED));
  budget.CallEnded();
}

TEST(JobManagerTest, PausedGateHoldsBackTheNextJob) {
  JobManager manager;
  ASSERT_TRUE(manager.PauseJobs(true).ok());
  auto control = std::make_shared<Control>();
  control->Release();
  manager.AddJob(Fake(control));
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(manager.GetStatus(0).job_status(), JobStatus::STATUS_QUEUED);
  EXPECT_EQ(control->calls(), 0);
  EXPECT_EQ(manager.GetAllJobStatuses().job_manager_status(), JobManagerStatus::STATUS_PAUSED);
  ASSERT_TRUE(manager.PauseJobs(false).ok());
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
  EXPECT_EQ(manager.GetAllJobStatuses().job_manager_status(), JobManagerStatus::STATUS_IDLE);
}

TEST(JobManagerTest, PauseWhileIdleIsUndoneByTheNextPoll) {
  JobManager manager;
  ASSERT_TRUE(manager.PauseJobs(true).ok());
  const AllJobStatuses all = manager.GetAllJobStatuses();
  EXPECT_EQ(all.job_status_size(), 0);
  EXPECT_EQ(all.job_manager_status(), JobManagerStatus::STATUS_IDLE);
  auto control = std::make_shared<Control>();
  control->Release();
  manager.AddJob(Fake(control));
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
}

TEST(JobManagerTest, PausingARunningJobPausesItAndCancelResumesItToStop) {
  JobManager manager;
  auto control = std::make_shared<Control>();
  manager.AddJob(Fake(control));
  control->AwaitStarted();
  ASSERT_TRUE(manager.PauseJobs(true).ok());
  AllJobStatuses all = manager.GetAllJobStatuses();
  EXPECT_EQ(all.job_manager_status(), JobManagerStatus::STATUS_PAUSED);
  ASSERT_EQ(all.job_status_size(), 1);
  EXPECT_TRUE(all.job_status(0).is_paused());
  ASSERT_TRUE(manager.CancelJob(0).ok());
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_CANCELLED));
  {
    absl::MutexLock lock(&control->mu);
    EXPECT_FALSE(control->paused) << "cancel resumes the job";
    EXPECT_TRUE(control->cancelled_when_resumed) << "the job sees the cancel as it resumes";
  }
  EXPECT_EQ(manager.GetAllJobStatuses().job_manager_status(), JobManagerStatus::STATUS_IDLE)
      << "the last active job ending opens the gate";
}

TEST(JobManagerTest, ResumeLetsAPausedJobFinish) {
  JobManager manager;
  auto control = std::make_shared<Control>();
  manager.AddJob(Fake(control));
  control->AwaitStarted();
  ASSERT_TRUE(manager.PauseJobs(true).ok());
  control->Release();
  absl::SleepFor(absl::Milliseconds(30));
  const JobStatus held = manager.GetStatus(0);
  EXPECT_EQ(held.job_status(), JobStatus::STATUS_PROCESSING) << "a paused job does not finish";
  EXPECT_TRUE(held.is_paused());
  ASSERT_TRUE(manager.PauseJobs(false).ok());
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
  EXPECT_FALSE(manager.GetStatus(0).is_paused()) << "an ended job is not reported paused";
}

TEST(JobManagerTest, CancellingTheNewestQueuedJobKeepsAPausedGateClosed) {
  JobManager manager;
  auto running = std::make_shared<Control>();
  auto older = std::make_shared<Control>();
  auto newest = std::make_shared<Control>();
  manager.AddJob(Fake(running));
  manager.AddJob(Fake(older));
  manager.AddJob(Fake(newest));
  running->AwaitStarted();
  ASSERT_TRUE(manager.PauseJobs(true).ok());
  ASSERT_TRUE(manager.CancelJob(2).ok());
  EXPECT_EQ(manager.GetAllJobStatuses().job_manager_status(), JobManagerStatus::STATUS_PAUSED);
  ASSERT_TRUE(manager.PauseJobs(false).ok());
  running->Release();
  older->Release();
  ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED));
}

TEST(JobManagerTest, PauseIsRefusedWhileAJobThatCannotPauseRuns) {
  JobManager manager;
  std::vector<std::shared_ptr<Control>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(std::make_shared<Control>());
    done.back()->Release();
    manager.AddJob(Fake(done.back()));
  }
  ASSERT_TRUE(WaitForState(&manager, 2, JobStatus::STATUS_COMPLETED));
  auto plain = std::make_shared<Control>();
  manager.AddJob(std::make_unique<PlainJob>(plain));
  plain->AwaitStarted();
  const util::Status pause = manager.PauseJobs(true);
  EXPECT_TRUE(util::IsFailedPrecondition(pause));
  EXPECT_EQ(pause.message(), "Job 3 does not implement Pause");
  EXPECT_EQ(manager.GetAllJobStatuses().job_manager_status(), JobManagerStatus::STATUS_PROCESSING)
      << "a refused pause leaves the gate open";
  plain->Release();
  ASSERT_TRUE(WaitForState(&manager, 3, JobStatus::STATUS_COMPLETED));
}

TEST(JobManagerTest, AllJobStatusesListsEveryJobInIdOrder) {
  JobManager manager;
  auto first = std::make_shared<Control>();
  auto second = std::make_shared<Control>();
  manager.AddJob(Fake(first));
  manager.AddJob(Fake(second));
  first->AwaitStarted();
  AllJobStatuses all = manager.GetAllJobStatuses();
  ASSERT_EQ(all.job_status_size(), 2);
  EXPECT_EQ(all.job_status(0).job_id(), 0);
  EXPECT_EQ(all.job_status(0).job_status(), JobStatus::STATUS_PROCESSING);
  EXPECT_EQ(all.job_status(1).job_status(), JobStatus::STATUS_QUEUED);
  EXPECT_EQ(all.job_manager_status(), JobManagerStatus::STATUS_PROCESSING);
  first->Release();
  second->Release();
  ASSERT_TRUE(WaitForState(&manager, 1, JobStatus::STATUS_COMPLETED));
  ASSERT_TRUE(manager.ClearFinishedJobs().ok());
  EXPECT_EQ(manager.GetAllJobStatuses().job_status_size(), 0);
}

TEST(JobManagerTest, DestroyingAPausedManagerDoesNotHang) {
  auto control = std::make_shared<Control>();
  control->Release();
  {
    JobManager manager;
    ASSERT_TRUE(manager.PauseJobs(true).ok());
    manager.AddJob(Fake(control));
  }
  EXPECT_EQ(control->calls(), 1) << "jobs already queued still run";
}

// The kernel's name of each thread of this process, by thread id.
std::map<std::string, std::string> ThreadNames() {
  std::map<std::string, std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names[entry->d_name] = name;
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

TEST(JobManagerTest, WorkerThreadIsNamedWithItsThreadId) {
  JobManager manager;
  auto control = std::make_shared<Control>();
  manager.AddJob(Fake(control));
  control->AwaitStarted();  // the worker has started and named itself
  int named = 0;
  for (const auto& [tid, name] : ThreadNames()) {
    if (name.rfind("lt_job/", 0) == 0) {
      EXPECT_EQ(name, "lt_job/" + tid);
      ++named;
    }
  }
  EXPECT_EQ(named, 1);
  control->Release();
  ASSERT_TRUE(WaitForState(&manager, 0, JobStatus::STATUS_COMPLETED));
}

TEST(PauseBlockTest, OpeningTheGateWakesEveryWaiter) {
  PauseBlock gate;
  EXPECT_FALSE(gate.IsPaused());
  gate.BlockWhilePaused();  // open: returns at once
  gate.SetPauseState(true);
  EXPECT_TRUE(gate.IsPaused());
  absl::Mutex mu;
  int passed = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      gate.BlockWhilePaused();
      absl::MutexLock lock(&mu);
      ++passed;
    });
  }
  absl::SleepFor(absl::Milliseconds(30));
  {
    absl::MutexLock lock(&mu);
    EXPECT_EQ(passed, 0);
  }
  gate.SetPauseState(false);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(passed, 4);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
