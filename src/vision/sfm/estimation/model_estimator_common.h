// Turns model-estimator options into the option records of the layers below
// (track estimation and bundle adjustment), and the filters that clean a
// model between bundle adjustments: badly reprojecting observations go,
// tracks that lose support or baseline and views left with too few points
// are unestimated, and neighbours of a new view that can add little become
// leaves of the view graph.
//
//   std::unique_ptr<BundleAdjusterBase> adjuster =
//       CreateBundleAdjuster(options, num_views, /*use_pose_priors=*/true);
//   RemoveOutliersFromModifiedTracks(options.max_reprojection_error_in_pixels, &model, &tracker);
#ifndef VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_COMMON_H_
#define VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_COMMON_H_

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/model_change_tracker.h"
#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/view_scheduler.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"

namespace vision {
namespace sfm {

// The viewing rays (3 doubles each) of the track's observations in
// estimated views, in the track's view order.
std::vector<double> RaysFromEstimatedViews(const Model& model, uint32_t track_id);

// Angle settings from the options, refinement on, no fallback to infinity,
// the RANSAC pixel threshold as the reprojection limit.
EstimateTrackOptions GetEstimateTrackOptions(const ModelEstimatorOptions& options);

// The adjustment settings of the options for `num_views` views. From
// `min_views_for_iterative_schur` views on, ITERATIVE_SCHUR with 1.5 times
// the iteration limit. Soft-L1 at `max_reprojection_error_in_pixels` when
// `use_robust_loss` is set or the estimator is pose-prior based. Made by the
// options' factory, or the default one when none is set.
BundleAdjustmentOptions GetBundleAdjustmentOptions(const ModelEstimatorOptions& options,
                                                   int num_views, bool use_pose_priors);
std::unique_ptr<BundleAdjusterBase> CreateBundleAdjuster(const ModelEstimatorOptions& options,
                                                         int num_views, bool use_pose_priors);

// Removes, through the tracker, every observation of a modified track by an
// estimated view that reprojects farther than `max_reprojection_error`
// pixels (or lies behind the camera). Every modified track must be
// estimated (fatal otherwise).
void RemoveOutliersFromModifiedTracks(double max_reprojection_error, Model* model,
                                      ModelChangeTracker* change_tracker);

// The same for the given estimated tracks without a tracker; a track left
// with fewer than two acceptable observations is also unestimated.
void RemoveOutliersFromTracks(const std::unordered_set<uint32_t>& track_ids,
                              double max_reprojection_error, Model* model);

// Unestimates every estimated track whose rays from the estimated views do
// not enclose `min_angle_in_degrees`.
void MarkNarrowBaselinePointsAsUnestimated(double min_angle_in_degrees, Model* model,
                                           ModelChangeTracker* change_tracker);

// Unestimates estimated views that see at most 3 estimated tracks, again
// until none is left (unestimating one may starve another). Returns how many.
int MarkUnderconstrainedTracksAndViewsAsUnestimated(const ViewGraph& view_graph, Model* model,
                                                    ModelChangeTracker* change_tracker);

// Marks as leaves the skeletal, unestimated neighbours of `view_id` that see
// enough estimated tracks but have few potential points left to add. The
// view must be a vertex of the graph.
void MarkNeighborViewsWithFewPotentialPointsAsLeaf(const ModelEstimatorOptions& options,
                                                   uint32_t view_id, ViewGraph* view_graph);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_COMMON_H_
