/*
 * Shares a job's state between threads: pausing, its usage bytes and its cancel, each behind a
 * mutex. A Scope makes a cancel current for its thread, where code deeper in the call can find it
 * and register actions for a cancel to run. The Job defaults describe a cancellable job without
 * progress or pausing.
 */
#include "vr/pelton/editor/util/job.h"

#include <utility>

namespace vr_pelton {
namespace lathe {

void PauseBlock::SetPauseState(bool paused) {
  absl::MutexLock lock(&mutex_);
  running_ = !paused;
}

bool PauseBlock::IsPaused() const {
  absl::ReaderMutexLock lock(&mutex_);
  return !running_;
}

void PauseBlock::BlockWhilePaused() {
  // The condition waits for true, hence a flag for running; the lock is released again on return.
  absl::MutexLock lock(&mutex_, absl::Condition(&running_));
}

void JobUsageRecord::Set(std::string bytes) {
  absl::MutexLock lock(&mutex_);
  bytes_ = std::move(bytes);
}

std::string JobUsageRecord::Get() const {
  absl::MutexLock lock(&mutex_);
  return bytes_;
}

namespace {
// The cancel of the job this thread runs, held by the innermost
// JobCancel::Scope; null outside any.
thread_local const std::shared_ptr<JobCancel>* this_thread_cancel = nullptr;
}  // namespace

std::shared_ptr<JobCancel> JobCancel::OfThisThread() {
  return this_thread_cancel != nullptr ? *this_thread_cancel : nullptr;
}

bool JobCancel::ThisThreadCancelled() {
  return this_thread_cancel != nullptr && *this_thread_cancel != nullptr &&
         (*this_thread_cancel)->cancelled();
}

void JobCancel::Cancel() {
  absl::MutexLock lock(&mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // Actions run under the mutex, so one that calls back into this JobCancel would deadlock.
  for (auto& entry : actions_) entry.second();
  actions_.clear();
}

bool JobCancel::cancelled() const {
  absl::MutexLock lock(&mutex_);
  return cancelled_;
}

uint64_t JobCancel::WhenCancelled(std::function<void()> action) {
  absl::MutexLock lock(&mutex_);
  // Too late to register: the action runs here, before the return.
  if (cancelled_) {
    action();
    return 0;
  }
  const uint64_t key = next_key_++;
  actions_.emplace(key, std::move(action));
  return key;
}

void JobCancel::Forget(uint64_t key) {
  // Waits out a Cancel in progress, so afterwards the action neither runs nor will run.
  absl::MutexLock lock(&mutex_);
  actions_.erase(key);
}

JobCancel::Scope::Scope(std::shared_ptr<JobCancel> cancel)
    : cancel_(std::move(cancel)), earlier_(this_thread_cancel) {
  // Points into this Scope, so scopes must end on their own thread, innermost first.
  this_thread_cancel = &cancel_;
}

JobCancel::Scope::~Scope() { this_thread_cancel = earlier_; }

double Job::GetProgress() const { return 0.0; }
bool Job::HasProgress() const { return false; }

util::Status Job::Cancel() { return util::OkStatus(); }
bool Job::IsCancellable() const { return true; }
bool Job::CancelledWithNews() const { return false; }

bool Job::IsPausable() const { return false; }
bool Job::IsPaused() const { return false; }
util::Status Job::Pause(bool paused) {
  return util::UnimplementedError("Pause not implemented for this job");
}

}  // namespace lathe
}  // namespace vr_pelton
