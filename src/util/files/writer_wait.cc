#include "util/files/writer_wait.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace dioptra {
namespace {

// How often a writer that another holds off looks again: often enough that
// a cancel or the other's end is seen at once by a person.
constexpr auto kPoll = std::chrono::milliseconds(50);

thread_local const std::function<bool()>* thread_cancelled = nullptr;

}  // namespace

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
  return !WaitCancelled();
}

}  // namespace dioptra
