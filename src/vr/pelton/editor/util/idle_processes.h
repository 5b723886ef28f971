// The job processes kept idle for the next short call (job_process.h), and
// what the engine's threads that outlive a job need of the module.
#ifndef VR_PELTON_EDITOR_UTIL_IDLE_PROCESSES_H_
#define VR_PELTON_EDITOR_UTIL_IDLE_PROCESSES_H_

#include <stddef.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "vr/pelton/editor/util/job_process.h"

namespace vr_pelton {
namespace lathe {

// The code a thread that outlives its job runs stays loaded as long as the
// host: a host that unloads the module (a worker thread's environment
// ending) must not pull it from under that thread. Called before each such
// thread starts; the module is pinned once.
void KeepThisModuleLoaded();

// Processes for short calls, idle: started ahead, or done with a call that
// ended cleanly. No more of them than the most short calls that ran at
// once; beyond the kKeptIdle used last, one idle for kIdleLinger ends (each
// holds some tens of megabytes for nothing). Never destroyed: those still
// idle when the host exits end with it (their socket's end, the
// parent-death signal), nothing waits for them.
class IdleProcesses {
 public:
  static IdleProcesses& Get();

  void CallStarted();
  void CallEnded();

  bool Empty();

  // The one idle the shortest while (the likeliest still warm), or null.
  std::unique_ptr<JobProcess> Take();

  // Keeps `process` idle when there is room (with `only_when_empty`, only
  // when none is idle); otherwise hands it back.
  std::unique_ptr<JobProcess> Keep(std::unique_ptr<JobProcess> process, bool only_when_empty);

 private:
  using Clock = std::chrono::steady_clock;
  // What a burst leaves: the processes a host's calls one after another
  // use (one, and one started ahead meanwhile).
  static constexpr size_t kKeptIdle = 2;
  static constexpr auto kIdleLinger = std::chrono::seconds(5);

  struct Idle {
    std::unique_ptr<JobProcess> process;
    Clock::time_point since;
  };

  IdleProcesses() = default;

  // With the lock held. One thread at a time, only while there are more
  // than kKeptIdle; it ends with them.
  void StartTrimming();
  void Trim();

  std::mutex mutex_;
  // Oldest first.
  std::vector<Idle> idle_;
  int running_ = 0;
  int most_at_once_ = 1;
  bool trimming_ = false;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_IDLE_PROCESSES_H_
