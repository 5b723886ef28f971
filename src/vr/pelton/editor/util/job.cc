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

double Job::GetProgress() const { return 0.0; }
bool Job::HasProgress() const { return false; }

util::Status Job::Cancel() { return util::UnimplementedError("Cancel not implemented for this job"); }
bool Job::IsCancellable() const { return false; }
bool Job::CancelledWithNews() const { return false; }

bool Job::IsPausable() const { return false; }
bool Job::IsPaused() const { return false; }
util::Status Job::Pause(bool paused) {
  return util::UnimplementedError("Pause not implemented for this job");
}

}  // namespace lathe
}  // namespace vr_pelton
