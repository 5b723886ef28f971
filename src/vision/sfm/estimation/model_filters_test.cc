// The filters that clean a model between bundle adjustments, and the track
// estimation of a newly estimated view.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/model_change_tracker.h"
#include "vision/sfm/estimation/model_estimator_common.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::MakeCamera;
using testing_util::ProjectPoint;

// Views looking down +z from the given centres, all estimated, each a
// vertex of the view graph; tracks observe a point with chosen pixel
// offsets per view.
class ModelFiltersTest : public ::testing::Test {
 protected:
  void AddViews(const std::vector<Eigen::Vector3d>& centres) {
    for (const Eigen::Vector3d& c : centres) {
      const std::string name = "v" + std::to_string(views_.size());
      const uint32_t id = model_.AddView(name);
      *model_.MutableView(id)->MutableCamera() = MakeCamera(c, Eigen::Vector3d::Zero());
      model_.MutableView(id)->SetEstimated(true);
      graph_.AddVertex(id);
      views_.push_back(id);
    }
  }
  // A track at `point` seen by `views`, observed `offsets[i]` pixels off in
  // view i (y only, across the baselines); its point is set and it is
  // marked estimated.
  uint32_t AddTrack(const Eigen::Vector3d& point, const std::vector<int>& views,
                    const std::vector<double>& offsets, bool estimated = true) {
    std::vector<ImageFeature> features;
    for (size_t i = 0; i < views.size(); ++i) {
      const Eigen::Vector2d pixel = ProjectPoint(model_.View(views_[views[i]])->Camera(), point);
      features.push_back({"v" + std::to_string(views[i]), static_cast<float>(pixel.x()),
                          static_cast<float>(pixel.y() + (i < offsets.size() ? offsets[i] : 0)),
                          1.0f});
    }
    const uint32_t id = model_.AddTrack(features);
    double* p = model_.MutableTrack(id)->MutablePoint();
    p[0] = point.x();
    p[1] = point.y();
    p[2] = point.z();
    p[3] = 1.0;
    model_.MutableTrack(id)->SetEstimated(estimated);
    return id;
  }
  void StartTracker() {
    scheduler_ = ViewScheduler::Create(ViewSchedulerOptions(), &graph_);
    tracker_ = std::make_unique<ModelChangeTracker>(&model_, scheduler_.get());
  }
  int NumViews(uint32_t track) { return model_.Track(track)->NumViews(); }
  const ViewState& S(int i) { return *graph_.GetVertexValue(views_[i]); }

  Model model_;
  ViewGraph graph_;
  std::vector<uint32_t> views_;
  std::unique_ptr<ViewScheduler> scheduler_;
  std::unique_ptr<ModelChangeTracker> tracker_;
};

