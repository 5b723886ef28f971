/*
 * Drives the tracker over a real model, view graph and scheduler, and compares its incremental
 * counts with a recount from the model's flags. Each fixture test builds the views and tracks, may
 * set flags in the model, and then starts the tracker, which reads those flags. The steps that
 * follow go mostly through the tracker, with the recount after many of them. Hand-made cases cover
 * the single transitions, and a long random run mixes them.
 */
#include "vision/sfm/estimation/model_change_tracker.h"

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// A model whose tracks are lists of view indices, a view graph with a
// vertex per view, a scheduler and a tracker over them. The counts are
// checked against a recount from the model's flags after each change.
class ModelChangeTrackerTest : public ::testing::Test {
 protected:
  // Tests name views and tracks by index; the ids the model hands out are stored in views_ and
  // tracks_ in the same order.
  void Build(int num_views, const std::vector<std::vector<int>>& tracks) {
    for (int v = 0; v < num_views; ++v) {
      views_.push_back(model_.AddView("v" + std::to_string(v)));
      // The graph gets vertices but no edges, which is enough because the tracker uses just the
      // vertex states.
      graph_.AddVertex(views_.back());
    }
    for (const auto& track : tracks) {
      std::vector<ImageFeature> features;
      for (const int v : track) features.push_back({"v" + std::to_string(v), 1.0f, 2.0f, 1.0f});
      tracks_.push_back(model_.AddTrack(features));
      // A fatal assertion in a helper leaves only the helper, so the calling test would still go
      // on.
      ASSERT_NE(tracks_.back(), kInvalidTrackId);
    }
  }
  // Separate from Build so that a test can set model flags in between and have the tracker pick
  // them up.
  void StartTracker() {
    scheduler_ = ViewScheduler::Create(ViewSchedulerOptions(), &graph_);
    tracker_ = std::make_unique<ModelChangeTracker>(&model_, scheduler_.get());
  }
  View* V(int i) { return model_.MutableView(views_[i]); }
  Track* T(int i) { return model_.MutableTrack(tracks_[i]); }
  const ViewState& S(int i) { return *graph_.GetVertexValue(views_[i]); }
  std::set<uint32_t> Ids(const std::unordered_set<uint32_t>& s) { return {s.begin(), s.end()}; }
  std::set<uint32_t> TrackIds(const std::vector<int>& indices) {
    std::set<uint32_t> ids;
    for (const int i : indices) ids.insert(tracks_[i]);
    return ids;
  }

  // Recounts from the model alone and compares with the tracker and the
  // scheduler's view states.
  void ExpectConsistent(const std::string& where) {
    SCOPED_TRACE(where);
    std::set<uint32_t> estimated_views, estimated_tracks;
    std::map<uint32_t, int> seeing;  // track -> estimated views observing it
    for (const uint32_t v : views_) {
      if (!model_.View(v)->IsEstimated()) continue;
      estimated_views.insert(v);
      const auto features = model_.View(v)->Features();
      // Unestimated views were skipped above, so this counts exactly the observations made by
      // estimated views.
      for (const ViewFeature& f : *features) ++seeing[f.track_id];
    }
    for (const uint32_t t : tracks_) {
      if (model_.Track(t)->IsEstimated()) {
        estimated_tracks.insert(t);
        EXPECT_GE(seeing[t], 2) << "estimated track " << t;
      }
      // A track no estimated view sees has no entry yet, and operator[] supplies the 0 to compare
      // with.
      EXPECT_EQ(tracker_->NumEstimatedViewsSeeingTrack(t), seeing[t]) << "track " << t;
    }
    EXPECT_EQ(Ids(tracker_->estimated_views()), estimated_views);
    EXPECT_EQ(Ids(tracker_->estimated_tracks()), estimated_tracks);
    // Modified tracks and views must be a subset of the estimated ones; being fewer is allowed.
    for (const uint32_t t : tracker_->modified_tracks()) EXPECT_EQ(estimated_tracks.count(t), 1u);
    for (const uint32_t v : tracker_->modified_views()) EXPECT_EQ(estimated_views.count(v), 1u);
    for (const uint32_t v : views_) {
      int visible = 0, potential = 0;
      const auto features = model_.View(v)->Features();
      for (const ViewFeature& f : *features) {
        // The view's own flag plays no part: an unestimated view also counts the estimated and
        // potential tracks it observes.
        if (model_.Track(f.track_id)->IsEstimated()) {
          ++visible;
        } else if (seeing[f.track_id] > 0) {
          ++potential;
        }
      }
      const ViewState& s = *graph_.GetVertexValue(v);
      EXPECT_EQ(s.num_visible_points, visible) << "view " << v;
      EXPECT_EQ(s.num_potential_points, potential) << "view " << v;
      EXPECT_EQ(s.is_estimated, estimated_views.count(v) == 1) << "view " << v;
    }
  }

