#include "vision/sfm/estimation/model_estimator_common.h"

namespace vision {
namespace sfm {

EstimateTrackOptions GetEstimateTrackOptions(const ModelEstimatorOptions& options) {
  EstimateTrackOptions track_options;
  track_options.min_triangulation_angle_in_degrees = options.min_triangulation_angle_in_degrees;
  track_options.max_views_for_angle_check = options.max_views_for_triangulation_angle_check;
  track_options.bundle_adjust_tracks = true;
  track_options.fallback_to_point_at_infinity = false;
  track_options.max_reprojection_error_in_pixels = options.ransac_threshold_in_pixels;
  return track_options;
}

BundleAdjustmentOptions GetBundleAdjustmentOptions(const ModelEstimatorOptions& options,
                                                   int num_views, bool use_pose_priors) {
  BundleAdjustmentOptions ba;
  ba.max_num_iterations = options.bundle_adjustment_max_num_iterations;
  ba.num_threads = options.num_threads;
  ba.max_solver_time_in_seconds = 3600.0;
  ba.silent = false;
  ba.use_inner_iterations = false;
  ba.function_tolerance = options.bundle_adjustment_function_tolerance;
  ba.parameter_tolerance = options.bundle_adjustment_parameter_tolerance;
  ba.gradient_tolerance = options.bundle_adjustment_gradient_tolerance;
  ba.iterative_parameter_tolerance = 1e-6;
  ba.iterative_gradient_tolerance = 1e-6;
  ba.max_trust_region_radius = 1e7;
  ba.bound_point_w = options.bound_point_w;
  ba.use_pose_priors = use_pose_priors;
  ba.intrinsic_constant_variance = 1e-16;
  ba.pose_constant_trace = 1e-16;
  if (options.use_robust_loss ||
      options.model_estimator_type == kPosePriorBasedModelEstimator) {
    ba.loss_function_type = LOSS_SOFT_L_ONE;
    ba.loss_function_scale = options.max_reprojection_error_in_pixels;
  } else {
    ba.loss_function_type = LOSS_NONE;
    ba.loss_function_scale = 0.1;
  }
  ba.preconditioner_type = ceres::SCHUR_JACOBI;
  ba.visibility_clustering_type = ceres::SINGLE_LINKAGE;
  if (num_views < options.min_views_for_iterative_schur) {
    ba.linear_solver_type = ceres::SPARSE_SCHUR;
  } else {
    ba.linear_solver_type = ceres::ITERATIVE_SCHUR;
    ba.max_num_iterations = static_cast<int>(options.bundle_adjustment_max_num_iterations * 1.5);
  }
  return ba;
}

std::unique_ptr<BundleAdjusterBase> CreateBundleAdjuster(const ModelEstimatorOptions& options,
                                                         int num_views, bool use_pose_priors) {
  const BundleAdjustmentOptions ba = GetBundleAdjustmentOptions(options, num_views, use_pose_priors);
  if (options.bundle_adjuster_factory) return options.bundle_adjuster_factory->Create(ba);
  return DefaultBundleAdjusterFactory().Create(ba);
}

}  // namespace sfm
}  // namespace vision
