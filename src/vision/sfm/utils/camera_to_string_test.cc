/*
 * Compares the complete text of CameraToString with literal strings, so line order, spacing and
 * digits are all pinned down. One test uses an untouched perspective camera, the other a fisheye
 * camera whose values bring out the optional lines and both digit counts.
 */
#include "vision/sfm/utils/camera_to_string.h"

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

const char kDefaultLines[] =
    "projection_type: PERSPECTIVE\n"
    "size_x: 1\n"
    "size_y: 1\n"
    "focal_length: 1\n"
    "principal_point: [0.5, 0.5]\n"
    "pixel_aspect_ratio: 1\n"
    "radial_distortion: [0, 0, 0]\n";
const char kZeroPose[] =
    "position: [0, 0, 0]\n"
    "orientation: [0, 0, 0]\n";

TEST(CameraToString, DefaultCamera) {
  const Camera camera(ProjectionType::PERSPECTIVE);
  EXPECT_EQ(CameraToString(camera, true), std::string(kDefaultLines) + kZeroPose);
  EXPECT_EQ(CameraToString(camera, false), kDefaultLines);
}

TEST(CameraToString, OptionalLinesAndRoundTripDigits) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetImageSize(3840, 2160);
  camera.SetFocalLength(0.1 + 0.2);  // 15 digits do not read back
  camera.SetPrincipalPoint(1920.5, 1080);
  // 15 digits would give 0.333333333333333, which reads back as another double, so 17 are printed.
  camera.SetPixelAspectRatio(1.0 / 3.0);
  camera.SetRadialDistortion(-0.25, 1e-20, 0);
  // 0.1 reads back from 15 digits, so it stays short although binary cannot hold it exactly.
  camera.SetSkew(0.1);
  const double position[3] = {1, -2, 3.5};
  const double orientation[3] = {0, 0.5, -1e300};
  camera.SetPosition(position);
  camera.SetOrientationFromAngleAxis(orientation);
  const std::string head =
      "projection_type: FISHEYE\n"
      "size_x: 3840\n"
      "size_y: 2160\n"
      "focal_length: 0.30000000000000004\n"
      "principal_point: [1920.5, 1080]\n"
      "pixel_aspect_ratio: 0.33333333333333331\n"
      "radial_distortion: [-0.25, 1e-20, 0]\n"
      "skew: 0.1\n";
  const std::string pose =
      "position: [1, -2, 3.5]\n"
      "orientation: [0, 0.5, -1e+300]\n";
  EXPECT_EQ(CameraToString(camera, true), head + pose);

  camera.SetTangentialDistortion(0.001, 0);
  // Both terms print although the second is 0, and they follow the skew line.
  EXPECT_EQ(CameraToString(camera, false), head + "tangential_distortion: [0.001, 0]\n");

  // A NaN skew is not 0, so it is printed.
  camera.SetSkew(std::numeric_limits<double>::quiet_NaN());
  // The newlines on both sides make the search match a whole line.
  EXPECT_NE(CameraToString(camera, false).find("\nskew: nan\n"), std::string::npos);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