  // Members are destroyed in reverse order, so the tracker goes before the scheduler, and both go
  // before the graph and model they point to.
  Model model_;
  ViewGraph graph_;
  std::vector<uint32_t> views_, tracks_;
  std::unique_ptr<ViewScheduler> scheduler_;
  std::unique_ptr<ModelChangeTracker> tracker_;
};

TEST_F(ModelChangeTrackerTest, ModelWithoutEstimatedViewsStartsEmpty) {
  Build(4, {{0, 1}, {1, 2}, {2, 3}});
  V(0)->MutableMetadata()->position.is_known = true;
  V(1)->MutableMetadata()->orientation.is_known = true;
  V(2)->MutableMetadata()->position.is_known = true;
  V(2)->MutableMetadata()->orientation.is_known = true;
  T(1)->SetEstimated(true);  // no estimated view sees it
  StartTracker();
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 0);
  EXPECT_EQ(tracker_->NumEstimatedViews(), 0);
  EXPECT_EQ(tracker_->NumModifiedTracks(), 0);
  EXPECT_EQ(tracker_->NumModifiedViews(), 0);
  EXPECT_EQ(tracker_->NumEstimatedSkeletalViews(), 0);
  // View 2 knows both position and orientation but adds one, so views 0, 1 and 2 give 3.
  EXPECT_EQ(tracker_->NumViewsWithExtrinsicsPriors(), 3);
  // Starting the tracker cleared the flag in the model itself, not just in its own sets.
  EXPECT_FALSE(T(1)->IsEstimated());
  ExpectConsistent("start");
}

TEST_F(ModelChangeTrackerTest, StartsFromTheModelsEstimatedFlags) {
  // t0 is seen by two estimated views, t1 by one, t2 by none.
  Build(4, {{0, 1, 2}, {1, 3}, {2, 3}, {0, 2}});
  // Flags are set directly on the model before the tracker exists, as if the model had been partly
  // estimated earlier.
  V(0)->SetEstimated(true);
  V(1)->SetEstimated(true);
  for (int t = 0; t < 3; ++t) T(t)->SetEstimated(true);
  graph_.AddVertex(99);  // a view the model lacks changes nothing
  StartTracker();
  EXPECT_EQ(Ids(tracker_->estimated_tracks()), TrackIds({0}));
  EXPECT_FALSE(T(1)->IsEstimated());
  EXPECT_FALSE(T(2)->IsEstimated());
  EXPECT_EQ(tracker_->NumEstimatedSkeletalViews(), 2);
  // Tracks found estimated at the start do not count as modified.
  EXPECT_EQ(tracker_->NumModifiedTracks(), 0);
  ExpectConsistent("start");
  EXPECT_EQ(S(2).num_visible_points, 1);    // t0
  EXPECT_EQ(S(2).num_potential_points, 1);  // t3 via v0
  EXPECT_EQ(S(3).num_potential_points, 1);  // t1 via v1

  // Reset rebuilds the same state from scratch.
  tracker_->SetViewEstimated(V(2));
  // Track t0 went from two estimated views to three and back to two, so it is still estimated when
  // the flags of v0 and v2 are put back.
  tracker_->SetViewUnestimated(V(0));
  // Writes the flags behind the tracker's back, which leaves its sets out of step until Reset
  // reads the model again.
  V(0)->SetEstimated(true);
  V(2)->SetEstimated(false);
  tracker_->Reset();
  EXPECT_EQ(Ids(tracker_->estimated_tracks()), TrackIds({0}));
  ExpectConsistent("reset");
}

