/*
 * Checks the matrix functions for sizes 2 to 4 in float and double, and the 4×4 transforms. The
 * table-driven tests get their matrices through CasesFor and FromArray and compare within
 * tolerances that depend on the scalar type. The transform tests build their inputs by hand and
 * look at where chosen points land, at closed-form elements, or at agreement with the general
 * inverse. Exact equality is kept for results that should carry no rounding, such as the identity
 * and zero fallbacks.
 */
#include "geo/render/lumen/math/matrix_utils.h"

#include <cmath>
#include <type_traits>

#include "geo/render/lumen/math/test_cases.h"
#include "gtest/gtest.h"

namespace lumen {
namespace math {
namespace {

template <int N, typename T>
Matrix<N, T> FromArray(const double* v) {
  Matrix<N, T> m;
  for (int i = 0; i < N * N; ++i) m.Data()[i] = static_cast<T>(v[i]);
  return m;
}

template <int N, typename T>
void ExpectMatrixNear(const Matrix<N, T>& got, const Matrix<N, T>& want, double tol) {
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) EXPECT_NEAR(got(r, c), want(r, c), tol) << "(" << r << "," << c << ")";
}

template <int N>
const auto& CasesFor() {
  // The tables may differ in type while the function has one deduced return type. The if constexpr
  // discards the branches for other sizes, so only the chosen table takes part in the deduction.
  if constexpr (N == 2) {
    return testing::kMatrix2Cases;
  } else if constexpr (N == 3) {
    return testing::kMatrix3Cases;
  } else {
    return testing::kMatrix4Cases;
  }
}

template <typename P>
class MatrixUtilsTest : public ::testing::Test {};
// A typed test receives a single type, so the matrix size and the scalar are packed into one here
// and unpacked at the top of the test body.
template <int N, typename T>
struct Param {
  static constexpr int kN = N;
  using Scalar = T;
};
using Params = ::testing::Types<Param<2, float>, Param<3, float>, Param<4, float>,
                                Param<2, double>, Param<3, double>, Param<4, double>>;
TYPED_TEST_SUITE(MatrixUtilsTest, Params);

// Expected determinants and inverses from numpy.linalg (make_test_expectations.py).
TYPED_TEST(MatrixUtilsTest, DeterminantAndInverseAgreeWithNumpy) {
  constexpr int N = TypeParam::kN;
  using T = typename TypeParam::Scalar;
  const double rel = std::is_same<T, float>::value ? 1e-4 : 1e-11;
  for (const auto& c : CasesFor<N>()) {
    const Matrix<N, T> m = FromArray<N, T>(c.m);
    // The error bound grows with the determinant but has a floor: in float a determinant of 200
    // may be off by 1e-4 · 200 · 50 = 1, and one of 0.01 still by 5e-3.
    const double scale = std::max(1.0, std::abs(c.determinant));
    EXPECT_NEAR(Determinant(m), c.determinant, rel * scale * 50);
    T det = -1;
    const Matrix<N, T> inv = InverseWithDeterminant(m, &det);
    EXPECT_NEAR(det, c.determinant, rel * scale * 50);
    double inv_scale = 1;
    for (double v : c.inverse) inv_scale = std::max(inv_scale, std::abs(v));
    ExpectMatrixNear(inv, FromArray<N, T>(c.inverse), rel * inv_scale * 50);
    // A null determinant pointer gives the same matrix.
    EXPECT_EQ((InverseWithDeterminant<N, T>(m, nullptr)), inv);
  }
}

TYPED_TEST(MatrixUtilsTest, AdjugateTimesMatrixIsDeterminantTimesIdentity) {
  constexpr int N = TypeParam::kN;
  using T = typename TypeParam::Scalar;
  const double rel = std::is_same<T, float>::value ? 1e-4 : 1e-11;
  for (const auto& c : CasesFor<N>()) {
    const Matrix<N, T> m = FromArray<N, T>(c.m);
    T det = 0;
    const Matrix<N, T> adj = AdjugateWithDeterminant(m, &det);
    ExpectMatrixNear(adj, CofactorMatrix(m).Transpose(), rel * 500);
    EXPECT_NEAR(det, Determinant(m), rel * std::max<double>(1, std::abs(det)) * 50);
    // The adjugate identity holds on both sides and needs no division by the determinant, so it
    // would also hold for a singular matrix.
    ExpectMatrixNear(adj * m, Matrix<N, T>::Identity() * det, rel * 500);
    ExpectMatrixNear(m * adj, Matrix<N, T>::Identity() * det, rel * 500);
  }
}

TYPED_TEST(MatrixUtilsTest, SingularMatrixHasZeroInverse) {
  constexpr int N = TypeParam::kN;
  using T = typename TypeParam::Scalar;
  Matrix<N, T> m;
  for (int c = 0; c < N; ++c) {
    m(0, c) = c + 1;
    // For N = 2 the rows are (1, 2) and (3, 6), so the determinant is 1·6 - 2·3 = 0 without
    // rounding. That matters because the zero inverse is returned only for a determinant of
    // exactly 0.
    m(N - 1, c) = 3 * (c + 1);  // proportional to row 0
  }
  T det = 7;
  EXPECT_EQ(InverseWithDeterminant(m, &det), (Matrix<N, T>::Zero()));
  EXPECT_EQ(det, 0);
  EXPECT_EQ((InverseWithDeterminant<N, T>(m, nullptr)), (Matrix<N, T>::Zero()));
}

TEST(MatrixUtilsTest, CofactorMatrixOf2x2) {
  // The signed minors stay in place: the minor of the element 2 is 3 and its sign is negative,
  // giving -3 at (0, 1). The adjugate would be (4, -2, -3, 1).
  EXPECT_EQ(CofactorMatrix(Matrix<2, double>(1, 2, 3, 4)), (Matrix<2, double>(4, -3, -2, 1)));
}

TEST(MatrixUtilsTest, AlmostOrthogonalTestsColumnsAndSquaredLengths) {
  EXPECT_TRUE(MatrixAlmostOrthogonal(Matrix<4, double>::Identity(), 0.0));
  // Columns (1, 0) and (-1, 0).
  EXPECT_FALSE(MatrixAlmostOrthogonal(Matrix<2, double>(1, -1, 0, 0), 0.001));
  // First column of length 1.05, squared 1.1025.
  const Matrix<3, double> m(1.05, 0, 0, 0, 1, 0, 0, 0, 1);
  // The squared length misses 1 by 0.1025, which lies between the two tolerances. A test on the
  // plain length would miss by only 0.05 and accept both.
  EXPECT_FALSE(MatrixAlmostOrthogonal(m, 0.1));
  EXPECT_TRUE(MatrixAlmostOrthogonal(m, 0.11));
  // Rows orthonormal would not do: the columns are what count.
  const Matrix<2, float> rows_only(0.6f, 0.8f, 0.6f, 0.8f);
  EXPECT_FALSE(MatrixAlmostOrthogonal(rows_only, 0.01f));
  Rotation<float> r;
  r.SetAxisAndAngle(Vector<3, float>(1, 2, 3), Angle<float>::FromRadians(0.8f));
  EXPECT_TRUE(MatrixAlmostOrthogonal(RotationMatrixNH(r), 1e-5f));
}

TEST(MatrixUtilsTest, RotationMatrixOfUnnormalisedQuaternionScalesBySquaredLength) {
  // The half angle is 0.3 and the length 2, so the matrix is a turn of 0.6 about z multiplied by
  // 2² = 4.
  const auto q = Rotation<double>::FromQuaternion(Vector<4, double>(0, 0, 2 * std::sin(0.3), 2 * std::cos(0.3)));
  const Matrix<3, double> m = RotationMatrixNH(q);
  EXPECT_NEAR(m(0, 0), 4 * std::cos(0.6), 1e-12);
  EXPECT_NEAR(m(1, 0), 4 * std::sin(0.6), 1e-12);
  EXPECT_NEAR(m(2, 2), 4, 1e-12);
  EXPECT_EQ(RotationMatrixH(Rotation<float>()), (Matrix<4, float>::Identity()));
  const Matrix<4, double> h = RotationMatrixH(q);
  EXPECT_EQ(h(3, 3), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h(i, 3), 0);
    EXPECT_EQ(h(3, i), 0);
  }
}

TEST(MatrixUtilsTest, OrthoInverseUndoesARigidTransform) {
  Rotation<double> r;
  r.SetAxisAndAngle(Vector<3, double>(-1, 0.5, 2), Angle<double>::FromRadians(2.2));
  Matrix<4, double> m = RotationMatrixH(r);
  m(0, 3) = 4;
  m(1, 3) = -1;
  m(2, 3) = 0.5;
  m(3, 0) = 9;  // ignored
  Matrix<4, double> clean = m;
  clean(3, 0) = 0;
  // The stray 9 in the bottom row must not reach the result, so the inverse of m is checked
  // against the same transform with a proper bottom row.
  ExpectMatrixNear(OrthoInverseH(m) * clean, Matrix<4, double>::Identity(), 1e-12);
  ExpectMatrixNear(OrthoInverseH(m), InverseWithDeterminant<4, double>(clean, nullptr), 1e-12);
}

TEST(MatrixUtilsTest, LookAtMapsEyeToOriginAndViewDirectionToMinusZ) {
  const Point<3, double> eye(1, 2, 3);
  const Vector<3, double> dir(2, -1, 0.5);
  const Vector<3, double> up(0, 1, 0);
  const Matrix<4, double> m = LookAtMatrixFromDir(eye, dir, up);
  const auto o = m * Vector<4, double>(1, 2, 3, 1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(o[i], 0, 1e-12);
  const Vector<3, double> ahead = Normalized(dir);
  const auto f = m * Vector<4, double>(1 + ahead[0], 2 + ahead[1], 3 + ahead[2], 1);
  EXPECT_NEAR(f[0], 0, 1e-12);
  EXPECT_NEAR(f[1], 0, 1e-12);
  EXPECT_NEAR(f[2], -1, 1e-12);
  EXPECT_NEAR(f[3], 1, 1e-12);
  // Up stays in the upper half of the view.
  const auto u = m * Vector<4, double>(1, 3, 3, 1);
  // Only the sign is tested: dir is not perpendicular to up, so part of up falls along the view
  // axis and u[1] is less than 1.
  EXPECT_GT(u[1], 0);
  ExpectMatrixNear(LookAtMatrixFromCenter(eye, Point<3, double>(3, 1, 3.5), up), m, 1e-12);
  // A view direction along up leaves the side and up rows zero.
  const Matrix<4, float> d = LookAtMatrixFromDir(Point<3, float>(0, 0, 0), Vector<3, float>(0, 2, 0),
                                                 Vector<3, float>(0, 1, 0));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(d(0, c), 0);
    EXPECT_EQ(d(1, c), 0);
  }
}

TEST(MatrixUtilsTest, PerspectiveFrustumAndItsInverse) {
  const Matrix<4, double> p = PerspectiveMatrixFromFrustum<double>(-2, 3, -1, 4, 0.5, 10);
  // With width 5, height 5 and depth 9.5, the elements are 2·0.5/5 = 0.2 on the diagonal, the
  // offsets (3-2)/5 = 0.2 and (4-1)/5 = 0.6, then -(10+0.5)/9.5 = -21/19 and -2·10·0.5/9.5 =
  // -20/19.
  const Matrix<4, double> want(0.2, 0, 0.2, 0, 0, 0.2, 0.6, 0, 0, 0, -21.0 / 19, -20.0 / 19, 0, 0,
                               -1, 0);
  ExpectMatrixNear(p, want, 1e-15);
  ExpectMatrixNear(p * PerspectiveMatrixInverse(p), Matrix<4, double>::Identity(), 1e-14);
  ExpectMatrixNear(PerspectiveMatrixInverse(p), InverseWithDeterminant<4, double>(p, nullptr), 1e-12);
  // The near plane maps to depth -1 and the far plane to +1.
  const auto near = p * Vector<4, double>(0, 0, -0.5, 1);
  const auto far = p * Vector<4, double>(0, 0, -10, 1);
  // At z = -0.5 row 2 gives 10.5/19 - 20/19 = -0.5 and row 3 gives 0.5, so the quotient is -1. At
  // z = -10 both rows give 10.
  EXPECT_NEAR(near[2] / near[3], -1, 1e-12);
  EXPECT_NEAR(far[2] / far[3], 1, 1e-12);

  const Matrix<4, float> v = PerspectiveMatrixFromView(Angle<float>::FromDegrees(90), 2.0f, 1.0f, 100.0f);
  ExpectMatrixNear(v, PerspectiveMatrixFromFrustum(-2.0f, 2.0f, -1.0f, 1.0f, 1.0f, 100.0f), 1e-6);

  const Matrix<4, double> inf = PerspectiveMatrixFromInfiniteFrustum<double>(-2, 3, -1, 4, 0.5, 0.01);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(inf(0, c), p(0, c));
    EXPECT_EQ(inf(1, c), p(1, c));
  }
  // These two elements replace the far-plane terms: -0.99 and -0.995. For a point receding along
  // -z the depth quotient tends to 0.99, so epsilon keeps it just below 1.
  EXPECT_DOUBLE_EQ(inf(2, 2), 0.01 - 1);
  EXPECT_DOUBLE_EQ(inf(2, 3), (0.01 - 2) * 0.5);
  EXPECT_EQ(inf(3, 2), -1);
}

