/*
 * Exercises the stereo calibrator from its input checks up to full solves on synthetic frames.
 * Helpers make the input: blank frames where only sizes matter, a blob texture that can be moved
 * sideways, and a panorama rendered through cameras whose orientation is known. The tests follow
 * the order the calibrator needs, which is an initial model, then frames, then the solve, then
 * reading or rescaling the cameras. They look at the rescaled priors as well as at the estimates.
 * Random content comes from fixed seeds, so a given build sees the same frames on every run.
 */
#include "vr/pelton/editor/stitch/stitch_calibrator.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

#include "Eigen/Geometry"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"

namespace vr_pelton {
namespace lathe {
namespace {

using Frame = WImageBufferC<uint8_t, 3>;

// For tests that look at sizes only: a uniform frame has no structure from which features could be
// matched.
Frame Blank(int width, int height) {
  Frame frame(width, height);
  frame.SetZero();
  return frame;
}

// Soft random blobs: plenty of DoG extrema whose descriptors stay distinct.
// `shift` moves the content left by that many pixels, as a small yaw of
// the camera would.
Frame Texture(int width, int height, int shift) {
  // The seed is fixed and `shift` is not used while drawing random numbers, so two calls of equal
  // size place the same blobs. That is what makes a shifted frame match an unshifted one.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Blob {
    double x, y, radius, value[3];
  };
  std::vector<Blob> blobs(900);
  for (Blob& b : blobs) {
    // Centres may lie up to 20 pixels outside the frame, so that blobs are also cut by the borders
    // instead of leaving an empty margin.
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
        // Adding the shift to x samples further right in the content. A blob centred at 100 peaks
        // at x = 94 when the shift is 6, so the content moves left.
        const double dx = x + shift - b.x, dy = y - b.y;
        const double d2 = dx * dx + dy * dy;
        // Beyond three radii the weight is below exp(-4.5), about 0.011, or at most about 1.4 grey
        // levels. Skipping it saves most of the exponentials, since each pixel walks all 900
        // blobs.
        if (d2 > 9 * b.radius * b.radius) continue;
        const double w = std::exp(-d2 / (2 * b.radius * b.radius));
        for (int k = 0; k < 3; ++k) c[k] += w * b.value[k];
      }
      // Overlapping blobs can add up to less than 0 or more than 255, and converting such a double
      // to uint8_t would be undefined, hence the clamp before the cast.
      for (int k = 0; k < 3; ++k) row[3 * x + k] = static_cast<uint8_t>(std::clamp(c[k], 0.0, 255.0));
    }
  }
  return frame;
}

// `count` pairs of the frames that `left` and `right` make.
template <typename MakeLeft, typename MakeRight>
std::vector<StitchCalibrator::Pair> Pairs(int count, MakeLeft left, MakeRight right) {
  // The makers are called anew for each pair, so every pair owns its own frames. With makers that
  // return a constant picture, all pairs have equal content.
  std::vector<StitchCalibrator::Pair> pairs(count);
  for (StitchCalibrator::Pair& pair : pairs) {
    pair.push_back(left());
    pair.push_back(right());
  }
  return pairs;
}

// The starting model of nearly every test. A failure here means the fixture itself cannot be
// built, so CHECK stops the whole test binary instead of failing one test.
vision::sfm::Model Rig(int width, int height) {
  util::StatusOr<vision::sfm::Model> model =
      GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, width, height);
  CHECK(model.ok()) << model.status();
  return std::move(*model);
}

// Gives the world-to-camera matrix, so callers transpose it to bring a camera direction into the
// world. A zero vector has no axis to normalise and is answered with the identity.
Eigen::Matrix3d Rotation(const vision::sfm::Camera& camera) {
  Eigen::Vector3d angle_axis;
  camera.GetOrientationAsAngleAxis(angle_axis.data());
  if (angle_axis.norm() == 0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle_axis.norm(), angle_axis.normalized()).toRotationMatrix();
}