TEST_F(ModelFiltersTest, OutliersLeaveTracksAndWeakTracksAreUnestimated) {
  AddViews({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  model_.MutableView(views_[3])->SetEstimated(false);
  const Eigen::Vector3d p(0.5, 0.2, 10);
  const uint32_t good_two = AddTrack(p, {0, 1, 2}, {0, 0.5, 10});
  const uint32_t one_left = AddTrack(p, {0, 1, 2}, {0, 8, -9});
  // An unestimated view's observation is not judged, however far off.
  const uint32_t unjudged = AddTrack(p, {0, 1, 3}, {0, 0, 50});
  RemoveOutliersFromTracks({good_two, one_left, unjudged}, 4.0, &model_);
  EXPECT_EQ(NumViews(good_two), 2);
  EXPECT_FALSE(model_.View(views_[2])->IsTrackVisible(good_two));
  EXPECT_TRUE(model_.Track(good_two)->IsEstimated());
  EXPECT_EQ(NumViews(one_left), 1);
  EXPECT_FALSE(model_.Track(one_left)->IsEstimated());
  EXPECT_EQ(NumViews(unjudged), 3);
  EXPECT_TRUE(model_.Track(unjudged)->IsEstimated());

  EXPECT_DEATH(RemoveOutliersFromTracks({one_left}, 4.0, &model_), "IsEstimated");
  EXPECT_DEATH(RemoveOutliersFromTracks({12345}, 4.0, &model_), "Must be non NULL");
}

TEST_F(ModelFiltersTest, ModifiedTrackOutliersGoThroughTheTracker) {
  AddViews({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  model_.MutableView(views_[0])->SetEstimated(false);
  const Eigen::Vector3d p(0.5, 0.2, 10);
  const uint32_t modified = AddTrack(p, {0, 1, 2}, {0, 0, 10});
  const uint32_t demoted = AddTrack(p, {0, 1, 2}, {0, 30, -30});
  const uint32_t unmodified = AddTrack(p, {1, 2}, {0, 10});
  StartTracker();
  // v0 joins: its estimated tracks are the modified ones.
  tracker_->SetViewEstimated(model_.MutableView(views_[0]));
  ASSERT_EQ(tracker_->NumModifiedTracks(), 2);

  RemoveOutliersFromModifiedTracks(4.0, &model_, tracker_.get());
  EXPECT_EQ(NumViews(modified), 2);
  EXPECT_TRUE(model_.Track(modified)->IsEstimated());
  EXPECT_EQ(NumViews(demoted), 1);
  EXPECT_FALSE(model_.Track(demoted)->IsEstimated());
  EXPECT_EQ(NumViews(unmodified), 2);  // not judged
  EXPECT_TRUE(model_.Track(unmodified)->IsEstimated());
  // Every count followed the removals.
  EXPECT_EQ(S(0).num_visible_points, 1);
  EXPECT_EQ(S(0).num_potential_points, 1);
  EXPECT_EQ(S(1).num_visible_points, 2);
  EXPECT_EQ(S(1).num_potential_points, 0);
  EXPECT_EQ(S(2).num_visible_points, 1);
  EXPECT_EQ(S(2).num_potential_points, 0);
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 2);
  EXPECT_EQ(tracker_->NumEstimatedViewsSeeingTrack(demoted), 1);
  EXPECT_DEATH(RemoveOutliersFromModifiedTracks(4.0, &model_, nullptr), "change_tracker");
}

TEST_F(ModelFiltersTest, NarrowBaselineTracksAreUnestimated) {
  // 1 cm apart at 10 m: about 0.06 degrees. 2 m apart: about 11 degrees.
  AddViews({{0, 0, 0}, {0.01, 0, 0}, {2, 0, 0}});
  const Eigen::Vector3d p(1, 0, 10);
  const uint32_t narrow = AddTrack(p, {0, 1}, {});
  const uint32_t wide = AddTrack(p, {0, 2}, {});
  const uint32_t all = AddTrack(p, {0, 1, 2}, {});
  StartTracker();
  MarkNarrowBaselinePointsAsUnestimated(1.0, &model_, tracker_.get());
  EXPECT_FALSE(model_.Track(narrow)->IsEstimated());
  EXPECT_TRUE(model_.Track(wide)->IsEstimated());
  EXPECT_TRUE(model_.Track(all)->IsEstimated());
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 2);
}

TEST_F(ModelFiltersTest, UnderconstrainedViewsAreRemovedUntilStable) {
  // v0 sees 3 estimated tracks (all shared with v1); v1 sees 4 and keeps
  // one after v0 goes; v2 keeps 5 after v1 goes.
  AddViews({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  const Eigen::Vector3d p(1, 0, 10);
  for (int i = 0; i < 3; ++i) AddTrack(p, {0, 1}, {});
  AddTrack(p, {1, 2}, {});
  for (int i = 0; i < 5; ++i) AddTrack(p, {2, 3}, {});
  StartTracker();
  EXPECT_EQ(S(1).num_visible_points, 4);
  EXPECT_EQ(MarkUnderconstrainedTracksAndViewsAsUnestimated(graph_, &model_, tracker_.get()), 2);
  EXPECT_FALSE(model_.View(views_[0])->IsEstimated());
  EXPECT_FALSE(model_.View(views_[1])->IsEstimated());
  EXPECT_TRUE(model_.View(views_[2])->IsEstimated());
  EXPECT_EQ(S(2).num_visible_points, 5);
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 5);
  EXPECT_EQ(MarkUnderconstrainedTracksAndViewsAsUnestimated(graph_, &model_, tracker_.get()), 0);
}

// Neighbours of the new view become leaves when they see enough estimated
// tracks and have few potential points left. Defaults: 20 observations,
// 500 points, ratio 2.
TEST(MarkNeighborViewsWithFewPotentialPointsAsLeaf, Table) {
  struct Case {
    const char* name;
    ViewState neighbour;
    TwoViewInfo edge;
    bool leaf;
  } cases[] = {
      {"40 remaining for 20 visible", {false, 20, 40, 0, true}, {0, 0}, true},
      {"41 remaining for 20 visible", {false, 20, 41, 0, true}, {0, 0}, false},
      {"homography surplus discounted", {false, 20, 60, 0, true}, {10, 30}, true},
      {"3D points above homography", {false, 20, 41, 0, true}, {30, 10}, false},
      {"too few visible", {false, 19, 0, 0, true}, {0, 0}, false},
      {"estimated", {true, 50, 0, 0, true}, {0, 0}, false},
      {"more than 500 remaining", {false, 300, 501, 0, true}, {0, 0}, false},
      {"500 remaining", {false, 300, 500, 0, true}, {0, 0}, true},
  };
  for (const Case& c : cases) {
    ViewGraph graph;
    graph.AddEdge(1, 2, c.edge);
    *graph.MutableVertexValue(2) = c.neighbour;
    MarkNeighborViewsWithFewPotentialPointsAsLeaf(ModelEstimatorOptions(), 1, &graph);
    EXPECT_EQ(graph.GetVertexValue(2)->is_skeletal, !c.leaf) << c.name;
    EXPECT_TRUE(graph.GetVertexValue(1)->is_skeletal) << c.name;
  }
}

TEST_F(ModelFiltersTest, TracksOfANewViewAreEstimatedThroughTheTracker) {
  AddViews({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  model_.MutableView(views_[2])->SetEstimated(false);
  model_.MutableView(views_[3])->SetEstimated(false);
  const Eigen::Vector3d p(1, 0.5, 10);
  const uint32_t good = AddTrack(p, {0, 1, 2}, {}, false);
  const uint32_t bad = AddTrack(p, {1, 2}, {0, 20}, false);
  const uint32_t one_view = AddTrack(p, {2, 3}, {}, false);
  const uint32_t done = AddTrack(p, {0, 2}, {});
  StartTracker();
  EXPECT_FALSE(model_.Track(done)->IsEstimated());  // one estimated view only
  tracker_->SetViewEstimated(model_.MutableView(views_[2]));
  tracker_->SetAllTracksAndViewsAsUnmodified();

  EstimateTrackOptions options;
  const EstimateTrackStatistics stats =
      EstimateTracksForView(options, *model_.View(views_[2]), &model_, tracker_.get());
  EXPECT_EQ(stats.num_tracks, 3);  // good, bad, done; one_view is not tried
  EXPECT_EQ(stats.num_estimated_tracks, 2);
  EXPECT_EQ(stats.num_reprojection_failures, 1);
  EXPECT_TRUE(model_.Track(good)->IsEstimated());
  EXPECT_TRUE(model_.Track(done)->IsEstimated());
  EXPECT_FALSE(model_.Track(bad)->IsEstimated());
  EXPECT_FALSE(model_.Track(one_view)->IsEstimated());
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 2);
  EXPECT_EQ(tracker_->NumModifiedTracks(), 2);
  EXPECT_EQ(S(2).num_visible_points, 2);
  EXPECT_EQ(S(2).num_potential_points, 2);  // bad, one_view
  EXPECT_EQ(S(3).num_potential_points, 1);

  // Nothing left to estimate: a second pass tries only the failed track.
  const EstimateTrackStatistics again =
      EstimateTracksForView(options, *model_.View(views_[2]), &model_, tracker_.get());
  EXPECT_EQ(again.num_tracks, 1);
  EXPECT_EQ(again.num_estimated_tracks, 0);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
