/*
 * Exercises two-view modelling on generated scenes whose rotation, translation and inlier flags
 * are known, so results are checked against the truth instead of stored output. Model creation,
 * the threshold formulas, the refusal messages and the track and homography counts share one
 * option set; the matrix helpers and the track statistics text are tested directly. RANSAC draws
 * from a generator passed in through the options, so a test seeds its own MTRandom before a call.
 * Accuracy is checked against bounds, thresholds and log texts against fixed values.
 */
#include "vision/sfm/estimation/twoview_modeler.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/random/mt_random.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/two_view_scene_test_util.h"
#include "vision/sfm/estimation/twoview_modeler_util.h"
#include "vision/sfm/solvers/ransac_homography.h"
#include "vision/sfm/track.h"
#include "vision/sfm/view.h"

namespace vision {
namespace sfm {
namespace {

using features::FeatureLocationPair;
using ::testing::HasSubstr;
using testing::MakeScene;
using testing::Scene;

using testing_util::LogCapture;

// The settings of the stereo calibration.
TwoViewModelerOptions CalibrationOptions(RandomBase* random) {
  // Cases below depend on these numbers: 20 is the match count that just passes, and the floors of
  // 4 and 6 pixels give thresholds of 16 and 2·36 = 72 for a 1000-pixel image, whose ratio terms
  // are only 2.5 and 3.75. The generator is held by pointer and must outlive the calls made with
  // these options.
  TwoViewModelerOptions o;
  o.min_estimated_tracks = 20;
  o.min_focal_length_ratio = 0.5f;
  o.max_focal_length_ratio = 10.0f;
  o.min_triangulation_angle_degrees = 0.0;
  o.fmatrix_min_threshold_pixels = 4.0;
  o.fmatrix_threshold_ratio = 0.0025;
  o.homography_min_threshold_pixels = 6.0;
  o.homography_threshold_ratio = 0.00375;
  o.ransac_confidence = 0.9999;
  o.ransac_min_iterations = 100;
  o.ransac_max_iterations = 5000;
  o.ransac_use_msac = true;
  o.random = random;
  o.log_track_statistics = false;
  return o;
}

// A focal length of zero or less stays unknown, which sends the pair down the focal-search road.
// The image size is set either way, because the search range is a multiple of the larger side.
ViewMetadata Metadata(int width, int height, double focal) {
  ViewMetadata m;
  m.image_size_x = width;
  m.image_size_y = height;
  if (focal > 0) {
    m.focal_length.is_known = true;
    m.focal_length.mean[0] = focal;
  }
  return m;
}

// No RANSAC runs here, so the generator may be null. For the 2880-pixel squares the ratios win:
// 2880 · 0.0025 = 7.2 and 2880 · 0.00375 = 10.8. In the second case the larger sides are 1000 and
// 640, and the smaller of them gives 1.6 and 2.4 pixels, below the floors.
TEST(TwoViewModelerTest, RansacThresholds) {
  const TwoViewModelerOptions o = CalibrationOptions(nullptr);
  struct Case {
    int w1, h1, w2, h2;
    double fmatrix, homography;
  } cases[] = {
      {2880, 2880, 2880, 2880, 7.2 * 7.2, 2 * 10.8 * 10.8},
      // s = 640: both floors apply.
      {1000, 800, 640, 480, 16.0, 72.0},
  };
  for (const Case& c : cases) {
    const ViewMetadata m1 = Metadata(c.w1, c.h1, 0), m2 = Metadata(c.w2, c.h2, 0);
    EXPECT_NEAR(FMatrixRansacThreshold(o, m1, m2), c.fmatrix, 1e-9);
    EXPECT_NEAR(HomographyRansacThreshold(o, m1, m2), c.homography, 1e-9);
  }
}

// Angle of the rotation aᵀ·b, from trace = 1 + 2·cos(angle): a trace of 3 gives 0 degrees, a trace
// of 1 gives 90. Rounding can push the cosine just past ±1, where acos returns NaN, hence the
// clamp.
double RotationErrorDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double c = std::max(-1.0, std::min(1.0, ((a.transpose() * b).trace() - 1.0) / 2.0));
  return std::acos(c) * 180.0 / M_PI;
}

// Both roads of the camera-pair estimation: known focal lengths (relative
// pose) and unknown ones (fundamental matrix with a focal search).
TEST(TwoViewModelerTest, SyntheticPairGivesDeterministicModel) {
  const Scene scene = MakeScene(120, 40, 3);
  // A focal of 0 leaves both focal lengths unknown. That road has to find them as well, so its
  // rotation bound is looser.
  struct Case {
    const char* name;
    double focal;
    double max_rotation_error_degrees;
  } cases[] = {{"known focal lengths", 800.0, 0.3}, {"unknown focal lengths", 0.0, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewMetadata m1 = Metadata(1000, 800, c.focal), m2 = Metadata(1000, 800, c.focal);
    std::vector<int> inliers[2];
    std::unique_ptr<Model> models[2];
    for (int run = 0; run < 2; ++run) {
      // Seeded anew for each run: a generator shared by both would have advanced during the first,
      // and the second would draw other samples.
      MTRandom random(301);
      models[run] = CreateTwoViewModel(CalibrationOptions(&random), "left", m1, "right", m2,
                                       scene.matches, &inliers[run]);
      ASSERT_NE(models[run], nullptr);
    }
    EXPECT_EQ(inliers[0], inliers[1]);
    const Model& model = *models[0];
    ASSERT_EQ(model.NumViews(), 2);
    EXPECT_EQ(model.NumTracks(), static_cast<int>(inliers[0].size()));
    int outliers_kept = 0, inliers_kept = 0;
    for (int k : inliers[0]) (scene.is_inlier[k] ? inliers_kept : outliers_kept)++;
    EXPECT_EQ(outliers_kept, 0);
    EXPECT_GE(inliers_kept, 110);
    const View* left = model.View(model.ViewIdForName("left"));
    const View* right = model.View(model.ViewIdForName("right"));
    ASSERT_TRUE(left && right);
    EXPECT_TRUE(left->IsEstimated() && right->IsEstimated());
    Eigen::Matrix3d r1, r2;
    left->Camera().GetOrientationAsRotationMatrix(r1.data());
    right->Camera().GetOrientationAsRotationMatrix(r2.data());
    // r2·r1ᵀ is the rotation from the left to the right camera; the world frame chosen by the
    // model cancels out.
    EXPECT_LT(RotationErrorDegrees(r2 * r1.transpose(), scene.rotation),
              c.max_rotation_error_degrees);
    // A track exists for each inlier but is estimated only once its triangulation succeeds, so
    // this count may be lower than NumTracks.
    int estimated = 0;
    const auto ids = model.TrackIds();
    for (uint32_t id : *ids) estimated += model.Track(id)->IsEstimated();
    EXPECT_GE(estimated, 20);
    // Every track keeps its correspondence: track k is match k in both views.
    for (int k : inliers[0]) {
      // Lookup is by match index, not by position in the inlier list; tracks renumbered from 0
      // would part from their matches at the first rejected index.
      ASSERT_NE(left->GetFeature(k), nullptr);
      EXPECT_EQ(left->GetFeature(k)->x, scene.matches[k].location1.x());
      EXPECT_EQ(right->GetFeature(k)->y, scene.matches[k].location2.y());
    }
  }
}

TEST(TwoViewModelerTest, RefusalsAreLogged) {
  const Scene scene = MakeScene(60, 0, 5);
  const ViewMetadata m = Metadata(1000, 800, 800.0);
  // Enables VLOG messages up to level 2, so that refusals logged that way can be captured too.
  FLAGS_v = 2;
  struct Case {
    const char* name;
    std::string name1, name2;
    int num_matches;
    int min_estimated_tracks;
    const char* log;
  } cases[] = {
      {"first name empty", "", "b", 60, 20, "view_name1 cannot be empty"},
      {"second name empty", "a", "", 60, 20, "view_name2 cannot be empty"},
      {"one match short", "a", "b", 19, 20,
       "Insufficient feature matches: 19 < (options.min_estimated_tracks = 20)."},
      {"minimum above the match count", "a", "b", 60, 61,
       "Insufficient feature matches: 60 < (options.min_estimated_tracks = 61)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps an earlier case's message from satisfying this one's check.
    LogCapture logs;
    MTRandom random(301);
    TwoViewModelerOptions o = CalibrationOptions(&random);
    o.min_estimated_tracks = c.min_estimated_tracks;
    std::vector<FeatureLocationPair> matches(scene.matches.begin(),
                                             scene.matches.begin() + c.num_matches);
    std::vector<int> inliers = {7};
    EXPECT_EQ(CreateTwoViewModel(o, c.name1, m, c.name2, m, matches, &inliers), nullptr);
    EXPECT_THAT(logs.text(), HasSubstr(c.log));
  }
  // A view without an image size and without a known focal length has no
  // focal range to search: no model, and the process carries on.
  {
    LogCapture logs;
    MTRandom random(301);
    const ViewMetadata unsized;
    EXPECT_EQ(CreateTwoViewModel(CalibrationOptions(&random), "a", unsized, "b", unsized,
                                 scene.matches, nullptr),
              nullptr);
    EXPECT_THAT(logs.text(), HasSubstr("No focal length range for a view of size -1x-1"));
  }
  // Exactly the minimum passes the count.
  {
    // The refusal uses a strict less-than: 20 matches against a minimum of 20 go on, where 19 were
    // turned away.
    MTRandom random(301);
    std::vector<FeatureLocationPair> matches(scene.matches.begin(), scene.matches.begin() + 20);
    EXPECT_NE(CreateTwoViewModel(CalibrationOptions(&random), "a", m, "b", m, matches, nullptr),
              nullptr);
  }
  // Inliers below the minimum: half the matches are scrambled.
  {
    LogCapture logs;
    MTRandom random(301);
    std::vector<FeatureLocationPair> matches(scene.matches.begin(), scene.matches.begin() + 30);
    // The swaps reverse location2 over the whole list: 0 trades with 29, 1 with 28, down to 14
    // with 15.
    for (int k = 0; k < 15; ++k) std::swap(matches[k].location2, matches[29 - k].location2);
    TwoViewModelerOptions o = CalibrationOptions(&random);
    // 30 matches clear a minimum of 25, so the refusal has to come from the inlier count, not the
    // match count.
    o.min_estimated_tracks = 25;
    EXPECT_EQ(CreateTwoViewModel(o, "a", m, "b", m, matches, nullptr), nullptr);
    // The number between these two fragments depends on the RANSAC run, so they are matched
    // separately.
    EXPECT_THAT(logs.text(), HasSubstr("Insufficient F/E matrix inliers : "));
    EXPECT_THAT(logs.text(), HasSubstr(" < (options.min_estimated_tracks = 25)."));
  }
  // Flags are process-wide, so later tests would inherit the verbosity. The checks above are
  // EXPECT ones, and a failing one still reaches this line.
  FLAGS_v = 0;
}

TEST(TwoViewModelerTest, TwoViewInfoCountsTracksAndHomographyInliers) {
  const Scene scene = MakeScene(120, 40, 9);
  const ViewMetadata m = Metadata(1000, 800, 800.0);
  MTRandom random(301);
  std::vector<int> inliers;
  const std::pair<int, int> info =
      ComputeTwoViewInfoAndInliers(CalibrationOptions(&random), m, m, scene.matches, &inliers);
  EXPECT_GE(info.first, 110);
  // Tracks are triangulated from the fundamental-matrix inliers, so they cannot outnumber them.
  EXPECT_LE(info.first, static_cast<int>(inliers.size()));
  EXPECT_GT(info.second, 0);
  EXPECT_LT(info.second, 160);

  // Too few correspondences: the homography still runs, T = 0, no inliers.
  std::vector<FeatureLocationPair> few(scene.matches.begin(), scene.matches.begin() + 19);
  // Equal seeds for the call under test and for the direct homography run below. The comparison
  // relies on that homography being the first to draw from random2.
  MTRandom random2(301), random3(301);
  // Stale entries, so that the emptiness check proves the call clears the list.
  inliers = {1, 2};
  const std::pair<int, int> small =
      ComputeTwoViewInfoAndInliers(CalibrationOptions(&random2), m, m, few, &inliers);
  EXPECT_EQ(small.first, 0);
  EXPECT_TRUE(inliers.empty());
  RansacOptions h;
  h.max_iterations = 5000;
  h.min_iterations = 100;
  h.expected_confidence = 0.9999;
  // Has to equal what the options yield for a 1000-pixel side: 3.75 is below the floor of 6, so
  // 2·6² = 72.
  h.error_threshold = 72.0;
  h.random_generator = &random3;
  RansacSummary summary;
  double homography[9];
  RansacHomography(h, few, homography, &summary);
  EXPECT_EQ(small.second, static_cast<int>(summary.inlier_indices.size()));
  EXPECT_GT(small.second, 0);
}

TEST(TwoViewModelerUtilTest, EMatrixNormalisationAndPoseSelection) {
  // Unequal focal lengths expose a swap of the two sides. Storage is by columns, so f[2] = 3 is
  // the bottom-left entry and becomes 3·10 = 30, while f[6] = 7, top right, becomes 7·100 = 700.
  const double f[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  double e[9];
  EMatrixFromFMatrixAndFocalLengths(f, 10.0, 100.0, e);
  Eigen::Matrix3d want =
      Eigen::Vector3d(100, 100, 1).asDiagonal() * Eigen::Map<const Eigen::Matrix3d>(f) *
      Eigen::Vector3d(10, 10, 1).asDiagonal();
  EXPECT_TRUE(Eigen::Map<Eigen::Matrix3d>(e).isApprox(want));

  CameraIntrinsics k;
  k.focal_length = 800;
  k.principal_point[0] = 500;
  k.principal_point[1] = 400;
  k.pixel_aspect_ratio = 2.0;
  k.skew = 4.0;
  // The second point sits on the principal point and must map to zero.
  std::vector<FeatureLocationPair> m = {FeatureLocationPair(900, 1200, 500, 400)};
  NormalizeFeatureMatches(m, k, k, &m);  // in place
  // y' = (1200 − 400) / 1600 = 0.5; x' = (900 − 0.5·4 − 500) / 800.
  EXPECT_FLOAT_EQ(m[0].location1.y(), 0.5f);
  EXPECT_FLOAT_EQ(m[0].location1.x(), 398.0f / 800.0f);
  EXPECT_FLOAT_EQ(m[0].location2.x(), 0.0f);

  // The true essential matrix of a scene: the right candidate is found.
  const Scene scene = MakeScene(250, 0, 4);
  // Cross-product matrix of t, so that tx·v = t × v and the essential matrix is tx·R.
  Eigen::Matrix3d tx;
  const Eigen::Vector3d& t = scene.translation;
  tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  const Eigen::Matrix3d essential = tx * scene.rotation;
  CameraIntrinsics k1;
  k1.focal_length = 800;
  k1.principal_point[0] = 500;
  k1.principal_point[1] = 400;
  double p1[12], p2[12];
  ASSERT_TRUE(SelectValidCamerasFromEMatrix(essential.data(), k1, k1, scene.matches, p1, p2));
  const Eigen::Map<Eigen::Matrix<double, 3, 4>> pm2(p2);
  Eigen::Matrix3d kk;
  kk << 800, 0, 500, 0, 800, 400, 0, 0, 1;
  // Removing the calibration from P2 leaves [R | t]. An essential matrix fixes t only up to scale,
  // so directions are compared; a flipped sign would give a dot product near -1 and fail.
  const Eigen::Matrix<double, 3, 4> rt = kk.inverse() * pm2;
  EXPECT_LT(RotationErrorDegrees(rt.leftCols<3>(), scene.rotation), 1e-6);
  EXPECT_GT(rt.col(3).normalized().dot(t.normalized()), 0.999999);
}

TEST(EstimateTrackTest, StatisticsText) {
  // Seven successes and three failures make the total of 10; no status for too few observations is
  // added, hence the final 0.
  EstimateTrackStatistics s;
  for (int k = 0; k < 7; ++k) s.AddStatus(ESTIMATE_TRACK_SUCCESS);
  s.AddStatus(ESTIMATE_TRACK_NEGATIVE_DEPTH);
  s.AddStatus(ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR);
  s.AddStatus(ESTIMATE_TRACK_INSUFFICIENT_BASELINE);
  EXPECT_EQ(s.ToString(),
            "7 tracks are estimated out of 10. (1,1,1,0) failures are due to depth, reprojection, "
            "baseline and #observations");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