TEST_F(ModelChangeTrackerTest, TrackStateTransitions) {
  Build(4, {{0, 1, 2}, {1, 2}, {2, 3}});
  StartTracker();

  tracker_->SetViewEstimated(V(0));  // t0 unconstrained -> potential
  // View 1 is not estimated yet but shares t0 with v0, so it gains a potential point as well.
  EXPECT_EQ(S(1).num_potential_points, 1);
  EXPECT_EQ(S(0).num_potential_points, 1);
  ExpectConsistent("v0");
  tracker_->SetViewEstimated(V(1));  // t1 potential too
  ExpectConsistent("v1");
  // Only v1 among the estimated views sees t1, and a track needs two.
  EXPECT_DEATH(tracker_->SetTrackEstimated(T(1)),
               "Cannot set track with insufficient Views as estimated.");
  tracker_->SetTrackEstimated(T(0));
  EXPECT_TRUE(T(0)->IsEstimated());
  EXPECT_EQ(Ids(tracker_->modified_tracks()), TrackIds({0}));
  EXPECT_EQ(S(2).num_visible_points, 1);  // unestimated views see it too
  ExpectConsistent("t0 estimated");
  EXPECT_DEATH(tracker_->SetTrackEstimated(T(0)), "is already estimated");
  EXPECT_DEATH(tracker_->SetViewEstimated(V(1)), "View .* is already estimated");

  // A view joining an estimated track marks it modified.
  tracker_->SetAllTracksAndViewsAsUnmodified();
  tracker_->SetViewEstimated(V(2));
  // Track t1 now has two estimated views as well, but it was never set estimated and so is not
  // reported as modified.
  EXPECT_EQ(Ids(tracker_->modified_tracks()), TrackIds({0}));
  EXPECT_EQ(tracker_->NumModifiedViews(), 1);
  ExpectConsistent("v2");

  // Two of three estimated views left: t0 stays estimated. One left:
  // potential, and every view of it trades a visible point for a potential.
  tracker_->SetViewUnestimated(V(2));
  // The count of t0 went from 3 to 2, which is still enough.
  EXPECT_TRUE(T(0)->IsEstimated());
  tracker_->SetViewUnestimated(V(1));
  EXPECT_FALSE(T(0)->IsEstimated());
  // Unestimating t0 also removed it from the modified tracks.
  EXPECT_EQ(tracker_->NumModifiedTracks(), 0);
  for (int v = 0; v < 3; ++v) {
    EXPECT_EQ(S(v).num_visible_points, 0) << v;
  }
  EXPECT_EQ(S(1).num_potential_points, 1);  // t0; t1 lost its last estimated view
  ExpectConsistent("v1, v2 unestimated");
  // The last estimated view gone: unconstrained everywhere.
  tracker_->SetViewUnestimated(V(0));
  // The count of t0 fell from 1 to 0, which takes the last potential point from views 0, 1 and 2;
  // view 3 had lost its own when v2 was unestimated.
  for (int v = 0; v < 4; ++v) EXPECT_EQ(S(v).num_potential_points, 0) << v;
  ExpectConsistent("none estimated");
  EXPECT_DEATH(tracker_->SetViewUnestimated(V(0)), "is already unestimated");
  EXPECT_DEATH(tracker_->SetTrackUnestimated(T(0)), "is already unestimated");
}

