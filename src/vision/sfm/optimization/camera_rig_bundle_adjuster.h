// Bundle adjustment for models taken by a rigid multi-camera rig: view v of
// the model is rig camera v mod k at capture ⌊v / k⌋, k being the number of
// views of the rig calibration (a model whose view i describes rig camera i:
// its pose inside the rig and its intrinsics). Each capture gets one 6-value
// rig pose (angle-axis of the rig-to-world rotation, rig origin in the
// world) shared by its k cameras; the rig cameras are refined with the poses
// and points or held fixed. After a successful solve every estimated view's
// camera is rebuilt from its capture's pose and its rig camera.
//
//   CameraRigBundleAdjuster adjuster(options, /*optimize_rig_calibration=*/true, &rig);
//   BundleAdjustmentSummary summary = adjuster.Solve(view_ids, track_ids, &model);
//
// A rig without cameras, a rig view id 0..k-1 that is missing, a view whose
// projection type differs from its rig camera's, or (when refining) a view
// whose metadata image size differs from its rig camera's fails the solve
// with a message and leaves everything as it was.
#ifndef VISION_SFM_OPTIMIZATION_CAMERA_RIG_BUNDLE_ADJUSTER_H_
#define VISION_SFM_OPTIMIZATION_CAMERA_RIG_BUNDLE_ADJUSTER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "ceres/autodiff_cost_function.h"
#include "ceres/rotation.h"
#include "vision/sfm/camera_projection_impl.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/optimization/reprojection_error.h"

namespace vision {
namespace sfm {
namespace internal {

// The angle-axis vector of R(a)·R(b), its angle in [0, π].
template <typename T>
void AngleAxisProduct(const T* a, const T* b, T* result) {
  T qa[4], qb[4], q[4];
  ceres::AngleAxisToQuaternion(a, qa);
  ceres::AngleAxisToQuaternion(b, qb);
  ceres::QuaternionProduct(qa, qb, q);
  ceres::QuaternionToAngleAxis(q, result);
}

}  // namespace internal

// The rig pose (rotation: angle-axis of rig to world; translation: rig origin
// in the world) that carries `rig_camera` (16 parameters, pose in the rig)
// onto `camera` (16 parameters, pose in the world).
template <typename T>
void RotationAndTranslationFromCameras(const T* rig_camera, const T* camera, T* rotation,
                                       T* translation) {
  const T inverse[3] = {-camera[3], -camera[4], -camera[5]};
  internal::AngleAxisProduct(inverse, rig_camera + 3, rotation);
  T moved[3];
  ceres::AngleAxisRotatePoint(rotation, rig_camera, moved);
  for (int i = 0; i < 3; ++i) translation[i] = camera[i] - moved[i];
}

// Places `rig_camera` by a rig pose: writes the position (0..2) and
// angle-axis (3..5) of `camera` and nothing else.
template <typename T>
void RotateAndTranslateCamera(const T* rig_camera, const T* rotation, const T* translation,
                              T* camera) {
  const T inverse[3] = {-rotation[0], -rotation[1], -rotation[2]};
  internal::AngleAxisProduct(rig_camera + 3, inverse, camera + 3);
  T moved[3];
  ceres::AngleAxisRotatePoint(rotation, rig_camera, moved);
  for (int i = 0; i < 3; ++i) camera[i] = moved[i] + translation[i];
}

namespace internal_rig {

// The residual of one observation through a rig camera placed by a rig pose;
// false for a residual that is not finite (the solver rejects the step).
template <ProjectionType kProjectionType, typename T>
bool RigResidual(const T* pose, const T* rig_camera, const T* point, float x, float y,
                 T* residuals) {
  T extrinsics[kExtrinsicsSize];
  RotateAndTranslateCamera(rig_camera, pose, pose + 3, extrinsics);
  T pixel[2];
  CameraProjectionImpl<kProjectionType>(extrinsics, rig_camera + kExtrinsicsSize, point, pixel);
  const T r0 = pixel[0] - T(static_cast<double>(x));
  const T r1 = pixel[1] - T(static_cast<double>(y));
  if (!internal_reprojection::IsFiniteScalar(r0) || !internal_reprojection::IsFiniteScalar(r1)) {
    return false;
  }
  residuals[0] = r0;
  residuals[1] = r1;
  return true;
}

}  // namespace internal_rig

// Blocks: rig pose (6), rig camera (16), point (4).
template <ProjectionType kProjectionType>
struct CameraRigReprojectionError {
  CameraRigReprojectionError(float x, float y) : x(x), y(y) {}
  static ceres::CostFunction* Create(float x, float y) {
    return new ceres::AutoDiffCostFunction<CameraRigReprojectionError, 2, 6, 16, 4>(
        new CameraRigReprojectionError(x, y));
  }
  template <typename T>
  bool operator()(const T* pose, const T* rig_camera, const T* point, T* residuals) const {
    return internal_rig::RigResidual<kProjectionType>(pose, rig_camera, point, x, y, residuals);
  }
  float x;
  float y;
};

// Blocks: rig pose (6), point (4); the rig camera's 16 parameters are read
// through the pointer at every evaluation.
template <ProjectionType kProjectionType>
struct ConstantCameraRigReprojectionError {
  ConstantCameraRigReprojectionError(float x, float y, const double* rig_camera)
      : x(x), y(y), rig_camera(rig_camera) {}
  static ceres::CostFunction* Create(float x, float y, const double* rig_camera) {
    return new ceres::AutoDiffCostFunction<ConstantCameraRigReprojectionError, 2, 6, 4>(
        new ConstantCameraRigReprojectionError(x, y, rig_camera));
  }
  template <typename T>
  bool operator()(const T* pose, const T* point, T* residuals) const {
    T camera[Camera::kParameterSize];
    for (int i = 0; i < Camera::kParameterSize; ++i) camera[i] = T(rig_camera[i]);
    return internal_rig::RigResidual<kProjectionType>(pose, camera, point, x, y, residuals);
  }
  float x;
  float y;
  const double* rig_camera;
};

class CameraRigBundleAdjuster : public BundleAdjusterBase {
 public:
  // `camera_rig_calibration` must not be null (fatal) and must outlive the
  // adjuster; it is changed in place when the rig is refined.
  CameraRigBundleAdjuster(const BundleAdjustmentOptions& options, bool optimize_rig_calibration,
                          Model* camera_rig_calibration);
  ~CameraRigBundleAdjuster() override;

