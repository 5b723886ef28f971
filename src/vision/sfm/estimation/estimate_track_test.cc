/*
 * Checks track estimation on small synthetic scenes whose right answer is known in advance. The
 * fixture fills a model with four cameras, and the tests add tracks whose pixels are projections
 * of a chosen point, shifted or set to NaN where a failure is wanted. They then compare the
 * returned status, the estimated flag and the stored point. A successful estimate marks its track,
 * and estimating a marked track is fatal, so tests that run several settings add a new track for
 * each.
 */
#include "vision/sfm/estimation/estimate_track.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::AddObservedTrack;
using testing_util::MakeCamera;
using testing_util::ProjectPoint;

// Four views looking down +z: v0 at the origin, v1 one unit to the right,
// v2 one unit up, v3 at the origin again (same rays as v0).
class EstimateTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Eigen::Vector3d centres[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
      // The fixture keeps its own copy of each camera, so See projects through the intended camera
      // even after a test changes the one in the model.
      cameras_.push_back(MakeCamera(centres[i], Eigen::Vector3d::Zero()));
      const uint32_t id = model_.AddView(Name(i));
      *model_.MutableView(id)->MutableCamera() = cameras_[i];
      model_.MutableView(id)->SetEstimated(true);
    }
  }
  static std::string Name(int i) { return "v" + std::to_string(i); }

  // Entry k of `pixels` is the observation in view number `views[k]`, so both lists must have the
  // same length.
  uint32_t AddTrack(const std::vector<int>& views, const std::vector<Eigen::Vector2d>& pixels) {
    std::vector<std::string> names;
    for (const int v : views) names.push_back(Name(v));
    const uint32_t id = AddObservedTrack(names, pixels, &model_);
    double* point = model_.MutableTrack(id)->MutablePoint();
    for (int i = 0; i < 4; ++i) point[i] = 7;  // a marker no estimate writes
    return id;
  }
  // The pixel in view i of a point, plus an offset.
  Eigen::Vector2d See(int i, const Eigen::Vector3d& p, const Eigen::Vector2d& offset = {0, 0}) {
    return ProjectPoint(cameras_[i], p) + offset;
  }

  std::vector<Camera> cameras_;
  Model model_;
};

// Spells out every field, so the tests do not depend on the defaults of the struct. The angle test
// still runs for two or three views, since both are below 100, but it asks for no more than an
// angle above zero.
EstimateTrackOptions Options(double max_error = 4.0) {
  EstimateTrackOptions options;
  options.min_triangulation_angle_in_degrees = 0.0;
  options.max_views_for_angle_check = 100;
  options.bundle_adjust_tracks = false;
  options.fallback_to_point_at_infinity = false;
  options.max_reprojection_error_in_pixels = max_error;
  return options;
}

// Runs the same point with and without refinement; three exact observations must lead back to it
// either way.
TEST_F(EstimateTrackTest, TriangulatesTheObservedPoint) {
  const Eigen::Vector3d p(0.3, 0.2, 5);
  for (const bool refine : {false, true}) {
    SCOPED_TRACE(refine);
    const uint32_t id = AddTrack({0, 1, 2}, {See(0, p), See(1, p), See(2, p)});
    EstimateTrackOptions options = Options();
    options.bundle_adjust_tracks = refine;
    ASSERT_EQ(EstimateTrack(options, id, &model_), ESTIMATE_TRACK_SUCCESS);
    const Track* track = model_.Track(id);
    EXPECT_TRUE(track->IsEstimated());
    const double* x = track->Point();
    // The stored point is homogeneous, so it is divided by its fourth coordinate before the
    // comparison.
    EXPECT_NEAR((Eigen::Vector3d(x[0], x[1], x[2]) / x[3] - p).norm(), 0, 1e-4);
  }
}

// One row of the status table: offsets[i] shifts the observation in views[i], and
// unestimated_views lists fixture view numbers whose flag is lowered before the estimate.
struct StatusCase {
  std::string name;
  std::vector<int> views;
  // Pixel offsets of the observations from the projections of kPoint.
  std::vector<Eigen::Vector2d> offsets;
  std::vector<int> unestimated_views;
  int max_views_for_angle_check;
  double min_angle_degrees;
  bool fallback;
  EstimateTrackStatus want;
};

// Each row runs on a fresh fixture, so lowering the flag of a view in one row cannot affect the
// next.
class EstimateTrackStatusTest : public EstimateTrackTest,
                                public ::testing::WithParamInterface<StatusCase> {};

