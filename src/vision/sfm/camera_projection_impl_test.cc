/*
 * Checks the projection templates against values worked out by hand, against the distortion
 * formula written out in full, and against numerical derivatives. The tests pass raw arrays
 * instead of a Camera, laid out as 6 pose values followed by 10 intrinsics, so a change to that
 * layout must be repeated here. Derivative tests run the same templates over ceres::Jet, either
 * through a cost functor or with Jets seeded by hand, and read the value and its derivatives from
 * one result. The final test covers the step from a run-time projection type to a template
 * instance.
 */
#include "vision/sfm/camera_projection_impl.h"

#include <cmath>
#include <random>

#include "ceres/autodiff_cost_function.h"
#include "ceres/jet.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// Identity pose, focal 1, aspect 1, no skew, principal point (0, 0), no
// distortion.
constexpr double kIdentityPose[6] = {0, 0, 0, 0, 0, 0};
// With these values the pixel equals the normalised image point, so expected pixels can be written
// directly as x/z or x·θ/ρ.
constexpr double kUnitIntrinsics[10] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

// For (2, 4, 2, 1) the pinhole divisions 2/2 = 1 and 4/2 = 2 are exact in doubles, which is why
// the perspective half can compare with EXPECT_EQ.
TEST(CameraProjectionImpl, UnitCameraPerspectiveAndFisheye) {
  const double point[4] = {2, 4, 2, 1};
  double pixel[2];
  EXPECT_EQ(CameraProjectionImpl<ProjectionType::PERSPECTIVE>(kIdentityPose, kUnitIntrinsics, point,
                                                              pixel),
            2.0);
  EXPECT_EQ(pixel[0], 1.0);
  EXPECT_EQ(pixel[1], 2.0);

  // The depth stays z/W = 2 because it does not depend on the projection type. Only the pixel
  // changes: the radius √20 is replaced by the angle atan2(√20, 2) ≈ 1.15 while the direction 2:4
  // is kept.
  EXPECT_EQ(
      CameraProjectionImpl<ProjectionType::FISHEYE>(kIdentityPose, kUnitIntrinsics, point, pixel),
      2.0);
  const double rho = std::sqrt(20.0);
  const double theta = std::atan2(rho, 2.0);
  EXPECT_DOUBLE_EQ(pixel[0], 2 * theta / rho);
  EXPECT_DOUBLE_EQ(pixel[1], 4 * theta / rho);
}

TEST(CameraProjectionImpl, DistortionAndPixelFormula) {
  // One camera-frame point through every term, against the formula spelled out.
  const double in[10] = {800, 1.1, 0.5, 600, 400, -0.1, 0.02, -0.003, 0.001, -0.002};
  const double local[4] = {0.3, -0.2, 1.0, 1.0};
  double pixel[2];
  CameraLocalProjectionImpl<ProjectionType::PERSPECTIVE>(in, local, pixel);
  // Since z = 1, the normalised point is (0.3, -0.2) itself and r2 = 0.13. All ten intrinsics are
  // non-zero, so a term that is dropped or given the wrong coefficient moves the pixel.
  const double x = 0.3, y = -0.2, r2 = x * x + y * y;
  // The powers are multiplied out here, whereas the template nests them as r2·(k1 + r2·(k2 +
  // r2·k3)). The two round differently, hence a tolerance instead of equality.
  const double rad = 1 + in[5] * r2 + in[6] * r2 * r2 + in[7] * r2 * r2 * r2;
  const double xd = x * rad + 2 * in[8] * x * y + in[9] * (r2 + 2 * x * x);
  const double yd = y * rad + in[8] * (r2 + 2 * y * y) + 2 * in[9] * x * y;
  EXPECT_NEAR(pixel[0], in[0] * xd + in[2] * yd + in[3], 1e-10);
  EXPECT_NEAR(pixel[1], in[0] * in[1] * yd + in[4], 1e-10);
}

TEST(CameraProjectionImpl, FisheyeNormalisationBranches) {
  double n[2], r2;
  // On the axis: the pinhole division, so a point behind lands on the centre.
  const double behind[4] = {0, 0, -3, 1};
  // Here x² + y² = 0 is not above 9·ε, so the fallback divides by z = -3 and gives -0.0, which
  // EXPECT_EQ accepts as 0.0.
  FisheyeProjectToNormalizedImage(behind, n, &r2);
  EXPECT_EQ(n[0], 0.0);
  EXPECT_EQ(n[1], 0.0);
  EXPECT_EQ(r2, 0.0);
  // Beside: the radius is the angle.
  const double beside[4] = {0, 2, 0, 1};
  // With z = 0 the angle is atan2(2, 0) = π/2, and the scale θ/ρ = π/4 turns y = 2 into π/2.
  FisheyeProjectToNormalizedImage(beside, n, &r2);
  EXPECT_DOUBLE_EQ(n[1], M_PI / 2);
  EXPECT_DOUBLE_EQ(r2, M_PI * M_PI / 4);
  // PerspectiveProjectToNormalizedImage does not guard z = 0.
  const double flat[4] = {1, 1, 0, 1};
  PerspectiveProjectToNormalizedImage(flat, n, &r2);
  EXPECT_TRUE(std::isinf(n[0]));
}

