/*
 * Converts a quaternion to and from axis and angle, reads Euler angles from it, builds it from a
 * matrix or a pair of directions, and composes, interpolates and applies it. The formulas assume
 * unit length; the constructions here normalise their result, while the product does not. Where a
 * formula loses its meaning, at a zero axis, at pitch ±π/2 or for opposite directions, a separate
 * branch takes over.
 */
#include "geo/render/lumen/math/rotation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumen {
namespace math {

template <typename T>
void Rotation<T>::SetAxisAndAngle(const Vector<3, T>& axis, const Angle<T>& angle) {
  const T length = axis.Length();
  if (length == 0) {
    q_ = Vector<4, T>(0, 0, 0, 1);
    return;
  }
  // A quaternion stores half the turn: a quarter turn about (0, 0, 2) becomes (0, 0, 0.707,
  // 0.707).
  const T half = angle.Radians() / 2;
  const Vector<3, T> a = axis / length * std::sin(half);
  q_ = Normalized(Vector<4, T>(a[0], a[1], a[2], std::cos(half)));
}

template <typename T>
void Rotation<T>::GetAxisAndAngle(Vector<3, T>* axis, Angle<T>* angle) const {
  const Vector<3, T> v(q_[0], q_[1], q_[2]);
  const T length = v.Length();
  // Without a vector part there is no axis to divide out. (0, 0, 0, -1) also ends here and reports
  // angle 0, not 2π.
  if (length == 0) {
    *axis = Vector<3, T>(1, 0, 0);
    *angle = Angle<T>::FromRadians(0);
    return;
  }
  *axis = v / length;
  // Interpolated quaternions can carry w a rounding step beyond ±1.
  const T w = std::clamp<T>(q_[3], -1, 1);
  *angle = Angle<T>::FromRadians(2 * std::acos(w));
}

template <typename T>
void Rotation<T>::GetYawPitchRoll(Angle<T>* yaw, Angle<T>* pitch, Angle<T>* roll) const {
  const T x = q_[0], y = q_[1], z = q_[2], w = q_[3];
  const T eps = std::numeric_limits<T>::epsilon();
  // This is the sine of the pitch. Near ±1 yaw and roll turn about the same line and only their
  // combination is defined, so roll is set to 0; the threshold also keeps asin within its domain.
  const T s = 2 * (x * w - y * z);
  if (s > 1 - eps) {
    *pitch = Angle<T>::FromRadians(static_cast<T>(M_PI / 2));
    *roll = Angle<T>::FromRadians(0);
    *yaw = Angle<T>::FromRadians(static_cast<T>(-2 * std::atan2(double{z}, double{w})));
  } else if (s < -(1 - eps)) {
    *pitch = Angle<T>::FromRadians(static_cast<T>(-M_PI / 2));
    *roll = Angle<T>::FromRadians(0);
    *yaw = Angle<T>::FromRadians(static_cast<T>(2 * std::atan2(double{z}, double{w})));
  } else {
    *yaw = Angle<T>::FromRadians(static_cast<T>(
        std::atan2(double{2 * (w * y + x * z)}, double{w * w - x * x - y * y + z * z})));
    *pitch = Angle<T>::FromRadians(static_cast<T>(std::asin(double{s})));
    *roll = Angle<T>::FromRadians(static_cast<T>(
        std::atan2(double{2 * (x * y + w * z)}, double{1 - 2 * x * x - 2 * z * z})));
  }
}

template <typename T>
void Rotation<T>::GetRollPitchYaw(Angle<T>* roll, Angle<T>* pitch, Angle<T>* yaw) const {
  const T x = q_[0], y = q_[1], z = q_[2], w = q_[3];
  const T eps = std::numeric_limits<T>::epsilon();
  // Half the sine of the pitch here, hence the limit 0.5 instead of 1.
  const T c = x * w + y * z;
  if (c > static_cast<T>(0.5) - eps) {
    *pitch = Angle<T>::FromRadians(static_cast<T>(M_PI / 2));
    *roll = Angle<T>::FromRadians(0);
    *yaw = Angle<T>::FromRadians(static_cast<T>(2 * std::atan2(double{z}, double{w})));
  } else if (c < -(static_cast<T>(0.5) - eps)) {
    *pitch = Angle<T>::FromRadians(static_cast<T>(-M_PI / 2));
    *roll = Angle<T>::FromRadians(0);
    *yaw = Angle<T>::FromRadians(static_cast<T>(-2 * std::atan2(double{z}, double{w})));
  } else {
    *yaw = Angle<T>::FromRadians(static_cast<T>(
        std::atan2(double{2 * (w * y - x * z)}, double{1 - 2 * x * x - 2 * y * y})));
    *pitch = Angle<T>::FromRadians(static_cast<T>(std::asin(double{2 * c})));
    *roll = Angle<T>::FromRadians(static_cast<T>(
        std::atan2(double{2 * (w * z - x * y)}, double{1 - 2 * x * x - 2 * z * z})));
  }
}

template <typename T>
Rotation<T> Rotation<T>::RotateInto(const Vector<3, T>& from, const Vector<3, T>& to) {
  const T k = std::sqrt(from.LengthSquared() * to.LengthSquared());
  // The cross product has length k·sin θ and r is k·(1 + cos θ), so their ratio is tan(θ/2) and
  // normalising yields the half-angle quaternion without trigonometry. From x to y: (0, 0, 1, 1)
  // becomes (0, 0, 0.707, 0.707).
  const T r = from.Dot(to) + k;
  Vector<4, T> q;
  if (k * 100 * std::numeric_limits<T>::epsilon() > r) {
    // Opposite directions: any axis perpendicular to `from` will do.
    if (std::abs(from[0]) > std::abs(from[2])) {
      // Here |x| > |z| guarantees a non-zero x; the other branch gives zero only for a zero
      // `from`, which does not get past the test above.
      q = Vector<4, T>(-from[1], from[0], 0, 0);
    } else {
      q = Vector<4, T>(0, -from[2], from[1], 0);
    }
  } else {
    const Vector<3, T> c = Cross(from, to);
    q = Vector<4, T>(c[0], c[1], c[2], r);
  }
  return FromQuaternion(Normalized(q));
}

template <typename T>
Rotation<T> Rotation<T>::Slerp(const Rotation& r0, const Rotation& r1, T t) {
  const Vector<4, T>& a = r0.q_;
  Vector<4, T> b = r1.q_;
  T d = std::clamp<T>(a.Dot(b), -1, 1);
  // Negating b keeps its rotation but picks the shorter arc.
  if (d < 0) {
    d = -d;
    b = -b;
  }
  Vector<4, T> q;
  // Below about 0.0045 radians b - a·d is almost zero and its direction is mostly rounding, so a
  // straight blend is used and normalised at the end.
  if (d > static_cast<T>(0.99999)) {
    q = a + (b - a) * t;
  } else {
    const T theta = std::acos(d);
    const Vector<4, T> c = Normalized(b - a * d);
    q = c * std::sin(t * theta) + a * std::cos(t * theta);
  }
  return FromQuaternion(Normalized(q));
}

template <typename T>
Rotation<T> Rotation<T>::FromRotationMatrix(const Matrix<3, T>& m) {
  const T m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2);
  const T m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
  const T m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2);
  // These are 4w², 4x², 4y² and 4z². They sum to 4, so the largest is at least 1 and the divisor s
  // at least 2. A half turn about x gives 0, 4, 0, 0 and the quaternion (1, 0, 0, 0).
  const T candidates[4] = {1 + m00 + m11 + m22, 1 + m00 - m11 - m22, 1 - m00 + m11 - m22,
                           1 - m00 - m11 + m22};
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (candidates[i] > candidates[best]) best = i;
  }
  const T s = std::sqrt(4 * candidates[best]);
  Vector<4, T> q;
  switch (best) {
    case 0:
      q = Vector<4, T>((m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, s / 4);
      break;
    case 1:
      q = Vector<4, T>(s / 4, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s);
      break;
    case 2:
      q = Vector<4, T>((m01 + m10) / s, s / 4, (m12 + m21) / s, (m02 - m20) / s);
      break;
    default:
      q = Vector<4, T>((m02 + m20) / s, (m12 + m21) / s, s / 4, (m10 - m01) / s);
      break;
  }
  return FromQuaternion(Normalized(q));
}

template <typename T>
Rotation<T> Rotation<T>::operator*(const Rotation& o) const {
  const T x1 = q_[0], y1 = q_[1], z1 = q_[2], w1 = q_[3];
  const T x2 = o.q_[0], y2 = o.q_[1], z2 = o.q_[2], w2 = o.q_[3];
  // Lengths multiply and nothing is renormalised, so long chains of products can drift from unit
  // length.
  return FromQuaternion(Vector<4, T>(w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
                                     w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
                                     w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
                                     w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2));
}

template <typename T>
Vector<3, T> Rotation<T>::Rotate(const Vector<3, T>& v) const {
  // v + 2w(u × v) + 2u × (u × v), u the vector part.
  const Vector<3, T> u(q_[0], q_[1], q_[2]);
  const Vector<3, T> uv = Cross(u, v);
  return v + uv * (2 * q_[3]) + Cross(u, uv) * T{2};
}

// The member definitions live in this source file, so other scalar types would not link.
template class Rotation<float>;
template class Rotation<double>;

}  // namespace math
}  // namespace lumen
