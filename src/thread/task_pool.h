// A process-wide pool for data-parallel loops: `TaskPool::Run` calls
// `task(context, i, closure)` for every i in [min, min + size) and returns
// once all have returned. The caller runs tasks too; the pool's threads join
// in while tasks are left, each claiming the next index, so a thread that
// the machine takes away for a while (another process on its core) holds up
// only the task it is running, never a fixed share of the loop.
//
// Threads that find no work sleep on a condition at once: they never spin or
// yield waiting for the next loop, which would take cores from the other
// pools of a conversion (the codecs' threads) running beside them.
//
// Loops may run from several threads at once and may nest (a task running
// a loop of its own). The signature is Halide's custom parallel-for, so the
// warp runtime can run its loops here.
//
//   int status = TaskPool::Get().Run(nullptr, Band, 0, bands, closure);
#ifndef THREAD_TASK_POOL_H_
#define THREAD_TASK_POOL_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

class TaskPool {
 public:
  // A task's result; non-zero is an error, which stops the loop handing out
  // further indices and is returned from `Run` (the first one seen).
  using Task = int (*)(void* context, int index, uint8_t* closure);

  // The pool of the process: `threads` in all, counting the caller (0: as
  // many as the cores this process may run on). Its size is fixed by the
  // first call; its threads start with the first loop that can use them and
  // live as long as the process.
  static TaskPool& Get(int threads = 0);

  int Run(void* context, Task task, int min, int size, uint8_t* closure);

  // Loops started from now on use at most `threads` (counting the caller;
  // between 1 and the pool's size): for a process whose other pools already
  // take some of the cores.
  void SetThreads(int threads);

  // The most threads a loop started now uses.
  int threads() const { return limit_.load(std::memory_order_relaxed); }

  // While one lives on a thread, the loops that thread runs use no other
  // thread: for work that already runs on a thread per core, whose loops
  // would only queue up for the same cores and wake threads to no gain.
  // The pool's own threads run the loops their tasks start so as well.
  class Serial {
   public:
    Serial();
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;
  };

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

 private:
  struct Loop;

  explicit TaskPool(int threads);
  void StartThreads();
  void Worker();
  // Runs tasks of `loop` until none is left to claim or one has failed.
  static void Drain(Loop* loop);

  const int threads_;
  std::atomic<int> limit_;
  std::mutex mu_;
  std::condition_variable work_;
  // Loops with indices left to claim, oldest first.
  std::list<Loop*> open_;
  bool started_ = false;
  // Pool threads waiting for a loop.
  int idle_ = 0;
};

#endif  // THREAD_TASK_POOL_H_
