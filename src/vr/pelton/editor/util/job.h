// A long operation of the editor (a transcode, a metadata injection) as the
// job manager runs it, the pause gate that both the manager and a running
// job wait at, and the cancel that reaches a job at any stage (JobCancel).
//
//   class MyJob : public Job {
//     util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override;
//   };
//   job_manager.AddJob(std::make_unique<MyJob>());
//
// `Process` runs on the manager's worker thread; every other operation is
// called from the JavaScript thread while `Process` may be running, so a job
// that overrides them makes them safe against its own `Process`. They run
// with the manager's lock held and answer at once: one that waited (for a
// process of the job's, say, which may be stopped) would hold the JavaScript
// thread and every other call of the manager.
#ifndef VR_PELTON_EDITOR_UTIL_JOB_H_
#define VR_PELTON_EDITOR_UTIL_JOB_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/message.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace vr_pelton {
namespace lathe {

// A gate that threads wait at while it is paused. Not paused at construction;
// making it not paused wakes every waiter.
class PauseBlock {
 public:
  PauseBlock() = default;
  PauseBlock(const PauseBlock&) = delete;
  PauseBlock& operator=(const PauseBlock&) = delete;

  void SetPauseState(bool paused);
  bool IsPaused() const;

  // Returns at once when not paused, else when the gate opens.
  void BlockWhilePaused();

 private:
  mutable absl::Mutex mutex_;
  bool running_ ABSL_GUARDED_BY(mutex_) = true;
};

// The cancel of one job, as the code that runs it hears of it however deep
// it waits: the manager makes one per job and sets it for the worker thread
// while the job's Process runs (Scope). A wait for room to run a short call
// ends with it, and a job process started on that thread is cancelled with
// it (JobProcess), so that a job is cancelled whatever stage it is at,
// waiting included, however little of it knows of cancels.
class JobCancel {
 public:
  JobCancel() = default;
  JobCancel(const JobCancel&) = delete;
  JobCancel& operator=(const JobCancel&) = delete;

  // The cancel of the job this thread runs; null where it runs none.
  static std::shared_ptr<JobCancel> OfThisThread();
  // Whether the job this thread runs was cancelled (false where none).
  static bool ThisThreadCancelled();

  void Cancel();
  bool cancelled() const;

  // Runs `action` once the job is cancelled: at once, on this thread, when
  // it is already, else on the thread that cancels it. Actions run with this
  // object's lock held, so that one forgotten never runs after Forget: they
  // answer at once and never call back into it. A key for Forget.
  uint64_t WhenCancelled(std::function<void()> action);
  void Forget(uint64_t key);

  // For its life, the thread that makes it runs the job `cancel` belongs to.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<JobCancel> cancel);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const std::shared_ptr<JobCancel> cancel_;
    const std::shared_ptr<JobCancel>* const earlier_;
  };

 private:
  mutable absl::Mutex mutex_;
  bool cancelled_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t next_key_ ABSL_GUARDED_BY(mutex_) = 1;
  std::map<uint64_t, std::function<void()>> actions_ ABSL_GUARDED_BY(mutex_);
};

// The serialized usage record (tallowin/log_util.h) a job read where it runs,
// for the event sent at its end. Any thread.
class JobUsageRecord {
 public:
  void Set(std::string bytes);
  std::string Get() const;

 private:
  mutable absl::Mutex mutex_;
  std::string bytes_ ABSL_GUARDED_BY(mutex_);
};

class Job {
 public:
  virtual ~Job() = default;

  // Before the job is queued: it is to read the facts of its input videos
  // for its usage event where it runs (its process, or its own thread in
  // the host: never the caller's), into `into`. A job that has no such
  // facts ignores it.
  void AskForUsageRecord(std::shared_ptr<JobUsageRecord> into) { usage_record_ = std::move(into); }

  // Runs the whole job on the calling thread. A null message is a valid
  // result; a status that `util::IsCancelled` accepts means the job stopped
  // on request.
  virtual util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() = 0;

  // From 0.0 to 1.0; meaningful only when `HasProgress`.
  virtual double GetProgress() const;
  virtual bool HasProgress() const;

  // Asks a running job to stop; it ends by returning a cancelled status.
  // Every job can be cancelled at any stage: the manager's JobCancel ends
  // its waits for room and its job processes, which is all a job that
  // keeps these answers needs. A job with more to stop (a conversion's
  // frame loop) overrides it.
  virtual util::Status Cancel();
  virtual bool IsCancellable() const;
  // After `Process` returned a cancelled status: whether its message is
  // news the user must get (what the job left at its output is settled only
  // once that output's storage answers). The job's record then carries it
  // as its status; a cancelled job's record otherwise carries none.
  virtual bool CancelledWithNews() const;

  virtual bool IsPausable() const;
  virtual bool IsPaused() const;
  virtual util::Status Pause(bool paused);

 protected:
  // Where to put the usage record; null where none was asked for.
  const std::shared_ptr<JobUsageRecord>& usage_record() const { return usage_record_; }

 private:
  std::shared_ptr<JobUsageRecord> usage_record_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_H_
