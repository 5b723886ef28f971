#include "vision/sfm/estimation/sequential_model_estimator.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"
#include "vision/sfm/model_utils.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::AddRingScene;
using testing_util::AlignedCentreError;
using testing_util::RecordingBundleAdjusterFactory;
using testing_util::RingScene;

TEST(SequentialModelEstimator, InitialPairSteps) {
  struct Case {
    int rig_size, max_step, num_views;
    std::vector<int> want;
  } cases[] = {
      {1, 32, 1000, {32, 16, 8, 4, 2, 1}},
      {2, 32, 1000, {1, 64, 32, 16, 8, 4, 2}},
      {3, 5, 1000, {1, 2, 15, 6, 3}},
      {1, 0, 1000, {}},
      {2, -4, 1000, {1}},
      {1, 32, 10, {8, 4, 2, 1}},
      // Options far beyond any sequence once allocated a step per rig camera
      // (gigabytes), and rig x factor wrapped around into range.
      {1 << 30, 32, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {2, 1 << 30, 100, {1, 64, 32, 16, 8, 4, 2}},
      {65536, 65536, 3, {1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SequentialModelEstimator::InitialPairSteps(c.rig_size, c.max_step, c.num_views),
              c.want)
        << c.rig_size << " " << c.max_step << " " << c.num_views;
  }
}

// Estimated input views must form one run of at least two; the checks fail
// before any estimation.
TEST(SequentialModelEstimator, RefusesUnusableInputs) {
  struct Case {
    const char* name;
    int num_views;
    std::vector<int> estimated;
  } cases[] = {
      {"one view", 1, {}},
      {"no views", 0, {}},
      {"gap in the estimated run", 5, {0, 1, 3}},
      {"single estimated view followed by others", 5, {2}},
      {"single estimated view first", 5, {0}},
  };
  for (const Case& c : cases) {
    Model model;
    std::vector<uint32_t> ids;
    for (int i = 0; i < c.num_views; ++i) ids.push_back(model.AddView("v" + std::to_string(i)));
    for (const int i : c.estimated) model.MutableView(ids[i])->SetEstimated(true);
    ModelEstimatorOptions options;
    const ModelEstimatorSummary summary =
        SequentialModelEstimator(options).Estimate(&model, nullptr);
    EXPECT_FALSE(summary.success) << c.name;
    EXPECT_EQ(summary.num_initialization_failures, 0) << c.name;
  }
}

struct SequenceFixture {
  Model model;
  RingScene scene;
  explicit SequenceFixture(int num_views = 12) {
    scene = AddRingScene("seq", num_views, 100, 9, Eigen::Vector3d(1, 2, 3), &model, nullptr);
  }
};

TEST(SequentialModelEstimator, AFailedLastAdjustmentFailsTheRun) {
  SequenceFixture f(6);
  ModelEstimatorOptions options;
  options.num_threads = 1;
  options.bundle_adjuster_factory = std::make_shared<testing_util::FailingBundleAdjusterFactory>();
  const ModelEstimatorSummary summary = SequentialModelEstimator(options).Estimate(&f.model, nullptr);
  EXPECT_FALSE(summary.success);
  EXPECT_TRUE(summary.estimated_views.empty());
  for (const uint32_t id : f.scene.view_ids) EXPECT_FALSE(f.model.View(id)->IsEstimated()) << id;
  for (const uint32_t id : f.scene.track_ids) EXPECT_FALSE(f.model.Track(id)->IsEstimated()) << id;
}

// With a required inlier ratio of 2 every run is one view long, so each
// new view is followed by an adjustment: full when the estimated views have
// grown by half since the last full one, otherwise a window of the views
// added since the last adjustment plus half the partial size (here 2), taken
// from the largest positions.
TEST(SequentialModelEstimator, AdjustsFullModelsAndWindowsOfTheNewestViews) {
  ModelEstimatorOptions options;
  options.model_estimator_type = kSequentialModelEstimator;
  options.num_threads = 1;
  options.sequential_min_inlier_ratio = 2.0;
  options.full_bundle_adjustment_growth_ratio = 0.5;
  options.partial_bundle_adjustment_num_views = 4;
  auto factory = std::make_shared<RecordingBundleAdjusterFactory>();
  options.bundle_adjuster_factory = factory;
  SequentialModelEstimator estimator(options);

  // Positions join in the order 0 and 8 (the first pair: step 8 of 12),
  // then 1, 2, …, 7, 9, 10, 11.
  const std::vector<std::vector<int>> want = {
      {0, 8},                                  // n=2 >= 0: full
      {0, 1, 8},                               // n=3 >= 3: full
      {1, 2, 8},                               // n=4 < 4.5: window 4 + 2 - 3 = 3
      {0, 1, 2, 3, 8},                         // n=5 >= 4.5: full
      {3, 4, 8},                               // n=6: window 6 + 2 - 5 = 3
      {4, 5, 8},                               // n=7: window 7 + 2 - 6 = 3
      {0, 1, 2, 3, 4, 5, 6, 8},                // n=8 >= 7.5: full
      {6, 7, 8},                               // n=9: 9 + 2 - 8
      {7, 8, 9},                               // n=10: 10 + 2 - 9
      {8, 9, 10},                              // n=11
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},  // n=12 >= 12: full
  };
  for (int run = 0; run < 2; ++run) {
    SequenceFixture f;
    factory->Clear();
    const ModelEstimatorSummary summary = estimator.Estimate(&f.model, nullptr);
    ASSERT_TRUE(summary.success) << run;
    EXPECT_EQ(summary.estimated_views.size(), 12u) << run;
    EXPECT_EQ(summary.num_initialization_failures, 0) << run;
    // Each run is counted afresh, so the second repeats the first.
    ASSERT_EQ(factory->solves().size(), want.size()) << run;
    for (size_t k = 0; k < want.size(); ++k) {
      std::set<uint32_t> ids;
      for (const int position : want[k]) ids.insert(f.scene.view_ids[position]);
      EXPECT_EQ(factory->solves()[k], ids) << "run " << run << ", adjustment " << k;
    }
    EXPECT_EQ(summary.timing_records.size(), want.size()) << run;
    EXPECT_LT(AlignedCentreError(f.scene, f.model), 0.02) << run;
  }
}

// Views 4 and 8 share only 10 tracks with view 0: the steps 8 and 4 fail,
// 2 starts the model, and the walk stops at the first failed view beyond
// the estimated ones.
TEST(SequentialModelEstimator, TriesTheStepsInOrderAndStopsAtAGap) {
  SequenceFixture f(10);
  for (const int position : {4, 8}) {
    for (size_t t = 10; t < f.scene.track_ids.size(); ++t) {
      ASSERT_TRUE(f.model.RemoveTrackFromView(f.scene.view_ids[position], f.scene.track_ids[t]));
    }
  }
  ModelEstimatorOptions options;
  options.num_threads = 1;
  const ModelEstimatorSummary summary =
      SequentialModelEstimator(options).Estimate(&f.model, nullptr);
  ASSERT_TRUE(summary.success);
  EXPECT_EQ(summary.num_initialization_failures, 2);  // steps 8 and 4; 32 and 16 skipped
  std::unordered_set<uint32_t> want;
  for (const int position : {0, 1, 2, 3}) want.insert(f.scene.view_ids[position]);
  EXPECT_EQ(summary.estimated_views, want);
  // 4 ends the run that began at 1 (not a failure: three views were
  // estimated), then fails on its own and ends the walk.
  EXPECT_EQ(summary.num_view_estimation_failures, 1);
  EXPECT_FALSE(f.model.View(f.scene.view_ids[5])->IsEstimated());
  EXPECT_LT(AlignedCentreError(f.scene, f.model), 0.02);
}

TEST(SequentialModelEstimatorDeathTest, ChecksItsOptions) {
  ModelEstimatorOptions options;
  options.min_view_observations = 4;
  EXPECT_DEATH(SequentialModelEstimator{options},
               "min_view_observations > kMinimumViewObservations");
  options.min_view_observations = 5;
  options.sequential_camera_rig_size = 0;
  EXPECT_DEATH(SequentialModelEstimator{options}, "sequential_camera_rig_size > 0");
  options.sequential_camera_rig_size = 1;
  EXPECT_DEATH(SequentialModelEstimator(options).Estimate(nullptr, nullptr),
               "'model' Must be non NULL");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