  // The rig pose block and the rig camera parameters recorded for a view's
  // camera; a camera that was not recorded is a programming error (fatal).
  double* FindRotationAndTranslationParameterOrDie(const Camera* camera) const;
  double* FindRigCameraParameterOrDie(const Camera* camera) const;

 protected:
  util::Status Preprocess(const std::unordered_set<uint32_t>& view_ids,
                          const std::unordered_set<uint32_t>& track_ids, Model* model) override;
  void Postprocess(const std::unordered_set<uint32_t>& view_ids, Model* model) override;
  // The views' own cameras never enter the problem.
  void AddMutableCameraToProblem(const ViewMetadata&, Camera*) override {}
  void AddConstantCameraToProblem(Camera*) override {}
  void AddReprojectionErrorToProblem(const ViewFeature& feature, Camera* camera,
                                     double* point) override;

  bool optimize_rig_calibration_;
  Model* rig_calibration_;
  std::unordered_map<uint32_t, std::unique_ptr<std::array<double, 6>>>
      rotation_and_translation_parameters_;
  std::unordered_map<const Camera*, double*> camera_to_rotation_and_translation_;
  std::unordered_map<const Camera*, double*> camera_to_rig_camera_;
  std::unique_ptr<ceres::LossFunction> rig_camera_prior_loss_;

 private:
  util::Status CheckRig(const std::unordered_set<uint32_t>& view_ids, const Model& model) const;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_OPTIMIZATION_CAMERA_RIG_BUNDLE_ADJUSTER_H_
