#include "vision/sfm/estimation/model_set_builder.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::AddRingScene;
using testing_util::AlignedCentreError;
using testing_util::RingScene;

std::vector<uint32_t> SortedIds(const Model& model) {
  const auto range = model.ViewIds();
  std::vector<uint32_t> ids(range->begin(), range->end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

ModelEstimatorOptions Options(int type) {
  ModelEstimatorOptions options;
  options.model_estimator_type = type;
  options.num_threads = 1;
  return options;
}

// Two rings of six views that share no track: views 0-5 and 6-11.
struct TwoScenes {
  std::unique_ptr<Model> model = std::make_unique<Model>();
  std::unique_ptr<ViewGraph> graph = std::make_unique<ViewGraph>();
  RingScene a, b;
  TwoScenes() {
    a = AddRingScene("a", 6, 80, 1, Eigen::Vector3d(0, 0, 0), model.get(), graph.get());
    b = AddRingScene("b", 6, 80, 2, Eigen::Vector3d(50, 0, 0), model.get(), graph.get());
  }
};

// Which scene a result model is: the one whose first view it holds.
void ExpectTwoModelsOfTheScenes(const TwoScenes& s,
                                const std::vector<std::unique_ptr<Model>>& models) {
  ASSERT_EQ(models.size(), 2u);
  std::vector<const RingScene*> seen;
  for (const auto& model : models) {
    const RingScene* scene = model->View(s.a.view_ids[0]) != nullptr ? &s.a : &s.b;
    seen.push_back(scene);
    EXPECT_EQ(SortedIds(*model),
              std::vector<uint32_t>(scene->view_ids.begin(), scene->view_ids.end()));
    EXPECT_LT(AlignedCentreError(*scene, *model), 0.02);
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST(IncrementalModelSetBuilder, TwoDisconnectedScenesGiveTwoModels) {
  TwoScenes s;
  auto builder = ModelSetBuilder::Create(Options(kIncrementalModelEstimator));
  ExpectTwoModelsOfTheScenes(s, builder->Build(std::move(s.model), std::move(s.graph)));
}

TEST(IncrementalModelSetBuilder, AFullyEstimatedModelIsReturnedItself) {
  auto model = std::make_unique<Model>();
  auto graph = std::make_unique<ViewGraph>();
  const RingScene scene =
      AddRingScene("r", 5, 60, 3, Eigen::Vector3d(0, 0, 0), model.get(), graph.get());
  // A track seen by one view only is never estimated.
  const uint32_t lonely = model->AddTrack({{"r0", 10, 10, 1}, {"elsewhere", 10, 10, 1}});
  graph->AddVertex(model->ViewIdForName("elsewhere"));
  model->RemoveView(model->ViewIdForName("elsewhere"));
  const Model* input = model.get();
  const auto models = IncrementalModelSetBuilder(Options(kIncrementalModelEstimator))
                          .Build(std::move(model), std::move(graph));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].get(), input);
  EXPECT_EQ(models[0]->NumTracks(), 60);
  EXPECT_EQ(models[0]->Track(lonely), nullptr);
  EXPECT_LT(AlignedCentreError(scene, *models[0]), 0.02);
}

// A scene of three views is estimated from each of its three pairs in turn,
// each time put back for later runs; the six-view scene is peeled off in
// between. The overlapping small models collapse into one.
TEST(IncrementalModelSetBuilder, SmallModelsStayForLaterRunsAndOverlapsResolve) {
  auto model = std::make_unique<Model>();
  auto graph = std::make_unique<ViewGraph>();
  // 120 points rank the small scene's pairs first (score 103 against 80).
  const RingScene small =
      AddRingScene("s", 3, 120, 4, Eigen::Vector3d(0, 0, 0), model.get(), graph.get());
  const RingScene large =
      AddRingScene("l", 6, 80, 5, Eigen::Vector3d(50, 0, 0), model.get(), graph.get());
  const auto models = IncrementalModelSetBuilder(Options(kIncrementalModelEstimator))
                          .Build(std::move(model), std::move(graph));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(SortedIds(*models[0]),
            std::vector<uint32_t>(large.view_ids.begin(), large.view_ids.end()));
  EXPECT_EQ(SortedIds(*models[1]),
            std::vector<uint32_t>(small.view_ids.begin(), small.view_ids.end()));
}

// Three views with pose priors start every run the same way; the second
// time their model is taken out so the run can go on to the other scene
// (instead of starting from the same priors forever).
TEST(IncrementalModelSetBuilder, ARepeatingPosePriorStartIsTakenOut) {
  auto model = std::make_unique<Model>();
  auto graph = std::make_unique<ViewGraph>();
  const RingScene priors =
      AddRingScene("p", 3, 60, 6, Eigen::Vector3d(0, 0, 0), model.get(), graph.get());
  const RingScene plain =
      AddRingScene("q", 6, 80, 7, Eigen::Vector3d(50, 0, 0), model.get(), graph.get());
  for (size_t i = 0; i < priors.view_ids.size(); ++i) {
    ViewMetadata* m = model->MutableView(priors.view_ids[i])->MutableMetadata();
    m->position.is_known = true;
    m->orientation.is_known = true;
    priors.cameras[i].GetPosition(m->position.mean);
    priors.cameras[i].GetOrientationAsAngleAxis(m->orientation.mean);
    for (int k = 0; k < 3; ++k) {
      m->position.covariance[4 * k] = 1e-4;
      m->orientation.covariance[4 * k] = 1e-6;
    }
  }
  const auto models = IncrementalModelSetBuilder(Options(kIncrementalModelEstimator))
                          .Build(std::move(model), std::move(graph));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(SortedIds(*models[0]),
            std::vector<uint32_t>(plain.view_ids.begin(), plain.view_ids.end()));
  EXPECT_EQ(SortedIds(*models[1]),
            std::vector<uint32_t>(priors.view_ids.begin(), priors.view_ids.end()));
  EXPECT_LT(AlignedCentreError(priors, *models[1]), 0.02);
}

TEST(SequentialModelSetBuilder, TwoDisconnectedSequencesGiveTwoModelsInOrder) {
  TwoScenes s;
  auto builder = ModelSetBuilder::Create(Options(kSequentialModelEstimator));
  const std::vector<std::unique_ptr<Model>> models =
      builder->Build(std::move(s.model), std::move(s.graph));
  ExpectTwoModelsOfTheScenes(s, models);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(SortedIds(*models[0]).front(), s.a.view_ids[0]);
}

TEST(ModelSetBuilder, OneViewGivesNothing) {
  for (const int type : {kIncrementalModelEstimator, kSequentialModelEstimator}) {
    auto model = std::make_unique<Model>();
    const uint32_t id = model->AddView("only");
    auto graph = std::make_unique<ViewGraph>();
    graph->AddVertex(id);
    EXPECT_TRUE(
        ModelSetBuilder::Create(Options(type))->Build(std::move(model), std::move(graph)).empty())
        << type;
  }
}

// When every run fails, each drops the first capture of the rig; with
// fewer views left than a capture holds, the last views go and the loop
// ends instead of reaching past the model.
TEST(SequentialModelSetBuilder, FailedRunsDropCapturesButNeverMoreThanRemain) {
  for (const int num_views : {2, 4, 5, 7}) {
    auto model = std::make_unique<Model>();
    for (int i = 0; i < num_views; ++i) model->AddView("v" + std::to_string(i));
    ModelEstimatorOptions options = Options(kSequentialModelEstimator);
    options.sequential_camera_rig_size = 3;
    SequentialModelSetBuilder builder(options);
    EXPECT_TRUE(builder.Build(std::move(model), nullptr).empty()) << num_views;
  }
}

TEST(SequentialModelSetBuilder, TrimsToTheLastContinuousRunOfWholeCaptures) {
  struct Case {
    const char* name;
    std::vector<uint32_t> input_ids;  // every view of the input, any order
    std::vector<uint32_t> model_ids;  // the estimated model's views
    int rig_size;
    std::vector<uint32_t> want;
  } cases[] = {
      // Positions 4-9 left the model in earlier passes: 0-3 and 10-12 are
      // not adjacent in the input.
      {"noncontinuous",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {0, 1, 2, 3, 10, 11, 12},
       1,
       {10, 11, 12}},
      {"ids with gaps are adjacent by position", {3, 7, 20, 21}, {3, 7, 20}, 1, {3, 7, 20}},
      {"already continuous", {5, 6, 7}, {5, 6, 7}, 1, {5, 6, 7}},
      // Capture 6 (ids 12, 13) is incomplete.
      {"partial rig capture", {10, 11, 12, 13}, {10, 11, 12}, 2, {10, 11}},
      {"rig captures by id",
       {9, 10, 11, 12, 13, 14},
       {9, 10, 11, 12, 13, 14},
       3,
       {9, 10, 11, 12, 13, 14}},
      {"rig of three cut twice", {8, 9, 10, 11, 12}, {8, 9, 10, 11, 12}, 3, {9, 10, 11}},
      {"one view left alone", {1, 2}, {2}, 2, {2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sorted = c.input_ids;
    std::sort(sorted.begin(), sorted.end());
    std::map<uint32_t, int> positions;
    for (size_t i = 0; i < sorted.size(); ++i) positions[sorted[i]] = static_cast<int>(i);
    Model model(/*first_view_id=*/0, /*first_track_id=*/0);
    // Views get consecutive ids: add placeholders up to the largest wanted
    // id, then remove the ones the case does not hold.
    const uint32_t largest = *std::max_element(c.model_ids.begin(), c.model_ids.end());
    for (uint32_t id = 0; id <= largest; ++id)
      ASSERT_EQ(model.AddView("v" + std::to_string(id)), id);
    for (uint32_t id = 0; id <= largest; ++id) {
      if (std::find(c.model_ids.begin(), c.model_ids.end(), id) == c.model_ids.end()) {
        ASSERT_TRUE(model.RemoveView(id));
      }
    }
    TrimSequentialModel(positions, c.rig_size, &model);
    EXPECT_EQ(SortedIds(model), c.want) << c.name;
  }
  Model model;
  model.AddView("a");
  model.AddView("b");
  EXPECT_DEATH(TrimSequentialModel({{0, 0}}, 1, &model), "Map key not found: 1");
}

TEST(ModelSetBuilderDeathTest, CreateAndArguments) {
  EXPECT_NE(dynamic_cast<IncrementalModelSetBuilder*>(
                ModelSetBuilder::Create(Options(kIncrementalModelEstimator)).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<SequentialModelSetBuilder*>(
                ModelSetBuilder::Create(Options(kSequentialModelEstimator)).get()),
            nullptr);
  EXPECT_NE(ModelSetBuilder::Create(Options(kPosePriorBasedModelEstimator)), nullptr);
  EXPECT_DEATH(ModelSetBuilder::Create(Options(2)), "Unknown model estimator specified: 2");
  ModelEstimatorOptions options = Options(kSequentialModelEstimator);
  options.sequential_camera_rig_size = 0;
  EXPECT_DEATH(SequentialModelSetBuilder{options}, "sequential_camera_rig_size > 0");
  EXPECT_DEATH(IncrementalModelSetBuilder(Options(0)).Build(std::make_unique<Model>(), nullptr),
               "graph != nullptr");
  EXPECT_DEATH(SequentialModelSetBuilder(Options(3)).Build(nullptr, nullptr), "model != nullptr");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
