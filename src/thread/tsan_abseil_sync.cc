// ThreadSanitizer builds only: makes the system's Abseil synchronization
// visible to TSan.
//
// Abseil comes from the distribution, compiled without TSan, so TSan never
// sees absl::Mutex, CondVar, Notification, BlockingCounter or Barrier order
// memory: every access those primitives guard looks like a race, and a
// process reports hundreds of them before the first real one. The
// definitions below take the library's place (an executable's symbols come
// before a shared library's), tell TSan what each call does to the
// happens-before order, and call the library's own definition.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/synchronization/barrier.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

namespace {

// The library's definition of the function whose mangled name is `name`.
template <typename Fn>
Fn Real(const char* name) {
  void* fn = dlsym(RTLD_NEXT, name);
  if (fn == nullptr) {
    std::fprintf(stderr, "tsan_abseil_sync: no %s in the loaded Abseil\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(fn);
}

// Declares `real` as the library's function `mangled` of type `Fn`, looked
// up once.
#define ABSEIL_REAL(Fn, mangled) static const auto real = Real<Fn>(#mangled)

// The library calls its own public functions too (AwaitWithTimeout calls
// AwaitWithDeadline, Notify takes a mutex): only the outermost call on a
// thread tells TSan anything, or one wait would release a mutex twice.
thread_local int nesting = 0;

class Outermost {
 public:
  Outermost() : outer_(nesting++ == 0) {}
  ~Outermost() { --nesting; }
  explicit operator bool() const { return outer_; }

 private:
  const bool outer_;
};

// Calls `real(self, args...)` between the annotations TSan needs when the
// call takes `mu` (Lock), gives it back (Unlock), or gives it back while it
// blocks and holds it again when it returns (Wait).
enum class Does { kLock, kUnlock, kWait };

template <Does does, typename Fn, typename Self, typename... Args>
auto Annotated(Fn real, void* mu, unsigned flags, Self self, Args&&... args) {
  const Outermost outer;
  if (outer && does == Does::kWait) {
    __tsan_mutex_pre_unlock(mu, flags);
    __tsan_mutex_post_unlock(mu, flags);
  }
  if (outer) {
    if (does == Does::kUnlock) {
      __tsan_mutex_pre_unlock(mu, flags);
    } else {
      __tsan_mutex_pre_lock(mu, flags);
    }
  }
  // Runs once `real` has returned, whatever it returns.
  struct After {
    bool outer;
    void* mu;
    unsigned flags;
    ~After() {
      if (!outer) return;
      if (does == Does::kUnlock) {
        __tsan_mutex_post_unlock(mu, flags);
      } else {
        __tsan_mutex_post_lock(mu, flags, 0);
      }
    }
  } after{static_cast<bool>(outer), mu, flags};
  return real(self, std::forward<Args>(args)...);
}

}  // namespace

namespace absl {
ABSL_NAMESPACE_BEGIN

using LockFn = void (*)(Mutex*);
using WhenFn = void (*)(Mutex*, const Condition&);
using WhenTimeoutFn = bool (*)(Mutex*, const Condition&, Duration);
using WhenDeadlineFn = bool (*)(Mutex*, const Condition&, Time);
constexpr unsigned kRead = __tsan_mutex_read_lock;

Mutex::~Mutex() {
  ABSEIL_REAL(LockFn, _ZN4absl7debian35MutexD2Ev);
  const Outermost outer;
  if (outer) __tsan_mutex_destroy(this, 0);
  real(this);
}

void Mutex::Lock() {
  ABSEIL_REAL(LockFn, _ZN4absl7debian35Mutex4LockEv);
  Annotated<Does::kLock>(real, this, 0, this);
}

void Mutex::ReaderLock() {
  ABSEIL_REAL(LockFn, _ZN4absl7debian35Mutex10ReaderLockEv);
  Annotated<Does::kLock>(real, this, kRead, this);
}

void Mutex::Unlock() {
  ABSEIL_REAL(LockFn, _ZN4absl7debian35Mutex6UnlockEv);
  Annotated<Does::kUnlock>(real, this, 0, this);
}

void Mutex::ReaderUnlock() {
  ABSEIL_REAL(LockFn, _ZN4absl7debian35Mutex12ReaderUnlockEv);
  Annotated<Does::kUnlock>(real, this, kRead, this);
}

// A failed attempt must not count as holding the mutex: its own pair of
// annotations.
namespace {
bool AnnotatedTry(bool (*real)(Mutex*), Mutex* mu, unsigned flags) {
  const Outermost outer;
  if (outer) __tsan_mutex_pre_lock(mu, flags | __tsan_mutex_try_lock);
  const bool locked = real(mu);
  if (outer) {
    __tsan_mutex_post_lock(
        mu, flags | (locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed), 0);
  }
  return locked;
}
}  // namespace

bool Mutex::TryLock() {
  ABSEIL_REAL(bool (*)(Mutex*), _ZN4absl7debian35Mutex7TryLockEv);
  return AnnotatedTry(real, this, 0);
}

bool Mutex::ReaderTryLock() {
  ABSEIL_REAL(bool (*)(Mutex*), _ZN4absl7debian35Mutex13ReaderTryLockEv);
  return AnnotatedTry(real, this, kRead);
}

void Mutex::LockWhen(const Condition& cond) {
  ABSEIL_REAL(WhenFn, _ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE);
  Annotated<Does::kLock>(real, this, 0, this, cond);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  ABSEIL_REAL(WhenFn, _ZN4absl7debian35Mutex14ReaderLockWhenERKNS0_9ConditionE);
  Annotated<Does::kLock>(real, this, kRead, this, cond);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  ABSEIL_REAL(WhenTimeoutFn,
              _ZN4absl7debian35Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE);
  return Annotated<Does::kLock>(real, this, 0, this, cond, timeout);
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, Duration timeout) {
  ABSEIL_REAL(WhenTimeoutFn,
              _ZN4absl7debian35Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE);
  return Annotated<Does::kLock>(real, this, kRead, this, cond, timeout);
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  ABSEIL_REAL(WhenDeadlineFn,
              _ZN4absl7debian35Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE);
  return Annotated<Does::kLock>(real, this, 0, this, cond, deadline);
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, Time deadline) {
  ABSEIL_REAL(WhenDeadlineFn,
              _ZN4absl7debian35Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE);
  return Annotated<Does::kLock>(real, this, kRead, this, cond, deadline);
}

// Await gives the mutex back while the condition is false. Whether the
// caller holds it for writing or reading is not known here; the engine's
// callers that await hold it for writing.
void Mutex::Await(const Condition& cond) {
  ABSEIL_REAL(WhenFn, _ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE);
  Annotated<Does::kWait>(real, this, 0, this, cond);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  ABSEIL_REAL(WhenTimeoutFn,
              _ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE);
  return Annotated<Does::kWait>(real, this, 0, this, cond, timeout);
}

bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  ABSEIL_REAL(WhenDeadlineFn,
              _ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE);
  return Annotated<Does::kWait>(real, this, 0, this, cond, deadline);
}

void CondVar::Wait(Mutex* mu) {
  ABSEIL_REAL(void (*)(CondVar*, Mutex*), _ZN4absl7debian37CondVar4WaitEPNS0_5MutexE);
  Annotated<Does::kWait>(real, mu, 0, this, mu);
}

bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  ABSEIL_REAL(bool (*)(CondVar*, Mutex*, Duration),
              _ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE);
  return Annotated<Does::kWait>(real, mu, 0, this, mu, timeout);
}

bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  ABSEIL_REAL(bool (*)(CondVar*, Mutex*, Time),
              _ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE);
  return Annotated<Does::kWait>(real, mu, 0, this, mu, deadline);
}

