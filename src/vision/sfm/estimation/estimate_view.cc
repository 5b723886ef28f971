/*
 * Finds the camera of a view from 3D points that the model already holds.
 * FindTracksForViewEstimation builds two parallel lists of correspondences and track ids, and the
 * RANSAC step fits a camera to the first and returns inliers as positions in it.
 * OptimizeViewForMoreInliers needs both lists unchanged, since it refits the camera and counts
 * again over the same positions. The pixel threshold comes from one function, so both steps judge
 * inliers by the same limit.
 */
#include "vision/sfm/estimation/estimate_view.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "glog/logging.h"
#include "vision/sfm/estimate_camera_from_point_projections.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/track.h"
#include "vision/sfm/utils/is_projection_acceptable.h"

namespace vision {
namespace sfm {
namespace {

// Points with a smaller w lie at infinity for pose estimation.
constexpr double kMinPointW = 2.220446049250313e-16;

BundleAdjustmentOptions SingleViewAdjustmentOptions(int loss_function_type, double loss_scale) {
  BundleAdjustmentOptions options = SinglePointAdjustmentOptions();
  // The bound concerns the w of a moving point, and here only a camera moves.
  options.bound_point_w = false;
  options.loss_function_type = loss_function_type;
  options.loss_function_scale = loss_scale;
  return options;
}

// Mirrors the refinement in EstimateTrack: there a track is listed and no view, here a view and no
// track, so the points stay fixed.
void AdjustSingleView(const BundleAdjustmentOptions& options, uint32_t view_id, Model* model) {
  const std::unique_ptr<BundleAdjusterBase> adjuster =
      DefaultBundleAdjusterFactory().Create(options);
  adjuster->Solve({view_id}, {}, model);
}

}  // namespace

// With a fixed threshold of 4 px and a ratio of 0.0025, a larger side of 1600 gives 4 px and one
// of 4000 gives 10 px.
double ViewInlierThresholdInPixels(const ModelEstimatorOptions& options,
                                   const ViewMetadata& metadata) {
  const double side = std::max(metadata.image_size_x, metadata.image_size_y);
  return std::max(options.ransac_threshold_in_pixels, options.ransac_threshold_ratio * side);
}

void FindTracksForViewEstimation(const Model& model, const View& view,
                                 std::vector<PointProjection>* projections,
                                 std::vector<uint32_t>* track_ids) {
  CHECK(projections != nullptr);
  CHECK(track_ids != nullptr);
  projections->clear();
  track_ids->clear();
  const auto features = view.Features();
  for (const ViewFeature& feature : *features) {
    const Track* track = model.Track(feature.track_id);
    if (track == nullptr || !track->IsEstimated()) continue;
    const double* point = track->Point();
    // The absolute value keeps points with a negative w, which divide through just as well, and
    // the negated comparison also drops a NaN w. A w of 1e-17 is skipped, while (-2e-15, 4e-15,
    // 1e-14) with w = 1e-15 becomes (-2, 4, 10).
    if (!(std::abs(point[3]) > kMinPointW)) continue;
    PointProjection projection;
    projection.projection = Eigen::Vector2d(feature.x, feature.y);
    projection.point = Eigen::Vector3d(point[0], point[1], point[2]) / point[3];
    projections->push_back(projection);
    track_ids->push_back(feature.track_id);
  }
}

bool EstimateViewUsingRansacAbsolutePose(const ModelEstimatorOptions& options,
                                         const std::vector<PointProjection>& projections,
                                         View* view, std::vector<int>* inlier_indices) {
  CHECK(view != nullptr);
  CHECK(inlier_indices != nullptr);
  const double threshold = ViewInlierThresholdInPixels(options, view->Metadata());
  RansacOptions ransac;
  ransac.max_iterations = options.ransac_max_iterations;
  ransac.min_iterations = options.ransac_min_iterations;
  ransac.expected_confidence = options.ransac_confidence;
  ransac.expected_min_inliers = options.min_view_observations;
  // RANSAC compares squared pixel errors, so a 4 px threshold is passed as 16.
  ransac.error_threshold = threshold * threshold;
  // MSAC scores inliers by how small their error is instead of counting them all alike.
  ransac.use_msac = true;
  ransac.random_generator = nullptr;
  const double ratios[2] = {options.min_focal_length_ratio, options.max_focal_length_ratio};
  if (!EstimateCameraFromPointProjections(ransac, ratios, projections, view->Metadata(),
                                          inlier_indices, view->MutableCamera())) {
    return false;
  }
  const int num_inliers = static_cast<int>(inlier_indices->size());
  // On this path inlier_indices keeps the too few inliers that were found, so callers must go by
  // the return value.
  if (num_inliers < options.min_view_observations) {
    VLOG(1) << "Pose estimation found " << num_inliers << " inliers out of "
            << projections.size()
            << " putative projections, requiring min_view_observations = "
            << options.min_view_observations;
    return false;
  }
  VLOG(1) << "Pose estimation found " << num_inliers << " inliers out of " << projections.size()
          << " putative projections";
  view->SetEstimated(true);
  return true;
}

bool OptimizeViewForMoreInliers(const ModelEstimatorOptions& options,
                                const std::vector<uint32_t>& track_ids,
                                const std::vector<PointProjection>& projections, int min_inliers,
                                Model* model, View* view, std::vector<int>* inlier_indices) {
  CHECK(model != nullptr);
  CHECK(view != nullptr);
  CHECK(inlier_indices != nullptr);
  // The recount uses one index for both lists, so they must pair up.
  CHECK_EQ(track_ids.size(), projections.size());
  const double threshold = ViewInlierThresholdInPixels(options, view->Metadata());
  // The solve overwrites the camera in the model, so the copy has to be taken first. `view` must
  // be the model's own view of that id: the solve finds it by id, the recount reads it through the
  // pointer.
  const Camera saved = view->Camera();
  // The arctangent loss levels off, so observations far beyond the threshold hardly pull on the
  // camera.
  AdjustSingleView(SingleViewAdjustmentOptions(LOSS_ARCTAN, threshold), view->Id(), model);

  std::vector<int> inliers;
  const double max_squared_error = threshold * threshold;
  for (size_t i = 0; i < track_ids.size(); ++i) {
    const Track* track = model->Track(track_ids[i]);
    if (track == nullptr) continue;
    // Every correspondence is tested again, not just the earlier inliers, so former outliers can
    // come in.
    if (IsProjectionAcceptable(view->Camera(), track->Point(), projections[i].projection.data(),
                               max_squared_error)) {
      inliers.push_back(static_cast<int>(i));
    }
  }
  if (static_cast<int>(inliers.size()) < min_inliers) {
    *view->MutableCamera() = saved;
    return false;
  }
  VLOG(1) << inliers.size() << " inliers (more) with single view bundle adjustment";
  *inlier_indices = std::move(inliers);
  return true;
}

// Keeps whatever the solve gives. Without a robust loss a 40 px error weighs as much as 1600
// errors of 1 px, so outliers should be gone from the view beforehand.
void OptimizeView(Model* model, uint32_t view_id) {
  CHECK(model != nullptr);
  AdjustSingleView(SingleViewAdjustmentOptions(LOSS_NONE, 0.1), view_id, model);
}

}  // namespace sfm
}  // namespace vision
