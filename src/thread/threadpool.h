// `ThreadPool` runs queued work on a fixed number of worker threads fed by one
// first-in, first-out queue. Each long-lived owner in the engine keeps its own
// named pool; short-lived pools rely on the destructor, which lets the workers
// finish everything queued (including work queued by running work) and joins
// them:
//
//   ThreadPool pool("matcher", 8);
//   pool.StartWorkers();
//   for (int i = 0; i < n; ++i) pool.Schedule([&, i] { Match(i); });
//   // leaving the scope waits for all n tasks
//
// Work that throws is not caught here: an escaping exception ends the process.
// A task whose code may throw wraps its body in `util::RunCatching`
// (thread/run_catching.h), which hands its caller an error status instead.
//
// Thread safety: all methods may be called from any thread, including from work
// running on the pool itself, except `StartWorkers`, `SetThreadNamePrefix` and
// `Shutdown`, which belong to the owner.
#ifndef THREAD_THREADPOOL_H_
#define THREAD_THREADPOOL_H_

#include <pthread.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/callback.h"

class ThreadPool {
 public:
  // A pool of `num_threads` workers (0 is taken as 1; a negative size is a
  // fatal check). No thread starts before `StartWorkers`.
  explicit ThreadPool(int num_threads);

  // The same, with workers named "<name_prefix>/<thread id>". Where that is
  // longer than the platform keeps (15 bytes on Linux), the prefix is cut,
  // never the id: prefixes of up to 7 bytes stay whole for any Linux thread
  // id. An empty prefix leaves workers unnamed.
  ThreadPool(const std::string& name_prefix, int num_threads);

  // The name a worker with kernel thread id `thread_id` gets under
  // `name_prefix`.
  static std::string WorkerName(const std::string& name_prefix, long long thread_id);

  // Shuts down: all queued work runs before this returns, provided workers
  // were started. Work queued on a pool that never started is destroyed
  // without running.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Replaces the name prefix; only workers started afterwards use it.
  void SetThreadNamePrefix(const std::string& name_prefix);

  // Starts the workers. Calling it twice is a fatal check.
  void StartWorkers();

  // Queues `fn`; it runs once a worker is free (after `StartWorkers`).
  void Schedule(std::function<void()> fn);

  // Queues `closure->Run()`; the closure decides whether it deletes itself.
  void Add(Closure* closure);

  // Queues `fn` only when a worker is free or about to be: false, queuing
  // nothing, when queued plus running work already reaches the pool size.
  bool ScheduleIfReadyToRun(std::function<void()> fn);

  // The same for a closure; on false it is neither run nor deleted.
  bool AddIfReadyToRun(Closure* closure);

  // Work queued and not yet taken by a worker.
  int queue_count() const;

  int num_threads() const { return num_threads_; }

  // Workers that StartWorkers could start (fewer than num_threads when the
  // system refused some threads), and StartMissingWorkers since.
  int started_workers() const;

  // Starts again the workers the system refused (a task limit reached as
  // the pool started, since lifted): the workers running now. From any
  // thread; none after Shutdown.
  int StartMissingWorkers();

  // Lets the workers drain the queue, then joins them. A second call joins
  // nothing. Must not be called from work running on this pool.
  void Shutdown();

 private:
  class WorkerThread;

  void WorkerFunction();

  absl::CondVar wakeup_;
  mutable absl::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  // Its workers' starts and their count.
  mutable absl::Mutex start_mu_;
  std::vector<WorkerThread*> pool_;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  const int num_threads_;
  std::string name_prefix_;
};

#endif  // THREAD_THREADPOOL_H_
