// Fixed-size value types of the engine's small 3-D math library: angles,
// vectors and points of 2, 3 or 4 components in float or double.
//
//   lumen::math::Vector<3, float> axis(0, 0, 1);
//   lumen::math::Angle<float> a = lumen::math::Angle<float>::FromDegrees(90);
//   auto n = lumen::math::Normalized(axis * 2.0f);  // (0, 0, 1)
//
// Axes are right-handed. Components are stored contiguously as x, y, z (, w).
#ifndef GEO_RENDER_LUMEN_MATH_VECTOR_H_
#define GEO_RENDER_LUMEN_MATH_VECTOR_H_

#include <cmath>
#include <cstddef>
#include <ostream>
#include <type_traits>

namespace lumen {
namespace math {

// An angle in radians.
template <typename T>
class Angle {
 public:
  constexpr Angle() = default;
  static constexpr Angle FromRadians(T radians) { return Angle(radians); }
  static constexpr Angle FromDegrees(T degrees) {
    return Angle(degrees * static_cast<T>(M_PI / 180.0));
  }
  constexpr T Radians() const { return radians_; }
  constexpr T Degrees() const { return radians_ * static_cast<T>(180.0 / M_PI); }

 private:
  constexpr explicit Angle(T radians) : radians_(radians) {}
  T radians_ = 0;
};

// Storage and component-wise arithmetic shared by Vector and Point. `Derived`
// is the concrete type, so arithmetic returns a Vector or a Point as given.
template <typename Derived, int N, typename T>
class VectorBase {
  static_assert(N >= 2 && N <= 4, "2, 3 or 4 components");
  static_assert(std::is_floating_point<T>::value, "float or double");

 public:
  static constexpr int kDimension = N;
  using Scalar = T;

  constexpr VectorBase() : v_{} {}
  template <typename... Args,
            typename = std::enable_if_t<sizeof...(Args) == N && N != 1>>
  constexpr VectorBase(Args... args) : v_{static_cast<T>(args)...} {}

  static Derived Zero() { return Derived(); }

  T& operator[](int i) { return v_[i]; }
  const T& operator[](int i) const { return v_[i]; }
  T* Data() { return v_; }
  const T* Data() const { return v_; }

  Derived operator+(const Derived& o) const {
    Derived r;
    for (int i = 0; i < N; ++i) r[i] = v_[i] + o[i];
    return r;
  }
  Derived operator-(const Derived& o) const {
    Derived r;
    for (int i = 0; i < N; ++i) r[i] = v_[i] - o[i];
    return r;
  }
  Derived operator-() const {
    Derived r;
    for (int i = 0; i < N; ++i) r[i] = -v_[i];
    return r;
  }
  Derived operator*(T s) const {
    Derived r;
    for (int i = 0; i < N; ++i) r[i] = v_[i] * s;
    return r;
  }
  Derived operator/(T s) const {
    Derived r;
    for (int i = 0; i < N; ++i) r[i] = v_[i] / s;
    return r;
  }
  friend Derived operator*(T s, const Derived& v) { return v * s; }

  bool operator==(const VectorBase& o) const {
    for (int i = 0; i < N; ++i) {
      if (v_[i] != o.v_[i]) return false;
    }
    return true;
  }
  bool operator!=(const VectorBase& o) const { return !(*this == o); }

  T Dot(const VectorBase& o) const {
    T s = 0;
    for (int i = 0; i < N; ++i) s += v_[i] * o.v_[i];
    return s;
  }
  T LengthSquared() const { return Dot(*this); }
  T Length() const { return std::sqrt(LengthSquared()); }

 protected:
  T v_[N];
};

template <int N, typename T>
class Vector : public VectorBase<Vector<N, T>, N, T> {
 public:
  using VectorBase<Vector<N, T>, N, T>::VectorBase;
};

template <int N, typename T>
class Point : public VectorBase<Point<N, T>, N, T> {
 public:
  using VectorBase<Point<N, T>, N, T>::VectorBase;

  // The vector from the origin to this point.
  Vector<N, T> ToVector() const {
    Vector<N, T> r;
    for (int i = 0; i < N; ++i) r[i] = (*this)[i];
    return r;
  }
};

template <typename T>
Vector<3, T> Cross(const Vector<3, T>& a, const Vector<3, T>& b) {
  return Vector<3, T>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                      a[0] * b[1] - a[1] * b[0]);
}

// v divided by its length; the zero vector for a vector of length exactly 0.
template <int N, typename T>
Vector<N, T> Normalized(const Vector<N, T>& v) {
  const T length = v.Length();
  if (length == 0) return Vector<N, T>::Zero();
  return v / length;
}

template <typename Derived, int N, typename T>
std::ostream& operator<<(std::ostream& os, const VectorBase<Derived, N, T>& v) {
  os << "(";
  for (int i = 0; i < N; ++i) os << (i ? ", " : "") << v[i];
  return os << ")";
}

}  // namespace math
}  // namespace lumen

#endif  // GEO_RENDER_LUMEN_MATH_VECTOR_H_
