/*
 * Tests cameras purely through the GeneralizedCamera interface, so a model is judged by the rays
 * and pixels it returns. A table of factories drives one parameterised suite, which sends pixels
 * out as rays and back and compares a camera with its half-size copy. Those checks only show that
 * a model agrees with itself; the single tests after them pin absolute answers such as which way
 * the centre looks, what the period is and which points go unseen. The last tests cover the
 * foveation ratio, the inputs factories refuse with null and the missing centre that aborts.
 */
#include "vr/pelton/sfm/generalized_camera.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/scale_camera.h"

namespace vr_pelton {
namespace {

using vision::sfm::Camera;
using vision::sfm::ProjectionType;

// Serves both as bad input and as a prefill for outputs: a comparison with NaN fails, so a result
// that was never written cannot pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads three doubles unconditionally, so a Center() that may be null has to be checked before it
// is passed here.
Eigen::Vector3d Vec(const double* v) { return {v[0], v[1], v[2]}; }

// Builds a lens with an off-centre principal point, non-square pixels, distortion, a rotation and
// a position, so a term applied in only one of the two directions shows up in the round trip.
// Tangential distortion is set for the perspective type alone.
Camera Lens(ProjectionType type) {
  Camera camera(type);
  const bool fisheye = type == ProjectionType::FISHEYE;
  camera.SetImageSize(1920, 1080);
  camera.SetFocalLength(fisheye ? 700 : 1100);  // fisheye: all corners in front
  camera.SetPixelAspectRatio(1.01);
  camera.SetPrincipalPoint(955, 545);
  camera.SetRadialDistortion(-0.04, 0.01, -0.001);
  if (!fisheye) camera.SetTangentialDistortion(0.0005, -0.0003);
  const double orientation[3] = {0.1, -0.2, 0.05};
  const double position[3] = {0.5, -0.3, 1.0};
  camera.SetOrientationFromAngleAxis(orientation);
  camera.SetPosition(position);
  return camera;
}

// One row of the parameter table. It holds a factory rather than a camera, so a test builds its
// own instance when it runs and nothing is constructed during static initialisation.
struct Model {
  std::string name;
  std::function<std::unique_ptr<GeneralizedCamera>()> make;
  // Fraction of the image, from each edge, that the grid leaves out (lens
  // distortion is only invertible inside the calibrated area).
  double margin = 0;
  // The lens model inverts distortion iteratively to a residual of 1e-6 in
  // normalised coordinates, about 1e-3 pixels at these focal lengths.
  double tolerance = 1e-6;
};

// Lets gtest print a parameter by its name in failure messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Model& model) { return os << model.name; }

// Non-zero on all three axes, so points at a finite distance only come back to their pixel if
// projection subtracts the same centre that the rays start from.
const double kCenter[3] = {0.2, -0.1, 0.3};

// Crops read as full width, full height, crop width, crop height, start yaw and start pitch in
// degrees. CropAcrossTheSeam takes 1200 of 3600 columns, which is 120 degrees, so it runs from yaw
// 100 to 220 and passes 180 at column 800. Rows that give no margin or tolerance use the whole
// image and 1e-6.
const Model kModels[] = {
    {"Perspective", [] { return GeneralizedCamera::CreateSimplePinholeCamera(Lens(ProjectionType::PERSPECTIVE)); }, 0.05, 3e-3},
    {"Fisheye", [] { return GeneralizedCamera::CreateSimplePinholeCamera(Lens(ProjectionType::FISHEYE)); }, 0.05, 3e-3},
    {"FullEquirect", [] { return GeneralizedCamera::CreateCroppedEquirectCamera({4000, 2000, 4000, 2000, -180, -90}); }},
    {"CroppedEquirect", [] { return GeneralizedCamera::CreateCroppedEquirectCamera({3600, 1800, 1500, 1100, -120, -70}); }},
    {"CropAcrossTheSeam", [] { return GeneralizedCamera::CreateCroppedEquirectCamera({3600, 1800, 1200, 900, 100, -45}); }},
    {"Omnistereo", [] { return GeneralizedCamera::CreateOmnistereoCamera({4000, 2000, 4000, 2000, -180, -90}, 0.032, kCenter); }},
    {"OmnistereoLeftEye", [] { return GeneralizedCamera::CreateOmnistereoCamera({2000, 1000, 1000, 1000, -90, -90}, -0.032, kCenter); }},
    {"EpipolarCylindrical", [] { return GeneralizedCamera::CreateEpipolarCylindricalCamera({2000, 1000, 1000, 900, -90, -81}, kCenter); }},
    {"FoveatedEquirect", [] {
       // The base dies when the lambda returns, so the foveated camera must not refer to it
       // afterwards. The ratio 9.47 is about the one that moves the fraction 0.25 to 0.1.
       auto base = GeneralizedCamera::CreateCroppedEquirectCamera({2000, 1000, 1000, 1000, -90, -90});
       return GeneralizedCamera::CreateFoveatedCamera(*base, 9.47);
     }},
    {"FoveatedPerspective", [] {
       // A ratio below 1 exercises the opposite direction, giving the image centre fewer pixels.
       // The margin and tolerance are those of the plain lens, whose iterative inversion still
       // limits the accuracy.
       auto base = GeneralizedCamera::CreateSimplePinholeCamera(Lens(ProjectionType::PERSPECTIVE));
       return GeneralizedCamera::CreateFoveatedCamera(*base, 0.6);
     }, 0.05, 3e-3},
};

class RoundTripTest : public testing::TestWithParam<Model> {};

// Every pixel's ray, followed to a point at some distance or to infinity,
// projects back onto the pixel.
TEST_P(RoundTripTest, PixelToRayToPixel) {
  std::unique_ptr<GeneralizedCamera> camera = GetParam().make();
  ASSERT_NE(camera, nullptr);
  const double width = camera->ImageSizeX(), height = camera->ImageSizeY();
  const double margin = GetParam().margin;
  const double tolerance = GetParam().tolerance;
  const double modulus = camera->GetModulusX();
  constexpr int kSteps = 24;
  int checked = 0;
  for (int i = 0; i <= kSteps; ++i) {
    for (int j = 0; j <= kSteps; ++j) {
      // Half-pixel offsets keep the grid off the poles, where a ray has no yaw.
      const double pixel[2] = {
          width * (margin + (1 - 2 * margin) * i / kSteps) + (i == kSteps ? -0.5 : 0.5),
          height * (margin + (1 - 2 * margin) * j / kSteps) + (j == kSteps ? -0.5 : 0.5)};
      // With a width of 1920 and a margin of 0.05 the grid runs from 96 + 0.5 = 96.5 to 1824 - 0.5
      // = 1823.5; the last sample is shifted inward so that it stays within the image.
      double origin[3], direction[3];
      camera->PixelToRay(pixel, origin, direction);
      ASSERT_NEAR(Vec(direction).norm(), 1, 1e-12);
      // Distance 0 is a marker for infinity, not the ray's origin. For rays without a common
      // centre, near and infinitely far points exercise different geometry, so both are needed.
      for (double distance : {0.0, 0.7, 25.0}) {
        double point[4];
        if (distance == 0) {
          // w = 0: the direction itself.
          point[0] = direction[0], point[1] = direction[1], point[2] = direction[2], point[3] = 0;
        } else {
          // Scaling by w = 3 catches a projection that forgets to divide by w. From origin 0 along
          // (0, 0, 1) at distance 0.7 the point is (0, 0, 2.1, 3), which still means (0, 0, 0.7).
          for (int k = 0; k < 3; ++k) point[k] = 3 * (origin[k] + distance * direction[k]);
          point[3] = 3;
        }
        double back[2] = {kNaN, kNaN};
        ASSERT_TRUE(camera->Project(point, back)) << pixel[0] << "," << pixel[1];
        double dx = back[0] - pixel[0];
        // A wrapping camera may answer a whole period away: with a modulus of 3600, a difference
        // of 3600 becomes 0. The guard is needed because a remainder by 0 is NaN.
        if (modulus != 0) dx = std::remainder(dx, modulus);
        EXPECT_NEAR(dx, 0, tolerance) << pixel[0] << "," << pixel[1] << " distance " << distance;
        EXPECT_NEAR(back[1], pixel[1], tolerance) << pixel[0] << "," << pixel[1] << " distance "
                                              << distance;
        ++checked;
      }
    }
  }
  // Proves the loops visited the full grid: 3 * 25 * 25 = 1875 comparisons.
  EXPECT_EQ(checked, 3 * (kSteps + 1) * (kSteps + 1));
}

// A camera resized to half its image sees through pixel p/2 what it saw
// through p.
TEST_P(RoundTripTest, ResizedCameraScalesThePixelGrid) {
  std::unique_ptr<GeneralizedCamera> camera = GetParam().make();
  ASSERT_NE(camera, nullptr);
  const int width = camera->ImageSizeX(), height = camera->ImageSizeY();
  // The image sizes in the table are all even, so the integer halves are exact and both axes scale
  // by precisely one half.
  std::unique_ptr<GeneralizedCamera> half = camera->CreateResizedCamera(width / 2, height / 2);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->ImageSizeX(), width / 2);
  EXPECT_EQ(half->ImageSizeY(), height / 2);
  // Also holds for cameras that do not wrap, where both sides are 0.
  EXPECT_NEAR(half->GetModulusX(), camera->GetModulusX() / 2, 1e-9);
  EXPECT_NEAR(half->FocalLength(), camera->FocalLength() / 2, 1e-9);
  for (double fx : {0.1, 0.5, 0.83}) {
    for (double fy : {0.2, 0.5, 0.9}) {
      const double pixel[2] = {width * fx, height * fy};
      // Plain halving, with no half-pixel shift: resizing scales pixel coordinates about (0, 0),
      // and callers that map between sizes depend on that.
      const double half_pixel[2] = {pixel[0] / 2, pixel[1] / 2};
      double o1[3], d1[3], o2[3], d2[3];
      camera->PixelToRay(pixel, o1, d1);
      half->PixelToRay(half_pixel, o2, d2);
      EXPECT_NEAR((Vec(d1) - Vec(d2)).norm(), 0, 1e-9) << fx << "," << fy;
      EXPECT_NEAR((Vec(o1) - Vec(o2)).norm(), 0, 1e-12) << fx << "," << fy;
    }
  }
}

// The name becomes the test's suffix, so a new row needs a unique name made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(AllModels, RoundTripTest, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<Model>& info) { return info.param.name; });

// One pixel is 360 / 4000 = 0.09 degrees. Pixel (2000, 1000) is therefore yaw -180 + 180 = 0 and
// pitch -90 + 90 = 0, straight ahead, while (3000, 1500) is yaw 90 and pitch 45, which gives (cos
// 45, sin 45, 0).
TEST(GeneralizedCameraTest, FullEquirectAnswers) {
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera({4000, 2000, 4000, 2000, -180, -90});
  ASSERT_NE(camera, nullptr);
  double origin[3], direction[3];
  const double centre[2] = {2000, 1000};
  camera->PixelToRay(centre, origin, direction);
  EXPECT_NEAR((Vec(direction) - Eigen::Vector3d(0, 0, 1)).norm(), 0, 1e-15);
  EXPECT_EQ(Vec(origin), Eigen::Vector3d::Zero());
  const double forward[4] = {0, 0, 1, 0};
  double pixel[2];
  ASSERT_TRUE(camera->Project(forward, pixel));
  EXPECT_NEAR(pixel[0], 2000, 1e-9);
  EXPECT_NEAR(pixel[1], 1000, 1e-9);
  // Row 0 is pitch -90, the pole above the viewer. Yaw has no influence there, so the whole row
  // shares the direction (0, -1, 0).
  const double corner[2] = {0, 0};
  camera->PixelToRay(corner, origin, direction);
  EXPECT_NEAR((Vec(direction) - Eigen::Vector3d(0, -1, 0)).norm(), 0, 1e-15);
  // Right of centre looks right (+x), below looks down (+y).
  const double right_below[2] = {3000, 1500};
  camera->PixelToRay(right_below, origin, direction);
  EXPECT_NEAR((Vec(direction) - Eigen::Vector3d(std::sqrt(0.5), std::sqrt(0.5), 0)).norm(), 0,
              1e-15);

  EXPECT_EQ(camera->GetModulusX(), 4000);
  EXPECT_DOUBLE_EQ(camera->FocalLength(), 4000 / (2 * M_PI));
  ASSERT_NE(camera->Center(), nullptr);
  EXPECT_EQ(Vec(camera->Center()), Eigen::Vector3d::Zero());
  EXPECT_EQ(camera->ImageCenter(), nullptr);
}

// Tangency is tested by its definition: the ray's origin lies on a horizontal circle of the given
// radius around the centre, and the offset from the centre is perpendicular to the ray. As the
// origins differ, there is no single centre to report.
TEST(GeneralizedCameraTest, OmnistereoRaysAreTangentToTheRing) {
  constexpr double kRadius = 0.03;
  auto camera =
      GeneralizedCamera::CreateOmnistereoCamera({4000, 2000, 4000, 2000, -180, -90}, kRadius, kCenter);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->Center(), nullptr);
  for (double x : {0.0, 700.0, 2000.0, 3333.0}) {
    for (double y : {300.0, 1000.0, 1900.0}) {
      const double pixel[2] = {x, y};
      double origin[3], direction[3];
      camera->PixelToRay(pixel, origin, direction);
      const Eigen::Vector3d radial = Vec(origin) - Vec(kCenter);
      EXPECT_NEAR(radial.y(), 0, 1e-15);
      EXPECT_NEAR(radial.norm(), kRadius, 1e-15);
      EXPECT_NEAR(radial.dot(Vec(direction)), 0, 1e-15);
    }
  }
  // A point inside the ring is seen by no ray.
  const double inside[4] = {kCenter[0] + 0.01, kCenter[1], kCenter[2], 1};
  // The -7 values are sentinels that show a refused projection leaves the caller's pixel
  // untouched.
  double pixel[2] = {-7, -7};
  EXPECT_FALSE(camera->Project(inside, pixel));
  EXPECT_EQ(pixel[0], -7);
  EXPECT_EQ(pixel[1], -7);
}

