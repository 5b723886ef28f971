// Gives one not yet estimated view a camera from the 3D points its
// observations already see: gather the 2D-3D correspondences, estimate an
// absolute pose robustly, and optionally refine the camera alone by bundle
// adjustment to win more inliers. The incremental and sequential estimators
// run this for every new view.
//
//   std::vector<PointProjection> projections;
//   std::vector<uint32_t> track_ids;
//   FindTracksForViewEstimation(model, *view, &projections, &track_ids);
//   std::vector<int> inliers;
//   if (EstimateViewUsingRansacAbsolutePose(options, projections, view, &inliers)) ...
//
// Failures are results (false), never fatal; null outputs are programming
// errors.
#ifndef VISION_SFM_ESTIMATION_ESTIMATE_VIEW_H_
#define VISION_SFM_ESTIMATION_ESTIMATE_VIEW_H_

#include <cstdint>
#include <vector>

#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/model.h"
#include "vision/sfm/ransac_solver.h"
#include "vision/sfm/view.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// The inlier threshold of a view in pixels: the larger of
// `ransac_threshold_in_pixels` and `ransac_threshold_ratio` times the larger
// side of the metadata's image size.
double ViewInlierThresholdInPixels(const ModelEstimatorOptions& options,
                                   const ViewMetadata& metadata);

// One correspondence per observation of an estimated track whose point is
// finite (|w| > 2⁻⁵²), in the view's feature order; `track_ids[i]` belongs to
// `projections[i]`. Both lists are cleared first.
void FindTracksForViewEstimation(const Model& model, const View& view,
                                 std::vector<PointProjection>* projections,
                                 std::vector<uint32_t>* track_ids);

// Writes the view's camera from a robust pose and returns true, marking the
// view estimated, when at least `min_view_observations` correspondences are
// inliers. With fewer the camera keeps the estimate but the view stays
// unestimated.
bool EstimateViewUsingRansacAbsolutePose(const ModelEstimatorOptions& options,
                                         const std::vector<PointProjection>& projections,
                                         View* view, std::vector<int>* inlier_indices);

// Bundle-adjusts the view's camera alone (arctangent loss at the inlier
// threshold) and recounts the inliers. With at least `min_inliers` it
// replaces `inlier_indices` and returns true; otherwise it restores the
// camera exactly and returns false, leaving `inlier_indices` as it was.
bool OptimizeViewForMoreInliers(const ModelEstimatorOptions& options,
                                const std::vector<uint32_t>& track_ids,
                                const std::vector<PointProjection>& projections, int min_inliers,
                                Model* model, View* view, std::vector<int>* inlier_indices);

// Bundle-adjusts the camera of `view_id` alone without a robust loss.
void OptimizeView(Model* model, uint32_t view_id);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_ESTIMATE_VIEW_H_
