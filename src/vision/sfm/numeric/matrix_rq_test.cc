/*
 * Checks on 200 random Gaussian 3x3 matrices that the two factors multiply back to the input, the
 * first upper triangular and the second a rotation.
 */
#include "vision/sfm/numeric/matrix_rq.h"

#include <random>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

TEST(MatrixRQ, FactorsIntoUpperTimesProperRotation) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 200; ++i) {
    Eigen::Matrix3d m;
    for (int k = 0; k < 9; ++k) m.data()[k] = normal(rng);
    const MatrixRQ<Eigen::Matrix3d> rq(m);
    const Eigen::Matrix3d& u = rq.upper();
    const Eigen::Matrix3d& r = rq.rotation();
    // Compared exactly: entries below the diagonal must be true zeros, not rounding residue.
    EXPECT_EQ(u(1, 0), 0.0);
    EXPECT_EQ(u(2, 0), 0.0);
    EXPECT_EQ(u(2, 1), 0.0);
    EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-13));
    EXPECT_NEAR(r.determinant(), 1.0, 1e-13);
    EXPECT_TRUE((u * r).isApprox(m, 1e-13)) << m;
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