// The crop spans 1000 of 4000 columns, 90 degrees. Squeezed into 500 columns it must still span 90
// degrees, so the full width becomes 2000. Forward lies 45 degrees from the start, at 45 / 90 *
// 500 = 250.
TEST(GeneralizedCameraTest, ResizeKeepsAnglesOfCrop) {
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera({4000, 2000, 1000, 1000, -45, -45});
  ASSERT_NE(camera, nullptr);
  auto resized = camera->CreateResizedCamera(500, 500);
  EXPECT_EQ(resized->GetModulusX(), 2000);
  EXPECT_EQ(resized->FocalLength(), 2000 / (2 * M_PI));
  double origin[3], direction[3], pixel[2];
  const double forward[4] = {0, 0, 1, 0};
  ASSERT_TRUE(resized->Project(forward, pixel));
  EXPECT_NEAR(pixel[0], 250, 1e-9);
  EXPECT_NEAR(pixel[1], 250, 1e-9);
  const double first[2] = {0, 0};
  resized->PixelToRay(first, origin, direction);
  // x is cos(pitch) * sin(yaw) = 0.7071 * -0.7071 = -0.5, and y is sin(pitch).
  EXPECT_NEAR(direction[0], -0.5, 1e-12);  // yaw -45, pitch -45 (up)
  EXPECT_NEAR(direction[1], -std::sqrt(0.5), 1e-12);
}