// A notification orders what happened before Notify() before whatever
// follows a wait or a HasBeenNotified() that saw it. The latter is inline in
// the header, an acquiring load of the flag that TSan sees: the release goes
// on the flag's address, which follows the notification's mutex.
namespace {
void* NotificationFlag(const Notification* n) {
  static_assert(sizeof(Notification) == 2 * sizeof(Mutex), "unexpected absl::Notification layout");
  return const_cast<char*>(reinterpret_cast<const char*>(n) + sizeof(Mutex));
}
}  // namespace

void Notification::Notify() {
  ABSEIL_REAL(void (*)(Notification*), _ZN4absl7debian312Notification6NotifyEv);
  const Outermost outer;
  if (outer) __tsan_release(NotificationFlag(this));
  real(this);
}

void Notification::WaitForNotification() const {
  ABSEIL_REAL(void (*)(const Notification*),
              _ZNK4absl7debian312Notification19WaitForNotificationEv);
  const Outermost outer;
  real(this);
  if (outer) __tsan_acquire(NotificationFlag(this));
}

bool Notification::WaitForNotificationWithTimeout(Duration timeout) const {
  ABSEIL_REAL(bool (*)(const Notification*, Duration),
              _ZNK4absl7debian312Notification30WaitForNotificationWithTimeoutENS0_8DurationE);
  const Outermost outer;
  const bool notified = real(this, timeout);
  if (outer && notified) __tsan_acquire(NotificationFlag(this));
  return notified;
}

bool Notification::WaitForNotificationWithDeadline(Time deadline) const {
  ABSEIL_REAL(bool (*)(const Notification*, Time),
              _ZNK4absl7debian312Notification31WaitForNotificationWithDeadlineENS0_4TimeE);
  const Outermost outer;
  const bool notified = real(this, deadline);
  if (outer && notified) __tsan_acquire(NotificationFlag(this));
  return notified;
}

bool BlockingCounter::DecrementCount() {
  ABSEIL_REAL(bool (*)(BlockingCounter*), _ZN4absl7debian315BlockingCounter14DecrementCountEv);
  const Outermost outer;
  if (outer) __tsan_release(this);
  return real(this);
}

void BlockingCounter::Wait() {
  ABSEIL_REAL(void (*)(BlockingCounter*), _ZN4absl7debian315BlockingCounter4WaitEv);
  const Outermost outer;
  real(this);
  if (outer) __tsan_acquire(this);
}

bool Barrier::Block() {
  ABSEIL_REAL(bool (*)(Barrier*), _ZN4absl7debian37Barrier5BlockEv);
  const Outermost outer;
  if (outer) __tsan_release(this);
  const bool last = real(this);
  if (outer) __tsan_acquire(this);
  return last;
}

ABSL_NAMESPACE_END
}  // namespace absl
