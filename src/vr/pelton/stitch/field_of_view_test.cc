#include "vr/pelton/stitch/field_of_view.h"

#include <cmath>
#include <limits>

#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "vr/pelton/sfm/generalized_camera.h"

namespace vr_pelton {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = M_PI / 180;

void ExpectWindow(const FieldOfView& fov, double top, double bottom, double left, double right,
                  double tolerance = 1e-9) {
  EXPECT_NEAR(fov.top, top, tolerance) << fov.ToString();
  EXPECT_NEAR(fov.bottom, bottom, tolerance) << fov.ToString();
  EXPECT_NEAR(fov.left, left, tolerance) << fov.ToString();
  EXPECT_NEAR(fov.right, right, tolerance) << fov.ToString();
}

// The unit direction at elevation `elevation` (up positive) and longitude
// `yaw` (right positive), in the y-down, z-forward world.
Eigen::Vector3d Direction(double yaw_degrees, double elevation_degrees) {
  const double a = yaw_degrees * kDeg, e = elevation_degrees * kDeg;
  return {std::sin(a) * std::cos(e), -std::sin(e), std::cos(a) * std::cos(e)};
}

TEST(FieldOfViewTest, ExtentsConstructorAndCenter) {
  ExpectWindow(FieldOfView(180, 120), 60, -60, -90, 90);
  FieldOfView fov(70, -10, 20, 100);
  fov.Center();
  ExpectWindow(fov, 40, -40, -40, 40);
}

TEST(FieldOfViewTest, IsValidChecksRangesAndOrder) {
  EXPECT_TRUE(FieldOfView(360, 180).IsValid());
  EXPECT_TRUE(FieldOfView(10, -10, -20, 20).IsValid());
  struct Case {
    const char* what;
    FieldOfView fov;
  };
  const Case cases[] = {
      {"top = bottom", FieldOfView(10, 10, -20, 20)},
      {"left = right", FieldOfView(10, -10, 20, 20)},
      {"bottom above top", FieldOfView(-10, 10, -20, 20)},
      {"top 91", FieldOfView(91, -10, -20, 20)},
      {"bottom -91", FieldOfView(10, -91, -20, 20)},
      {"left -181", FieldOfView(10, -10, -181, 20)},
      {"right 181", FieldOfView(10, -10, -20, 181)},
      {"NaN top", FieldOfView(kNaN, -10, -20, 20)},
      {"NaN bottom", FieldOfView(10, kNaN, -20, 20)},
      {"NaN left", FieldOfView(10, -10, kNaN, 20)},
      {"NaN right", FieldOfView(10, -10, -20, kNaN)},
      {"NaN extents", FieldOfView(kNaN, kNaN)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.fov.IsValid()) << c.what;
}

TEST(FieldOfViewTest, ToStringPrintsAllFour) {
  EXPECT_EQ(FieldOfView(30, -30, -90, 90).ToString(),
            "top: 30.000000 bottom: -30.000000 left: -90.000000 right: 90.000000");
}

TEST(FieldOfViewTest, FromPanoCropOfUncroppedCropIsTheWholeSphereExactly) {
  const FieldOfView fov = FieldOfView::FromPanoCrop({4000, 2000, 4000, 2000, -180, -90});
  EXPECT_EQ(fov.top, 90);
  EXPECT_EQ(fov.bottom, -90);
  EXPECT_EQ(fov.left, -180);
  EXPECT_EQ(fov.right, 180);
}

TEST(FieldOfViewTest, ToPanoCropOfCentredWindow) {
  const PanoCrop crop = FieldOfView(30, -30, -90, 90).ToPanoCrop(1000, 500);
  EXPECT_DOUBLE_EQ(crop.full_width, 2000);
  EXPECT_DOUBLE_EQ(crop.full_height, 1500);
  EXPECT_EQ(crop.crop_width, 1000);
  EXPECT_EQ(crop.crop_height, 500);
  EXPECT_DOUBLE_EQ(crop.yaw_start, -90);
  EXPECT_DOUBLE_EQ(crop.pitch_start, -30);
}

TEST(FieldOfViewTest, FromProjectionBounds) {
  struct Case {
    double top, bottom, left, right;
    FieldOfView want;
  };
  const Case cases[] = {
      {0, 0, 0.25, 0.25, FieldOfView(90, -90, -90, 90)},
      {0, 0, 0, 0, FieldOfView(90, -90, -180, 180)},
      // The bottom half cropped away: the upper hemisphere.
      {0, 0.5, 0, 0, FieldOfView(90, 0, -180, 180)},
      // The top third cropped away, a sliver off the left.
      {1.0 / 3, 0, 0.125, 0, FieldOfView(30, -90, -135, 180)},
  };
  for (const Case& c : cases) {
    const FieldOfView fov = FieldOfView::FromProjectionBounds(c.top, c.bottom, c.left, c.right);
    ExpectWindow(fov, c.want.top, c.want.bottom, c.want.left, c.want.right);
  }
}

// Windows off the forward direction (not centred vertically), as projection
// bounds that crop more at one edge than the other describe them.
const FieldOfView kAsymmetricWindows[] = {
    FieldOfView(90, 0, -180, 180),   // upper hemisphere
    FieldOfView(0, -90, -90, 90),    // lower front quarter
    FieldOfView(60, -20, -30, 90),   // looking up and right
    FieldOfView(-10, -70, 100, 170),
};

// The elevation of a window edge decides which rows of the frame show the sky.
// The first row of the crop must be the window's top, whatever the window's
// vertical centre: a cropped-equirect camera of ToPanoCrop sees along the
// window's vertical centre line exactly what FieldOfView::CreateCamera's
// perspective camera sees there, and row 0 at elevation `top`.
TEST(FieldOfViewTest, ToPanoCropPutsTheWindowTopOnTheFirstRow) {
  constexpr int kWidth = 800, kHeight = 400;
  for (const FieldOfView& fov : kAsymmetricWindows) {
    SCOPED_TRACE(fov.ToString());
    const PanoCrop crop = fov.ToPanoCrop(kWidth, kHeight);
    EXPECT_DOUBLE_EQ(crop.yaw_start, fov.left);
    EXPECT_DOUBLE_EQ(crop.pitch_start, -fov.top);
    auto equirect = GeneralizedCamera::CreateCroppedEquirectCamera(crop);
    ASSERT_NE(equirect, nullptr);
    const double centre_yaw = (fov.left + fov.right) / 2;
    for (double fraction : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      const double pixel[2] = {kWidth / 2.0, kHeight * fraction};
      double origin[3], direction[3];
      equirect->PixelToRay(pixel, origin, direction);
      const Eigen::Vector3d want =
          Direction(centre_yaw, fov.top - fraction * (fov.top - fov.bottom));
      EXPECT_NEAR((Eigen::Map<Eigen::Vector3d>(direction) - want).norm(), 0, 1e-12)
          << "row fraction " << fraction;
    }
    // The perspective camera of a window narrower than 180 degrees looks the
    // same way along the centre column.
    if (fov.right - fov.left < 180 && fov.top - fov.bottom < 180) {
      util::StatusOr<vision::sfm::Camera> perspective = fov.CreateCamera(kWidth, kHeight);
      ASSERT_TRUE(perspective.ok()) << perspective.status();
      for (double fraction : {0.0, 0.5, 1.0}) {
        const double pixel[2] = {kWidth / 2.0, kHeight * fraction};
        double a[3], b[3], origin[3];
        equirect->PixelToRay(pixel, origin, a);
        perspective->PixelToRay(pixel, b);
        EXPECT_NEAR((Eigen::Map<Eigen::Vector3d>(a) - Eigen::Map<Eigen::Vector3d>(b)).norm(), 0,
                    1e-9)
            << "row fraction " << fraction;
      }
    }
  }
}

TEST(FieldOfViewTest, FromProjectionBoundsOfTheUpperHalfMapsRowZeroToTheZenith) {
  // A frame of which the spherical metadata crops away the lower half.
  const FieldOfView fov = FieldOfView::FromProjectionBounds(0, 0.5, 0, 0);
  const PanoCrop crop = fov.ToPanoCrop(400, 100);
  EXPECT_DOUBLE_EQ(crop.full_height, 200);
  EXPECT_DOUBLE_EQ(crop.pitch_start, -90);
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera(crop);
  ASSERT_NE(camera, nullptr);
  double origin[3], direction[3];
  const double first_row[2] = {200, 0};
  camera->PixelToRay(first_row, origin, direction);
  EXPECT_NEAR(direction[1], -1, 1e-12);  // y down: straight up
  const double last_row[2] = {200, 100};
  camera->PixelToRay(last_row, origin, direction);
  EXPECT_NEAR(direction[1], 0, 1e-12);
  EXPECT_NEAR(direction[2], 1, 1e-12);
}

TEST(FieldOfViewTest, PanoCropRoundTripKeepsNarrowWindows) {
  const FieldOfView windows[] = {FieldOfView(30, -30, -90, 90), FieldOfView(60, -20, -30, 90),
                                 FieldOfView(-10, -70, 100, 170), FieldOfView(0, -90, -90, 90)};
  for (const FieldOfView& fov : windows) {
    const FieldOfView back = FieldOfView::FromPanoCrop(fov.ToPanoCrop(1000, 700));
    ExpectWindow(back, fov.top, fov.bottom, fov.left, fov.right);
  }
  // And crop → window → crop for a crop off the centre.
  const PanoCrop crop{4000, 2000, 1000, 600, 30, -75};
  const PanoCrop again = FieldOfView::FromPanoCrop(crop).ToPanoCrop(1000, 600);
  EXPECT_NEAR(again.full_width, crop.full_width, 1e-9);
  EXPECT_NEAR(again.full_height, crop.full_height, 1e-9);
  EXPECT_NEAR(again.yaw_start, crop.yaw_start, 1e-12);
  EXPECT_NEAR(again.pitch_start, crop.pitch_start, 1e-12);
}

TEST(FieldOfViewTest, ApplyMaximumForPerspective) {
  struct Case {
    FieldOfView fov;
    double max_degrees, aspect;
    double want_horizontal, want_vertical;
  };
  const double capped_vertical = 2 * std::atan(std::tan(60 * kDeg) / (16.0 / 9)) / kDeg;
  const Case cases[] = {
      // Wider than the square image allows: keeps 30 vertical, shrinks to 30.
      {FieldOfView(90, 30), 120, 1, 30, 30},
      // Capped at 120 horizontal, the vertical that belongs to it at 16:9.
      {FieldOfView(170, 120), 120, 16.0 / 9, 120, capped_vertical},
      // Taller than the image: the vertical shrinks to fit 60 horizontal.
      {FieldOfView(60, 100), 120, 1, 60, 60},
  };
  for (const Case& c : cases) {
    FieldOfView fov = c.fov;
    const double centre_x = (fov.left + fov.right) / 2, centre_y = (fov.top + fov.bottom) / 2;
    fov.ApplyMaximumForPerspective(c.max_degrees, c.aspect);
    EXPECT_NEAR(fov.right - fov.left, c.want_horizontal, 1e-9) << c.fov.ToString();
    EXPECT_NEAR(fov.top - fov.bottom, c.want_vertical, 1e-9) << c.fov.ToString();
    EXPECT_NEAR((fov.left + fov.right) / 2, centre_x, 1e-12);
    EXPECT_NEAR((fov.top + fov.bottom) / 2, centre_y, 1e-12);
  }
}

TEST(FieldOfViewTest, OrientationIsYawAfterPitch) {
  const FieldOfView fov(50, -10, 0, 60);  // yaw 30, pitch 20
  double p[9];
  fov.GetOrientationAsRotationMatrix(p);
  // Eigen as the independent reference.
  const Eigen::Matrix3d want =
      (Eigen::AngleAxisd(30 * kDeg, Eigen::Vector3d::UnitY()) *
       Eigen::AngleAxisd(20 * kDeg, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[3 * i + j], want(i, j), 1e-15) << i << "," << j;
  }
}

TEST(FieldOfViewTest, CreateCameraLooksAtTheWindow) {
  const FieldOfView fov(50, -10, 0, 60);  // 60 × 60 degrees centred at yaw 30, pitch 20 (up)
  util::StatusOr<vision::sfm::Camera> camera = fov.CreateCamera(1000, 500);
  ASSERT_TRUE(camera.ok()) << camera.status();
  EXPECT_EQ(camera->GetProjectionType(), vision::sfm::ProjectionType::PERSPECTIVE);
  EXPECT_EQ(camera->ImageSizeX(), 1000);
  EXPECT_EQ(camera->ImageSizeY(), 500);
  EXPECT_NEAR(camera->FocalLength(), 500 / std::tan(30 * kDeg), 1e-6);
  EXPECT_NEAR(camera->PixelAspectRatio(), 0.5, 1e-9);
  EXPECT_NEAR(camera->PrincipalPointX(), 500, 1e-9);
  EXPECT_NEAR(camera->PrincipalPointY(), 250, 1e-9);
  double axis[3];
  camera->GetOpticalAxis(axis);
  const Eigen::Vector3d want = Direction(30, 20);
  EXPECT_NEAR((Eigen::Map<Eigen::Vector3d>(axis) - want).norm(), 0, 1e-12);
}

TEST(FieldOfViewTest, CreateCameraFailures) {
  util::StatusOr<vision::sfm::Camera> nan = FieldOfView(kNaN, 90).CreateCamera(100, 100);
  EXPECT_TRUE(util::IsInvalidArgument(nan.status())) << nan.status();
  util::StatusOr<vision::sfm::Camera> nan_edge =
      FieldOfView(10, -10, -20, kNaN).CreateCamera(100, 100);
  EXPECT_TRUE(util::IsInvalidArgument(nan_edge.status())) << nan_edge.status();

  struct Case {
    FieldOfView fov;
    int width, height;
  };
  const Case cases[] = {
      {FieldOfView(90, 90), 0, 100},
      {FieldOfView(90, 90), 100, -1},
      {FieldOfView(0, 90), 100, 100},  // zero horizontal extent
  };
  for (const Case& c : cases) {
    util::StatusOr<vision::sfm::Camera> camera = c.fov.CreateCamera(c.width, c.height);
    ASSERT_FALSE(camera.ok()) << c.fov.ToString();
    EXPECT_TRUE(util::IsInternal(camera.status()));
    EXPECT_EQ(camera.status().message(), "Couldn't initialize output projection camera.");
  }
}

}  // namespace
}  // namespace vr_pelton
