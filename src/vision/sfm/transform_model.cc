/*
 * Applies a similarity to cameras and homogeneous points, and estimates one from camera centres.
 * TransformModel walks the views and then the tracks, handing estimated cameras to TransformCamera
 * and moving estimated points itself. SimilarityTransformationFromModels collects the centres of
 * shared views, passes them to the N-point solver and turns the resulting quaternion into the
 * column-major matrix the other two functions read.
 */
#include "vision/sfm/transform_model.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "glog/logging.h"
#include "vision/sfm/solvers/similarity_transformation.h"

namespace vision {
namespace sfm {

void TransformCamera(double scale, const double* rotation, const double* translation,
                     Camera* camera) {
  CHECK(camera != nullptr);
  const Eigen::Map<const Eigen::Matrix3d> r(rotation);
  const Eigen::Map<const Eigen::Vector3d> t(translation);
  Eigen::Vector3d position;
  camera->GetPosition(position.data());
  const Eigen::Vector3d moved = scale * (r * position) + t;
  camera->SetPosition(moved.data());
  Eigen::Matrix3d orientation;
  camera->GetOrientationAsRotationMatrix(orientation.data());
  // With X' = s·R·X + t and the centre moved alike, X' - c' = s·R·(X - c). The transpose cancels
  // R, leaving s times the old camera-frame vector, and the projection divides that factor out.
  const Eigen::Matrix3d turned = orientation * r.transpose();
  camera->SetOrientationFromRotationMatrix(turned.data());
}

void TransformModel(double scale, const double* rotation, const double* translation,
                    Model* model) {
  CHECK(model != nullptr);
  const Eigen::Map<const Eigen::Matrix3d> r(rotation);
  const Eigen::Map<const Eigen::Vector3d> t(translation);
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> view_ids = model->ViewIds();
  for (const uint32_t view_id : *view_ids) {
    View* view = model->MutableView(view_id);
    if (view->IsEstimated()) TransformCamera(scale, rotation, translation, view->MutableCamera());
  }
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> track_ids = model->TrackIds();
  for (const uint32_t track_id : *track_ids) {
    Track* track = model->MutableTrack(track_id);
    if (!track->IsEstimated()) continue;
    double* point = track->MutablePoint();
    const Eigen::Vector3d xyz(point[0], point[1], point[2]);
    // The point stands for xyz / w, so multiplying s·R·(xyz / w) + t by w gives this sum and lets
    // w stay unchanged.
    const Eigen::Vector3d moved = scale * (r * xyz) + point[3] * t;
    for (int i = 0; i < 3; ++i) point[i] = moved(i);
  }
}

bool SimilarityTransformationFromModels(const Model& model1, const Model& model2, double* scale,
                                        double* rotation, double* translation) {
  CHECK(scale != nullptr);
  CHECK(rotation != nullptr);
  CHECK(translation != nullptr);
  const int capacity = std::min(model1.NumViews(), model2.NumViews());
  std::vector<double> target, source;
  target.reserve(3 * capacity);
  source.reserve(3 * capacity);
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> view_ids = model2.ViewIds();
  for (const uint32_t view_id : *view_ids) {
    // Views are paired by id alone and the estimated flags are not consulted, so an unestimated
    // view counts with whatever position its camera holds.
    const View* view1 = model1.View(view_id);
    if (view1 == nullptr) continue;
    double centre[3];
    view1->Camera().GetPosition(centre);
    target.insert(target.end(), centre, centre + 3);
    model2.View(view_id)->Camera().GetPosition(centre);
    source.insert(source.end(), centre, centre + 3);
  }
  // The solver writes to locals, so a failure leaves the caller's outputs untouched.
  double s, q[4], t[3];
  if (!SimilarityTransformationFromNPoints(static_cast<int>(source.size() / 3), source.data(),
                                           target.data(), &s, q, t)) {
    return false;
  }
  *scale = s;
  std::copy(t, t + 3, translation);
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // Each line of three is a column of R, not a row. For 90 degrees about z, w = z = √½ and the
  // first line is 0, 1, 0: the x axis turns onto y.
  const double matrix[9] = {
      1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
      2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
      2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
  std::copy(matrix, matrix + 9, rotation);
  return true;
}

}  // namespace sfm
}  // namespace vision
