// Free functions over the square matrices of the 3-D math library:
// determinants, cofactors, adjugates and inverses of 2×2, 3×3 and 4×4
// matrices, an orthogonality test, and the 4×4 homogeneous transforms of a
// renderer (rotation, rigid inverse, look-at, projections, interpolation).
//
//   double det;
//   Matrix<3, double> inv = InverseWithDeterminant(m, &det);  // zero if det == 0
//   Matrix<4, float> h = RotationMatrixH(rotation);
//
// Homogeneous transforms act on (x, y, z, 1) and carry their translation in
// column 3 of rows 0-2. Functions that build an affine transform write
// (0, 0, 0, 1) as its bottom row. Nothing here fails: invalid projection
// parameters give the identity, a singular matrix the zero inverse.
#ifndef GEO_RENDER_LUMEN_MATH_MATRIX_UTILS_H_
#define GEO_RENDER_LUMEN_MATH_MATRIX_UTILS_H_

#include "geo/render/lumen/math/matrix.h"
#include "geo/render/lumen/math/rotation.h"
#include "geo/render/lumen/math/vector.h"

namespace lumen {
namespace math {

// Matrix utilities, for N = 2, 3, 4 and T = float, double.
template <int N, typename T>
T Determinant(const Matrix<N, T>& m);
template <int N, typename T>
Matrix<N, T> CofactorMatrix(const Matrix<N, T>& m);
// The transposed cofactor matrix; the determinant goes to *det when not null.
template <int N, typename T>
Matrix<N, T> AdjugateWithDeterminant(const Matrix<N, T>& m, T* det);
// The inverse, or the all-zero matrix when the determinant is exactly 0; the
// determinant goes to *det when not null.
template <int N, typename T>
Matrix<N, T> InverseWithDeterminant(const Matrix<N, T>& m, T* det);
// True when every pair of distinct columns has a dot product within
// `tolerance` of 0 and every column a squared length within `tolerance` of 1.
template <int N, typename T>
bool MatrixAlmostOrthogonal(const Matrix<N, T>& m, T tolerance);

// The rotation matrix of q, built from the squares of its components: a
// quaternion of length L gives L² times a rotation matrix.
template <typename T>
Matrix<3, T> RotationMatrixNH(const Rotation<T>& q);
// RotationMatrixNH(q) as the linear part of a homogeneous transform.
template <typename T>
Matrix<4, T> RotationMatrixH(const Rotation<T>& q);
// The inverse of a rigid transform (orthonormal linear part; not tested).
template <typename T>
Matrix<4, T> OrthoInverseH(const Matrix<4, T>& m);
// A view transform taking `eye` to the origin and `dir` to -z. A zero `dir`,
// or one parallel to `up`, gives zero rows for the side and up axes.
template <typename T>
Matrix<4, T> LookAtMatrixFromDir(const Point<3, T>& eye, const Vector<3, T>& dir,
                                 const Vector<3, T>& up);
template <typename T>
Matrix<4, T> LookAtMatrixFromCenter(const Point<3, T>& eye, const Point<3, T>& center,
                                    const Vector<3, T>& up);
template <typename T>
Matrix<4, T> OrthographicMatrixFromFrustum(T left, T right, T bottom, T top, T near, T far);
template <typename T>
Matrix<4, T> PerspectiveMatrixFromFrustum(T left, T right, T bottom, T top, T near, T far);
template <typename T>
Matrix<4, T> PerspectiveMatrixFromInfiniteFrustum(T left, T right, T bottom, T top, T near,
                                                  T epsilon);
template <typename T>
Matrix<4, T> PerspectiveMatrixFromView(const Angle<T>& fovy, T aspect, T near, T far);
// The inverse of a matrix made by PerspectiveMatrixFromFrustum; reads only
// the elements such a matrix sets.
template <typename T>
Matrix<4, T> PerspectiveMatrixInverse(const Matrix<4, T>& m);
// Blends two affine transforms by parts: translation and scale linearly, the
// rotation by Slerp. t <= 1e-8 gives m0, t >= 1 gives m1. Shear is dropped.
template <typename T>
Matrix<4, T> Interpolate(const Matrix<4, T>& m0, const Matrix<4, T>& m1, float t);
// Lengths of the three columns of the linear part.
template <typename T>
Vector<3, T> GetScaleVector(const Matrix<4, T>& m);
// The linear part with each column divided by its length; columns must not
// be zero.
template <typename T>
Matrix<3, T> GetRotationMatrix(const Matrix<4, T>& m);

namespace internal {
template <typename T>
Vector<3, T> MultiplyMatrixAndVector(const Matrix<3, T>& m, const Vector<3, T>& v) {
  return m * v;
}
}  // namespace internal

}  // namespace math
}  // namespace lumen

#endif  // GEO_RENDER_LUMEN_MATH_MATRIX_UTILS_H_
