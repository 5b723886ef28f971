/*
 * Checks how estimator settings turn into behaviour: the text a summary prints, the bundle
 * adjustment and track options derived from ModelEstimatorOptions, and the estimator class that
 * ModelEstimator::Create returns. Each test builds its options from the defaults or from the
 * calibrator's set, passes them to one of the conversion or creation functions and compares the
 * result. The adjuster checks run from a table, while a recording factory shows which options
 * reach the adjuster's creation. Death tests cover the settings that must stop the process instead
 * of returning an estimator.
 */
#include "vision/sfm/estimation/model_estimator.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vision/sfm/estimation/model_estimator_common.h"
#include "vision/sfm/estimation/incremental_model_estimator.h"
#include "vision/sfm/estimation/pose_prior_based_model_estimator.h"
#include "vision/sfm/estimation/sequential_model_estimator.h"

namespace vision {
namespace sfm {
namespace {

// The stereo rig calibrator's changes to the defaults.
ModelEstimatorOptions CalibratorOptions() {
  // Nothing here sets use_robust_loss, yet the calibrator cases below expect the soft L1 loss at
  // scale 4.0. One of these other settings must therefore switch it on, since the plain defaults
  // give LOSS_NONE.
  ModelEstimatorOptions options;
  options.model_estimator_type = kPosePriorBasedModelEstimator;
  options.min_triangulation_angle_in_degrees = 0.0;
  options.bound_point_w = true;
  options.bundle_adjustment_max_num_iterations = 100;
  options.bundle_adjustment_function_tolerance = 1e-12;
  options.num_threads = 8;
  return options;
}

TEST(ModelEstimatorSummaryTest, PrintsCountsThenTimingNewestFirst) {
  ModelEstimatorSummary summary;
  summary.num_views = 3;
  summary.num_tracks = 40;
  // The summary prints the sizes of these lists, not the ids in them: two views out of 3 and three
  // tracks out of 40.
  summary.estimated_views = {0, 2};
  summary.estimated_tracks = {1, 2, 3};
  summary.num_initialization_failures = 1;
  summary.num_view_estimation_failures = 2;
  summary.num_filtered_views = 4;
  const std::string counts =
      "ModelEstimatorSummary:\n"
      "2 of 3 views estimated; 3 of 40 tracks estimated;\n"
      "1 initialization failures; 2 view estimation failures; 4 filtered views;\n";
  // Without timing records the text ends after the counts, with no timing header.
  EXPECT_EQ(summary.ToString(), counts);

  // Records are added oldest first, with time stamps 1, 2, 3, and the expected text lists them as
  // 3, 2, 1. Scaling the counts by 1, 10 and 100 makes a swapped column show up.
  for (int i = 1; i <= 3; ++i) {
    ModelEstimatorTimingRecord record;
    record.time_stamp = i;
    record.num_estimated_views = i;
    record.num_estimated_skeletal_views = 10 * i;
    record.num_estimated_tracks = 100 * i;
    record.view_estimation_time = 0.5;
    record.full_ba_solve_time = 0.25;
    // Times print with three decimals, so 0.0005 appears as 0.001. It is the second number of the
    // second tb pair, which pins the order: full model before partial, solve before setup. Fields
    // left unset must print as 0.000.
    record.partial_ba_setup_time = 0.0005;
    summary.timing_records.push_back(record);
  }
  EXPECT_EQ(summary.ToString(),
            counts +
                "Timing summary using the following notations:\n"
                "t - time stamp, tv - view estimation time, tt - track estimation time, to - "
                "outlier filtering time, and\n"
                "tb - Bundle adjustment time, which includes the (solve_time,setup_time) on "
                "full models and partial models.\n"
                "#views=3(30), #tracks=300, t=3.000, tv=0.500, tt=0.000, to=0.000, "
                "tb=(0.250,0.000), (0.000,0.001)\n"
                "#views=2(20), #tracks=200, t=2.000, tv=0.500, tt=0.000, to=0.000, "
                "tb=(0.250,0.000), (0.000,0.001)\n"
                "#views=1(10), #tracks=100, t=1.000, tv=0.500, tt=0.000, to=0.000, "
                "tb=(0.250,0.000), (0.000,0.001)\n");
}

// One table row: the input options and view count, then the solver, iteration limit and loss they
// must lead to.
struct AdjusterCase {
  std::string name;
  ModelEstimatorOptions options;
  int num_views;
  ceres::LinearSolverType want_solver;
  int want_iterations;
  int want_loss;
  double want_scale;
};

// Takes the options by value, so a table row can change the flag inline without touching the
// caller's copy.
ModelEstimatorOptions With(ModelEstimatorOptions options, bool robust) {
  options.use_robust_loss = robust;
  return options;
}

class BundleAdjusterOptionsTest : public ::testing::TestWithParam<AdjusterCase> {};

TEST_P(BundleAdjusterOptionsTest, FollowsTheEstimatorOptions) {
  const AdjusterCase& c = GetParam();
  // The last argument is the pose prior switch; it must arrive as use_pose_priors below.
  const BundleAdjustmentOptions ba = GetBundleAdjustmentOptions(c.options, c.num_views, true);
  EXPECT_EQ(ba.linear_solver_type, c.want_solver);
  EXPECT_EQ(ba.max_num_iterations, c.want_iterations);
  EXPECT_EQ(ba.loss_function_type, c.want_loss);
  EXPECT_EQ(ba.loss_function_scale, c.want_scale);
  // These three settings must pass through unchanged, so they are compared with the case's own
  // input and not with a table column.
  EXPECT_EQ(ba.num_threads, c.options.num_threads);
  EXPECT_EQ(ba.function_tolerance, c.options.bundle_adjustment_function_tolerance);
  EXPECT_EQ(ba.bound_point_w, c.options.bound_point_w);
  EXPECT_TRUE(ba.use_pose_priors);
  EXPECT_FALSE(ba.silent);
  // The adjuster made from the options carries the same settings.
  const std::unique_ptr<BundleAdjusterBase> adjuster =
      CreateBundleAdjuster(c.options, c.num_views, true);
  EXPECT_EQ(adjuster->options().loss_function_type, c.want_loss);
  EXPECT_EQ(adjuster->options().max_num_iterations, c.want_iterations);
}

// The rows at 799 and 800 views pin the switch to the iterative solver, which also raises the
// iteration limit by half: 50 becomes 75, and the calibrator's 100 becomes 150. A robust loss
// moves the scale from 0.1 to 4.0. The names become test name suffixes, so they must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleAdjusterOptionsTest,
    ::testing::Values(
        AdjusterCase{"DefaultsBelowIterativeLimit", {}, 799, ceres::SPARSE_SCHUR, 50, LOSS_NONE, 0.1},
        AdjusterCase{"DefaultsAtIterativeLimit", {}, 800, ceres::ITERATIVE_SCHUR, 75, LOSS_NONE, 0.1},
        AdjusterCase{"RobustLossOnRequest", With({}, true), 2, ceres::SPARSE_SCHUR, 50,
                     LOSS_SOFT_L_ONE, 4.0},
        AdjusterCase{"CalibratorSmall", CalibratorOptions(), 2, ceres::SPARSE_SCHUR, 100,
                     LOSS_SOFT_L_ONE, 4.0},
        AdjusterCase{"CalibratorLarge", CalibratorOptions(), 800, ceres::ITERATIVE_SCHUR, 150,
                     LOSS_SOFT_L_ONE, 4.0}),
    [](const ::testing::TestParamInfo<AdjusterCase>& info) { return info.param.name; });

// Records the options of every adjuster it makes.
class RecordingFactory : public BundleAdjusterFactory {
 public:
  // Stores a copy of the options first, then returns a real default adjuster, so callers get a
  // working object.
  std::unique_ptr<BundleAdjusterBase> Create(const BundleAdjustmentOptions& options) const override {
    made.push_back(options);
    return std::make_unique<DefaultBundleAdjuster>(options);
  }
  // Mutable because Create is const in the factory interface but has to append here.
  mutable std::vector<BundleAdjustmentOptions> made;
};

TEST(CreateBundleAdjusterTest, UsesTheSharedFactory) {
  ModelEstimatorOptions options = CalibratorOptions();
  auto factory = std::make_shared<RecordingFactory>();
  // The local pointer keeps the concrete type, so the test can still read the recorded options
  // after the factory was handed over through its base class.
  options.bundle_adjuster_factory = factory;
  const ModelEstimatorOptions copy = options;  // copies share the factory
  CreateBundleAdjuster(copy, 2, false);
  // Must be an ASSERT: going on with an empty list would make the made[0] access below invalid.
  ASSERT_EQ(factory->made.size(), 1u);
  EXPECT_FALSE(factory->made[0].use_pose_priors);
}

TEST(GetEstimateTrackOptionsTest, RefinesWithoutFallback) {
  ModelEstimatorOptions options;
  options.min_triangulation_angle_in_degrees = 2.5;
  options.max_views_for_triangulation_angle_check = 7;
  options.ransac_threshold_in_pixels = 6;
  const EstimateTrackOptions track = GetEstimateTrackOptions(options);
  EXPECT_EQ(track.min_triangulation_angle_in_degrees, 2.5);
  // Two settings change their name on the way: this view limit, and the RANSAC threshold, which
  // becomes the largest reprojection error.
  EXPECT_EQ(track.max_views_for_angle_check, 7);
  // The options above set neither this flag nor the next; both values come from the conversion.
  EXPECT_TRUE(track.bundle_adjust_tracks);
  EXPECT_FALSE(track.fallback_to_point_at_infinity);
  EXPECT_EQ(track.max_reprojection_error_in_pixels, 6);
}

TEST(ModelEstimatorCreateTest, MakesThePosePriorEstimatorWithoutViewObservationCheck) {
  ModelEstimatorOptions options = CalibratorOptions();
  // Zero is below the 4 that already kills the other two kinds in the death test, so creation
  // succeeds here only if this kind skips that check.
  options.min_view_observations = 0;
  const std::unique_ptr<ModelEstimator> estimator = ModelEstimator::Create(options);
  EXPECT_NE(dynamic_cast<PosePriorBasedModelEstimator*>(estimator.get()), nullptr);
}

TEST(ModelEstimatorCreateTest, MakesTheIncrementalAndSequentialEstimators) {
  ModelEstimatorOptions options;
  options.model_estimator_type = kIncrementalModelEstimator;
  // The temporary estimator lives until the end of the full expression, so the cast result may be
  // compared with null here but must not be kept.
  EXPECT_NE(dynamic_cast<IncrementalModelEstimator*>(ModelEstimator::Create(options).get()),
            nullptr);
  options.model_estimator_type = kSequentialModelEstimator;
  EXPECT_NE(dynamic_cast<SequentialModelEstimator*>(ModelEstimator::Create(options).get()),
            nullptr);
}

TEST(ModelEstimatorCreateDeathTest, ViewSearchingEstimatorsNeedFiveObservations) {
  for (const int type : {kIncrementalModelEstimator, kSequentialModelEstimator}) {
    ModelEstimatorOptions options;
    options.model_estimator_type = type;
    // The expected message quotes a strict comparison, and 4 has to fail it for both kinds.
    options.min_view_observations = 4;
    // The statement runs in a child process, so its abort leaves this loop free to go on to the
    // next type.
    EXPECT_DEATH(ModelEstimator::Create(options),
                 "min_view_observations > kMinimumViewObservations")
        << type;
  }
}

TEST(ModelEstimatorCreateDeathTest, UnknownTypeIsFatal) {
  // 2 is a gap between the known types, while -1 and 4 lie just outside them, so a plain range
  // check would not be enough.
  for (const int type : {2, -1, 4}) {
    ModelEstimatorOptions options;
    options.model_estimator_type = type;
    EXPECT_DEATH(ModelEstimator::Create(options),
                 "Unknown model estimator specified: " + std::to_string(type));
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
