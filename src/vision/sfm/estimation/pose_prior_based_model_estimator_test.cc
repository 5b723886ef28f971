/*
 * Runs the estimator on synthetic scenes whose true cameras are known and checks the poses, flags
 * and observations it leaves behind. A noisy two-camera rig tests accuracy, outlier rejection and
 * repeatability. A fixture of four exactly known cameras tests the filters and the failure paths,
 * where the expected track counts can be worked out by hand. Small geometry helpers reduce camera
 * pairs to angles in degrees, so the tolerances read directly.
 */
#include "vision/sfm/estimation/pose_prior_based_model_estimator.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "ceres/cost_function.h"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::AddObservedTrack;
using testing_util::MakeCamera;
using testing_util::PriorMetadata;
using testing_util::ProjectPoint;

// Multiply to turn degrees into radians, divide to turn back: half a degree is about 0.0087 rad.
constexpr double kDegree = M_PI / 180.0;

// The stereo rig calibrator's changes to the defaults.
ModelEstimatorOptions CalibratorOptions() {
  ModelEstimatorOptions options;
  options.model_estimator_type = kPosePriorBasedModelEstimator;
  // The rig sees its far points under very small angles: 6.5 cm at 8 m is about 0.47 degrees. A
  // positive minimum could reject such tracks.
  options.min_triangulation_angle_in_degrees = 0.0;
  options.bound_point_w = true;
  options.bundle_adjustment_max_num_iterations = 100;
  // Kept tight so that runs stop close to the optimum; the table layout test compares parameters
  // to 1e-9.
  options.bundle_adjustment_function_tolerance = 1e-12;
  options.num_threads = 8;
  return options;
}

Eigen::Matrix3d Rotation(const Camera& camera) {
  Eigen::Matrix3d r;
  camera.GetOrientationAsRotationMatrix(r.data());
  return r;
}
Eigen::Vector3d Centre(const Camera& camera) {
  Eigen::Vector3d c;
  camera.GetPosition(c.data());
  return c;
}
// The angle is unsigned and ignores the axis, so applied to the product of one rotation and
// another's transpose it gives the size of their difference.
double AngleOf(const Eigen::Matrix3d& r) {
  return Eigen::AngleAxisd(r).angle() / kDegree;
}
// Rotation and baseline direction of the right camera in the left one's frame.
Eigen::Matrix3d RelativeRotation(const Camera& left, const Camera& right) {
  // Maps left camera coordinates to right ones. A rotation shared by both cameras cancels out, so
  // the result does not depend on how the rig is turned in the world.
  return Rotation(right) * Rotation(left).transpose();
}
Eigen::Vector3d Baseline(const Camera& left, const Camera& right) {
  // Normalizing drops the length, so comparisons made with this vector say nothing about the scale
  // of the rig.
  return (Rotation(left) * (Centre(right) - Centre(left))).normalized();
}
double AngleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Uses atan2 because acos loses precision near zero degrees, where the tolerances lie. The
  // inputs need not be unit vectors.
  return std::atan2(a.cross(b).norm(), a.dot(b)) / kDegree;
}

Camera CameraOf(const Model& model, const std::string& name) {
  return model.View(model.ViewIdForName(name))->Camera();
}

// Records the options of every adjuster it makes.
class RecordingFactory : public BundleAdjusterFactory {
 public:
  std::unique_ptr<BundleAdjusterBase> Create(const BundleAdjustmentOptions& options) const override {
    made.push_back(options);
    return std::make_unique<DefaultBundleAdjuster>(options);
  }
  // Mutable because Create is const in the interface. The test keeps its own shared pointer to the
  // factory to read this list after the run.
  mutable std::vector<BundleAdjustmentOptions> made;
};

// A two-camera rig (6.5 cm baseline, slightly toed-in) whose pose priors
// are off by about half a degree and half a centimetre, observing points
// 0.8 to 8 m away with 0.3 px noise. Every tenth track is a mismatch.
struct RigScene {
  Camera left_truth = MakeCamera({0, 0, 0}, {0, 0, 0}, kFocalLength);
  // The turn of 0.03 rad about y is about 1.7 degrees, and the centres also differ slightly in y
  // and z, so the pair is not perfectly rectified.
  Camera right_truth = MakeCamera({0.065, 0.002, -0.001}, {0.004, -0.03, 0.006}, kFocalLength);
  Model model;
  std::vector<uint32_t> inliers;
  std::vector<uint32_t> outliers;

