/*
 * Tests the field-of-view prior at three levels: the diameter and angle taken from lens priors,
 * the residual with its derivatives and bounds, and whole solves run through the factory. Lens
 * edits a registered rig's priors, CameraAtPriors turns them into a camera, and Residual evaluates
 * the cost on that camera's parameters. Expected angles come from a separate bisection, so a
 * mistake in the camera's own undistortion cannot cancel itself out. The solves use one camera and
 * no feature points, which leaves the priors alone to move the lens.
 */
#include "vr/pelton/editor/stitch/fov_prior_bundle_adjuster.h"

#include <cmath>
#include <limits>

#include "base/testing/log_capture.h"
#include "ceres/autodiff_cost_function.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"
#include "vr/pelton/editor/stitch/camera_rig_type.h"
#include "vr/pelton/editor/stitch/initial_calibration_model.h"

namespace vr_pelton {
namespace {

using vision::sfm::Camera;
using vision::sfm::ProjectionType;
using vision::sfm::ViewMetadata;
using namespace fov_prior_internal;

// Degrees per radian; multiply an angle in radians by it.
constexpr double kDegrees = 180.0 / M_PI;

// Starts from a registered lens so that the known flags, the variances and k3 hold usable values,
// then overrides what a case varies. The principal point follows the image size, which keeps the
// lens centred: 640x480 gives (320, 240).
ViewMetadata Lens(ProjectionType type, int w, int h, double f, double k1, double k2) {
  ViewMetadata m = CameraRigTypeRegistry::GetCameraRigTypeFromString("zcamdioptra")->view_metadatas[0];
  m.projection_type = type;
  m.image_size_x = w;
  m.image_size_y = h;
  m.focal_length.mean[0] = f;
  m.principal_point.mean[0] = w / 2.0;
  m.principal_point.mean[1] = h / 2.0;
  m.radial_distortion_1.mean[0] = k1;
  m.radial_distortion_2.mean[0] = k2;
  return m;
}

// The camera its priors describe.
Camera CameraAtPriors(const ViewMetadata& m) {
  // The model lives only for this call. The camera is returned by value, so it stays valid after
  // the model is gone.
  vision::sfm::Model model;
  const uint32_t id = model.AddView("v");
  *model.MutableView(id)->MutableMetadata() = m;
  CHECK(vision::sfm::InitializeCameraFromViewMetadata(model.MutableView(id)));
  return model.View(id)->Camera();
}

// Independent of the camera code: the angle θ whose distorted radius
// f·g(θ)·(1 + k1·g² + k2·g⁴) is `radius` (g = θ for a fisheye, tan θ for a
// pinhole), by bisection.
double HalfAngleAtRadius(ProjectionType type, double f, double k1, double k2, double radius) {
  // The pinhole's upper limit stops just short of 90 degrees because the tangent has its pole
  // there. A fisheye can image rays beyond 90 degrees, so its search runs up to 180.
  double lo = 0.0, hi = type == ProjectionType::FISHEYE ? M_PI : M_PI / 2 - 1e-9;
  // Each pass halves the bracket, so 200 passes go well past what a double can resolve and no
  // convergence test is needed.
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    const double g = type == ProjectionType::FISHEYE ? mid : std::tan(mid);
    const double r = f * g * (1 + k1 * g * g + k2 * g * g * g * g);
    (r < radius ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// The projection type is a template argument of the functor but a runtime property of the camera,
// so this branch picks the matching instantiation. Using the wrong one would swap the angle for
// its tangent.
double Residual(double fov, double diameter, const Camera& camera) {
  double residual;
  if (camera.GetProjectionType() == ProjectionType::FISHEYE) {
    FieldOfViewPrior<ProjectionType::FISHEYE>(fov, diameter)(camera.parameters(), &residual);
  } else {
    FieldOfViewPrior<ProjectionType::PERSPECTIVE>(fov, diameter)(camera.parameters(), &residual);
  }
  return residual;
}

// At 90 degrees g is 1.5708 and the distortion factor is 1 + 0.0987 - 0.1218 = 0.9769, so the
// hemisphere's circle is 1680 · 1.5708 · 0.9769 ≈ 2578 pixels wide. That fits in the 2880 pixel
// frame, so the field of view is exactly 180 degrees.
TEST(FieldOfViewPrior, ZcamLensImagesAHemisphereInsideTheFrame) {
  const ViewMetadata m = CameraRigTypeRegistry::GetCameraRigTypeFromString("zcamdioptra")->view_metadatas[0];
  double diameter, fov;
  GetDiameterAndFOVInDegreesFromMetadata(m, &diameter, &fov);
  const double h = M_PI / 2;
  EXPECT_NEAR(diameter, 2 * 840 * h * (1 + 0.04 * h * h - 0.02 * h * h * h * h), 1e-9);
  EXPECT_NEAR(diameter, 2578.1, 0.05);
  EXPECT_EQ(fov, 180.0);
  EXPECT_NEAR(Residual(fov, diameter, CameraAtPriors(m)), 0.0, 1e-9);
}

// Walks through each outcome of the diameter choice. With the same fisheye lens and its 2578 pixel
// hemisphere, a 2460 pixel diagonal selects the diagonal, a 2880x1000 frame selects its short side
// of 1000, and a 2880x2880 frame keeps the hemisphere.
TEST(FieldOfViewPrior, ChoosesTheDiameterByWhereTheHemisphereLands) {
  struct Case {
    std::string what;
    ViewMetadata meta;
    double want_diameter;
  };
  // Marks the case whose diameter is not compared here, since the Zcam test above already pins it.
  // The check needs isnan because NaN never compares equal, even to itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // The hemisphere's circle (≈2578 px) is wider than the diagonal.
      {"fisheye, diagonal inside the hemisphere",
       Lens(ProjectionType::FISHEYE, 2120, 1248, 840, 0.04, -0.02), std::hypot(2120.0, 1248.0)},
      // Wider than the shorter side but narrower than the diagonal.
      {"fisheye, hemisphere wider than the short side",
       Lens(ProjectionType::FISHEYE, 2880, 1000, 840, 0.04, -0.02), 1000.0},
      // A pinhole never images a hemisphere: always the diagonal.
      {"pinhole", Lens(ProjectionType::PERSPECTIVE, 640, 480, 500, 0.0, 0.0), 800.0},
      {"pinhole with distortion", Lens(ProjectionType::PERSPECTIVE, 1920, 1080, 1200, -0.1, 0.02),
       std::hypot(1920.0, 1080.0)},
      {"fisheye, hemisphere inside", Lens(ProjectionType::FISHEYE, 2880, 2880, 840, 0.04, -0.02),
       nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double diameter, fov;
    GetDiameterAndFOVInDegreesFromMetadata(c.meta, &diameter, &fov);
    if (!std::isnan(c.want_diameter)) {
      EXPECT_NEAR(diameter, c.want_diameter, 1e-9);
    }
    // Half the diameter is the image radius the bisection inverts, and doubling the resulting half
    // angle gives the full field of view. Using the returned diameter lets the NaN case check its
    // angle too.
    const double want_fov =
        2 * kDegrees *
        HalfAngleAtRadius(c.meta.projection_type, c.meta.focal_length.mean[0],
                          c.meta.radial_distortion_1.mean[0], c.meta.radial_distortion_2.mean[0],
                          diameter / 2);
    // The camera undoes distortion iteratively, to a few thousandths of a pixel.
    EXPECT_NEAR(fov, want_fov, 5e-4);
    // The priors themselves satisfy the prior (weight 10: within 0.002 px).
    EXPECT_NEAR(Residual(fov, diameter, CameraAtPriors(c.meta)), 0.0, 0.02);
  }
}

// With no distortion the half angle is atan(400 / 500) = 38.66 degrees, so the whole diagonal
// spans 77.32 degrees. Nothing has to be undistorted iteratively, hence the much tighter tolerance
// than in the table test.
TEST(FieldOfViewPrior, PinholeWithoutDistortionMatchesTheClosedForm) {
  const ViewMetadata m = Lens(ProjectionType::PERSPECTIVE, 640, 480, 500, 0.0, 0.0);
  double diameter, fov;
  GetDiameterAndFOVInDegreesFromMetadata(m, &diameter, &fov);
  EXPECT_NEAR(fov, 2 * std::atan(400.0 / 500.0) * kDegrees, 1e-9);
}

TEST(FieldOfViewPrior, JacobianMatchesCentralDifferences) {
  for (const ProjectionType type : {ProjectionType::FISHEYE, ProjectionType::PERSPECTIVE}) {
    SCOPED_TRACE(static_cast<int>(type));
    Camera camera = CameraAtPriors(Lens(type, 2880, 2880, 840, 0.04, -0.02));
    // Moves the camera off its priors and makes all three radial terms nonzero, so that each of
    // them contributes to the derivative by focal length.
    camera.SetFocalLength(853.0);
    camera.SetRadialDistortion(0.07, -0.05, 0.01);
    const double fov = 150.0, diameter = 2600.0;
    std::unique_ptr<ceres::CostFunction> cost;
    if (type == ProjectionType::FISHEYE) {
      // The template numbers are one residual and one block of 16 parameters. The cost function
      // takes ownership of the functor, so the bare new does not leak.
      cost.reset(new ceres::AutoDiffCostFunction<FieldOfViewPrior<ProjectionType::FISHEYE>, 1, 16>(
          new FieldOfViewPrior<ProjectionType::FISHEYE>(fov, diameter)));
    } else {
      cost.reset(
          new ceres::AutoDiffCostFunction<FieldOfViewPrior<ProjectionType::PERSPECTIVE>, 1, 16>(
              new FieldOfViewPrior<ProjectionType::PERSPECTIVE>(fov, diameter)));
    }
    double residual;
    double jacobian[16];
    // Ceres expects one Jacobian pointer per parameter block. With a single residual, the block's
    // Jacobian is simply a row of 16 derivatives.
    double* jacobians[1] = {jacobian};
    const double* parameters[1] = {camera.parameters()};
    ASSERT_TRUE(cost->Evaluate(parameters, &residual, jacobians));
    EXPECT_NEAR(residual, Residual(fov, diameter, camera), 1e-9);
    for (int k = 0; k < 16; ++k) {
      double plus[16], minus[16];
      std::copy(camera.parameters(), camera.parameters() + 16, plus);
      std::copy(camera.parameters(), camera.parameters() + 16, minus);
      // The step grows with the parameter, so that a large value does not lose it to rounding:
      // about 8.5e-4 for the focal length of 853, and 1e-6 for a distortion term of 0.07.
      const double step = 1e-6 * std::max(1.0, std::abs(plus[k]));
      plus[k] += step;
      minus[k] -= step;
      double r_plus, r_minus;
      const double* p_plus[1] = {plus};
      const double* p_minus[1] = {minus};
      cost->Evaluate(p_plus, &r_plus, nullptr);
      cost->Evaluate(p_minus, &r_minus, nullptr);
      const double numeric = (r_plus - r_minus) / (2 * step);
      EXPECT_NEAR(jacobian[k], numeric, 1e-5 * std::max(1.0, std::abs(numeric))) << "parameter " << k;
      // Indices 11 to 13 hold k1 to k3. Every other derivative must be exactly zero, not merely
      // small, because the functor never reads those parameters and automatic differentiation adds
      // no rounding noise for them.
      const bool used = k == Camera::FOCAL_LENGTH || (k >= 11 && k <= 13);
      if (!used) {
        EXPECT_EQ(jacobian[k], 0.0) << "parameter " << k;
      }
    }
  }
}

// The metadata here carries nothing but an image size, so the result has to come from the given
// angle and the 640x480 diagonal of 800.
TEST(FieldOfViewPrior, GivenFieldOfViewUsesTheFullDiagonalAndIgnoresTheLensPriors) {
  ViewMetadata unknown_lens;
  unknown_lens.image_size_x = 640;
  unknown_lens.image_size_y = 480;
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(640, 480);
  camera.SetPixelAspectRatio(2.0);  // no aspect correction on this road
  double diameter, fov;
  GetPriorDiameterAndFOVInDegrees(90.0, unknown_lens, camera, &diameter, &fov);
  EXPECT_EQ(diameter, 800.0);
  EXPECT_EQ(fov, 90.0);
}

// One deviation is the square root of the variance: 0.01 gives 0.1, and dividing by four pairs
// gives 0.05. For k1 with four pairs the allowed range is therefore -0.01 to 0.09.
TEST(FieldOfViewPrior, BoundsRadialTermsToOneDeviationAroundTheirPriors) {
  // The calibrator divides the variances by the number of frame pairs.
  for (const int pairs : {1, 4}) {
    SCOPED_TRACE(pairs);
    ViewMetadata m = Lens(ProjectionType::FISHEYE, 2880, 2880, 840, 0.04, -0.02);
    m.radial_distortion_1.covariance[0] /= pairs;
    m.radial_distortion_2.covariance[0] /= pairs;
    Camera camera = CameraAtPriors(m);
    ceres::Problem problem;
    AddFieldOfViewPriorToProblem(0.0, m, &camera, &problem);
    // Ceres identifies a parameter block by its address, so the bounds have to be queried with the
    // camera's own pointer, not with a copy of its values. For a parameter without bounds it
    // reports the largest finite double, negative or positive.
    double* block = camera.mutable_parameters();
    EXPECT_EQ(problem.NumResidualBlocks(), 1);
    const double sigma = 0.1 / std::sqrt(pairs);
    EXPECT_NEAR(problem.GetParameterLowerBound(block, 11), 0.04 - sigma, 1e-15);
    EXPECT_NEAR(problem.GetParameterUpperBound(block, 11), 0.04 + sigma, 1e-15);
    EXPECT_NEAR(problem.GetParameterLowerBound(block, 12), -0.02 - sigma, 1e-15);
    EXPECT_NEAR(problem.GetParameterUpperBound(block, 12), -0.02 + sigma, 1e-15);
    // k3 is known with variance 0: no bounds (it is held constant instead).
    EXPECT_EQ(problem.GetParameterLowerBound(block, 13), -std::numeric_limits<double>::max());
    EXPECT_EQ(problem.GetParameterUpperBound(block, 13), std::numeric_limits<double>::max());
  }
}

// A one-camera model whose lens priors leave the focal length free.
struct SingleCamera {
  vision::sfm::Model model;
  uint32_t id;

  // A variance of zero holds a parameter constant, and a huge one such as 1e12 leaves it
  // practically free. The caller chooses this for k1 and the focal length, while k2, the principal
  // point and the orientation are pinned through the diagonal entries of their covariances.
  SingleCamera(double focal_length, double k1_variance, double focal_variance) {
    ViewMetadata m = Lens(ProjectionType::FISHEYE, 2000, 2000, focal_length, 0.0, 0.0);
    m.focal_length.covariance[0] = focal_variance;
    m.radial_distortion_1.covariance[0] = k1_variance;
    m.radial_distortion_2.covariance[0] = 0.0;
    m.principal_point.covariance[0] = m.principal_point.covariance[3] = 0.0;
    m.orientation.covariance[0] = m.orientation.covariance[4] = m.orientation.covariance[8] = 0.0;
    id = model.AddView("v");
    *model.MutableView(id)->MutableMetadata() = m;
    CHECK(vision::sfm::InitializeCameraFromViewMetadata(model.MutableView(id)));
    model.MutableView(id)->SetEstimated(true);
  }
  const Camera& camera() const { return model.View(id)->Camera(); }
};

// The model has no points, so the pose priors supply what observations would otherwise constrain.
// The tight function tolerance keeps the solver from stopping before it reaches the precision the
// tests expect.
vision::sfm::BundleAdjustmentOptions Options() {
  vision::sfm::BundleAdjustmentOptions options;
  options.use_pose_priors = true;
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = 200;
  options.function_tolerance = 1e-14;
  return options;
}

// With zero distortion the residual vanishes when f · π/2 equals 1414.2, that is at f ≈ 900.3,
// well away from the starting value of 700.
TEST(FOVPriorBundleAdjuster, PullsTheFocalLengthToTheGivenFieldOfView) {
  // The camera starts at 700 and its metadata knows no focal length; 180
  // degrees across the 2828 px diagonal needs f = 1414.2 / (π/2).
  SingleCamera rig(700.0, 0.0, 1e12);
  // Cleared only after construction, because initialising a camera from metadata with an unknown
  // focal length is refused. Clearing it removes the prior that would pull towards 700.
  rig.model.MutableView(rig.id)->MutableMetadata()->focal_length.is_known = false;
  FOVPriorBundleAdjusterFactory factory;
  factory.fov_in_degrees = 180.0;
  testing_util::LogCapture log(google::GLOG_INFO);
  const auto summary = factory.Create(Options())->Solve({rig.id}, {}, &rig.model);
  ASSERT_TRUE(summary.success) << summary.message;
  EXPECT_NEAR(rig.camera().FocalLength(), std::hypot(2000.0, 2000.0) / 2 / (M_PI / 2), 1e-3);
  EXPECT_TRUE(log.Contains("FOV for 0 at diameter 2828.43: 180 -> 180")) << log.text();

  // The default adjuster has nothing pulling it away from the prior.
  SingleCamera plain(700.0, 0.0, 1e12);
  vision::sfm::DefaultBundleAdjusterFactory().Create(Options())->Solve({plain.id}, {}, &plain.model);
  EXPECT_NEAR(plain.camera().FocalLength(), 700.0, 1e-6);
}

// At k1 = 0.1 the edge lies at 700 · 1.5708 · 1.2467 ≈ 1371 pixels, still about 43 short of the
// wanted 1414. The residual keeps pushing k1 upwards, so the solution rests on the bound.
TEST(FOVPriorBundleAdjuster, KeepsK1WithinItsBoundWhenTheFieldOfViewWantsMore) {
  // Focal length fixed at 700: matching 180 degrees across the diagonal
  // would need k1 ≈ 0.116, beyond the bound 0 + √0.01.
  SingleCamera rig(700.0, 0.01, 0.0);
  FOVPriorBundleAdjusterFactory factory;
  factory.fov_in_degrees = 180.0;
  const auto summary = factory.Create(Options())->Solve({rig.id}, {}, &rig.model);
  ASSERT_TRUE(summary.success) << summary.message;
  // Exact equality is intended: a parameter held constant is never stepped, so not even rounding
  // may change it.
  EXPECT_EQ(rig.camera().FocalLength(), 700.0);
  EXPECT_NEAR(rig.camera().RadialDistortion1(), 0.1, 1e-9);
}

// The factory's default angle of 0 derives the target from the same priors the camera starts at.
// The first residual is then already zero and the solver has no reason to move anything.
TEST(FOVPriorBundleAdjuster, LeavesACameraAtItsPriorsWhereItIs) {
  vision::sfm::Model model;
  const uint32_t id = model.AddView("view-0");
  *model.MutableView(id)->MutableMetadata() =
      CameraRigTypeRegistry::GetCameraRigTypeFromString("zcamdioptra")->view_metadatas[0];
  ASSERT_TRUE(vision::sfm::InitializeCameraFromViewMetadata(model.MutableView(id)));
  model.MutableView(id)->SetEstimated(true);
  const Camera before = model.View(id)->Camera();
  const auto summary = FOVPriorBundleAdjusterFactory().Create(Options())->Solve({id}, {}, &model);
  ASSERT_TRUE(summary.success) << summary.message;
  EXPECT_NEAR(summary.initial_cost, 0.0, 1e-12);
  EXPECT_NEAR(model.View(id)->Camera().FocalLength(), before.FocalLength(), 1e-9);
  EXPECT_NEAR(model.View(id)->Camera().RadialDistortion1(), before.RadialDistortion1(), 1e-12);
}

// The expected text is the failing condition itself, which ties the abort to the one flag cleared
// here and not to some other check.
TEST(FieldOfViewPriorDeathTest, PriorsMustKnowTheLens) {
  ViewMetadata m = Lens(ProjectionType::FISHEYE, 2880, 2880, 840, 0.04, -0.02);
  m.radial_distortion_2.is_known = false;
  double diameter, fov;
  EXPECT_DEATH(GetDiameterAndFOVInDegreesFromMetadata(m, &diameter, &fov),
               "meta.radial_distortion_2.is_known");
}

}  // namespace
}  // namespace vr_pelton
