/*
 * Converts between affine frames and ellipses, and answers whether a frame's ellipse stays inside
 * an image. Frame to ellipse inverts A A^T directly; the way back takes the eigenvectors and
 * inverse square roots of the eigenvalues, which loses the frame's rotation. The inside test
 * checks the centre first and then each of the four borders.
 */
#include "image/quarrin/features/affine.h"

#include <cmath>

#include "base/stringprintf.h"
#include "glog/logging.h"

namespace quarrin {
namespace numeric {

void Eig2x2Symmetric(double a, double b, double c, double* lambda_large, double* lambda_small,
                     double* vx, double* vy) {
  const double b2 = 2.0 * b;
  // Dividing by this sum keeps e and f within [-1, 1], so their squares cannot overflow. A zero
  // sum means a multiple of the identity, which keeps e = 1, f = 0.
  const double d = std::fabs(b2) + std::fabs(a - c);
  double e = 1.0, f = 0.0;
  if (d != 0.0) {
    e = (a - c) / d;
    f = b2 / d;
  }
  const double g = std::sqrt(e * e + f * f);
  double x, y;
  // Choosing by the sign of e adds two non-negative numbers, so nothing cancels and the norm stays
  // above zero. For a = 1, b = 0, c = 4, e is -1 and g is 1: this gives (0, 2), where the other
  // formula would give (0, 0).
  if (e >= 0) {
    x = e + g;
    y = f;
  } else {
    x = f;
    y = g - e;
  }
  const double norm = std::sqrt(x * x + y * y);
  x /= norm;
  y /= norm;
  *vx = x;
  *vy = y;
  *lambda_large = x * x * a + 2.0 * b * x * y + y * y * c;
  *lambda_small = x * x * c + y * y * a - 2.0 * b * x * y;
}

}  // namespace numeric

namespace features {

AffinePatch AffinePatchFromFrame(const AffineFrame& f) {
  const float detA = f.a11 * f.a22 - f.a12 * f.a21;
  CHECK(detA) << "Degenerate frame as input.";
  // The determinant of A A^T is det(A) squared. For A = 2I, det is 4, d is 16 and a = 4 / 16 =
  // 0.25.
  const float d = detA * detA;
  AffinePatch p;
  p.x = f.x;
  p.y = f.y;
  p.a = (f.a21 * f.a21 + f.a22 * f.a22) / d;
  p.b = -(f.a11 * f.a21 + f.a12 * f.a22) / d;
  p.c = (f.a11 * f.a11 + f.a12 * f.a12) / d;
  return p;
}

AffineFrame AffineFrameFromPatch(const AffinePatch& p) {
  double large, small, vx, vy;
  numeric::Eig2x2Symmetric(p.a, p.b, p.c, &large, &small, &vx, &vy);
  // An eigenvalue is one over a squared half-axis, so the larger one yields the shorter axis: 0.25
  // gives 2. Both must be positive for finite axes.
  const double s_large = static_cast<float>(1.0 / std::sqrt(large));
  const double s_small = static_cast<float>(1.0 / std::sqrt(small));
  AffineFrame f;
  f.x = p.x;
  f.y = p.y;
  f.a11 = static_cast<float>(s_large * vx * vx + s_small * vy * vy);
  f.a12 = static_cast<float>((s_large - s_small) * vx * vy);
  f.a21 = f.a12;
  f.a22 = static_cast<float>(s_small * vx * vx + s_large * vy * vy);
  return f;
}

AffinePatch AffinePatchFromCovariance(float x, float y, float xxvar, float xyvar, float yyvar) {
  CHECK_GE(xxvar, 0);
  CHECK_GE(yyvar, 0);
  float det = xxvar * yyvar - xyvar * xyvar;
  // All-zero input becomes the identity with det 1. The addition does not rescue every input:
  // variances 0 with xyvar 2 give 1 - 4 = -3 and stop at the check below.
  if (static_cast<double>(det) <= 0.00001) {
    xxvar += 1;
    yyvar += 1;
    det = xxvar * yyvar - xyvar * xyvar;
  }
  CHECK(det);
  CHECK_GT(det, 0);
  AffinePatch p;
  p.x = x;
  p.y = y;
  // 0.25 is 1 / 2^2, for distance 2. Variances of 4 give 0.25 * 4 / 16 = 0.0625, a half-axis of 4,
  // twice the deviation.
  p.a = 0.25f * yyvar / det;
  p.b = -0.25f * xyvar / det;
  p.c = 0.25f * xxvar / det;
  CHECK_GE(p.a, 0);
  CHECK_GE(p.c, 0);
  CHECK_GE(p.a * p.c - p.b * p.b, 0);
  return p;
}

AffineFrame AffineFrameInvert(const AffineFrame& f) {
  const float det = f.a11 * f.a22 - f.a12 * f.a21;
  CHECK(det);
  const float r = 1.0f / det;
  AffineFrame inv;
  inv.a11 = r * f.a22;
  inv.a12 = -r * f.a12;
  inv.a21 = -r * f.a21;
  inv.a22 = r * f.a11;
  // The new centre is -A^-1 (x, y), so that the old centre maps to the origin.
  inv.x = r * (f.a12 * f.y - f.a22 * f.x);
  inv.y = r * (f.a21 * f.x - f.a11 * f.y);
  return inv;
}

void ScaleFrame(float scale, AffineFrame* f) {
  f->a11 *= scale;
  f->a12 *= scale;
  f->a21 *= scale;
  f->a22 *= scale;
}

void RotateFrame(float angle, AffineFrame* f) {
  const float s = std::sin(angle);
  const float c = std::cos(angle);
  // Each new entry needs both old entries of its row, so nothing is stored until all four are
  // computed.
  const float a11 = f->a11 * c - f->a12 * s;
  const float a12 = f->a11 * s + f->a12 * c;
  const float a21 = f->a21 * c - f->a22 * s;
  const float a22 = f->a21 * s + f->a22 * c;
  f->a11 = a11;
  f->a12 = a12;
  f->a21 = a21;
  f->a22 = a22;
}

bool TestIntersectLineAndFrame(const AffineFrame& f, LineDirection direction, double value) {
  double p, m1, m2;
  if (direction == kVertical) {
    p = f.x;
    m1 = f.a11;
    m2 = f.a12;
  } else {
    p = f.y;
    m1 = f.a21;
    m2 = f.a22;
  }
  const double t = p - value;
  if (t == 0) return true;
  // With m1 == 0 the discriminant below is zero for every t, so this case needs its own
  // comparison.
  if (m1 == 0) return std::fabs(m2) >= std::fabs(t);
  // The line meets the ellipse where the quadratic in the canonical angle has
  // real roots.
  const double q = 2.0 * m2 * t;
  // The discriminant equals 4 m1^2 (m1^2 + m2^2 - t^2), positive when the half-extent across the
  // line exceeds the distance. For m1 = 1, m2 = 2.5, t = 2: 7.25 > 4, so they meet.
  return q * q - 4.0 * (m1 * m1 + m2 * m2) * (t * t - m1 * m1) > 0;
}

bool AffineFrameMapsInsideImage(const AffineFrame& f, int width, int height) {
  // Written so that a NaN centre (a record without a position) is outside.
  if (!(f.x >= 0 && f.x < width && f.y >= 0 && f.y < height)) return false;
  // With the centre inside, an ellipse that meets none of the four borders cannot reach outside.
  if (TestIntersectLineAndFrame(f, kHorizontal, 0)) return false;
  if (TestIntersectLineAndFrame(f, kHorizontal, height)) return false;
  if (TestIntersectLineAndFrame(f, kVertical, 0)) return false;
  if (TestIntersectLineAndFrame(f, kVertical, width)) return false;
  return true;
}

std::string PrintPatchToString(const AffinePatch& p) {
  return StringPrintf("Patch : pos = (%f, %f)  abc = %f %f %f", p.x, p.y, p.a, p.b, p.c);
}

}  // namespace features
}  // namespace quarrin
