/*
 * Runs one table through FrameTimeMicros, covering plain conversions, rounding, negative times,
 * both ends of the 64-bit range and unusable time bases.
 */
#include "vr/pelton/editor/frame_time.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace vr_pelton {
namespace lathe {
namespace {

TEST(FrameTimeMicrosTest, ConvertsAndRefusesWhatDoesNotFit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // For refused rows `micros` is unused. In the first row 512 / 12800 is 0.04 s, hence 40000, and
  // the negative row mirrors it.
  struct Case {
    int64_t pts;
    double time_base;
    bool ok;
    int64_t micros;
  } cases[] = {
      {512, 1.0 / 12800, true, 40000},
      {1001, 1.0 / 30000, true, 33367},  // 33366.67 rounds up
      {-512, 1.0 / 12800, true, -40000},
      {0, 1.0 / 90000, true, 0},
      {AV_NOPTS_VALUE, 1.0 / 90000, false, 0},
      {kMax, 1.0 / 90000, false, 0},   // ~1e20 microseconds
      {9000000000000, 1.0, true, 9000000000000000000},  // near the top, still fits
      {9300000000000, 1.0, false, 0},                    // 9.3e18 does not
      {-kMax, 1.0, false, 0},
      {100, 0.0, false, 0},
      {100, std::numeric_limits<double>::quiet_NaN(), false, 0},
      {100, std::numeric_limits<double>::infinity(), false, 0},
  };
  for (const Case& c : cases) {
    util::StatusOr<int64_t> got = FrameTimeMicros(c.pts, c.time_base);
    EXPECT_EQ(got.ok(), c.ok) << c.pts << " x " << c.time_base;
    // Testing got.ok() as well keeps a wrongly refused row from reading a missing value, so the
    // loop can go on to the other rows.
    if (c.ok && got.ok()) EXPECT_EQ(*got, c.micros) << c.pts << " x " << c.time_base;
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
