// Runs the items of a photo operation (bands of a panorama, strips of a JPEG)
// on one thread per core for the length of one call, the calling thread
// included; each thread takes the next item as it frees up, so a slow core
// holds up at most one item.
//
//   std::vector<Scratch> scratch(ParallelWorkers(num_bands));
//   ForEachItemInParallel(num_bands, [&](int band, int worker) {
//     Render(band, &scratch[worker]);
//   });
//
// An exception thrown by an item stops the handing out of items and is
// rethrown to the caller once every thread has finished, as if the items had
// run on the calling thread.
#ifndef VR_PELTON_EDITOR_PHOTOS_PARALLEL_ITEMS_H_
#define VR_PELTON_EDITOR_PHOTOS_PARALLEL_ITEMS_H_

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "thread/task_pool.h"

namespace vr_pelton {
namespace lathe {

// The cores this process may run on: fewer than the machine's when it is
// pinned to some (taskset, a container's CPU set), where a thread per core
// of the machine would leave threads waiting for a core mid-item.
inline int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The number of threads that run `count` items: one per usable core, at
// most one per item, and at least the calling thread.
inline int ParallelWorkers(int count) {
  return std::max(1, std::min({32, UsableCores(), count}));
}

// Calls fn(item, worker) for every item in [0, count), worker in
// [0, ParallelWorkers(count)) naming the thread, so that per-thread scratch
// needs no lock.
template <typename Fn>
void ForEachItemInParallel(int count, Fn&& fn) {
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&](int worker) {
    // The items already take every core: the warp's loops inside one run on
    // its thread.
    const TaskPool::Serial serial;
    try {
      for (int item; !stop.load() && (item = next.fetch_add(1)) < count;) fn(item, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      stop = true;
    }
  };
  const int threads = ParallelWorkers(count);
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work, t);
    } catch (const std::system_error&) {
      // The system refused a thread (a task limit reached): those started,
      // and this one, take every item.
      break;
    }
  }
  work(0);
  for (std::thread& worker : workers) worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_PARALLEL_ITEMS_H_
