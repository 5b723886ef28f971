#include "vision/sfm/numeric/polynomial_solver.h"

#include <cmath>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

TEST(SparsePolynomial, ValueAndDerivatives) {
  // 2 - 3x + 0.5x^3 + 0.25x^7 at x = 1.5.
  const double c[] = {2.0, -3.0, 0.5, 0.25};
  double f, df, d2f;
  SparsePolynomial<0, 1, 3, 7>::Evaluate(c, 1.5, &f, &df, &d2f);
  const double x = 1.5;
  EXPECT_DOUBLE_EQ(f, 2 - 3 * x + 0.5 * std::pow(x, 3) + 0.25 * std::pow(x, 7));
  EXPECT_DOUBLE_EQ(df, -3 + 1.5 * x * x + 1.75 * std::pow(x, 6));
  EXPECT_DOUBLE_EQ(d2f, 3 * x + 10.5 * std::pow(x, 5));
}

TEST(HalleysPolynomialSolver, FindsTheRootOfACubic) {
  // u + 0.1 u^3 = 1.2
  const double c[] = {-1.2, 1.0, 0.1};
  double root = 0;
  ASSERT_TRUE((HalleysPolynomialSolver<0, 1, 3>(c, 1.2, 1e-12, 1e-12, 10, &root)));
  EXPECT_NEAR(root + 0.1 * root * root * root, 1.2, 1e-12);
}

TEST(HalleysPolynomialSolver, StopsAtTheFunctionToleranceWithoutStepping) {
  const double c[] = {-1.0, 1.0};  // x - 1
  double root = 0;
  ASSERT_TRUE((HalleysPolynomialSolver<0, 1>(c, 1.0 + 1e-9, 1e-6, 1e-12, 10, &root)));
  EXPECT_EQ(root, 1.0 + 1e-9);
}

TEST(HalleysPolynomialSolver, StepToleranceReturnsTheIterateBeforeTheStep) {
  const double c[] = {-1.0, 1.0};  // x - 1: the first step is exactly 1e-3
  double root = 0;
  ASSERT_TRUE((HalleysPolynomialSolver<0, 1>(c, 1.001, 0.0, 1.0, 10, &root)));
  EXPECT_EQ(root, 1.001);
}

TEST(HalleysPolynomialSolver, FailureLeavesTheLastIterate) {
  // x^3 - 2x + 2 has Halley iterates that converge slowly from 0; with a
  // budget of two iterations the solver gives up on the second iterate.
  const double c[] = {2.0, -2.0, 1.0};
  double root = -99;
  EXPECT_FALSE((HalleysPolynomialSolver<0, 1, 3>(c, 0.0, 1e-15, 1e-15, 2, &root)));
  // Replay the two steps by hand.
  double x = 0.0;
  for (int i = 0; i < 2; ++i) {
    const double f = x * x * x - 2 * x + 2, df = 3 * x * x - 2, d2f = 6 * x;
    x -= f * df / (df * df - 0.5 * f * d2f);
  }
  EXPECT_NEAR(root, x, 1e-12);
  EXPECT_NE(root, 0.0);

  double untouched = -99;
  EXPECT_FALSE((HalleysPolynomialSolver<0, 1, 3>(c, 0.5, 1e-6, 1e-6, 0, &untouched)));
  EXPECT_EQ(untouched, 0.5);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
