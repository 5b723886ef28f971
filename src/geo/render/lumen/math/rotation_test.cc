/*
 * Tests the quaternion rotation in float and double against reference tables and against
 * properties that must hold whatever the representation. Quaternions are compared up to sign with
 * SameRotation, angles modulo a full turn with AngleDiff, and whole rotations through their
 * matrices. Tolerances start from Tolerance and are widened where a test goes through acos or
 * asin, which magnify rounding near ±1. The remaining tests target the special branches: zero
 * axes, opposite directions, nearly equal quaternions and pitch at ±π/2.
 */
#include "geo/render/lumen/math/rotation.h"

#include <cmath>
#include <limits>
#include <random>

#include "geo/render/lumen/math/matrix_utils.h"
#include "geo/render/lumen/math/test_cases.h"
#include "gtest/gtest.h"

namespace lumen {
namespace math {
namespace {

using testing::kAxisAngleCases;
using testing::kEulerCases;
using testing::kMatrixToQuaternionCases;
using testing::kSlerpCases;

template <typename T>
Vector<4, T> Quat(const double* q) {
  return Vector<4, T>(q[0], q[1], q[2], q[3]);
}

// q and -q are the same rotation.
template <typename T>
::testing::AssertionResult SameRotation(const Vector<4, T>& got, const Vector<4, T>& want,
                                        double tol) {
  // plus is the largest component error against want and minus the one against -want. The sign is
  // chosen once for the whole quaternion; choosing it per component would accept mixed signs,
  // which are a different rotation.
  double plus = 0, minus = 0;
  for (int i = 0; i < 4; ++i) {
    plus = std::max(plus, std::abs(double{got[i]} - want[i]));
    minus = std::max(minus, std::abs(double{got[i]} + want[i]));
  }
  if (std::min(plus, minus) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want ±" << want;
}

// Difference of two angles, folded into [-π, π].
double AngleDiff(double a, double b) { return std::remainder(a - b, 2 * M_PI); }

template <typename T>
double Tolerance() {
  // The base bound for one quaternion component; tests whose results pass through more arithmetic
  // multiply it.
  return std::is_same<T, float>::value ? 2e-5 : 1e-12;
}

template <typename T>
class RotationTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RotationTest, Scalars);

// Expected values from SciPy's Rotation (see make_test_expectations.py).
TYPED_TEST(RotationTest, AxisAndAngleAgreeWithScipy) {
  using T = TypeParam;
  const double tol = Tolerance<T>();
  for (const auto& c : kAxisAngleCases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis[0] << "," << c.axis[1] << ","
                                      << c.axis[2] << " angle " << c.angle);
    Rotation<T> r;
    r.SetAxisAndAngle(Vector<3, T>(c.axis[0], c.axis[1], c.axis[2]),
                      Angle<T>::FromRadians(c.angle));
    EXPECT_TRUE(SameRotation(r.GetQuaternion(), Quat<T>(c.quaternion), tol));
    const Matrix<3, T> m = RotationMatrixNH(r);
    // An element sums products of two components, so it gathers more error than a component does.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.Data()[i], c.matrix[i], 4 * tol) << i;

    Vector<3, T> axis;
    Angle<T> angle;
    r.GetAxisAndAngle(&axis, &angle);
    EXPECT_NEAR(axis.Length(), 1, tol);
    ASSERT_GE(angle.Radians(), 0);
    ASSERT_LE(angle.Radians(), 2 * M_PI + tol);
    // SciPy reports angles in [0, π]; an angle above π is the same rotation
    // about the opposite axis.
    double a = angle.Radians();
    double sign = 1;
    // For example, 3π/2 about z folds to π/2 about -z.
    if (a > M_PI) {
      a = 2 * M_PI - a;
      sign = -1;
    }
    // A half turn is the same about either direction of its axis.
    const double rot_tol = std::is_same<T, float>::value ? 1e-3 : 1e-7;
    // The bound rot_tol is far wider than tol because acos is steep near 1: if w is off by one
    // float step, 6e-8, the angle 2·acos(w) moves by up to 2·√(1.2e-7), about 7e-4. The same
    // estimate for double gives about 3e-8.
    double same = 0, flipped = 0;
    for (int i = 0; i < 3; ++i) {
      same = std::max(same, std::abs(sign * axis[i] * a - c.rotvec[i]));
      flipped = std::max(flipped, std::abs(sign * axis[i] * a + c.rotvec[i]));
    }
    // Away from a half turn the opposite axis is a different rotation, so the flipped error is
    // overwritten and the minimum can only accept the direct match.
    if (std::abs(a - M_PI) > 1e-3) flipped = same;
    EXPECT_LE(std::min(same, flipped), rot_tol);
  }
}

TYPED_TEST(RotationTest, EulerAnglesAgreeWithScipy) {
  using T = TypeParam;
  const double tol = std::is_same<T, float>::value ? 1e-4 : 1e-10;
  for (const auto& c : kEulerCases) {
    const Rotation<T> r = Rotation<T>::FromQuaternion(Quat<T>(c.quaternion));
    Angle<T> yaw, pitch, roll;
    r.GetYawPitchRoll(&yaw, &pitch, &roll);
    // AngleDiff is needed because an angle at the end of the range may come out as π or -π
    // depending on rounding.
    EXPECT_NEAR(AngleDiff(yaw.Radians(), c.yaw_pitch_roll[0]), 0, tol);
    EXPECT_NEAR(AngleDiff(pitch.Radians(), c.yaw_pitch_roll[1]), 0, tol);
    EXPECT_NEAR(AngleDiff(roll.Radians(), c.yaw_pitch_roll[2]), 0, tol);

    r.GetRollPitchYaw(&roll, &pitch, &yaw);
    EXPECT_NEAR(AngleDiff(roll.Radians(), c.roll_pitch_yaw[0]), 0, tol);
    EXPECT_NEAR(AngleDiff(pitch.Radians(), c.roll_pitch_yaw[1]), 0, tol);
    EXPECT_NEAR(AngleDiff(yaw.Radians(), c.roll_pitch_yaw[2]), 0, tol);

    Angle<T> y2, p2, r2;
    r.GetEulerAngles(&y2, &p2, &r2);
    // GetEulerAngles only forwards to GetRollPitchYaw with its arguments reordered, so the values
    // must match exactly, and a swapped pointer would show up here.
    EXPECT_EQ(y2.Radians(), yaw.Radians());
    EXPECT_EQ(p2.Radians(), pitch.Radians());
    EXPECT_EQ(r2.Radians(), roll.Radians());
  }
}

TYPED_TEST(RotationTest, FromRotationMatrixAgreesWithScipy) {
  using T = TypeParam;
  for (const auto& c : kMatrixToQuaternionCases) {
    Matrix<3, T> m;
    for (int i = 0; i < 9; ++i) m.Data()[i] = c.matrix[i];
    EXPECT_TRUE(SameRotation(Rotation<T>::FromRotationMatrix(m).GetQuaternion(),
                             Quat<T>(c.quaternion), 10 * Tolerance<T>()));
  }
}

TYPED_TEST(RotationTest, SlerpAgreesWithScipy) {
  using T = TypeParam;
  for (const auto& c : kSlerpCases) {
    const auto r0 = Rotation<T>::FromQuaternion(Quat<T>(c.q0));
    const auto r1 = Rotation<T>::FromQuaternion(Quat<T>(c.q1));
    const auto s = Rotation<T>::Slerp(r0, r1, static_cast<T>(c.t));
    EXPECT_TRUE(SameRotation(s.GetQuaternion(), Quat<T>(c.want), 10 * Tolerance<T>()))
        << "t " << c.t;
    // The length is checked separately because nearly equal inputs are blended linearly, and only
    // the final normalisation brings that result back to unit length.
    EXPECT_NEAR(s.GetQuaternion().Length(), 1, Tolerance<T>());
  }
}

TYPED_TEST(RotationTest, SetAxisAndAngleDegenerateAxes) {
  using T = TypeParam;
  Rotation<T> r;
  r.SetAxisAndAngle(Vector<3, T>(0, 0, 0), Angle<T>::FromRadians(1.3));
  EXPECT_EQ(r.GetQuaternion(), (Vector<4, T>(0, 0, 0, 1)));
  // The axis has length 2 on purpose: the result must be the same as for (0, 0, 1).
  r.SetAxisAndAngle(Vector<3, T>(0, 0, 2), Angle<T>::FromRadians(M_PI / 2));
  EXPECT_TRUE(SameRotation(r.GetQuaternion(),
                           Vector<4, T>(0, 0, std::sin(M_PI / 4), std::cos(M_PI / 4)),
                           Tolerance<T>()));

  Vector<3, T> axis;
  Angle<T> angle;
  Rotation<T>().GetAxisAndAngle(&axis, &angle);
  EXPECT_EQ(axis, (Vector<3, T>(1, 0, 0)));
  EXPECT_EQ(angle.Radians(), 0);
  // Half of 3π/2 has a negative cosine, so w is about -0.707. The angle must come back above π
  // about the same axis, not folded to π/2 about -z.
  r.SetAxisAndAngle(Vector<3, T>(0, 0, 1), Angle<T>::FromRadians(3 * M_PI / 2));
  r.GetAxisAndAngle(&axis, &angle);
  EXPECT_NEAR(axis[2], 1, Tolerance<T>());
  EXPECT_NEAR(angle.Radians(), 3 * M_PI / 2, 10 * Tolerance<T>());
}

// Interpolating nearly equal rotations can leave w a rounding step above 1;
// the angle must then be 0, not NaN.
TYPED_TEST(RotationTest, AxisAndAngleOfSlightlyOverlongQuaternionIsFinite) {
  using T = TypeParam;
  const T over = 1 + 2 * std::numeric_limits<T>::epsilon();
  for (T w : {over, -over}) {
    // The small x keeps the vector part non-zero, so the call gets past the identity shortcut and
    // reaches the clamp on w. There 1 + 2ε becomes 1 with angle 0, and its negative becomes -1
    // with angle 2π.
    const auto r = Rotation<T>::FromQuaternion(Vector<4, T>(T(1e-4), 0, 0, w));
    Vector<3, T> axis;
    Angle<T> angle;
    r.GetAxisAndAngle(&axis, &angle);
    EXPECT_FALSE(std::isnan(angle.Radians())) << w;
    EXPECT_EQ(angle.Radians(), w > 0 ? 0 : T(2 * M_PI)) << w;
  }
}

TYPED_TEST(RotationTest, RotateIntoTurnsOneDirectionOntoTheOther) {
  using T = TypeParam;
  const double tol = 10 * Tolerance<T>();
  using V = Vector<3, T>;
  // The two opposite pairs cover both choices of perpendicular axis: along x the axis is built
  // from x and y, along z from y and z. The scalar part is 0, a half turn.
  EXPECT_TRUE(SameRotation(Rotation<T>::RotateInto(V(1, 0, 0), V(-1, 0, 0)).GetQuaternion(),
                           Vector<4, T>(0, 1, 0, 0), 0));
  EXPECT_EQ(Rotation<T>::RotateInto(V(0, 0, 1), V(0, 0, -1)).GetQuaternion(),
            (Vector<4, T>(0, -1, 0, 0)));
  EXPECT_EQ(Rotation<T>::RotateInto(V(0.3, -2, 1), V(0.3, -2, 1)).GetQuaternion(),
            (Vector<4, T>(0, 0, 0, 1)));
  // With a zero vector both the length product and the scalar part are 0, so the strict comparison
  // for opposite directions fails and the general branch gives the zero quaternion.
  EXPECT_EQ(Rotation<T>::RotateInto(V(0, 0, 0), V(1, 2, 3)).GetQuaternion(),
            (Vector<4, T>(0, 0, 0, 0)));
  EXPECT_EQ(Rotation<T>::RotateInto(V(1, 2, 3), V(0, 0, 0)).GetQuaternion(),
            (Vector<4, T>(0, 0, 0, 0)));

  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  for (int i = 0; i < 200; ++i) {
    const V u(g(rng), g(rng), g(rng));
    // One pair in ten is exactly opposite but of different length, since random vectors would
    // practically never reach the half-turn branch. The factor 2.5 also shows that lengths do not
    // matter.
    const V v = i % 10 == 0 ? u * T(-2.5) : V(g(rng), g(rng), g(rng));
    const Rotation<T> r = Rotation<T>::RotateInto(u, v);
    const V turned = Normalized(r.Rotate(u));
    const V want = Normalized(v);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(turned[k], want[k], tol) << i;
    // The shortest rotation turns by the angle between the directions.
    Vector<3, T> axis;
    Angle<T> angle;
    r.GetAxisAndAngle(&axis, &angle);
    // Rounding can push the dot product of two unit vectors slightly past ±1, where acos would
    // return NaN.
    const double between = std::acos(std::clamp(double{want.Dot(Normalized(u))}, -1.0, 1.0));
    EXPECT_NEAR(std::min<double>(angle.Radians(), 2 * M_PI - angle.Radians()), between,
                (std::is_same<T, float>::value ? 2e-3 : 1e-7))
        << i;
  }
}

TYPED_TEST(RotationTest, SlerpEndsAndAntipodes) {
  using T = TypeParam;
  const double tol = Tolerance<T>();
  Rotation<T> a, b;
  a.SetAxisAndAngle(Vector<3, T>(1, 2, 3), Angle<T>::FromRadians(0.7));
  b.SetAxisAndAngle(Vector<3, T>(-1, 0, 2), Angle<T>::FromRadians(2.1));
  EXPECT_TRUE(SameRotation(Rotation<T>::Slerp(a, b, 0).GetQuaternion(), a.GetQuaternion(), tol));
  EXPECT_TRUE(SameRotation(Rotation<T>::Slerp(a, b, 1).GetQuaternion(), b.GetQuaternion(), tol));
  // The dot product of a and -a is -1, so Slerp flips the second input back to a and has nothing
  // to blend. Every t, even 2, must therefore return the same rotation.
  const auto neg = Rotation<T>::FromQuaternion(-a.GetQuaternion());
  for (T t : {T(0), T(0.3), T(1), T(2)}) {
    EXPECT_TRUE(SameRotation(Rotation<T>::Slerp(a, neg, t).GetQuaternion(), a.GetQuaternion(),
                             tol))
        << t;
  }
  // Halfway from the identity to a quarter turn is an eighth turn.
  Rotation<T> quarter;
  quarter.SetAxisAndAngle(Vector<3, T>(0, 0, 1), Angle<T>::FromRadians(M_PI / 2));
  EXPECT_TRUE(SameRotation(Rotation<T>::Slerp(Rotation<T>(), quarter, 0.5).GetQuaternion(),
                           Vector<4, T>(0, 0, std::sin(M_PI / 8), std::cos(M_PI / 8)), tol));
  // t beyond 1 goes on along the same arc.
  EXPECT_TRUE(SameRotation(Rotation<T>::Slerp(Rotation<T>(), quarter, 2).GetQuaternion(),
                           Vector<4, T>(0, 0, 1, 0), 10 * tol));
}

template <typename T>
Rotation<T> AxisRotation(int axis, double angle) {
  Vector<3, T> v(0, 0, 0);
  v[axis] = 1;
  Rotation<T> r;
  r.SetAxisAndAngle(v, Angle<T>::FromRadians(angle));
  return r;
}

// Matrix elements are quadratic in the quaternion, so q and -q compare equal here without a sign
// check.
template <typename T>
void ExpectSameMatrix(const Rotation<T>& a, const Rotation<T>& b, double tol) {
  const Matrix<3, T> ma = RotationMatrixNH(a), mb = RotationMatrixNH(b);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(ma.Data()[i], mb.Data()[i], tol) << i;
}

// At pitch ±π/2 the decomposition folds yaw and roll together; whatever side of
// the threshold the rounding lands on, the angles must rebuild the rotation.
TYPED_TEST(RotationTest, EulerAnglesRebuildTheRotationNearGimbalLock) {
  using T = TypeParam;
  // Past the threshold the pitch is set to exactly ±π/2, an error of up to about √(2ε): 5e-4 in
  // float and 2e-8 in double. The tolerances leave room for that.
  const double tol = std::is_same<T, float>::value ? 2e-3 : 1e-7;
  enum { kX = 0, kY = 1, kZ = 2 };
  // The offsets straddle the threshold 1 - ε in double: 1e-9 short of π/2 the sine is about 1 -
  // 5e-19, past it, while 1e-5 short it is about 1 - 5e-11, below it. In float both are past it.
  for (double pitch : {M_PI / 2, -M_PI / 2, M_PI / 2 - 1e-9, M_PI / 2 - 1e-5, -M_PI / 2 + 1e-6}) {
    const Rotation<T> ypr =
        AxisRotation<T>(kY, 0.5) * AxisRotation<T>(kX, pitch) * AxisRotation<T>(kZ, 0.2);
    Angle<T> y, p, r;
    ypr.GetYawPitchRoll(&y, &p, &r);
    ExpectSameMatrix(AxisRotation<T>(kY, y.Radians()) * AxisRotation<T>(kX, p.Radians()) *
                         AxisRotation<T>(kZ, r.Radians()),
                     ypr, tol);
    // An exact roll of 0 shows that the special branch ran. At pitch +π/2 a roll undoes yaw in
    // this order, so the combined yaw is 0.5 - 0.2 = 0.3.
    if (pitch == M_PI / 2 && r.Radians() == 0) {
      EXPECT_NEAR(y.Radians(), 0.3, tol);
      EXPECT_NEAR(p.Radians(), M_PI / 2, tol);
    }

    const Rotation<T> rpy =
        AxisRotation<T>(kZ, 0.2) * AxisRotation<T>(kX, pitch) * AxisRotation<T>(kY, 0.5);
    rpy.GetRollPitchYaw(&r, &p, &y);
    ExpectSameMatrix(AxisRotation<T>(kZ, r.Radians()) * AxisRotation<T>(kX, p.Radians()) *
                         AxisRotation<T>(kY, y.Radians()),
                     rpy, tol);
    // In the reversed order yaw and roll add up instead: 0.5 + 0.2 = 0.7.
    if (pitch == M_PI / 2 && r.Radians() == 0) {
      EXPECT_NEAR(y.Radians(), 0.7, tol);
    }
  }
}

TYPED_TEST(RotationTest, CompositionInverseAndApplyMatchTheMatrices) {
  using T = TypeParam;
  const double tol = 10 * Tolerance<T>();
  Rotation<T> a, b;
  a.SetAxisAndAngle(Vector<3, T>(0.2, -1, 0.4), Angle<T>::FromRadians(1.1));
  b.SetAxisAndAngle(Vector<3, T>(3, 1, -2), Angle<T>::FromRadians(-2.4));
  // The matrix product fixes the order of composition: a * b must apply b first, as a matrix
  // product does to a column vector.
  const Matrix<3, T> ab = RotationMatrixNH(a) * RotationMatrixNH(b);
  const Matrix<3, T> got = RotationMatrixNH(a * b);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got.Data()[i], ab.Data()[i], tol);
  const Vector<3, T> v(0.5, -2, 3);
  const Vector<3, T> mv = RotationMatrixNH(a) * v, rv = a.Rotate(v);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rv[i], mv[i], tol);
  EXPECT_TRUE(SameRotation((a * a.Inverse()).GetQuaternion(), Vector<4, T>(0, 0, 0, 1), tol));
  // Positive angles turn counter-clockwise seen from the axis tip: x goes to y.
  const Vector<3, T> y = AxisRotation<T>(2, M_PI / 2).Rotate(Vector<3, T>(1, 0, 0));
  EXPECT_NEAR(y[1], 1, tol);
}

}  // namespace
}  // namespace math
}  // namespace lumen