// The result refers into `model`, which must outlive it. The name has to exist, because the
// looked-up view is dereferenced without a check.
const vision::sfm::ViewMetadata& Meta(const vision::sfm::Model& model, const std::string& name) {
  return model.View(model.ViewIdForName(name))->Metadata();
}

// Covers the initialisation check of AddFrames, which comes even before the question whether there
// are any pairs, and both ways in which Initialize refuses a model.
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
  // Two views pass the count check, so this model reaches the check of the names.
  vision::sfm::Model unnamed;
  unnamed.AddView("view-0");
  unnamed.AddView("right");
  status = calibrator.Initialize(unnamed);
  EXPECT_TRUE(util::IsInvalidArgument(status));
  EXPECT_EQ(status.message(), "Invalid initial model without a view named view-1");
  // The four refused models above must not have counted as an initialisation.
  EXPECT_EQ(calibrator.AddFrames({}).message(), "Stitch calibrator not initialized");
  ASSERT_TRUE(calibrator.Initialize(Rig(64, 64)).ok());
  EXPECT_TRUE(calibrator.AddFrames({}).ok()) << "no pairs is nothing to do";
  EXPECT_EQ(calibrator.num_pairs(), 0);
}

TEST(StitchCalibrator, ARefusedModelLeavesTheCalibratorAsItWas) {
  // A refused re-initialisation once kept the earlier "initialised" flag with
  // the refused model: the next frames were matched against a missing view.
  vision::sfm::Model one_view;
  one_view.AddView("view-0");
  vision::sfm::Model unnamed;
  unnamed.AddView("view-0");
  unnamed.AddView("right");
  // Each refused model meets a fresh calibrator that already holds a good one, so the two ways of
  // being refused are tested independently.
  for (const vision::sfm::Model* refused : {&one_view, &unnamed}) {
    StitchCalibrator calibrator({});
    ASSERT_TRUE(calibrator.Initialize(Rig(64, 64)).ok());
    EXPECT_TRUE(util::IsInvalidArgument(calibrator.Initialize(*refused)));
    EXPECT_EQ(calibrator.model().NumViews(), 2);
    // The view count alone would not notice the second refused model, which also has two views.
    // Only the name lookup tells it from the good one.
    EXPECT_NE(calibrator.model().ViewIdForName("view-1"), vision::sfm::kInvalidViewId);
    const util::Status status = calibrator.AddFrames(
        Pairs(1, [] { return Texture(64, 64, 0); }, [] { return Texture(64, 64, 2); }));
    EXPECT_TRUE(status.ok()) << status;
    EXPECT_EQ(calibrator.num_pairs(), 1);
  }
}

// Checks which message each malformed input gets. Blank frames are enough, as the shape is refused
// before their content matters.
TEST(StitchCalibrator, RefusesPairsOfTheWrongShape) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<int, int>>> sizes;  // per pair, per image
    std::string want;
  };
  // The eyes of the third case differ in height only. In the last case both eyes of the later pair
  // agree at 48x48, so the mismatch can only be found against the 64x64 that the first pair fixed.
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

// Going from 2880 to 1440 is a factor of 0.5. Means in pixels scale by it, so the focal length
// goes from 840 to 420, and variances scale by its square, from 10 to 2.5.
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
      // Rescaling leaves the distortion priors alone, both mean and variance. Only the option
      // changes them, by setting the variance to 0 while the mean stays at 0.04.
      EXPECT_EQ(m.radial_distortion_1.covariance[0], fix_distortion ? 0.0 : 0.01);
      EXPECT_EQ(m.radial_distortion_2.covariance[0], fix_distortion ? 0.0 : 0.01);
      EXPECT_EQ(m.radial_distortion_1.mean[0], 0.04);
    }
    // The size is fixed for good: a second look rescales nothing.
    ASSERT_TRUE(calibrator.ValidatePairsInitDimensions(pairs).ok());
    // A second rescale by one half would leave 210 here.
    EXPECT_DOUBLE_EQ(Meta(calibrator.model(), "view-1").focal_length.mean[0], 420.0);
  }
}

