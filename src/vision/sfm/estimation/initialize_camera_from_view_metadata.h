// Sets a view's camera whole from its metadata priors: image size, pose,
// focal length and principal point must be known; skew, pixel aspect ratio
// and distortion are taken where known (distortion 0 otherwise). The
// pose-prior based estimator starts every camera this way.
#ifndef VISION_SFM_ESTIMATION_INITIALIZE_CAMERA_FROM_VIEW_METADATA_H_
#define VISION_SFM_ESTIMATION_INITIALIZE_CAMERA_FROM_VIEW_METADATA_H_

#include "vision/sfm/view.h"

namespace vision {
namespace sfm {

// False, with the camera untouched, when the image size is below 1×1 (ERROR
// line) or a focal-length, principal-point, position or orientation prior
// is missing (checked in that order). A null view is fatal.
bool InitializeCameraFromViewMetadata(View* view);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_INITIALIZE_CAMERA_FROM_VIEW_METADATA_H_