TEST(GeneralizedCameraTest, PinholeAnswersFromItsCamera) {
  const Camera lens = Lens(ProjectionType::FISHEYE);
  auto camera = GeneralizedCamera::CreateSimplePinholeCamera(lens);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(Vec(camera->Center()), Eigen::Vector3d(0.5, -0.3, 1.0));
  EXPECT_EQ(camera->ImageCenter()[0], 955);
  EXPECT_EQ(camera->ImageCenter()[1], 545);
  EXPECT_EQ(camera->FocalLength(), 700);
  EXPECT_EQ(camera->GetModulusX(), 0);
  EXPECT_EQ(camera->ImageSizeX(), 1920);
  EXPECT_EQ(camera->ImageSizeY(), 1080);
  const double pixel[2] = {300, 200};
  double origin[3], direction[3], want[3];
  camera->PixelToRay(pixel, origin, direction);
  lens.PixelToRay(pixel, want);
  // Compared exactly, not within a tolerance: the wrapper is expected to pass on the lens's own
  // result without further arithmetic.
  EXPECT_EQ(Vec(direction), Vec(want));
  EXPECT_EQ(Vec(origin), Vec(camera->Center()));

  // Behind the camera: not seen.
  double axis[3];
  lens.GetOpticalAxis(axis);
  const double behind[4] = {-axis[0], -axis[1], -axis[2], 0};
  double out[2];
  EXPECT_FALSE(camera->Project(behind, out));

  auto half = camera->CreateResizedCamera(960, 540);
  // Resizing must match the library's intrinsics scaling bit for bit, so that function serves as
  // the reference.
  const Camera scaled = vision::sfm::ScaleCameraIntrinsicsToImageSize(lens, 960, 540);
  EXPECT_EQ(half->FocalLength(), scaled.FocalLength());
  EXPECT_EQ(half->ImageCenter()[0], scaled.PrincipalPointX());
}

