/*
 * Every later step trusts what the earlier ones left behind. Three id sets carry the state: the
 * initialized views, the tracks that triangulated, and the tracks that survive filtering. The
 * estimated flags on the model mirror these sets, and the filters and triangulation read the
 * flags, so each early return must clear those that are still set. Filtering comes after the first
 * solve because only adjusted cameras make the residuals meaningful.
 */
#include "vision/sfm/estimation/pose_prior_based_model_estimator.h"

#include <algorithm>
#include <vector>

#include "glog/logging.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"
#include "vision/sfm/estimation/model_estimator_common.h"
#include "vision/sfm/solvers/triangulate.h"
#include "vision/sfm/utils/is_projection_acceptable.h"

namespace vision {
namespace sfm {
namespace {

// Copying first also lets callers change the model while they loop over the result.
std::vector<uint32_t> SortedIds(const ContainerAdaptorBase<const uint32_t>& ids) {
  std::vector<uint32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Clears only the flags; camera values written by this run stay in the model.
void SetViewsUnestimated(const std::unordered_set<uint32_t>& view_ids, Model* model) {
  for (const uint32_t view_id : view_ids) model->MutableView(view_id)->SetEstimated(false);
}

void SetTracksUnestimated(const std::unordered_set<uint32_t>& track_ids, Model* model) {
  for (const uint32_t track_id : track_ids) model->MutableTrack(track_id)->SetEstimated(false);
}

// A failed solve may leave cameras and points anywhere; nothing built on it
// may pass as a result.
bool SolveOrReport(BundleAdjusterBase* adjuster, const std::unordered_set<uint32_t>& view_ids,
                   const std::unordered_set<uint32_t>& track_ids, Model* model) {
  const BundleAdjustmentSummary summary = adjuster->Solve(view_ids, track_ids, model);
  if (!summary.success) LOG(ERROR) << "Model estimation stopped: " << summary.message;
  return summary.success;
}

}  // namespace

ModelEstimatorSummary PosePriorBasedModelEstimator::Estimate(
    Model* model, UndirectedGraph<uint32_t, ViewState, TwoViewInfo>* /*view_graph*/) {
  CHECK(model != nullptr);
  ModelEstimatorSummary summary;
  // Both counts describe the input, including views without priors and tracks that fail later.
  summary.num_views = model->NumViews();
  summary.num_tracks = model->NumTracks();

  std::unordered_set<uint32_t> initialized;
  for (const uint32_t view_id : SortedIds(*model->ViewIds())) {
    View* view = model->MutableView(view_id);
    const bool ok = InitializeCameraFromViewMetadata(view);
    // Written for failures too, so a flag left by an earlier run cannot bring an uninitialized
    // camera into the steps below.
    view->SetEstimated(ok);
    if (ok) initialized.insert(view_id);
  }
  const int num_initialized = static_cast<int>(initialized.size());
  LOG(INFO) << num_initialized << " out of " << model->NumViews()
            << " views are initialized from ViewMetadata";
  // Triangulation needs rays from two cameras, so a single initialized view cannot give any point.
  if (num_initialized < 2) {
    SetViewsUnestimated(initialized, model);
    return summary;
  }

  EstimateTrackOptions track_options;
  track_options.min_triangulation_angle_in_degrees = options_.min_triangulation_angle_in_degrees;
  track_options.max_views_for_angle_check = options_.max_views_for_triangulation_angle_check;
  track_options.bundle_adjust_tracks = true;
  track_options.fallback_to_point_at_infinity = true;
  // This limit applies while the cameras still carry the error of their priors; the filter after
  // the first solve uses a separate one.
  track_options.max_reprojection_error_in_pixels = options_.max_initial_reprojection_error_in_pixels;

  const std::vector<uint32_t> track_ids = SortedIds(*model->TrackIds());
  EstimateTrackStatistics statistics;
  std::unordered_set<uint32_t> estimated_tracks;
  for (const uint32_t track_id : track_ids) {
    // The filter below picks tracks by this flag, so a stale one would let a track pass that
    // failed to triangulate in this run.
    model->MutableTrack(track_id)->SetEstimated(false);
    const EstimateTrackStatus status = EstimateTrack(track_options, track_id, model);
    statistics.AddStatus(status);
    if (status == ESTIMATE_TRACK_SUCCESS) estimated_tracks.insert(track_id);
  }
  LOG(INFO) << statistics.ToString();
  if (estimated_tracks.empty()) {
    SetViewsUnestimated(initialized, model);
    return summary;
  }

  std::unique_ptr<BundleAdjusterBase> adjuster =
      CreateBundleAdjuster(options_, num_initialized, /*use_pose_priors=*/true);
  if (!SolveOrReport(adjuster.get(), initialized, estimated_tracks, model)) {
    SetTracksUnestimated(estimated_tracks, model);
    SetViewsUnestimated(initialized, model);
    return summary;
  }

  // Squared once because the projection check takes a squared limit: 4 px would become 16.
  const double max_squared_error =
      options_.max_reprojection_error_in_pixels * options_.max_reprojection_error_in_pixels;
  std::unordered_set<uint32_t> kept;
  for (const uint32_t track_id : track_ids) {
    Track* track = model->MutableTrack(track_id);
    if (!track->IsEstimated()) continue;
    int num_acceptable = 0;
    std::vector<uint32_t> outlier_views;
    const auto range = track->ViewIds();
    for (const uint32_t view_id : *range) {
      const View* view = model->View(view_id);
      // Views without an initialized camera count neither for nor against the track, and their
      // observations are left alone.
      if (!view->IsEstimated()) continue;
      const ViewFeature* feature = view->GetFeature(track_id);
      const double pixel[2] = {feature->x, feature->y};
      if (IsProjectionAcceptable(view->Camera(), track->Point(), pixel, max_squared_error)) {
        ++num_acceptable;
      } else {
        outlier_views.push_back(view_id);
      }
    }
    // This comes before the removal, so a rejected track keeps its observations. With one bad view
    // out of four, three remain and the bad one is removed; with one bad out of two, the track is
    // dropped whole.
    if (num_acceptable < 2) {
      track->SetEstimated(false);
      continue;
    }
    // The view list above is done with before the track's views change.
    for (const uint32_t view_id : outlier_views) {
      CHECK(model->RemoveTrackFromView(view_id, track_id));
    }
    kept.insert(track_id);
  }
  LOG(INFO) << kept.size() << " estimated tracks after reprojection error filtering.";
  if (kept.empty()) {
    // The filter has already cleared the flags of all rejected tracks, so only the views are left
    // to reset.
    SetViewsUnestimated(initialized, model);
    return summary;
  }

  // Runs after outlier removal, so a ray from a rejected observation cannot widen the angle. Zero
  // or a negative value skips the filter.
  if (options_.narrow_baseline_angle_in_degrees > 0) {
    std::unordered_set<uint32_t> wide;
    for (const uint32_t track_id : track_ids) {
      Track* track = model->MutableTrack(track_id);
      if (!track->IsEstimated()) continue;
      const std::vector<double> rays = RaysFromEstimatedViews(*model, track_id);
      // Rays are packed as three doubles per view, hence the division.
      if (IsTriangulationAngleSufficient(static_cast<int>(rays.size() / 3), rays.data(),
                                         options_.narrow_baseline_angle_in_degrees)) {
        wide.insert(track_id);
      } else {
        track->SetEstimated(false);
      }
    }
    LOG(INFO) << wide.size() << " estimated tracks after triangulation angle filtering.";
    kept = std::move(wide);
    if (kept.empty()) {
      SetViewsUnestimated(initialized, model);
      return summary;
    }
  }

  // Solves again from the first result, now without the observations and tracks that pulled on it.
  if (!SolveOrReport(adjuster.get(), initialized, kept, model)) {
    SetTracksUnestimated(kept, model);
    SetViewsUnestimated(initialized, model);
    return summary;
  }

  summary.success = true;
  summary.estimated_views = initialized;
  summary.estimated_tracks = kept;
  return summary;
}

}  // namespace sfm
}  // namespace vision
