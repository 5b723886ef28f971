/*
 * Tests both ways of making a rotation: from an angle-axis vector, against known cases and the
 * Ceres conversion, and by projecting a matrix that is not quite a rotation.
 */
#include "vision/sfm/numeric/rotation_matrix.h"

#include <cmath>
#include <random>

#include "Eigen/Geometry"
#include "ceres/rotation.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

TEST(RotationMatrixFromAngleAxis, ZeroIsTheIdentity) {
  const double zero[3] = {0, 0, 0};
  // Exact equality is possible because a zero vector takes the early return.
  EXPECT_EQ(RotationMatrixFromAngleAxis(zero), Eigen::Matrix3d::Identity());
}

TEST(RotationMatrixFromAngleAxis, QuarterTurnAboutZMapsXToY) {
  const double w[3] = {0, 0, M_PI / 2};
  const Eigen::Vector3d y = RotationMatrixFromAngleAxis(w) * Eigen::Vector3d::UnitX();
  // The cosine of M_PI / 2 is about 6e-17 in doubles rather than 0, hence the small tolerance.
  EXPECT_TRUE(y.isApprox(Eigen::Vector3d::UnitY(), 1e-15)) << y.transpose();
}

TEST(RotationMatrixFromAngleAxis, AgreesWithCeresIncludingTinyAngles) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  // The range runs from nearly zero angles to ones that can exceed half a turn.
  for (double scale : {1e-12, 1e-6, 0.1, 1.0, 3.0}) {
    for (int i = 0; i < 20; ++i) {
      const double w[3] = {scale * normal(rng), scale * normal(rng), scale * normal(rng)};
      double ceres_r[9];
      ceres::AngleAxisToRotationMatrix(w, ceres_r);  // column-major
      const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(w);
      EXPECT_TRUE(r.isApprox(Eigen::Map<Eigen::Matrix3d>(ceres_r), 1e-14)) << "scale " << scale;
      EXPECT_NEAR(r.determinant(), 1.0, 1e-14);
    }
  }
}

TEST(ProjectToRotationMatrix, IdentityAndItsNegation) {
  EXPECT_TRUE(ProjectToRotationMatrix(Eigen::Matrix3d::Identity())
                  .isApprox(Eigen::Matrix3d::Identity(), 1e-15));
  // det(-I) = -1: the reflection is negated back to a rotation.
  EXPECT_TRUE(ProjectToRotationMatrix(-Eigen::Matrix3d::Identity())
                  .isApprox(Eigen::Matrix3d::Identity(), 1e-15));
}

TEST(ProjectToRotationMatrix, RecoversARotationFromANoisyCopy) {
  const double w[3] = {0.3, -0.5, 1.2};
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(w);
  Eigen::Matrix3d noisy = r;
  noisy(0, 1) += 1e-3;
  noisy(2, 0) -= 2e-3;
  // Doubling scales the singular values, which the projection discards, so it must not change the
  // result.
  const Eigen::Matrix3d projected = ProjectToRotationMatrix(2.0 * noisy);
  EXPECT_TRUE((projected * projected.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
  EXPECT_NEAR(projected.determinant(), 1.0, 1e-14);
  // The added noise has norm sqrt(1 + 4) * 1e-3, about 2.24e-3, so the bound sits just above it.
  EXPECT_LT((projected - r).norm(), 3e-3);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
