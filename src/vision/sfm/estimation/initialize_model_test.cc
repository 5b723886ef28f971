/*
 * Tests the first view pair on synthetic scenes whose true pose and inliers are known. The camera
 * pair estimation is tried alone first, with and without known focal lengths; then whole models
 * are built from the same kind of scene and passed to InitializeModelFromViewPair to check
 * success, the two refusals and the return to the unadjusted result. Tracks are added in match
 * order, so a track id doubles as an index into the scene's matches. The last test covers the
 * copying of options.
 */
#include "vision/sfm/estimation/initialize_model.h"

#include <cmath>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/compute_twoview_projection_matrices.h"
#include "vision/sfm/estimation/two_view_scene_test_util.h"

namespace vision {
namespace sfm {
namespace {

using features::FeatureLocationPair;

// Radians in one degree; dividing an angle by it gives degrees.
constexpr double kDegree = M_PI / 180.0;

// Metadata of the scene's 1000×800 images; the focal length (800 px) and
// principal point are known only when asked.
ViewMetadata SceneMetadata(bool known_focal) {
  ViewMetadata m;
  m.image_size_x = 1000;
  m.image_size_y = 800;
  if (known_focal) {
    m.focal_length.is_known = true;
    m.focal_length.mean[0] = 800;
    m.principal_point.is_known = true;
    m.principal_point.mean[0] = 500;
    m.principal_point.mean[1] = 400;
  }
  return m;
}

// The nine values go straight into Eigen's storage, which is column-major by default, so the
// products in PairErrors depend on the getter writing in that order.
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
// Rotation error (degrees) and baseline direction error (degrees) of a
// camera pair against the scene's truth.
std::pair<double, double> PairErrors(const testing::Scene& scene, const Camera& c1,
                                     const Camera& c2) {
  // Multiplying by the transpose of the first rotation takes the world frame out, leaving the turn
  // from the first camera to the second. Against a perfect estimate the product with the true
  // transpose is the identity, with angle 0.
  const Eigen::Matrix3d relative = Rotation(c2) * Rotation(c1).transpose();
  const double rotation_error =
      Eigen::AngleAxisd(relative * scene.rotation.transpose()).angle() / kDegree;
  // Both vectors are the second camera's centre seen from the first camera's frame. For the truth,
  // x2 = R x1 + t puts that centre at -Rᵀt.
  const Eigen::Vector3d baseline = Rotation(c1) * (Centre(c2) - Centre(c1));
  const Eigen::Vector3d truth = -scene.rotation.transpose() * scene.translation;
  // The angle does not depend on the lengths of the vectors, which matters because two views alone
  // do not fix the scale. It runs from 0 to 180 degrees, so a baseline pointing the wrong way
  // counts as a large error.
  const double direction_error =
      std::atan2(baseline.cross(truth).norm(), baseline.dot(truth)) / kDegree;
  return {rotation_error, direction_error};
}

struct PairCase {
  std::string name;
  bool known_focal1;
  bool known_focal2;
};

class CameraPairTest : public ::testing::TestWithParam<PairCase> {};

// Both roads of the camera pair: the relative pose when both focal lengths
// are known, the fundamental matrix with a focal search otherwise.
TEST_P(CameraPairTest, RecoversThePairAndItsInliers) {
  const PairCase& c = GetParam();
  const testing::Scene scene = testing::MakeScene(300, 60, 11);
  RansacOptions ransac;
  ransac.max_iterations = 5000;
  ransac.min_iterations = 100;
  ransac.expected_confidence = 0.9999;
  ransac.error_threshold = 4.0 * 4.0;
  // Lowest and highest focal length ratio; the scene's 800 / 1000 = 0.8 lies inside.
  const double ratios[2] = {0.5, 10.0};
  std::vector<int> inliers;
  Camera c1(ProjectionType::PERSPECTIVE), c2(ProjectionType::PERSPECTIVE);
  ASSERT_TRUE(EstimateCameraPairFromFeatureMatches(ransac, ratios, scene.matches,
                                                   SceneMetadata(c.known_focal1),
                                                   SceneMetadata(c.known_focal2), &inliers, &c1,
                                                   &c2));
  int true_inliers = 0;
  for (const int i : inliers) {
    // The returned numbers are positions in scene.matches, so they index is_inlier directly. One
    // accepted outlier fails the test.
    EXPECT_TRUE(scene.is_inlier[i]) << "outlier " << i << " accepted";
    true_inliers += scene.is_inlier[i];
  }
  // 285 is 95 % of the 300 passed to MakeScene.
  EXPECT_GE(true_inliers, 285);
  // One known focal length is not enough for the exact road: in that case even the first camera,
  // whose focal length is known, is held only to the wide tolerance. With both known the tolerance
  // is 0, so the 800 must come through unchanged.
  const bool calibrated = c.known_focal1 && c.known_focal2;
  // Focal lengths read off a fundamental matrix of noisy matches, without
  // refinement: within 8 %.
  EXPECT_NEAR(c1.FocalLength(), 800, calibrated ? 0 : 64);
  EXPECT_NEAR(c2.FocalLength(), 800, calibrated ? 0 : 64);
  // Degrees, from the best sample's unrefined solution: which sample wins
  // moves with rounding (0.103 from clang's -O1 build for the calibrated pair).
  const auto errors = PairErrors(scene, c1, c2);
  EXPECT_LT(errors.first, calibrated ? 0.15 : 0.5);
  EXPECT_LT(errors.second, calibrated ? 1.0 : 3.0);
}

// The first case takes the calibrated road, the other two the one through the fundamental matrix.
INSTANTIATE_TEST_SUITE_P(Roads, CameraPairTest,
                         ::testing::Values(PairCase{"BothFocalLengthsKnown", true, true},
                                           PairCase{"OneFocalLengthKnown", true, false},
                                           PairCase{"NoFocalLengthKnown", false, false}),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                           return info.param.name;
                         });

// A model of the scene's two views with one track per match, the first
// `num_tracks` matches only.
Model SceneModel(const testing::Scene& scene, int num_tracks) {
  Model model;
  for (const char* name : {"a", "b"}) {
    const uint32_t id = model.AddView(name);
    *model.MutableView(id)->MutableMetadata() = SceneMetadata(true);
  }
  // num_tracks must not exceed the number of matches, as they are indexed directly. The names "a"
  // and "b" tie each observation to the views added above.
  for (int i = 0; i < num_tracks; ++i) {
    const FeatureLocationPair& m = scene.matches[i];
    model.AddTrack({{"a", m.location1.x(), m.location1.y(), 1}, {"b", m.location2.x(), m.location2.y(), 1}});
  }
  return model;
}

// All matches become tracks here, the wrong ones included, so the estimate has to leave the
// outliers out by itself.
TEST(InitializeModelFromViewPairTest, EstimatesThePairAndItsSharedTracks) {
  const testing::Scene scene = testing::MakeScene(200, 20, 3);
  Model model = SceneModel(scene, static_cast<int>(scene.matches.size()));
  const InitializeModelResult result = InitializeModelFromViewPair(
      GetInitializeModelOptions(ModelEstimatorOptions()), model.ViewIdForName("a"),
      model.ViewIdForName("b"), &model);
  ASSERT_TRUE(result.success);
  const View* a = model.View(model.ViewIdForName("a"));
  const View* b = model.View(model.ViewIdForName("b"));
  EXPECT_TRUE(a->IsEstimated());
  EXPECT_TRUE(b->IsEstimated());
  // 180 is 90 % of the 200 passed to MakeScene.
  EXPECT_GE(result.track_ids.size(), 180u);
  for (const uint32_t id : result.track_ids) {
    // Track i was added from match i.
    EXPECT_TRUE(scene.is_inlier[id]) << id;
    EXPECT_TRUE(model.Track(id)->IsEstimated());
  }
  const auto errors = PairErrors(scene, a->Camera(), b->Camera());
  // Tighter than the 0.15 degrees allowed for the calibrated pair above, since these cameras have
  // also been through bundle adjustment.
  EXPECT_LT(errors.first, 0.1);
  EXPECT_LT(errors.second, 1.0);
}

TEST(InitializeModelFromViewPairTest, TooFewSharedTracksLeaveTheModelAlone) {
  // The test relies on the default minimum of initial pair tracks being above 19.
  const testing::Scene scene = testing::MakeScene(19, 0, 3);
  Model model = SceneModel(scene, 19);
  const InitializeModelResult result = InitializeModelFromViewPair(
      GetInitializeModelOptions(ModelEstimatorOptions()), model.ViewIdForName("a"),
      model.ViewIdForName("b"), &model);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.track_ids.empty());
  EXPECT_FALSE(model.View(model.ViewIdForName("a"))->IsEstimated());
  // A refusal must not leave some tracks marked, so all of them are looked at and not just the
  // empty result.
  const auto tracks = model.TrackIds();
  for (const uint32_t id : *tracks) EXPECT_FALSE(model.Track(id)->IsEstimated());
}

TEST(InitializeModelFromViewPairTest, UnknownViewFails) {
  const testing::Scene scene = testing::MakeScene(40, 0, 3);
  Model model = SceneModel(scene, 40);
  // The first id is valid and 77 belongs to neither of the two views, so it is the second lookup
  // that fails.
  EXPECT_FALSE(InitializeModelFromViewPair(GetInitializeModelOptions(ModelEstimatorOptions()),
                                           model.ViewIdForName("a"), 77, &model)
                   .success);
}

// Runs the two-view modeller once by itself as a reference, then through
// InitializeModelFromViewPair. The known focal length gives a ratio of 0.8, so an adjusted one
// still below 0.9 sends the cameras and points back to the unadjusted state.
TEST(InitializeModelFromViewPairTest, FocalLengthOutsideTheRangeRevertsToTheTwoViewModel) {
  const testing::Scene scene = testing::MakeScene(100, 0, 5);
  Model model = SceneModel(scene, 100);
  ModelEstimatorOptions estimator_options;
  estimator_options.min_focal_length_ratio = 0.9;  // the views' 800 / 1000 is below
  const TwoViewModelerOptions options = GetInitializeModelOptions(estimator_options);
  // Both runs get the same options, metadata and match order. They must also draw the same random
  // samples, or the exact comparisons below would not hold.
  const std::unique_ptr<Model> pair = CreateTwoViewModel(
      options, "a", SceneMetadata(true), "b", SceneMetadata(true), scene.matches, nullptr);
  ASSERT_NE(pair, nullptr);
  const InitializeModelResult result = InitializeModelFromViewPair(
      options, model.ViewIdForName("a"), model.ViewIdForName("b"), &model);
  ASSERT_TRUE(result.success);
  for (const char* name : {"a", "b"}) {
    // Exact equality, with no tolerance: even a small remainder of the adjustment would show.
    EXPECT_TRUE(model.View(model.ViewIdForName(name))->Camera() ==
                pair->View(pair->ViewIdForName(name))->Camera())
        << name;
  }
  for (const uint32_t id : result.track_ids) {
    // The same id works in both models only because all 100 matches are shared tracks, added in
    // order, so that position i in the match list is track i.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(model.Track(id)->Point()[i], pair->Track(id)->Point()[i]);
  }
}

// Four options get values of their own to show that they are passed on. The other expected numbers
// are the defaults of ModelEstimatorOptions or are fixed in GetInitializeModelOptions, so changing
// either means changing this test.
TEST(GetInitializeModelOptionsTest, CopiesTheTwoViewSettings) {
  ModelEstimatorOptions options;
  options.min_num_initial_pair_tracks = 33;
  options.min_focal_length_ratio = 0.6;
  options.ransac_threshold_in_pixels = 5;
  options.ransac_max_iterations = 777;
  const TwoViewModelerOptions twoview = GetInitializeModelOptions(options);
  EXPECT_EQ(twoview.min_estimated_tracks, 33);
  // The f suffix matters: 0.6 has no exact binary form, and the float nearest to it is not equal
  // to the double 0.6.
  EXPECT_EQ(twoview.min_focal_length_ratio, 0.6f);
  EXPECT_EQ(twoview.max_focal_length_ratio, 10.0f);
  EXPECT_EQ(twoview.min_triangulation_angle_degrees, 4.0);
  EXPECT_EQ(twoview.fmatrix_min_threshold_pixels, 5);
  EXPECT_EQ(twoview.fmatrix_threshold_ratio, 0.0025);
  EXPECT_EQ(twoview.homography_min_threshold_pixels, 6.0);
  EXPECT_EQ(twoview.homography_threshold_ratio, 0.00375);
  EXPECT_EQ(twoview.ransac_confidence, 0.999999);
  EXPECT_EQ(twoview.ransac_min_iterations, 100);
  EXPECT_EQ(twoview.ransac_max_iterations, 777);
  EXPECT_TRUE(twoview.ransac_use_msac);
  EXPECT_EQ(twoview.random, nullptr);
  EXPECT_TRUE(twoview.log_track_statistics);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