  // Wide lenses: about 100 degrees across.
  static constexpr double kFocalLength = 540;

  // One generator feeds poses, points and pixel noise in sequence, so equal seeds and point counts
  // give equal scenes. Adding a draw anywhere shifts everything after it.
  explicit RigScene(uint32_t seed, int num_points = 1000) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> pose_noise(0.0, 1.0);
    std::normal_distribution<double> pixel_noise(0.0, 0.3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Camera* truths[2] = {&left_truth, &right_truth};
    const char* names[2] = {"left", "right"};
    for (int i = 0; i < 2; ++i) {
      // The noise has a standard deviation of 5 mm on each axis.
      const Eigen::Vector3d position =
          Centre(*truths[i]) + 0.005 * Eigen::Vector3d(pose_noise(rng), pose_noise(rng), pose_noise(rng));
      Eigen::Vector3d orientation;
      truths[i]->GetOrientationAsAngleAxis(orientation.data());
      orientation += 0.5 * kDegree * Eigen::Vector3d(pose_noise(rng), pose_noise(rng), pose_noise(rng));
      // The covariances claim twice the noise actually drawn: 1e-4 is the square of 1 cm against 5
      // mm, and the orientation uses 1 degree against 0.5. The priors are therefore loose enough
      // for the images to correct them.
      const uint32_t id = model.AddView(names[i]);
      *model.MutableView(id)->MutableMetadata() =
          PriorMetadata(*truths[i], position, 1e-4, orientation, std::pow(1.0 * kDegree, 2));
    }
    // Here n counts candidates, while the loop ends on accepted tracks. Points outside either
    // image are skipped, so the share of outliers is only roughly one in ten.
    for (int n = 0; static_cast<int>(inliers.size() + outliers.size()) < num_points; ++n) {
      const double depth = 0.8 + 7.2 * unit(rng);
      // Sideways range grows with depth to fill the view: x reaches 1.2 times the depth, or 648 px
      // at focal length 540, slightly more than half of the 1280 px width.
      const Eigen::Vector3d point((unit(rng) - 0.5) * 2.4 * depth, (unit(rng) - 0.5) * 1.8 * depth, depth);
      Eigen::Vector2d pixels[2];
      bool visible = true;
      for (int i = 0; i < 2; ++i) {
        pixels[i] = ProjectPoint(*truths[i], point) + Eigen::Vector2d(pixel_noise(rng), pixel_noise(rng));
        visible = visible && pixels[i].x() > 0 && pixels[i].x() < 1280 && pixels[i].y() > 0 &&
                  pixels[i].y() < 960;
      }
      if (!visible) continue;
      const bool outlier = n % 10 == 0;
      if (outlier) {
        // A mismatch the epipolar geometry can reveal: off the (nearly
        // horizontal) epipolar line by 10 to 60 px, anywhere along it.
        const double off = (10 + 50 * unit(rng)) * (unit(rng) < 0.5 ? -1 : 1);
        // Shifts by up to 30 px either way in x. This happens after the visibility test, so a
        // mismatch may land outside the image bounds and is still added.
        pixels[1] += Eigen::Vector2d(60 * (unit(rng) - 0.5), off);
      }
      const uint32_t id = AddObservedTrack({"left", "right"}, {pixels[0], pixels[1]}, &model);
      (outlier ? outliers : inliers).push_back(id);
    }
  }

  // Meant for comparing poses only: the focal length is left at the default of MakeCamera, not the
  // one of the rig.
  Camera PriorCamera(const std::string& name) const {
    const ViewMetadata& m = model.View(model.ViewIdForName(name))->Metadata();
    return MakeCamera(Eigen::Vector3d(m.position.mean), Eigen::Vector3d(m.orientation.mean));
  }
};

