// Square matrices (2×2, 3×3, 4×4) of the 3-D math library. Elements are
// stored row by row and matrices act on column vectors, so A * B applies B
// first and M * v transforms v.
//
//   lumen::math::Matrix<3, double> m = lumen::math::Matrix<3, double>::Identity();
//   m(0, 2) = 5;                                   // row 0, column 2
//   lumen::math::Vector<3, double> v = m * lumen::math::Vector<3, double>(1, 2, 3);
#ifndef GEO_RENDER_LUMEN_MATH_MATRIX_H_
#define GEO_RENDER_LUMEN_MATH_MATRIX_H_

#include <ostream>
#include <type_traits>

#include "geo/render/lumen/math/vector.h"

namespace lumen {
namespace math {

template <int N, typename T>
class Matrix {
  static_assert(N >= 2 && N <= 4, "2×2, 3×3 or 4×4");

 public:
  static constexpr int kDimension = N;
  using Scalar = T;

  // The all-zero matrix.
  constexpr Matrix() : m_{} {}
  // N² values, row by row.
  template <typename... Args, typename = std::enable_if_t<sizeof...(Args) == N * N>>
  constexpr Matrix(Args... args) : m_{static_cast<T>(args)...} {}

  static Matrix Zero() { return Matrix(); }
  static Matrix Identity() {
    Matrix r;
    for (int i = 0; i < N; ++i) r(i, i) = 1;
    return r;
  }

  T& operator()(int row, int col) { return m_[row * N + col]; }
  const T& operator()(int row, int col) const { return m_[row * N + col]; }
  T* Data() { return m_; }
  const T* Data() const { return m_; }

  Vector<N, T> Row(int r) const {
    Vector<N, T> v;
    for (int c = 0; c < N; ++c) v[c] = (*this)(r, c);
    return v;
  }
  Vector<N, T> Column(int c) const {
    Vector<N, T> v;
    for (int r = 0; r < N; ++r) v[r] = (*this)(r, c);
    return v;
  }

  Matrix Transpose() const {
    Matrix t;
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) t(c, r) = (*this)(r, c);
    return t;
  }

  // a·b: b is applied first.
  static Matrix Product(const Matrix& a, const Matrix& b) {
    Matrix p;
    for (int r = 0; r < N; ++r) {
      for (int c = 0; c < N; ++c) {
        T s = 0;
        for (int k = 0; k < N; ++k) s += a(r, k) * b(k, c);
        p(r, c) = s;
      }
    }
    return p;
  }
  Matrix operator*(const Matrix& b) const { return Product(*this, b); }

  Vector<N, T> operator*(const Vector<N, T>& v) const {
    Vector<N, T> r;
    for (int i = 0; i < N; ++i) {
      T s = 0;
      for (int k = 0; k < N; ++k) s += (*this)(i, k) * v[k];
      r[i] = s;
    }
    return r;
  }

  Matrix operator*(T s) const {
    Matrix r;
    for (int i = 0; i < N * N; ++i) r.m_[i] = m_[i] * s;
    return r;
  }

  bool operator==(const Matrix& o) const {
    for (int i = 0; i < N * N; ++i) {
      if (m_[i] != o.m_[i]) return false;
    }
    return true;
  }
  bool operator!=(const Matrix& o) const { return !(*this == o); }

 private:
  T m_[N * N];
};

template <int N, typename T>
std::ostream& operator<<(std::ostream& os, const Matrix<N, T>& m) {
  os << "[";
  for (int r = 0; r < N; ++r) {
    os << (r ? "; " : "");
    for (int c = 0; c < N; ++c) os << (c ? ", " : "") << m(r, c);
  }
  return os << "]";
}

}  // namespace math
}  // namespace lumen

#endif  // GEO_RENDER_LUMEN_MATH_MATRIX_H_
