// Bundle adjustment for fisheye rig calibration that keeps each lens's field
// of view near its prior. Feature matches between two fisheye cameras lie
// mostly near the image centre, where focal length and radial distortion can
// trade against each other freely and wreck the periphery. For every camera
// it optimises, this adjuster adds one residual that holds the image radius
// of the prior field of view's edge near its prior value, and bounds k1, k2
// and k3 to one standard deviation around their priors. Everything else is
// the default adjuster.
//
//   auto factory = std::make_shared<FOVPriorBundleAdjusterFactory>();
//   estimator_options.bundle_adjuster_factory = factory;  // fov_in_degrees 0: from priors
//
// With fov_in_degrees ≤ 0 every adjusted view's metadata must know its focal
// length, k1, k2, k3 and pixel aspect ratio (fatal otherwise); the registered
// rigs do.
#ifndef VR_PELTON_EDITOR_STITCH_FOV_PRIOR_BUNDLE_ADJUSTER_H_
#define VR_PELTON_EDITOR_STITCH_FOV_PRIOR_BUNDLE_ADJUSTER_H_

#include <cmath>
#include <memory>

#include "ceres/problem.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/view_metadata.h"

namespace vr_pelton {

class FOVPriorBundleAdjusterFactory : public vision::sfm::BundleAdjusterFactory {
 public:
  std::unique_ptr<vision::sfm::BundleAdjusterBase> Create(
      const vision::sfm::BundleAdjustmentOptions& options) const override;

  // The field of view across the full image diagonal, in degrees; 0 or less
  // derives diameter and field of view from each view's priors instead.
  double fov_in_degrees = 0.0;
};

namespace fov_prior_internal {

// The residual of one camera: weight · (distorted image radius of a ray at
// half the prior field of view − half the prior diameter). Reads the focal
// length and k1..k3 of the camera's 16-parameter block.
template <vision::sfm::ProjectionType kProjectionType>
struct FieldOfViewPrior {
  FieldOfViewPrior(double fov_in_degrees, double diameter)
      : half_fov(fov_in_degrees * M_PI / 180.0 * 0.5),
        tan_half_fov(std::tan(half_fov)),
        radius(diameter * 0.5) {}

  template <typename T>
  bool operator()(const T* parameters, T* residual) const {
    // The undistorted normalised radius of a ray at half_fov: tan θ through
    // a pinhole, θ for an equidistant fisheye.
    const double r = kProjectionType == vision::sfm::ProjectionType::PERSPECTIVE ? tan_half_fov
                                                                                 : half_fov;
    const double r2 = r * r;
    const T& k1 = parameters[vision::sfm::Camera::RADIAL_DISTORTION];
    const T& k2 = parameters[vision::sfm::Camera::RADIAL_DISTORTION + 1];
    const T& k3 = parameters[vision::sfm::Camera::RADIAL_DISTORTION + 2];
    residual[0] = weight * (r * (1.0 + r2 * (k1 + r2 * (k2 + k3 * r2))) *
                                parameters[vision::sfm::Camera::FOCAL_LENGTH] -
                            radius);
    return true;
  }

  double weight = 10.0;
  double half_fov;
  double tan_half_fov;
  double radius;
};

// The prior image-circle diameter (pixels) and the field of view across it
// (degrees): the diagonal when the lens images less than a hemisphere across
// it, else the hemisphere's circle when it fits in the image (180 degrees),
// else the image's shorter side.
void GetDiameterAndFOVInDegreesFromMetadata(const vision::sfm::ViewMetadata& meta,
                                            double* diameter, double* fov);
// Twice the angle from the optical axis of the ray through the pixel D/2 to
// the right of the principal point, in degrees.
double GetCameraFOVInDegreesForDiameter(const vision::sfm::Camera& camera, double diameter);

// The diameter and field of view the residual holds: the given field of view
// across the camera's full image diagonal when positive, else from the priors.
void GetPriorDiameterAndFOVInDegrees(double fov_in_degrees, const vision::sfm::ViewMetadata& meta,
                                     const vision::sfm::Camera& camera, double* diameter,
                                     double* fov);
// Adds the camera's field-of-view residual (no loss) and the k1..k3 bounds
// to a problem that already holds the camera's parameter block.
void AddFieldOfViewPriorToProblem(double fov_in_degrees, const vision::sfm::ViewMetadata& meta,
                                  vision::sfm::Camera* camera, ceres::Problem* problem);

}  // namespace fov_prior_internal
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_STITCH_FOV_PRIOR_BUNDLE_ADJUSTER_H_