// Only the relative pose is compared with the truth. Moving both cameras and all points together
// changes no pixel, so the images cannot correct an error the two priors share.
TEST(PosePriorBasedModelEstimatorTest, CalibratesANoisyRigAndDropsTheOutliers) {
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    RigScene scene(seed);
    // The priors alone are well off the tolerances below.
    const Camera left_prior = scene.PriorCamera("left");
    const Camera right_prior = scene.PriorCamera("right");
    const Eigen::Matrix3d truth_rotation = RelativeRotation(scene.left_truth, scene.right_truth);
    const Eigen::Vector3d truth_baseline = Baseline(scene.left_truth, scene.right_truth);
    // Guards the test itself: the start must be at least four times worse than the 0.05 degrees
    // demanded at the end, or passing would prove little.
    EXPECT_GT(AngleOf(RelativeRotation(left_prior, right_prior) * truth_rotation.transpose()), 0.2);

    ModelEstimatorOptions options = CalibratorOptions();
    auto factory = std::make_shared<RecordingFactory>();
    options.bundle_adjuster_factory = factory;
    const std::unique_ptr<ModelEstimator> estimator = ModelEstimator::Create(options);
    const ModelEstimatorSummary summary = estimator->Estimate(&scene.model, nullptr);
    ASSERT_TRUE(summary.success);
    EXPECT_EQ(summary.estimated_views.size(), 2u);
    // Counts all tracks of the input, outliers included, not just the ones kept.
    EXPECT_EQ(summary.num_tracks, 1000);

    // Soft-L1 at 4 px in every adjustment, though use_robust_loss is off.
    ASSERT_FALSE(factory->made.empty());
    // The emptiness check above keeps this loop from passing without having looked at an adjuster.
    for (const BundleAdjustmentOptions& made : factory->made) {
      EXPECT_EQ(made.loss_function_type, LOSS_SOFT_L_ONE);
      EXPECT_EQ(made.loss_function_scale, 4.0);
      EXPECT_TRUE(made.use_pose_priors);
    }

    // The summary and the flags on the model are separate records of the same result, so both are
    // checked.
    for (const uint32_t id : scene.outliers) {
      EXPECT_EQ(summary.estimated_tracks.count(id), 0u) << "outlier track " << id;
      EXPECT_FALSE(scene.model.Track(id)->IsEstimated());
    }
    int kept = 0;
    for (const uint32_t id : scene.inliers) kept += summary.estimated_tracks.count(id);
    // Allows a few good tracks to be lost to noise: of 900 inliers, at least 873 must be kept.
    EXPECT_GE(kept, static_cast<int>(0.97 * scene.inliers.size()));

    const Camera left = CameraOf(scene.model, "left");
    const Camera right = CameraOf(scene.model, "right");
    EXPECT_LT(AngleOf(RelativeRotation(left, right) * truth_rotation.transpose()), 0.05);
    // Looser than the rotation limit because the baseline is so short: half a degree over 65 mm is
    // a shift of only about 0.6 mm.
    EXPECT_LT(AngleBetween(Baseline(left, right), truth_baseline), 0.5);
  }
}

// A scene of four fixed cameras (exact priors, held constant) seeing 60
// clean points, for the filter rules.
class FourViewTest : public ::testing::Test {
 protected:
  // Runs afresh for each test and each parameterized case, so changes to the model do not carry
  // over.
  void SetUp() override {
    const Eigen::Vector3d centres[4] = {{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}, {0.5, 0.5, 0.1}};
    for (int i = 0; i < 4; ++i) {
      cameras_.push_back(MakeCamera(centres[i], Eigen::Vector3d(0.01 * i, -0.01 * i, 0)));
      const uint32_t id = model_.AddView(Name(i));
      *model_.MutableView(id)->MutableMetadata() =
          PriorMetadata(cameras_[i], centres[i], 0, Eigen::Vector3d(0.01 * i, -0.01 * i, 0), 0);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int n = 0; n < 60; ++n) {
      // Depths run from 4 to 6, which gives wide angles between the cameras. The tests below rely
      // on all 60 of these tracks surviving.
      const Eigen::Vector3d p(unit(rng), unit(rng), 5 + unit(rng));
      AddTrack({0, 1, 2, 3}, p, {});
    }
  }
  static std::string Name(int i) { return "v" + std::to_string(i); }
  // A track of `p` seen by the given views; `offsets` shifts observations.
  uint32_t AddTrack(const std::vector<int>& views, const Eigen::Vector3d& p,
                    std::vector<Eigen::Vector2d> offsets) {
    // Missing offsets become zero, so an empty list means exact observations.
    offsets.resize(views.size(), Eigen::Vector2d::Zero());
    std::vector<std::string> names;
    std::vector<Eigen::Vector2d> pixels;
    for (size_t i = 0; i < views.size(); ++i) {
      names.push_back(Name(views[i]));
      pixels.push_back(ProjectPoint(cameras_[views[i]], p) + offsets[i]);
    }
    return AddObservedTrack(names, pixels, &model_);
  }
  // Asks the view for the observation, while NumViews asks the track; a removal has to show on
  // both sides.
  bool Sees(int view, uint32_t track) const {
    return model_.View(model_.ViewIdForName(Name(view)))->GetFeature(track) != nullptr;
  }

