// Turns model-estimator options into the option records of the layers below:
// track estimation and bundle adjustment.
//
//   std::unique_ptr<BundleAdjusterBase> adjuster =
//       CreateBundleAdjuster(options, num_views, /*use_pose_priors=*/true);
#ifndef VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_COMMON_H_
#define VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_COMMON_H_

#include <memory>

#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"

namespace vision {
namespace sfm {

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

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_COMMON_H_
