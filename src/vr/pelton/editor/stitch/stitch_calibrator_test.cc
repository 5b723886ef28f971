#include "vr/pelton/editor/stitch/stitch_calibrator.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "Eigen/Geometry"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"

namespace vr_pelton {
namespace lathe {
namespace {

using Frame = WImageBufferC<uint8_t, 3>;

Frame Blank(int width, int height) {
  Frame frame(width, height);
  frame.SetZero();
  return frame;
}

// Soft random blobs: plenty of DoG extrema whose descriptors stay distinct.
// `shift` moves the content left by that many pixels, as a small yaw of
// the camera would.
Frame Texture(int width, int height, int shift) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Blob {
    double x, y, radius, value[3];
  };
  std::vector<Blob> blobs(900);
  for (Blob& b : blobs) {
    b.x = unit(random) * (width + 40) - 20;
    b.y = unit(random) * (height + 40) - 20;
    b.radius = 2.0 + unit(random) * 7.0;
    for (double& v : b.value) v = unit(random) * 255.0 - 127.5;
  }
  Frame frame(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame.Row(y);
    for (int x = 0; x < width; ++x) {
      double c[3] = {128, 128, 128};
      for (const Blob& b : blobs) {
        const double dx = x + shift - b.x, dy = y - b.y;
        const double d2 = dx * dx + dy * dy;
        if (d2 > 9 * b.radius * b.radius) continue;
        const double w = std::exp(-d2 / (2 * b.radius * b.radius));
        for (int k = 0; k < 3; ++k) c[k] += w * b.value[k];
      }
      for (int k = 0; k < 3; ++k) row[3 * x + k] = static_cast<uint8_t>(std::clamp(c[k], 0.0, 255.0));
    }
  }
  return frame;
}

// `count` pairs of the frames that `left` and `right` make.
template <typename MakeLeft, typename MakeRight>
std::vector<StitchCalibrator::Pair> Pairs(int count, MakeLeft left, MakeRight right) {
  std::vector<StitchCalibrator::Pair> pairs(count);
  for (StitchCalibrator::Pair& pair : pairs) {
    pair.push_back(left());
    pair.push_back(right());
  }
  return pairs;
}

vision::sfm::Model Rig(int width, int height) {
  util::StatusOr<vision::sfm::Model> model =
      GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, width, height);
  CHECK(model.ok()) << model.status();
  return std::move(*model);
}

Eigen::Matrix3d Rotation(const vision::sfm::Camera& camera) {
  Eigen::Vector3d angle_axis;
  camera.GetOrientationAsAngleAxis(angle_axis.data());
  if (angle_axis.norm() == 0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle_axis.norm(), angle_axis.normalized()).toRotationMatrix();
}

const vision::sfm::ViewMetadata& Meta(const vision::sfm::Model& model, const std::string& name) {
  return model.View(model.ViewIdForName(name))->Metadata();
}

TEST(StitchCalibrator, NeedsATwoViewModelBeforeFrames) {
  StitchCalibrator calibrator({});
  util::Status status = calibrator.AddFrames({});
  EXPECT_EQ(status.message(), "Stitch calibrator not initialized");

  for (int views : {0, 1, 3}) {
    vision::sfm::Model model;
    for (int i = 0; i < views; ++i) model.AddView("v" + std::to_string(i));
    status = calibrator.Initialize(model);
    EXPECT_TRUE(util::IsInvalidArgument(status)) << views;
    EXPECT_EQ(status.message(), "Invalid initial model with != 2 views");
  }
  vision::sfm::Model unnamed;
  unnamed.AddView("view-0");
  unnamed.AddView("right");
  status = calibrator.Initialize(unnamed);
  EXPECT_TRUE(util::IsInvalidArgument(status));
  EXPECT_EQ(status.message(), "Invalid initial model without a view named view-1");
  EXPECT_EQ(calibrator.AddFrames({}).message(), "Stitch calibrator not initialized");
  ASSERT_TRUE(calibrator.Initialize(Rig(64, 64)).ok());
  EXPECT_TRUE(calibrator.AddFrames({}).ok()) << "no pairs is nothing to do";
  EXPECT_EQ(calibrator.num_pairs(), 0);
}

TEST(StitchCalibrator, RefusesPairsOfTheWrongShape) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<int, int>>> sizes;  // per pair, per image
    std::string want;
  };
  const Case cases[] = {
      {"one image", {{{64, 64}}}, "Invalid pair provided (size != 2)"},
      {"three images", {{{64, 64}, {64, 64}, {64, 64}}}, "Invalid pair provided (size != 2)"},
      {"eyes differ", {{{64, 64}, {64, 48}}}, "Pairs have different dimensions"},
      {"a later pair differs", {{{64, 64}, {64, 64}}, {{48, 48}, {48, 48}}},
       "Frames have different dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StitchCalibrator calibrator({});
    ASSERT_TRUE(calibrator.Initialize(Rig(64, 64)).ok());
    std::vector<StitchCalibrator::Pair> pairs;
    for (const auto& pair_sizes : c.sizes) {
      StitchCalibrator::Pair pair;
      for (const auto& [w, h] : pair_sizes) pair.push_back(Blank(w, h));
      pairs.push_back(std::move(pair));
    }
    const util::Status status = calibrator.AddFrames(pairs);
    EXPECT_TRUE(util::IsInvalidArgument(status));
    EXPECT_EQ(status.message(), c.want);
  }
}

