// Track estimation: gives a track of a model a 3D point from the estimated
// cameras that observe it, optionally refines that point alone by bundle
// adjustment, and marks the track estimated only when the point lies in front
// of every observing camera and reprojects close to every observation.
//
//   EstimateTrackOptions options = ...;
//   EstimateTrackStatistics stats;
//   stats.AddStatus(EstimateTrack(options, track_id, &model));
//   LOG(INFO) << stats.ToString();
#ifndef VISION_SFM_ESTIMATION_ESTIMATE_TRACK_H_
#define VISION_SFM_ESTIMATION_ESTIMATE_TRACK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vision/sfm/estimation/model_change_tracker.h"
#include "vision/sfm/model.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/track.h"
#include "vision/sfm/view.h"

namespace vision {
namespace sfm {

// Settings of the small dense adjustments here: one point, unrobust, single
// threaded, quiet. Model initialisation starts from them too.
BundleAdjustmentOptions SinglePointAdjustmentOptions();

struct EstimateTrackOptions {
  // The viewing rays must enclose more than this angle (degrees).
  double min_triangulation_angle_in_degrees = 0.0;
  // The angle test runs only for tracks seen by fewer estimated views.
  int max_views_for_angle_check = 100;
  // Refine the triangulated point alone (cameras constant) before checking it.
  bool bundle_adjust_tracks = false;
  // When the check fails with the point behind the first view, retry with
  // the point at infinity along that view's ray.
  bool fallback_to_point_at_infinity = false;
  // Largest accepted distance between an observation and its reprojection.
  double max_reprojection_error_in_pixels = 4.0;
};

enum EstimateTrackStatus : int32_t {
  ESTIMATE_TRACK_SUCCESS = 0,
  ESTIMATE_TRACK_INSUFFICIENT_BASELINE = 1,
  ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR = 2,
  ESTIMATE_TRACK_NEGATIVE_DEPTH = 3,
  ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS = 4,
};

// Counts of track-estimation outcomes, for logging.
struct EstimateTrackStatistics {
  int num_tracks = 0;
  int num_estimated_tracks = 0;
  int num_depth_failures = 0;
  int num_reprojection_failures = 0;
  int num_baseline_failures = 0;
  int num_observation_failures = 0;

  void AddStatus(const EstimateTrackStatus& status);
  void CombineWith(const EstimateTrackStatistics& other);
  std::string ToString() const;
};

// Estimates one unestimated track (an estimated one is a programming error,
// fatal). The point written stays in the track whatever the status; only
// ESTIMATE_TRACK_SUCCESS marks the track estimated. A point with a NaN
// coordinate never passes.
EstimateTrackStatus EstimateTrack(const EstimateTrackOptions& options, uint32_t track_id,
                                  Model* model);

// Estimates every unestimated track seen by the given views, in ascending
// track id order.
EstimateTrackStatistics EstimateTracksForViews(const EstimateTrackOptions& options,
                                               const std::vector<uint32_t>& view_ids,
                                               Model* model);

// Estimates every unestimated track the view observes that at least two
// estimated views see (as the tracker counts them), setting each success
// estimated through the tracker so its counts stay right.
EstimateTrackStatistics EstimateTracksForView(const EstimateTrackOptions& options,
                                              const View& view, Model* model,
                                              ModelChangeTracker* change_tracker);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_ESTIMATE_TRACK_H_
