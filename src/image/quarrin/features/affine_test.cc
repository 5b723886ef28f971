/*
 * Checks the frame and ellipse geometry against values worked out by hand. The conversions are
 * tested by round trips: frames are compared directly where no rotation is lost, and otherwise
 * through their ellipses. Death tests pin the stops on degenerate input, and the last tables cover
 * touching, shearing and missing positions at the image borders.
 */
#include "image/quarrin/features/affine.h"

#include <cmath>

#include "gtest/gtest.h"

namespace quarrin {
namespace features {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(Eig2x2SymmetricTest, EigenvaluesAndLeadingVector) {
  // An eigenvector's negative is just as valid, so these rows also pin the sign the function
  // picks. {3, -1, 3} gives e = 0, f = -1, g = 1, hence (1, -1) before normalizing. {1, 0, 4}
  // takes the branch for negative e.
  struct Case {
    double a, b, c;
    double large, small, vx, vy;
  } cases[] = {
      {2, 0, 2, 2, 2, 1, 0},
      {1, 0, 4, 4, 1, 0, 1},
      {0, 1, 0, 1, -1, 1 / std::sqrt(2.0), 1 / std::sqrt(2.0)},
      {4, 0, 1, 4, 1, 1, 0},
      {3, -1, 3, 4, 2, 1 / std::sqrt(2.0), -1 / std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
    double large, small, vx, vy;
    numeric::Eig2x2Symmetric(c.a, c.b, c.c, &large, &small, &vx, &vy);
    EXPECT_NEAR(large, c.large, 1e-12);
    EXPECT_NEAR(small, c.small, 1e-12);
    EXPECT_NEAR(vx, c.vx, 1e-12);
    EXPECT_NEAR(vy, c.vy, 1e-12);
  }
}

// A tolerance of 0 demands equal values in all six fields.
void ExpectFrameNear(const AffineFrame& got, const AffineFrame& want, float tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.a11, want.a11, tol);
  EXPECT_NEAR(got.a12, want.a12, tol);
  EXPECT_NEAR(got.a21, want.a21, tol);
  EXPECT_NEAR(got.a22, want.a22, tol);
}

TEST(AffineTest, FramesAndPatchesConvertBothWays) {
  const AffineFrame f{3, 4, 2, 0, 0, 2};
  const AffinePatch p = AffinePatchFromFrame(f);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 4);
  EXPECT_FLOAT_EQ(p.a, 0.25f);
  EXPECT_FLOAT_EQ(p.b, 0);
  EXPECT_FLOAT_EQ(p.c, 0.25f);
  // The frame itself comes back only because 2I is symmetric and positive; a rotated frame would
  // return without its rotation.
  ExpectFrameNear(AffineFrameFromPatch(p), f, 1e-6f);

  // A rotation does not change the ellipse.
  AffineFrame r = f;
  // The rotation multiplies A from the right and cancels in A A^T, which is all the ellipse
  // depends on.
  RotateFrame(0.7f, &r);
  const AffinePatch pr = AffinePatchFromFrame(r);
  EXPECT_NEAR(pr.a, 0.25f, 1e-6);
  EXPECT_NEAR(pr.b, 0, 1e-6);
  EXPECT_NEAR(pr.c, 0.25f, 1e-6);

