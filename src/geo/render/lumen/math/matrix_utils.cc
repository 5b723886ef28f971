/*
 * Builds, decomposes and inverts the matrices used for 3-D transforms and camera projections. The
 * general part rests on cofactors: the adjugate and determinant are computed together and feed the
 * inverse. The transform part writes rotation, view and projection matrices straight from their
 * parameters, and has cheaper inverses that rely on those special forms. Interpolation takes two
 * transforms apart into translation, rotation and scale, blends each and multiplies them back
 * together. No function keeps state, and the explicit instantiations at the end supply the float
 * and double versions.
 */
#include "geo/render/lumen/math/matrix_utils.h"

#include <cmath>

namespace lumen {
namespace math {
namespace {

// The matrix without row `skip_r` and column `skip_c`, the rest in order.
template <int N, typename T>
Matrix<N - 1, T> Minor(const Matrix<N, T>& m, int skip_r, int skip_c) {
  Matrix<N - 1, T> out;
  for (int r = 0, rr = 0; r < N; ++r) {
    if (r == skip_r) continue;
    for (int c = 0, cc = 0; c < N; ++c) {
      if (c == skip_c) continue;
      out(rr, cc++) = m(r, c);
    }
    ++rr;
  }
  return out;
}

// The signed minor: the sign is plus where r + c is even and minus elsewhere, like a chessboard.
template <int N, typename T>
T Cofactor(const Matrix<N, T>& m, int r, int c) {
  const T minor = Determinant(Minor(m, r, c));
  return ((r + c) % 2 == 0) ? minor : -minor;
}

// Matrices act on column vectors, so the offset belongs in the last column.
template <typename T>
Matrix<4, T> Translation(T x, T y, T z) {
  Matrix<4, T> t = Matrix<4, T>::Identity();
  t(0, 3) = x;
  t(1, 3) = y;
  t(2, 3) = z;
  return t;
}

}  // namespace

// Sizes 2 and 3 use closed formulas. Size 4 expands along row 0, and its cofactors come back here
// with 3×3 minors, so the recursion is one level deep.
template <int N, typename T>
T Determinant(const Matrix<N, T>& m) {
  if constexpr (N == 2) {
    return m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  } else if constexpr (N == 3) {
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
           m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  } else {
    T d = 0;
    for (int j = 0; j < 4; ++j) d += m(0, j) * Cofactor(m, 0, j);
    return d;
  }
}

// The 2×2 case is written out because its minors would be 1×1, a size that Matrix rejects at
// compile time. For rows (1, 2) and (3, 4) it gives (4, -3) and (-2, 1).
template <int N, typename T>
Matrix<N, T> CofactorMatrix(const Matrix<N, T>& m) {
  if constexpr (N == 2) {
    return Matrix<2, T>(m(1, 1), -m(1, 0), -m(0, 1), m(0, 0));
  } else {
    Matrix<N, T> c;
    for (int r = 0; r < N; ++r)
      for (int k = 0; k < N; ++k) c(r, k) = Cofactor(m, r, k);
    return c;
  }
}

// The adjugate is the transposed cofactor matrix, so m times it equals the determinant times the
// identity, even when m is singular. `det` may be null.
template <int N, typename T>
Matrix<N, T> AdjugateWithDeterminant(const Matrix<N, T>& m, T* det) {
  if constexpr (N == 2) {
    if (det != nullptr) *det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    return CofactorMatrix(m).Transpose();
  } else if constexpr (N == 3) {
    const Matrix<3, T> c = CofactorMatrix(m);
    // Expansion along row 0 reuses the cofactors just computed instead of calling Determinant.
    if (det != nullptr) *det = m(0, 0) * c(0, 0) + m(0, 1) * c(0, 1) + m(0, 2) * c(0, 2);
    return c.Transpose();
  } else {
    // Laplace expansion over the 2×2 minors of rows 0-1 (s) and of rows 2-3
    // (c); the same twelve minors give every element of the adjugate.
    const T s0 = m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1);
    const T s1 = m(0, 0) * m(1, 2) - m(1, 0) * m(0, 2);
    const T s2 = m(0, 0) * m(1, 3) - m(1, 0) * m(0, 3);
    const T s3 = m(0, 1) * m(1, 2) - m(1, 1) * m(0, 2);
    const T s4 = m(0, 1) * m(1, 3) - m(1, 1) * m(0, 3);
    const T s5 = m(0, 2) * m(1, 3) - m(1, 2) * m(0, 3);
    const T c5 = m(2, 2) * m(3, 3) - m(3, 2) * m(2, 3);
    const T c4 = m(2, 1) * m(3, 3) - m(3, 1) * m(2, 3);
    const T c3 = m(2, 1) * m(3, 2) - m(3, 1) * m(2, 2);
    const T c2 = m(2, 0) * m(3, 3) - m(3, 0) * m(2, 3);
    const T c1 = m(2, 0) * m(3, 2) - m(3, 0) * m(2, 2);
    const T c0 = m(2, 0) * m(3, 1) - m(3, 0) * m(2, 1);
    // Each minor of rows 0-1 is paired with the minor of rows 2-3 over the other two columns: s0
    // uses columns 0 and 1, c5 columns 2 and 3. Changing the order of either set breaks both this
    // sum and the elements below.
    if (det != nullptr) *det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    // The elements are listed in transposed order already, so this branch needs no Transpose call.
    return Matrix<4, T>(
        m(1, 1) * c5 - m(1, 2) * c4 + m(1, 3) * c3, -m(0, 1) * c5 + m(0, 2) * c4 - m(0, 3) * c3,
        m(3, 1) * s5 - m(3, 2) * s4 + m(3, 3) * s3, -m(2, 1) * s5 + m(2, 2) * s4 - m(2, 3) * s3,
        -m(1, 0) * c5 + m(1, 2) * c2 - m(1, 3) * c1, m(0, 0) * c5 - m(0, 2) * c2 + m(0, 3) * c1,
        -m(3, 0) * s5 + m(3, 2) * s2 - m(3, 3) * s1, m(2, 0) * s5 - m(2, 2) * s2 + m(2, 3) * s1,
        m(1, 0) * c4 - m(1, 1) * c2 + m(1, 3) * c0, -m(0, 0) * c4 + m(0, 1) * c2 - m(0, 3) * c0,
        m(3, 0) * s4 - m(3, 1) * s2 + m(3, 3) * s0, -m(2, 0) * s4 + m(2, 1) * s2 - m(2, 3) * s0,
        -m(1, 0) * c3 + m(1, 1) * c1 - m(1, 2) * c0, m(0, 0) * c3 - m(0, 1) * c1 + m(0, 2) * c0,
        -m(3, 0) * s3 + m(3, 1) * s1 - m(3, 2) * s0, m(2, 0) * s3 - m(2, 1) * s1 + m(2, 2) * s0);
  }
}

// Only a determinant of exactly zero counts as singular and yields the zero matrix; a tiny one
// still divides and gives very large elements. `*det` is written before that test, so a caller can
// tell the cases apart. For diag(2, 4) the determinant is 8 and the adjugate diag(4, 2), giving
// diag(0.5, 0.25).
template <int N, typename T>
Matrix<N, T> InverseWithDeterminant(const Matrix<N, T>& m, T* det) {
  T d = 0;
  const Matrix<N, T> adj = AdjugateWithDeterminant(m, &d);
  if (det != nullptr) *det = d;
  if (d == 0) return Matrix<N, T>::Zero();
  return adj * (1 / d);
}

// Tests that the columns are mutually perpendicular and of unit length. The tolerance is absolute
// and applies to the squared length, so a column of length 1.01 is off by 0.0201. Reflections pass
// too, because the determinant's sign is not examined.
template <int N, typename T>
bool MatrixAlmostOrthogonal(const Matrix<N, T>& m, T tolerance) {
  for (int i = 0; i < N; ++i) {
    const Vector<N, T> ci = m.Column(i);
    for (int j = i + 1; j < N; ++j) {
      if (std::abs(ci.Dot(m.Column(j))) > tolerance) return false;
    }
    if (std::abs(ci.LengthSquared() - 1) > tolerance) return false;
  }
  return true;
}

// Expects a unit quaternion stored as x, y, z, w; any other length scales the whole matrix by its
// square. For a quarter turn about z, z and w are both √½, so the first row is (0, -1, 0) and the
// x axis turns onto the y axis.
template <typename T>
Matrix<3, T> RotationMatrixNH(const Rotation<T>& rotation) {
  const Vector<4, T>& q = rotation.GetQuaternion();
  const T x = q[0], y = q[1], z = q[2], w = q[3];
  return Matrix<3, T>(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
                      2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
                      2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z);
}

template <typename T>
Matrix<4, T> RotationMatrixH(const Rotation<T>& rotation) {
  const Matrix<3, T> r = RotationMatrixNH(rotation);
  Matrix<4, T> h;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) h(i, j) = r(i, j);
  // The default constructor zeroed the rest of the last row and column, so only the corner is
  // missing.
  h(3, 3) = 1;
  return h;
}

