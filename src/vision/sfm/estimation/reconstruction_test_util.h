// Synthetic scenes for the reconstruction tests: perspective cameras with
// exact intrinsics, and models whose tracks are the projections of chosen
// points.
#ifndef VISION_SFM_ESTIMATION_RECONSTRUCTION_TEST_UTIL_H_
#define VISION_SFM_ESTIMATION_RECONSTRUCTION_TEST_UTIL_H_

#include <string>
#include <vector>

#include "Eigen/Core"
#include "vision/sfm/camera.h"
#include "vision/sfm/image_feature.h"
#include "vision/sfm/model.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {
namespace testing_util {

inline Camera MakeCamera(const Eigen::Vector3d& centre, const Eigen::Vector3d& angle_axis,
                         double focal_length = 800, int width = 1280, int height = 960) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(width, height);
  camera.SetFocalLength(focal_length);
  camera.SetPrincipalPoint(width / 2.0, height / 2.0);
  camera.SetPosition(centre.data());
  camera.SetOrientationFromAngleAxis(angle_axis.data());
  return camera;
}

// Exact intrinsics of `camera`; the pose prior has the given means and
// per-axis variances (0 holds the pose constant in adjustment).
inline ViewMetadata PriorMetadata(const Camera& camera, const Eigen::Vector3d& position_mean,
                                  double position_variance,
                                  const Eigen::Vector3d& orientation_mean,
                                  double orientation_variance) {
  ViewMetadata m;
  m.image_size_x = camera.ImageSizeX();
  m.image_size_y = camera.ImageSizeY();
  m.focal_length.is_known = true;
  m.focal_length.mean[0] = camera.FocalLength();
  m.skew.is_known = true;
  m.pixel_aspect_ratio.is_known = true;
  m.pixel_aspect_ratio.mean[0] = 1;
  m.radial_distortion_1.is_known = true;
  m.radial_distortion_2.is_known = true;
  m.principal_point.is_known = true;
  m.principal_point.mean[0] = camera.PrincipalPointX();
  m.principal_point.mean[1] = camera.PrincipalPointY();
  m.position.is_known = true;
  m.orientation.is_known = true;
  for (int i = 0; i < 3; ++i) {
    m.position.mean[i] = position_mean[i];
    m.orientation.mean[i] = orientation_mean[i];
    m.position.covariance[4 * i] = position_variance;
    m.orientation.covariance[4 * i] = orientation_variance;
  }
  return m;
}

inline Eigen::Vector2d ProjectPoint(const Camera& camera, const Eigen::Vector3d& point) {
  const double homogeneous[4] = {point.x(), point.y(), point.z(), 1.0};
  Eigen::Vector2d pixel;
  camera.Project(homogeneous, pixel.data());
  return pixel;
}

// A track seen by the named views at the given pixels.
inline uint32_t AddObservedTrack(const std::vector<std::string>& names,
                                 const std::vector<Eigen::Vector2d>& pixels, Model* model) {
  std::vector<ImageFeature> features;
  for (size_t i = 0; i < names.size(); ++i) {
    features.push_back({names[i], static_cast<float>(pixels[i].x()),
                        static_cast<float>(pixels[i].y()), 1.0f});
  }
  return model->AddTrack(features);
}

}  // namespace testing_util
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_RECONSTRUCTION_TEST_UTIL_H_
