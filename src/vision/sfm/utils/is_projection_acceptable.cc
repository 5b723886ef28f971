/*
 * Projects the point once and decides from the returned depth and the squared pixel error.
 */
#include "vision/sfm/utils/is_projection_acceptable.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kMinDepth = 1.1920928955078125e-07;  // 2^-23

}  // namespace

bool IsProjectionAcceptable(const Camera& camera, const double* point, const double* pixel,
                            double max_squared_error) {
  double projected[2];
  const double depth = camera.Project(point, projected);
  if (depth <= kMinDepth) return false;
  const double du = pixel[0] - projected[0];
  const double dv = pixel[1] - projected[1];
  // An error equal to the limit fails, and so does a NaN, since the comparison is then false.
  return max_squared_error > du * du + dv * dv;
}

}  // namespace sfm
}  // namespace vision