// Inverts a rotation followed by a translation t: the rotation is transposed and the new offset is
// minus the transposed rotation times t. The upper 3×3 block must therefore be orthonormal, with
// no scale in it. The bottom row of `m` is assumed to be 0, 0, 0, 1 and is not read.
template <typename T>
Matrix<4, T> OrthoInverseH(const Matrix<4, T>& m) {
  Matrix<4, T> out;
  for (int i = 0; i < 3; ++i) {
    T t = 0;
    for (int j = 0; j < 3; ++j) {
      out(i, j) = m(j, i);
      t += m(j, i) * m(j, 3);
    }
    out(i, 3) = -t;
  }
  out(3, 3) = 1;
  return out;
}

// Builds a view matrix whose camera sits at the origin and looks along -z. `up` need not be
// perpendicular to `dir`, since `u` is rebuilt from the other two axes, but it must not be
// parallel to it, or the cross product vanishes. With the eye at (0, 0, 5) looking along (0, 0,
// -1) and y up, the world origin lands at z = -5.
template <typename T>
Matrix<4, T> LookAtMatrixFromDir(const Point<3, T>& eye, const Vector<3, T>& dir,
                                 const Vector<3, T>& up) {
  const Vector<3, T> f = Normalized(dir);
  const Vector<3, T> s = Normalized(Cross(f, up));
  const Vector<3, T> u = Normalized(Cross(s, f));
  const Vector<3, T> e = eye.ToVector();
  return Matrix<4, T>(s[0], s[1], s[2], -s.Dot(e),  //
                      u[0], u[1], u[2], -u.Dot(e),  //
                      -f[0], -f[1], -f[2], f.Dot(e),  //
                      0, 0, 0, 1);
}

