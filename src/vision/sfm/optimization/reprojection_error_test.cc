/*
 * Holds ReprojectionError's residuals and Jacobians against hand-worked values, central
 * differences and a one-pass automatic derivative. The first two tests pass pose and intrinsics to
 * Compute as separate arrays, while the Jacobian tests go through Ceres cost functions that take
 * one block of 16 camera values and one of 4 homogeneous point values. A false return means that
 * the input was refused, and the tests check that as closely as the numbers.
 */
#include "vision/sfm/optimization/reprojection_error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "ceres/autodiff_cost_function.h"
#include "ceres/problem.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Identity pose, focal 1, aspect 1, no skew, principal point (0, 0), no distortion.
struct SimpleCamera {
  // Camera centre in entries 0 to 2, angle-axis rotation in 3 to 5; zeros make world and camera
  // coordinates equal.
  double extrinsics[6] = {0, 0, 0, 0, 0, 0};
  // Order: focal length, aspect, skew, principal point x and y, k1, k2, k3, p1, p2.
  double intrinsics[10] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
};

template <ProjectionType P>
bool Residuals(const SimpleCamera& camera, const double* point, float x, float y, double* out) {
  return ReprojectionError<P>(x, y).Compute(camera.extrinsics, camera.intrinsics, point, out);
}

TEST(ReprojectionError, WorkedExamples) {
  const SimpleCamera camera;
  // Dividing by depth 2 gives (2/2, 4/2) = (1, 2). The residual is projection minus observation,
  // so observing (1, 2) leaves 0.
  const double point[4] = {2, 4, 2, 1};
  double r[2];
  ASSERT_TRUE(Residuals<ProjectionType::PERSPECTIVE>(camera, point, 0, 0, r));
  EXPECT_DOUBLE_EQ(r[0], 1);
  EXPECT_DOUBLE_EQ(r[1], 2);
  ASSERT_TRUE(Residuals<ProjectionType::PERSPECTIVE>(camera, point, 1, 2, r));
  EXPECT_DOUBLE_EQ(r[0], 0);
  ASSERT_TRUE(Residuals<ProjectionType::FISHEYE>(camera, point, 0, 0, r));
  // The fisheye images a point at a distance equal to its angle off the axis: rho ≈ 4.472 and
  // theta ≈ 1.150 give (0.514, 1.029), where the pinhole gives (1, 2).
  const double rho = std::sqrt(20.0);
  const double theta = std::atan2(rho, 2.0);
  EXPECT_DOUBLE_EQ(r[0], 2 * theta / rho);
  EXPECT_DOUBLE_EQ(r[1], 4 * theta / rho);

  // On the fisheye's axis: the principal point.
  const double on_axis[4] = {0, 0, 3, 1};
  ASSERT_TRUE(Residuals<ProjectionType::FISHEYE>(camera, on_axis, 0, 0, r));
  EXPECT_EQ(r[0], 0);
  // The same homogeneous point with all signs flipped projects alike.
  const double flipped[4] = {-2, -4, -2, -1};
  double r2[2];
  ASSERT_TRUE(Residuals<ProjectionType::FISHEYE>(camera, point, 0, 0, r));
  // The sign of W has to count here: without it, the angle would be taken from the backward axis,
  // as atan2(rho, -2).
  ASSERT_TRUE(Residuals<ProjectionType::FISHEYE>(camera, flipped, 0, 0, r2));
  EXPECT_DOUBLE_EQ(r[0], r2[0]);
  EXPECT_DOUBLE_EQ(r[1], r2[1]);
  // A point at infinity ignores the camera position.
  SimpleCamera moved;
  // The centre enters scaled by W, so with W = 0 the 100 drops out and x stays 2 / 2 = 1.
  moved.extrinsics[0] = 100;
  const double direction[4] = {2, 4, 2, 0};
  ASSERT_TRUE(Residuals<ProjectionType::PERSPECTIVE>(moved, direction, 0, 0, r));
  EXPECT_DOUBLE_EQ(r[0], 1);
}