// The projection wraps its result into the image, yet the reported period is 0, so callers must
// not treat this image as periodic.
TEST(GeneralizedCameraTest, EpipolarCylindricalWrapsOnlyItsProjection) {
  const PanoCrop crop{2000, 1000, 2000, 1000, -180, -90};
  auto camera = GeneralizedCamera::CreateEpipolarCylindricalCamera(crop, kCenter);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetModulusX(), 0);
  EXPECT_EQ(Vec(camera->Center()), Vec(kCenter));
  EXPECT_DOUBLE_EQ(camera->FocalLength(), 2000 / (2 * M_PI));
  // Directions all around, including behind: x always lands in [0, 2000).
  for (double angle = -M_PI; angle < M_PI; angle += 0.1) {
    const double direction[4] = {std::sin(angle), 0.3, std::cos(angle), 0};
    double pixel[2];
    ASSERT_TRUE(camera->Project(direction, pixel));
    EXPECT_GE(pixel[0], 0) << angle;
    EXPECT_LT(pixel[0], 2000) << angle;
  }
  // Rows are planes through the x axis: a ray's y/z ratio depends on the row only.
  double origin[3], a[3], b[3];
  const double left[2] = {300, 400}, right[2] = {1300, 400};
  camera->PixelToRay(left, origin, a);
  camera->PixelToRay(right, origin, b);
  // Row 400 is -90 + 400 * 0.18 = -18 degrees. The columns scale y and z by a common factor, which
  // the ratio cancels.
  EXPECT_NEAR(a[1] / a[2], b[1] / b[2], 1e-12);
}

