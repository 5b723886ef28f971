/*
 * Implements a camera whose position, orientation and intrinsics share one flat array,
 * parameters_, with the extrinsics in front. Project() passes both parts to the projection code
 * for the camera's type. The way back starts in PixelToLocalRay, which removes intrinsics and
 * distortion; PixelToRay and PixelToPoint then rotate the ray into the world. Orientation is
 * stored as an angle-axis vector and converted on demand, so the matrix and quaternion accessors
 * are views of the same three numbers. Focal length and pixel aspect ratio are divisors on the way
 * back and must not be zero.
 */
#include "vision/sfm/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Eigen/Core"
#include "absl/strings/str_cat.h"
#include "ceres/rotation.h"
#include "glog/logging.h"
#include "vision/sfm/numeric/rotation_matrix.h"
#include "vision/sfm/projection/polynomial_radial_distortion.h"
#include "vision/sfm/projection/radial_and_tangential_undistort.h"
#include "vision/sfm/utils/projection_matrix.h"

namespace vision {
namespace sfm {
namespace {

// Below this the fisheye ray is computed as a pinhole ray (sin θ/θ → 1), and
// a ray is taken as perpendicular to the optical axis.
constexpr double kSmallAngle = 1.4901161193847656e-08;  // 2^-26

// The rows of the result are the camera's axes in world coordinates, and its transpose turns
// camera directions into world directions.
Eigen::Matrix3d WorldToCamera(const double* angle_axis) {
  return RotationMatrixFromAngleAxis(angle_axis);
}

}  // namespace

void DieOnUnknownProjectionType(ProjectionType type) {
  LOG(FATAL) << "Unknown ProjectionType " << static_cast<int>(type);
  // Keeps the function from returning even if the fatal log should hand control back.
  std::abort();
}

// Takes an int so that a raw number can be tested before it is cast to the enum.
bool IsValidProjectionType(int type) {
  return type == static_cast<int>(ProjectionType::PERSPECTIVE) ||
         type == static_cast<int>(ProjectionType::FISHEYE);
}

util::StatusOr<ProjectionType> ProjectionTypeFromValue(int value) {
  if (!IsValidProjectionType(value)) {
    return util::InvalidArgumentError(absl::StrCat("Unknown projection type ", value, "."));
  }
  return static_cast<ProjectionType>(value);
}

// The defaults describe a 1 x 1 image with its principal point in the centre. The zero fill gives
// no rotation, no skew and no distortion, while focal length and aspect ratio are set to 1 because
// pixel-to-ray conversion divides by them.
Camera::Camera(ProjectionType projection_type) : projection_type_(projection_type) {
  if (!IsValidProjectionType(static_cast<int>(projection_type))) {
    DieOnUnknownProjectionType(projection_type);
  }
  std::fill(parameters_, parameters_ + kParameterSize, 0.0);
  parameters_[FOCAL_LENGTH] = 1.0;
  parameters_[PIXEL_ASPECT_RATIO] = 1.0;
  parameters_[PRINCIPAL_POINT] = 0.5;
  parameters_[PRINCIPAL_POINT + 1] = 0.5;
  image_size_[0] = 1;
  image_size_[1] = 1;
}

// The position is the camera centre in world coordinates: PixelToPoint starts its rays there.
void Camera::SetPosition(const double* position) {
  std::copy(position, position + 3, parameters_ + POSITION);
}

void Camera::GetPosition(double* position) const {
  std::copy(parameters_ + POSITION, parameters_ + POSITION + 3, position);
}

void Camera::SetOrientationFromAngleAxis(const double* angle_axis) {
  std::copy(angle_axis, angle_axis + 3, parameters_ + ORIENTATION);
}

void Camera::GetOrientationAsAngleAxis(double* angle_axis) const {
  std::copy(parameters_ + ORIENTATION, parameters_ + ORIENTATION + 3, angle_axis);
}

// Goes through a quaternion, since SetOrientationFromQuaternion already writes the stored
// angle-axis form.
void Camera::SetOrientationFromRotationMatrix(const double* rotation) {
  double quaternion[4];
  ceres::RotationMatrixToQuaternion(rotation, quaternion);
  SetOrientationFromQuaternion(quaternion);
}

void Camera::GetOrientationAsRotationMatrix(double* rotation) const {
  // The map writes straight into the caller's nine doubles, in Eigen's default column-major order.
  Eigen::Map<Eigen::Matrix3d> rotation_out(rotation);
  rotation_out = WorldToCamera(parameters_ + ORIENTATION);
}

void Camera::SetOrientationFromQuaternion(const double* quaternion) {
  ceres::QuaternionToAngleAxis(quaternion, parameters_ + ORIENTATION);
}

void Camera::GetOrientationAsQuaternion(double* quaternion) const {
  ceres::AngleAxisToQuaternion(parameters_ + ORIENTATION, quaternion);
}

void Camera::SetPrincipalPoint(double x, double y) {
  parameters_[PRINCIPAL_POINT] = x;
  parameters_[PRINCIPAL_POINT + 1] = y;
}

// Reads the image size, so it has to be called after SetImageSize, which does not move the
// principal point itself. A 640 x 480 image gives (320, 240).
void Camera::SetIdealPrincipalPoint() {
  SetPrincipalPoint(0.5 * image_size_[0], 0.5 * image_size_[1]);
}

void Camera::SetImageSize(int size_x, int size_y) {
  image_size_[0] = size_x;
  image_size_[1] = size_y;
}

void Camera::SetRadialDistortion(double k1, double k2, double k3) {
  parameters_[RADIAL_DISTORTION] = k1;
  parameters_[RADIAL_DISTORTION + 1] = k2;
  parameters_[RADIAL_DISTORTION + 2] = k3;
}

// Sets the third coefficient to zero; an earlier k3 is not kept.
void Camera::SetRadialDistortion(double k1, double k2) { SetRadialDistortion(k1, k2, 0.0); }

void Camera::SetTangentialDistortion(double p1, double p2) {
  parameters_[TANGENTIAL_DISTORTION] = p1;
  parameters_[TANGENTIAL_DISTORTION + 1] = p2;
}

// Compares exactly with zero, so even a tiny coefficient makes PixelToLocalRay run an undistortion
// step.
bool Camera::HasRadialDistortion() const {
  return RadialDistortion1() != 0.0 || RadialDistortion2() != 0.0 || RadialDistortion3() != 0.0;
}

bool Camera::HasTangentialDistortion() const {
  return TangentialDistortion1() != 0.0 || TangentialDistortion2() != 0.0;
}

double Camera::Project(const double* point, double* pixel) const {
  // The lambda receives a type whose static value is the projection type, which turns the runtime
  // choice into a template argument. Intrinsics start kExtrinsicsSize entries into the array.
  return DispatchProjectionType(projection_type_, [&](auto type) {
    return CameraProjectionImpl<decltype(type)::value>(parameters_, parameters_ + kExtrinsicsSize,
                                                       point, pixel);
  });
}

void Camera::PixelToLocalRay(const double* pixel, double* ray) const {
  // y comes first because the skew term in x needs it. With focal length 100, aspect ratio 1, no
  // skew and principal point (50, 50), pixel (150, 50) gives x = 1 and y = 0.
  double y = (pixel[1] - PrincipalPointY()) / (FocalLength() * PixelAspectRatio());
  double x = (pixel[0] - PrincipalPointX() - Skew() * y) / FocalLength();
  // This branch also passes the radial coefficients, so both kinds of distortion are undone
  // together; the radial-only branch is used when both tangential terms are zero.
  if (HasTangentialDistortion()) {
    double squared_residual;
    RadialAndTangentialUndistort(x, y, RadialDistortion1(), RadialDistortion2(),
                                 RadialDistortion3(), TangentialDistortion1(),
                                 TangentialDistortion2(), &x, &y, &squared_residual);
  } else if (HasRadialDistortion()) {
    PolynomialRadialUndistort(x, y, RadialDistortion1(), RadialDistortion2(), RadialDistortion3(),
                              &x, &y);
  }

  if (projection_type_ == ProjectionType::FISHEYE) {
    // For a fisheye camera the distance from the centre is the angle to the optical axis, so x =
    // π/2, y = 0 gives the ray (1, 0, 0). The cap at π stops larger radii from wrapping round to
    // the front again.
    const double theta = std::min(std::sqrt(x * x + y * y), M_PI);
    if (theta >= kSmallAngle) {
      const double scale = std::sin(theta) / theta;
      ray[0] = x * scale;
      ray[1] = y * scale;
      ray[2] = std::cos(theta);
      return;
    }
  }
  // Pinhole ray (x, y, 1) scaled to unit length. Fisheye pixels at or next to the centre also end
  // here, which avoids 0/0 in the scale above.
  const double norm = std::sqrt(x * x + y * y + 1.0);
  ray[0] = x / norm;
  ray[1] = y / norm;
  ray[2] = 1.0 / norm;
}

void Camera::PixelToRay(const double* pixel, double* ray) const {
  Eigen::Vector3d local;
  PixelToLocalRay(pixel, local.data());
  Eigen::Map<Eigen::Vector3d> ray_out(ray);
  // The transpose is the inverse of a rotation. The result is a direction only; the camera
  // position plays no part.
  ray_out = WorldToCamera(parameters_ + ORIENTATION).transpose() * local;
}

void Camera::PixelToPoint(const double* pixel, double depth, double* point) const {
  const Eigen::Matrix3d rotation = WorldToCamera(parameters_ + ORIENTATION);
  Eigen::Vector3d local;
  PixelToLocalRay(pixel, local.data());
  const Eigen::Vector3d ray = rotation.transpose() * local;
  // Component of the ray along the optical axis. Dividing depth by it makes depth a distance along
  // that axis, not along the ray: with z = 0.5, depth 2 goes 4 units along the ray.
  const double z = rotation.row(2).dot(ray);
  // A ray perpendicular to the axis never reaches another depth, so its direction is returned as a
  // homogeneous point at infinity, with a fourth coordinate of 0 instead of 1.
  if (std::abs(z) < kSmallAngle) {
    point[0] = ray[0];
    point[1] = ray[1];
    point[2] = ray[2];
    point[3] = 0.0;
    return;
  }
  const double scale = depth / z;
  for (int i = 0; i < 3; ++i) point[i] = parameters_[POSITION + i] + ray[i] * scale;
  point[3] = 1.0;
}

void Camera::GetOpticalAxis(double* axis) const {
  Eigen::Map<Eigen::Vector3d> axis_out(axis);
  // Row 2 equals the transposed rotation applied to (0, 0, 1), the camera's viewing direction in
  // the world.
  axis_out = WorldToCamera(parameters_ + ORIENTATION).row(2).transpose();
}

// Tests only the image bounds, with both ends included: x = 640 still passes for a width of 640,
// and a NaN coordinate fails.
bool Camera::IsPixelInFrustum(const double* pixel) const {
  return pixel[0] >= 0.0 && pixel[0] <= image_size_[0] && pixel[1] >= 0.0 &&
         pixel[1] <= image_size_[1];
}

void Camera::GetCameraIntrinsics(CameraIntrinsics* camera_intrinsics) const {
  CHECK(camera_intrinsics != nullptr);
  camera_intrinsics->focal_length = FocalLength();
  camera_intrinsics->principal_point[0] = PrincipalPointX();
  camera_intrinsics->principal_point[1] = PrincipalPointY();
  camera_intrinsics->pixel_aspect_ratio = PixelAspectRatio();
  camera_intrinsics->skew = Skew();
  camera_intrinsics->radial_distortion[0] = RadialDistortion1();
  camera_intrinsics->radial_distortion[1] = RadialDistortion2();
  camera_intrinsics->radial_distortion[2] = RadialDistortion3();
}

// Changes the intrinsics only; pose, image size and projection type stay as they are.
void Camera::SetCameraIntrinsics(const CameraIntrinsics& camera_intrinsics) {
  SetFocalLength(camera_intrinsics.focal_length);
  SetPrincipalPoint(camera_intrinsics.principal_point[0], camera_intrinsics.principal_point[1]);
  SetPixelAspectRatio(camera_intrinsics.pixel_aspect_ratio);
  SetSkew(camera_intrinsics.skew);
  SetRadialDistortion(camera_intrinsics.radial_distortion[0],
                      camera_intrinsics.radial_distortion[1],
                      camera_intrinsics.radial_distortion[2]);
}

void Camera::GetCalibrationMatrix(double* calibration) const {
  CameraIntrinsics intrinsics;
  GetCameraIntrinsics(&intrinsics);
  CalibrationMatrixFromIntrinsics(intrinsics, calibration);
}

void Camera::ToProjectionMatrix(double* projection) const {
  CameraIntrinsics intrinsics;
  GetCameraIntrinsics(&intrinsics);
  double rotation[9];
  // The matrix is handed on in the layout GetOrientationAsRotationMatrix writes, so a change of
  // order there would reach the composed projection too.
  GetOrientationAsRotationMatrix(rotation);
  ComposeProjectionMatrix(intrinsics, rotation, parameters_ + POSITION, projection);
}

bool Camera::InitFromProjectionMatrix(int size_x, int size_y, const double* projection) {
  if (size_x <= 0 || size_y <= 0) {
    LOG(WARNING) << "Image size is not positive.";
    return false;
  }
  CameraIntrinsics intrinsics;
  double rotation[9];
  double position[3];
  if (!DecomposeProjectionMatrix(projection, &intrinsics, rotation, position)) {
    LOG(WARNING) << "Unable to decompose projection matrix";
    return false;
  }
  // Either value would later be a divisor in PixelToLocalRay. Only an exact zero is refused.
  if (intrinsics.focal_length == 0.0 || intrinsics.pixel_aspect_ratio == 0.0) {
    LOG(WARNING) << "Zero focal length or pixel_aspect_ratio from projection matrix";
    return false;
  }
  // Nothing is written before every check has passed, so a refused matrix
  // leaves the camera as it was.
  SetPosition(position);
  SetOrientationFromRotationMatrix(rotation);
  SetImageSize(size_x, size_y);
  SetFocalLength(intrinsics.focal_length);
  SetPixelAspectRatio(intrinsics.pixel_aspect_ratio);
  SetSkew(intrinsics.skew);
  SetPrincipalPoint(intrinsics.principal_point[0], intrinsics.principal_point[1]);
  // A 3 x 4 matrix is linear and cannot carry radial distortion, so coefficients from an earlier
  // setup are cleared.
  SetRadialDistortion(0.0, 0.0, 0.0);
  return true;
}

bool Camera::operator==(const Camera& other) const {
  // Besides saving the loop, this makes a camera that holds a NaN equal to itself, though not to a
  // copy.
  if (this == &other) return true;
  // Compares exactly, without tolerance, and on the stored numbers: two angle-axis vectors for the
  // same rotation, such as angles that differ by 2π, count as different.
  for (int i = 0; i < kParameterSize; ++i) {
    if (parameters_[i] != other.parameters_[i]) return false;
  }
  return image_size_[0] == other.image_size_[0] && image_size_[1] == other.image_size_[1] &&
         projection_type_ == other.projection_type_;
}

}  // namespace sfm
}  // namespace vision