// A frame of another shape has two factors, 1440/2880 = 0.5 across and 720/2880 = 0.25 down. The
// single focal length takes their mean, 0.375, which gives 315. The principal point scales per
// axis: its variances become 10 * 0.25 = 2.5 and 10 * 0.0625 = 0.625.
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
  // With the prior focal length of 840 * 320 / 2880, about 93.3 pixels, 6 pixels near the centre
  // are about 0.064 radian or 3.7 degrees.
  static constexpr int kShift = 6;

  // Returns void because the fatal gtest assertions need it. The two pairs are equal in content,
  // but they count as two, and the tests of the divided priors rely on that number.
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

// Solves the shifted texture and checks in turn the returned model, the priors used, the sign and
// size of the yaw, and the later rescaling of the cameras.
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
  // These references point into the local copy `model`, so the rescaling of the calibrator further
  // down does not change them and they can serve as the reference values.
  const vision::sfm::Camera& left = model.View(model.ViewIdForName("view-0"))->Camera();
  const vision::sfm::Camera& right = model.View(model.ViewIdForName("view-1"))->Camera();
  EXPECT_TRUE(model.View(model.ViewIdForName("view-1"))->IsEstimated());
  // The priors the estimation ran with: covariances divided by the two
  // pairs, skew and aspect untouched.
  const vision::sfm::ViewMetadata& added = Meta(calibrator.model(), "view-1");
  const vision::sfm::ViewMetadata& used = Meta(model, "view-1");
  EXPECT_DOUBLE_EQ(used.focal_length.covariance[0], added.focal_length.covariance[0] / 2);
  // Index 4 is the middle of the nine entries, the variance about the vertical axis. The root of
  // 1e-5 / 2 is about 0.0022 radian, or 0.13 degree, far below the 3.7 degrees of the shift. This
  // is why the yaw is only bounded loosely below.
  EXPECT_DOUBLE_EQ(used.orientation.covariance[4], 1e-5 / 2);
  // Index 3 is the second diagonal entry of the 2x2 matrix, the vertical variance.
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
  // Near the centre an equidistant lens has f pixels per radian, so pixels divided by the focal
  // length give the angle.
  const double shift_angle = kShift / right.FocalLength();
  EXPECT_GT(yaw, 0.1 * shift_angle);
  EXPECT_LT(yaw, 1.2 * shift_angle);
  const Eigen::AngleAxisd relative(Rotation(right) * Rotation(left).transpose());
  // AngleAxis may report a turn as either of two opposite axes, so only the size of the component
  // counts. More than 0.9 keeps the axis within about 26 degrees of the vertical, meaning that the
  // relative turn is mostly yaw.
  EXPECT_GT(std::abs(relative.axis().y()), 0.9);

  // Cameras at another size keep their field of view.
  ASSERT_TRUE(calibrator.ScaleModelToDimensions(kSize, kSize).ok());
  // Scaling to the size the cameras already have must change nothing at all, hence the exact
  // comparison.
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
  // The helper asserts that there are more than 50 tracks, so the failure below cannot come from a
  // lack of matches.
  AddPairs(&calibrator);
  const util::Status status = calibrator.ComputeModel();
  EXPECT_TRUE(util::IsInternal(status)) << status;
  EXPECT_EQ(status.message(), "Model estimation failed");
  EXPECT_EQ(calibrator.FinalModel().NumViews(), 0) << "no cameras of a failed solve";
}