TEST(GeneralizedCameraTest, FoveatedCameraAnswersLikeItsBase) {
  auto base = GeneralizedCamera::CreateSimplePinholeCamera(Lens(ProjectionType::PERSPECTIVE));
  auto camera = GeneralizedCamera::CreateFoveatedCamera(*base, 2.5);
  ASSERT_NE(camera, nullptr);
  base.reset();  // the foveated camera holds its own copy
  EXPECT_EQ(camera->ImageSizeX(), 1920);
  EXPECT_EQ(camera->ImageSizeY(), 1080);
  // The focal length is the base's, not multiplied by the ratio.
  EXPECT_EQ(camera->FocalLength(), 1100);
  EXPECT_EQ(camera->ImageCenter(), nullptr);
  EXPECT_EQ(Vec(camera->Center()), Eigen::Vector3d::Zero());
  // Even a point behind the perspective base gets a pixel (clamped into the image).
  const double behind[4] = {0, 0, -1, 0};
  double pixel[2];
  EXPECT_TRUE(camera->Project(behind, pixel));
}

TEST(GeneralizedCameraTest, FoveationRatio) {
  double ratio = 0;
  ASSERT_TRUE(GetFoveationRatio(0.25, 0.1, &ratio));
  // A fraction f is read as the angle (f - 0.5) * pi, and the ratio is the squared quotient of the
  // tangents. For 0.25 to 0.1 that is (tan(-0.4 pi) / tan(-0.25 pi))^2 = 3.078^2, about 9.47. The
  // tangent is 0 at the centre and unbounded at the edges, hence the refusals below.
  const double want = std::pow(std::tan(-0.4 * M_PI) / std::tan(-0.25 * M_PI), 2);
  EXPECT_DOUBLE_EQ(ratio, want);
  EXPECT_NEAR(ratio, 9.47, 0.01);
  // The axes are mapped independently: x moves while y stays on the fixed point 0.5.
  double point[2] = {0.25, 0.5};
  FoveatPoint(ratio, point);
  EXPECT_NEAR(point[0], 0.1, 1e-12);
  EXPECT_NEAR(point[1], 0.5, 1e-15);
  UnfoveatPoint(ratio, point);
  EXPECT_NEAR(point[0], 0.25, 1e-12);
  // Fixed points, and clamping.
  double ends[2] = {0, 1};
  FoveatPoint(ratio, ends);
  EXPECT_NEAR(ends[0], 0, 1e-15);
  EXPECT_NEAR(ends[1], 1, 1e-15);
  double outside[2] = {-3, 7};
  UnfoveatPoint(ratio, outside);
  EXPECT_NEAR(outside[0], 0, 1e-15);
  EXPECT_NEAR(outside[1], 1, 1e-15);

  struct Case {
    double from, to;
  };
  // The last case shows that a start within 1e-13 of the centre counts as the centre, since
  // dividing by its tiny tangent would give a huge ratio.
  const Case refused[] = {{0.5, 0.3}, {0.25, 1}, {0.25, 0}, {0, 0.3}, {1, 0.3},
                          {kNaN, 0.3}, {0.25, kNaN}, {0.5 + 1e-13, 0.3}};
  for (const Case& c : refused) {
    // A refusal must leave the output alone, so r has to keep its -1.
    double r = -1;
    EXPECT_FALSE(GetFoveationRatio(c.from, c.to, &r)) << c.from << " → " << c.to;
    EXPECT_EQ(r, -1);
  }
}