// Only the direction towards `center` matters, not its distance, but the two points must differ.
template <typename T>
Matrix<4, T> LookAtMatrixFromCenter(const Point<3, T>& eye, const Point<3, T>& center,
                                    const Vector<3, T>& up) {
  return LookAtMatrixFromDir(eye, center.ToVector() - eye.ToVector(), up);
}

// Maps the box to [-1, 1] on each axis, with z = -n going to -1 and z = -f to 1. An empty extent
// would divide by zero and gives the identity instead; `n` and `f` may be zero or negative here.
template <typename T>
Matrix<4, T> OrthographicMatrixFromFrustum(T l, T r, T b, T t, T n, T f) {
  if (l == r || b == t || n == f) return Matrix<4, T>::Identity();
  return Matrix<4, T>(2 / (r - l), 0, 0, (l + r) / (l - r),  //
                      0, 2 / (t - b), 0, (b + t) / (b - t),  //
                      0, 0, 2 / (n - f), (n + f) / (n - f),  //
                      0, 0, 0, 1);
}

// The bottom row makes w equal to -z, so the later division by w shrinks distant points. With n =
// 1 and f = 3 the third row ends in -2, -3: z = -1 gives -1/1 = -1, and z = -3 gives 3/3 = 1.
template <typename T>
Matrix<4, T> PerspectiveMatrixFromFrustum(T l, T r, T b, T t, T n, T f) {
  if (l == r || b == t || f <= 0 || n <= 0 || n == f) return Matrix<4, T>::Identity();
  return Matrix<4, T>(2 * n / (r - l), 0, (r + l) / (r - l), 0,  //
                      0, 2 * n / (t - b), (t + b) / (t - b), 0,  //
                      0, 0, (n + f) / (n - f), 2 * n * f / (n - f),  //
                      0, 0, -1, 0);
}

