// Transfers a pixel between two cameras as if the scene were infinitely far:
// the pixel of camera2 that sees the direction pixel1 sees in camera1.
#ifndef VISION_SFM_PROJECTION_WARP_PIXEL_H_
#define VISION_SFM_PROJECTION_WARP_PIXEL_H_

#include "vision/sfm/camera.h"

namespace vision {
namespace sfm {

void WarpPixelForPointAtInfinity(const Camera& camera1, const Camera& camera2, const double* pixel1,
                                 double* pixel2);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_PROJECTION_WARP_PIXEL_H_
