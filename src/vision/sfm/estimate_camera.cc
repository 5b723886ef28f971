#include "vision/sfm/estimate_camera.h"

#include <limits>

#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kConstantVariance = 1e-16;

bool Applies(const Parameter<1>& prior, double max_variance) {
  return prior.is_known && !(prior.covariance[0] > max_variance);
}

}  // namespace

void SetIntrinsicsFromMetadata(const ViewMetadata& metadata, double max_variance, Camera* camera) {
  CHECK(camera != nullptr);
  double* parameters = camera->mutable_parameters();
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
  if (principal_point.is_known && !(trace > max_variance)) {
    camera->SetPrincipalPoint(principal_point.mean[0], principal_point.mean[1]);
  }
}

void SetConstantIntrinsicsFromMetadata(const ViewMetadata& metadata, Camera* camera) {
  SetIntrinsicsFromMetadata(metadata, kConstantVariance, camera);
}

void SetKnownIntrinsicsFromMetadata(const ViewMetadata& metadata, Camera* camera) {
  SetIntrinsicsFromMetadata(metadata, std::numeric_limits<double>::max(), camera);
}

}  // namespace sfm
}  // namespace vision
