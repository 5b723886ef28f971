/*
 * Derives the settings of track estimation and bundle adjustment from the estimator options, and
 * prunes a model by reprojection error, ray angle and visible point count. The reprojection
 * filters share one read-only search that lists bad observations, and their callers then apply the
 * removals, either through a change tracker or on the model itself. The angle and view filters
 * also work through the tracker, whose counts must agree with the estimated flags in the model.
 * Leaf marking touches only vertex states of the view graph.
 */
#include "vision/sfm/estimation/model_estimator_common.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "vision/sfm/solvers/triangulate.h"
#include "vision/sfm/utils/is_projection_acceptable.h"

namespace vision {
namespace sfm {
namespace {

// (track id, view id) of each observation to drop.
using Outliers = std::vector<std::pair<uint32_t, uint32_t>>;

// Only collects, so callers change the model after the walk over tracks and views has ended.
// Results are appended to `outliers`, and `weak_tracks` may be null when the caller does not need
// that list. A listed track that is missing or not estimated is fatal.
void FindOutlierFeaturesAndTracks(const std::unordered_set<uint32_t>& track_ids,
                                  double max_reprojection_error, const Model& model,
                                  Outliers* outliers, std::vector<uint32_t>* weak_tracks) {
  // Squared once here because the projection test takes a squared limit: 4 pixels become 16.
  const double max_squared_error = max_reprojection_error * max_reprojection_error;
  const size_t num_outliers_before = outliers->size();
  for (const uint32_t track_id : track_ids) {
    const Track* track = CHECK_NOTNULL(model.Track(track_id));
    CHECK(track->IsEstimated());
    int num_acceptable = 0;
    const auto view_ids = track->ViewIds();
    for (const uint32_t view_id : *view_ids) {
      const View* view = model.View(view_id);
      // Observations in views that are absent or not estimated are neither counted as support nor
      // listed for removal.
      if (view == nullptr || !view->IsEstimated()) continue;
      const ViewFeature* feature = view->GetFeature(track_id);
      CHECK(feature != nullptr);
      const double pixel[2] = {feature->x, feature->y};
      if (IsProjectionAcceptable(view->Camera(), track->Point(), pixel, max_squared_error)) {
        ++num_acceptable;
      } else {
        outliers->emplace_back(track_id, view_id);
      }
    }
    // A point needs two rays to be fixed. A track with three estimated views of which two are
    // rejected has a count of 1 and is weak, as is one that no estimated view sees.
    if (weak_tracks != nullptr && num_acceptable < 2) weak_tracks->push_back(track_id);
  }
  const size_t num_found = outliers->size() - num_outliers_before;
  if (num_found > 0) VLOG(1) << num_found << " outliers to remove.";
}

// True means that the rays spread widely enough for the given angle.
bool TriangulationAngleFilter(const Model& model, const ModelChangeTracker& change_tracker,
                              double min_angle_in_degrees, uint32_t track_id) {
  const std::vector<double> rays = RaysFromEstimatedViews(model, track_id);
  const int num_found_views = static_cast<int>(rays.size() / 3);
  // The rays come from the flags in the model, the other count from the tracker. A mismatch means
  // the two have drifted apart, and the process stops rather than filter on stale counts.
  CHECK_EQ(change_tracker.NumEstimatedViewsSeeingTrack(track_id), num_found_views);
  return IsTriangulationAngleSufficient(num_found_views, rays.data(), min_angle_in_degrees);
}

}  // namespace

// The track and each view it lists must exist in the model, and each estimated view must hold a
// feature for the track.
std::vector<double> RaysFromEstimatedViews(const Model& model, uint32_t track_id) {
  std::vector<double> rays;
  const auto view_ids = model.Track(track_id)->ViewIds();
  for (const uint32_t view_id : *view_ids) {
    const View* view = model.View(view_id);
    if (!view->IsEstimated()) continue;
    const ViewFeature* feature = view->GetFeature(track_id);
    const double pixel[2] = {feature->x, feature->y};
    double ray[3];
    view->Camera().PixelToRay(pixel, ray);
    // Rays are stored flat, so n estimated views give 3n doubles; callers divide the size by 3 to
    // get the view count.
    rays.insert(rays.end(), ray, ray + 3);
  }
  return rays;
}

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
  // The estimator type decides here, not `use_pose_priors`: passing that flag alone leaves the
  // loss unchanged.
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
  // With the defaults, 799 views get SPARSE_SCHUR and 50 iterations, while 800 views get
  // ITERATIVE_SCHUR and 75. The cast truncates, so a limit of 51 would give 76.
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
  // A factory in the options takes precedence and receives the same derived settings as the
  // default one would.
  if (options.bundle_adjuster_factory) return options.bundle_adjuster_factory->Create(ba);
  return DefaultBundleAdjusterFactory().Create(ba);
}

void RemoveOutliersFromModifiedTracks(double max_reprojection_error, Model* model,
                                      ModelChangeTracker* change_tracker) {
  CHECK(change_tracker != nullptr);
  Outliers outliers;
  // Null for the weak list: this function unestimates no track itself and leaves all changes to
  // the tracker.
  FindOutlierFeaturesAndTracks(change_tracker->modified_tracks(), max_reprojection_error, *model,
                               &outliers, nullptr);
  for (const auto& outlier : outliers) {
    // The pair holds track then view, but the call takes view then track. Both ids are uint32_t,
    // so the compiler would not notice a swap.
    change_tracker->RemoveTrackFromEstimatedView(outlier.second, outlier.first);
  }
}

void RemoveOutliersFromTracks(const std::unordered_set<uint32_t>& track_ids,
                              double max_reprojection_error, Model* model) {
  Outliers outliers;
  std::vector<uint32_t> weak_tracks;
  FindOutlierFeaturesAndTracks(track_ids, max_reprojection_error, *model, &outliers,
                               &weak_tracks);
  for (const auto& trackid_and_viewid : outliers) {
    CHECK(model->RemoveTrackFromView(trackid_and_viewid.second, trackid_and_viewid.first));
  }
  // Support was counted before the removals, over acceptable observations only, so the result does
  // not depend on the removal order. A weak track may keep its one good observation but is no
  // longer estimated.
  for (const uint32_t track_id : weak_tracks) model->MutableTrack(track_id)->SetEstimated(false);
}

void MarkNarrowBaselinePointsAsUnestimated(double min_angle_in_degrees, Model* model,
                                           ModelChangeTracker* change_tracker) {
  // Read before filtering, because the filter lowers this count and the log line needs the earlier
  // total.
  const int num_estimated = change_tracker->NumEstimatedTracks();
  const int num_removed = change_tracker->FilterEstimatedTracks([&](uint32_t track_id) {
    return TriangulationAngleFilter(*model, *change_tracker, min_angle_in_degrees, track_id);
  });
  LOG(INFO) << num_removed << " out of " << num_estimated
            << " estimated tracks set as unestimated due to narrow baseline.";
}

// The tracker must update the states of this same `view_graph`: the loop ends only when
// unestimating a view shows up in the vertices read by the next pass.
int MarkUnderconstrainedTracksAndViewsAsUnestimated(const ViewGraph& view_graph, Model* model,
                                                    ModelChangeTracker* change_tracker) {
  int total = 0;
  while (true) {
    // Ids are gathered first because unestimating a view changes the vertex states being walked.
    // Example: A sees 3 points and B sees 4. The first pass takes A; if that costs B one point,
    // the second pass takes B, and the result is 2.
    std::vector<uint32_t> underconstrained;
    for (const auto& vertex : view_graph.Vertices()) {
      const ViewState& state = vertex.second.value;
      if (state.is_estimated && state.num_visible_points <= 3) {
        underconstrained.push_back(vertex.first);
      }
    }
    if (underconstrained.empty()) break;
    for (const uint32_t view_id : underconstrained) {
      View* view = model->MutableView(view_id);
      CHECK(view != nullptr) << "View " << view_id << " of the view graph is not in the model";
      LOG(INFO) << "Remove underconstrained view: " << view->Name();
      change_tracker->SetViewUnestimated(view);
    }
    total += static_cast<int>(underconstrained.size());
  }
  return total;
}

void MarkNeighborViewsWithFewPotentialPointsAsLeaf(const ModelEstimatorOptions& options,
                                                   uint32_t view_id, ViewGraph* view_graph) {
  const auto* neighbors = view_graph->GetNeighbors(view_id);
  CHECK(neighbors != nullptr) << "View " << view_id << " is not in the ViewGraph.";
  int num_leaves = 0;
  for (const auto& edge : *neighbors) {
    ViewState* state = view_graph->MutableVertexValue(edge.first);
    CHECK(state != nullptr) << "Edge " << view_id << "-" << edge.first << " leads to no vertex.";
    // Estimated views and existing leaves are passed over. Nothing here turns a leaf back into a
    // skeletal view.
    if (state->is_estimated || !state->is_skeletal) continue;
    if (state->num_visible_points < options.min_view_observations) continue;
    const TwoViewInfo& info = edge.second;
    // The surplus of homography matches over 3D points on this edge is deducted from the potential
    // points. Clamping at 0 keeps an edge with more 3D points than homography matches from raising
    // the remainder.
    const int remaining = state->num_potential_points -
                          std::max(info.num_homography_matches - info.num_3d_points, 0);
    // A leaf must meet both limits, and equality passes. With 900 potential points, 600 homography
    // matches and 100 3D points, 400 remain. Under the defaults that is within 500, but 150
    // visible points allow only 300, so the view stays skeletal; 250 visible points allow 500, and
    // it becomes a leaf.
    if (remaining > options.leaf_max_potential_points ||
        static_cast<double>(remaining) >
            state->num_visible_points * options.leaf_max_potential_to_visible_ratio) {
      continue;
    }
    state->is_skeletal = false;
    ++num_leaves;
  }
  if (num_leaves > 0) VLOG(1) << num_leaves << " views are marked as leaf";
}

}  // namespace sfm
}  // namespace vision