  std::vector<Camera> cameras_;
  Model model_;
};

TEST_F(FourViewTest, FilterDropsBadObservationsAndUnestimatesTracksLeftWithOne) {
  const Eigen::Vector3d p(0.2, 0.1, 5);
  // Three exact observations hold the point in place, so the 30 px error stays with v3 and only
  // that observation goes.
  const uint32_t one_bad = AddTrack({0, 1, 2, 3}, p, {{0, 0}, {0, 0}, {0, 0}, {30, 0}});
  // With v0 and v1 side by side in x, most of the 40 px could be explained by a different depth.
  // The 20 px across the baseline cannot, and fixed cameras leave nothing else to absorb it.
  const uint32_t pair_bad = AddTrack({0, 1}, p, {{0, 0}, {40, 20}});
  const ModelEstimatorSummary summary =
      PosePriorBasedModelEstimator(CalibratorOptions()).Estimate(&model_, nullptr);
  ASSERT_TRUE(summary.success);
  // The 60 clean tracks plus the one that lost a single observation.
  EXPECT_EQ(summary.estimated_tracks.size(), 61u);

  EXPECT_TRUE(model_.Track(one_bad)->IsEstimated());
  EXPECT_EQ(model_.Track(one_bad)->NumViews(), 3);
  EXPECT_FALSE(Sees(3, one_bad));

  EXPECT_FALSE(model_.Track(pair_bad)->IsEstimated());
  EXPECT_EQ(model_.Track(pair_bad)->NumViews(), 2) << "its observations stay";
}

TEST_F(FourViewTest, NarrowBaselineFilterRunsOnlyWhenAsked) {
  // Seen only by v0 and v1, 50 m away: the rays enclose about 0.57°.
  const uint32_t far = AddTrack({0, 1}, {0.3, 0.1, 50}, {});
  ModelEstimatorOptions options = CalibratorOptions();
  options.narrow_baseline_angle_in_degrees = 1.0;
  ModelEstimatorSummary summary = PosePriorBasedModelEstimator(options).Estimate(&model_, nullptr);
  ASSERT_TRUE(summary.success);
  EXPECT_EQ(summary.estimated_tracks.count(far), 0u);
  EXPECT_FALSE(model_.Track(far)->IsEstimated());
  // The clean points are safely above the limit: a 0.5 baseline seen from a depth of 6 still gives
  // about 4.8 degrees.
  EXPECT_EQ(summary.estimated_tracks.size(), 60u);

  // Runs again on the same model without setting the angle. The track can come back because the
  // filter had only cleared its flag and kept its observations.
  summary = PosePriorBasedModelEstimator(CalibratorOptions()).Estimate(&model_, nullptr);
  ASSERT_TRUE(summary.success);
  EXPECT_EQ(summary.estimated_tracks.count(far), 1u);
}

struct FailureCase {
  // Used as the suffix of the generated test name, so it must be unique and hold only characters
  // that gtest accepts there.
  std::string name;
  // Which views lose their orientation prior.
  std::vector<int> without_orientation;
  // Tracks only between v0 and v3 (replacing the clean ones) when true.
  bool only_tracks_to_v3;
};

class PosePriorFailureTest : public FourViewTest,
                             public ::testing::WithParamInterface<FailureCase> {};