// The limit of the finite form as f grows without bound, where the third row tends to -1, -2n.
// `epsilon` shifts it so that depth approaches 1 - epsilon at infinity, while the near plane stays
// at -1.
template <typename T>
Matrix<4, T> PerspectiveMatrixFromInfiniteFrustum(T l, T r, T b, T t, T n, T epsilon) {
  if (l == r || b == t || n <= 0) return Matrix<4, T>::Identity();
  return Matrix<4, T>(2 * n / (r - l), 0, (r + l) / (r - l), 0,  //
                      0, 2 * n / (t - b), (t + b) / (t - b), 0,  //
                      0, 0, epsilon - 1, (epsilon - 2) * n,  //
                      0, 0, -1, 0);
}

template <typename T>
Matrix<4, T> PerspectiveMatrixFromView(const Angle<T>& fovy, T aspect, T n, T f) {
  if (n == f || f <= 0 || n <= 0 || aspect <= 0 || fovy.Radians() <= 0) {
    return Matrix<4, T>::Identity();
  }
  // Half the height of the near plane: a 90 degree angle with n = 1 gives 1, and the half width is
  // then `aspect`.
  const T y = std::tan(fovy.Radians() / 2) * n;
  const T x = y * aspect;
  return PerspectiveMatrixFromFrustum(-x, x, -y, y, n, f);
}

// Valid only for the sparse layout of the perspective builders, whose bottom row is 0, 0, -1, 0.
// The identity they return for unusable input does not qualify, because m(2, 3) is zero there and
// is divided by.
template <typename T>
Matrix<4, T> PerspectiveMatrixInverse(const Matrix<4, T>& m) {
  return Matrix<4, T>(1 / m(0, 0), 0, 0, m(0, 2) / m(0, 0),  //
                      0, 1 / m(1, 1), 0, m(1, 2) / m(1, 1),  //
                      0, 0, 0, -1,  //
                      0, 0, 1 / m(2, 3), m(2, 2) / m(2, 3));
}

// Reads scale as the column lengths, which fits matrices that scale first and rotate afterwards.
// Lengths carry no sign, so a mirrored axis reports a positive scale.
template <typename T>
Vector<3, T> GetScaleVector(const Matrix<4, T>& m) {
  Vector<3, T> s;
  for (int c = 0; c < 3; ++c) s[c] = Vector<3, T>(m(0, c), m(1, c), m(2, c)).Length();
  return s;
}

// Dividing each column by its length removes the scale, so no column may be zero. Any mirroring
// stays in the result.
template <typename T>
Matrix<3, T> GetRotationMatrix(const Matrix<4, T>& m) {
  const Vector<3, T> s = GetScaleVector(m);
  Matrix<3, T> r;
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) r(i, c) = m(i, c) / s[c];
  return r;
}

