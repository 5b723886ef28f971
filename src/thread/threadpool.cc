/*
 * Feeds one queue of functions to a fixed set of pthreads. Schedule appends under mu_ and wakes a
 * worker, which takes the oldest entry in WorkerFunction and runs it with mu_ released. Shutdown
 * sets a flag under the same mutex, and workers leave once they see it with the queue empty. A
 * second mutex, start_mu_, guards the list of workers, so starting or joining threads does not
 * hold up queuing.
 */
#include "thread/threadpool.h"

#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "thread/port/thread_name.h"

class ThreadPool::WorkerThread {
 public:
  // The new thread may run before this constructor returns, so the fields it reads, pool_ and
  // name_prefix_, are set before Start().
  WorkerThread(ThreadPool* pool, const std::string& name_prefix)
      : pool_(pool), name_prefix_(name_prefix) {
    Start();
  }

  // Unless it runs: true once it does.
  bool Start() {
    if (started_) return true;
    const int rv = pthread_create(&thread_, nullptr, &WorkerThread::ThreadBody, this);
    started_ = rv == 0;
    if (!started_) LOG(ERROR) << "Could not start a worker thread: " << strerror(rv);
    return started_;
  }

  bool started() const { return started_; }

  void Join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  static void* ThreadBody(void* worker) {
    WorkerThread* self = static_cast<WorkerThread*>(worker);
    self->SetupName();
    self->pool_->WorkerFunction();
    return nullptr;
  }

  void SetupName() {
    if (name_prefix_.empty()) return;
    thread_port::SetCurrentThreadName(WorkerName(name_prefix_, thread_port::CurrentThreadId()));
  }

  ThreadPool* const pool_;
  const std::string name_prefix_;
  pthread_t thread_;
  bool started_ = false;
};

namespace {

int PoolSize(int num_threads) {
  if (num_threads == 0) num_threads = 1;
  CHECK(num_threads > 0);
  return num_threads;
}

}  // namespace

ThreadPool::ThreadPool(int num_threads) : num_threads_(PoolSize(num_threads)) {}

ThreadPool::ThreadPool(const std::string& name_prefix, int num_threads) : ThreadPool(num_threads) {
  name_prefix_ = name_prefix;
}

ThreadPool::~ThreadPool() { Shutdown(); }

std::string ThreadPool::WorkerName(const std::string& name_prefix, long long thread_id) {
  // The id is what tells the workers of one pool apart in a debugger or
  // `top -H`: cut the prefix, not the id.
  const std::string id = "/" + std::to_string(thread_id);
  // The unsigned subtraction would wrap for an id text over 15 bytes, hence the test. For
  // "lathe_api_threadpool_" and 12345, "/12345" takes 6 bytes and leaves 9, giving
  // "lathe_api/12345".
  const size_t room =
      thread_port::kMaxThreadNameBytes > id.size() ? thread_port::kMaxThreadNameBytes - id.size() : 0;
  return thread_port::TruncateThreadName(name_prefix, room) + id;
}

void ThreadPool::SetThreadNamePrefix(const std::string& name_prefix) { name_prefix_ = name_prefix; }

void ThreadPool::StartWorkers() {
  absl::MutexLock start_lock(&start_mu_);
  CHECK(pool_.empty()) << "ThreadPool::StartWorkers called twice!";
  pool_.reserve(num_threads_);
  int started = 0;
  for (int i = 0; i < num_threads_; ++i) {
    // A worker whose thread was refused stays in the list, so that StartMissingWorkers can try it
    // again.
    pool_.push_back(new WorkerThread(this, name_prefix_));
    if (pool_.back()->started()) ++started;
  }
  if (started < num_threads_) {
    LOG(ERROR) << "Thread pool \"" << name_prefix_ << "\" runs with " << started << " of "
               << num_threads_ << " worker threads";
  }
}

int ThreadPool::StartMissingWorkers() {
  {
    absl::MutexLock lock(&mu_);
    if (shutdown_) return 0;
  }
  absl::MutexLock start_lock(&start_mu_);
  int started = 0;
  for (WorkerThread* worker : pool_) {
    // One refused now: the rest would be too.
    if (!worker->started() && !worker->Start()) break;
  }
  for (const WorkerThread* worker : pool_) started += worker->started() ? 1 : 0;
  return started;
}

int ThreadPool::started_workers() const {
  absl::MutexLock start_lock(&start_mu_);
  int started = 0;
  for (const WorkerThread* worker : pool_) started += worker->started() ? 1 : 0;
  return started;
}

void ThreadPool::Schedule(std::function<void()> fn) {
  absl::MutexLock lock(&mu_);
  queue_.push_back(std::move(fn));
  wakeup_.Signal();
}

void ThreadPool::Add(Closure* closure) {
  Schedule([closure] { closure->Run(); });
}

bool ThreadPool::ScheduleIfReadyToRun(std::function<void()> fn) {
  absl::MutexLock lock(&mu_);
  // With 4 workers, 3 running and 1 queued make 4 and the work is refused; 2 running and 1 queued
  // make 3 and it is taken.
  if (static_cast<int64_t>(queue_.size()) + running_ >= num_threads_) return false;
  queue_.push_back(std::move(fn));
  wakeup_.Signal();
  return true;
}

bool ThreadPool::AddIfReadyToRun(Closure* closure) {
  return ScheduleIfReadyToRun([closure] { closure->Run(); });
}

int ThreadPool::queue_count() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(queue_.size());
}

void ThreadPool::Shutdown() {
  {
    absl::MutexLock lock(&mu_);
    // Set under mu_ so that a worker cannot miss the signal between finding shutdown_ false and
    // starting to wait.
    shutdown_ = true;
    wakeup_.SignalAll();
  }
  absl::MutexLock start_lock(&start_mu_);
  for (size_t i = 0; i < pool_.size(); ++i) {
    CHECK(pool_[i] != nullptr);
    pool_[i]->Join();
    delete pool_[i];
  }
  pool_.clear();
}

void ThreadPool::WorkerFunction() {
  mu_.Lock();
  while (true) {
    if (queue_.empty()) {
      // Tested only when the queue is empty, so remaining work, including what running tasks add,
      // is run before the worker leaves.
      if (shutdown_) break;
      wakeup_.Wait(&mu_);
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // Counted in the same locked stretch as the pop, so ScheduleIfReadyToRun sees the item as
    // either queued or running.
    ++running_;
    // absl::Mutex is not reentrant, so work that calls Schedule on this pool would deadlock if mu_
    // were still held.
    mu_.Unlock();
    work();
    work = nullptr;  // whatever it captured is released outside the lock too
    mu_.Lock();
    --running_;
  }
  mu_.Unlock();
}
