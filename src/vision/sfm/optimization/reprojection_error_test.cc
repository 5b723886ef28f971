#include "vision/sfm/optimization/reprojection_error.h"

#include <cmath>
#include <limits>
#include <memory>

#include "ceres/problem.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Identity pose, focal 1, aspect 1, no skew, principal point (0, 0), no distortion.
struct SimpleCamera {
  double extrinsics[6] = {0, 0, 0, 0, 0, 0};
  double intrinsics[10] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
};

template <ProjectionType P>
bool Residuals(const SimpleCamera& camera, const double* point, float x, float y, double* out) {
  return ReprojectionError<P>(x, y).Compute(camera.extrinsics, camera.intrinsics, point, out);
}

TEST(ReprojectionError, WorkedExamples) {
  const SimpleCamera camera;
  const double point[4] = {2, 4, 2, 1};
  double r[2];
  ASSERT_TRUE(Residuals<ProjectionType::PERSPECTIVE>(camera, point, 0, 0, r));
  EXPECT_DOUBLE_EQ(r[0], 1);
  EXPECT_DOUBLE_EQ(r[1], 2);
  ASSERT_TRUE(Residuals<ProjectionType::PERSPECTIVE>(camera, point, 1, 2, r));
  EXPECT_DOUBLE_EQ(r[0], 0);
  ASSERT_TRUE(Residuals<ProjectionType::FISHEYE>(camera, point, 0, 0, r));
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
  ASSERT_TRUE(Residuals<ProjectionType::FISHEYE>(camera, flipped, 0, 0, r2));
  EXPECT_DOUBLE_EQ(r[0], r2[0]);
  EXPECT_DOUBLE_EQ(r[1], r2[1]);
  // A point at infinity ignores the camera position.
  SimpleCamera moved;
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
    const ceres::CostFunction* cost = problem.GetCostFunctionForResidualBlock(blocks[0]);
    double* parameters[2] = {camera.mutable_parameters(), point};
    double residuals[2], jacobian_camera[2 * 16], jacobian_point[2 * 4];
    double* jacobians[2] = {jacobian_camera, jacobian_point};
    ASSERT_TRUE(cost->Evaluate(parameters, residuals, jacobians));

    for (int block = 0; block < 2; ++block) {
      const int size = block == 0 ? 16 : 4;
      for (int i = 0; i < size; ++i) {
        double* value = &parameters[block][i];
        const double saved = *value;
        const double h = 1e-6 * std::max(1.0, std::fabs(saved));
        double plus[2], minus[2];
        *value = saved + h;
        ASSERT_TRUE(cost->Evaluate(parameters, plus, nullptr));
        *value = saved - h;
        ASSERT_TRUE(cost->Evaluate(parameters, minus, nullptr));
        *value = saved;
        for (int k = 0; k < 2; ++k) {
          const double numeric = (plus[k] - minus[k]) / (2 * h);
          const double automatic = jacobians[block][k * size + i];
          EXPECT_NEAR(automatic, numeric, 1e-5 * std::max(1.0, std::fabs(numeric)))
              << static_cast<int>(type) << " block " << block << " parameter " << i << " row " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
