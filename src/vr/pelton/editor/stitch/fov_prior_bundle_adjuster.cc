/*
 * Adds a field-of-view prior to bundle adjustment. For each camera the adjuster is given as
 * mutable, it picks an image circle and the angle that circle should span, adds one residual on
 * the camera's parameter block and bounds the radial distortion terms. The angle is either
 * supplied by the caller or, when that value is zero or negative, derived from the lens metadata.
 * After the solve the same choice of circle is repeated, so the logged angles before and after
 * refer to the same diameter.
 */
#include "vr/pelton/editor/stitch/fov_prior_bundle_adjuster.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "ceres/autodiff_cost_function.h"
#include "glog/logging.h"

namespace vr_pelton {
namespace fov_prior_internal {

using vision::sfm::Camera;
using vision::sfm::ProjectionType;
using vision::sfm::ViewMetadata;

// Takes the ray through the circle's rightmost point, measures its angle from the optical axis and
// doubles it. The factor 360 / pi is that doubling together with the change to degrees: a ray with
// equal x and z has an angle of pi / 4 and gives 90. Because atan2 sees the sign of z, a ray
// pointing backwards gives more than 180.
double GetCameraFOVInDegreesForDiameter(const Camera& camera, double diameter) {
  const double pixel[2] = {camera.PrincipalPointX() + diameter / 2, camera.PrincipalPointY()};
  double ray[3];
  camera.PixelToLocalRay(pixel, ray);
  return std::atan2(ray[0], ray[2]) * 360.0 / M_PI;
}

// Aborts unless the focal length, the three radial terms and the aspect ratio are known. The
// metadata's principal point is not copied, since diameters here are measured from the camera's
// own principal point.
void GetDiameterAndFOVInDegreesFromMetadata(const ViewMetadata& meta, double* diameter,
                                            double* fov) {
  CHECK(meta.focal_length.is_known);
  CHECK(meta.radial_distortion_1.is_known);
  CHECK(meta.radial_distortion_2.is_known);
  CHECK(meta.radial_distortion_3.is_known);
  CHECK(meta.pixel_aspect_ratio.is_known);
  Camera camera(meta.projection_type);
  camera.SetImageSize(meta.image_size_x, meta.image_size_y);
  camera.SetFocalLength(meta.focal_length.mean[0]);
  camera.SetRadialDistortion(meta.radial_distortion_1.mean[0], meta.radial_distortion_2.mean[0],
                             meta.radial_distortion_3.mean[0]);
  camera.SetPixelAspectRatio(meta.pixel_aspect_ratio.mean[0]);

  const double w = meta.image_size_x;
  const double h = meta.image_size_y;
  const double a = meta.pixel_aspect_ratio.mean[0];
  // Dividing the height by the aspect ratio puts both sides in horizontal pixel units. For 2120 x
  // 1248 and a ratio of 1 the diagonal is about 2460.
  const double diag = std::sqrt(w * w + h * h / (a * a));

  // The diameter of the image of a hemisphere. A pinhole images it at
  // infinity; its projection of a sideways direction is 0/0 without
  // distortion, so it is not asked.
  double hemisphere = std::numeric_limits<double>::infinity();
  if (meta.projection_type != ProjectionType::PERSPECTIVE) {
    // A homogeneous direction along +x, 90 degrees off the axis; its distance from the principal
    // point is the radius of the hemisphere's image.
    const double sideways[4] = {1.0, 0.0, 0.0, 0.0};
    double pixel[2];
    camera.Project(sideways, pixel);
    hemisphere = 2.0 * std::abs(pixel[0] - camera.PrincipalPointX());
  }

  // The whole image lies within the hemisphere, so the diagonal can be used. A perspective camera
  // always ends here, its hemisphere being infinite.
  if (diag <= hemisphere) {
    *diameter = diag;
    *fov = GetCameraFOVInDegreesForDiameter(camera, diag);
    return;
  }
  // The image corners lie beyond the hemisphere, so a smaller circle is chosen. With a hemisphere
  // of 2600 in a 2880 x 2880 image, the circle fits and spans 180 degrees by definition. With one
  // of 1300 in a 2120 x 1248 image it does not fit, so the circle of diameter 1248 is measured
  // instead.
  const double shorter = std::min(w, h);
  if (hemisphere <= shorter) {
    *diameter = hemisphere;
    *fov = 180.0;
  } else {
    *diameter = shorter;
    *fov = GetCameraFOVInDegreesForDiameter(camera, shorter);
  }
}

// A positive angle is taken to span the diagonal of the camera's image, about 4073 pixels for 2880
// x 2880.
void GetPriorDiameterAndFOVInDegrees(double fov_in_degrees, const ViewMetadata& meta,
                                     const Camera& camera, double* diameter, double* fov) {
  const long w = camera.ImageSizeX();
  const long h = camera.ImageSizeY();
  *diameter = std::sqrt(static_cast<double>(w * w + h * h));
  *fov = fov_in_degrees;
  // Replaces both outputs, and is the one path that requires known lens metadata.
  if (*fov <= 0.0) GetDiameterAndFOVInDegreesFromMetadata(meta, diameter, fov);
}

void AddFieldOfViewPriorToProblem(double fov_in_degrees, const ViewMetadata& meta,
                                  Camera* camera, ceres::Problem* problem) {
  double diameter;
  double fov;
  GetPriorDiameterAndFOVInDegrees(fov_in_degrees, meta, *camera, &diameter, &fov);

  ceres::CostFunction* cost;
  // Projection types other than perspective share the fisheye form of the prior.
  if (camera->GetProjectionType() != ProjectionType::PERSPECTIVE) {
    cost = new ceres::AutoDiffCostFunction<FieldOfViewPrior<ProjectionType::FISHEYE>, 1,
                                           Camera::kParameterSize>(
        new FieldOfViewPrior<ProjectionType::FISHEYE>(fov, diameter));
  } else {
    cost = new ceres::AutoDiffCostFunction<FieldOfViewPrior<ProjectionType::PERSPECTIVE>, 1,
                                           Camera::kParameterSize>(
        new FieldOfViewPrior<ProjectionType::PERSPECTIVE>(fov, diameter));
  }
  double* block = camera->mutable_parameters();
  // Adds the residual with plain squared loss. This has to come before the bounds, because Ceres
  // accepts bounds only for a parameter block the problem already has.
  problem->AddResidualBlock(cost, nullptr, block);

  const vision::sfm::Parameter<1>* radial[3] = {
      &meta.radial_distortion_1, &meta.radial_distortion_2, &meta.radial_distortion_3};
  for (int k = 0; k < 3; ++k) {
    const double variance = radial[k]->covariance[0];
    // Written as a negated comparison so that a NaN variance is skipped too, along with zero.
    if (!radial[k]->is_known || !(variance > 0.0)) continue;
    // The bounds are one standard deviation either side of the mean: a mean of 0.04 with variance
    // 0.01 gives -0.06 to 0.14.
    const double sigma = std::sqrt(variance);
    problem->SetParameterLowerBound(block, Camera::RADIAL_DISTORTION + k,
                                    radial[k]->mean[0] - sigma);
    problem->SetParameterUpperBound(block, Camera::RADIAL_DISTORTION + k,
                                    radial[k]->mean[0] + sigma);
  }
}

}  // namespace fov_prior_internal

namespace {

// Hooks into the default adjuster at two points: when a camera is added to the problem, and after
// the solve to log the change.
class FOVPriorBundleAdjuster : public vision::sfm::DefaultBundleAdjuster {
 public:
  FOVPriorBundleAdjuster(const vision::sfm::BundleAdjustmentOptions& options,
                         double fov_in_degrees)
      : DefaultBundleAdjuster(options), fov_in_degrees_(fov_in_degrees) {}

