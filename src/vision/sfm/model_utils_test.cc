/*
 * Tests the model helpers on models small enough to work out by hand. ModelWithErrors plants
 * observations with known pixel distances for the error statistics; Chain joins consecutive views
 * by one track each, so removing a view shortens exactly the tracks beside it, which the pruning
 * and overlap tests count. The view-graph test instead sets how many tracks each pair of views
 * shares and compares the outcome with edge values chosen by hand. Ids are sorted before they are
 * compared, so the tests do not depend on iteration order.
 */
#include "vision/sfm/model_utils.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::LogCapture;

std::vector<uint32_t> SortedIds(const ContainerAdaptorBase<const uint32_t>& ids) {
  std::vector<uint32_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Name(uint32_t id) { return "v" + std::to_string(id); }

// The default camera (focal length 1, principal point (0.5, 0.5), at the
// origin looking along +z) sees the point (0, 0, 1, 1) at (0.5, 0.5): a
// feature at (0.5 + e, 0.5) is off by e.
Model ModelWithErrors(const std::vector<double>& errors) {
  Model model;
  for (double error : errors) {
    // A track needs at least two views, so a second view is added that stays unestimated and whose
    // observations therefore do not count.
    const uint32_t track_id =
        model.AddTrack({{"seen", static_cast<float>(0.5 + error), 0.5f, 1}, {"unestimated", 0, 0, 1}});
    Track* track = model.MutableTrack(track_id);
    track->SetEstimated(true);
    track->MutablePoint()[2] = 1;
    track->MutablePoint()[3] = 1;
  }
  if (!errors.empty()) model.MutableView(model.ViewIdForName("seen"))->SetEstimated(true);
  return model;
}

TEST(ReprojectionErrors, RmsAndDeciles) {
  struct Case {
    const char* name;
    std::vector<double> errors;
    double want_rms;
    std::vector<double> want_deciles;
  };
  // Five errors 1 to 5: the squares sum to 55, and 55 / 5 = 11. Eleven errors 0 to 10: 385 / 11 =
  // 35, and the ranks k * 10 / 10 are 1 to 10, so the smallest error, 0, is not among the deciles.
  const Case cases[] = {
      {"none", {}, 0, std::vector<double>(10, 0)},
      {"one", {0.25}, 0.25, std::vector<double>(10, 0.25)},
      {"five, shuffled", {3, 5, 1, 4, 2}, std::sqrt(11.0), {1, 1, 2, 2, 3, 3, 3, 4, 4, 5}},
      {"eleven", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, std::sqrt(35.0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    const Model model = ModelWithErrors(c.errors);
    std::vector<double> errors = GetReprojectionErrors(model);
    std::sort(errors.begin(), errors.end());
    std::vector<double> want = c.errors;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(errors.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(errors[i], want[i], 1e-6) << c.name;
    EXPECT_NEAR(GetReprojectionErrorRMS(model), c.want_rms, 1e-6) << c.name;
    const std::vector<double> deciles = GetReprojectionErrorPercentiles(model);
    ASSERT_EQ(deciles.size(), 10u);
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(deciles[k], c.want_deciles[k], 1e-6) << c.name << k;
    double rms = -1;
    // Starts with a stray value, so ten entries afterwards show that the list is replaced and not
    // appended to.
    std::vector<double> both = {7};
    GetReprojectionErrorRMSAndPercentiles(model, &rms, &both);
    EXPECT_NEAR(rms, c.want_rms, 1e-6) << c.name;
    EXPECT_EQ(both.size(), 10u);
    GetReprojectionErrorRMSAndPercentiles(model, nullptr, nullptr);
  }
}

TEST(ReprojectionErrors, OnlyEstimatedTracksInEstimatedViewsCount) {
  Model model = ModelWithErrors({1, 2});
  // Leaves track 1 as the one that counts; unmarking the view then leaves nothing, and the RMS
  // must be 0 without a division by zero.
  model.MutableTrack(0)->SetEstimated(false);
  EXPECT_EQ(GetReprojectionErrors(model).size(), 1u);
  model.MutableView(model.ViewIdForName("seen"))->SetEstimated(false);
  EXPECT_TRUE(GetReprojectionErrors(model).empty());
  EXPECT_EQ(GetReprojectionErrorRMS(model), 0);
}

TEST(ReprojectionErrors, PointsBehindTheCameraCount) {
  Model model = ModelWithErrors({0});
  double* point = model.MutableTrack(0)->MutablePoint();
  point[0] = 1;
  point[2] = -1;  // projects to x/z = -1, one pixel left of the feature's 0.5 - 0.5
  // The point lands at -1 + 0.5 = -0.5 in x, the feature is at 0.5, and the distance of 1 must be
  // reported although z is negative.
  const std::vector<double> errors = GetReprojectionErrors(model);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NEAR(errors[0], 1, 1e-12);
}

// Views with the given ids (named "v<id>"), a track between each pair of
// neighbours in the list, everything estimated.
std::unique_ptr<Model> Chain(std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  // The list must not be empty. The view counter starts at the smallest id, and since AddView
  // takes its ids from the counter, the whole range is added and the unwanted views are removed
  // again: for {0, 1, 30}, 31 are added and 2 to 29 removed.
  auto model = std::make_unique<Model>(ids.front(), 0);
  for (uint32_t id = ids.front(); id <= ids.back(); ++id) EXPECT_EQ(model->AddView(Name(id)), id);
  for (uint32_t id = ids.front(); id <= ids.back(); ++id) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) model->RemoveView(id);
  }
  // Track ids count from 0, so track i joins the i-th and the next view; n views get n - 1 tracks.
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    model->AddTrack({{Name(ids[i]), 0, 0, 1}, {Name(ids[i + 1]), 0, 0, 1}});
  }
  for (uint32_t id : SortedIds(*model->ViewIds())) model->MutableView(id)->SetEstimated(true);
  for (uint32_t id : SortedIds(*model->TrackIds())) model->MutableTrack(id)->SetEstimated(true);
  return model;
}

TEST(Pruning, RemovesWhatIsNotEstimated) {
  // a-b-c chain; b unestimated: b goes, and both tracks are left with one view.
  std::unique_ptr<Model> model = Chain({0, 1, 2});
  model->MutableView(1)->SetEstimated(false);
  EXPECT_EQ(RemoveUnestimatedViews(model.get()), 1);
  EXPECT_EQ(SortedIds(*model->ViewIds()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(model->NumTracks(), 0);
  EXPECT_EQ(RemoveUnestimatedViews(model.get()), 0);

  model = Chain({0, 1, 2});
  model->MutableTrack(0)->SetEstimated(false);
  EXPECT_EQ(RemoveUnestimatedTracks(model.get()), 1);
  EXPECT_EQ(SortedIds(*model->TrackIds()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(model->View(0)->NumFeatures(), 0);

  model = Chain({0, 1, 2, 3});
  EXPECT_EQ(RemoveEstimatedSubmodel(model.get()), 4);
  EXPECT_EQ(model->NumViews(), 0);
  EXPECT_EQ(model->NumTracks(), 0);

  // Views 0 and 1 unestimated: they and the track between them remain, unestimated.
  model = Chain({0, 1, 2, 3});
  model->MutableView(0)->SetEstimated(false);
  model->MutableView(1)->SetEstimated(false);
  // Views 2 and 3 go. Track 1 is left with view 1 alone and track 2 with none, so both are
  // removed, and track 0 loses its estimated mark.
  EXPECT_EQ(RemoveEstimatedSubmodel(model.get()), 2);
  EXPECT_EQ(SortedIds(*model->ViewIds()), (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(model->NumTracks(), 1);
  EXPECT_FALSE(model->Track(0)->IsEstimated());
}

TEST(Pruning, ExtractEstimatedSubmodelLeavesItsArgument) {
  std::unique_ptr<Model> model = Chain({0, 1, 2, 3});
  model->MutableView(3)->SetEstimated(false);
  model->MutableTrack(0)->SetEstimated(false);
  const std::unique_ptr<Model> estimated = ExtractEstimatedSubmodel(*model);
  EXPECT_EQ(SortedIds(*estimated->ViewIds()), (std::vector<uint32_t>{0, 1, 2}));
  // Track 0 was unestimated, and track 2 fell to one view when view 3 went.
  EXPECT_EQ(SortedIds(*estimated->TrackIds()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(model->NumViews(), 4);
  EXPECT_EQ(model->NumTracks(), 3);
  EXPECT_EQ(estimated->AddView("new"), 4u);  // counters copied
}

TEST(NonOverlappingModels, LargestFirstAndSharedViewsRemoved) {
  std::vector<std::unique_ptr<Model>> models;
  models.push_back(Chain({0, 1, 30}));            // shares 0, 1: deleted
  models.push_back(Chain({8, 9, 20, 21}));        // shares 8, 9: keeps 20, 21
  models.push_back(Chain({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  LogCapture log(google::GLOG_INFO);
  // The ten-view model is taken first. The four-view one loses 8 and 9, and with them the tracks
  // 8-9 and 9-20, keeping 20-21; the three-view one would keep just view 30 and is deleted.
  FindLargestNonOverlappingModels(&models);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]->NumViews(), 10);
  EXPECT_EQ(models[0]->NumTracks(), 9);
  EXPECT_EQ(SortedIds(*models[1]->ViewIds()), (std::vector<uint32_t>{20, 21}));
  EXPECT_EQ(models[1]->NumTracks(), 1);
  EXPECT_TRUE(log.Contains("1 out of 3 redundant models are discarded."));
}

TEST(NonOverlappingModels, DisjointModelsAreOnlyReordered) {
  std::vector<std::unique_ptr<Model>> models;
  models.push_back(Chain({0, 1}));
  models.push_back(Chain({5, 6, 7}));
  models.push_back(Chain({2, 3}));
  models[2]->AddTrack({{"v2", 1, 1, 1}, {"v3", 1, 1, 1}});  // more tracks than {0, 1}
  LogCapture log;
  FindLargestNonOverlappingModels(&models);
  ASSERT_EQ(models.size(), 3u);
  // Expected order is {5, 6, 7}, then {2, 3}, which wins the tie in views by two tracks to one,
  // then {0, 1}.
  EXPECT_EQ(models[0]->NumViews(), 3);
  EXPECT_EQ(models[1]->NumTracks(), 2);
  EXPECT_FALSE(log.Contains("redundant"));

  std::vector<std::unique_ptr<Model>> one;
  one.push_back(Chain({0, 1}));
  FindLargestNonOverlappingModels(&one);
  EXPECT_EQ(one.size(), 1u);
}

TEST(ViewGraph, EdgesFollowTheTracksTheirViewsShare) {
  Model model;
  for (const char* name : {"a", "b", "c", "d"}) model.AddView(name);
  auto share = [&model](const char* x, const char* y, int n) {
    for (int i = 0; i < n; ++i) model.AddTrack({{x, 0, 0, 1}, {y, 0, 0, 1}});
  };
  share("a", "b", 50);
  share("a", "c", 2);
  share("b", "d", 5);
  UndirectedGraph<uint32_t, ViewState, TwoViewInfo> graph;
  graph.AddEdge(0, 1, {100, 40});  // 50 shared: scaled to 50 and 20
  // The larger id is given first, to show that the ends may come in either order.
  graph.AddEdge(2, 0, {3, 10});    // 2 shared: 2 and 6 (10 · 2/3 truncated)
  graph.AddEdge(1, 2, {5, 5});     // nothing shared: removed
  graph.AddEdge(0, 9, {5, 5});     // view 9 is not in the model: removed
  graph.AddEdge(1, 3, {3, 7});     // 5 shared, not below 3: kept as it is
  EXPECT_EQ(UpdateEdgesInViewGraph(model, &graph), 2);
  struct Want {
    uint32_t a, b;
    bool present;
    int points, homographies;
  };
  for (const Want& w : {Want{0, 1, true, 50, 20}, Want{0, 2, true, 2, 6}, Want{1, 2, false, 0, 0},
                        Want{0, 9, false, 0, 0}, Want{1, 3, true, 3, 7}}) {
    // Each edge is looked up from both ends and must give the same value; the ASSERT stops before
    // a null value is read.
    for (const auto& ends : {std::make_pair(w.a, w.b), std::make_pair(w.b, w.a)}) {
      const TwoViewInfo* info = graph.GetEdgeValue(ends.first, ends.second);
      ASSERT_EQ(info != nullptr, w.present) << ends.first << "-" << ends.second;
      if (!w.present) continue;
      EXPECT_EQ(info->num_3d_points, w.points) << ends.first << "-" << ends.second;
      EXPECT_EQ(info->num_homography_matches, w.homographies) << ends.first << "-" << ends.second;
    }
  }
  // The two edges are gone and the lowered counts equal what is shared, so a second run removes
  // nothing.
  EXPECT_EQ(UpdateEdgesInViewGraph(model, &graph), 0);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
