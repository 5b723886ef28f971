/*
 * Checks the fixed-point conversion both ways with exact comparisons, which work because a double
 * holds every 32-bit integer divided by 65536 without rounding.
 */
#include "media/formats/mp4/pose_value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace media {
namespace mp4 {
namespace {

TEST(PoseValueTest, DecodesSixteenSixteenDegrees) {
  struct Case {
    int32_t encoded;
    double degrees;
  } cases[] = {{5898240, 90.0},
               {-65536, -1.0},
               {1, 0.0000152587890625},
               {0, 0.0},
               {180 * 65536, 180.0},
               {INT32_MIN, -32768.0},
               {INT32_MAX, 32767.9999847412109375}};
  for (const Case& c : cases) EXPECT_EQ(PoseValue(c.encoded).ToDegreesD(), c.degrees) << c.encoded;
}

TEST(PoseValueTest, EncodesDegreesReducingOnlyHugeAngles) {
  // 370000 degrees reduces to 280, while 720 is within 65535 and stays whole. 1/131072 is half the
  // smallest step and truncates to 0 from either side.
  struct Case {
    double degrees;
    int32_t encoded;
  } cases[] = {{90.5, 5931008},         {-90.5, -5931008},   {370000.0, 18350080},
               {-370000.0, -18350080},  {720.0, 720 * 65536}, {1.0 / 131072, 0},
               {-1.0 / 131072, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PoseValue::DegreesDToEncodedValue(c.degrees), c.encoded) << c.degrees;
  }
}

TEST(PoseValueTest, RoundTripsRepresentableAngles) {
  // These are multiples of 1/65536 below 32768 in magnitude, so nothing is truncated or saturated.
  for (double d : {0.0, 1.0 / 65536, -1.0 / 65536, 45.25, -179.5, 32767.0, -32767.5}) {
    EXPECT_EQ(PoseValue::FromDegreesD(d).ToDegreesD(), d);
  }
}

TEST(PoseValueTest, UnencodableAnglesSaturateInsteadOfOverflowing) {
  // 40000 * 65536 is 2621440000, above INT32_MAX.
  EXPECT_EQ(PoseValue::DegreesDToEncodedValue(40000.0), INT32_MAX);
  EXPECT_EQ(PoseValue::DegreesDToEncodedValue(-40000.0), INT32_MIN);
  EXPECT_EQ(PoseValue::DegreesDToEncodedValue(std::nan("")), 0);
}

}  // namespace
}  // namespace mp4
}  // namespace media