TEST(GeneralizedCameraTest, FactoriesRefuseNonFiniteInput) {
  const PanoCrop good{4000, 2000, 1000, 1000, -45, -45};
  const PanoCrop nan_yaw{4000, 2000, 1000, 1000, kNaN, -45};
  const PanoCrop nan_width{kNaN, 2000, 1000, 1000, -45, -45};
  const PanoCrop empty{4000, 2000, 0, 1000, -45, -45};
  const double nan_center[3] = {0, kNaN, 0};
  // The three crop-based factories must agree on which crops they refuse.
  for (const PanoCrop& crop : {nan_yaw, nan_width, empty}) {
    EXPECT_EQ(GeneralizedCamera::CreateCroppedEquirectCamera(crop), nullptr) << crop.ToString();
    EXPECT_EQ(GeneralizedCamera::CreateOmnistereoCamera(crop, 0.03, kCenter), nullptr);
    EXPECT_EQ(GeneralizedCamera::CreateEpipolarCylindricalCamera(crop, kCenter), nullptr);
  }
  EXPECT_EQ(GeneralizedCamera::CreateOmnistereoCamera(good, kNaN, kCenter), nullptr);
  EXPECT_EQ(GeneralizedCamera::CreateOmnistereoCamera(good, 0.03, nan_center), nullptr);
  EXPECT_EQ(GeneralizedCamera::CreateEpipolarCylindricalCamera(good, nan_center), nullptr);

  Camera lens = Lens(ProjectionType::FISHEYE);
  lens.SetRadialDistortion(kNaN, 0, 0);
  EXPECT_EQ(GeneralizedCamera::CreateSimplePinholeCamera(lens), nullptr);
  Camera empty_lens = Lens(ProjectionType::PERSPECTIVE);
  empty_lens.SetImageSize(0, 1080);
  EXPECT_EQ(GeneralizedCamera::CreateSimplePinholeCamera(empty_lens), nullptr);

  // The base is built from a valid crop, so a null below can only come from the ratio.
  auto base = GeneralizedCamera::CreateCroppedEquirectCamera(good);
  ASSERT_NE(base, nullptr);
  for (double ratio : {kNaN, 0.0, -2.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(GeneralizedCamera::CreateFoveatedCamera(*base, ratio), nullptr) << ratio;
  }
}

// A missing centre is a caller's mistake and aborts, unlike bad values, which return null. It is
// required even at radius 0, where the ring shrinks to a point.
TEST(GeneralizedCameraDeathTest, OmnistereoNeedsACentre) {
  EXPECT_DEATH(GeneralizedCamera::CreateOmnistereoCamera({4, 2, 4, 2, -180, -90}, 0, nullptr),
               "Check failed: center != nullptr ");
}

}  // namespace
}  // namespace vr_pelton