// Blends translation and scale linearly and rotation by slerp. Blending the elements directly
// would distort the shape: halfway between the identity and a quarter turn, the turned columns
// would shrink to about 0.71. Values of t outside the range clamp to the end matrices, which are
// returned unchanged without being taken apart.
template <typename T>
Matrix<4, T> Interpolate(const Matrix<4, T>& m0, const Matrix<4, T>& m1, float t) {
  if (t <= 1e-8f) return m0;
  if (t >= 1) return m1;
  const T tt = t;
  const Vector<3, T> t0(m0(0, 3), m0(1, 3), m0(2, 3));
  const Vector<3, T> t1(m1(0, 3), m1(1, 3), m1(2, 3));
  const Vector<3, T> translation = t0 * (1 - tt) + t1 * tt;
  const Vector<3, T> scale = GetScaleVector(m0) * (1 - tt) + GetScaleVector(m1) * tt;
  const Rotation<T> r0 = Rotation<T>::FromRotationMatrix(GetRotationMatrix(m0));
  const Rotation<T> r1 = Rotation<T>::FromRotationMatrix(GetRotationMatrix(m1));
  Matrix<4, T> s = Matrix<4, T>::Identity();
  for (int i = 0; i < 3; ++i) s(i, i) = scale[i];
  // Scale applies first, then rotation, then translation, matching how GetScaleVector and
  // GetRotationMatrix split the inputs.
  return Translation(translation[0], translation[1], translation[2]) *
         RotationMatrixH(Rotation<T>::Slerp(r0, r1, tt)) * s;
}

// The template bodies are in this source file, so code elsewhere links against the instantiations
// made here. A new function has to be added to the matching macro.
#define LUMEN_INSTANTIATE_MATRIX(N, T)                                                       \
  template T Determinant<N, T>(const Matrix<N, T>&);                                         \
  template Matrix<N, T> CofactorMatrix<N, T>(const Matrix<N, T>&);                           \
  template Matrix<N, T> AdjugateWithDeterminant<N, T>(const Matrix<N, T>&, T*);              \
  template Matrix<N, T> InverseWithDeterminant<N, T>(const Matrix<N, T>&, T*);               \
  template bool MatrixAlmostOrthogonal<N, T>(const Matrix<N, T>&, T);

#define LUMEN_INSTANTIATE_TRANSFORMS(T)                                                      \
  template Matrix<3, T> RotationMatrixNH<T>(const Rotation<T>&);                             \
  template Matrix<4, T> RotationMatrixH<T>(const Rotation<T>&);                              \
  template Matrix<4, T> OrthoInverseH<T>(const Matrix<4, T>&);                               \
  template Matrix<4, T> LookAtMatrixFromDir<T>(const Point<3, T>&, const Vector<3, T>&,      \
                                               const Vector<3, T>&);                         \
  template Matrix<4, T> LookAtMatrixFromCenter<T>(const Point<3, T>&, const Point<3, T>&,    \
                                                  const Vector<3, T>&);                      \
  template Matrix<4, T> OrthographicMatrixFromFrustum<T>(T, T, T, T, T, T);                  \
  template Matrix<4, T> PerspectiveMatrixFromFrustum<T>(T, T, T, T, T, T);                   \
  template Matrix<4, T> PerspectiveMatrixFromInfiniteFrustum<T>(T, T, T, T, T, T);           \
  template Matrix<4, T> PerspectiveMatrixFromView<T>(const Angle<T>&, T, T, T);              \
  template Matrix<4, T> PerspectiveMatrixInverse<T>(const Matrix<4, T>&);                    \
  template Matrix<4, T> Interpolate<T>(const Matrix<4, T>&, const Matrix<4, T>&, float);     \
  template Vector<3, T> GetScaleVector<T>(const Matrix<4, T>&);                              \
  template Matrix<3, T> GetRotationMatrix<T>(const Matrix<4, T>&);

// These lines must follow the definitions above; another scalar type needs its own set.
LUMEN_INSTANTIATE_MATRIX(2, float)
LUMEN_INSTANTIATE_MATRIX(3, float)
LUMEN_INSTANTIATE_MATRIX(4, float)
LUMEN_INSTANTIATE_MATRIX(2, double)
LUMEN_INSTANTIATE_MATRIX(3, double)
LUMEN_INSTANTIATE_MATRIX(4, double)
LUMEN_INSTANTIATE_TRANSFORMS(float)
LUMEN_INSTANTIATE_TRANSFORMS(double)

}  // namespace math
}  // namespace lumen