TEST_F(ModelChangeTrackerTest, RemovingObservationsKeepsCountsRight) {
  // t0: estimated, exactly two estimated views. t1: estimated, three.
  // t2: potential although two estimated views see it (never set estimated).
  Build(4, {{0, 1, 3}, {0, 1, 2}, {0, 1, 3}});
  StartTracker();
  // View 3 stays unestimated, so it shows how changes at other views reach a view that merely
  // observes the tracks.
  for (int v = 0; v < 3; ++v) tracker_->SetViewEstimated(V(v));
  tracker_->SetTrackEstimated(T(0));
  tracker_->SetTrackEstimated(T(1));
  ExpectConsistent("start");

  // The count of t0 drops from 2 to 1, so it becomes potential for v1 and v3, while v0 loses it
  // altogether.
  tracker_->RemoveTrackFromEstimatedView(views_[0], tracks_[0]);
  EXPECT_FALSE(T(0)->IsEstimated());
  EXPECT_FALSE(V(0)->IsTrackVisible(tracks_[0]));
  EXPECT_EQ(S(0).num_visible_points, 1);  // t1 only
  EXPECT_EQ(S(3).num_visible_points, 0);
  EXPECT_EQ(S(3).num_potential_points, 2);  // t0 and t2
  ExpectConsistent("t0 from v0");

  tracker_->RemoveTrackFromEstimatedView(views_[2], tracks_[1]);
  // Three estimated views saw t1 and two remain, so it keeps its state and v2 alone loses a point.
  EXPECT_TRUE(T(1)->IsEstimated());
  ExpectConsistent("t1 from v2");

  // The potential track leaves a view while another estimated view still
  // sees it: that view must not keep counting it.
  tracker_->RemoveTrackFromEstimatedView(views_[0], tracks_[2]);
  // The count of t2 went from 2 to 1, which changes no state and so updates no view; the separate
  // correction for v0 brings this to 0.
  EXPECT_EQ(S(0).num_potential_points, 0);
  ExpectConsistent("t2 from v0");
  // Now the count reaches 0: v3 loses its potential point through the change of state, and v1
  // through its own correction.
  tracker_->RemoveTrackFromEstimatedView(views_[1], tracks_[2]);
  ExpectConsistent("t2 from v1");

  EXPECT_DEATH(tracker_->RemoveTrackFromEstimatedView(views_[3], tracks_[0]),
               "View .* is not estimated");
  // The observation was removed above, so the model reports that there is nothing to remove.
  EXPECT_DEATH(tracker_->RemoveTrackFromEstimatedView(views_[0], tracks_[0]),
               "did not contain Track");
}

TEST_F(ModelChangeTrackerTest, FilterAndModifiedSets) {
  Build(3, {{0, 1}, {0, 1, 2}, {1, 2}});
  StartTracker();
  for (int v = 0; v < 3; ++v) tracker_->SetViewEstimated(V(v));
  // Works for all three tracks because each is seen by at least two of the estimated views.
  for (int t = 0; t < 3; ++t) tracker_->SetTrackEstimated(T(t));
  tracker_->SetAllTracksAndViewsAsUnmodified();
  // A filter that keeps everything returns 0 and leaves the estimated set alone.
  EXPECT_EQ(tracker_->FilterEstimatedTracks([](uint32_t) { return true; }), 0);
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 3);
  tracker_->SetEstimatedTracksAndViewsAsModified();
  EXPECT_EQ(tracker_->NumModifiedTracks(), 3);
  EXPECT_EQ(tracker_->NumModifiedViews(), 3);
  tracker_->SetAllTracksAndViewsAsUnmodified();
  // Clearing the modified sets must not touch the estimated ones, as the next two checks confirm.
  EXPECT_EQ(tracker_->NumModifiedTracks(), 0);
  EXPECT_EQ(tracker_->NumEstimatedTracks(), 3);
  EXPECT_EQ(tracker_->NumEstimatedViews(), 3);

  const uint32_t drop = tracks_[1];
  EXPECT_EQ(tracker_->FilterEstimatedTracks([drop](uint32_t t) { return t != drop; }), 1);
  // Three estimated views still see t1, so a filtered track returns to potential and could be set
  // estimated again.
  EXPECT_FALSE(T(1)->IsEstimated());
  ExpectConsistent("filtered");
}

