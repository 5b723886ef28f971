/*
 * Casts the pixel's ray from one camera and projects it into the other.
 */
#include "vision/sfm/projection/warp_pixel.h"

namespace vision {
namespace sfm {

void WarpPixelForPointAtInfinity(const Camera& camera1, const Camera& camera2, const double* pixel1,
                                 double* pixel2) {
  double point[4];
  camera1.PixelToRay(pixel1, point);
  // W = 0 makes camera2's position irrelevant.
  point[3] = 0.0;
  camera2.Project(point, pixel2);
}

}  // namespace sfm
}  // namespace vision