TEST_P(EstimateTrackStatusTest, ReportsTheStatus) {
  const StatusCase& c = GetParam();
  const Eigen::Vector3d p(0.3, 0.2, 5);
  std::vector<Eigen::Vector2d> pixels;
  for (size_t i = 0; i < c.views.size(); ++i) pixels.push_back(See(c.views[i], p, c.offsets[i]));
  const uint32_t id = AddTrack(c.views, pixels);
  for (const int v : c.unestimated_views) model_.MutableView(model_.ViewIdForName(Name(v)))->SetEstimated(false);
  EstimateTrackOptions options = Options();
  options.max_views_for_angle_check = c.max_views_for_angle_check;
  options.min_triangulation_angle_in_degrees = c.min_angle_degrees;
  options.fallback_to_point_at_infinity = c.fallback;
  EXPECT_EQ(EstimateTrack(options, id, &model_), c.want);
  EXPECT_EQ(model_.Track(id)->IsEstimated(), c.want == ESTIMATE_TRACK_SUCCESS);
  // These two statuses are returned before the ray intersection writes to the track, so the marker
  // set by AddTrack must survive.
  if (c.want == ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS || c.want == ESTIMATE_TRACK_INSUFFICIENT_BASELINE) {
    EXPECT_EQ(model_.Track(id)->Point()[0], 7) << "the point must stay untouched";
  }
}

