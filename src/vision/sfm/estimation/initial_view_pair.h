// Scores the edges of the view graph to pick the pair of views a
// reconstruction starts from.
#ifndef VISION_SFM_ESTIMATION_INITIAL_VIEW_PAIR_H_
#define VISION_SFM_ESTIMATION_INITIAL_VIEW_PAIR_H_

#include <cstdint>
#include <utility>

#include "vision/sfm/estimation/view_scheduler.h"

namespace vision {
namespace sfm {

// The pair of unestimated views (smaller id first) with the best score, or
// two kInvalidViewId. Pairs with fewer than `min_initial_pair_num_3d_points`
// 3D points, and pairs without any, are skipped. A pair with n 3D points scores n below
// `fh_ratio_min_num_3d_points`; from there on its score is
// n / max(homography matches, `min_num_homography_matches`) plus that
// threshold, so every such pair outranks the smaller ones and among them the
// wider baseline (fewer homography inliers per point) wins. Ties keep the
// first pair met in graph order.
std::pair<uint32_t, uint32_t> InitialViewPairUsingFHRatio(const ViewSchedulerOptions& options,
                                                          const ViewGraph& graph);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_INITIAL_VIEW_PAIR_H_
