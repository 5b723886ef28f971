/*
 * Operates on structure-from-motion models: joins overlapping partial models, changes their world
 * frame and prunes observations that disagree with the estimate. Alignment moves each model onto
 * its predecessor, after which poses and points can be copied by id into one target. Both pruning
 * functions collect what to remove while reading the model and change it only afterwards. The
 * remaining functions find gaps in timestamps, test whether two cameras face the same way and
 * split a blur between pyramid levels and a remainder.
 */
#include "vr/pelton/sfm/model_alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "absl/strings/str_join.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vision/sfm/numeric/rotation_matrix.h"
#include "vision/sfm/track.h"
#include "vision/sfm/transform_model.h"
#include "vision/sfm/view.h"

namespace vr_pelton {
namespace {

using vision::sfm::Camera;
using vision::sfm::Model;
using vision::sfm::Track;
using vision::sfm::View;

constexpr double kZeroTranslation[3] = {0, 0, 0};

Eigen::Matrix3d Orientation(const Camera& camera) {
  Eigen::Matrix3d r;
  camera.GetOrientationAsRotationMatrix(r.data());
  return r;
}

Eigen::Vector3d Centre(const Camera& camera) {
  Eigen::Vector3d c;
  camera.GetPosition(c.data());
  return c;
}

// Sorting makes front() and back() the lowest and highest id, which AlignNeighbourModels relies
// on.
std::vector<uint32_t> SortedViewIds(const Model& model) {
  std::vector<uint32_t> ids;
  // The adaptor must outlive the loop.
  const auto view_ids = model.ViewIds();
  for (uint32_t id : *view_ids) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Transform(double scale, const Eigen::Matrix3d& m, const Eigen::Vector3d& t, Model* model) {
  vision::sfm::TransformModel(scale, m.data(), t.data(), model);
}

}  // namespace

// Moves model2 so that one of its views takes the pose of model1's last view. View ids must count
// through the rig frame by frame. With two cameras, ids 0 to 5 in model1 and 4 to 9 in model2,
// view1 is 5 and view2 is 4 + 2 - 1 = 5, the same view.
void AlignNeighbourModels(const Model& model1, Model* model2, int num_cameras_in_rig) {
  const std::vector<uint32_t> ids1 = SortedViewIds(model1);
  const std::vector<uint32_t> ids2 = SortedViewIds(*model2);
  CHECK(!ids1.empty() && !ids2.empty());
  const View* view1 = model1.View(ids1.back());
  const View* view2 = model2->View(ids2.front() + num_cameras_in_rig - 1);
  CHECK(view2 != nullptr);
  CHECK(view1->Id() <= view2->Id());
  // A multiple of the rig size means both ids belong to the same camera of the rig; view2 may be
  // from a later frame.
  CHECK((view2->Id() - view1->Id()) % num_cameras_in_rig == 0);

  const Eigen::Matrix3d r1 = Orientation(view1->Camera());
  const Eigen::Matrix3d r2 = Orientation(view2->Camera());
  // Applying m to the world turns r2 into r2 * m^T, which equals r1 for this m. The translation
  // then carries view2's centre onto view1's.
  const Eigen::Matrix3d m = r1.transpose() * r2;
  const Eigen::Vector3d t = Centre(view1->Camera()) - m * Centre(view2->Camera());
  // A single shared pose says nothing about relative size, so the scale of model2 is kept.
  Transform(1.0, m, t, model2);
}

void AlignModelSequence(const std::vector<std::unique_ptr<Model>>& models, int num_cameras_in_rig) {
  // Must run front to back: each model is aligned to a predecessor that has already been moved, so
  // all end up in the frame of models[0], which stays as it is.
  for (size_t i = 1; i < models.size(); ++i) {
    AlignNeighbourModels(*models[i - 1], models[i].get(), num_cameras_in_rig);
  }
}

// A view keeps the camera it already has, or else that of the first source holding it, while a
// track takes its point from the last source holding it. Ids unknown to the target are skipped.
// The sources must already share one world frame.
void CopyEstimatedViewsAndTracks(const std::vector<std::unique_ptr<Model>>& sources,
                                 Model* model) {
  int copied = 0;
  for (const auto& source : sources) {
    const auto view_ids = source->ViewIds();
    for (uint32_t view_id : *view_ids) {
      View* target = model->MutableView(view_id);
      if (target == nullptr || target->IsEstimated()) continue;
      *target->MutableCamera() = source->View(view_id)->Camera();
      target->SetEstimated(true);
      ++copied;
    }
    const auto track_ids = source->TrackIds();
    for (uint32_t track_id : *track_ids) {
      Track* target = model->MutableTrack(track_id);
      if (target == nullptr) continue;
      // Points are homogeneous, hence four values.
      std::copy(source->Track(track_id)->Point(), source->Track(track_id)->Point() + 4,
                target->MutablePoint());
      target->SetEstimated(true);
    }
  }
  LOG(INFO) << copied << " out of " << model->NumViews() << " views were estimated.";
}

// Takes names and metadata from view_source and observations from track_sources, matching views by
// id and merging tracks by id. Track ids must therefore mean the same track in every source.
// Camera poses and estimates are not copied here.
std::unique_ptr<Model> BuildModelFromViewAndTrackSources(
    const Model& view_source, const std::vector<std::unique_ptr<Model>>& track_sources) {
  auto result = std::make_unique<Model>();
  for (int i = 0; i < view_source.NumViews(); ++i) {
    const View* view_i = view_source.View(i);
    CHECK(view_i != nullptr) << "'view_source.View(i)' Must be non NULL";
    std::vector<vision::sfm::ViewFeature> features;
    // Two sources may observe one track in the same view; a view holds one
    // observation per track, so the first source's is kept.
    std::unordered_set<uint32_t> tracks;
    for (const auto& source : track_sources) {
      const View* view = source->View(i);
      if (view == nullptr) continue;
      const auto view_features = view->Features();
      for (const vision::sfm::ViewFeature& feature : *view_features) {
        if (tracks.insert(feature.track_id).second) features.push_back(feature);
      }
    }
    // View ids must run from 0 without gaps, so a view without features is added too. CHECK
    // evaluates its condition in every build mode, so the call may sit inside it.
    CHECK(static_cast<uint32_t>(i) == result->AddViewWithFeatures(view_i->Name(), features));
    *result->MutableView(i)->MutableMetadata() = view_i->Metadata();
  }
  return result;
}

// With no translation and unit scale, the cameras turn about the world origin.
void RotateCalibration(const double* angle_axis, Model* model) {
  const Eigen::Matrix3d m = vision::sfm::RotationMatrixFromAngleAxis(angle_axis);
  vision::sfm::TransformModel(1.0, m.data(), kZeroTranslation, model);
}

// Needs exactly two views, with ids 0 and 1. Turns the world so that both cameras miss their
// metadata orientations by the same angle, and puts the midpoint between them at the origin.
void NormalizeCalibrationUsingMeanOrientation(Model* model) {
  CHECK(model->NumViews() == 2);
  Eigen::Quaterniond q[2];
  Eigen::Vector3d centres[2];
  for (int i = 0; i < 2; ++i) {
    const View* view = model->View(i);
    CHECK(view != nullptr);
    const Eigen::Matrix3d prior =
        vision::sfm::RotationMatrixFromAngleAxis(view->Metadata().orientation.mean);
    // This is the world rotation that would bring camera i exactly onto its prior. The slerp below
    // takes the rotation halfway between the two.
    q[i] = Eigen::Quaterniond(prior.transpose() * Orientation(view->Camera())).normalized();
    centres[i] = Centre(view->Camera());
  }
  const Eigen::Matrix3d m = q[0].slerp(0.5, q[1]).toRotationMatrix();
  // For centres (1, 0, 0) and (3, 0, 0) and no rotation, t is (-2, 0, 0) and the cameras land at
  // -1 and 1 on the x axis.
  const Eigen::Vector3d t = -0.5 * m * (centres[0] + centres[1]);
  Transform(1.0, m, t, model);
}

// Returns the views removed and the features removed for their own error; features lost along with
// a removed view are not counted. Only estimated views and tracks are measured.
std::pair<int, int> RemoveOutlierViewsAndFeatures(double feature_threshold, double view_factor,
                                                  Model* model) {
  const double threshold_sq = feature_threshold * feature_threshold;
  std::vector<std::pair<uint32_t, uint32_t>> outliers;
  std::vector<std::pair<uint32_t, double>> view_rms;
  const auto view_ids = model->ViewIds();
  for (uint32_t view_id : *view_ids) {
    const View* view = model->View(view_id);
    if (!view->IsEstimated()) continue;
    double sum = 0;
    int num_residuals = 0;
    const auto features = view->Features();
    for (const vision::sfm::ViewFeature& feature : *features) {
      const Track* track = model->Track(feature.track_id);
      if (track == nullptr || !track->IsEstimated()) continue;
      double pixel[2];
      view->Camera().Project(track->Point(), pixel);
      const double dx = pixel[0] - feature.x, dy = pixel[1] - feature.y;
      const double e2 = dx * dx + dy * dy;
      if (e2 > threshold_sq) outliers.emplace_back(view_id, feature.track_id);
      // Outliers count towards the view's error as well, so a view is judged on its state before
      // any feature is removed.
      sum += e2;
      ++num_residuals;
    }
    // A view with nothing to measure has no error to compare: it stays.
    if (num_residuals == 0) continue;
    view_rms.emplace_back(view_id, std::sqrt(sum / num_residuals));
  }

  for (const auto& view_and_track : outliers) {
    CHECK(model->RemoveTrackFromView(view_and_track.first, view_and_track.second));
  }
  if (!outliers.empty()) {
    LOG(INFO) << "Remove " << outliers.size() << " features with a threshold of "
              << feature_threshold;
  }

  double mean = 0;
  for (const auto& v : view_rms) mean += v.second;
  if (!view_rms.empty()) mean /= view_rms.size();
  // The limit is relative to the mean over the views: errors of 1, 1 and 4 average 2, and a factor
  // of 1.5 removes the view with 4.
  const double view_threshold = mean * view_factor;
  std::vector<std::string> removed;
  for (const auto& v : view_rms) {
    if (v.second <= view_threshold) continue;
    // The name is copied because the view is gone by the time it is logged.
    const std::string name = model->ViewName(v.first);
    CHECK(model->RemoveView(v.first));
    removed.push_back(StringPrintf("%s(%.1f)", name.c_str(), v.second));
  }
  if (!removed.empty()) {
    LOG(INFO) << "Remove bad views : " << absl::StrJoin(removed, ", ") << " with a threshold of "
              << view_threshold;
  }
  return {static_cast<int>(removed.size()), static_cast<int>(outliers.size())};
}

int RemoveFeaturesBeyondMaxFOV(double max_fov, Model* model) {
  // max_fov is the full angle in degrees, so half of it is compared: 120 gives cos 60 = 0.5. The
  // cosine falls steadily only for values from 0 to 360.
  const double c_min = std::cos(M_PI * max_fov / 360.0);
  std::vector<std::pair<uint32_t, uint32_t>> beyond;
  const auto view_ids = model->ViewIds();
  for (uint32_t view_id : *view_ids) {
    const View* view = model->View(view_id);
    if (!view->IsEstimated()) continue;
    const Eigen::Vector3d c = Centre(view->Camera());
    Eigen::Vector3d axis;
    view->Camera().GetOpticalAxis(axis.data());
    const auto features = view->Features();
    for (const vision::sfm::ViewFeature& feature : *features) {
      const Track* track = model->Track(feature.track_id);
      if (track == nullptr || !track->IsEstimated()) continue;
      const double* p = track->Point();
      // Scaling the centre by p[3] avoids a division, so a point at infinity (p[3] = 0) still
      // yields its direction. A positive p[3] does not alter the direction.
      Eigen::Vector3d d = Eigen::Vector3d(p[0], p[1], p[2]) - p[3] * c;
      if (d.norm() > 0) d.normalize();
      if (d.dot(axis) < c_min) beyond.emplace_back(view_id, feature.track_id);
    }
  }
  for (const auto& view_and_track : beyond) {
    CHECK(model->RemoveTrackFromView(view_and_track.first, view_and_track.second));
  }
  if (!beyond.empty()) {
    LOG(INFO) << "Remove " << beyond.size() << " beyond " << max_fov << " degrees";
  }
  return static_cast<int>(beyond.size());
}

// Timestamps are in microseconds and ascending. Each index returned is that of the frame after a
// gap: steps of 33, 33, 66 and 33 ms have a median of 33, and only the third exceeds 49.5, giving
// index 3.
std::vector<int> GetFrameDropIndices(const std::vector<int64_t>& timestamps) {
  std::vector<int> drops;
  if (timestamps.size() < 3) return drops;
  std::vector<int> deltas;
  for (size_t i = 1; i < timestamps.size(); ++i) {
    deltas.push_back(static_cast<int>(timestamps[i] - timestamps[i - 1]));
  }
  // nth_element reorders its input, while the loop below needs the steps in time order, hence the
  // copy.
  std::vector<int> sorted = deltas;
  const size_t mid = (timestamps.size() - 1) / 2;
  std::nth_element(sorted.begin(), sorted.begin() + mid, sorted.end());
  const int median = sorted[mid];
  LOG(INFO) << "Frame rate : " << 1e6 / median;
  for (size_t i = 0; i < deltas.size(); ++i) {
    if (deltas[i] > 1.5 * median) drops.push_back(static_cast<int>(i + 1));
  }
  return drops;
}

bool IsStereoCameraRig(const Model& model) {
  const View* view0 = model.View(0);
  const View* view1 = model.View(1);
  if (view0 == nullptr || view1 == nullptr) return false;
  const Eigen::Matrix3d p0 =
      vision::sfm::RotationMatrixFromAngleAxis(view0->Metadata().orientation.mean);
  const Eigen::Matrix3d p1 =
      vision::sfm::RotationMatrixFromAngleAxis(view1->Metadata().orientation.mean);
  // Row 2 of a world-to-camera rotation is the camera's z axis in the world. A positive product
  // means the two axes are less than 90 degrees apart; back-to-back cameras give -1.
  return p0.row(2).dot(p1.row(2)) > 0;
}

}  // namespace vr_pelton

namespace vision {
namespace image {

// Variances of successive blurs add up, and level i accounts for 4^i of them. Sigma 3 has variance
// 9: two levels take 1 and 4, leaving 4, and the residual is sqrt(4) / 2^2 = 0.5 in pixels of the
// reduced level. The 0.001 margin keeps some variance for the residual, so sigma 1 uses no level.
// If max_levels stops the loop, the residual carries the rest.
void DecomposeSigmaWithPyramid(float sigma, int max_levels, int* levels, float* residual_sigma) {
  double s2 = static_cast<double>(sigma) * sigma;
  int i = 0;
  double level_area = 1;  // 4^i
  while (i < max_levels && s2 >= level_area + 0.001) {
    s2 -= level_area;
    level_area *= 4;
    ++i;
  }
  *levels = i;
  *residual_sigma = static_cast<float>(std::sqrt(s2) / std::ldexp(1.0, i));
}

}  // namespace image
}  // namespace vision
