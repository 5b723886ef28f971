// The test a reconstruction applies to one observation: the point must lie in
// front of the camera and reproject close to the observed pixel.
#ifndef VISION_SFM_UTILS_IS_PROJECTION_ACCEPTABLE_H_
#define VISION_SFM_UTILS_IS_PROJECTION_ACCEPTABLE_H_

#include "vision/sfm/camera.h"

namespace vision {
namespace sfm {

// True when the homogeneous point (4 doubles) projects with a depth above
// 2⁻²³ (the float epsilon) and its squared pixel distance to `pixel` is
// strictly below `max_squared_error`. A NaN depth goes on to the distance
// test.
bool IsProjectionAcceptable(const Camera& camera, const double* point, const double* pixel,
                            double max_squared_error);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_UTILS_IS_PROJECTION_ACCEPTABLE_H_
