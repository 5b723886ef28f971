// The camera projection, written once over the scalar type so that
// Camera::Project (doubles) and bundle adjustment (ceres::Jet) evaluate the
// very same mapping, and the solver's Jacobians are those of the projection
// the rest of the engine uses.
//
//   double pixel[2];
//   double depth = CameraProjectionImpl<ProjectionType::FISHEYE>(
//       camera.parameters(), camera.parameters() + kExtrinsicsSize, point, pixel);
//
// Parameter layout (the camera's block of 16 doubles, split in two):
//   pose (6):        camera centre c (3), angle-axis ω of the world-to-camera
//                    rotation R (3)
//   intrinsics (10): focal length f, pixel aspect ratio a, skew s, principal
//                    point cx, cy, radial k1, k2, k3, tangential p1, p2
// Points are homogeneous (X, Y, Z, W). Every branch compares values; for a Jet
// that is its value part, and the derivatives follow the branch taken.
#ifndef VISION_SFM_CAMERA_PROJECTION_IMPL_H_
#define VISION_SFM_CAMERA_PROJECTION_IMPL_H_

#include <cmath>
#include <limits>
#include <type_traits>

#include "ceres/rotation.h"

namespace vision {
namespace sfm {

enum class ProjectionType : int {
  PERSPECTIVE = 0,  // pinhole
  FISHEYE = 1,      // equidistant: the normalised radius is the angle to the axis
};

// A camera holds one of the two types above; anything else is a programming
// error and ends the process with "Unknown ProjectionType".
[[noreturn]] void DieOnUnknownProjectionType(ProjectionType type);
bool IsValidProjectionType(int type);

// The one place where a run-time projection type selects a template
// instance: calls fn(std::integral_constant<ProjectionType, P>()) for the
// type P and returns its result. Unknown types are refused (fatal).
//
//   double depth = DispatchProjectionType(type, [&](auto p) {
//     return CameraProjectionImpl<decltype(p)::value>(pose, intrinsics, point, pixel);
//   });
template <typename Fn>
decltype(auto) DispatchProjectionType(ProjectionType type, Fn&& fn) {
  switch (type) {
    case ProjectionType::PERSPECTIVE:
      return fn(std::integral_constant<ProjectionType, ProjectionType::PERSPECTIVE>());
    case ProjectionType::FISHEYE:
      return fn(std::integral_constant<ProjectionType, ProjectionType::FISHEYE>());
  }
  DieOnUnknownProjectionType(type);
}

constexpr int kExtrinsicsSize = 6;
constexpr int kIntrinsicsSize = 10;

// Offsets into the intrinsics half of the camera's block.
enum IntrinsicsIndex {
  INTRINSIC_FOCAL_LENGTH = 0,
  INTRINSIC_PIXEL_ASPECT_RATIO = 1,
  INTRINSIC_SKEW = 2,
  INTRINSIC_PRINCIPAL_POINT_X = 3,
  INTRINSIC_PRINCIPAL_POINT_Y = 4,
  INTRINSIC_RADIAL_DISTORTION_1 = 5,
  INTRINSIC_RADIAL_DISTORTION_2 = 6,
  INTRINSIC_RADIAL_DISTORTION_3 = 7,
  INTRINSIC_TANGENTIAL_DISTORTION_1 = 8,
  INTRINSIC_TANGENTIAL_DISTORTION_2 = 9,
};

// Pinhole normalisation of a camera-frame point: (x/z, y/z) and its squared
// radius. z = 0 is not guarded; the result is then infinite or NaN.
template <typename T>
void PerspectiveProjectToNormalizedImage(const T* local_point, T* normalized, T* squared_radius) {
  normalized[0] = local_point[0] / local_point[2];
  normalized[1] = local_point[1] / local_point[2];
  *squared_radius = normalized[0] * normalized[0] + normalized[1] * normalized[1];
}

// Equidistant normalisation: the point's direction at angle θ from the
// optical axis lands at radius θ, so points beside and behind the camera
// (θ up to π) still project; the squared radius is θ². A negative W flips the
// direction, so (x, y, z, w) and (-x, -y, -z, -w) project alike. On the axis
// (within double precision) the pinhole normalisation is used instead, which
// keeps the derivatives finite there.
template <typename T>
void FisheyeProjectToNormalizedImage(const T* local_point, T* normalized, T* squared_radius) {
  using std::atan2;
  using std::sqrt;
  const T rho2 = local_point[0] * local_point[0] + local_point[1] * local_point[1];
  if (rho2 > local_point[2] * local_point[2] * T(std::numeric_limits<double>::epsilon())) {
    const T rho = sqrt(rho2);
    const T sigma = local_point[3] >= T(0.0) ? T(1.0) : T(-1.0);
    const T theta = atan2(rho, sigma * local_point[2]);
    const T scale = sigma * theta / rho;
    normalized[0] = local_point[0] * scale;
    normalized[1] = local_point[1] * scale;
    *squared_radius = theta * theta;
  } else {
    PerspectiveProjectToNormalizedImage(local_point, normalized, squared_radius);
  }
}

// Polynomial radial (k1, k2, k3) and tangential (p1, p2) lens distortion of a
// normalised point with the given squared radius.
template <typename T>
void DistortNormalizedPoint(const T* intrinsics, const T* normalized, const T& r2, T* distorted) {
  const T& k1 = intrinsics[INTRINSIC_RADIAL_DISTORTION_1];
  const T& k2 = intrinsics[INTRINSIC_RADIAL_DISTORTION_2];
  const T& k3 = intrinsics[INTRINSIC_RADIAL_DISTORTION_3];
  const T& p1 = intrinsics[INTRINSIC_TANGENTIAL_DISTORTION_1];
  const T& p2 = intrinsics[INTRINSIC_TANGENTIAL_DISTORTION_2];
  const T& x = normalized[0];
  const T& y = normalized[1];
  const T radial = T(1.0) + r2 * (k1 + r2 * (k2 + r2 * k3));
  distorted[0] = x * radial + T(2.0) * p1 * x * y + p2 * (r2 + T(2.0) * x * x);
  distorted[1] = y * radial + p1 * (r2 + T(2.0) * y * y) + T(2.0) * p2 * x * y;
}

// Projects a point already in the camera frame, (px, py, pz, W), to a pixel
// and returns its depth: pz/W, or for a point at infinity (W = 0) +∞ when
// pz > 0 and −∞ otherwise.
template <ProjectionType kProjectionType, typename T>
T CameraLocalProjectionImpl(const T* intrinsics, const T* local_point, T* pixel) {
  static_assert(
      kProjectionType == ProjectionType::PERSPECTIVE || kProjectionType == ProjectionType::FISHEYE,
      "unknown projection type");
  T normalized[2];
  T r2;
  if (kProjectionType == ProjectionType::FISHEYE) {
    FisheyeProjectToNormalizedImage(local_point, normalized, &r2);
  } else {
    PerspectiveProjectToNormalizedImage(local_point, normalized, &r2);
  }
  T distorted[2];
  DistortNormalizedPoint(intrinsics, normalized, r2, distorted);

  const T& f = intrinsics[INTRINSIC_FOCAL_LENGTH];
  const T& a = intrinsics[INTRINSIC_PIXEL_ASPECT_RATIO];
  const T& s = intrinsics[INTRINSIC_SKEW];
  pixel[0] = f * distorted[0] + s * distorted[1] + intrinsics[INTRINSIC_PRINCIPAL_POINT_X];
  pixel[1] = f * a * distorted[1] + intrinsics[INTRINSIC_PRINCIPAL_POINT_Y];

  // A NaN W counts as non-zero.
  if (!(local_point[3] == T(0.0))) return local_point[2] / local_point[3];
  return local_point[2] > T(0.0) ? T(std::numeric_limits<double>::infinity())
                                 : T(-std::numeric_limits<double>::infinity());
}

// Projects a homogeneous world point through the camera: p = R·(X − W·c),
// rotated as ceres::AngleAxisRotatePoint does (first order when |ω|² ≤ 2⁻⁵²),
// then CameraLocalProjectionImpl. Returns the depth along the optical axis.
template <ProjectionType kProjectionType, typename T>
T CameraProjectionImpl(const T* pose, const T* intrinsics, const T* point, T* pixel) {
  const T translated[3] = {point[0] - point[3] * pose[0], point[1] - point[3] * pose[1],
                           point[2] - point[3] * pose[2]};
  T local_point[4];
  ceres::AngleAxisRotatePoint(pose + 3, translated, local_point);
  local_point[3] = point[3];
  return CameraLocalProjectionImpl<kProjectionType>(intrinsics, local_point, pixel);
}

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_CAMERA_PROJECTION_IMPL_H_
