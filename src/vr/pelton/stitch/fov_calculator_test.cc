#include "vr/pelton/stitch/fov_calculator.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/view.h"

namespace vr_pelton {
namespace {

constexpr double kTol = 1e-9;

// An equirect camera over yaw [yaw0, yaw1] and pitch [pitch0, pitch1]
// (pitch growing downward), 10 pixels per degree.
std::unique_ptr<GeneralizedCamera> Window(double yaw0, double yaw1, double pitch0, double pitch1) {
  PanoCrop crop;
  crop.full_width = 3600;
  crop.full_height = 1800;
  crop.crop_width = static_cast<int>(std::lround((yaw1 - yaw0) * 10));
  crop.crop_height = static_cast<int>(std::lround((pitch1 - pitch0) * 10));
  crop.yaw_start = yaw0;
  crop.pitch_start = pitch0;
  return GeneralizedCamera::CreateCroppedEquirectCamera(crop);
}

// A forward equidistant fisheye whose image circle spans `circle_degrees`
// across the image width.
std::unique_ptr<GeneralizedCamera> Fisheye(int width, int height, double circle_degrees) {
  vision::sfm::Camera camera(vision::sfm::ProjectionType::FISHEYE);
  camera.SetImageSize(width, height);
  camera.SetFocalLength((width / 2.0) / (circle_degrees / 2 * M_PI / 180));
  camera.SetPrincipalPoint(width / 2.0, height / 2.0);
  return GeneralizedCamera::CreateSimplePinholeCamera(camera);
}

void ExpectUnitCrop(const PanoCrop& crop, double yaw0, double yaw1, double pitch0, double pitch1) {
  EXPECT_EQ(crop.crop_width, 1);
  EXPECT_EQ(crop.crop_height, 1);
  EXPECT_NEAR(crop.yaw_start, yaw0, 1e-6);
  EXPECT_NEAR(crop.full_width, 360 / (yaw1 - yaw0), 1e-6);
  EXPECT_NEAR(crop.pitch_start, pitch0, 1e-6);
  EXPECT_NEAR(crop.full_height, 180 / (pitch1 - pitch0), 1e-6);
}

std::vector<std::unique_ptr<GeneralizedCamera>> List(
    std::unique_ptr<GeneralizedCamera> a, std::unique_ptr<GeneralizedCamera> b = nullptr) {
  std::vector<std::unique_ptr<GeneralizedCamera>> cameras;
  cameras.push_back(std::move(a));
  if (b != nullptr) cameras.push_back(std::move(b));
  return cameras;
}

TEST(FovCalculatorTest, WholePanoramaIsTheWholeSphere) {
  const PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(
      List(Window(-180, 180, -90, 90)), {}, 0, false);
  EXPECT_EQ(crop.full_width, 1);
  EXPECT_EQ(crop.full_height, 1);
  EXPECT_EQ(crop.yaw_start, -180);
  EXPECT_EQ(crop.pitch_start, -90);
}

TEST(FovCalculatorTest, NoCamerasGiveTheWholeSphere) {
  std::vector<std::unique_ptr<GeneralizedCamera>> none, nulls;
  nulls.push_back(nullptr);
  for (const auto* cameras : {&none, &nulls}) {
    const PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(*cameras, {}, 0, true);
    ExpectUnitCrop(crop, -180, 180, -90, 90);
  }
  // A first camera that sees everything ends the search.
  const PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(
      List(Window(-180, 180, -90, 90), Window(0, 10, 0, 10)), {}, 0, false);
  ExpectUnitCrop(crop, -180, 180, -90, 90);
}

// Outer bounds are symmetric about the horizon; inner bounds the largest
// symmetric window inside.
TEST(FovCalculatorTest, OuterAndInnerCropsOfAnAsymmetricWindow) {
  auto camera = Window(-60, 60, -30, 40);
  const PanoCrop outer =
      ComputePanoCropForGeneralizedCamerasAndRotations(List(Window(-60, 60, -30, 40)), {}, 0, true);
  ExpectUnitCrop(outer, -60, 60, -40, 40);
  EXPECT_NEAR(outer.full_height, 180.0 / 80, kTol);

  PanoCrop inner;
  ASSERT_TRUE(ComputeInnerBoundsPanoCropForGeneralizedCamera(*camera, true, &inner).ok());
  ExpectUnitCrop(inner, -60, 60, -30, 30);
}

TEST(FovCalculatorTest, InnerBoundsOfAWindowOffTheHorizonFail) {
  PanoCrop crop;
  crop.yaw_start = 123;
  util::Status status =
      ComputeInnerBoundsPanoCropForGeneralizedCamera(*Window(-60, 60, -60, -20), true, &crop);
  EXPECT_TRUE(util::IsUnimplemented(status));
  EXPECT_EQ(status.message(), "Camera seems to be rotated.");
  EXPECT_EQ(crop.yaw_start, 123);
}

TEST(FovCalculatorTest, CombiningGoesTheShortWayRound) {
  struct Case {
    double combined[2], given[2], want[2];
  } cases[] = {
      {{150, 200}, {-170, -120}, {150, 240}},  // not [-170, 200]
      {{-170, -120}, {150, 200}, {-210 + 360, -120 + 360}},
      {{-10, 10}, {20, 30}, {-10, 30}},        // plain union is narrower
      {{170, 190}, {-200, -150}, {160, 210}},  // start brought into [-180, 180)
  };
  for (const Case& c : cases) {
    double yaw[2] = {c.combined[0], c.combined[1]}, pitch[2] = {-10, 10};
    const double given_pitch[2] = {-20, 5};
    FovCalculator::CombineFOVRanges(c.given, given_pitch, yaw, pitch);
    EXPECT_NEAR(yaw[0], c.want[0], kTol) << c.combined[0] << " + " << c.given[0];
    EXPECT_NEAR(yaw[1], c.want[1], kTol) << c.combined[0] << " + " << c.given[0];
    EXPECT_EQ(pitch[0], -20);
    EXPECT_EQ(pitch[1], 10);
  }
  // Into an empty range the given one is copied unchanged, even off the
  // usual interval.
  FovCalculator empty(FovCalculatorOptions{});
  double yaw[2] = {empty.yaw_range()[0], empty.yaw_range()[1]};
  double pitch[2] = {empty.pitch_range()[0], empty.pitch_range()[1]};
  const double given_yaw[2] = {190, 250}, given_pitch[2] = {-5, 7};
  FovCalculator::CombineFOVRanges(given_yaw, given_pitch, yaw, pitch);
  EXPECT_EQ(yaw[0], 190);
  EXPECT_EQ(yaw[1], 250);
  EXPECT_EQ(pitch[1], 7);
}

TEST(FovCalculatorTest, CamerasAcrossTheSeamUniteOverIt) {
  const PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(
      List(Window(150, 200, -10, 10), Window(-170, -120, -10, 10)), {}, 0, false);
  ExpectUnitCrop(crop, 150, 240, -10, 10);
}

TEST(FovCalculatorTest, RotationsTurnTheRange) {
  const double quarter = M_PI / 2;
  // Positive angle about y turns +z toward +x: yaw grows by 90.
  PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(List(Window(-60, 60, -20, 20)),
                                                                   {{0, quarter, 0}}, 0, false);
  ExpectUnitCrop(crop, 30, 150, -20, 20);
  // Under two rotations the range covers both.
  crop = ComputePanoCropForGeneralizedCamerasAndRotations(List(Window(-60, 60, -20, 20)),
                                                          {{0, 0, 0}, {0, quarter, 0}}, 0, false);
  ExpectUnitCrop(crop, -60, 150, -20, 20);
}

TEST(FovCalculatorTest, WideFisheyeIsHeldToTheForwardHemisphere) {
  // 190 degrees across a square image. The poles lie exactly 90 degrees
  // off its axis, which a lens model does not project; the border beyond
  // 90 degrees counts as its 90-degree directions.
  for (bool hemisphere : {true, false}) {
    PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(List(Fisheye(1000, 1000, 190)),
                                                                     {}, 0, hemisphere);
    ExpectUnitCrop(crop, -90, 90, -90, 90);
  }
  // Looking 45 degrees down, the nadir is well inside the image: the whole
  // sphere, or the front hemisphere when limited to it.
  const std::vector<std::array<double, 3>> down = {{-M_PI / 4, 0, 0}};
  PanoCrop crop = ComputePanoCropForGeneralizedCamerasAndRotations(List(Fisheye(1000, 1000, 190)),
                                                                   down, 0, false);
  ExpectUnitCrop(crop, -180, 180, -90, 90);
  crop = ComputePanoCropForGeneralizedCamerasAndRotations(List(Fisheye(1000, 1000, 190)), down, 0,
                                                          true);
  EXPECT_NEAR(crop.yaw_start, -90, 1e-6);
  EXPECT_NEAR(crop.full_width, 2, 1e-6);
  // A wide strip without the poles: the border beyond 90 degrees counts as
  // its 90-degree direction, not as the directions behind.
  crop =
      ComputePanoCropForGeneralizedCamerasAndRotations(List(Fisheye(2000, 500, 190)), {}, 0, false);
  EXPECT_NEAR(crop.yaw_start, -90, 1e-6);
  EXPECT_NEAR(crop.full_width, 2, 1e-6);
}

// A corner radius that suits a usual eye is too large for a very wide one:
// it is clamped instead of stopping the process.
TEST(FovCalculatorTest, CornerRadiusIsClampedToTheImage) {
  auto wide = [] { return Fisheye(1200, 200, 120); };  // 6:1
  const PanoCrop clamped =
      ComputePanoCropForGeneralizedCamerasAndRotations(List(wide()), {}, 0.1 * 1200, false);
  const PanoCrop largest =
      ComputePanoCropForGeneralizedCamerasAndRotations(List(wide()), {}, 100, false);
  EXPECT_EQ(clamped.yaw_start, largest.yaw_start);
  EXPECT_EQ(clamped.full_width, largest.full_width);
  EXPECT_EQ(clamped.pitch_start, largest.pitch_start);
  for (double r : {-5.0, std::numeric_limits<double>::quiet_NaN()}) {
    const PanoCrop square =
        ComputePanoCropForGeneralizedCamerasAndRotations(List(wide()), {}, 0, false);
    const PanoCrop got =
        ComputePanoCropForGeneralizedCamerasAndRotations(List(wide()), {}, r, false);
    EXPECT_EQ(got.yaw_start, square.yaw_start) << r;
    EXPECT_EQ(got.pitch_start, square.pitch_start) << r;
  }
  // Rounded corners cut the corners off, where this lens sees furthest
  // sideways.
  const PanoCrop square = ComputePanoCropForGeneralizedCamerasAndRotations(
      List(Fisheye(1000, 1000, 120)), {}, 0, false);
  const PanoCrop rounded = ComputePanoCropForGeneralizedCamerasAndRotations(
      List(Fisheye(1000, 1000, 120)), {}, 400, false);
  EXPECT_GT(rounded.yaw_start, square.yaw_start);
}

TEST(FovCalculatorTest, DirectionsWrapTowardTheRange) {
  FovCalculator calculator(FovCalculatorOptions{});
  EXPECT_TRUE(calculator.IsEmpty());
  calculator.AddDirectionToFOVRange(170, 0);
  calculator.AddDirectionToFOVRange(-170, 10);
  EXPECT_EQ(calculator.yaw_range()[0], 170);
  EXPECT_EQ(calculator.yaw_range()[1], 190);
  EXPECT_EQ(calculator.pitch_range()[1], 10);
  EXPECT_FALSE(calculator.IsFull360());
  calculator.AddDirectionToFOVRange(-10, -90);  // exactly 180 below the start: kept
  calculator.AddDirectionToFOVRange(160, 90);
  EXPECT_FALSE(calculator.IsFull360());
  calculator.AddDirectionToFOVRange(350, 0);  // [-10, 350]: all the way round
  EXPECT_TRUE(calculator.IsFull360());
  EXPECT_EQ(calculator.yaw_range()[0], -180);
  EXPECT_EQ(calculator.pitch_range()[1], 90);
}

// A model of 90-degree pinhole views (1000 px wide, focal length 500), each
// turned by `yaw` then `pitch` degrees.
vision::sfm::Model PinholeModel(const std::vector<std::array<double, 3>>& views) {
  vision::sfm::Model model;
  for (size_t i = 0; i < views.size(); ++i) {
    const uint32_t id = model.AddView("v" + std::to_string(i));
    vision::sfm::Camera camera(vision::sfm::ProjectionType::PERSPECTIVE);
    camera.SetImageSize(1000, 1000);
    camera.SetFocalLength(500);
    camera.SetPrincipalPoint(500, 500);
    const double angle_axis[3] = {views[i][1] * M_PI / 180, views[i][0] * M_PI / 180, 0};
    camera.SetOrientationFromAngleAxis(angle_axis);
    *model.MutableView(id)->MutableCamera() = camera;
    model.MutableView(id)->SetEstimated(views[i][2] != 0);
  }
  return model;
}

TEST(ModelPanoCropTest, CalibrationCropIsSymmetricAndCapped) {
  // Two views turned 10 degrees apart cover 110 degrees of yaw.
  const vision::sfm::Model model = PinholeModel({{-10, 0, 1}, {10, 0, 1}, {90, 0, 0}});
  const PanoCrop open = ComputePanoCropForCalibration(model, 0, 360, 180);
  EXPECT_NEAR(open.yaw_start, -55, 1e-6) << "the unestimated third view is left out";
  EXPECT_NEAR(360 / open.full_width, 110, 1e-6);
  EXPECT_NEAR(open.pitch_start, -45, 1e-6);
  EXPECT_NEAR(180 / open.full_height, 90, 1e-6);

  const PanoCrop capped = ComputePanoCropForCalibration(model, 0, 100, 60);
  EXPECT_NEAR(capped.yaw_start, -50, 1e-6);
  EXPECT_NEAR(capped.full_width, 3.6, 1e-9);
  EXPECT_NEAR(capped.pitch_start, -30, 1e-6);
  EXPECT_NEAR(capped.full_height, 3, 1e-9);
}

TEST(ModelPanoCropTest, ViewsOutsideTheRangeCountOnlyWhenLevel) {
  // View 0 in range; view 1 outside and level (counts); view 2 outside and
  // pitched 30 degrees (skipped).
  const vision::sfm::Model model = PinholeModel({{0, 0, 1}, {60, 0, 1}, {-60, 30, 1}});
  const PanoCrop crop = ComputePanoCropForModel(model, 0, 0, 0);
  EXPECT_NEAR(360 / crop.full_width, 150, 1e-6) << "two 90-degree views 60 degrees apart";
  EXPECT_NEAR(180 / crop.full_height, 90, 1e-6);

  // With every view in range the pitched one, on the other side, widens it.
  const PanoCrop all = ComputePanoCropForModel(model, 0, 0, 2);
  EXPECT_GT(360 / all.full_width, 200);
}

}  // namespace
}  // namespace vr_pelton
