#include "thread/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "thread/cpu_budget.h"

namespace {

// Serial scopes open on this thread.
thread_local int serial_depth = 0;

}  // namespace

TaskPool::Serial::Serial() { ++serial_depth; }
TaskPool::Serial::~Serial() { --serial_depth; }

struct TaskPool::Loop {
  void* context;
  Task task;
  int min;
  int size;
  uint8_t* closure;
  std::atomic<int> next{0};
  std::atomic<int> error{0};
  // Pool threads running its tasks, and the most that may; the caller
  // returns only once none is left, as the loop lives on the caller's
  // stack. Under mu_.
  int helpers = 0;
  int max_helpers = 0;
  std::condition_variable finished;
};

TaskPool& TaskPool::Get(int threads) {
  // Never destroyed: its threads sleep through the process's exit.
  static TaskPool* const pool = new TaskPool(threads > 0 ? threads : UsableCores());
  return *pool;
}

TaskPool::TaskPool(int threads) : threads_(std::max(threads, 1)), limit_(threads_) {}

void TaskPool::SetThreads(int threads) {
  limit_.store(std::min(std::max(threads, 1), threads_), std::memory_order_relaxed);
}

void TaskPool::StartThreads() {
  for (int i = 1; i < threads_; ++i) {
    try {
      std::thread worker([this] { Worker(); });
      pthread_setname_np(worker.native_handle(), "lathe_tasks");
      worker.detach();
    } catch (const std::system_error&) {
      // Fewer threads than asked: the callers still run every task.
      break;
    }
  }
}

void TaskPool::Drain(Loop* loop) {
  while (loop->error.load(std::memory_order_relaxed) == 0) {
    const int i = loop->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop->size) return;
    const int result = loop->task(loop->context, loop->min + i, loop->closure);
    if (result != 0) {
      int none = 0;
      loop->error.compare_exchange_strong(none, result);
    }
  }
}

void TaskPool::Worker() {
  const Serial serial;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (open_.empty()) {
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    Loop* loop = open_.front();
    if (loop->next.load(std::memory_order_relaxed) >= loop->size ||
        loop->error.load(std::memory_order_relaxed) != 0 ||
        loop->helpers >= loop->max_helpers) {
      // Nothing left to claim, or enough threads on it already: later
      // loops are served instead, and this one by those running it.
      open_.pop_front();
      continue;
    }
    ++loop->helpers;
    lock.unlock();
    Drain(loop);
    lock.lock();
    if (--loop->helpers == 0) loop->finished.notify_one();
  }
}

int TaskPool::Run(void* context, Task task, int min, int size, uint8_t* closure) {
  if (size <= 0) return 0;
  const int threads = std::min(limit_.load(std::memory_order_relaxed), size);
  if (threads == 1 || serial_depth > 0) {
    for (int i = 0; i < size; ++i) {
      const int result = task(context, min + i, closure);
      if (result != 0) return result;
    }
    return 0;
  }
  Loop loop;
  loop.context = context;
  loop.task = task;
  loop.min = min;
  loop.size = size;
  loop.closure = closure;
  loop.max_helpers = threads - 1;
  int wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      StartThreads();
    }
    open_.push_back(&loop);
    // Threads busy on other loops come to this one when they are done.
    wake = std::min(idle_, loop.max_helpers);
  }
  for (; wake > 0; --wake) work_.notify_one();
  Drain(&loop);
  std::unique_lock<std::mutex> lock(mu_);
  open_.remove(&loop);
  loop.finished.wait(lock, [&loop] { return loop.helpers == 0; });
  return loop.error.load(std::memory_order_relaxed);
}
