/*
 * Chooses which view to estimate next from per-view states kept in the view graph. Changes of the
 * track counts admit a view to a candidate set, and the proposal step scans that set for the
 * greatest benefit, skipping views already tried. Setting a view estimated empties the tried set,
 * which gives failed views another turn. Counts, flags and attempts live in the graph while the
 * two sets live in the scheduler, so initialisation must reset both together.
 */
#include "vision/sfm/estimation/max_seen_points_view_scheduler.h"

#include <memory>
#include <vector>

#include "glog/logging.h"
#include "vision/sfm/estimation/initial_view_pair.h"

namespace vision {
namespace sfm {

std::unique_ptr<ViewScheduler> ViewScheduler::Create(const ViewSchedulerOptions& options,
                                                     ViewGraph* graph) {
  auto scheduler = std::make_unique<MaxSeenPointsViewScheduler>(options, graph);
  scheduler->Init();
  return scheduler;
}

MaxSeenPointsViewScheduler::MaxSeenPointsViewScheduler(const ViewSchedulerOptions& options,
                                                       ViewGraph* graph)
    : options_(options), view_graph_(CHECK_NOTNULL(graph)) {}

ViewState* MaxSeenPointsViewScheduler::MutableState(uint32_t view_id) {
  ViewState* state = view_graph_->MutableVertexValue(view_id);
  CHECK(state != nullptr) << "View " << view_id << " is not in the ViewGraph.";
  return state;
}

// Resets the vertices and both sets but leaves the edges alone, so a pair spent by InitialViewPair
// stays spent.
void MaxSeenPointsViewScheduler::Init() {
  std::vector<uint32_t> ids;
  view_graph_->GetVertexIds(&ids);
  for (const uint32_t id : ids) *view_graph_->MutableVertexValue(id) = ViewState();
  candidate_views_.clear();
  tried_views_.clear();
}

std::pair<uint32_t, uint32_t> MaxSeenPointsViewScheduler::InitialViewPair() {
  const std::pair<uint32_t, uint32_t> pair = InitialViewPairUsingFHRatio(options_, *view_graph_);
  if (pair.first != kInvalidViewId && pair.second != kInvalidViewId) {
    // Spend the pair: a later call (after this start failed) moves on.
    const TwoViewInfo* info = view_graph_->GetEdgeValue(pair.first, pair.second);
    CHECK(info != nullptr);
    TwoViewInfo spent = *info;
    // The copy keeps the other edge data, such as the homography matches, and loses just its 3D
    // points.
    spent.num_3d_points = 0;
    view_graph_->AddEdge(pair.first, pair.second, spent);
  }
  return pair;
}

std::pair<int32_t, int32_t> MaxSeenPointsViewScheduler::GetViewBenefit(
    uint32_t /*view_id*/, const ViewState& state) const {
  if (state.is_estimated || state.num_attempts >= options_.max_view_estimation_attempts ||
      state.num_visible_points < options_.min_view_observations) {
    return {0, 0};
  }
  // With 3 attempts allowed, a skeletal view tried once gets 3 - 1 + 1 = 3. The first part is at
  // least 1 here, so an eligible view beats (0, 0).
  return {options_.max_view_estimation_attempts - state.num_attempts + (state.is_skeletal ? 1 : 0),
          state.num_visible_points};
}

uint32_t MaxSeenPointsViewScheduler::NextView() {
  if (candidate_views_.empty()) return kInvalidViewId;
  // The strict comparison with (0, 0) keeps ineligible candidates from winning. Ties go to
  // whichever view the unordered set yields first.
  std::pair<int32_t, int32_t> best_benefit(0, 0);
  uint32_t best_view = kInvalidViewId;
  for (const uint32_t view_id : candidate_views_) {
    if (tried_views_.count(view_id) > 0) continue;
    const std::pair<int32_t, int32_t> benefit = GetViewBenefit(view_id, *MutableState(view_id));
    if (best_benefit < benefit) {
      best_benefit = benefit;
      best_view = view_id;
    }
  }
  if (best_view == kInvalidViewId) {
    LOG(INFO) << "No more candidates for NextView";
    return kInvalidViewId;
  }
  tried_views_.insert(best_view);
  // The attempt is charged on proposal, so the caller need not report a failure.
  ++MutableState(best_view)->num_attempts;
  return best_view;
}

void MaxSeenPointsViewScheduler::SetViewIsEstimated(uint32_t view_id) {
  ViewState* state = MutableState(view_id);
  // Runs even if the view was already estimated, so a repeated call also frees the tried views.
  tried_views_.clear();
  if (!state->is_estimated) {
    candidate_views_.erase(view_id);
    state->is_estimated = true;
  }
}

void MaxSeenPointsViewScheduler::SetViewIsNotEstimated(uint32_t view_id) {
  ViewState* state = MutableState(view_id);
  if (!state->is_estimated) return;
  // Admission otherwise needs an upward crossing of the threshold, which a view already above it
  // would not make again.
  if (state->num_visible_points >= options_.min_view_observations &&
      state->num_attempts < options_.max_view_estimation_attempts) {
    candidate_views_.insert(view_id);
  }
  state->is_estimated = false;
}

void MaxSeenPointsViewScheduler::IncrementNumTracksBy(uint32_t view_id, int num_estimated,
                                                      int num_potential) {
  ViewState* state = MutableState(view_id);
  if (num_estimated != 0) {
    UpdateNumEstimatedTracksAndCandidateViews(view_id, state->num_visible_points + num_estimated,
                                              state);
    CHECK_GE(state->num_visible_points, 0);
  }
  if (num_potential != 0) {
    state->num_potential_points += num_potential;
    CHECK_GE(state->num_potential_points, 0);
  }
}

void MaxSeenPointsViewScheduler::UpdateNumEstimatedTracksAndCandidateViews(uint32_t view_id,
                                                                           int num_visible_points,
                                                                           ViewState* state) {
  // Compares the old count with the new one, so the count must be stored afterwards. With a
  // threshold of 20, 19 to 20 admits the view and 25 to 30 does not.
  if (!state->is_estimated && state->num_visible_points < options_.min_view_observations &&
      num_visible_points >= options_.min_view_observations &&
      state->num_attempts < options_.max_view_estimation_attempts) {
    candidate_views_.insert(view_id);
  }
  state->num_visible_points = num_visible_points;
}

}  // namespace sfm
}  // namespace vision
