// The residual of one observation in bundle adjustment: where the camera
// projects the observed point, minus the observed pixel. It evaluates the
// camera model's own projection template, so the solver's Jacobians are those
// of the projection the rest of the engine uses.
//
//   ceres::ResidualBlockId id = AddReprojectionErrorToProblemUsingCameraParameterBlock(
//       &camera, track_point, feature.x, feature.y, loss, &problem);
//
// Blocks: the camera's 16 parameters and the homogeneous point (4).
#ifndef VISION_SFM_OPTIMIZATION_REPROJECTION_ERROR_H_
#define VISION_SFM_OPTIMIZATION_REPROJECTION_ERROR_H_

#include <cmath>

#include "ceres/autodiff_cost_function.h"
#include "ceres/jet.h"
#include "ceres/loss_function.h"
#include "ceres/problem.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/camera_projection_impl.h"

namespace vision {
namespace sfm {
namespace internal_reprojection {

inline bool IsFiniteScalar(double value) { return std::isfinite(value); }
template <typename T, int N>
bool IsFiniteScalar(const ceres::Jet<T, N>& value) {
  // Derivatives too: a NaN Jacobian would spoil the step as much as a NaN value.
  return std::isfinite(value.a) && value.v.allFinite();
}

}  // namespace internal_reprojection

template <ProjectionType kProjectionType>
class ReprojectionError {
 public:
  ReprojectionError(float x, float y) : x_(x), y_(y) {}

  // A new cost function (2 residuals; blocks of 16 and 4) owned by the caller.
  static ceres::CostFunction* CreateCostFunction(float x, float y) {
    return new ceres::AutoDiffCostFunction<ReprojectionError, 2, kExtrinsicsSize + kIntrinsicsSize,
                                           4>(new ReprojectionError(x, y));
  }

  // False, writing nothing, for a non-positive focal length or aspect ratio.
  // False too for a pinhole point in the camera's plane (depth 0) and for a
  // residual that is not finite: the solver then rejects the step instead of
  // taking infinite or NaN values.
  template <typename T>
  bool Compute(const T* extrinsics, const T* intrinsics, const T* point, T* residuals) const {
    if (intrinsics[INTRINSIC_FOCAL_LENGTH] <= T(0.0) ||
        intrinsics[INTRINSIC_PIXEL_ASPECT_RATIO] <= T(0.0)) {
      return false;
    }
    T pixel[2];
    const T depth = CameraProjectionImpl<kProjectionType>(extrinsics, intrinsics, point, pixel);
    if (kProjectionType == ProjectionType::PERSPECTIVE && depth == T(0.0)) return false;
    const T r0 = pixel[0] - T(static_cast<double>(x_));
    const T r1 = pixel[1] - T(static_cast<double>(y_));
    if (!internal_reprojection::IsFiniteScalar(r0) || !internal_reprojection::IsFiniteScalar(r1)) {
      return false;
    }
    residuals[0] = r0;
    residuals[1] = r1;
    return true;
  }

  template <typename T>
  bool operator()(const T* camera, const T* point, T* residuals) const {
    return Compute(camera, camera + kExtrinsicsSize, point, residuals);
  }

 private:
  float x_;
  float y_;
};

// Adds the residual of the camera's projection type over (camera's 16
// parameters, point) with `loss` (null for none, not owned by the problem
// when the problem is set up so). Returns the residual block.
ceres::ResidualBlockId AddReprojectionErrorToProblemUsingCameraParameterBlock(
    Camera* camera, double* point, double x, double y, ceres::LossFunction* loss,
    ceres::Problem* problem);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_OPTIMIZATION_REPROJECTION_ERROR_H_
