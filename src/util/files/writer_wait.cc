#include "util/files/writer_wait.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "util/files/test_seams.h"

namespace dioptra {
namespace {

// How often a writer that another holds off looks again: often enough that
// a cancel or the other's end is seen at once by a person.
constexpr auto kPoll = std::chrono::milliseconds(50);

thread_local const std::function<bool()>* thread_cancelled = nullptr;


// The bound the waits of this thread's job share, where one stands, and
// what they spent of it.
struct Bound {
  bool stands = false;
  std::chrono::steady_clock::duration bound{0};
  std::chrono::steady_clock::duration spent{0};
};
thread_local Bound thread_bound;

// How often a waiting process says so: well within the least a watcher
// gives a process that shows no progress.
constexpr auto kHeartbeat = std::chrono::seconds(5);

std::atomic<void (*)()> heartbeat{nullptr};
std::atomic<int64_t> last_beat_ns{0};

void BeatWhenDue() {
  void (*const beat)() = heartbeat.load();
  if (beat == nullptr) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_beat_ns.load();
  if (now - last < std::chrono::nanoseconds(kHeartbeat).count()) return;
  // One of the waiting threads beats for all.
  if (last_beat_ns.compare_exchange_strong(last, now)) beat();
}

}  // namespace

std::chrono::milliseconds OtherWriterWait() {
  static const std::chrono::milliseconds wait =
      ShortenedForTests("DIOPTRA_LATHE_TEST_WRITER_WAIT_MS", kOtherWriterWait);
  return wait;
}

OneBoundForWaits::OneBoundForWaits(std::chrono::milliseconds bound)
    : outermost_(!thread_bound.stands) {
  if (outermost_) thread_bound = Bound{true, bound, {}};
}

OneBoundForWaits::~OneBoundForWaits() {
  if (outermost_) thread_bound = Bound{};
}

std::chrono::milliseconds OtherWriterWaitLeft() {
  if (!thread_bound.stands) return OtherWriterWait();
  if (thread_bound.spent >= thread_bound.bound) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(thread_bound.bound - thread_bound.spent);
}

WaitingForAnotherWriter::WaitingForAnotherWriter() : start_(std::chrono::steady_clock::now()) {}

WaitingForAnotherWriter::~WaitingForAnotherWriter() {
  if (thread_bound.stands) thread_bound.spent += std::chrono::steady_clock::now() - start_;
}

CancelReachesWaits::CancelReachesWaits(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(thread_cancelled) {
  thread_cancelled = &cancelled_;
}

CancelReachesWaits::~CancelReachesWaits() { thread_cancelled = outer_; }

bool WaitCancelled() { return thread_cancelled != nullptr && (*thread_cancelled)(); }

bool PollAnotherWriter(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline || WaitCancelled()) return false;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  BeatWhenDue();
  return !WaitCancelled();
}

void SetWaitHeartbeat(void (*beat)()) { heartbeat.store(beat); }

}  // namespace dioptra