TEST(CameraProjectionImpl, FirstOrderRotationUpToSquaredAngleEpsilon) {
  // At |ω|² = 2⁻⁵² exactly the rotation is p + ω × p; one step longer it is
  // Rodrigues' formula, which rounds differently for this point.
  const double point[4] = {0, 1, 1, 1};
  // For ω = (2⁻²⁶, 0, 0) and p = (0, 1, 1), ω × p is (0, -2⁻²⁶, 2⁻²⁶). The rotated y and z are
  // therefore 1 - 2⁻²⁶ and 1 + 2⁻²⁶, and the pixel is their quotient.
  const double first_order_y = (1.0 - 0x1p-26) / (1.0 + 0x1p-26);
  double pose[6] = {0, 0, 0, 0x1p-26, 0, 0};
  double pixel[2];
  CameraProjectionImpl<ProjectionType::PERSPECTIVE>(pose, kUnitIntrinsics, point, pixel);
  EXPECT_EQ(pixel[1], first_order_y);
  // The next double above 2⁻²⁶ has a square just over 2⁻⁵², which is enough to leave the
  // first-order branch. The two checks below pin both sides of the switch: a different last bit,
  // but no visible jump.
  pose[3] = std::nextafter(0x1p-26, 1.0);
  CameraProjectionImpl<ProjectionType::PERSPECTIVE>(pose, kUnitIntrinsics, point, pixel);
  EXPECT_NE(pixel[1], first_order_y);
  EXPECT_NEAR(pixel[1], first_order_y, 1e-15);
}

// The bundle adjuster's view of the projection: 16 camera parameters and a
// homogeneous point in, a pixel out.
template <ProjectionType kType>
struct ProjectionFunctor {
  // Templated so that Ceres can call it with doubles or Jets. The depth is discarded and the
  // result is true for any input, so a point behind the camera is not reported as a failed
  // evaluation.
  template <typename T>
  bool operator()(const T* camera, const T* point, T* pixel) const {
    CameraProjectionImpl<kType>(camera, camera + kExtrinsicsSize, point, pixel);
    return true;
  }
};

template <ProjectionType kType>
void CheckJacobiansAgainstCentralDifferences(const double* camera, const double* point) {
  // Two outputs, then the block sizes 16 and 4, which must match the arrays in `parameters`. The
  // cost function owns the functor and deletes it.
  ceres::AutoDiffCostFunction<ProjectionFunctor<kType>, 2, 16, 4> cost(
      new ProjectionFunctor<kType>);
  double pixel[2];
  double jacobian_camera[2 * 16], jacobian_point[2 * 4];
  const double* parameters[2] = {camera, point};
  double* jacobians[2] = {jacobian_camera, jacobian_point};
  ASSERT_TRUE(cost.Evaluate(parameters, pixel, jacobians));

  double plain[2];
  CameraProjectionImpl<kType>(camera, camera + 6, point, plain);
  // Same arithmetic; Jet functions may round the last bit differently.
  EXPECT_NEAR(pixel[0], plain[0], 1e-9);
  EXPECT_NEAR(pixel[1], plain[1], 1e-9);

  // Moves one parameter at a time on fresh copies of both blocks; `which` selects the copy to
  // disturb, 0 for the camera and 1 for the point.
  auto check_block = [&](const double* block, int size, const double* jacobian, int which) {
    for (int j = 0; j < size; ++j) {
      double c[16], p[4];
      std::copy(camera, camera + 16, c);
      std::copy(point, point + 4, p);
      double* x = which == 0 ? c : p;
      // The step grows with the parameter, about 7e-4 for a focal length of 700, but does not fall
      // below 1e-6, so a coefficient near 0 still gets a usable difference.
      const double h = 1e-6 * std::max(1.0, std::abs(block[j]));
      double plus[2], minus[2];
      x[j] = block[j] + h;
      CameraProjectionImpl<kType>(c, c + 6, p, plus);
      x[j] = block[j] - h;
      CameraProjectionImpl<kType>(c, c + 6, p, minus);
      for (int r = 0; r < 2; ++r) {
        const double numeric = (plus[r] - minus[r]) / (2 * h);
        // Ceres stores Jacobians row by row: the derivative of pixel[1] by the focal length (j =
        // 6) is entry 1·16 + 6 = 22.
        const double automatic = jacobian[r * size + j];
        EXPECT_NEAR(automatic, numeric, 1e-5 * std::max(1.0, std::abs(numeric)))
            << "block " << which << " parameter " << j << " row " << r;
      }
    }
  };
  check_block(camera, 16, jacobian_camera, 0);
  check_block(point, 4, jacobian_point, 1);
}

