// Triangulation of one track of a model from its estimated views, with the
// checks that decide whether the point is good enough to mark the track
// estimated, and counters of the outcomes for logging.
//
//   EstimateTrackStatistics stats;
//   stats.AddStatus(EstimateTrack(options, track_id, &model));
//   LOG(INFO) << stats.ToString();
//
// Refining a point by bundle adjustment is not built here (the two-view
// modeller never asks for it): `bundle_adjust_tracks` must be false.
#ifndef VISION_SFM_ESTIMATION_ESTIMATE_TRACK_H_
#define VISION_SFM_ESTIMATION_ESTIMATE_TRACK_H_

#include <cstdint>
#include <string>

#include "vision/sfm/model.h"

namespace vision {
namespace sfm {

struct EstimateTrackOptions {
  // The viewing rays must enclose more than this angle.
  double min_triangulation_angle_in_degrees = 0.0;
  // The angle test runs only for tracks seen by fewer estimated views.
  int32_t max_views_for_angle_check = 100;
  // Refine the point alone by bundle adjustment (not available here).
  bool bundle_adjust_tracks = false;
  // Retry a point behind the first view as a point at infinity.
  bool fallback_to_point_at_infinity = false;
  // Largest accepted distance of an observation from the projected point.
  double max_reprojection_error_in_pixels = 0.0;
};

enum EstimateTrackStatus : int32_t {
  ESTIMATE_TRACK_SUCCESS = 0,
  ESTIMATE_TRACK_INSUFFICIENT_BASELINE = 1,
  ESTIMATE_TRACK_LARGE_REPROJECTION_ERROR = 2,
  ESTIMATE_TRACK_NEGATIVE_DEPTH = 3,
  ESTIMATE_TRACK_TOO_FEW_OBSERVATIONS = 4,
};

struct EstimateTrackStatistics {
  int32_t num_tracks = 0;
  int32_t num_estimated_tracks = 0;
  int32_t num_depth_failures = 0;
  int32_t num_reprojection_failures = 0;
  int32_t num_baseline_failures = 0;
  int32_t num_observation_failures = 0;

  void AddStatus(const EstimateTrackStatus& status);
  void CombineWith(const EstimateTrackStatistics& other);
  std::string ToString() const;
};

// The track must not be estimated yet (a fatal check). The point written
// stays in the track whatever the status; only success marks it estimated.
EstimateTrackStatus EstimateTrack(const EstimateTrackOptions& options, uint32_t track_id,
                                  Model* model);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_ESTIMATE_TRACK_H_