TEST(MatrixUtilsTest, OrthographicMapsTheBoxOntoTheUnitCube) {
  const Matrix<4, double> o = OrthographicMatrixFromFrustum<double>(-2, 3, -1, 4, 0.5, 10);
  // The view looks along -z, so the near plane at distance 0.5 is z = -0.5, and the two opposite
  // corners of the box fix scale and offset on the three axes.
  const auto lo = o * Vector<4, double>(-2, -1, -0.5, 1);
  const auto hi = o * Vector<4, double>(3, 4, -10, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(lo[i], -1, 1e-12) << i;
    EXPECT_NEAR(hi[i], 1, 1e-12) << i;
  }
}

TEST(MatrixUtilsTest, InvalidProjectionParametersGiveTheIdentity) {
  const Matrix<4, double> id = Matrix<4, double>::Identity();
  EXPECT_EQ(OrthographicMatrixFromFrustum<double>(1, 1, 0, 1, 0, 1), id);
  EXPECT_EQ(OrthographicMatrixFromFrustum<double>(0, 1, 0, 1, 2, 2), id);
  EXPECT_EQ(PerspectiveMatrixFromFrustum<double>(-1, 1, -1, 1, 0, 10), id);
  EXPECT_EQ(PerspectiveMatrixFromFrustum<double>(-1, 1, -1, 1, 1, -10), id);
  EXPECT_EQ(PerspectiveMatrixFromFrustum<double>(-1, 1, 2, 2, 1, 10), id);
  EXPECT_EQ(PerspectiveMatrixFromInfiniteFrustum<double>(-1, 1, -1, 1, -1, 0), id);
  EXPECT_EQ(PerspectiveMatrixFromView(Angle<double>(), 1.0, 1.0, 10.0), id);
  EXPECT_EQ(PerspectiveMatrixFromView(Angle<double>::FromDegrees(60), 0.0, 1.0, 10.0), id);
  EXPECT_EQ(PerspectiveMatrixFromView(Angle<double>::FromDegrees(60), 1.0, 3.0, 3.0), id);
  // A near plane beyond the far plane is accepted.
  EXPECT_NE(PerspectiveMatrixFromFrustum<double>(-1, 1, -1, 1, 10, 1), id);
}

