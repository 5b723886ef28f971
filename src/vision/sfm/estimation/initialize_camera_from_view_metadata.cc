/*
 * Builds a view's camera from its metadata in two stages. The image size and the four required
 * priors are checked first, before anything is written; then a new camera is assigned and filled
 * from the priors' means.
 */
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"

#include "glog/logging.h"

namespace vision {
namespace sfm {

bool InitializeCameraFromViewMetadata(View* view) {
  CHECK(view != nullptr) << "'view' Must be non NULL";
  const ViewMetadata& m = view->Metadata();
  if (m.image_size_x < 1 || m.image_size_y < 1) {
    LOG(ERROR) << view->Name() << " has ViewMetadata with invalid image size: " << m.image_size_x
               << "x" << m.image_size_y;
    return false;
  }
  const struct {
    bool known;
    const char* what;
  } required[] = {
      {m.focal_length.is_known, "focal length"},
      {m.principal_point.is_known, "principal point"},
      {m.position.is_known, "position"},
      {m.orientation.is_known, "orientation"},
  };
  // The first unknown prior in table order ends the call, so with position and orientation both
  // unknown the log names position.
  for (const auto& prior : required) {
    if (!prior.known) {
      VLOG(2) << "Cannot initialize " << view->Name() << " due to unknown " << prior.what
              << " prior";
      return false;
    }
  }
  // Assigning a new camera drops what an earlier estimate left. Skew and pixel aspect ratio, set
  // below only when known, otherwise keep the constructor's defaults.
  Camera* camera = view->MutableCamera();
  *camera = Camera(m.projection_type);
  camera->SetImageSize(m.image_size_x, m.image_size_y);
  camera->SetPosition(m.position.mean);
  camera->SetOrientationFromAngleAxis(m.orientation.mean);
  camera->SetFocalLength(m.focal_length.mean[0]);
  camera->SetPrincipalPoint(m.principal_point.mean[0], m.principal_point.mean[1]);
  if (m.skew.is_known) camera->SetSkew(m.skew.mean[0]);
  if (m.pixel_aspect_ratio.is_known) camera->SetPixelAspectRatio(m.pixel_aspect_ratio.mean[0]);
  // An unknown prior may still hold a number in its mean, so the flag decides and not the value.
  auto known_or_zero = [](const Parameter<1>& p) { return p.is_known ? p.mean[0] : 0.0; };
  camera->SetRadialDistortion(known_or_zero(m.radial_distortion_1),
                              known_or_zero(m.radial_distortion_2),
                              known_or_zero(m.radial_distortion_3));
  camera->SetTangentialDistortion(known_or_zero(m.tangential_distortion_1),
                                  known_or_zero(m.tangential_distortion_2));
  return true;
}

}  // namespace sfm
}  // namespace vision
