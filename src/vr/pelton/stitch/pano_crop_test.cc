/*
 * Tests the crop arithmetic with tables of inputs and expected results. Centring must derive both
 * start angles from the sizes alone, while rescaling must change sizes and leave the angles. The
 * rescale and validity tests belong together: a rescale reports failure only through a crop size
 * of 0, so they check that IsValid turns such a crop down.
 */
#include "vr/pelton/stitch/pano_crop.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PanoCropTest, CenterCropPlacesTheCoveredPartInTheMiddle) {
  struct Case {
    PanoCrop crop;
    double yaw_start;
    double pitch_start;
  };
  const Case cases[] = {
      // Half the width, whole height: the front hemisphere.
      {{7680, 1920, 3840, 1920, 17, 4}, -90, -90},
      // Whole width, a quarter of the height (45 degrees around the horizon).
      {{4000, 2000, 4000, 500, 17, 4}, -180, -22.5},
      // 180 × 120 degrees of a 36000 × 18000 panorama.
      {{36000, 18000, 18000, 12000, 0, 0}, -90, -60},
      // Uncropped stays at the panorama's origin.
      {{640, 320, 640, 320, 5, 5}, -180, -90},
      // A quarter of the width, half the height: 90 × 90 degrees ahead.
      {{36000, 18000, 9000, 9000, 0, 0}, -45, -45},
  };
  for (const Case& c : cases) {
    const PanoCrop centred = PanoCrop::CenterCrop(c.crop);
    // Start angles in the input, such as 17 and 4, must leave no trace in the result.
    EXPECT_DOUBLE_EQ(centred.yaw_start, c.yaw_start) << c.crop.ToString();
    EXPECT_DOUBLE_EQ(centred.pitch_start, c.pitch_start) << c.crop.ToString();
    EXPECT_EQ(centred.full_width, c.crop.full_width);
    EXPECT_EQ(centred.full_height, c.crop.full_height);
    EXPECT_EQ(centred.crop_width, c.crop.crop_width);
    EXPECT_EQ(centred.crop_height, c.crop.crop_height);
  }
}

TEST(PanoCropTest, RescaleByFullSizeScalesCropToMultipleOfFour) {
  struct Case {
    PanoCrop crop;
    double full_width, full_height;
    int crop_width, crop_height;
  };
  const Case cases[] = {
      // 750 truncated to a multiple of 4.
      {{4000, 2000, 1000, 500, -45, -22.5}, 3000, 2000, 748, 500},
      // Unchanged full size leaves the crop as it was, even off a multiple of 4.
      {{4000, 2000, 1001, 503, -45, -22.5}, 4000, 2000, 1001, 503},
      // 2 × 5/4 = 2.5 rounds away from zero to 3, which truncates to 0.
      {{4, 4, 2, 2, 0, 0}, 5, 4, 0, 2},
      // 1001 × 2 = 2002 → 2000; 503 × 0.5 = 251.5 → 252.
      {{4000, 2000, 1001, 503, 0, 0}, 8000, 1000, 2000, 252},
  };
  // The axes scale independently: in the first case 1000 × 3000 / 4000 = 750 becomes 748, while
  // the height stays 500 because its full size did not change.
  for (const Case& c : cases) {
    const PanoCrop r = PanoCrop::RescaleByFullSize(c.crop, c.full_width, c.full_height);
    EXPECT_EQ(r.full_width, c.full_width);
    EXPECT_EQ(r.full_height, c.full_height);
    EXPECT_EQ(r.crop_width, c.crop_width) << c.crop.ToString();
    EXPECT_EQ(r.crop_height, c.crop_height) << c.crop.ToString();
    // Rescaling does not centre again; a caller that wants the middle calls CenterCrop afterwards.
    EXPECT_EQ(r.yaw_start, c.crop.yaw_start);
    EXPECT_EQ(r.pitch_start, c.crop.pitch_start);
  }
}

TEST(PanoCropTest, RescaleByNonFiniteOrZeroSizeGivesAnInvalidCrop) {
  const PanoCrop crop{4000, 2000, 1000, 500, -45, -22.5};
  // The values fail in different ways: NaN and infinity carry through the product, 0 scales the
  // crop to 0, and 1e300 gives a finite width of 2.5e299 that is far beyond int32_t.
  for (double bad : {kNaN, kInf, 0.0, 1e300}) {
    const PanoCrop wide = PanoCrop::RescaleByFullSize(crop, bad, 2000);
    EXPECT_EQ(wide.crop_width, 0) << bad;
    EXPECT_FALSE(wide.IsValid()) << bad;
    const PanoCrop tall = PanoCrop::RescaleByFullSize(crop, 4000, bad);
    EXPECT_EQ(tall.crop_height, 0) << bad;
    EXPECT_FALSE(tall.IsValid()) << bad;
  }
  // From a zero full size.
  EXPECT_FALSE(PanoCrop::RescaleByFullSize({0, 2000, 1000, 500, 0, 0}, 4000, 2000).IsValid());
}

TEST(PanoCropTest, IsValidRefusesNonFiniteAndEmptyCrops) {
  const PanoCrop good{4000, 2000, 1000, 500, -45, -22.5};
  EXPECT_TRUE(good.IsValid());
  // Sizes need only be above zero: neither a multiple of 4 nor a whole-numbered full height is
  // required.
  EXPECT_TRUE((PanoCrop{2, 1.5, 1, 1, -90, -60}.IsValid()));  // a unit crop
  struct Case {
    const char* what;
    PanoCrop crop;
  };
  // Each case spoils one field and keeps the rest valid, so no other field can account for the
  // refusal.
  const Case cases[] = {
      {"NaN full width", {kNaN, 2000, 1000, 500, 0, 0}},
      {"inf full height", {4000, kInf, 1000, 500, 0, 0}},
      {"NaN yaw", {4000, 2000, 1000, 500, kNaN, 0}},
      {"inf pitch", {4000, 2000, 1000, 500, 0, -kInf}},
      {"zero full width", {0, 2000, 1000, 500, 0, 0}},
      {"negative full height", {4000, -2000, 1000, 500, 0, 0}},
      {"zero crop width", {4000, 2000, 0, 500, 0, 0}},
      {"negative crop height", {4000, 2000, 1000, -1, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.crop.IsValid()) << c.what;
}

TEST(PanoCropTest, CoverageIsComparedAsDoubles) {
  EXPECT_TRUE((PanoCrop{640, 320, 640, 320, 0, 0}.CoversFullWidth()));
  // Truncated to an integer, 640.5 would equal 640 and the crop would wrongly count as full width.
  EXPECT_FALSE((PanoCrop{640.5, 320, 640, 320, 0, 0}.CoversFullWidth()));
  EXPECT_TRUE((PanoCrop{640.5, 320, 640, 320, 0, 0}.CoversFullHeight()));
}

}  // namespace
}  // namespace vr_pelton
