#include "base/walltime.h"

#include <cstdint>
#include <limits>

#include "absl/base/internal/cycleclock.h"

namespace base {

double ToWallTime(absl::Time t) {
  if (t == absl::InfiniteFuture()) return std::numeric_limits<double>::infinity();
  if (t == absl::InfinitePast()) return -std::numeric_limits<double>::infinity();
  // Whole seconds floor toward the past, so the remainder is never negative
  // and counts Abseil's ticks (quarter nanoseconds) exactly.
  const int64_t seconds = absl::ToUnixSeconds(t);
  const absl::Duration sub_second = t - absl::FromUnixSeconds(seconds);
  const absl::Duration tick = absl::Nanoseconds(1) / 4;
  absl::Duration unused_remainder;
  const int64_t ticks = absl::IDivDuration(sub_second, tick, &unused_remainder);
  return static_cast<double>(seconds) + static_cast<double>(ticks) * 2.5e-10;
}

absl::Time FromWallTime(double seconds) { return absl::UnixEpoch() + absl::Seconds(seconds); }

}  // namespace base

double WallTimeConverter::Now() { return base::ToWallTime(absl::Now()); }

double WallTime_CPS() { return absl::base_internal::CycleClock::Frequency(); }

double WallTime_SPC() { return 1.0 / WallTime_CPS(); }
