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

// Two or more views with pose priors start the model from the priors and
// leave the view graph's pairs unused; a single one is ignored and the run
// starts from a pair.
TEST(IncrementalModelEstimator, StartsFromPosePriorsWhenTwoViewsHaveThem) {
  for (const int num_with_priors : {0, 1, 2, 6}) {
    Model model;
    ViewGraph graph;
    const RingScene scene = AddRingScene("r", 6, 60, 8, Eigen::Vector3d(0, 0, 0), &model, &graph);
    for (int i = 0; i < num_with_priors; ++i) {
      ViewMetadata* m = model.MutableView(scene.view_ids[i])->MutableMetadata();
      m->position.is_known = true;
      m->orientation.is_known = true;
      scene.cameras[i].GetPosition(m->position.mean);
      scene.cameras[i].GetOrientationAsAngleAxis(m->orientation.mean);
      for (int k = 0; k < 3; ++k) {
        m->position.covariance[4 * k] = 1e-4;
        m->orientation.covariance[4 * k] = 1e-6;
      }
    }
    ModelEstimatorOptions options;
    options.num_threads = 1;
    const ModelEstimatorSummary summary = IncrementalModelEstimator(options).Estimate(&model, &graph);
    ASSERT_TRUE(summary.success) << num_with_priors;
    EXPECT_EQ(summary.estimated_views.size(), 6u) << num_with_priors;
    int spent_pairs = 0;
    for (const auto& vertex : graph.Vertices()) {
      for (const auto& edge : vertex.second.edges) spent_pairs += edge.second.num_3d_points == 0;
    }
    EXPECT_EQ(spent_pairs, num_with_priors >= 2 ? 0 : 2) << num_with_priors;  // both directions
    // From priors the model sits where the priors put it; from a pair only
    // its shape is known.
    if (num_with_priors == 6) {
      double c[3], truth[3];
      model.View(scene.view_ids[3])->Camera().GetPosition(c);
      scene.cameras[3].GetPosition(truth);
      EXPECT_NEAR((Eigen::Vector3d(c) - Eigen::Vector3d(truth)).norm(), 0, 0.02);
    }
    EXPECT_LT(AlignedCentreError(scene, model), 0.02) << num_with_priors;
  }
}

// Two estimated views with their estimated tracks are kept as the start:
// no pair is tried and the model stays in the input's frame.
TEST(IncrementalModelEstimator, ContinuesFromTheInputsEstimatedPart) {
  Model model;
  ViewGraph graph;
  const RingScene scene = AddRingScene("r", 6, 60, 8, Eigen::Vector3d(0, 0, 0), &model, &graph);
  for (const int i : {0, 1}) {
    View* view = model.MutableView(scene.view_ids[i]);
    *view->MutableCamera() = scene.cameras[i];
    view->SetEstimated(true);
  }
  for (size_t t = 0; t < scene.track_ids.size(); ++t) {
    Track* track = model.MutableTrack(scene.track_ids[t]);
    double* point = track->MutablePoint();
    for (int k = 0; k < 3; ++k) point[k] = scene.points[t][k];
    point[3] = 1;
    track->SetEstimated(true);
  }
  ModelEstimatorOptions options;
  options.num_threads = 1;
  const ModelEstimatorSummary summary = IncrementalModelEstimator(options).Estimate(&model, &graph);
  ASSERT_TRUE(summary.success);
  EXPECT_EQ(summary.estimated_views.size(), 6u);
  EXPECT_EQ(summary.num_initialization_failures, 0);
  for (const auto& vertex : graph.Vertices()) {
    for (const auto& edge : vertex.second.edges) EXPECT_EQ(edge.second.num_3d_points, 60);
  }
  double c[3], truth[3];
  model.View(scene.view_ids[4])->Camera().GetPosition(c);
  scene.cameras[4].GetPosition(truth);
  EXPECT_NEAR((Eigen::Vector3d(c) - Eigen::Vector3d(truth)).norm(), 0, 0.02);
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

TEST(IncrementalModelEstimator, AFailedFinalAdjustmentFailsTheRun) {
  RingFixture f;
  ModelEstimatorOptions options;
  options.num_threads = 1;
  options.bundle_adjuster_factory = std::make_shared<testing_util::FailingBundleAdjusterFactory>();
  const ModelEstimatorSummary summary =
      IncrementalModelEstimator(options).Estimate(&f.model, &f.graph);
  EXPECT_FALSE(summary.success);
  EXPECT_TRUE(summary.estimated_views.empty());
  EXPECT_TRUE(summary.estimated_tracks.empty());
  for (const uint32_t id : f.scene.view_ids) EXPECT_FALSE(f.model.View(id)->IsEstimated()) << id;
  for (const uint32_t id : f.scene.track_ids) EXPECT_FALSE(f.model.Track(id)->IsEstimated()) << id;
}

TEST(IncrementalModelEstimator, NoMinimumRetriesASpentInitialPair) {
  // A minimum of 0 or below once let a failed pair qualify again: the run
  // never ended.
  for (const int minimum : {0, -3}) {
    Model model;
    ViewGraph graph;
    AddDecoyPair(&model, &graph);
    ModelEstimatorOptions options;
    options.min_num_initial_pair_tracks = minimum;
    const ModelEstimatorSummary summary =
        IncrementalModelEstimator(options).Estimate(&model, &graph);
    EXPECT_LE(summary.num_initialization_failures, 1) << minimum;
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
