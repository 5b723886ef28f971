// Prior knowledge about a multi-camera rig before calibration: one
// ViewMetadata per camera saying what is known of its image size, lens,
// distortion and pose, and how certain each of these is. The stereo
// calibration starts from the rig that the editor's camera profile names and
// lets bundle adjustment move each parameter only as far as its prior allows.
//
//   std::unique_ptr<CameraRigType> rig =
//       CameraRigTypeRegistry::GetCameraRigTypeFromNameAndFps("zcamdioptra", 59.94);
//   if (rig == nullptr) { /* not registered: logged */ }
//
// The Z CAM K1 Pro rigs ("zcamdioptra", "zcam60fpsdioptra") are registered by
// a static initialiser of this library; binaries link it whole so that the
// registration is not dropped.
#ifndef VR_PELTON_EDITOR_STITCH_CAMERA_RIG_TYPE_H_
#define VR_PELTON_EDITOR_STITCH_CAMERA_RIG_TYPE_H_

#include <memory>
#include <string>
#include <vector>

#include "vision/sfm/view_metadata.h"

namespace vr_pelton {

struct CameraRigType {
  // One prior per camera, camera 0 first.
  std::vector<vision::sfm::ViewMetadata> view_metadatas;
  // When true, a non-uniform rescale of the image size is absorbed into the
  // pixel-aspect-ratio prior instead of being taken as a crop. Every factory
  // below leaves it false.
  bool adjust_pixel_aspect_ratio = false;
};

// Two-camera rigs built from one metadata template. Each camera's position is
// known exactly (the baseline never moves); its orientation is known with the
// given per-axis variances (radians²) around a rotation by `roll` degrees
// about the optical axis combined with a yaw in degrees about the vertical.
// Every other field of the template is copied to both cameras.

// Cameras at x = ∓baseline/2, looking forward.
CameraRigType CreateStereoCameraRigType(const vision::sfm::ViewMetadata& metadata, double baseline,
                                        double roll0, double roll1, double orientation_variance_x,
                                        double orientation_variance_y,
                                        double orientation_variance_z);
// The same with the cameras yawed by ∓convergence/2 degrees (toed in for a
// positive convergence).
CameraRigType CreateStereoCameraRigTypeWithConvergence(
    const vision::sfm::ViewMetadata& metadata, double baseline, double roll0, double roll1,
    double convergence, double orientation_variance_x, double orientation_variance_y,
    double orientation_variance_z);
// Back-to-back cameras at z = ±distance/2; camera 1 yawed by 180 degrees.
CameraRigType CreatePanoramaCameraRigType(const vision::sfm::ViewMetadata& metadata,
                                          double distance, double orientation_variance_x,
                                          double orientation_variance_y,
                                          double orientation_variance_z);
// A fisheye stereo pair with a 64 mm baseline and generic lens priors:
// focal length (variance 10), principal point at the image centre (variance
// 10 per axis), the aspect ratio fixed, radial terms around 0 (variance
// 0.01), tangential terms around 0.01 (variance 1e-5).
CameraRigType CreateStandardCameraRigType(int width, int height, double focal_length,
                                          double pixel_aspect_ratio);

// The process-wide table of named rigs. Every operation holds one mutex for
// its whole run; lookups hand out copies.
class CameraRigTypeRegistry {
 public:
  // Stores a copy of `rig` under `name`. A name registered twice is a
  // programming error and ends the process.
  static void RegisterCameraRigtype(const std::string& name, const CameraRigType& rig);
  // A copy of the rig, or null (with an error log) when `name` is unknown.
  static std::unique_ptr<CameraRigType> GetCameraRigTypeFromString(const std::string& name);
  // The registered names in ascending order.
  static std::vector<std::string> GetRegisteredRigTypes();
  // As GetCameraRigTypeFromString, except that "zcamdioptra" at 45 fps or
  // more means its high-frame-rate mode "zcam60fpsdioptra", whose sensor
  // readout (and so image size and focal length) differs.
  static std::unique_ptr<CameraRigType> GetCameraRigTypeFromNameAndFps(const std::string& name,
                                                                       double fps);
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_STITCH_CAMERA_RIG_TYPE_H_