  // An anisotropic sheared frame: its symmetric root has the same ellipse.
  const AffineFrame g{0, 0, 3, 1, -0.5f, 2};
  const AffinePatch pg = AffinePatchFromFrame(g);
  const AffineFrame sym = AffineFrameFromPatch(pg);
  EXPECT_FLOAT_EQ(sym.a12, sym.a21);
  const AffinePatch back = AffinePatchFromFrame(sym);
  EXPECT_NEAR(back.a, pg.a, 1e-6);
  EXPECT_NEAR(back.b, pg.b, 1e-6);
  EXPECT_NEAR(back.c, pg.c, 1e-6);
}

TEST(AffineTest, InvertMapsImagePointsBackToTheCanonicalPatch) {
  const AffineFrame f{10, 20, 2, 0, 0, 4};
  const AffineFrame inv = AffineFrameInvert(f);
  // Exact comparison works because det is 8 and every quotient is a binary fraction: the centre is
  // -(4 * 10) / 8 = -5 and -(2 * 20) / 8 = -5.
  ExpectFrameNear(inv, AffineFrame{-5, -5, 0.5f, 0, 0, 0.25f}, 0);
  ExpectFrameNear(AffineFrameInvert(inv), f, 1e-6f);

  const AffineFrame g{7, -3, 1.5f, 0.5f, -0.25f, 2};
  const AffineFrame gi = AffineFrameInvert(g);
  const float u = 0.3f, v = -0.8f;
  // Maps a canonical point into the image by hand; the inverse frame must then return (u, v).
  const float ix = g.x + g.a11 * u + g.a12 * v, iy = g.y + g.a21 * u + g.a22 * v;
  EXPECT_NEAR(gi.x + gi.a11 * ix + gi.a12 * iy, u, 1e-5);
  EXPECT_NEAR(gi.y + gi.a21 * ix + gi.a22 * iy, v, 1e-5);
}

TEST(AffineDeathTest, DegenerateFramesAreProgrammingErrors) {
  // The second row is twice the first, so det = 1 * 4 - 2 * 2 is exactly zero.
  const AffineFrame flat{0, 0, 1, 2, 2, 4};
  EXPECT_DEATH(AffinePatchFromFrame(flat), "Degenerate frame as input.");
  // The expected text is the checked expression itself, so renaming det or xxvar in the
  // implementation breaks these lines.
  EXPECT_DEATH(AffineFrameInvert(flat), "Check failed: det ");
  EXPECT_DEATH(AffinePatchFromCovariance(0, 0, -1, 0, 1), "xxvar >= 0");
}

TEST(AffineTest, PatchFromCovarianceIsTheTwoSigmaEllipse) {
  const AffinePatch p = AffinePatchFromCovariance(1, 2, 4, 0, 4);
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.y, 2);
  // Variance 4 is a deviation of 2, so the half-axis is 4 and the coefficient 1 / 16.
  EXPECT_FLOAT_EQ(p.a, 0.0625f);
  EXPECT_FLOAT_EQ(p.b, 0);
  EXPECT_FLOAT_EQ(p.c, 0.0625f);
  const AffinePatch z = AffinePatchFromCovariance(0, 0, 0, 0, 0);  // singular: +1 on the variances
  EXPECT_FLOAT_EQ(z.a, 0.25f);
  EXPECT_FLOAT_EQ(z.b, 0);
  EXPECT_FLOAT_EQ(z.c, 0.25f);
}

TEST(AffineTest, ScaleAndRotateBuildTheScaleOrientationFrame) {
  AffineFrame f{1, 2, 1, 0, 0, 1};
  ScaleFrame(3, &f);
  RotateFrame(static_cast<float>(kPi / 6), &f);
  // The angle is narrowed to float just as in the call above; with tolerance 0, a sine or cosine
  // of the double angle could differ in the last bits.
  const float c = std::cos(static_cast<float>(kPi / 6)), s = std::sin(static_cast<float>(kPi / 6));
  ExpectFrameNear(f, AffineFrame{1, 2, 3 * c, 3 * s, -3 * s, 3 * c}, 0);
}

TEST(AffineTest, InsideImageAndLineTests) {
  // Radius 4.9 around 5 spans 0.1 to 9.9 and fits, while radius 5 reaches the border. The sheared
  // frame extends sqrt(1 + 6.25), about 2.69, to each side of x = 2 and so crosses x = 0.
  struct Case {
    AffineFrame f;
    int w, h;
    bool inside;
  } cases[] = {
      {{5, 5, 2, 0, 0, 2}, 10, 10, true},
      {{10, 5, 2, 0, 0, 2}, 10, 10, false},   // x == width
      {{5, 5, 5, 0, 0, 5}, 10, 10, false},    // touches the borders
      {{5, 5, 4.9f, 0, 0, 4.9f}, 10, 10, true},
      {{2, 5, 1, 2.5f, 0, 1}, 10, 10, false}, // sheared into x < 0
      {{NAN, 5, 1, 0, 0, 1}, 10, 10, false},  // no position
  };
  for (const Case& c : cases) EXPECT_EQ(AffineFrameMapsInsideImage(c.f, c.w, c.h), c.inside) << c.f.x;

  // The same circle touches both lines at distance 5, yet the answers differ: the vertical test
  // has m1 = 5 and a zero discriminant, the horizontal one has m1 = 0 and compares with >=.
  const AffineFrame five{5, 5, 5, 0, 0, 5};
  EXPECT_FALSE(TestIntersectLineAndFrame(five, kVertical, 0));   // exactly tangent: not met
  EXPECT_TRUE(TestIntersectLineAndFrame(five, kHorizontal, 0));  // |m2| == |t|: met
  EXPECT_TRUE(TestIntersectLineAndFrame(five, kVertical, 5));    // through the centre
}

TEST(AffineTest, PrintsPatches) {
  EXPECT_EQ(PrintPatchToString(AffinePatch{1, 2, 0.25f, 0, 0.5f}),
            "Patch : pos = (1.000000, 2.000000)  abc = 0.250000 0.000000 0.500000");
}

}  // namespace
}  // namespace features
}  // namespace quarrin
