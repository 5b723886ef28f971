/*
 * Moves what is known about a view into a camera. One routine copies the intrinsic priors whose
 * variance is within a limit, and the constant and known variants call it with a tiny and a huge
 * limit. Building a camera from metadata alone starts at the principal point and lays the known
 * priors over it. Building one from a projection matrix decomposes the matrix first and applies
 * priors afterwards, since decomposition overwrites intrinsics.
 */
#include "vision/sfm/estimate_camera.h"

#include <limits>

#include "Eigen/Core"
#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kConstantVariance = 1e-16;

// The negated comparison accepts a variance equal to the limit, and also NaN, for which every
// ordering test is false.
bool Applies(const Parameter<1>& prior, double max_variance) {
  return prior.is_known && !(prior.covariance[0] > max_variance);
}

}  // namespace

void SetIntrinsicsFromMetadata(const ViewMetadata& metadata, double max_variance, Camera* camera) {
  CHECK(camera != nullptr);
  double* parameters = camera->mutable_parameters();
  // The rows hold references into the metadata, so nothing is copied; the table must not outlive
  // this call.
  const struct {
    const Parameter<1>& prior;
    int index;
  } scalars[] = {
      {metadata.focal_length, Camera::FOCAL_LENGTH},
      {metadata.skew, Camera::SKEW},
      {metadata.pixel_aspect_ratio, Camera::PIXEL_ASPECT_RATIO},
      {metadata.radial_distortion_1, Camera::RADIAL_DISTORTION},
      {metadata.radial_distortion_2, Camera::RADIAL_DISTORTION + 1},
      {metadata.radial_distortion_3, Camera::RADIAL_DISTORTION + 2},
      {metadata.tangential_distortion_1, Camera::TANGENTIAL_DISTORTION},
      {metadata.tangential_distortion_2, Camera::TANGENTIAL_DISTORTION + 1},
  };
  for (const auto& scalar : scalars) {
    if (Applies(scalar.prior, max_variance)) parameters[scalar.index] = scalar.prior.mean[0];
  }
  const Parameter<2>& principal_point = metadata.principal_point;
  // Covariance (0, 0) and (1, 1) in column-major order.
  const double trace = principal_point.covariance[0] + principal_point.covariance[3];
  // The two variances are judged by their sum: 4 and 9 pass a limit of 13 but not one of 12. Both
  // coordinates are set or neither.
  if (principal_point.is_known && !(trace > max_variance)) {
    camera->SetPrincipalPoint(principal_point.mean[0], principal_point.mean[1]);
  }
}

void SetConstantIntrinsicsFromMetadata(const ViewMetadata& metadata, Camera* camera) {
  SetIntrinsicsFromMetadata(metadata, kConstantVariance, camera);
}

void SetKnownIntrinsicsFromMetadata(const ViewMetadata& metadata, Camera* camera) {
  // The largest finite double admits every finite variance.
  SetIntrinsicsFromMetadata(metadata, std::numeric_limits<double>::max(), camera);
}

void PrincipalPointFromMetadata(const ViewMetadata& metadata, double* principal_point) {
  if (metadata.principal_point.is_known) {
    principal_point[0] = metadata.principal_point.mean[0];
    principal_point[1] = metadata.principal_point.mean[1];
  } else {
    // Dividing by 2.0 keeps the half pixel of an odd size: 1921 gives 960.5.
    principal_point[0] = metadata.image_size_x / 2.0;
    principal_point[1] = metadata.image_size_y / 2.0;
  }
}

Camera CameraFromViewMetadata(const ViewMetadata& metadata) {
  Camera camera(metadata.projection_type);
  double principal_point[2];
  PrincipalPointFromMetadata(metadata, principal_point);
  camera.SetPrincipalPoint(principal_point[0], principal_point[1]);
  // Must follow the principal point set above: a known prior rewrites the same value, an unknown
  // one leaves the image centre.
  SetKnownIntrinsicsFromMetadata(metadata, &camera);
  return camera;
}

Camera GetSimplifiedPerspectiveCamera(const Camera& camera) {
  Camera simple(ProjectionType::PERSPECTIVE);
  simple.SetPrincipalPoint(camera.PrincipalPointX(), camera.PrincipalPointY());
  simple.SetFocalLength(camera.FocalLength());
  return simple;
}

bool SetCameraFromMetadataAndProjectionMatrix(const ViewMetadata& metadata, const double* pmatrix,
                                              Camera* camera) {
  *camera = Camera(metadata.projection_type);
  // The camera has been reset by now, so a failure does not restore the caller's old one. The
  // reset also matters on success, because initialisation keeps tangential distortion.
  if (!camera->InitFromProjectionMatrix(metadata.image_size_x, metadata.image_size_y, pmatrix)) {
    LOG(ERROR) << "Failed to initialize camera from projection matrix: \n"
               << Eigen::Map<const Eigen::Matrix<double, 3, 4>>(pmatrix);
    return false;
  }
  if (metadata.focal_length.is_known) {
    SetKnownIntrinsicsFromMetadata(metadata, camera);
  } else {
    // The matrix's focal length was estimated here, so looser priors must not replace the
    // intrinsics that came with it.
    SetConstantIntrinsicsFromMetadata(metadata, camera);
  }
  return true;
}

}  // namespace sfm
}  // namespace vision
