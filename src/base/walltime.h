// Wall time as double seconds since the Unix epoch, the form in which stage
// timings are logged and compared, and the rate of the processor's cycle
// counter:
//
//   const double start = base::ToWallTime(absl::Now());
//   ...
//   LOG(INFO) << "took " << base::ToWallTime(absl::Now()) - start << " s";
#ifndef BASE_WALLTIME_H_
#define BASE_WALLTIME_H_

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace base {

// Seconds since the epoch, exact to Abseil's quarter-nanosecond resolution up
// to double rounding; the infinite future and past give plus and minus
// infinity.
double ToWallTime(absl::Time t);

// The epoch plus `absl::Seconds(seconds)`: rounded to Abseil's resolution;
// values beyond its range, and NaN, give infinite times.
absl::Time FromWallTime(double seconds);

}  // namespace base

class WallTimeConverter {
 public:
  // The current time as `base::ToWallTime` gives it.
  static double Now();
};

// Cycles per second of the processor's cycle counter.
double WallTime_CPS();

// Seconds per cycle of the processor's cycle counter.
double WallTime_SPC();

#endif  // BASE_WALLTIME_H_