TEST(StitchCalibrator, RescalesThePriorsToTheFrameSizeOnce) {
  for (const bool fix_distortion : {false, true}) {
    StitchCalibrator::Options options;
    options.fix_radial_distortion = fix_distortion;
    StitchCalibrator calibrator(options);
    ASSERT_TRUE(calibrator.Initialize(Rig(2880, 2880)).ok());
    std::vector<StitchCalibrator::Pair> pairs = Pairs(1, [] { return Blank(1440, 1440); }, [] { return Blank(1440, 1440); });
    ASSERT_TRUE(calibrator.ValidatePairsInitDimensions(pairs).ok());
    for (const std::string name : {"view-0", "view-1"}) {
      SCOPED_TRACE(name);
      const vision::sfm::ViewMetadata& m = Meta(calibrator.model(), name);
      EXPECT_EQ(m.image_size_x, 1440);
      EXPECT_EQ(m.image_size_y, 1440);
      EXPECT_DOUBLE_EQ(m.focal_length.mean[0], 420.0);
      EXPECT_DOUBLE_EQ(m.focal_length.covariance[0], 2.5);
      EXPECT_THAT(m.principal_point.mean, testing::ElementsAre(720.0, 720.0));
      EXPECT_THAT(m.principal_point.covariance, testing::ElementsAre(2.5, 0.0, 0.0, 2.5));
      EXPECT_EQ(m.radial_distortion_1.covariance[0], fix_distortion ? 0.0 : 0.01);
      EXPECT_EQ(m.radial_distortion_2.covariance[0], fix_distortion ? 0.0 : 0.01);
      EXPECT_EQ(m.radial_distortion_1.mean[0], 0.04);
    }
    // The size is fixed for good: a second look rescales nothing.
    ASSERT_TRUE(calibrator.ValidatePairsInitDimensions(pairs).ok());
    EXPECT_DOUBLE_EQ(Meta(calibrator.model(), "view-1").focal_length.mean[0], 420.0);
  }
}

TEST(StitchCalibrator, RescalesWithTheMeanOfBothFactors) {
  StitchCalibrator calibrator({});
  ASSERT_TRUE(calibrator.Initialize(Rig(2880, 2880)).ok());
  ASSERT_TRUE(
      calibrator.ValidatePairsInitDimensions(Pairs(1, [] { return Blank(1440, 720); }, [] { return Blank(1440, 720); })).ok());
  const vision::sfm::ViewMetadata& m = Meta(calibrator.model(), "view-0");
  EXPECT_DOUBLE_EQ(m.focal_length.mean[0], 840.0 * 0.375);
  EXPECT_DOUBLE_EQ(m.focal_length.covariance[0], 10.0 * 0.375 * 0.375);
  EXPECT_THAT(m.principal_point.mean, testing::ElementsAre(720.0, 360.0));
  EXPECT_THAT(m.principal_point.covariance, testing::ElementsAre(2.5, 0.0, 0.0, 0.625));
}

// Left and right see the same texture, the right one moved by a few pixels:
// a small yaw between the eyes.
class CalibrateShiftedTexture : public testing::Test {
 protected:
  static constexpr int kSize = 320;
  static constexpr int kShift = 6;

  void AddPairs(StitchCalibrator* calibrator) {
    ASSERT_TRUE(calibrator->Initialize(Rig(kSize, kSize)).ok());
    ASSERT_TRUE(calibrator
                    ->AddFrames(Pairs(
                        2, [] { return Texture(kSize, kSize, 0); },
                        [] { return Texture(kSize, kSize, kShift); }))
                    .ok());
    ASSERT_EQ(calibrator->num_pairs(), 2);
    ASSERT_GT(calibrator->model().NumTracks(), 50) << "the fixture must give tracks";
  }
};

