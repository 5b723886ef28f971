#include "vr/pelton/editor/util/job_manager.h"

#include <utility>

#include "glog/logging.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/api/api_util.h"

namespace vr_pelton {
namespace lathe {

JobManager::JobManager() : pool_("lt_job", 1) { pool_.StartWorkers(); }

JobManager::~JobManager() {
  // A closed gate would keep the worker, and so this destructor, waiting
  // forever.
  pause_block_.SetPauseState(false);
  pool_.Shutdown();
}

bool JobManager::IsFinished(JobStatus_Status status) {
  return status == JobStatus::STATUS_COMPLETED || status == JobStatus::STATUS_FAILED ||
         status == JobStatus::STATUS_CANCELLED;
}

JobStatus JobManager::AddJob(std::unique_ptr<Job> job) { return AddJob(std::move(job), Callback()); }

JobStatus JobManager::AddJob(std::unique_ptr<Job> job, Callback callback) {
  return AddJob(std::move(job), std::move(callback), nullptr);
}

JobStatus JobManager::AddJob(std::unique_ptr<Job> job, Callback callback,
                             std::shared_ptr<void> hold) {
  absl::MutexLock lock(&mutex_);
  const int64_t id = next_id_++;
  JobState& state = jobs_[id];
  state.job = std::move(job);
  state.callback = std::move(callback);
  state.hold = std::move(hold);
  JobStatus& record = state.record;
  record.set_job_id(id);
  record.set_job_status(JobStatus::STATUS_QUEUED);
  record.set_is_cancellable(state.job->IsCancellable());
  record.set_is_pausable(state.job->IsPausable());
  record.set_has_progress(state.job->HasProgress());
  record.set_progress(0.0);
  // A worker the system refused (a task limit reached as the manager
  // started) is started again; while there is none, the job fails at once
  // instead of staying queued for ever.
  if (pool_.StartMissingWorkers() == 0) {
    record.set_job_status(JobStatus::STATUS_FAILED);
    *record.mutable_status() = ToEditorOperationResponse(util::ResourceExhaustedError(
        "The job cannot run: the system refused a new thread: too many tasks"));
    MaybeInvokeCallback(state);
    state.job.reset();
    state.hold.reset();
    return record;
  }
  pool_.Schedule([this, id] { Process(id); });
  return record;
}

Job* JobManager::GetJobForProcessing(int64_t id, std::shared_ptr<JobCancel>* cancel) {
  absl::MutexLock lock(&mutex_);
  util::StatusOr<JobState*> state = GetMutableJobState(id);
  if (!state.ok() || (*state)->job == nullptr) {
    LOG(ERROR) << "Process called but job was null";
    return nullptr;
  }
  JobStatus& record = (*state)->record;
  switch (record.job_status()) {
    case JobStatus::STATUS_QUEUED:
      record.set_job_status(JobStatus::STATUS_PROCESSING);
      *cancel = (*state)->cancel;
      return (*state)->job.get();
    case JobStatus::STATUS_CANCELLED:
      return nullptr;
    default:
      LOG(ERROR) << "Job " << id << " in unexpected state. Expected QUEUED"
                 << " or CANCELLED, got: " << static_cast<int>(record.job_status());
      return nullptr;
  }
}

void JobManager::Process(int64_t id) {
  pause_block_.BlockWhilePaused();
  std::shared_ptr<JobCancel> cancel;
  Job* job = GetJobForProcessing(id, &cancel);
  if (job == nullptr) return;

  // A job that throws fails alone; the worker goes on with the next one.
  // What the job waits for on this thread, and the job processes it starts
  // from it, end with its cancel.
  util::StatusOr<std::unique_ptr<google::protobuf::Message>> result = [&] {
    const JobCancel::Scope scope(cancel);
    return util::RunCatching("job " + std::to_string(id), [job] { return job->Process(); });
  }();

  std::unique_ptr<Job> finished;
  std::shared_ptr<void> hold;
  {
    absl::MutexLock lock(&mutex_);
    // The entry cannot have gone: clearing skips jobs that are processing.
    JobState& state = jobs_.at(id);
    // A job that has ended cannot be paused, whatever the last poll saw.
    state.record.set_is_paused(false);
    if (result.ok()) {
      state.record.set_job_status(JobStatus::STATUS_COMPLETED);
      state.record.set_progress(1.0);
      state.result = std::move(result).value();
    } else if (util::IsCancelled(result.status())) {
      state.record.set_job_status(JobStatus::STATUS_CANCELLED);
      // What the cancelled job left is not settled yet: the user is told
      // what its output's name may hold until it is.
      if (job->CancelledWithNews()) {
        *state.record.mutable_status() = ToEditorOperationResponse(result.status());
      }
    } else {
      state.record.set_job_status(JobStatus::STATUS_FAILED);
      *state.record.mutable_status() = ToEditorOperationResponse(result.status());
    }
    MaybeInvokeCallback(state);
    UnpauseIfIdle();
    finished = std::move(state.job);
    hold = std::move(state.hold);
  }
  // A job may take long to tear down (threads, files); nobody waits for it,
  // but the host does not end in the middle of it.
  finished.reset();
  hold.reset();
}

util::StatusOr<JobManager::JobState*> JobManager::GetMutableJobState(int64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return util::FailedPreconditionError("Job does not exist with id: " + std::to_string(id));
  }
  return &it->second;
}

util::StatusOr<const JobManager::JobState*> JobManager::GetJobState(int64_t id) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return util::FailedPreconditionError("Job does not exist with id: " + std::to_string(id));
  }
  return &it->second;
}

