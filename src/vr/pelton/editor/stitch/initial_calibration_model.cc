#include "vr/pelton/editor/stitch/initial_calibration_model.h"

#include <cmath>

#include "glog/logging.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/ids.h"

namespace vr_pelton {
namespace {

using vision::sfm::ViewMetadata;

void RescaleToImageSize(bool adjust_pixel_aspect_ratio, int width, int height,
                        ViewMetadata* metadata) {
  const double sx = static_cast<double>(width) / metadata->image_size_x;
  const double sy = static_cast<double>(height) / metadata->image_size_y;
  metadata->image_size_x = width;
  metadata->image_size_y = height;

  metadata->focal_length.mean[0] *= sx;
  metadata->focal_length.covariance[0] *= sx * sx;

  metadata->principal_point.mean[0] *= sx;
  metadata->principal_point.mean[1] *= sy;
  metadata->principal_point.covariance[0] *= sx * sx;
  metadata->principal_point.covariance[1] *= sx * sy;
  metadata->principal_point.covariance[2] *= sx * sy;
  metadata->principal_point.covariance[3] *= sy * sy;

  if (adjust_pixel_aspect_ratio) {
    metadata->pixel_aspect_ratio.mean[0] *= sy / sx;
    LOG(INFO) << "Pixel aspect ratio = " << metadata->pixel_aspect_ratio.mean[0];
  } else if (std::abs(sx - sy) > 0.01) {
    LOG(WARNING) << "Unexpected aspect ratio. Assuming the same horizontal FOV";
  }
}

}  // namespace

std::unique_ptr<vision::sfm::Model> CreateInitialCalibrationModel(
    const CameraRigType& camera_rig_type, const std::vector<std::string>& view_names,
    int image_width, int image_height) {
  CHECK(camera_rig_type.view_metadatas.size() == view_names.size());
  auto model = std::make_unique<vision::sfm::Model>();
  for (size_t i = 0; i < view_names.size(); ++i) {
    const uint32_t view_id = model->AddView(view_names[i]);
    CHECK(view_id != vision::sfm::kInvalidViewId) << view_names[i];
    ViewMetadata metadata = camera_rig_type.view_metadatas[i];
    if (image_width >= 1 && image_height >= 1 &&
        (metadata.image_size_x != image_width || metadata.image_size_y != image_height)) {
      RescaleToImageSize(camera_rig_type.adjust_pixel_aspect_ratio, image_width, image_height,
                         &metadata);
    }
    *model->MutableView(view_id)->MutableMetadata() = metadata;
  }
  return model;
}

bool InitializeCameraFromPriors(vision::sfm::View* view) {
  CHECK(view != nullptr) << "'view' Must be non NULL";
  const ViewMetadata& m = view->Metadata();
  if (m.image_size_x < 1 || m.image_size_y < 1) {
    LOG(ERROR) << view->Name() << " has ViewMetadata with invalid image size: " << m.image_size_x
               << "x" << m.image_size_y;
    return false;
  }
  if (!m.focal_length.is_known || !m.principal_point.is_known || !m.position.is_known ||
      !m.orientation.is_known) {
    VLOG(2) << "Cannot initialize " << view->Name() << " due to unknown priors";
    return false;
  }
  // Metadata may come from a stored model: an unknown projection type is
  // refused here rather than by the camera's fatal check.
  if (!vision::sfm::ProjectionTypeFromValue(static_cast<int>(m.projection_type)).ok()) {
    LOG(ERROR) << view->Name() << " has an unknown projection type "
               << static_cast<int>(m.projection_type);
    return false;
  }
  auto known_or_zero = [](const vision::sfm::Parameter<1>& p) {
    return p.is_known ? p.mean[0] : 0.0;
  };
  vision::sfm::Camera camera(m.projection_type);
  camera.SetImageSize(m.image_size_x, m.image_size_y);
  camera.SetPosition(m.position.mean);
  camera.SetOrientationFromAngleAxis(m.orientation.mean);
  camera.SetFocalLength(m.focal_length.mean[0]);
  camera.SetPrincipalPoint(m.principal_point.mean[0], m.principal_point.mean[1]);
  if (m.skew.is_known) camera.SetSkew(m.skew.mean[0]);
  if (m.pixel_aspect_ratio.is_known) camera.SetPixelAspectRatio(m.pixel_aspect_ratio.mean[0]);
  camera.SetRadialDistortion(known_or_zero(m.radial_distortion_1),
                             known_or_zero(m.radial_distortion_2),
                             known_or_zero(m.radial_distortion_3));
  camera.SetTangentialDistortion(known_or_zero(m.tangential_distortion_1),
                                 known_or_zero(m.tangential_distortion_2));
  *view->MutableCamera() = camera;
  return true;
}

void InitializeCamerasForInitialCalibrationModel(vision::sfm::Model* model) {
  const auto view_ids = model->ViewIds();
  for (const uint32_t view_id : *view_ids) {
    vision::sfm::View* view = model->MutableView(view_id);
    CHECK(InitializeCameraFromPriors(view));
    view->SetEstimated(true);
  }
}

}  // namespace vr_pelton
