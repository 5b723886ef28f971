/*
 * Turns two unestimated views into the start of a model. The tracks they share become a list of
 * matches, a separate two-view model is built from that list, and its cameras and points are
 * copied back into the caller's model, where bundle adjustment refines them. Positions in the
 * match list tie the two models together, so the sorted list of shared tracks must stay unchanged
 * until the copy is done. Failures return before the first write to the model.
 */
#include "vision/sfm/estimation/initialize_model.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "glog/logging.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"

namespace vision {
namespace sfm {
namespace {

// The focal length over the longer image side, so that one range fits all image sizes: 800 px in a
// 1000×800 image gives 0.8. The focal length is the camera's current one, the size comes from the
// metadata.
double GetFocalLengthRatio(const View& view) {
  const ViewMetadata& m = view.Metadata();
  return view.Camera().FocalLength() / std::max(m.image_size_x, m.image_size_y);
}

// The single-point settings, reporting, with a sparse solver for the pair.
BundleAdjustmentOptions PairAdjustmentOptions() {
  BundleAdjustmentOptions options = SinglePointAdjustmentOptions();
  options.silent = false;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  return options;
}

}  // namespace

TwoViewModelerOptions GetInitializeModelOptions(const ModelEstimatorOptions& options) {
  TwoViewModelerOptions twoview;
  twoview.min_estimated_tracks = options.min_num_initial_pair_tracks;
  // The limits are narrowed to float here and widened again when the adjusted cameras are checked,
  // so a limit such as 0.6 is compared as the nearest float, not as the exact double.
  twoview.min_focal_length_ratio = static_cast<float>(options.min_focal_length_ratio);
  twoview.max_focal_length_ratio = static_cast<float>(options.max_focal_length_ratio);
  twoview.min_triangulation_angle_degrees = options.min_triangulation_angle_in_degrees;
  twoview.fmatrix_min_threshold_pixels = options.ransac_threshold_in_pixels;
  twoview.fmatrix_threshold_ratio = options.ransac_threshold_ratio;
  // The fixed and the relative threshold meet at 1600 px, as 0.00375 × 1600 = 6; above that size
  // the relative one is larger.
  twoview.homography_min_threshold_pixels = 6.0;
  twoview.homography_threshold_ratio = 0.00375;
  twoview.ransac_confidence = options.ransac_confidence;
  twoview.ransac_min_iterations = options.ransac_min_iterations;
  twoview.ransac_max_iterations = options.ransac_max_iterations;
  twoview.ransac_use_msac = true;
  twoview.random = nullptr;
  twoview.log_track_statistics = true;
  return twoview;
}

InitializeModelResult InitializeModelFromViewPair(const TwoViewModelerOptions& options,
                                                  uint32_t view_id1, uint32_t view_id2,
                                                  Model* model) {
  CHECK(model != nullptr);
  InitializeModelResult result;
  View* view1 = model->MutableView(view_id1);
  if (view1 == nullptr) {
    LOG(ERROR) << "Unable to get view for id: " << view_id1;
    return result;
  }
  View* view2 = model->MutableView(view_id2);
  if (view2 == nullptr) {
    LOG(ERROR) << "Unable to get view for id: " << view_id2;
    return result;
  }
  LOG(INFO) << "Initializing model from views: " << view1->Name() << " and " << view2->Name()
            << ".";
  CHECK(!view1->IsEstimated()) << " View " << view1->Name() << " is estimated "
                               << "and should not be used for initialization";
  CHECK(!view2->IsEstimated()) << " View " << view2->Name() << " is estimated "
                               << "and should not be used for initialization";

  // Shared tracks in ascending id order: the view's own feature order is a
  // hash table's, and the robust fit must not depend on it.
  std::vector<uint32_t> common_tracks;
  {
    const auto features1 = view1->Features();
    for (const ViewFeature& a : *features1) {
      if (view2->GetFeature(a.track_id) != nullptr) common_tracks.push_back(a.track_id);
    }
  }
  std::sort(common_tracks.begin(), common_tracks.end());
  std::vector<features::FeatureLocationPair> matches;
  matches.reserve(common_tracks.size());
  // Match i comes from common_tracks[i]. With shared tracks 3, 8 and 12, match 1 is track 8, and
  // index 1 in the two-view model leads back to it.
  for (const uint32_t id : common_tracks) {
    const ViewFeature* a = view1->GetFeature(id);
    const ViewFeature* b = view2->GetFeature(id);
    matches.push_back({a->x, a->y, b->x, b->y});
  }
  // Exactly the minimum is enough. The cast keeps the comparison signed, as the option is compared
  // as an int.
  if (static_cast<int>(matches.size()) < options.min_estimated_tracks) {
    LOG(INFO) << "The two views share too few tracks: " << matches.size();
    return result;
  }
  const std::unique_ptr<Model> pair =
      CreateTwoViewModel(options, view1->Name(), view1->Metadata(), view2->Name(),
                         view2->Metadata(), matches, nullptr);
  if (pair == nullptr) {
    LOG(INFO) << "Failed to create a two view model";
    return result;
  }

  // From here on the caller's model is changed and no later step returns failure. The views are
  // looked up by name because the two-view model has ids of its own.
  for (View* view : {view1, view2}) {
    const View* estimated = pair->View(pair->ViewIdForName(view->Name()));
    CHECK(estimated != nullptr);
    *view->MutableCamera() = estimated->Camera();
    view->SetEstimated(true);
  }
  std::vector<uint32_t> pair_tracks;
  {
    const auto ids = pair->TrackIds();
    pair_tracks.assign(ids->begin(), ids->end());
  }
  // Ascending indices into the sorted common_tracks also make result.track_ids ascending, whatever
  // order the ids were listed in.
  std::sort(pair_tracks.begin(), pair_tracks.end());
  for (const uint32_t index : pair_tracks) {
    const Track* estimated = pair->Track(index);
    // A shared track the two-view model did not estimate is left as it was and does not enter the
    // result.
    if (!estimated->IsEstimated()) continue;
    // Track ids of the two-view model are used as positions in the match list; an id beyond its
    // end would break that link.
    CHECK_LT(index, common_tracks.size());
    Track* track = model->MutableTrack(common_tracks[index]);
    track->SetEstimated(true);
    // Four values, as points are homogeneous.
    std::copy(estimated->Point(), estimated->Point() + 4, track->MutablePoint());
    result.track_ids.push_back(common_tracks[index]);
  }

  // Copies of the unadjusted state, taken before the solver overwrites it in the model. points[i]
  // belongs to result.track_ids[i], which is what the restore below relies on.
  const Camera camera1 = view1->Camera();
  const Camera camera2 = view2->Camera();
  std::vector<std::array<double, 4>> points;
  points.reserve(result.track_ids.size());
  for (const uint32_t id : result.track_ids) {
    const double* p = model->Track(id)->Point();
    points.push_back({p[0], p[1], p[2], p[3]});
  }

  DefaultBundleAdjuster adjuster(PairAdjustmentOptions());
  adjuster.Solve({view_id1, view_id2},
                 std::unordered_set<uint32_t>(result.track_ids.begin(), result.track_ids.end()),
                 model);

  // Read after the adjustment, through the same view pointers, so these are the refined focal
  // lengths.
  const double ratio1 = GetFocalLengthRatio(*view1);
  const double ratio2 = GetFocalLengthRatio(*view2);
  const double min_ratio = options.min_focal_length_ratio;
  const double max_ratio = options.max_focal_length_ratio;
  // Negated so that a NaN focal length also reverts.
  if (!(ratio1 >= min_ratio && ratio1 <= max_ratio && ratio2 >= min_ratio &&
        ratio2 <= max_ratio)) {
    LOG(INFO) << "Two-view bundle adjustment leads to bad focal lengths. "
              << "Revert to the un-optimized two-view model. ";
    *view1->MutableCamera() = camera1;
    *view2->MutableCamera() = camera2;
    // Cameras and points go back together, since either alone would not fit the other. The
    // estimated flags and the list of tracks stay.
    for (size_t i = 0; i < result.track_ids.size(); ++i) {
      std::copy(points[i].begin(), points[i].end(),
                model->MutableTrack(result.track_ids[i])->MutablePoint());
    }
  }
  result.success = true;
  return result;
}

}  // namespace sfm
}  // namespace vision