TEST_F(ModelChangeTrackerTest, LeafViewsAreNotSkeletal) {
  Build(3, {{0, 1, 2}});
  StartTracker();
  // Set after the tracker has started, since the scheduler's Init makes each view skeletal again.
  graph_.MutableVertexValue(views_[1])->is_skeletal = false;
  tracker_->SetViewEstimated(V(0));
  tracker_->SetViewEstimated(V(1));
  // Both views are estimated, but v1 is a leaf and is left out of this count.
  EXPECT_EQ(tracker_->NumEstimatedSkeletalViews(), 1);
  // Removing v0 leaves v1 as the one estimated view, and the skeletal count falls to 0.
  tracker_->SetViewUnestimated(V(0));
  EXPECT_EQ(tracker_->NumEstimatedSkeletalViews(), 0);
}

TEST(ModelChangeTracker, NullPointersAreFatal) {
  Model model;
  ViewGraph graph;
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  // The message carries the name of the constructor parameter, which tells the two null cases
  // apart.
  EXPECT_DEATH(ModelChangeTracker(nullptr, scheduler.get()), "'model' Must be non NULL");
  EXPECT_DEATH(ModelChangeTracker(&model, nullptr), "'scheduler' Must be non NULL");
}

// Random changes of every kind on a larger model; after each one the
// counts must equal a recount from the model.
TEST_F(ModelChangeTrackerTest, RandomChangesKeepEveryCountRight) {
  // The fixed seed makes the generator yield the same numbers in each run, so a failing step can
  // be reproduced.
  std::mt19937 rng(7);
  const int num_views = 8;
  std::vector<std::vector<int>> tracks;
  for (int t = 0; t < 60; ++t) {
    std::vector<int> all(num_views);
    for (int v = 0; v < num_views; ++v) all[v] = v;
    std::shuffle(all.begin(), all.end(), rng);
    // Keeps 2 to 5 views of the shuffled list, so a track never names the same view twice.
    all.resize(2 + rng() % 4);
    tracks.push_back(all);
  }
  Build(num_views, tracks);
  StartTracker();
  auto pick = [&](const std::vector<uint32_t>& ids) { return ids[rng() % ids.size()]; };
  for (int step = 0; step < 400; ++step) {
    // Rebuilt from the model at each step, so the operation is picked among ids that meet its
    // precondition; breaking one would be fatal.
    std::vector<uint32_t> est_views, unest_views, promotable, est_tracks;
    for (const uint32_t v : views_) {
      (model_.View(v)->IsEstimated() ? est_views : unest_views).push_back(v);
    }
    for (const uint32_t t : tracks_) {
      if (model_.Track(t)->IsEstimated()) {
        est_tracks.push_back(t);
      } else if (tracker_->NumEstimatedViewsSeeingTrack(t) >= 2) {
        promotable.push_back(t);
      }
    }
    // If the chosen operation has nothing to work on, the step changes nothing and just repeats
    // the check.
    const int op = rng() % 5;
    if (op == 0 && !unest_views.empty()) {
      tracker_->SetViewEstimated(model_.MutableView(pick(unest_views)));
    } else if (op == 1 && est_views.size() > 2) {
      // Runs with at least three estimated views, so two or more remain and tracks can still be
      // promoted.
      tracker_->SetViewUnestimated(model_.MutableView(pick(est_views)));
    } else if (op == 2 && !promotable.empty()) {
      tracker_->SetTrackEstimated(model_.MutableTrack(pick(promotable)));
    } else if (op == 3 && !est_tracks.empty()) {
      tracker_->SetTrackUnestimated(model_.MutableTrack(pick(est_tracks)));
    } else if (op == 4 && !est_views.empty()) {
      const View* view = model_.View(pick(est_views));
      // The ids are copied because the removal changes the very features being read.
      std::vector<uint32_t> observed;
      const auto features = view->Features();
      for (const ViewFeature& f : *features) observed.push_back(f.track_id);
      if (!observed.empty()) tracker_->RemoveTrackFromEstimatedView(view->Id(), pick(observed));
    }
    ExpectConsistent("step " + std::to_string(step));
    // Stops at the first failing step, as later ones would repeat the same mismatch.
    if (HasFailure()) break;
  }
  // Makes sure the run ended with estimated tracks, so the comparisons were not all between empty
  // sets.
  EXPECT_GT(tracker_->NumEstimatedTracks(), 0);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
