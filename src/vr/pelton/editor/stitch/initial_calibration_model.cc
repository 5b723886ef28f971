/*
 * Builds the starting model of a calibration from a rig's nominal lens priors. Each name becomes a
 * view holding a copy of the matching priors, rescaled when the frames have another size. Cameras
 * are set in a second step, so a caller can still adjust the metadata in between.
 */
#include "vr/pelton/editor/stitch/initial_calibration_model.h"

#include <cmath>

#include "glog/logging.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"
#include "vision/sfm/ids.h"

namespace vr_pelton {
namespace {

using vision::sfm::ViewMetadata;

// Requires nonzero old sizes. Both factors are taken before the sizes are overwritten, and
// variances scale with the square: 2880 to 1920 turns a focal length of 840 into 560 and its
// variance of 10 into 4.44.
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
    // Focal length times aspect then grows by sx · sy / sx = sy, matching the vertical rescale.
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
    // A copy, so rescaling leaves the caller's rig at its nominal size.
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

void InitializeCamerasForInitialCalibrationModel(vision::sfm::Model* model) {
  const auto view_ids = model->ViewIds();
  for (const uint32_t view_id : *view_ids) {
    vision::sfm::View* view = model->MutableView(view_id);
    CHECK(vision::sfm::InitializeCameraFromViewMetadata(view));
    view->SetEstimated(true);
  }
}

}  // namespace vr_pelton
