#include "vision/sfm/estimation/incremental_model_estimator.h"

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

// Two views the graph rates best whose model shares only 5 tracks: the
// first initial pair tried fails.
void AddDecoyPair(Model* model, ViewGraph* graph) {
  for (int i = 0; i < 5; ++i) {
    const float x = 100.0f + 50.0f * i;
    model->AddTrack({{"decoy0", x, 100.0f, 1.0f}, {"decoy1", x + 3.0f, 100.0f, 1.0f}});
  }
  graph->AddEdge(model->ViewIdForName("decoy0"), model->ViewIdForName("decoy1"),
                 TwoViewInfo{1000, 10});
}

struct RingFixture {
  Model model;
  ViewGraph graph;
  RingScene scene;
  RingFixture() {
    scene = AddRingScene("ring", 12, 120, 5, Eigen::Vector3d(1, 2, 3), &model, &graph);
    AddDecoyPair(&model, &graph);
  }
};

TEST(IncrementalModelEstimator, EstimatesARingOfTwelveViews) {
  RingFixture f;
  ModelEstimatorOptions options;
  options.num_threads = 1;
  auto factory = std::make_shared<RecordingBundleAdjusterFactory>();
  options.bundle_adjuster_factory = factory;
  IncrementalModelEstimator estimator(options);
  const ModelEstimatorSummary summary = estimator.Estimate(&f.model, &f.graph);

  ASSERT_TRUE(summary.success);
  EXPECT_EQ(summary.num_views, 14);
  EXPECT_EQ(summary.num_tracks, 125);
  EXPECT_EQ(summary.num_initialization_failures, 1);  // the decoy pair
  EXPECT_EQ(summary.estimated_views,
            std::unordered_set<uint32_t>(f.scene.view_ids.begin(), f.scene.view_ids.end()));
  EXPECT_EQ(summary.estimated_tracks.size(), 120u);
  for (const uint32_t id : f.scene.view_ids) EXPECT_TRUE(f.model.View(id)->IsEstimated()) << id;
  EXPECT_FALSE(f.model.View(f.model.ViewIdForName("decoy0"))->IsEstimated());
  // The ring's shape, up to a similarity: within 2 cm on a 6 m radius.
  EXPECT_LT(AlignedCentreError(f.scene, f.model), 0.02);
  EXPECT_LT(GetReprojectionErrorRMS(f.model), 1.0);
  // With a factory set, the run ends with a full adjustment and its record.
  ASSERT_FALSE(factory->solves().empty());
  EXPECT_EQ(factory->solves().back(),
            std::set<uint32_t>(f.scene.view_ids.begin(), f.scene.view_ids.end()));
  ASSERT_FALSE(summary.timing_records.empty());
  EXPECT_EQ(summary.timing_records.back().num_estimated_views, 12);
  EXPECT_EQ(summary.timing_records.back().num_estimated_tracks, 120);
}

// One estimator object run twice: the second run counts only its own
// failures and records.
TEST(IncrementalModelEstimator, EachRunStartsItsCountsAfresh) {
  ModelEstimatorOptions options;
  options.num_threads = 1;
  options.max_estimated_views = 2;  // the first pair only: quick
  IncrementalModelEstimator estimator(options);
  for (int run = 0; run < 2; ++run) {
    RingFixture f;
    const ModelEstimatorSummary summary = estimator.Estimate(&f.model, &f.graph);
    ASSERT_TRUE(summary.success) << run;
    EXPECT_EQ(summary.num_initialization_failures, 1) << run;
    EXPECT_EQ(summary.estimated_views.size(), 2u) << run;
    EXPECT_EQ(summary.num_views, 14) << run;
  }
}

TEST(IncrementalModelEstimator, StopsAtTheViewLimitBeforeTheNextView) {
  RingFixture f;
  ModelEstimatorOptions options;
  options.num_threads = 1;
  options.max_estimated_views = 2;
  const ModelEstimatorSummary summary =
      IncrementalModelEstimator(options).Estimate(&f.model, &f.graph);
  ASSERT_TRUE(summary.success);
  EXPECT_EQ(summary.estimated_views.size(), 2u);
  EXPECT_EQ(summary.num_view_estimation_failures, 0);
  EXPECT_TRUE(summary.timing_records.empty());  // no factory: no final adjustment
}

TEST(IncrementalModelEstimator, RefusesUnusableStarts) {
  ModelEstimatorOptions options;
  {
    Model model;
    ViewGraph graph;
    const ModelEstimatorSummary summary =
        IncrementalModelEstimator(options).Estimate(&model, &graph);
    EXPECT_FALSE(summary.success);
    EXPECT_EQ(summary.num_views, 0);
    EXPECT_EQ(summary.num_initialization_failures, 0);
  }
  {
    // One estimated view with estimated tracks: an unusable partial model.
    RingFixture f;
    f.model.MutableView(f.scene.view_ids[0])->SetEstimated(true);
    for (const uint32_t t : f.scene.track_ids) f.model.MutableTrack(t)->SetEstimated(true);
    const ModelEstimatorSummary summary =
        IncrementalModelEstimator(options).Estimate(&f.model, &f.graph);
    EXPECT_FALSE(summary.success);
    EXPECT_TRUE(f.model.View(f.scene.view_ids[0])->IsEstimated());
    EXPECT_FALSE(f.model.View(f.scene.view_ids[1])->IsEstimated());
  }
  {
    // Only the decoy pair: it fails and nothing else is left.
    Model model;
    ViewGraph graph;
    AddDecoyPair(&model, &graph);
    const ModelEstimatorSummary summary =
        IncrementalModelEstimator(options).Estimate(&model, &graph);
    EXPECT_FALSE(summary.success);
    EXPECT_EQ(summary.num_initialization_failures, 1);
  }
}

TEST(IncrementalModelEstimatorDeathTest, ChecksItsArguments) {
  ModelEstimatorOptions options;
  options.min_view_observations = 4;
  EXPECT_DEATH(IncrementalModelEstimator{options},
               "min_view_observations > kMinimumViewObservations");
  options.min_view_observations = 5;
  IncrementalModelEstimator estimator(options);
  Model model;
  ViewGraph graph;
  EXPECT_DEATH(estimator.Estimate(nullptr, &graph), "'model' Must be non NULL");
  EXPECT_DEATH(estimator.Estimate(&model, nullptr), "'graph' Must be non NULL");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