// A panorama at infinity, stored as an equirect image of soft random blobs
// (angular Gaussians, so they keep their shape towards the poles).
class Panorama {
 public:
  // The image is half as high as wide, so the buffer has 3 * width * height floats; an even width
  // is needed for that to hold. Sums are kept as unclamped floats, and Render clamps them when it
  // writes bytes.
  Panorama(int width, uint32_t seed) : width_(width), height_(width / 2), pixels_(3 * width * width / 2, 128.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double pixels_per_radian = width_ / (2 * M_PI);
    for (int b = 0; b < 6000; ++b) {
      // The arcsine of a uniform value in [-1, 1] spreads the centres evenly over the sphere. A
      // uniform latitude would crowd them at the poles.
      const Eigen::Vector3d centre =
          Direction(2 * M_PI * unit(random) - M_PI, std::asin(2 * unit(random) - 1));
      const double radius = (0.4 + unit(random) * 1.4) * M_PI / 180;
      double value[3];
      for (double& v : value) v = unit(random) * 255.0 - 127.5;
      // The y axis points down, so the latitude, which is positive upwards, needs the minus sign.
      const double lat = std::asin(-centre.y());
      const double lon = std::atan2(centre.x(), centre.z());
      // Half height of the box that can hold the blob, cut at three radii. For a radius of 1
      // degree and a width of 4096 this is 34.1 pixels, truncated and raised to 35.
      const int reach_y = static_cast<int>(3 * radius * pixels_per_radian) + 1;
      // A row shrinks with the cosine of its latitude, so the box must widen towards the poles.
      // The 35 pixels above become 77 at a latitude of 60 degrees, through cos(63°) = 0.454. The
      // floor of 0.02 keeps the divisor positive where the blob reaches a pole, and half the width
      // is enough to go all the way round.
      const int reach_x = std::min(
          width_ / 2, static_cast<int>(reach_y / std::max(std::cos(std::fabs(lat) + 3 * radius), 0.02)));
      const int cx = static_cast<int>((lon + M_PI) * pixels_per_radian);
      const int cy = static_cast<int>((M_PI / 2 - lat) * pixels_per_radian);
      for (int y = std::max(0, cy - reach_y); y <= std::min(height_ - 1, cy + reach_y); ++y) {
        for (int i = cx - reach_x; i <= cx + reach_x; ++i) {
          // Columns wrap round the back of the sphere. The remainder of a negative number is
          // negative in C++, so the width is added: -3 becomes 4093 when the width is 4096.
          const int x = (i % width_ + width_) % width_;
          // Rounding can lift the dot product of two unit vectors just above 1, where acos would
          // return NaN.
          const double d = std::acos(std::clamp(centre.dot(PixelDirection(x, y)), -1.0, 1.0));
          if (d > 3 * radius) continue;
          const double w = std::exp(-d * d / (2 * radius * radius));
          float* p = &pixels_[3 * (y * width_ + x)];
          for (int k = 0; k < 3; ++k) p[k] += static_cast<float>(w * value[k]);
        }
      }
    }
  }

  // Bilinear colour in a world direction (x right, y down, z forward).
  void Sample(const Eigen::Vector3d& d, double rgb[3]) const {
    const double pixels_per_radian = width_ / (2 * M_PI);
    const double lon = std::atan2(d.x(), d.z());
    const double lat = std::asin(std::clamp(-d.y() / d.norm(), -1.0, 1.0));
    // Pixel centres lie at half coordinates, as in PixelDirection, so half a pixel is taken off
    // before interpolating. The result can be as low as -0.5; floor then gives column -1, which
    // wraps to the last one, where a plain cast would give 0.
    const double fx = (lon + M_PI) * pixels_per_radian - 0.5;
    const double fy = std::clamp((M_PI / 2 - lat) * pixels_per_radian - 0.5, 0.0, height_ - 1.0);
    // Rows do not wrap. Limiting y0 to the last row but one keeps y0 + 1 inside the image, and on
    // the bottom row `ay` becomes 1, so the whole weight falls on that row.
    const int x0 = static_cast<int>(std::floor(fx)), y0 = std::min(static_cast<int>(fy), height_ - 2);
    const double ax = fx - x0, ay = fy - y0;
    for (int k = 0; k < 3; ++k) rgb[k] = 0;
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        const int x = ((x0 + i) % width_ + width_) % width_;
        const double w = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
        const float* p = &pixels_[3 * ((y0 + j) * width_ + x)];
        for (int k = 0; k < 3; ++k) rgb[k] += w * p[k];
      }
    }
  }

 private:
  // Unit vector with longitude 0 and latitude 0 straight ahead, at (0, 0, 1). Positive longitude
  // turns towards +x, and latitude 90 degrees is (0, -1, 0), which is up.
  static Eigen::Vector3d Direction(double lon, double lat) {
    return {std::cos(lat) * std::sin(lon), -std::sin(lat), std::cos(lat) * std::cos(lon)};
  }
  // Direction of the centre of a pixel, the inverse of the mapping in Sample. Painting and
  // sampling must share the half-pixel offset, or the rendered views would be turned slightly.
  Eigen::Vector3d PixelDirection(int x, int y) const {
    const double radians_per_pixel = 2 * M_PI / width_;
    return Direction((x + 0.5) * radians_per_pixel - M_PI, M_PI / 2 - (y + 0.5) * radians_per_pixel);
  }

  int width_, height_;
  // Row by row, three interleaved channels per pixel.
  std::vector<float> pixels_;
};