void JobManager::UpdateJobStatus(JobState* state) {
  if (state->record.job_status() != JobStatus::STATUS_PROCESSING) return;
  state->record.set_progress(state->job->GetProgress());
  state->record.set_is_paused(state->job->IsPaused());
}

void JobManager::MaybeInvokeCallback(const JobState& state) {
  if (!state.callback) return;
  static_cast<void>(util::RunCatching(
      "the end callback of job " + std::to_string(state.record.job_id()),
      [&state] { state.callback(std::make_unique<JobStatus>(state.record)); }));
}

void JobManager::UnpauseIfIdle() {
  for (const auto& entry : jobs_) {
    const JobStatus_Status status = entry.second.record.job_status();
    if (status == JobStatus::STATUS_QUEUED || status == JobStatus::STATUS_PROCESSING) return;
  }
  pause_block_.SetPauseState(false);
}

JobStatus JobManager::GetStatus(int64_t id) {
  absl::MutexLock lock(&mutex_);
  util::StatusOr<JobState*> state = GetMutableJobState(id);
  if (!state.ok()) {
    JobStatus unknown;
    unknown.set_job_id(id);
    unknown.set_job_status(JobStatus::STATUS_UNSPECIFIED);
    return unknown;
  }
  UpdateJobStatus(*state);
  return (*state)->record;
}

AllJobStatuses JobManager::GetAllJobStatuses() {
  absl::MutexLock lock(&mutex_);
  AllJobStatuses all;
  bool active = false;
  for (auto& entry : jobs_) {
    UpdateJobStatus(&entry.second);
    *all.add_job_status() = entry.second.record;
    const JobStatus_Status status = entry.second.record.job_status();
    if (status == JobStatus::STATUS_QUEUED || status == JobStatus::STATUS_PROCESSING) active = true;
  }
  if (!active && pause_block_.IsPaused()) {
    LOG(WARNING) << "JobManager has no jobs to process but is in paused state.";
    pause_block_.SetPauseState(false);
  }
  if (pause_block_.IsPaused()) {
    all.set_job_manager_status(JobManagerStatus::STATUS_PAUSED);
  } else if (active) {
    all.set_job_manager_status(JobManagerStatus::STATUS_PROCESSING);
  } else {
    all.set_job_manager_status(JobManagerStatus::STATUS_IDLE);
  }
  return all;
}

util::Status JobManager::CancelJob(int64_t id) {
  absl::MutexLock lock(&mutex_);
  return CancelJobInternal(id);
}

util::Status JobManager::CancelJobInternal(int64_t id) {
  util::StatusOr<JobState*> found = GetMutableJobState(id);
  if (!found.ok()) return found.status();
  JobState* state = *found;
  switch (state->record.job_status()) {
    case JobStatus::STATUS_PROCESSING: {
      if (!state->job->IsCancellable()) return util::UnimplementedError("Job is not cancellable");
      // A paused job has to run on to notice the cancel; the flag goes up
      // first, so that it stops at its next step instead of doing one more.
      // Whatever the job is doing, a wait or a job process of its ends too.
      util::Status cancelled = state->job->Cancel();
      state->cancel->Cancel();
      static_cast<void>(state->job->Pause(false));
      return cancelled;
    }
    case JobStatus::STATUS_QUEUED:
      state->record.set_job_status(JobStatus::STATUS_CANCELLED);
      MaybeInvokeCallback(*state);
      state->hold.reset();
      UnpauseIfIdle();
      return util::OkStatus();
    default:
      return util::OkStatus();
  }
}

util::Status JobManager::CancelAllJobs() {
  absl::MutexLock lock(&mutex_);
  for (auto& entry : jobs_) {
    util::Status status = CancelJobInternal(entry.first);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

util::Status JobManager::PauseJobs(bool paused) {
  absl::MutexLock lock(&mutex_);
  for (auto& entry : jobs_) {
    if (entry.second.record.job_status() == JobStatus::STATUS_PROCESSING &&
        !entry.second.job->IsPausable()) {
      return util::FailedPreconditionError("Job " + std::to_string(entry.first) +
                                           " does not implement Pause");
    }
  }
  for (auto& entry : jobs_) {
    if (entry.second.record.job_status() != JobStatus::STATUS_PROCESSING) continue;
    util::Status status = entry.second.job->Pause(paused);
    if (!status.ok()) return status;
  }
  pause_block_.SetPauseState(paused);
  return util::OkStatus();
}

util::Status JobManager::ClearFinishedJobs() {
  std::map<int64_t, JobState> cleared;
  {
    absl::MutexLock lock(&mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (IsFinished(it->second.record.job_status())) {
        cleared.insert(jobs_.extract(it++));
      } else {
        ++it;
      }
    }
  }
  return util::OkStatus();
}

util::StatusOr<const google::protobuf::Message*> JobManager::GetJobResult(int64_t id) const {
  absl::ReaderMutexLock lock(&mutex_);
  util::StatusOr<const JobState*> state = GetJobState(id);
  if (!state.ok()) return state.status();
  return static_cast<const google::protobuf::Message*>((*state)->result.get());
}

}  // namespace lathe
}  // namespace vr_pelton
