#include "vr/pelton/stitch/pano_crop.h"

#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

TEST(PanoCropTest, CenterCropCentresTheCoveredPart) {
  struct Case {
    PanoCrop crop;
    double yaw_start;
    double pitch_start;
  } cases[] = {
      {{7680, 1920, 3840, 1920, 10, 20}, -90, -90},   // 180 x 180 of a 360 x 180 panorama
      {{7680, 1920, 7680, 1920, 10, 20}, -180, -90},  // the whole panorama
      {{36000, 18000, 9000, 9000, 0, 0}, -45, -45},
      {{1000, 500, 1000, 250, 0, 0}, -180, -45},
  };
  for (const Case& c : cases) {
    const PanoCrop centred = PanoCrop::CenterCrop(c.crop);
    EXPECT_DOUBLE_EQ(centred.yaw_start, c.yaw_start);
    EXPECT_DOUBLE_EQ(centred.pitch_start, c.pitch_start);
    EXPECT_EQ(centred.full_width, c.crop.full_width);
    EXPECT_EQ(centred.crop_width, c.crop.crop_width);
    EXPECT_EQ(centred.crop_height, c.crop.crop_height);
  }
}

}  // namespace
}  // namespace vr_pelton