constexpr double kHalfFieldOfView = 196.44 / 2 * M_PI / 180;  // the profile's lens

// What `camera` sees of the panorama.
Frame Render(const Panorama& panorama, const vision::sfm::Camera& camera) {
  Frame frame(camera.ImageSizeX(), camera.ImageSizeY());
  for (int y = 0; y < frame.Height(); ++y) {
    uint8_t* row = frame.Row(y);
    for (int x = 0; x < frame.Width(); ++x) {
      const double pixel[2] = {x + 0.5, y + 0.5};
      double ray[3], rgb[3];
      // The local ray is in the lens's own frame, so the arccosine of its z is the angle from the
      // axis. The half field of view is 98.22 degrees, so z may be slightly negative for pixels
      // that still see something. The world ray is only fetched for lit pixels.
      camera.PixelToLocalRay(pixel, ray);
      // Beyond the lens's field of view the sensor is dark.
      if (std::acos(std::clamp(ray[2], -1.0, 1.0)) > kHalfFieldOfView) {
        for (int k = 0; k < 3; ++k) row[3 * x + k] = 0;
        continue;
      }
      camera.PixelToRay(pixel, ray);
      panorama.Sample(Eigen::Vector3d(ray), rgb);
      for (int k = 0; k < 3; ++k) row[3 * x + k] = static_cast<uint8_t>(std::clamp(rgb[k] + 0.5, 0.0, 255.0));
    }
  }
  return frame;
}

// Yaw (right positive) and pitch (up positive) of a world direction, degrees.
Eigen::Vector2d YawPitch(const Eigen::Vector3d& d) {
  // Neither angle depends on the length of `d`. The hypotenuse keeps the pitch within 90 degrees
  // either way, whatever the yaw.
  return Eigen::Vector2d(std::atan2(d.x(), d.z()), std::atan2(-d.y(), std::hypot(d.x(), d.z()))) *
         180 / M_PI;
}

