// The order in which the incremental model estimator brings views into a
// model: first an initial view pair from the view graph, then one view at a
// time. The scheduler keeps its per-view counters in the vertex values of
// the view graph (ViewState); the model change tracker reports every change
// of a view's or a track's estimation state to it.
//
//   ViewSchedulerOptions options;
//   std::unique_ptr<ViewScheduler> scheduler = ViewScheduler::Create(options, &graph);
//   const auto pair = scheduler->InitialViewPair();
//   for (uint32_t id = scheduler->NextView(); id != kInvalidViewId; id = scheduler->NextView()) ...
//
// The graph belongs to the caller and must outlive the scheduler. Every view
// id handed in must have a vertex in the graph (fatal otherwise). One thread.
#ifndef VISION_SFM_ESTIMATION_VIEW_SCHEDULER_H_
#define VISION_SFM_ESTIMATION_VIEW_SCHEDULER_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "vision/sfm/ids.h"
#include "vision/sfm/two_view_info.h"
#include "vision/sfm/undirected_graph.h"
#include "vision/sfm/view_state.h"

namespace vision {
namespace sfm {

using ViewGraph = UndirectedGraph<uint32_t, ViewState, TwoViewInfo>;

struct ViewSchedulerOptions {
  // A view becomes a candidate once it observes at least this many
  // estimated tracks.
  int32_t min_view_observations = 20;
  // A view is proposed at most this many times.
  int32_t max_view_estimation_attempts = 3;
  // From this many 3D points on, an initial pair is scored by the ratio of
  // 3D points to homography matches (a wide baseline) instead of the count.
  int32_t fh_ratio_min_num_3d_points = 100;
  // Initial pairs with fewer 3D points are skipped.
  int32_t min_initial_pair_num_3d_points = 20;
  // Floor of the homography count in that ratio.
  int32_t min_num_homography_matches = 40;
};

class ViewScheduler {
 public:
  virtual ~ViewScheduler() = default;

  virtual const ViewGraph* GetViewGraph() const = 0;
  // Every view back to not estimated, no points, no attempts, skeletal.
  virtual void Init() = 0;
  // The best initial pair (smaller id first), or two kInvalidViewId. A pair
  // once proposed is not proposed again.
  virtual std::pair<uint32_t, uint32_t> InitialViewPair() = 0;
  // The next view to estimate, or kInvalidViewId when no view qualifies.
  virtual uint32_t NextView() = 0;
  virtual void SetViewIsEstimated(uint32_t view_id) = 0;
  virtual void SetViewIsNotEstimated(uint32_t view_id) = 0;
  // Changes the view's counts of estimated and potential tracks it observes.
  virtual void IncrementNumTracksBy(uint32_t view_id, int num_estimated, int num_potential) = 0;

  void IncrementNumPotentialTracksBy(uint32_t view_id, int n) {
    IncrementNumTracksBy(view_id, 0, n);
  }
  void ChangeNumPotentialTracksToEstimatedBy(uint32_t view_id, int n) {
    IncrementNumTracksBy(view_id, n, -n);
  }
  void IncrementNumEstimatedTracksBy(uint32_t view_id, int n) {
    IncrementNumTracksBy(view_id, n, 0);
  }

  // A MaxSeenPointsViewScheduler over `graph`, already initialised.
  static std::unique_ptr<ViewScheduler> Create(const ViewSchedulerOptions& options,
                                               ViewGraph* graph);
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_VIEW_SCHEDULER_H_
