/*
 * Picks the cost function matching the camera's runtime projection type and adds it to the problem
 * over the camera's parameter block and the point.
 */
#include "vision/sfm/optimization/reprojection_error.h"

namespace vision {
namespace sfm {

ceres::ResidualBlockId AddReprojectionErrorToProblemUsingCameraParameterBlock(
    Camera* camera, double* point, double x, double y, ceres::LossFunction* loss,
    ceres::Problem* problem) {
  // The cost function stores the pixel as floats, so the narrowing is made explicit here.
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  ceres::CostFunction* cost = DispatchProjectionType(camera->GetProjectionType(), [&](auto type) {
    return ReprojectionError<decltype(type)::value>::CreateCostFunction(fx, fy);
  });
  return problem->AddResidualBlock(cost, loss, camera->mutable_parameters(), point);
}

}  // namespace sfm
}  // namespace vision
