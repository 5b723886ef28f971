// The view scheduler of the incremental estimator: proposes the view with
// the most proposals left (a skeletal view counting one more) and, among
// those, the one that sees the most estimated tracks.
//
// A view becomes a candidate when its count of estimated tracks seen rises
// to `min_view_observations` while it has proposals left; it stays a
// candidate until it is estimated. A view proposed since the last view was
// set estimated is not proposed again until then, so a failed view waits for
// the model to grow.
#ifndef VISION_SFM_ESTIMATION_MAX_SEEN_POINTS_VIEW_SCHEDULER_H_
#define VISION_SFM_ESTIMATION_MAX_SEEN_POINTS_VIEW_SCHEDULER_H_

#include <cstdint>
#include <unordered_set>
#include <utility>

#include "vision/sfm/estimation/view_scheduler.h"

namespace vision {
namespace sfm {

class MaxSeenPointsViewScheduler : public ViewScheduler {
 public:
  // `graph` is not owned; null is fatal. Call Init() before use (Create does).
  MaxSeenPointsViewScheduler(const ViewSchedulerOptions& options, ViewGraph* graph);

  const ViewGraph* GetViewGraph() const override { return view_graph_; }
  void Init() override;
  std::pair<uint32_t, uint32_t> InitialViewPair() override;
  uint32_t NextView() override;
  void SetViewIsEstimated(uint32_t view_id) override;
  void SetViewIsNotEstimated(uint32_t view_id) override;
  void IncrementNumTracksBy(uint32_t view_id, int num_estimated, int num_potential) override;

  // (proposals left + 1 if skeletal, estimated tracks seen), compared
  // lexicographically; (0, 0) for a view that may not be proposed.
  std::pair<int32_t, int32_t> GetViewBenefit(uint32_t view_id, const ViewState& state) const;
  void UpdateNumEstimatedTracksAndCandidateViews(uint32_t view_id, int num_visible_points,
                                                 ViewState* state);

 private:
  ViewState* MutableState(uint32_t view_id);

  ViewSchedulerOptions options_;
  ViewGraph* view_graph_;
  std::unordered_set<uint32_t> candidate_views_;
  std::unordered_set<uint32_t> tried_views_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_MAX_SEEN_POINTS_VIEW_SCHEDULER_H_
