/*
 * Builds a two-view reconstruction from point matches: a robust estimate yields a camera pair and
 * its inliers, the inliers become tracks of a model with two posed views, and the tracks are then
 * triangulated. CreateTwoViewModel compares min_estimated_tracks with the matches, the inliers and
 * the estimated tracks in turn, so it stops as soon as the minimum is out of reach. Indices into
 * the match list run through all stages: they are the inlier output and also the track ids set on
 * the features. ComputeTwoViewInfoAndInliers adds a homography fit over the same matches and
 * reports both counts.
 */
#include "vision/sfm/estimation/twoview_modeler.h"

#include <algorithm>

#include "glog/logging.h"
#include "vision/sfm/estimation/compute_twoview_projection_matrices.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/ids.h"
#include "vision/sfm/solvers/ransac_homography.h"
#include "vision/sfm/view.h"
#include "vision/sfm/view_feature.h"

namespace vision {
namespace sfm {
namespace {

// Takes the longer side of each image and then the smaller of the two: 1000x800 and 640x480 give
// 640. The pixel thresholds thus scale with the smaller image.
double ImageSize(const ViewMetadata& m1, const ViewMetadata& m2) {
  return std::min(std::max(m1.image_size_x, m1.image_size_y),
                  std::max(m2.image_size_x, m2.image_size_y));
}

RansacOptions MakeRansacOptions(const TwoViewModelerOptions& options, double threshold) {
  RansacOptions ransac;
  ransac.max_iterations = options.ransac_max_iterations;
  ransac.min_iterations = options.ransac_min_iterations;
  ransac.expected_confidence = options.ransac_confidence;
  // No minimum is asked for here; CreateTwoViewModel checks the number of inliers itself once the
  // estimate is back.
  ransac.expected_min_inliers = 0;
  ransac.error_threshold = threshold;
  ransac.use_msac = options.ransac_use_msac;
  ransac.random_generator = options.random;
  return ransac;
}

}  // namespace

// The result is a squared pixel distance. With a ratio of 0.005 and a minimum of 4, a size of 1000
// gives max(5, 4) = 5 and returns 25, while a size of 600 gives max(3, 4) = 4 and returns 16.
double FMatrixRansacThreshold(const TwoViewModelerOptions& options, const ViewMetadata& metadata1,
                              const ViewMetadata& metadata2) {
  const double t = std::max(ImageSize(metadata1, metadata2) * options.fmatrix_threshold_ratio,
                            options.fmatrix_min_threshold_pixels);
  return t * t;
}

// Works like the F-matrix threshold but doubles the square: a distance of 5 pixels returns 50
// where the other returns 25.
double HomographyRansacThreshold(const TwoViewModelerOptions& options,
                                 const ViewMetadata& metadata1, const ViewMetadata& metadata2) {
  const double t = std::max(ImageSize(metadata1, metadata2) * options.homography_threshold_ratio,
                            options.homography_min_threshold_pixels);
  return 2.0 * t * t;
}

std::unique_ptr<Model> CreateTwoViewModel(const TwoViewModelerOptions& options,
                                          const std::string& view_name1,
                                          const ViewMetadata& metadata1,
                                          const std::string& view_name2,
                                          const ViewMetadata& metadata2,
                                          const std::vector<features::FeatureLocationPair>& matches,
                                          std::vector<int>* inliers) {
  // The tests up to the match count return before `inliers` is touched, so a caller that reuses a
  // vector would still see its old contents; ComputeTwoViewInfoAndInliers clears it beforehand for
  // that reason.
  if (view_name1.empty()) {
    LOG(ERROR) << "view_name1 cannot be empty";
    return nullptr;
  }
  if (view_name2.empty()) {
    LOG(ERROR) << "view_name2 cannot be empty";
    return nullptr;
  }
  std::vector<int> local_inliers;
  // The output is optional; the local vector lets the rest of the function use the pointer without
  // further tests.
  if (inliers == nullptr) inliers = &local_inliers;

  const int num_matches = static_cast<int>(matches.size());
  if (num_matches < options.min_estimated_tracks) {
    VLOG(2) << "Insufficient feature matches: " << num_matches
            << " < (options.min_estimated_tracks = " << options.min_estimated_tracks << ").";
    return nullptr;
  }

  Camera camera1(ProjectionType::PERSPECTIVE), camera2(ProjectionType::PERSPECTIVE);
  const RansacOptions ransac =
      MakeRansacOptions(options, FMatrixRansacThreshold(options, metadata1, metadata2));
  // The order is minimum first, then maximum.
  const double focal_ratios[2] = {options.min_focal_length_ratio, options.max_focal_length_ratio};
  if (!EstimateCameraPairFromFeatureMatches(ransac, focal_ratios, matches, metadata1, metadata2,
                                            inliers, &camera1, &camera2)) {
    return nullptr;
  }
  const int num_inliers = static_cast<int>(inliers->size());
  // From here on a null result can come with a filled `inliers`, since the estimate has already
  // written it.
  if (num_inliers < options.min_estimated_tracks) {
    VLOG(2) << "Insufficient F/E matrix inliers : " << num_inliers
            << " < (options.min_estimated_tracks = " << options.min_estimated_tracks << ").";
    return nullptr;
  }

  std::unique_ptr<Model> model = CreateTwoViewModelFromCamerasAndMatches(
      view_name1, metadata1, camera1, view_name2, metadata2, camera2, matches, *inliers);
  if (model == nullptr) return nullptr;

  EstimateTrackOptions track_options;
  track_options.min_triangulation_angle_in_degrees = options.min_triangulation_angle_degrees;
  // Tracks of this model span two views at most, so a limit of 100 views leaves none out.
  track_options.max_views_for_angle_check = 100;
  track_options.bundle_adjust_tracks = false;
  track_options.fallback_to_point_at_infinity = false;
  // A limit this large practically switches off rejection by reprojection error, which leaves the
  // minimum triangulation angle as the configurable test.
  track_options.max_reprojection_error_in_pixels = 3.4028234663852886e38;
  EstimateTrackStatistics statistics;
  std::vector<uint32_t> track_ids;
  const auto ids = model->TrackIds();
  for (uint32_t id : *ids) track_ids.push_back(id);
  // Track ids follow the inlier order; estimate them in that order whatever
  // order the model's container hands them out in.
  std::sort(track_ids.begin(), track_ids.end());
  for (uint32_t id : track_ids) statistics.AddStatus(EstimateTrack(track_options, id, model.get()));
  if (options.log_track_statistics) LOG(INFO) << statistics.ToString();

  // Counts the tracks that were estimated, not those created. The loop above removes none, so the
  // returned model may still hold tracks without an estimated point.
  if (statistics.num_estimated_tracks < options.min_estimated_tracks) {
    VLOG(2) << "Insufficient triangulated points : " << statistics.num_estimated_tracks
            << " < (options.min_estimated_tracks = " << options.min_estimated_tracks << ").";
    return nullptr;
  }
  return model;
}

// Makes one feature per view for each inlier. The entries of `inliers` must be valid indices into
// `matches`, because they are used for access directly.
std::unique_ptr<Model> CreateTwoViewModelFromCamerasAndMatches(
    const std::string& view_name1, const ViewMetadata& metadata1, const Camera& camera1,
    const std::string& view_name2, const ViewMetadata& metadata2, const Camera& camera2,
    const std::vector<features::FeatureLocationPair>& matches, const std::vector<int>& inliers) {
  std::vector<ViewFeature> features1, features2;
  features1.reserve(inliers.size());
  features2.reserve(inliers.size());
  for (int k : inliers) {
    ViewFeature f1, f2;
    // Both features of a match carry its index as track id, and that shared id ties the two views
    // together: inlier 5 gives each view a feature with track id 5.
    f1.track_id = static_cast<uint32_t>(k);
    f1.x = matches[k].location1.x();
    f1.y = matches[k].location1.y();
    f1.sigma = 1.0f;
    f2.track_id = static_cast<uint32_t>(k);
    f2.x = matches[k].location2.x();
    f2.y = matches[k].location2.y();
    f2.sigma = 1.0f;
    features1.push_back(f1);
    features2.push_back(f2);
  }
  auto model = std::make_unique<Model>();
  // The table holds pointers to the parameters and the local vectors, so it is valid only during
  // this call. Its order makes the first view the first one added.
  const struct {
    const std::string* name;
    const std::vector<ViewFeature>* features;
    const ViewMetadata* metadata;
    const Camera* camera;
  } views[2] = {{&view_name1, &features1, &metadata1, &camera1},
                {&view_name2, &features2, &metadata2, &camera2}};
  for (const auto& v : views) {
    const uint32_t id = model->AddViewWithFeatures(*v.name, *v.features);
    // On refusal the partly filled model is released by its unique_ptr, so callers get a complete
    // pair of views or null.
    if (id == kInvalidViewId) return nullptr;
    View* view = model->MutableView(id);
    *view->MutableMetadata() = *v.metadata;
    *view->MutableCamera() = *v.camera;
    // The camera just copied already has its pose, so the view counts as estimated before
    // CreateTwoViewModel goes on to run EstimateTrack on the model.
    view->SetEstimated(true);
  }
  return model;
}

// Returns the number of estimated tracks first and the number of homography inliers second. If no
// model results, the first is 0 while the second still stands, and the index vector may hold
// inliers from an attempt that failed later.
std::pair<int, int> ComputeTwoViewInfoAndInliers(
    const TwoViewModelerOptions& options, const ViewMetadata& metadata1,
    const ViewMetadata& metadata2, const std::vector<features::FeatureLocationPair>& matches,
    std::vector<int>* fmatrix_inlier_indices) {
  CHECK(fmatrix_inlier_indices != nullptr);
  fmatrix_inlier_indices->clear();
  RansacSummary summary;
  double homography[9];
  // Runs on all matches with its own threshold, so its count does not depend on whether the
  // two-view model succeeds.
  RansacHomography(
      MakeRansacOptions(options, HomographyRansacThreshold(options, metadata1, metadata2)),
      matches, homography, &summary);
  const int num_homography_inliers = static_cast<int>(summary.inlier_indices.size());
  // The fixed names are placeholders that pass the check for empty view names; the model is
  // dropped when this function returns.
  const std::unique_ptr<Model> model = CreateTwoViewModel(options, "v1", metadata1, "v2", metadata2,
                                                          matches, fmatrix_inlier_indices);
  int num_tracks = 0;
  if (model != nullptr) {
    const auto ids = model->TrackIds();
    // Tests each track because the model can also contain tracks whose estimation failed.
    for (uint32_t id : *ids) num_tracks += model->Track(id)->IsEstimated() ? 1 : 0;
  }
  return {num_tracks, num_homography_inliers};
}

}  // namespace sfm
}  // namespace vision