TEST(ReprojectionError, RefusesWhatHasNoProjection) {
  struct Case {
    const char* name;
    double focal_length, aspect;
    double point[4];
    bool perspective_ok, fisheye_ok;
  };
  const Case cases[] = {
      {"focal 0", 0, 1, {2, 4, 2, 1}, false, false},
      {"focal -1", -1, 1, {2, 4, 2, 1}, false, false},
      {"aspect 0", 1, 0, {2, 4, 2, 1}, false, false},
      {"NaN focal gives a NaN residual", kNaN, 1, {2, 4, 2, 1}, false, false},
      // In the camera's plane: no pinhole projection; the fisheye sees it at 90°.
      {"depth 0", 1, 1, {1, 0, 0, 1}, false, true},
      {"depth 0 at infinity", 1, 1, {1, 0, 0, 0}, false, true},
      {"NaN point", 1, 1, {kNaN, 0, 1, 1}, false, false},
  };
  for (const Case& c : cases) {
    SimpleCamera camera;
    camera.intrinsics[0] = c.focal_length;
    camera.intrinsics[1] = c.aspect;
    // Marker values that a refused call must leave alone. Both calls share r, so the check below
    // applies only where both refuse; at depth 0 the fisheye succeeds and writes.
    double r[2] = {-7, -7};
    EXPECT_EQ(Residuals<ProjectionType::PERSPECTIVE>(camera, c.point, 0, 0, r), c.perspective_ok)
        << c.name;
    EXPECT_EQ(Residuals<ProjectionType::FISHEYE>(camera, c.point, 0, 0, r), c.fisheye_ok) << c.name;
    if (!c.perspective_ok && !c.fisheye_ok) {
      EXPECT_EQ(r[0], -7) << c.name;  // nothing written
    }
  }
}

// Automatic derivatives against central differences of the plain evaluation.
TEST(ReprojectionError, JacobiansMatchCentralDifferences) {
  for (ProjectionType type : {ProjectionType::PERSPECTIVE, ProjectionType::FISHEYE}) {
    // All 16 parameters are set to nonzero values, so rotation, skew and each distortion term take
    // part in the derivatives.
    Camera camera(type);
    camera.SetImageSize(1920, 1080);
    camera.SetFocalLength(700);
    camera.SetPixelAspectRatio(1.02);
    camera.SetSkew(0.3);
    camera.SetPrincipalPoint(950, 530);
    camera.SetRadialDistortion(0.05, -0.01, 0.002);
    camera.SetTangentialDistortion(0.001, -0.002);
    const double position[3] = {0.1, -0.2, 0.3};
    const double angle_axis[3] = {0.2, -0.1, 0.05};
    camera.SetPosition(position);
    camera.SetOrientationFromAngleAxis(angle_axis);
    double point[4] = {0.8, -0.5, 4, 1.1};

    ceres::Problem problem;
    AddReprojectionErrorToProblemUsingCameraParameterBlock(&camera, point, 1000.5, 500.25, nullptr,
                                                           &problem);
    std::vector<ceres::ResidualBlockId> blocks;
    problem.GetResidualBlocks(&blocks);
    ASSERT_EQ(blocks.size(), 1u);
    // Borrowed: the problem owns the cost function, so this pointer must not outlive it.
    const ceres::CostFunction* cost = problem.GetCostFunctionForResidualBlock(blocks[0]);
    // These point at the live camera and point storage, so a write through them changes what the
    // next Evaluate reads.
    double* parameters[2] = {camera.mutable_parameters(), point};
    double residuals[2], jacobian_camera[2 * 16], jacobian_point[2 * 4];
    double* jacobians[2] = {jacobian_camera, jacobian_point};
    ASSERT_TRUE(cost->Evaluate(parameters, residuals, jacobians));

    for (int block = 0; block < 2; ++block) {
      const int size = block == 0 ? 16 : 4;
      for (int i = 0; i < size; ++i) {
        double* value = &parameters[block][i];
        const double saved = *value;
        // The step grows with large parameters to keep rounding from swamping the difference:
        // focal length 700 gets 7e-4, skew 0.3 gets 1e-6.
        const double h = 1e-6 * std::max(1.0, std::fabs(saved));
        double plus[2], minus[2];
        *value = saved + h;
        ASSERT_TRUE(cost->Evaluate(parameters, plus, nullptr));
        *value = saved - h;
        ASSERT_TRUE(cost->Evaluate(parameters, minus, nullptr));
        *value = saved;
        // The parameter is back at its saved value by now, so the next column is taken around the
        // same point.
        for (int k = 0; k < 2; ++k) {
          const double numeric = (plus[k] - minus[k]) / (2 * h);
          // Ceres Jacobians are row-major, one row per residual: in the point block, row 1 and
          // parameter 2 land at 1 * 4 + 2 = 6.
          const double automatic = jacobians[block][k * size + i];
          EXPECT_NEAR(automatic, numeric, 1e-5 * std::max(1.0, std::fabs(numeric)))
              << static_cast<int>(type) << " block " << block << " parameter " << i << " row " << k;
        }
      }
    }
  }
}

