/*
 * Converts a frame's pts to whole microseconds, refusing unusable input before the arithmetic and
 * results that do not fit after it.
 */
#include "vr/pelton/editor/frame_time.h"

#include <cmath>

#include "absl/strings/str_cat.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace vr_pelton {
namespace lathe {

util::StatusOr<int64_t> FrameTimeMicros(int64_t pts, double time_base) {
  if (pts == AV_NOPTS_VALUE) return util::InvalidArgumentError("Frame has no presentation time");
  // Written as a negated comparison so that NaN, which compares false, is refused too.
  if (!(time_base > 0) || !std::isfinite(time_base)) {
    return util::InvalidArgumentError(absl::StrCat("Invalid stream time base: ", time_base));
  }
  const long double micros =
      std::round(static_cast<long double>(pts) * 1000000.0L * static_cast<long double>(time_base));
  // 2^63 itself is out of range; every value below it converts exactly.
  constexpr long double kLimit = 9223372036854775808.0L;
  // The range must be tested before the cast, since converting an out-of-range floating point
  // value to an integer is undefined behaviour.
  if (!(micros < kLimit && micros >= -kLimit)) {
    return util::InvalidArgumentError(
        absl::StrCat("Frame time out of range: pts ", pts, " with time base ", time_base));
  }
  return static_cast<int64_t>(micros);
}

}  // namespace lathe
}  // namespace vr_pelton
