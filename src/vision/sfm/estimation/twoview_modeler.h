// Two-view geometry of an image pair from its putative correspondences: a
// small model with the two estimated cameras and one triangulated track per
// fundamental-matrix inlier, and the number of correspondences a homography
// explains (many of them mean a rotation-only or planar pair).
//
//   TwoViewModelerOptions options = ...;   // every field set by the caller
//   std::vector<int> inliers;
//   std::unique_ptr<Model> model =
//       CreateTwoViewModel(options, "left", meta1, "right", meta2, matches, &inliers);
//
// Reentrant; the random generator named in the options belongs to the caller.
#ifndef VISION_SFM_ESTIMATION_TWOVIEW_MODELER_H_
#define VISION_SFM_ESTIMATION_TWOVIEW_MODELER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/random/random_base.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/model.h"
#include "vision/sfm/ransac_solver.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// No defaults of its own: callers set every field.
struct TwoViewModelerOptions {
  // Minimum number of matches, of fundamental-matrix inliers and of
  // triangulated tracks.
  int32_t min_estimated_tracks = 0;
  // Focal range tried for a view without a known focal length, as multiples
  // of its larger image side.
  float min_focal_length_ratio = 0;
  float max_focal_length_ratio = 0;
  // Minimum triangulation angle of a track, degrees.
  double min_triangulation_angle_degrees = 0;
  // Fundamental-matrix inlier distance: max(s · ratio, floor) pixels, where s
  // is the smaller of the two images' larger sides.
  double fmatrix_min_threshold_pixels = 0;
  double fmatrix_threshold_ratio = 0;
  // Homography inlier distance, same form.
  double homography_min_threshold_pixels = 0;
  double homography_threshold_ratio = 0;
  double ransac_confidence = 0;
  int32_t ransac_min_iterations = 0;
  int32_t ransac_max_iterations = 0;
  bool ransac_use_msac = false;
  // Sampling source of both RANSAC runs; not owned.
  RandomBase* random = nullptr;
  // Log the track-estimation statistics at info level.
  bool log_track_statistics = false;
};

// The squared-pixel RANSAC thresholds of the fundamental matrix (t_F²) and
// of the homography (2·t_H²) for two views.
double FMatrixRansacThreshold(const TwoViewModelerOptions& options, const ViewMetadata& metadata1,
                              const ViewMetadata& metadata2);
double HomographyRansacThreshold(const TwoViewModelerOptions& options,
                                 const ViewMetadata& metadata1, const ViewMetadata& metadata2);

// Null when a name is empty or there are too few matches, inliers or
// triangulated tracks (each logged). `inliers` may be null.
std::unique_ptr<Model> CreateTwoViewModel(const TwoViewModelerOptions& options,
                                          const std::string& view_name1,
                                          const ViewMetadata& metadata1,
                                          const std::string& view_name2,
                                          const ViewMetadata& metadata2,
                                          const std::vector<features::FeatureLocationPair>& matches,
                                          std::vector<int>* inliers);

// A model of the two estimated views with one track per inlier index; null
// when a view cannot be added (for instance two equal names).
std::unique_ptr<Model> CreateTwoViewModelFromCamerasAndMatches(
    const std::string& view_name1, const ViewMetadata& metadata1, const Camera& camera1,
    const std::string& view_name2, const ViewMetadata& metadata2, const Camera& camera2,
    const std::vector<features::FeatureLocationPair>& matches, const std::vector<int>& inliers);

// (triangulated tracks, homography inliers); the fundamental-matrix inlier
// indices go to `fmatrix_inlier_indices` (required).
std::pair<int, int> ComputeTwoViewInfoAndInliers(
    const TwoViewModelerOptions& options, const ViewMetadata& metadata1,
    const ViewMetadata& metadata2, const std::vector<features::FeatureLocationPair>& matches,
    std::vector<int>* fmatrix_inlier_indices);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_TWOVIEW_MODELER_H_