// Scale is applied first, then rotation, then translation. This order multiplies the columns of
// the rotation by s, which is what GetScaleVector measures; scaling after the rotation would
// multiply its rows instead. The scales must be positive to be read back as column lengths.
template <typename T>
Matrix<4, T> Compose(const Vector<3, T>& t, const Rotation<T>& r, const Vector<3, T>& s) {
  Matrix<4, T> tm = Matrix<4, T>::Identity(), sm = Matrix<4, T>::Identity();
  for (int i = 0; i < 3; ++i) {
    tm(i, 3) = t[i];
    sm(i, i) = s[i];
  }
  return tm * RotationMatrixH(r) * sm;
}

TEST(MatrixUtilsTest, InterpolateBlendsTranslationScaleAndRotation) {
  Rotation<double> r0, r1;
  r0.SetAxisAndAngle(Vector<3, double>(1, 0, 1), Angle<double>::FromRadians(0.4));
  r1.SetAxisAndAngle(Vector<3, double>(0, 1, -1), Angle<double>::FromRadians(1.9));
  const Vector<3, double> t0(1, 2, 3), t1(-3, 0, 5), s0(1, 2, 0.5), s1(3, 1, 1.5);
  Matrix<4, double> m0 = Compose(t0, r0, s0), m1 = Compose(t1, r1, s1);
  EXPECT_EQ(Interpolate(m0, m1, 0.5e-8f), m0);
  EXPECT_EQ(Interpolate(m0, m1, 1.5f), m1);
  EXPECT_EQ(Interpolate(m0, m1, 1.0f), m1);
  // Interpolate takes a float, so the expected value must use the same rounded parameter. 0.3f
  // differs from 0.3 by about 1.2e-8, which over the translation's change of 4 would exceed the
  // 1e-9 tolerance.
  const double t = 0.3f;
  const Matrix<4, double> want =
      Compose(t0 * (1 - t) + t1 * t, Rotation<double>::Slerp(r0, r1, t), s0 * (1 - t) + s1 * t);
  ExpectMatrixNear(Interpolate(m0, m1, 0.3f), want, 1e-9);

  const Vector<3, double> scale = GetScaleVector(m0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(scale[i], s0[i], 1e-12);
  ExpectMatrixNear(GetRotationMatrix(m0), RotationMatrixNH(r0), 1e-12);
}

TEST(MatrixUtilsTest, ProductAndMatrixVector) {
  const Matrix<4, float> a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const Matrix<4, float> b = Matrix<4, float>::Identity() * 2.0f;
  EXPECT_EQ((Matrix<4, float>::Product(a, b)), a * 2.0f);
  const Matrix<3, double> m(0, -1, 0, 1, 0, 0, 0, 0, 1);
  const Vector<3, double> v = internal::MultiplyMatrixAndVector(m, Vector<3, double>(1, 0, 0));
  EXPECT_EQ(v, (Vector<3, double>(0, 1, 0)));
}

}  // namespace
}  // namespace math
}  // namespace lumen
