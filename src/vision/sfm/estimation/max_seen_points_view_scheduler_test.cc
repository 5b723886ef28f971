/*
 * Checks the view scheduler and the choice of the initial pair on small hand-made graphs. Most
 * scheduler tests create it through the factory, feed it track counts and then read both the
 * proposed ids and the states in the graph. Some write a vertex state directly to reach a case
 * without the calls that would lead there; this must follow creation, which resets the states.
 * Expected numbers rest on the default options of 20 observations and 3 attempts.
 */
#include "vision/sfm/estimation/max_seen_points_view_scheduler.h"

#include <set>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "vision/sfm/estimation/initial_view_pair.h"

namespace vision {
namespace sfm {
namespace {

using Benefit = std::pair<int32_t, int32_t>;

// Views 1..n, each linked to the next; the states start as Init leaves them.
ViewGraph ChainGraph(int n) {
  ViewGraph graph;
  // Adding an edge also creates its two vertices. For n = 1 the loop does not run and the graph
  // stays empty.
  for (uint32_t v = 1; v < static_cast<uint32_t>(n); ++v) graph.AddEdge(v, v + 1, {});
  return graph;
}

TEST(MaxSeenPointsViewScheduler, EmptyGraphHasNoViewsToPropose) {
  ViewGraph graph;
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  EXPECT_EQ(scheduler->NextView(), kInvalidViewId);
  // With no pair found, InitialViewPair skips the spending step, which would otherwise stop on the
  // missing edge.
  EXPECT_EQ(scheduler->InitialViewPair(), std::make_pair(kInvalidViewId, kInvalidViewId));
  EXPECT_EQ(scheduler->GetViewGraph(), &graph);
}

TEST(MaxSeenPointsViewScheduler, InitResetsEveryViewState) {
  // View 2 gets a value other than the default in each field, so a field that Init left alone
  // would show up below.
  ViewGraph graph = ChainGraph(3);
  *graph.MutableVertexValue(2) = ViewState{true, 30, 7, 2, false};
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  for (uint32_t v : {1u, 2u, 3u}) {
    const ViewState& s = *graph.GetVertexValue(v);
    EXPECT_FALSE(s.is_estimated);
    EXPECT_EQ(s.num_visible_points, 0);
    EXPECT_EQ(s.num_potential_points, 0);
    EXPECT_EQ(s.num_attempts, 0);
    EXPECT_TRUE(s.is_skeletal);
  }
}

// Benefit: (attempts left + skeletal bonus, estimated tracks seen); (0, 0)
// for views that may not be proposed. Defaults: 20 observations, 3 attempts.
TEST(MaxSeenPointsViewScheduler, BenefitTable) {
  ViewGraph graph = ChainGraph(1);
  // Neither Init nor a matching vertex is needed, because GetViewBenefit reads just the options
  // and the state passed to it. The view id 0 used below is ignored.
  MaxSeenPointsViewScheduler scheduler(ViewSchedulerOptions(), &graph);
  struct Case {
    ViewState state;
    Benefit want;
  } cases[] = {
      {{false, 21, 0, 0, true}, {4, 21}},
      {{false, 500, 0, 0, false}, {3, 500}},
      {{false, 20, 0, 2, true}, {2, 20}},
      {{false, 19, 0, 0, true}, {0, 0}},   // too few observations
      {{false, 100, 0, 3, true}, {0, 0}},  // attempts used up
      {{true, 100, 0, 0, true}, {0, 0}},   // already estimated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduler.GetViewBenefit(0, c.state), c.want)
        << c.state.num_visible_points << " " << c.state.num_attempts;
  }
  // A skeletal view with few points outranks a leaf with many.
  EXPECT_LT(Benefit(3, 500), Benefit(4, 21));
}

// Candidate admission: a view enters the candidates only when its count of
// estimated tracks crosses the threshold upward while unestimated and with
// attempts left; NextView then proposes it.
TEST(MaxSeenPointsViewScheduler, CandidateAdmissionTable) {
  // The "already above" row goes from 25 to 30 without crossing 20. Its state was written behind
  // the scheduler's back, so the view was never admitted and is not proposed despite having enough
  // points.
  struct Case {
    const char* name;
    ViewState before;
    int num_estimated;
    bool proposed;
  } cases[] = {
      {"crosses upward", {false, 10, 0, 0, true}, 10, true},
      {"crosses exactly", {false, 19, 0, 0, true}, 1, true},
      {"stays below", {false, 10, 0, 0, true}, 9, false},
      {"already above", {false, 25, 0, 0, true}, 5, false},
      {"estimated", {true, 10, 0, 0, true}, 10, false},
      {"attempts used up", {false, 10, 0, 3, true}, 10, false},
  };
  for (const Case& c : cases) {
    ViewGraph graph = ChainGraph(2);
    // The state is written after Create, since Init would reset it to the default.
    auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
    *graph.MutableVertexValue(1) = c.before;
    scheduler->IncrementNumEstimatedTracksBy(1, c.num_estimated);
    EXPECT_EQ(graph.GetVertexValue(1)->num_visible_points,
              c.before.num_visible_points + c.num_estimated)
        << c.name;
    EXPECT_EQ(scheduler->NextView(), c.proposed ? 1u : kInvalidViewId) << c.name;
    // NextView itself charges the attempt, so the count grows by one exactly when the view was
    // proposed.
    EXPECT_EQ(graph.GetVertexValue(1)->num_attempts, c.before.num_attempts + (c.proposed ? 1 : 0))
        << c.name;
  }
}

TEST(MaxSeenPointsViewScheduler, TrackCountOperations) {
  ViewGraph graph = ChainGraph(2);
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  // The reference points into the graph, so the checks below read the current counts without
  // fetching the state again.
  const ViewState& s = *graph.GetVertexValue(2);
  scheduler->IncrementNumPotentialTracksBy(2, 30);
  EXPECT_EQ(std::make_pair(s.num_visible_points, s.num_potential_points), std::make_pair(0, 30));
  // Moves 25 of the 30 potential tracks: visible goes from 0 to 25 and potential from 30 to 5.
  // Crossing 20 also makes view 2 a candidate.
  scheduler->ChangeNumPotentialTracksToEstimatedBy(2, 25);
  EXPECT_EQ(std::make_pair(s.num_visible_points, s.num_potential_points), std::make_pair(25, 5));
  scheduler->IncrementNumEstimatedTracksBy(2, -4);
  EXPECT_EQ(std::make_pair(s.num_visible_points, s.num_potential_points), std::make_pair(21, 5));
  scheduler->IncrementNumTracksBy(2, 0, 0);
  EXPECT_EQ(std::make_pair(s.num_visible_points, s.num_potential_points), std::make_pair(21, 5));
  // A candidate stays one when its count falls again, but is not proposed.
  scheduler->IncrementNumEstimatedTracksBy(2, -5);
  // The count is now 21 - 5 = 16, so the benefit is (0, 0) and cannot beat the starting value,
  // although the view is still in the candidate set.
  EXPECT_EQ(scheduler->NextView(), kInvalidViewId);

  // Even two zero deltas look up the state first, so an unknown view is fatal. Death tests run
  // their statement in a child process, so the counts here stay at 16 visible and 5 potential.
  EXPECT_DEATH(scheduler->IncrementNumTracksBy(9, 0, 0), "View 9 is not in the ViewGraph.");
  // 16 - 17 gives -1, one below the lowest count allowed; the potential count in the next check
  // likewise goes from 5 to -1.
  EXPECT_DEATH(scheduler->IncrementNumEstimatedTracksBy(2, -17), "num_visible_points >= 0");
  EXPECT_DEATH(scheduler->IncrementNumPotentialTracksBy(2, -6), "num_potential_points >= 0");
  EXPECT_DEATH(scheduler->SetViewIsEstimated(9), "View 9 is not in the ViewGraph.");
  EXPECT_DEATH(MaxSeenPointsViewScheduler(ViewSchedulerOptions(), nullptr),
               "'graph' Must be non NULL");
}

TEST(MaxSeenPointsViewScheduler, ProposedViewsWaitUntilAViewIsEstimated) {
  ViewGraph graph = ChainGraph(3);
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  scheduler->IncrementNumEstimatedTracksBy(1, 30);
  scheduler->IncrementNumEstimatedTracksBy(2, 30);  // equal benefits
  // Both views have benefit (4, 30), so their order depends on the iteration of an unordered set.
  // Collecting the ids in a std::set makes the check independent of it.
  std::set<uint32_t> proposed;
  proposed.insert(scheduler->NextView());
  proposed.insert(scheduler->NextView());
  EXPECT_EQ(proposed, (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(scheduler->NextView(), kInvalidViewId);  // "No more candidates"

  // Any estimated view lets the failed ones be proposed again.
  scheduler->SetViewIsEstimated(3);
  // View 3 was never a candidate; setting it estimated matters here because it clears the tried
  // views.
  proposed.clear();
  proposed.insert(scheduler->NextView());
  proposed.insert(scheduler->NextView());
  EXPECT_EQ(proposed, (std::set<uint32_t>{1, 2}));
  // One attempt was charged in each of the two rounds.
  EXPECT_EQ(graph.GetVertexValue(1)->num_attempts, 2);
}

TEST(MaxSeenPointsViewScheduler, PrefersMoreAttemptsLeftThenMorePoints) {
  ViewGraph graph = ChainGraph(3);
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  scheduler->IncrementNumEstimatedTracksBy(1, 30);
  scheduler->IncrementNumEstimatedTracksBy(2, 50);
  EXPECT_EQ(scheduler->NextView(), 2u);  // (4, 50) beats (4, 30)
  scheduler->SetViewIsEstimated(3);
  // View 2 has used one attempt, so its first part is 3 - 1 + 1 = 3, while view 1 still has 4.
  // Attempts left are compared before points.
  EXPECT_EQ(scheduler->NextView(), 1u);  // (4, 30) beats (3, 50)
  // View 3 is already estimated, yet the call still clears the tried views, which the next
  // proposal relies on.
  scheduler->SetViewIsEstimated(3);
  EXPECT_EQ(scheduler->NextView(), 2u);  // (3, 50) beats (3, 30)
}

TEST(MaxSeenPointsViewScheduler, ViewIsProposedAtMostMaxAttemptsTimes) {
  ViewGraph graph = ChainGraph(2);
  auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
  // Reaching exactly 20 is enough for admission.
  scheduler->IncrementNumEstimatedTracksBy(1, 20);
  // The benefit falls from (4, 20) to (3, 20) and (2, 20); after the third proposal it is (0, 0).
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(scheduler->NextView(), 1u) << attempt;
    scheduler->SetViewIsEstimated(2);  // clears the tried views
  }
  // More points do not restore attempts: the view now sees 120 tracks and still may not be
  // proposed.
  scheduler->IncrementNumEstimatedTracksBy(1, 100);
  EXPECT_EQ(scheduler->NextView(), kInvalidViewId);
  EXPECT_EQ(graph.GetVertexValue(1)->num_attempts, 3);
}

// Estimated views leave the candidates; an unestimated view comes back when
// it still sees enough tracks and has attempts left.
TEST(MaxSeenPointsViewScheduler, EstimatedStateTransitions) {
  struct Case {
    const char* name;
    int visible;
    int attempts;
    bool proposed_after_unestimate;
  } cases[] = {
      {"enough points and attempts", 20, 1, true},
      {"too few points", 19, 1, false},
      {"attempts used up", 40, 3, false},
  };
  for (const Case& c : cases) {
    ViewGraph graph = ChainGraph(2);
    auto scheduler = ViewScheduler::Create(ViewSchedulerOptions(), &graph);
    scheduler->IncrementNumEstimatedTracksBy(1, 20);
    scheduler->SetViewIsEstimated(1);
    EXPECT_TRUE(graph.GetVertexValue(1)->is_estimated);
    // View 1 left the candidates when it was set estimated, and view 2 never saw enough tracks to
    // join them.
    EXPECT_EQ(scheduler->NextView(), kInvalidViewId) << c.name;
    ViewState* s = graph.MutableVertexValue(1);
    // Both fields are written directly, so the scheduler first sees the new values when the view
    // is set unestimated. The 20 and 19 rows test the threshold from both sides.
    s->num_visible_points = c.visible;
    s->num_attempts = c.attempts;
    scheduler->SetViewIsNotEstimated(1);
    EXPECT_FALSE(s->is_estimated);
    EXPECT_EQ(scheduler->NextView(), c.proposed_after_unestimate ? 1u : kInvalidViewId) << c.name;
    // Unestimating an unestimated view changes nothing.
    const ViewState before = *s;
    // Returns early because the view is not estimated, so no attempt is charged and no flag
    // changes.
    scheduler->SetViewIsNotEstimated(1);
    EXPECT_EQ(s->num_attempts, before.num_attempts);
    EXPECT_FALSE(s->is_estimated);
  }
}

TEST(InitialViewPair, ScoresByCountBelowThresholdAndByRatioAbove) {
  // In the first row, the 10 homography matches are raised to the floor of 40 before dividing. A
  // count of 100 scores at least 100 whatever its ratio: 100/10000 + 100 = 100.01 still beats 99.
  ViewSchedulerOptions options;  // 20, 100, 40 by default
  struct Case {
    const char* name;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, TwoViewInfo>> edges;
    std::pair<uint32_t, uint32_t> want;
  } cases[] = {
      // 150/40 + 100 = 103.75 beats 120/200 + 100 = 100.6.
      {"ratio decides", {{{1, 2}, {120, 200}}, {{3, 4}, {150, 10}}}, {3, 4}},
      {"any pair of 100 beats 99", {{{1, 2}, {99, 0}}, {{4, 3}, {100, 10000}}}, {3, 4}},
      {"count below 100", {{{1, 2}, {30, 0}}, {{2, 3}, {60, 5}}}, {2, 3}},
      {"too few 3D points", {{{1, 2}, {19, 0}}}, {kInvalidViewId, kInvalidViewId}},
      {"no edges", {}, {kInvalidViewId, kInvalidViewId}},
  };
  for (const Case& c : cases) {
    ViewGraph graph;
    // One row adds its edge as (4, 3) and expects {3, 4}, so the result must put the smaller id
    // first.
    for (const auto& e : c.edges) graph.AddEdge(e.first.first, e.first.second, e.second);
    EXPECT_EQ(InitialViewPairUsingFHRatio(options, graph), c.want) << c.name;
  }
}

TEST(InitialViewPair, SkipsEstimatedViews) {
  ViewGraph graph;
  graph.AddEdge(1, 2, {500, 10});
  graph.AddEdge(2, 3, {50, 10});
  // Rules out the pair (1, 2), which would win with 500 points against 50.
  graph.MutableVertexValue(1)->is_estimated = true;
  EXPECT_EQ(InitialViewPairUsingFHRatio(ViewSchedulerOptions(), graph), std::make_pair(2u, 3u));
  // View 3 now blocks the remaining edge, so each pair contains an estimated view.
  graph.MutableVertexValue(3)->is_estimated = true;
  EXPECT_EQ(InitialViewPairUsingFHRatio(ViewSchedulerOptions(), graph),
            std::make_pair(kInvalidViewId, kInvalidViewId));
}

TEST(InitialViewPair, SchedulerSpendsEachPair) {
  // With a minimum of 0 or below a spent pair (0 3D points) once qualified
  // again, and an estimator whose start kept failing asked for ever.
  for (const int32_t minimum : {20, 0, -5}) {
    ViewSchedulerOptions options;
    options.min_initial_pair_num_3d_points = minimum;
    ViewGraph graph;
    graph.AddEdge(1, 2, {150, 10});
    graph.AddEdge(2, 3, {30, 10});
    auto scheduler = ViewScheduler::Create(options, &graph);
    // The pair (1, 2) has 150 points and scores above 100; (2, 3) has 30 and scores by its count,
    // so it comes second.
    EXPECT_EQ(scheduler->InitialViewPair(), std::make_pair(1u, 2u)) << minimum;
    // The edge is read with its ends swapped, which shows that the spent value reached the one
    // undirected edge and kept its homography matches.
    EXPECT_EQ(graph.GetEdgeValue(2, 1)->num_3d_points, 0);
    EXPECT_EQ(graph.GetEdgeValue(2, 1)->num_homography_matches, 10);
    EXPECT_EQ(scheduler->InitialViewPair(), std::make_pair(2u, 3u)) << minimum;
    EXPECT_EQ(scheduler->InitialViewPair(), std::make_pair(kInvalidViewId, kInvalidViewId))
        << minimum;
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
