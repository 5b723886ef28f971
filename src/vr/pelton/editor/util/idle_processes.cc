#include "vr/pelton/editor/util/idle_processes.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "glog/logging.h"

namespace vr_pelton {
namespace lathe {

void KeepThisModuleLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&KeepThisModuleLoaded), &info) != 0 &&
        info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

IdleProcesses& IdleProcesses::Get() {
  static IdleProcesses* const pool = new IdleProcesses;
  return *pool;
}

void IdleProcesses::CallStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
  most_at_once_ = std::max(most_at_once_, running_);
}

void IdleProcesses::CallEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
}

bool IdleProcesses::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.empty();
}

std::unique_ptr<JobProcess> IdleProcesses::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.empty()) return nullptr;
  std::unique_ptr<JobProcess> taken = std::move(idle_.back().process);
  idle_.pop_back();
  return taken;
}

std::unique_ptr<JobProcess> IdleProcesses::Keep(std::unique_ptr<JobProcess> process,
                                                bool only_when_empty) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (only_when_empty ? !idle_.empty() : static_cast<int>(idle_.size()) >= most_at_once_) {
    return process;
  }
  idle_.push_back({std::move(process), Clock::now()});
  if (idle_.size() > kKeptIdle && !trimming_) StartTrimming();
  return nullptr;
}

void IdleProcesses::StartTrimming() {
  KeepThisModuleLoaded();
  try {
    std::thread([this] { Trim(); }).detach();
    trimming_ = true;
  } catch (const std::system_error& e) {
    // Tried again with the next process kept.
    LOG(WARNING) << "Cannot end idle job processes later: " << e.what();
  }
}

void IdleProcesses::Trim() {
  // Not the name of the thread that started it (an API pool thread's).
  pthread_setname_np(pthread_self(), "lathe_idle");
  std::unique_lock<std::mutex> lock(mutex_);
  while (idle_.size() > kKeptIdle) {
    // The one idle the longest; those taken meanwhile leave the rest.
    const Clock::time_point due = idle_.front().since + kIdleLinger;
    if (Clock::now() < due) {
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
      continue;
    }
    std::unique_ptr<JobProcess> ended = std::move(idle_.front().process);
    idle_.erase(idle_.begin());
    // Its end (as the destructor's, without waiting for its exit) off
    // the lock: calls meanwhile take and give back others.
    lock.unlock();
    ended.reset();
    lock.lock();
  }
  trimming_ = false;
}

}  // namespace lathe
}  // namespace vr_pelton
