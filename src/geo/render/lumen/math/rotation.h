// A 3-D rotation held as a unit quaternion (x, y, z, w), w the scalar part.
// The video pipeline turns each camera-motion sample (an angle-axis vector)
// into a Rotation<float>, interpolates between samples with Slerp and reads
// the result back as axis and angle:
//
//   lumen::math::Rotation<float> r0, r1;
//   r1.SetAxisAndAngle(v, lumen::math::Angle<float>::FromRadians(v.Length()));
//   auto mid = lumen::math::Rotation<float>::Slerp(r0, r1, 0.5f);
//   mid.GetAxisAndAngle(&axis, &angle);
//
// A positive angle turns counter-clockwise seen from the tip of the axis.
// No operation fails: degenerate inputs have the results documented below.
// q and -q describe the same rotation.
#ifndef GEO_RENDER_LUMEN_MATH_ROTATION_H_
#define GEO_RENDER_LUMEN_MATH_ROTATION_H_

#include "geo/render/lumen/math/matrix.h"
#include "geo/render/lumen/math/vector.h"

namespace lumen {
namespace math {

template <typename T>
class Rotation {
 public:
  // The identity (0, 0, 0, 1).
  Rotation() : q_(0, 0, 0, 1) {}

  // Takes the quaternion (x, y, z, w) as given, without normalising it.
  static Rotation FromQuaternion(const Vector<4, T>& q) {
    Rotation r;
    r.q_ = q;
    return r;
  }
  const Vector<4, T>& GetQuaternion() const { return q_; }
  void SetQuaternion(const Vector<4, T>& q) { q_ = q; }

  // Rotation by `angle` about `axis`, whose length does not matter. A zero
  // axis gives the identity whatever the angle.
  void SetAxisAndAngle(const Vector<3, T>& axis, const Angle<T>& angle);

  // Unit axis and angle in [0, 2π]; a negative w gives an angle above π about
  // the same axis. The identity gives axis (1, 0, 0) and angle 0.
  void GetAxisAndAngle(Vector<3, T>* axis, Angle<T>* angle) const;

  // Angles with M = Ry(yaw)·Rx(pitch)·Rz(roll); at pitch ±π/2 roll is 0.
  void GetYawPitchRoll(Angle<T>* yaw, Angle<T>* pitch, Angle<T>* roll) const;
  // Angles with M = Rz(roll)·Rx(pitch)·Ry(yaw); at pitch ±π/2 roll is 0.
  void GetRollPitchYaw(Angle<T>* roll, Angle<T>* pitch, Angle<T>* yaw) const;
  // The angles of GetRollPitchYaw, given in the order yaw, pitch, roll.
  void GetEulerAngles(Angle<T>* yaw, Angle<T>* pitch, Angle<T>* roll) const {
    GetRollPitchYaw(roll, pitch, yaw);
  }

  // The shortest rotation turning the direction of `from` into that of `to`.
  // Opposite directions give a half turn about an axis perpendicular to
  // `from`; a zero vector gives the zero quaternion.
  static Rotation RotateInto(const Vector<3, T>& from, const Vector<3, T>& to);

  // Spherical interpolation along the shorter arc: r0 at t = 0, r1 (or -r1)
  // at t = 1. t is not clamped: values outside [0, 1] extrapolate.
  static Rotation Slerp(const Rotation& r0, const Rotation& r1, T t);

  // The normalised quaternion of a 3×3 rotation matrix. The matrix is not
  // tested for orthogonality.
  static Rotation FromRotationMatrix(const Matrix<3, T>& m);

  // Composition: (a * b) applies b first.
  Rotation operator*(const Rotation& b) const;
  // The inverse rotation (the conjugate of a unit quaternion).
  Rotation Inverse() const { return FromQuaternion(Vector<4, T>(-q_[0], -q_[1], -q_[2], q_[3])); }
  // Applies this rotation to v.
  Vector<3, T> Rotate(const Vector<3, T>& v) const;

 private:
  Vector<4, T> q_;
};

}  // namespace math
}  // namespace lumen

#endif  // GEO_RENDER_LUMEN_MATH_ROTATION_H_