// OneEstimatedView leaves one usable view, below the minimum of two. WideEnoughRaysPass has rays
// about 11.4° apart, from centres one unit apart and a point at depth 5. In
// AngleTestSkippedAtTheLimit, 2 < 2 is false, so the 0.5° demand is not applied. In
// OutlierObservation, v0 and v2 differ only in height and see any point at the same pixel x, so a
// 20 px sideways shift leaves one of them at least 10 px off, beyond the 4 px limit.
INSTANTIATE_TEST_SUITE_P(
    Statuses, EstimateTrackStatusTest,
    ::testing::Values(
        StatusCase{"Success", {0, 1}, {{0, 0}, {0, 0}}, {}, 100, 0, false, ESTIMATE_TRACK_SUCCESS},
        StatusCase{"OneEstimatedView", {0, 1, 2}, {{0, 0}, {0, 0}, {0, 0}}, {1, 2}, 100, 0,
                   false, ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS},
        // v0 and v3 share a centre; 2 px apart their rays enclose 0.14°.
        StatusCase{"NarrowRaysFailTheAngleTest", {0, 3}, {{0, 0}, {2, 0}}, {}, 100, 0.5, false,
                   ESTIMATE_TRACK_INSUFFICIENT_BASELINE},
        StatusCase{"WideEnoughRaysPass", {0, 1}, {{0, 0}, {0, 0}}, {}, 100, 0.5, false,
                   ESTIMATE_TRACK_SUCCESS},
        // Seen by as many views as the limit: no angle test; the parallel
        // rays meet at infinity, which reprojects exactly.
        StatusCase{"AngleTestSkippedAtTheLimit", {0, 3}, {{0, 0}, {0, 0}}, {}, 2, 0.5, true,
                   ESTIMATE_TRACK_SUCCESS},
        StatusCase{"OutlierObservation", {0, 1, 2}, {{0, 0}, {0, 0}, {20, 0}}, {}, 100, 0, false,
                   ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(EstimateTrackTest, DivergingRaysGiveNegativeDepthUnlessTheFallbackHolds) {
  // v0 looks along (0.1, 0, 1), v1 along (0.3, 0, 1) from one unit to the
  // right: the rays only meet behind the cameras.
  const Eigen::Vector2d a = See(0, {0.1, 0, 1});
  // Subtracting the centre of v1, (1, 0, 0), from this point gives the ray (0.3, 0, 1).
  const Eigen::Vector2d b = See(1, {1.3, 0, 1});
  const uint32_t plain = AddTrack({0, 1}, {a, b});
  // The lines satisfy 0.1z = 1 + 0.3z, so they cross at z = -5, x = -0.5, behind both cameras.
  EXPECT_EQ(EstimateTrack(Options(), plain, &model_), ESTIMATE_TRACK_NEGATIVE_DEPTH);
  EXPECT_FALSE(model_.Track(plain)->IsEstimated());

  // At infinity along v0's ray, v1 sees the point 160 px from its
  // observation: within a 200 px limit, beyond a 100 px one.
  EstimateTrackOptions options = Options(200);
  options.fallback_to_point_at_infinity = true;
  const uint32_t near = AddTrack({0, 1}, {a, b});
  ASSERT_EQ(EstimateTrack(options, near, &model_), ESTIMATE_TRACK_SUCCESS);
  // This exact w shows that the fallback wrote the point and not the intersection.
  EXPECT_EQ(model_.Track(near)->Point()[3], FLT_MIN);
  options.max_reprojection_error_in_pixels = 100;
  const uint32_t far = AddTrack({0, 1}, {a, b});
  // The retry fails on pixel error, yet the status of the first check is the one reported.
  EXPECT_EQ(EstimateTrack(options, far, &model_), ESTIMATE_TRACK_NEGATIVE_DEPTH);
  EXPECT_FALSE(model_.Track(far)->IsEstimated());
}

// The pixel limit of 1e6 is so wide that an ordinary error would pass, which leaves the NaN as the
// reason for rejection.
TEST_F(EstimateTrackTest, NaNNeverPassesVerification) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Eigen::Vector3d p(0.3, 0.2, 5);
  for (const bool refine : {false, true}) {
    // View 0 is checked first and supplies the ray of the fallback; view 2 is reached only after
    // the other views have passed.
    for (const int where : {0, 2}) {
      SCOPED_TRACE(::testing::Message() << "refine " << refine << " view " << where);
      std::vector<Eigen::Vector2d> pixels = {See(0, p), See(1, p), See(2, p)};
      pixels[where].x() = nan;
      const uint32_t id = AddTrack({0, 1, 2}, pixels);
      EstimateTrackOptions options = Options(1e6);
      options.bundle_adjust_tracks = refine;
      options.fallback_to_point_at_infinity = true;
      // The test fixes only that the estimate fails, not which failure status comes back.
      EXPECT_NE(EstimateTrack(options, id, &model_), ESTIMATE_TRACK_SUCCESS);
      EXPECT_FALSE(model_.Track(id)->IsEstimated());
    }
  }
  // A camera whose position went NaN must not let a point through either.
  const uint32_t id = AddTrack({0, 1}, {See(0, p), See(1, p)});
  double* centre = model_.MutableView(model_.ViewIdForName("v1"))->MutableCamera()->mutable_parameters();
  // Overwrites the first position coordinate inside the camera's parameter array, after the pixels
  // were computed from the intact camera.
  centre[Camera::POSITION] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(EstimateTrack(Options(1e6), id, &model_), ESTIMATE_TRACK_SUCCESS);
}

// Of the three tracks, the first is already estimated and the third is not seen by v0, so exactly
// one is tried and counted.
TEST_F(EstimateTrackTest, EstimatesTracksOfTheGivenViewsOnce) {
  const Eigen::Vector3d p(0.3, 0.2, 5);
  const uint32_t done = AddTrack({0, 1}, {See(0, p), See(1, p)});
  AddTrack({0, 2}, {See(0, p), See(2, p)});
  AddTrack({1, 2}, {See(1, p), See(2, p, {30, 0})});  // seen only by v1 and v2
  model_.MutableTrack(done)->SetEstimated(true);
  const EstimateTrackStatistics stats =
      EstimateTracksForViews(Options(), {model_.ViewIdForName("v0")}, &model_);
  EXPECT_EQ(stats.num_tracks, 1);
  EXPECT_EQ(stats.num_estimated_tracks, 1);
  // No views means no tracks, and the statistics stay at zero.
  EXPECT_EQ(EstimateTracksForViews(Options(), {}, &model_).num_tracks, 0);
}

// The total counts failures too: 7 successes and 3 failures make 10.
TEST(EstimateTrackStatisticsTest, CountsAndFormats) {
  EstimateTrackStatistics stats;
  for (int i = 0; i < 7; ++i) stats.AddStatus(ESTIMATE_TRACK_SUCCESS);
  stats.AddStatus(ESTIMATE_TRACK_NEGATIVE_DEPTH);
  stats.AddStatus(ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR);
  stats.AddStatus(ESTIMATE_TRACK_INSUFFICIENT_BASELINE);
  EXPECT_EQ(stats.ToString(),
            "7 tracks are estimated out of 10. (1,1,1,0) failures are due to depth, "
            "reprojection, baseline and #observations");
  EstimateTrackStatistics more;
  more.AddStatus(ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS);
  // The enum has a fixed underlying type, so converting 9 is well defined even though no
  // enumerator has that value.
  more.AddStatus(static_cast<EstimateTrackStatus>(9));  // counted, nothing else
  // Adds two to the total, 10 + 2 = 12, but only one to a failure counter.
  stats.CombineWith(more);
  EXPECT_EQ(stats.ToString(),
            "7 tracks are estimated out of 12. (1,1,1,1) failures are due to depth, "
            "reprojection, baseline and #observations");
}

// The death test runs the call in a child process, so the abort does not end the test program; the
// pattern is matched against the message of the failed check.
TEST_F(EstimateTrackTest, EstimatedTrackIsFatal) {
  const Eigen::Vector3d p(0.3, 0.2, 5);
  const uint32_t id = AddTrack({0, 1}, {See(0, p), See(1, p)});
  model_.MutableTrack(id)->SetEstimated(true);
  EXPECT_DEATH(EstimateTrack(Options(), id, &model_), "is already estimated");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
