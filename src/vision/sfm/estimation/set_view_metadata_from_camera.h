// Turns a camera into priors: after this the metadata states the camera's
// intrinsics (and, on request, its pose) as known means, keeping whatever
// covariances it had.
#ifndef VISION_SFM_ESTIMATION_SET_VIEW_METADATA_FROM_CAMERA_H_
#define VISION_SFM_ESTIMATION_SET_VIEW_METADATA_FROM_CAMERA_H_

#include "vision/sfm/camera.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// The metadata's image size must already equal the camera's (fatal
// otherwise). Sets the projection type and every intrinsic prior known with
// the camera's value; with `with_pose` also position and orientation.
void SetViewMetadataFromCamera(const Camera& camera, bool with_pose, ViewMetadata* meta);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_SET_VIEW_METADATA_FROM_CAMERA_H_
