/*
 * Reads the steady clock in whole microseconds, prints the three time types as bare counts, and
 * derives a frame rate from timestamps.
 */
#include "vr/pelton/video/mp4/time.h"

#include <chrono>

#include "glog/logging.h"

namespace vr_pelton {

Ticks Ticks::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // Integer division drops the part below a microsecond: 1999 ns becomes 1.
  return Ticks(ns / 1000);
}

std::ostream& operator<<(std::ostream& os, Duration d) { return os << d.count(); }
std::ostream& operator<<(std::ostream& os, Timestamp t) { return os << t.count(); }
std::ostream& operator<<(std::ostream& os, Ticks t) { return os << t.count(); }

double EstimateFramesPerSecond(const std::vector<Timestamp>& timestamps) {
  if (timestamps.size() < 2) return 0.0;
  for (size_t i = 1; i < timestamps.size(); ++i) {
    // Equal neighbours abort as well, which keeps a zero span out of the division below.
    CHECK(timestamps[i] > timestamps[i - 1]);
  }
  const double span_s =
      static_cast<double>(timestamps.back().count() - timestamps.front().count()) / 1000000.0;
  // Timestamps 0, 40000 and 80000 give 2 / 0.08 = 25.
  return static_cast<double>(timestamps.size() - 1) / span_s;
}

}  // namespace vr_pelton