 protected:
  void Postprocess(const std::unordered_set<uint32_t>& view_ids,
                   vision::sfm::Model* model) override {
    DefaultBundleAdjuster::Postprocess(view_ids, model);
    for (const uint32_t view_id : view_ids) {
      const vision::sfm::View* view = model->View(view_id);
      // Unestimated views were not adjusted.
      if (view == nullptr || !view->IsEstimated()) continue;
      double diameter = 0.0;
      double fov = 0.0;
      // The prior this adjustment used: with a given field of view the
      // metadata need not know the lens at all.
      fov_prior_internal::GetPriorDiameterAndFOVInDegrees(fov_in_degrees_, view->Metadata(),
                                                          view->Camera(), &diameter, &fov);
      LOG(INFO) << "FOV for " << view_id << " at diameter " << diameter << ": " << fov << " -> "
                << fov_prior_internal::GetCameraFOVInDegreesForDiameter(view->Camera(),
                                                                        diameter);
    }
  }

  void AddMutableCameraToProblem(const vision::sfm::ViewMetadata& meta,
                                 vision::sfm::Camera* camera) override {
    // The base class adds the camera first, then the prior and bounds go on the same parameter
    // block in problem_.
    DefaultBundleAdjuster::AddMutableCameraToProblem(meta, camera);
    fov_prior_internal::AddFieldOfViewPriorToProblem(fov_in_degrees_, meta, camera,
                                                     problem_.get());
  }

 private:
  double fov_in_degrees_;
};

}  // namespace

// The factory's own field of view goes to each adjuster it creates; zero or less selects the
// metadata-derived prior.
std::unique_ptr<vision::sfm::BundleAdjusterBase> FOVPriorBundleAdjusterFactory::Create(
    const vision::sfm::BundleAdjustmentOptions& options) const {
  return std::make_unique<FOVPriorBundleAdjuster>(options, fov_in_degrees);
}

}  // namespace vr_pelton