// A rig whose lenses turn 0.5 degree inwards each (a 1-degree toe-in) and
// whose right lens looks 0.3 degree higher than the left, rendered from
// panoramas at infinity with the profile's lens (equidistant, 196.44 degrees
// across the frame). The calibration must recover the relative turn.
TEST(StitchCalibrator, RecoversTheRelativeYawAndPitchOfARenderedRig) {
  constexpr int kSize = 960;
  constexpr double kDegree = M_PI / 180;
  // The right lens minus the left gives -1.0 degree of yaw and +0.3 degree of pitch, the values to
  // be recovered.
  const double yaws[2] = {0.5, -0.5}, pitches[2] = {-0.15, 0.15};  // degrees: left, right
  vision::sfm::Camera truth[2] = {vision::sfm::Camera(vision::sfm::ProjectionType::FISHEYE),
                                  vision::sfm::Camera(vision::sfm::ProjectionType::FISHEYE)};
  for (int eye = 0; eye < 2; ++eye) {
    vision::sfm::Camera& c = truth[eye];
    c.SetImageSize(kSize, kSize);
    // The edge midpoints of the frame are exactly half the field of view from the axis. This gives
    // 480 / 1.7143, about 280 pixels, which is also the profile's 840 scaled by 960 / 2880. The
    // focal prior is therefore right and the turn is what remains to be found.
    c.SetFocalLength(kSize / (2 * kHalfFieldOfView));
    c.SetPrincipalPoint(kSize / 2.0, kSize / 2.0);
    // Camera to world: turn right by the yaw, then up by the pitch.
    const Eigen::Matrix3d to_world =
        (Eigen::AngleAxisd(yaws[eye] * kDegree, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(pitches[eye] * kDegree, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    // The camera stores its orientation as world to camera, the transpose of the matrix built
    // above.
    const Eigen::AngleAxisd world_to_camera(to_world.transpose());
    const Eigen::Vector3d angle_axis = world_to_camera.angle() * world_to_camera.axis();
    c.SetOrientationFromAngleAxis(angle_axis.data());
  }
  std::vector<StitchCalibrator::Pair> pairs;
  for (const uint32_t seed : {1u, 2u}) {
    // Another seed stands for another scene seen by the same rig. At 4096 columns the panorama has
    // about 11.4 pixels per degree against 4.9 in the middle of the lens, so the rendered frames
    // are not limited by its resolution.
    const Panorama panorama(4096, seed);
    StitchCalibrator::Pair pair;
    for (const vision::sfm::Camera& c : truth) pair.push_back(Render(panorama, c));
    pairs.push_back(std::move(pair));
  }

  StitchCalibrator::Options options;
  options.num_threads = 2;
  StitchCalibrator calibrator(options);
  ASSERT_TRUE(calibrator.Initialize(Rig(kSize, kSize)).ok());
  ASSERT_TRUE(calibrator.AddFrames(pairs).ok());
  ASSERT_GT(calibrator.model().NumTracks(), 200) << "the rendered rig must give tracks";
  const util::Status status = calibrator.ComputeModel();
  ASSERT_TRUE(status.ok()) << status;
  const vision::sfm::Model model = calibrator.FinalModel();
  const vision::sfm::Camera* found[2] = {&model.View(model.ViewIdForName("view-0"))->Camera(),
                                         &model.View(model.ViewIdForName("view-1"))->Camera()};

  // Where each calibrated lens looks: the ray through the image centre, where
  // the lens axis was rendered. The rotation alone is not that look: a pixel
  // of principal point is a 1/f radian turn, and the profile's priors allow
  // the principal point (about 0.75 px here) more than the orientation (about
  // 0.13 degree), so part of the turn settles in the principal points. The
  // optical axes are printed beside it for that reason.
  auto axis = [](const vision::sfm::Camera& c) {
    Eigen::Vector3d d;
    c.GetOpticalAxis(d.data());
    return YawPitch(d);
  };
  auto centre = [](const vision::sfm::Camera& c) {
    const double pixel[2] = {c.ImageSizeX() / 2.0, c.ImageSizeY() / 2.0};
    Eigen::Vector3d d;
    c.PixelToRay(pixel, d.data());
    return YawPitch(d);
  };
  // The rendered cameras have their principal point at the image centre, so for them the optical
  // axis and the ray through the centre are the same direction.
  const Eigen::Vector2d want = axis(truth[1]) - axis(truth[0]);
  const Eigen::Vector2d rotations = axis(*found[1]) - axis(*found[0]);
  const Eigen::Vector2d centres = centre(*found[1]) - centre(*found[0]);
  std::cout << "relative yaw, pitch in degrees: rendered " << want.transpose()
            << ", calibrated image centres " << centres.transpose() << ", optical axes "
            << rotations.transpose() << "; focal lengths " << found[0]->FocalLength() << " "
            << found[1]->FocalLength() << " (rendered " << truth[0].FocalLength() << ")\n";
  // Cameras left with no relative turn would miss these values by 1.0 and 0.3 degree, well outside
  // both tolerances.
  EXPECT_NEAR(centres.x(), want.x(), 0.2);
  EXPECT_NEAR(centres.y(), want.y(), 0.1);
}

// Both settings matter: with scaling on, the covariances would be divided by a pair count of zero.
// Neither setting may return success or leave cameras behind.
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