// The two-stage Jacobians against one pass of automatic differentiation over
// all 20 parameters (the definition), on fisheye and pinhole cameras, points
// in front, behind (negative W), at infinity and on the optical axis, and a
// rotation small enough for the first-order branch.
template <ProjectionType P>
void ExpectSameAsAutoDiff(const double* camera_in, const double* point_in, const char* name) {
  double camera[16];
  double point[4];
  std::copy(camera_in, camera_in + 16, camera);
  std::copy(point_in, point_in + 4, point);
  std::unique_ptr<ceres::CostFunction> staged(ReprojectionError<P>::CreateCostFunction(640.25f, 470.5f));
  ceres::AutoDiffCostFunction<ReprojectionError<P>, 2, 16, 4> reference(
      new ReprojectionError<P>(640.25f, 470.5f));
  const double* parameters[2] = {camera, point};
  double r1[2], r2[2], jc1[32], jc2[32], jp1[8], jp2[8];
  double* j1[2] = {jc1, jp1};
  double* j2[2] = {jc2, jp2};
  const bool ok1 = staged->Evaluate(parameters, r1, j1);
  const bool ok2 = reference.Evaluate(parameters, r2, j2);
  // Both must accept or refuse alike, and after a joint refusal there is nothing to compare. A
  // failed ASSERT leaves only this helper, so the caller goes on with its next case.
  ASSERT_EQ(ok1, ok2) << name;
  if (!ok1) return;
  for (int k = 0; k < 2; ++k) EXPECT_EQ(r1[k], r2[k]) << name << " residual " << k;
  // The tolerance follows the largest reference entry of both blocks, so entries near zero are not
  // judged by their own size: a largest entry of 1000 allows 1e-9.
  double scale = 0;
  for (int i = 0; i < 32; ++i) scale = std::max(scale, std::fabs(jc2[i]));
  for (int i = 0; i < 8; ++i) scale = std::max(scale, std::fabs(jp2[i]));
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(jc1[i], jc2[i], 1e-12 * scale) << name << " camera " << i;
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(jp1[i], jp2[i], 1e-12 * scale) << name << " point " << i;
  // Only one block asked for: the same numbers.
  double jp3[8];
  // A null entry tells a Ceres cost function to skip that block's Jacobian.
  double* only_point[2] = {nullptr, jp3};
  ASSERT_TRUE(staged->Evaluate(parameters, r1, only_point)) << name;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(jp3[i], jp1[i]) << name << " point alone " << i;
}

TEST(ReprojectionError, StagedJacobiansMatchAutomaticDifferentiation) {
  // centre (3), angle-axis (3), f, aspect, skew, cx, cy, k1, k2, k3, p1, p2
  const double fisheye[16] = {0.1, -0.2, 0.3, 0.2, -0.1, 0.05, 840, 1.01, 0.2, 1440, 1430,
                              0.03, -0.01, 0.002, 0.001, -0.002};
  const double still[16] = {0.1, -0.2, 0.3, 1e-9, 0, -1e-9, 840, 1, 0, 1440, 1440,
                            0.03, -0.01, 0.002, 0, 0};
  const struct {
    const char* name;
    const double* camera;
    double point[4];
  } cases[] = {
      {"in front", fisheye, {0.8, -0.5, 4, 1.1}},
      {"beside", fisheye, {5, 1, 0.2, 1}},
      {"behind, negative W", fisheye, {-0.3, 0.4, 3, -0.7}},
      {"at infinity", fisheye, {0.2, 0.1, 1, 0}},
      {"first-order rotation", still, {0.9, 0.3, 2, 1}},
  };
  for (const auto& c : cases) {
    ExpectSameAsAutoDiff<ProjectionType::FISHEYE>(c.camera, c.point, c.name);
    ExpectSameAsAutoDiff<ProjectionType::PERSPECTIVE>(c.camera, c.point, c.name);
  }
  // On the optical axis the fisheye takes the pinhole branch.
  const double axis_camera[16] = {0, 0, 0, 0, 0, 0, 800, 1, 0, 640, 480, 0.1, 0, 0, 0, 0};
  const double on_axis[4] = {0, 0, 3, 1};
  ExpectSameAsAutoDiff<ProjectionType::FISHEYE>(axis_camera, on_axis, "on the axis");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
