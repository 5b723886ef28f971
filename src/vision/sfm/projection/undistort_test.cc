/*
 * Checks both undistortion routines by distorting known points and recovering them, then covers
 * their exits: near the centre, without convergence and with non-finite iterates. The forward
 * model is written out again in this test, so an error in the library's own distortion cannot
 * cancel out.
 */
#include <cmath>

#include "gtest/gtest.h"
#include "vision/sfm/numeric/polynomial_solver.h"
#include "vision/sfm/projection/polynomial_radial_distortion.h"
#include "vision/sfm/projection/radial_and_tangential_undistort.h"

namespace vision {
namespace sfm {
namespace {

struct Lens {
  const char* name;
  double k1, k2, k3, p1, p2;
};

const Lens kLenses[] = {
    {"k1 barrel", -0.15, 0, 0, 0, 0},
    {"k1 pincushion", 0.2, 0, 0, 0, 0},
    {"k1 k2", -0.1, 0.02, 0, 0, 0},
    {"k1 k2 k3", -0.2, 0.08, -0.01, 0, 0},
    {"k2 only", 0, 0.05, 0, 0, 0},
    {"k3 only", 0, 0, 0.01, 0, 0},
    {"tangential only", 0, 0, 0, 0.002, -0.001},
    {"full", -0.12, 0.03, -0.002, 0.0015, 0.0008},
};

void Distort(const Lens& lens, double x, double y, double* xd, double* yd) {
  const double r2 = x * x + y * y;
  const double rad = 1 + r2 * (lens.k1 + r2 * (lens.k2 + r2 * lens.k3));
  *xd = x * rad + 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
  *yd = y * rad + lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
}

TEST(Undistort, InvertsTheDistortion) {
  for (const Lens& lens : kLenses) {
    for (double x : {-0.7, -0.3, 0.0, 1e-7, 0.25, 0.6}) {
      for (double y : {-0.5, 0.0, 0.1, 0.45}) {
        double xd, yd;
        Distort(lens, x, y, &xd, &yd);
        double ux, uy;
        // The polynomial inverse knows no tangential terms, so ux and uy are set, and later read,
        // only when p1 and p2 are 0.
        if (lens.p1 == 0 && lens.p2 == 0) {
          double rx, ry;
          PolynomialRadialDistort(x, y, lens.k1, lens.k2, lens.k3, &rx, &ry);
          EXPECT_EQ(rx, xd);
          EXPECT_EQ(ry, yd);
          PolynomialRadialUndistort(xd, yd, lens.k1, lens.k2, lens.k3, &ux, &uy);
        }
        double tx, ty, squared_residual;
        RadialAndTangentialUndistort(xd, yd, lens.k1, lens.k2, lens.k3, lens.p1, lens.p2, &tx, &ty,
                                     &squared_residual);
        // A squared residual of 1e-12 is a distance of 1e-6 in distorted coordinates; the 2e-6
        // below leaves room for the lens's local scale.
        EXPECT_LT(squared_residual, 1e-12) << lens.name;
        EXPECT_NEAR(tx, x, 2e-6) << lens.name << " " << x << " " << y;
        EXPECT_NEAR(ty, y, 2e-6) << lens.name << " " << x << " " << y;
        if (lens.p1 == 0 && lens.p2 == 0) {
          EXPECT_NEAR(ux, x, 2e-6) << lens.name << " " << x << " " << y;
          EXPECT_NEAR(uy, y, 2e-6) << lens.name << " " << x << " " << y;
        }
      }
    }
  }
}

TEST(PolynomialRadialUndistort, PointsNearTheCentreStay) {
  double x, y;
  // The larger coordinate, 9e-7, is under the 1e-6 centre limit, so even k1 = 5 has no effect.
  PolynomialRadialUndistort(9e-7, -5e-7, 5.0, 1.0, 1.0, &x, &y);
  EXPECT_EQ(x, 9e-7);
  EXPECT_EQ(y, -5e-7);
}

TEST(PolynomialRadialUndistort, NonConvergenceFallsBackToTheLastIterate) {
  // u - u^3 = 0.5 has only a negative root; Halley's method wanders from 0.5
  // and does not settle within 10 iterations.
  const double coefficients[] = {-0.5, 1.0, -1.0};
  double last;
  // Repeats the call made inside PolynomialRadialUndistort for (0.5, 0) and k1 = -1: m = 0 and g =
  // 1 give these coefficients and the start 0.5, so the iterates match exactly. The extra
  // parentheses keep the template commas from splitting the macro's argument.
  ASSERT_FALSE((HalleysPolynomialSolver<0, 1, 3>(coefficients, 0.5, 1e-6, 1e-6, 10, &last)));
  double x = NAN, y = NAN;
  PolynomialRadialUndistort(0.5, 0.0, -1.0, 0.0, 0.0, &x, &y);
  EXPECT_EQ(x, last);
  EXPECT_EQ(y, 0.0);
  EXPECT_TRUE(std::isfinite(x));
}

TEST(PolynomialRadialUndistort, NonFiniteIterateFallsBackToTheDistortedPoint) {
  // An infinite coefficient sends the first step to NaN.
  double x = 0, y = 0;
  // The major coordinate falls back to 0.5 and the minor is rebuilt from the ratio: 0.5 * 0.5 =
  // 0.25.
  PolynomialRadialUndistort(0.5, 0.25, INFINITY, 0.0, 0.0, &x, &y);
  EXPECT_EQ(x, 0.5);
  EXPECT_EQ(y, 0.25);
}

TEST(RadialAndTangentialUndistort, StopsAfterTenUpdates) {
  // A lens whose distortion folds over has no inverse near this point; the
  // iteration still ends and reports a large residual.
  double x, y, squared_residual;
  // At the start r² = 9 and the radial factor is -8, so the x error is 3 * -8 - 3 = -27.
  RadialAndTangentialUndistort(3.0, 0.0, -1.0, 0.0, 0.0, 0.01, 0.0, &x, &y, &squared_residual);
  EXPECT_GT(squared_residual, 1e-12);
  EXPECT_TRUE(std::isfinite(x));
}

}  // namespace
}  // namespace sfm
}  // namespace vision
