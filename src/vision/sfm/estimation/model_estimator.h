// The multi-view estimators of the reconstruction: one options record, one
// abstract estimator made by one factory, one summary.
//
//   ModelEstimatorOptions options;
//   options.model_estimator_type = kPosePriorBasedModelEstimator;
//   std::unique_ptr<ModelEstimator> estimator = ModelEstimator::Create(options);
//   ModelEstimatorSummary summary = estimator->Estimate(&model, /*view_graph=*/nullptr);
//   if (!summary.success) ...
//
// Copies of the options share the bundle-adjuster factory.
#ifndef VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_H_
#define VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "vision/sfm/model.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/two_view_info.h"
#include "vision/sfm/undirected_graph.h"
#include "vision/sfm/view_state.h"

namespace vision {
namespace sfm {

// Values of ModelEstimatorOptions::model_estimator_type.
constexpr int kIncrementalModelEstimator = 0;
constexpr int kPosePriorBasedModelEstimator = 1;
constexpr int kSequentialModelEstimator = 3;

struct ModelEstimatorOptions {
  // Which estimator ModelEstimator::Create makes: 0 incremental, 1 pose-prior
  // based, 3 sequential. Type 1 also forces the soft-L1 loss in adjustment.
  int model_estimator_type = kIncrementalModelEstimator;
  // Wall-time limit of the incremental view loop.
  double max_estimation_time_in_seconds = 36000.0;
  // Fewest triangulated tracks of an initial view pair.
  int min_num_initial_pair_tracks = 20;
  // Fewest inlier observations for a view to count as estimated.
  int min_view_observations = 20;
  // Smallest ray angle (degrees) a newly triangulated track must reach.
  double min_triangulation_angle_in_degrees = 4.0;
  // Angle (degrees) of the narrow-baseline filter after adjustment; 0 is off.
  double narrow_baseline_angle_in_degrees = 0.0;
  // Tracks seen by this many estimated views or more skip the angle test.
  int max_views_for_triangulation_angle_check = 100;
  // Keep the sign of each point's homogeneous w during adjustment.
  bool bound_point_w = false;
  // Floor of the RANSAC inlier threshold and the reprojection limit of
  // track estimation (pixels).
  double ransac_threshold_in_pixels = 4.0;
  // RANSAC inlier threshold as a fraction of the larger image side.
  double ransac_threshold_ratio = 0.0025;
  // Reprojection limit of the first triangulation from pose priors (pixels).
  double max_initial_reprojection_error_in_pixels = 160.0;
  // Reprojection limit of the outlier filters after adjustment, and the
  // scale of the robust loss (pixels).
  double max_reprojection_error_in_pixels = 4.0;
  // View-count limit of the incremental view loop.
  int max_estimated_views = 30000;
  // Times the scheduler may propose one view.
  int max_view_estimation_attempts = 3;
  // 3D-point count from which the initial-pair score uses the ratio of 3D
  // points to homography matches.
  int fh_ratio_min_num_3d_points = 100;
  // Leaf marking: remaining potential points at most this many ...
  int leaf_max_potential_points = 500;
  // ... and at most this multiple of the visible points.
  double leaf_max_potential_to_visible_ratio = 2.0;
  // Cameras per capture in a sequence.
  int sequential_camera_rig_size = 1;
  // Largest step factor when the sequential estimator looks for its first pair.
  int sequential_max_initial_pair_step = 32;
  // Later views of a sequential run need this fraction of the first view's inliers.
  double sequential_min_inlier_ratio = 0.5;
  // Focal-length ratios (fractions of the larger image side) of the
  // two-view modeller: the initial guess and the accepted range.
  double initial_focal_length_ratio = 1.0;
  double min_focal_length_ratio = 0.5;
  double max_focal_length_ratio = 10.0;
  // RANSAC expected confidence and iteration bounds.
  double ransac_confidence = 0.999999;
  int ransac_min_iterations = 100;
  int ransac_max_iterations = 10000;
  // Adjustments over at least this many views use ITERATIVE_SCHUR.
  int min_views_for_iterative_schur = 800;
  // Growth of the estimated views that triggers a full adjustment.
  double full_bundle_adjustment_growth_ratio = 0.1;
  // Size threshold of partial adjustments.
  int partial_bundle_adjustment_num_views = 100;
  // Solver iteration limit and tolerances of bundle adjustment.
  int bundle_adjustment_max_num_iterations = 50;
  double bundle_adjustment_function_tolerance = 1e-6;
  double bundle_adjustment_parameter_tolerance = 1e-8;
  double bundle_adjustment_gradient_tolerance = 1e-10;
  // Use the soft-L1 loss in bundle adjustment.
  bool use_robust_loss = false;
  // Solver threads.
  int num_threads = 4;
  // Source of bundle adjusters; null means the default adjuster.
  std::shared_ptr<BundleAdjusterFactory> bundle_adjuster_factory;
};

// Progress of one estimation run at one moment (times in seconds).
struct ModelEstimatorTimingRecord {
  double time_stamp = 0;  // since the start of the run
  int num_estimated_views = 0;
  int num_estimated_tracks = 0;
  int num_estimated_skeletal_views = 0;
  double view_estimation_time = 0;
  double track_estimation_time = 0;
  double outlier_filtering_time = 0;
  double full_ba_solve_time = 0;
  double full_ba_setup_time = 0;
  double partial_ba_solve_time = 0;
  double partial_ba_setup_time = 0;
};

struct ModelEstimatorSummary {
  bool success = false;
  // The model's counts when the run started.
  int num_views = 0;
  int num_tracks = 0;
  std::unordered_set<uint32_t> estimated_views;
  std::unordered_set<uint32_t> estimated_tracks;
  int num_initialization_failures = 0;
  int num_view_estimation_failures = 0;
  int num_filtered_views = 0;
  std::vector<ModelEstimatorTimingRecord> timing_records;

  // Counts, then the timing records newest first.
  std::string ToString() const;
};

class ModelEstimator {
 public:
  virtual ~ModelEstimator() = default;

  // Estimates cameras and points of `model` in place. Estimators that need
  // no view graph accept null.
  virtual ModelEstimatorSummary Estimate(
      Model* model, UndirectedGraph<uint32_t, ViewState, TwoViewInfo>* view_graph) = 0;

  // The estimator `options.model_estimator_type` names, holding a copy of the
  // options. An unknown type is a programming error (fatal).
  static std::unique_ptr<ModelEstimator> Create(const ModelEstimatorOptions& options);
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_MODEL_ESTIMATOR_H_
