// The residual of one observation in bundle adjustment: where the camera
// projects the observed point, minus the observed pixel. It evaluates the
// camera model's own projection template, so the solver's Jacobians are those
// of the projection the rest of the engine uses.
//
//   ceres::ResidualBlockId id = AddReprojectionErrorToProblemUsingCameraParameterBlock(
//       &camera, track_point, feature.x, feature.y, loss, &problem);
//
// Blocks: the camera's 16 parameters and the homogeneous point (4).
//
// The Jacobians are taken in two stages by the chain rule instead of one pass
// of 20 dual-number slots: the rotation of the translated point into the
// camera frame on 6 slots (angle-axis and translated point), then the
// projection of that local point on 13 (the 10 intrinsics and the local
// point), then 2 x 3 products put them together. Jacobian evaluation is most
// of a calibration's bundle adjustment; this does the same derivatives with
// about half the arithmetic. Residuals alone run the template on doubles.
#ifndef VISION_SFM_OPTIMIZATION_REPROJECTION_ERROR_H_
#define VISION_SFM_OPTIMIZATION_REPROJECTION_ERROR_H_

#include <algorithm>
#include <cmath>

#include "ceres/autodiff_cost_function.h"
#include "ceres/jet.h"
#include "ceres/loss_function.h"
#include "ceres/problem.h"
#include "ceres/rotation.h"
#include "ceres/sized_cost_function.h"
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
  static ceres::CostFunction* CreateCostFunction(float x, float y);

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

// The cost function of a ReprojectionError: 2 residuals over the camera's 16
// parameters and the point's 4, derivatives by the two stages above.
template <ProjectionType kProjectionType>
class ReprojectionCostFunction : public ceres::SizedCostFunction<2, kExtrinsicsSize + kIntrinsicsSize, 4> {
 public:
  ReprojectionCostFunction(float x, float y) : error_(x, y), x_(x), y_(y) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const double* camera = parameters[0];
    const double* point = parameters[1];
    if (jacobians == nullptr || (jacobians[0] == nullptr && jacobians[1] == nullptr)) {
      return error_(camera, point, residuals);
    }
    const double* pose = camera;
    const double* intrinsics = camera + kExtrinsicsSize;
    if (intrinsics[INTRINSIC_FOCAL_LENGTH] <= 0.0 ||
        intrinsics[INTRINSIC_PIXEL_ASPECT_RATIO] <= 0.0) {
      return false;
    }
    // Stage 1: local = R(ω)·t with t = X − W·c, on the slots (ω, t).
    using Jet6 = ceres::Jet<double, 6>;
    Jet6 omega[3];
    Jet6 translated[3];
    for (int i = 0; i < 3; ++i) {
      omega[i] = Jet6(pose[3 + i], i);
      translated[i] = Jet6(point[i] - point[3] * pose[i], 3 + i);
    }
    Jet6 local6[3];
    ceres::AngleAxisRotatePoint(omega, translated, local6);

    // Stage 2: the pixel from the intrinsics and the local point.
    using Jet13 = ceres::Jet<double, 13>;
    Jet13 intrinsics13[kIntrinsicsSize];
    for (int i = 0; i < kIntrinsicsSize; ++i) intrinsics13[i] = Jet13(intrinsics[i], i);
    Jet13 local13[4];
    for (int i = 0; i < 3; ++i) local13[i] = Jet13(local6[i].a, kIntrinsicsSize + i);
    // W enters the projection through its sign only.
    local13[3] = Jet13(point[3]);
    Jet13 pixel[2];
    const Jet13 depth = CameraLocalProjectionImpl<kProjectionType>(intrinsics13, local13, pixel);
    if (kProjectionType == ProjectionType::PERSPECTIVE && depth.a == 0.0) return false;
    const double r[2] = {pixel[0].a - static_cast<double>(x_), pixel[1].a - static_cast<double>(y_)};
    if (!std::isfinite(r[0]) || !std::isfinite(r[1])) return false;

    // d pixel / d local (2 x 3) times d local / d (ω, t) (3 x 6), and
    // t = X − W·c: d t / d c = −W, d t / d X = 1, d t / d W = −c.
    double by_omega[2][3];
    double by_translated[2][3];
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 3; ++j) {
        by_omega[k][j] = 0;
        by_translated[k][j] = 0;
        for (int m = 0; m < 3; ++m) {
          const double d_local = pixel[k].v[kIntrinsicsSize + m];
          by_omega[k][j] += d_local * local6[m].v[j];
          by_translated[k][j] += d_local * local6[m].v[3 + j];
        }
      }
    }
    double camera_jacobian[2][kExtrinsicsSize + kIntrinsicsSize];
    double point_jacobian[2][4];
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 3; ++j) {
        camera_jacobian[k][j] = -point[3] * by_translated[k][j];
        camera_jacobian[k][3 + j] = by_omega[k][j];
        point_jacobian[k][j] = by_translated[k][j];
      }
      point_jacobian[k][3] = -(by_translated[k][0] * pose[0] + by_translated[k][1] * pose[1] +
                               by_translated[k][2] * pose[2]);
      for (int i = 0; i < kIntrinsicsSize; ++i) {
        camera_jacobian[k][kExtrinsicsSize + i] = pixel[k].v[i];
      }
    }
    // A NaN Jacobian would spoil the step as much as a NaN residual.
    for (int k = 0; k < 2; ++k) {
      for (const double d : camera_jacobian[k]) {
        if (!std::isfinite(d)) return false;
      }
      for (const double d : point_jacobian[k]) {
        if (!std::isfinite(d)) return false;
      }
    }
    residuals[0] = r[0];
    residuals[1] = r[1];
    if (jacobians[0] != nullptr) {
      std::copy(&camera_jacobian[0][0], &camera_jacobian[0][0] + 2 * (kExtrinsicsSize + kIntrinsicsSize),
                jacobians[0]);
    }
    if (jacobians[1] != nullptr) {
      std::copy(&point_jacobian[0][0], &point_jacobian[0][0] + 8, jacobians[1]);
    }
    return true;
  }

 private:
  const ReprojectionError<kProjectionType> error_;
  const float x_;
  const float y_;
};

template <ProjectionType kProjectionType>
ceres::CostFunction* ReprojectionError<kProjectionType>::CreateCostFunction(float x, float y) {
  return new ReprojectionCostFunction<kProjectionType>(x, y);
}

// Adds the residual of the camera's projection type over (camera's 16
// parameters, point) with `loss` (null for none, not owned by the problem
// when the problem is set up so). Returns the residual block.
ceres::ResidualBlockId AddReprojectionErrorToProblemUsingCameraParameterBlock(
    Camera* camera, double* point, double x, double y, ceres::LossFunction* loss,
    ceres::Problem* problem);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_OPTIMIZATION_REPROJECTION_ERROR_H_
