#include "vision/sfm/estimation/estimate_track.h"

#include <cmath>
#include <memory>
#include <vector>

#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/solvers/triangulate.h"
#include "vision/sfm/track.h"
#include "vision/sfm/view.h"

namespace vision {
namespace sfm {
namespace {

EstimateTrackStatus VerifyTriangulatedPoint(const Track& track,
                                            const std::vector<const View*>& views,
                                            double max_squared_error) {
  for (const View* view : views) {
    double pixel[2];
    const double depth = view->Camera().Project(track.Point(), pixel);
    // NaN depth fails too: a NaN point is never verified.
    if (!(depth > 1.1920928955078125e-7)) return ESTIMATE_TRACK_NEGATIVE_DEPTH;
    const ViewFeature* feature = view->GetFeature(track.Id());
    const double dx = feature->x - pixel[0];
    const double dy = feature->y - pixel[1];
    if (!(dx * dx + dy * dy <= max_squared_error)) return ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR;
  }
  return ESTIMATE_TRACK_SUCCESS;
}

}  // namespace

void EstimateTrackStatistics::AddStatus(const EstimateTrackStatus& status) {
  ++num_tracks;
  switch (status) {
    case ESTIMATE_TRACK_SUCCESS:
      ++num_estimated_tracks;
      break;
    case ESTIMATE_TRACK_INSUFFICIENT_BASELINE:
      ++num_baseline_failures;
      break;
    case ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR:
      ++num_reprojection_failures;
      break;
    case ESTIMATE_TRACK_NEGATIVE_DEPTH:
      ++num_depth_failures;
      break;
    case ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS:
      ++num_observation_failures;
      break;
  }
}

void EstimateTrackStatistics::CombineWith(const EstimateTrackStatistics& other) {
  num_tracks += other.num_tracks;
  num_estimated_tracks += other.num_estimated_tracks;
  num_depth_failures += other.num_depth_failures;
  num_reprojection_failures += other.num_reprojection_failures;
  num_baseline_failures += other.num_baseline_failures;
  num_observation_failures += other.num_observation_failures;
}

std::string EstimateTrackStatistics::ToString() const {
  return absl::StrFormat(
      "%d tracks are estimated out of %d. (%d,%d,%d,%d) failures are due to depth, reprojection, "
      "baseline and #observations",
      num_estimated_tracks, num_tracks, num_depth_failures, num_reprojection_failures,
      num_baseline_failures, num_observation_failures);
}

EstimateTrackStatus EstimateTrack(const EstimateTrackOptions& options, uint32_t track_id,
                                  Model* model) {
  CHECK(!options.bundle_adjust_tracks) << "Per-track bundle adjustment is not available here";
  Track* track = model->MutableTrack(track_id);
  CHECK(track != nullptr) << "Track " << track_id << " does not exist";
  CHECK(!track->IsEstimated()) << "Track " << track_id << " is already estimated";

  std::vector<const View*> views;
  const auto view_ids = track->ViewIds();
  for (uint32_t view_id : *view_ids) {
    const View* view = model->View(view_id);
    if (view != nullptr && view->IsEstimated()) views.push_back(view);
  }
  const int n = static_cast<int>(views.size());
  if (n < 2) return ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS;

  std::vector<double> origins(3 * n), directions(3 * n);
  for (int i = 0; i < n; ++i) {
    views[i]->Camera().GetPosition(&origins[3 * i]);
    const ViewFeature* feature = views[i]->GetFeature(track_id);
    const double pixel[2] = {feature->x, feature->y};
    views[i]->Camera().PixelToRay(pixel, &directions[3 * i]);
  }
  if (n < options.max_views_for_angle_check &&
      !IsTriangulationAngleSufficient(n, directions.data(),
                                      options.min_triangulation_angle_in_degrees)) {
    return ESTIMATE_TRACK_INSUFFICIENT_BASELINE;
  }
  HomogeneousRayIntersection(n, origins.data(), directions.data(), track->MutablePoint());

  const double max_squared_error =
      options.max_reprojection_error_in_pixels * options.max_reprojection_error_in_pixels;
  const EstimateTrackStatus status = VerifyTriangulatedPoint(*track, views, max_squared_error);
  if (status == ESTIMATE_TRACK_SUCCESS) {
    track->SetEstimated(true);
    return status;
  }
  if (options.fallback_to_point_at_infinity) {
    double pixel[2];
    if (views[0]->Camera().Project(track->Point(), pixel) < 0) {
      double* point = track->MutablePoint();
      point[0] = directions[0];
      point[1] = directions[1];
      point[2] = directions[2];
      point[3] = 1.1754943508222875e-38;
      if (VerifyTriangulatedPoint(*track, views, max_squared_error) == ESTIMATE_TRACK_SUCCESS) {
        VLOG(2) << "Fallback to point at infinity for Track " << track_id;
        track->SetEstimated(true);
        return ESTIMATE_TRACK_SUCCESS;
      }
    }
  }
  return status;
}

}  // namespace sfm
}  // namespace vision