TEST_F(CalibrateShiftedTexture, EstimatesBothCamerasWithoutTracks) {
  StitchCalibrator::Options options;
  options.num_threads = 2;
  StitchCalibrator calibrator(options);
  AddPairs(&calibrator);
  const util::Status status = calibrator.ComputeModel();
  ASSERT_TRUE(status.ok()) << status;
  vision::sfm::Model model = calibrator.FinalModel();
  EXPECT_EQ(model.NumViews(), 2);
  EXPECT_EQ(model.NumTracks(), 0);
  const vision::sfm::Camera& left = model.View(model.ViewIdForName("view-0"))->Camera();
  const vision::sfm::Camera& right = model.View(model.ViewIdForName("view-1"))->Camera();
  EXPECT_TRUE(model.View(model.ViewIdForName("view-1"))->IsEstimated());
  // The priors the estimation ran with: covariances divided by the two
  // pairs, skew and aspect untouched.
  const vision::sfm::ViewMetadata& added = Meta(calibrator.model(), "view-1");
  const vision::sfm::ViewMetadata& used = Meta(model, "view-1");
  EXPECT_DOUBLE_EQ(used.focal_length.covariance[0], added.focal_length.covariance[0] / 2);
  EXPECT_DOUBLE_EQ(used.orientation.covariance[4], 1e-5 / 2);
  EXPECT_DOUBLE_EQ(used.principal_point.covariance[3], added.principal_point.covariance[3] / 2);
  EXPECT_DOUBLE_EQ(used.radial_distortion_2.covariance[0], 0.01 / 2);
  EXPECT_EQ(used.skew.covariance[0], added.skew.covariance[0]);
  EXPECT_EQ(used.pixel_aspect_ratio.mean[0], 1.0);
  EXPECT_NEAR(left.FocalLength(), 840.0 * kSize / 2880, 840.0 * kSize / 2880 * 0.05);
  // Content moved left in the right eye: that camera looks further right.
  // The rig's tight orientation priors hold the yaw well below the shift's
  // angle on so few tracks, but never at zero or the other way.
  const Eigen::Vector3d left_axis = Rotation(left).transpose() * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d right_axis = Rotation(right).transpose() * Eigen::Vector3d::UnitZ();
  const double yaw = std::atan2(right_axis.x(), right_axis.z()) -
                     std::atan2(left_axis.x(), left_axis.z());
  const double shift_angle = kShift / right.FocalLength();
  EXPECT_GT(yaw, 0.1 * shift_angle);
  EXPECT_LT(yaw, 1.2 * shift_angle);
  const Eigen::AngleAxisd relative(Rotation(right) * Rotation(left).transpose());
  EXPECT_GT(std::abs(relative.axis().y()), 0.9);

  // Cameras at another size keep their field of view.
  ASSERT_TRUE(calibrator.ScaleModelToDimensions(kSize, kSize).ok());
  EXPECT_EQ(calibrator.FinalModel().View(model.ViewIdForName("view-0"))->Camera(), left);
  ASSERT_TRUE(calibrator.ScaleModelToDimensions(2 * kSize, 2 * kSize).ok());
  const vision::sfm::Model doubled = calibrator.FinalModel();
  const vision::sfm::Camera& big = doubled.View(doubled.ViewIdForName("view-0"))->Camera();
  EXPECT_DOUBLE_EQ(big.FocalLength(), 2 * left.FocalLength());
  EXPECT_EQ(big.ImageSizeX(), 2 * kSize);
}

TEST_F(CalibrateShiftedTexture, AFailedAdjustmentFailsTheCalibration) {
  StitchCalibrator::Options options;
  options.num_threads = 2;
  options.max_num_iterations = -1;  // the solver refuses to run
  StitchCalibrator calibrator(options);
  AddPairs(&calibrator);
  const util::Status status = calibrator.ComputeModel();
  EXPECT_TRUE(util::IsInternal(status)) << status;
  EXPECT_EQ(status.message(), "Model estimation failed");
  EXPECT_EQ(calibrator.FinalModel().NumViews(), 0) << "no cameras of a failed solve";
}

TEST(StitchCalibrator, WithoutPairsThereIsNothingToCalibrate) {
  for (const bool scale : {true, false}) {
    StitchCalibrator::Options options;
    options.scale_priors_by_num_pairs = scale;
    StitchCalibrator calibrator(options);
    ASSERT_TRUE(calibrator.Initialize(Rig(64, 64)).ok());
    const util::Status status = calibrator.ComputeModel();
    EXPECT_FALSE(status.ok()) << scale;
    EXPECT_EQ(calibrator.FinalModel().NumViews(), 0);
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