// Cases stop at different gates: too few initialized views, or enough views but no track that two
// of them share. The end state must be the same for both.
TEST_P(PosePriorFailureTest, ReportsFailureAndLeavesViewsUnestimated) {
  const FailureCase& c = GetParam();
  for (const int v : c.without_orientation) {
    // The position prior stays known, so this also shows that half a pose prior does not
    // initialize a view.
    model_.MutableView(model_.ViewIdForName(Name(v)))->MutableMetadata()->orientation.is_known = false;
  }
  if (c.only_tracks_to_v3) {
    // Clearing removes the views along with the tracks, so both the views and their metadata have
    // to be set up again.
    model_.Clear();
    for (int i = 0; i < 4; ++i) {
      const uint32_t id = model_.AddView(Name(i));
      *model_.MutableView(id)->MutableMetadata() = PriorMetadata(
          cameras_[i], Centre(cameras_[i]), 0, Eigen::Vector3d(0.01 * i, -0.01 * i, 0), 0);
    }
    // Three views still initialize, which passes the minimum of two. Each new track, however, then
    // has only v0 as a usable view, so the run fails at triangulation.
    model_.MutableView(model_.ViewIdForName("v3"))->MutableMetadata()->orientation.is_known = false;
    for (int n = 0; n < 5; ++n) AddTrack({0, 3}, {0.1 * n, 0, 5}, {});
  }
  const ModelEstimatorSummary summary =
      PosePriorBasedModelEstimator(CalibratorOptions()).Estimate(&model_, nullptr);
  EXPECT_FALSE(summary.success);
  EXPECT_TRUE(summary.estimated_views.empty());
  const auto views = model_.ViewIds();
  for (const uint32_t id : *views) EXPECT_FALSE(model_.View(id)->IsEstimated());
  const auto tracks = model_.TrackIds();
  for (const uint32_t id : *tracks) EXPECT_FALSE(model_.Track(id)->IsEstimated());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosePriorFailureTest,
    ::testing::Values(FailureCase{"NoViewHasAllPriors", {0, 1, 2, 3}, false},
                      FailureCase{"OneViewHasAllPriors", {1, 2, 3}, false},
                      FailureCase{"TracksSeenByOneInitialisedViewOnly", {}, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(FourViewTest, FailedBundleAdjustmentIsAFailedEstimate) {
  ModelEstimatorOptions options = CalibratorOptions();
  // Exact priors and clean tracks pass the earlier gates, so the run gets as far as the solve. By
  // then tracks are already marked estimated, and the loops at the end check that those flags are
  // cleared too.
  options.bundle_adjuster_factory = std::make_shared<testing_util::FailingBundleAdjusterFactory>();
  const ModelEstimatorSummary summary = PosePriorBasedModelEstimator(options).Estimate(&model_, nullptr);
  EXPECT_FALSE(summary.success);
  EXPECT_TRUE(summary.estimated_tracks.empty());
  const auto views = model_.ViewIds();
  for (const uint32_t id : *views) EXPECT_FALSE(model_.View(id)->IsEstimated());
  const auto tracks = model_.TrackIds();
  for (const uint32_t id : *tracks) EXPECT_FALSE(model_.Track(id)->IsEstimated());
}

// Guards the sorted visiting order in the estimator: both runs should handle the same tracks in
// the same sequence, whatever order the hash table yields.
TEST(PosePriorBasedModelEstimatorTest, ResultDoesNotDependOnTheModelsTableLayout) {
  RigScene plain(7, 120);
  // The same seed and count as above give the same 120 tracks. They are added before the extra
  // ones, so their ids match between the two models.
  RigScene grown(7, 120);
  // Extra tracks added and removed again grow the track table, which
  // changes its iteration order but not the tracks.
  std::vector<uint32_t> extra;
  for (int i = 0; i < 3000; ++i) {
    extra.push_back(grown.model.AddTrack({{"left", 1.0f * i, 1, 1}, {"right", 1.0f * i, 2, 1}}));
  }
  for (const uint32_t id : extra) ASSERT_TRUE(grown.model.RemoveTrack(id));
  const ModelEstimatorSummary a =
      PosePriorBasedModelEstimator(CalibratorOptions()).Estimate(&plain.model, nullptr);
  const ModelEstimatorSummary b =
      PosePriorBasedModelEstimator(CalibratorOptions()).Estimate(&grown.model, nullptr);
  ASSERT_TRUE(a.success);
  ASSERT_TRUE(b.success);
  // Ids can be compared directly, and equality of unordered sets ignores their iteration order.
  EXPECT_EQ(a.estimated_tracks, b.estimated_tracks);
  for (const std::string name : {"left", "right"}) {
    const Camera ca = CameraOf(plain.model, name);
    const Camera cb = CameraOf(grown.model, name);
    for (int i = 0; i < Camera::kParameterSize; ++i) {
      // The solver sums residuals in its own order; only rounding may differ.
      EXPECT_NEAR(ca.parameters()[i], cb.parameters()[i], 1e-9) << name << " parameter " << i;
    }
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
