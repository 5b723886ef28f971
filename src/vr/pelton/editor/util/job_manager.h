// Runs the editor's long operations one at a time, in the order they were
// added, on one worker thread "lt_job/<thread id>", and keeps a table of
// every job with its status for the shell to poll:
//
//   JobManager manager;
//   JobStatus queued = manager.AddJob(std::move(job), on_end);  // id 0, QUEUED
//   manager.GetStatus(queued.job_id());                         // PROCESSING, ...
//   manager.CancelJob(queued.job_id());
//
// Before each job the worker waits at the manager's pause gate. A job whose
// `Process` throws ends FAILED with the exception's text, and an exception
// from a completion callback is logged; neither stops the worker. A job's end
// is seen by polling; the completion callback given to `AddJob` runs once
// when the job completes, fails or is cancelled, with the manager's lock held
// (on the worker, or on the caller's thread for a job cancelled while
// queued): neither it nor a job's operations may call back into the manager.
// A job's operations answer at once (job.h), so the lock never waits on the
// job's work, nor on a process that runs it.
//
// Public operations are meant for one thread (the JavaScript thread) but are
// safe from any. The manager is never destroyed while the process runs; its
// destructor (for tests) lets the worker finish the jobs already queued.
#ifndef VR_PELTON_EDITOR_UTIL_JOB_MANAGER_H_
#define VR_PELTON_EDITOR_UTIL_JOB_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/message.h"
#include "thread/threadpool.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/util/job.h"

namespace vr_pelton {
namespace lathe {

class JobManager {
 public:
  // Receives ownership of a copy of the job's final `JobStatus`.
  using Callback = std::function<void(std::unique_ptr<google::protobuf::Message>)>;

  JobManager();
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Queues the job under the next id (0, 1, 2 ... never reused) and answers
  // its status: QUEUED. `hold` (anything, or null) is kept while the job is
  // pending and let go of once it is over: after its end callback and its
  // teardown on the worker, or as it is cancelled while queued, or refused.
  // The host's event loop lives on it (LoopHold).
  JobStatus AddJob(std::unique_ptr<Job> job, Callback callback, std::shared_ptr<void> hold);
  JobStatus AddJob(std::unique_ptr<Job> job, Callback callback);
  JobStatus AddJob(std::unique_ptr<Job> job);

  // The job's status with fresh progress; STATUS_UNSPECIFIED with the id for
  // an id not in the table.
  JobStatus GetStatus(int64_t id);

  // Every job in id order and the manager's state (idle, processing or
  // paused). A paused gate with nothing to run is opened here.
  AllJobStatuses GetAllJobStatuses();

  // A queued job becomes CANCELLED at once; a running one is asked to stop
  // and becomes CANCELLED when it does, whatever stage it is at (waiting
  // for room to run, or in its job process: JobCancel); a finished one is
  // left as it is. FAILED_PRECONDITION for an unknown id, UNIMPLEMENTED for
  // a running job that says it cannot be cancelled (none of the engine's).
  util::Status CancelJob(int64_t id);

  // `CancelJob` on every job in id order; stops at the first error.
  util::Status CancelAllJobs();

  // Pauses or resumes the running jobs and sets the gate that the next job
  // waits at. FAILED_PRECONDITION, changing nothing, when a running job
  // cannot pause.
  util::Status PauseJobs(bool paused);

  // Forgets every completed, failed and cancelled job.
  util::Status ClearFinishedJobs();

  // The message a completed job returned (null when it returned none); owned
  // by the table until the job is cleared.
  util::StatusOr<const google::protobuf::Message*> GetJobResult(int64_t id) const;

 private:
  struct JobState {
    std::unique_ptr<Job> job;
    JobStatus record;
    Callback callback;
    std::unique_ptr<google::protobuf::Message> result;
    std::shared_ptr<void> hold;
    // Set for the worker thread while the job runs.
    std::shared_ptr<JobCancel> cancel = std::make_shared<JobCancel>();
  };

  static bool IsFinished(JobStatus_Status status);

  void Process(int64_t id);
  // The job to run and its cancel, or null.
  Job* GetJobForProcessing(int64_t id, std::shared_ptr<JobCancel>* cancel);
  util::Status CancelJobInternal(int64_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  util::StatusOr<JobState*> GetMutableJobState(int64_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  util::StatusOr<const JobState*> GetJobState(int64_t id) const ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  void UpdateJobStatus(JobState* state) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MaybeInvokeCallback(const JobState& state) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void UnpauseIfIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable absl::Mutex mutex_;
  int64_t next_id_ ABSL_GUARDED_BY(mutex_) = 0;
  std::map<int64_t, JobState> jobs_ ABSL_GUARDED_BY(mutex_);
  PauseBlock pause_block_;
  ThreadPool pool_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_MANAGER_H_
