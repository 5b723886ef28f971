/*
 * Turns the observations of a track into one homogeneous 3D point and decides whether the model
 * may rely on it. EstimateTrack casts a ray from each estimated view that sees the track,
 * intersects the rays, may refine the point, and then projects it back into those same views. The
 * point and the estimated flag live in the model's track, and the flag stays raised only after
 * that last check passes. The two batch functions choose which tracks to try, skip those already
 * estimated because EstimateTrack aborts on them, and add up the statuses.
 */
#include "vision/sfm/estimation/estimate_track.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <unordered_set>

#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/solvers/triangulate.h"

namespace vision {
namespace sfm {
namespace {

// Points closer to a camera's plane than this count as behind it.
constexpr double kMinDepth = FLT_EPSILON;  // 2^-23
// The w of the point at infinity written by the fallback: the smallest
// normal float, so the point stays a (very distant) finite point.
constexpr double kPointAtInfinityW = FLT_MIN;


// Stops at the first view that fails, testing depth before pixel error within each view, so the
// status depends on the order of the views. Each view must hold a feature of the track;
// EstimateTrack ensures that by taking the views from the track's own list.
EstimateTrackStatus VerifyTriangulatedPoint(const Track& track,
                                            const std::vector<const View*>& views,
                                            double max_squared_error) {
  const double* point = track.Point();
  for (const View* view : views) {
    double pixel[2];
    const double depth = view->Camera().Project(point, pixel);
    // Negated comparisons: a NaN depth or error must fail, never pass.
    if (!(depth > kMinDepth)) return ESTIMATE_TRACK_NEGATIVE_DEPTH;
    const ViewFeature* feature = view->GetFeature(track.Id());
    CHECK(feature != nullptr);
    const double dx = pixel[0] - feature->x;
    const double dy = pixel[1] - feature->y;
    // Squared lengths are compared, so no root is taken: a limit of 4 px arrives as 16, and an
    // error of exactly 4 px still passes.
    if (!(dx * dx + dy * dy <= max_squared_error)) return ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR;
  }
  return ESTIMATE_TRACK_SUCCESS;
}

}  // namespace

BundleAdjustmentOptions SinglePointAdjustmentOptions() {
  BundleAdjustmentOptions options;
  options.max_num_iterations = 50;
  options.num_threads = 1;
  options.max_solver_time_in_seconds = 3600.0;
  options.silent = true;
  options.use_inner_iterations = false;
  options.function_tolerance = 1e-6;
  options.parameter_tolerance = 1e-8;
  options.gradient_tolerance = 1e-10;
  options.iterative_parameter_tolerance = 1e-6;
  options.iterative_gradient_tolerance = 1e-6;
  options.max_trust_region_radius = 1e7;
  options.bound_point_w = true;
  options.use_pose_priors = false;
  options.intrinsic_constant_variance = 1e-16;
  options.pose_constant_trace = 1e-16;
  options.loss_function_type = LOSS_NONE;
  options.loss_function_scale = 0.1;
  // In Ceres a dense QR solve uses no preconditioner, so the next two settings matter only to a
  // caller that switches to an iterative solver.
  options.linear_solver_type = ceres::DENSE_QR;
  options.preconditioner_type = ceres::SCHUR_JACOBI;
  options.visibility_clustering_type = ceres::SINGLE_LINKAGE;
  return options;
}

// Each call adds one to the total and at most one to an outcome counter.
void EstimateTrackStatistics::AddStatus(const EstimateTrackStatus& status) {
  ++num_tracks;
  switch (status) {
    case ESTIMATE_TRACK_SUCCESS: ++num_estimated_tracks; break;
    case ESTIMATE_TRACK_INSUFFICIENT_BASELINE: ++num_baseline_failures; break;
    case ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR: ++num_reprojection_failures; break;
    case ESTIMATE_TRACK_NEGATIVE_DEPTH: ++num_depth_failures; break;
    case ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS: ++num_observation_failures; break;
    // A value outside the enum raises only num_tracks, so the outcome counters can add up to less
    // than the total.
    default: break;
  }
}

// Sums field by field; a counter added to the struct must be added here too, or merged statistics
// lose it.
void EstimateTrackStatistics::CombineWith(const EstimateTrackStatistics& other) {
  num_tracks += other.num_tracks;
  num_estimated_tracks += other.num_estimated_tracks;
  num_depth_failures += other.num_depth_failures;
  num_reprojection_failures += other.num_reprojection_failures;
  num_baseline_failures += other.num_baseline_failures;
  num_observation_failures += other.num_observation_failures;
}

// The bracketed numbers run depth, reprojection, baseline, observations, which is not the order of
// the enum values.
std::string EstimateTrackStatistics::ToString() const {
  return absl::StrFormat(
      "%d tracks are estimated out of %d. (%d,%d,%d,%d) failures are due to depth, "
      "reprojection, baseline and #observations",
      num_estimated_tracks, num_tracks, num_depth_failures, num_reprojection_failures,
      num_baseline_failures, num_observation_failures);
}

EstimateTrackStatus EstimateTrack(const EstimateTrackOptions& options, uint32_t track_id,
                                  Model* model) {
  Track* track = model->MutableTrack(track_id);
  CHECK(track != nullptr) << "Track " << track_id << " is not in the model";
  CHECK(!track->IsEstimated()) << "Track " << track_id << " is already estimated";

  std::vector<const View*> views;
  const auto range = track->ViewIds();
  // Only estimated views have a camera to trust for a ray. The list built here serves the
  // intersection and the verification alike, and its first entry is the reference view of the
  // fallback.
  for (const uint32_t view_id : *range) {
    const View* view = model->View(view_id);
    if (view != nullptr && view->IsEstimated()) views.push_back(view);
  }
  const int n = static_cast<int>(views.size());
  // A single ray leaves the depth open, so two are the minimum. Returning here, or at the angle
  // test below, leaves the track's point untouched.
  if (n < 2) return ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS;

  // Flat arrays with three numbers per view: view 2 occupies entries 6 to 8.
  std::vector<double> origins(3 * n);
  std::vector<double> directions(3 * n);
  for (int i = 0; i < n; ++i) {
    views[i]->Camera().GetPosition(&origins[3 * i]);
    const ViewFeature* feature = views[i]->GetFeature(track_id);
    CHECK(feature != nullptr);
    const double pixel[2] = {feature->x, feature->y};
    views[i]->Camera().PixelToRay(pixel, &directions[3 * i]);
  }

  // The comparison is strict: with a limit of 100, a track with 99 estimated views is tested and
  // one with 100 is not.
  if (n < options.max_views_for_angle_check &&
      !IsTriangulationAngleSufficient(n, directions.data(),
                                      options.min_triangulation_angle_in_degrees)) {
    return ESTIMATE_TRACK_INSUFFICIENT_BASELINE;
  }

  HomogeneousRayIntersection(n, origins.data(), directions.data(), track->MutablePoint());

  if (options.bundle_adjust_tracks) {
    // The adjuster only moves estimated tracks; the flag is raised for the
    // solve alone. Its result needs no look: verification decides.
    track->SetEstimated(true);
    DefaultBundleAdjuster adjuster(SinglePointAdjustmentOptions());
    // With no view listed, the cameras stay fixed and the track's point is all that moves.
    adjuster.Solve({}, {track_id}, model);
    track->SetEstimated(false);
  }

  const double max_squared_error =
      options.max_reprojection_error_in_pixels * options.max_reprojection_error_in_pixels;
  const EstimateTrackStatus status = VerifyTriangulatedPoint(*track, views, max_squared_error);
  if (status == ESTIMATE_TRACK_SUCCESS) {
    track->SetEstimated(true);
    return status;
  }
  if (options.fallback_to_point_at_infinity) {
    double pixel[2];
    const double depth = views[0]->Camera().Project(track->Point(), pixel);
    // Verification looks at views[0] first, so a negative depth here means that status is already
    // ESTIMATE_TRACK_NEGATIVE_DEPTH. A NaN depth compares false and skips the retry.
    if (depth < 0) {
      double* point = track->MutablePoint();
      // With so small a w, the distance between camera centres no longer matters, and each camera
      // sees only the direction of the first view's ray.
      point[0] = directions[0];
      point[1] = directions[1];
      point[2] = directions[2];
      point[3] = kPointAtInfinityW;
      if (VerifyTriangulatedPoint(*track, views, max_squared_error) == ESTIMATE_TRACK_SUCCESS) {
        VLOG(2) << "Fallback to point at infinity for Track " << track_id;
        track->SetEstimated(true);
        return ESTIMATE_TRACK_SUCCESS;
      }
    }
  }
  // After a failed retry this is still the status of the first check, while the track holds the
  // point at infinity.
  return status;
}

EstimateTrackStatistics EstimateTracksForViews(const EstimateTrackOptions& options,
                                               const std::vector<uint32_t>& view_ids,
                                               Model* model) {
  // The set tries a track once even when several of the given views see it; otherwise a failing
  // track would be counted once per view.
  std::set<uint32_t> track_ids;
  for (const uint32_t view_id : view_ids) {
    const View* view = model->View(view_id);
    if (view == nullptr) continue;
    const auto range = view->Features();
    for (const ViewFeature& feature : *range) track_ids.insert(feature.track_id);
  }
  EstimateTrackStatistics statistics;
  for (const uint32_t track_id : track_ids) {
    const Track* track = model->Track(track_id);
    // Tracks skipped here do not enter the statistics.
    if (track == nullptr || track->IsEstimated()) continue;
    statistics.AddStatus(EstimateTrack(options, track_id, model));
  }
  return statistics;
}

EstimateTrackStatistics EstimateTracksForView(const EstimateTrackOptions& options,
                                              const View& view, Model* model,
                                              ModelChangeTracker* change_tracker) {
  CHECK(change_tracker != nullptr);
  std::vector<uint32_t> track_ids;
  {
    // The ids are copied and the range ends with this block, before any track is changed.
    const auto range = view.Features();
    for (const ViewFeature& feature : *range) track_ids.push_back(feature.track_id);
  }
  EstimateTrackStatistics statistics;
  for (const uint32_t track_id : track_ids) {
    Track* track = model->MutableTrack(track_id);
    // Tracks with fewer than two estimated views are dropped before EstimateTrack and so are not
    // counted, whereas EstimateTracksForViews counts them as observation failures.
    if (track->IsEstimated() || change_tracker->NumEstimatedViewsSeeingTrack(track_id) < 2) {
      continue;
    }
    const EstimateTrackStatus status = EstimateTrack(options, track_id, model);
    statistics.AddStatus(status);
    if (status == ESTIMATE_TRACK_SUCCESS) change_tracker->SetTrackEstimated(track);
  }
  return statistics;
}

}  // namespace sfm
}  // namespace vision