TEST(CameraProjectionImpl, AutomaticDerivativesMatchCentralDifferences) {
  // The fixed seed makes the 20 cameras and points repeatable, and a failing index from
  // SCOPED_TRACE can be reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int i = 0; i < 20; ++i) {
    const double camera[16] = {uniform(rng),
                               uniform(rng),
                               uniform(rng),  // position
                               0.5 * uniform(rng),
                               0.5 * uniform(rng),
                               0.5 * uniform(rng),
                               700 + 100 * uniform(rng),
                               1 + 0.05 * uniform(rng),
                               uniform(rng),
                               640 + 10 * uniform(rng),
                               360 + 10 * uniform(rng),
                               0.05 * uniform(rng),
                               0.01 * uniform(rng),
                               0.001 * uniform(rng),
                               0.001 * uniform(rng),
                               0.001 * uniform(rng)};
    // A point in front of the camera, in world coordinates, with a W that is
    // not 1.
    double local[3] = {uniform(rng), uniform(rng), 3 + uniform(rng)};
    double world[4];
    double r[3];
    // Negating the angle-axis gives the inverse rotation, from camera to world.
    const double minus_w[3] = {-camera[3], -camera[4], -camera[5]};
    ceres::AngleAxisRotatePoint(minus_w, local, r);
    const double w = 0.5 + 0.5 * (uniform(rng) + 1);
    // Projection computes R·(X - W·c), so scaling both the rotated point and the centre by w
    // yields w·local. Dividing by W then restores the depth local[2], between 2 and 4.
    for (int k = 0; k < 3; ++k) world[k] = (r[k] + camera[k]) * w;
    world[3] = w;
    SCOPED_TRACE(i);
    CheckJacobiansAgainstCentralDifferences<ProjectionType::PERSPECTIVE>(camera, world);
    CheckJacobiansAgainstCentralDifferences<ProjectionType::FISHEYE>(camera, world);
  }
}

TEST(CameraProjectionImpl, FisheyeDerivativesOnTheAxisAreFinite) {
  using Jet = ceres::Jet<double, 20>;
  Jet camera[16], point[4], pixel[2];
  // The second Jet argument is the derivative slot set to 1: slots 0 to 15 belong to the camera
  // and 16 to 19 to the point.
  for (int i = 0; i < 16; ++i) camera[i] = Jet(i >= 6 ? kUnitIntrinsics[i - 6] : 0.0, i);
  const double p[4] = {0, 0, 2, 1};
  for (int i = 0; i < 4; ++i) point[i] = Jet(p[i], 16 + i);
  const Jet depth = CameraProjectionImpl<ProjectionType::FISHEYE>(camera, camera + 6, point, pixel);
  EXPECT_EQ(depth.a, 2.0);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(pixel[r].a, 0.0);
    // At ρ = 0 the derivative of sqrt is infinite and would spread NaN through the chain rule. The
    // pinhole branch avoids the square root.
    for (int j = 0; j < 20; ++j) EXPECT_TRUE(std::isfinite(pixel[r].v[j])) << r << " " << j;
  }
}

TEST(CameraProjectionImpl, PointAtInfinityIgnoresThePosition) {
  using Jet = ceres::Jet<double, 20>;
  Jet camera[16], point[4], pixel[2];
  const double c[16] = {4, 5, 6, 0.1, 0.2, 0.3, 500, 1, 0, 320, 240, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) camera[i] = Jet(c[i], i);
  const double p[4] = {0.1, 0.2, 1, 0};
  for (int i = 0; i < 4; ++i) point[i] = Jet(p[i], 16 + i);
  CameraProjectionImpl<ProjectionType::PERSPECTIVE>(camera, camera + 6, point, pixel);
  for (int r = 0; r < 2; ++r) {
    // The centre enters only as X - W·c, whose derivative by c is -W = 0. Just the three position
    // slots are checked; the slot of W itself does see c.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(pixel[r].v[j], 0.0);
  }
  double plain[2];
  EXPECT_EQ(CameraProjectionImpl<ProjectionType::PERSPECTIVE>(c, c + 6, p, plain),
            std::numeric_limits<double>::infinity());
  EXPECT_NEAR(plain[0], pixel[0].a, 1e-9);
}

TEST(DispatchProjectionType, SelectsTheTemplateInstance) {
  // Reads the value from the argument's type, so the result shows which instance was selected at
  // compile time.
  auto type_of = [](auto tag) { return static_cast<int>(decltype(tag)::value); };
  EXPECT_EQ(DispatchProjectionType(ProjectionType::PERSPECTIVE, type_of), 0);
  EXPECT_EQ(DispatchProjectionType(ProjectionType::FISHEYE, type_of), 1);
  // The enum has int as its underlying type, so 7 is a representable value that matches no case
  // and reaches the fatal call after the switch.
  EXPECT_DEATH(DispatchProjectionType(static_cast<ProjectionType>(7), type_of),
               "Unknown ProjectionType");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
