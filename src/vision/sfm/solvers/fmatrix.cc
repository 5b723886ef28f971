/*
 * Estimates fundamental matrices from point pairs or projection matrices, reads focal lengths back
 * out of them and measures how well a pair fits. The minimal solvers share one route: a linear
 * system from the pairs, its null space as a basis, then polynomial constraints on the basis
 * weights. Compile-time monomial tables drive the polynomial products, and Determinant serves both
 * the pencil cubic and the six-point solver. FMatrix7Point passes its two null vectors to
 * FMatrixSolvePencil, which gets its cubic from FormCubicEquation. Element (r, c) sits at r + 3c
 * throughout, so null vectors map directly onto matrices.
 */
#include "vision/sfm/solvers/fmatrix.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "Eigen/Core"
#include "Eigen/Eigenvalues"
#include "Eigen/LU"
#include "Eigen/SVD"
#include "glog/logging.h"
#include "vision/sfm/numeric/homogeneous_cubic.h"

namespace vision {
namespace sfm {
namespace {

using Matrix3d = Eigen::Matrix3d;

// Polynomials in x, y as coefficient vectors. Degree 1: (x, y, 1).
// Degree 2: (x², xy, y², x, y, 1). Degree 3: (x³, x²y, xy², y³, x², xy, y²,
// x, y, 1).
using Poly1 = Eigen::Vector3d;
using Poly2 = Eigen::Matrix<double, 6, 1>;
using Poly3 = Eigen::Matrix<double, 10, 1>;

struct Exponents {
  int x, y;
};
// The order of these tables must match the coefficient layouts of Poly1, Poly2 and Poly3; the
// solvers below also address those coefficients by fixed index.
constexpr Exponents kDegree1[3] = {{1, 0}, {0, 1}, {0, 0}};
constexpr Exponents kDegree2[6] = {{2, 0}, {1, 1}, {0, 2}, {1, 0}, {0, 1}, {0, 0}};
constexpr Exponents kDegree3[10] = {{3, 0}, {2, 1}, {1, 2}, {0, 3}, {2, 0},
                                    {1, 1}, {0, 2}, {1, 0}, {0, 1}, {0, 0}};

// Linear search, run at compile time for the tables. The -1 for a missing monomial does not reach
// them, because kDegree2 and kDegree3 hold every monomial up to their degree.
template <size_t N>
constexpr int IndexOf(const Exponents (&table)[N], int x, int y) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].x == x && table[i].y == y) return static_cast<int>(i);
  }
  return -1;
}

// Entry [i][j] is the position in c of the product of monomials a[i] and b[j], found by adding
// exponents. In kProduct11, x·y adds (1, 0) and (0, 1) to (1, 1), which is index 1.
template <size_t NA, size_t NB, size_t NC>
struct ProductTable {
  int index[NA][NB] = {};
  constexpr ProductTable(const Exponents (&a)[NA], const Exponents (&b)[NB],
                         const Exponents (&c)[NC]) {
    for (size_t i = 0; i < NA; ++i) {
      for (size_t j = 0; j < NB; ++j) index[i][j] = IndexOf(c, a[i].x + b[j].x, a[i].y + b[j].y);
    }
  }
};
constexpr ProductTable<3, 3, 6> kProduct11(kDegree1, kDegree1, kDegree2);
constexpr ProductTable<6, 3, 10> kProduct21(kDegree2, kDegree1, kDegree3);

Poly2 MultiplyPolynomial1x1(const Poly1& a, const Poly1& b) {
  // The sum must start at zero, since several pairs land on one coefficient: x·y and y·x both add
  // to index 1.
  Poly2 c = Poly2::Zero();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) c(kProduct11.index[i][j]) += a(i) * b(j);
  }
  return c;
}

Poly3 MultiplyPolynomial2x1(const Poly2& a, const Poly1& b) {
  Poly3 c = Poly3::Zero();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 3; ++j) c(kProduct21.index[i][j]) += a(i) * b(j);
  }
  return c;
}

// A 3x3 matrix of degree-1 polynomials, element (r, c) at r + 3c.
struct PolyMatrix {
  Poly1 e[9];
  const Poly1& operator()(int r, int c) const { return e[r + 3 * c]; }
};

// Cofactor expansion along row 0. The minor for f(0, 1) has its two products swapped, which
// carries the minus sign, so the three terms are simply added.
Poly3 Determinant(const PolyMatrix& f) {
  return MultiplyPolynomial2x1(
             MultiplyPolynomial1x1(f(1, 1), f(2, 2)) - MultiplyPolynomial1x1(f(1, 2), f(2, 1)),
             f(0, 0)) +
         MultiplyPolynomial2x1(
             MultiplyPolynomial1x1(f(1, 2), f(2, 0)) - MultiplyPolynomial1x1(f(1, 0), f(2, 2)),
             f(0, 1)) +
         MultiplyPolynomial2x1(
             MultiplyPolynomial1x1(f(1, 0), f(2, 1)) - MultiplyPolynomial1x1(f(1, 1), f(2, 0)),
             f(0, 2));
}

// Centroid and mean distance to it of n (x, y) pairs.
void Normalization(int n, const double* points, Eigen::Vector2d* centroid, double* scale) {
  // The map views the caller's array as one column per point, without copying.
  const Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic>> p(points, 2, n);
  *centroid = p.rowwise().mean();
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += (p.col(i) - *centroid).norm();
  *scale = sum / n;
}

}  // namespace

void FormCubicEquation(const double* f1, const double* f2, double* coefficients) {
  PolyMatrix f;
  // With a zero constant term the entries are homogeneous in x and y, so the determinant has only
  // its four cubic terms, and those are coefficients 0 to 3 of Poly3.
  for (int k = 0; k < 9; ++k) f.e[k] = Poly1(f1[k], f2[k], 0.0);
  const Poly3 det = Determinant(f);
  for (int i = 0; i < 4; ++i) coefficients[i] = det(i);
}

// Roots come as ratios (x : y), so a singular F1 needs no special case: c0 is then 0 and (1 : 0)
// is a root.
int FMatrixSolvePencil(const double* f1, const double* f2, double* fmatrices) {
  double c[4];
  FormCubicEquation(f1, f2, c);
  long double x[3], y[3];
  const int n = RealRootsForHomogeneousCubic(c, x, y);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 9; ++k) {
      // The combination is formed in long double and rounded once, on storing.
      fmatrices[9 * i + k] = static_cast<double>(x[i] * f1[k] + y[i] * f2[k]);
    }
  }
  return n;
}

// Works in centred coordinates: the null space of the 7x9 system gives a pencil, its singular
// members are the candidates, and each is then mapped back to the input frame.
int FMatrix7Point(const double* points1, const double* points2, double* fmatrices) {
  Eigen::Vector2d c1, c2;
  double s1, s2;
  Normalization(7, points1, &c1, &s1);
  Normalization(7, points2, &c2, &s2);
  // A zero mean distance would make the third homogeneous coordinate 0 for the whole set, so
  // coincident points are turned away first.
  if (s1 == 0.0 || s2 == 0.0) {
    VLOG(2) << "Points have the same coordinates.";
    return 0;
  }
  Eigen::Matrix<double, 7, 9> a;
  for (int i = 0; i < 7; ++i) {
    // The scale goes into the third coordinate instead of dividing the other two: (x - cx, y - cy,
    // s) is the same homogeneous point as ((x - cx)/s, (y - cy)/s, 1).
    const Eigen::Vector3d q1(points1[2 * i] - c1.x(), points1[2 * i + 1] - c1.y(), s1);
    const Eigen::Vector3d q2(points2[2 * i] - c2.x(), points2[2 * i + 1] - c2.y(), s2);
    for (int c = 0; c < 3; ++c) {
      // This is the factor of F(r, c) in q2ᵀ·F·q1, so a null vector of the system is F in
      // column-major order.
      for (int r = 0; r < 3; ++r) a(i, r + 3 * c) = q1(c) * q2(r);
    }
  }
  const Eigen::FullPivLU<Eigen::Matrix<double, 7, 9>> lu(a);
  // Must come before the kernel is taken: at a lower rank the kernel has more than two columns and
  // does not fit the 9x2 matrix.
  if (lu.rank() != 7) {
    VLOG(2) << "Points do not give sufficient constraints";
    return 0;
  }
  const Eigen::Matrix<double, 9, 2> kernel = lu.kernel();
  const Eigen::Matrix<double, 9, 1> n1 = kernel.col(0);
  const Eigen::Matrix<double, 9, 1> n2 = kernel.col(1);
  const int n = FMatrixSolvePencil(n1.data(), n2.data(), fmatrices);

  Matrix3d t1, t2;
  // t1 and t2 take (x, y, 1) to the shifted, scale-carrying points used above, so q2ᵀ·F·q1 = 0
  // becomes x2ᵀ·(t2ᵀ·F·t1)·x1 = 0.
  t1 << 1, 0, -c1.x(), 0, 1, -c1.y(), 0, 0, s1;
  t2 << 1, 0, -c2.x(), 0, 1, -c2.y(), 0, 0, s2;
  for (int i = 0; i < n; ++i) {
    Eigen::Map<Matrix3d> f(fmatrices + 9 * i);
    // Stored as a matrix of its own, because f views the output that the next line overwrites.
    const Matrix3d normalized = f / f.cwiseAbs().maxCoeff();
    f = t2.transpose() * normalized * t1;
  }
  return n;
}

// Sums the 9x9 normal matrix, takes the eigenvector of its smallest eigenvalue as F, and drops the
// smallest singular value. The output is written only at the end, so a false return leaves it
// unchanged.
bool FMatrixNPoint(int n, const double* points1, const double* points2, const double* weights,
                   double* fmatrix) {
  if (n <= 7) {
    LOG(WARNING) << "FMatrixNPoint requires at least 8 points";
    return false;
  }
  using Matrix9d = Eigen::Matrix<double, 9, 9>;
  Matrix9d m = Matrix9d::Zero();
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d p1(points1[2 * i], points1[2 * i + 1], 1.0);
    const Eigen::Vector3d p2(points2[2 * i], points2[2 * i + 1], 1.0);
    Eigen::Matrix<double, 9, 1> a;
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) a(r + 3 * c) = p1(c) * p2(r);
    }
    // A weight scales the pair's residual, so it enters the normal matrix squared, and a weight of
    // 0 removes the pair.
    const double w = weights != nullptr ? weights[i] : 1.0;
    // Filling only the lower triangle is enough, as the eigen solver reads no other part.
    m.selfadjointView<Eigen::Lower>().rankUpdate(a, w * w);
  }
  const Eigen::SelfAdjointEigenSolver<Matrix9d> eigen(m);
  const Eigen::Matrix<double, 9, 1>& lambda = eigen.eigenvalues();
  // Eigenvalues are in ascending order, so index 8 is the largest. It is 0 when, for example, the
  // weights are all 0.
  if (lambda(8) < 1e-12) {
    LOG(WARNING) << "Eigen values are too small: " << lambda.transpose();
    return false;
  }
  // If the two smallest eigenvalues nearly coincide, relative to the largest, their eigenvectors
  // can be mixed freely and no single F stands out.
  if (lambda(8) * 1e-12 > lambda(1) - lambda(0)) {
    LOG(WARNING) << "Ambiguous solution. Eigen values are " << lambda.transpose() / lambda(8);
    return false;
  }
  const Eigen::Matrix<double, 9, 1> v = eigen.eigenvectors().col(0);
  const Eigen::Map<const Matrix3d> f(v.data());
  const Eigen::JacobiSVD<Matrix3d> svd(f, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d& sigma = svd.singularValues();
  // Singular values are in descending order, so this scales the largest to 1, keeps the ratio of
  // the second and forces rank 2 with the zero.
  const Eigen::Vector3d rank2(1.0, sigma(1) / sigma(0), 0.0);
  Eigen::Map<Matrix3d>{fmatrix} =
      svd.matrixU() * rank2.asDiagonal() * svd.matrixV().transpose();
  return true;
}

// With E = F·diag(φ, φ, 1), the essential matrix constraint 2·E·Eᵀ·E = trace(E·Eᵀ)·E gives nine
// cubics in x and y that are linear in φ², and det F = 0 gives a tenth. Ten equations over ten
// monomials make an eigenvalue problem in -φ².
int FMatrixCalibratedUncalibrated6Point(const double* points1, const double* points2,
                                        double* fmatrices, double* focal_lengths) {
  Eigen::Matrix<double, 6, 9> a;
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) a(i, r + 3 * c) = points1[3 * i + c] * points2[3 * i + r];
    }
  }
  const Eigen::FullPivLU<Eigen::Matrix<double, 6, 9>> lu(a);
  // Rank 6 is what gives the kernel exactly the three columns that basis holds.
  if (lu.rank() != 6) return 0;
  const Eigen::Matrix<double, 9, 3> basis = lu.kernel();

  // F(x, y) = x·N0 + y·N1 + N2.
  PolyMatrix f;
  // Row k of the basis holds element k of N0, N1 and N2, which are its coefficients of x, y and 1.
  for (int k = 0; k < 9; ++k) f.e[k] = basis.row(k).transpose();

  // E·Eᵀ = F·diag(φ², φ², 1)·Fᵀ = φ²·S + T.
  Poly2 s[3][3], t[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      s[i][j] = MultiplyPolynomial1x1(f(i, 0), f(j, 0)) + MultiplyPolynomial1x1(f(i, 1), f(j, 1));
      t[i][j] = MultiplyPolynomial1x1(f(i, 2), f(j, 2));
    }
  }
  const Poly2 trace_s = s[0][0] + s[1][1] + s[2][2];
  const Poly2 trace_t = t[0][0] + t[1][1] + t[2][2];

  // Runtime sizes with fixed capacity: stack storage as with fixed sizes,
  // without unrolling every 10x10 loop (which costs minutes of compile time
  // under the sanitizers and nothing at run time).
  using Matrix10d = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 10, 10>;
  Matrix10d a_phi(10, 10), b_rest(10, 10);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Both parts of 2·(E·Eᵀ)·F - trace(E·Eᵀ)·F start from the trace term: the factor of φ² goes
      // to a_phi, the rest to b_rest.
      Poly3 with_phi = -MultiplyPolynomial2x1(trace_s, f(i, j));
      Poly3 without_phi = -MultiplyPolynomial2x1(trace_t, f(i, j));
      for (int k = 0; k < 3; ++k) {
        with_phi += 2.0 * MultiplyPolynomial2x1(s[i][k], f(k, j));
        without_phi += 2.0 * MultiplyPolynomial2x1(t[i][k], f(k, j));
      }
      a_phi.row(3 * i + j) = with_phi.transpose();
      b_rest.row(3 * i + j) = without_phi.transpose();
    }
  }
  // det F = 0 does not involve φ. Placed in a_phi with a zero row in b_rest it reads φ²·det F = 0,
  // which is equivalent for non-zero φ.
  a_phi.row(9) = Determinant(f).transpose();
  b_rest.row(9).setZero();

  const Eigen::FullPivLU<Matrix10d> lu_a(a_phi);
  if (lu_a.rank() != 10) return 0;
  // M·m = -φ²·m for the monomial vector m of every solution.
  const Matrix10d m = lu_a.solve(b_rest);
  const Eigen::EigenSolver<Matrix10d> eigen(m, true);
  int count = 0;
  for (int i = 0; i < 10; ++i) {
    const std::complex<double> lambda = eigen.eigenvalues()(i);
    // The eigenvalue is -φ², so it must be real and negative; -4 means a focal length of 2. The
    // bound keeps φ above 1e-3, and the negated comparison also drops NaN.
    if (lambda.imag() != 0.0 || !(lambda.real() < -1e-6)) continue;
    const Eigen::Matrix<double, 10, 1> g = eigen.eigenvectors().col(i).real();
    // The vector must be a monomial vector: x³·1 = x²·x and y³·1 = y²·y.
    if (!(std::abs(g(0) * g(9) - g(4) * g(7)) < 1e-6) ||
        !(std::abs(g(3) * g(9) - g(6) * g(8)) < 1e-6)) {
      continue;
    }
    Eigen::Vector3d xy1;
    // Recovers (x : y : 1) from monomials sharing a factor. Normally that factor is the constant
    // term; if it nearly vanishes, the solution lies far out and (xy², y³, y²) or (x³, x²y, x²)
    // gives the same ratio without dividing by it.
    if (std::abs(g(9)) > 1e-6) {
      xy1 << g(7), g(8), g(9);
    } else if (std::abs(g(3)) > 1e-6) {
      xy1 << g(2), g(3), g(6);
    } else {
      xy1 << g(0), g(1), g(4);
    }
    // Indexing by count, which advances only on acceptance, keeps the outputs packed and the focal
    // lengths aligned with their matrices.
    Eigen::Map<Eigen::Matrix<double, 9, 1>>{fmatrices + 9 * count} = basis * xy1;
    focal_lengths[count] = std::sqrt(-lambda.real());
    ++count;
  }
  return count;
}

// Element (k, i) is the determinant of the two rows of P1 other than i stacked on the two rows of
// P2 other than k. The result is not rescaled.
void FMatrixFromProjectionMatrices(const double* p1, const double* p2, double* fmatrix) {
  const Eigen::Map<const Eigen::Matrix<double, 3, 4>> a(p1);
  const Eigen::Map<const Eigen::Matrix<double, 3, 4>> b(p2);
  Eigen::Map<Matrix3d> f(fmatrix);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      Eigen::Matrix4d rows;
      // Taking the rows cyclically supplies the cofactor sign: i = 1 picks rows 2 and 0, not 0 and
      // 2.
      rows.row(0) = a.row((i + 1) % 3);
      rows.row(1) = a.row((i + 2) % 3);
      rows.row(2) = b.row((k + 1) % 3);
      rows.row(3) = b.row((k + 2) % 3);
      f(k, i) = rows.determinant();
    }
  }
}

// Splits F into p·rᵀ + q·sᵀ by its SVD, writes the Kruppa equations as a linear system in (XY, Y,
// X, 1), and reads the focal lengths from its null vector.
bool FocalLengthsFromFMatrix(const double* fmatrix, double* focal_length1,
                             double* focal_length2) {
  const Eigen::Map<const Matrix3d> f(fmatrix);
  const Eigen::JacobiSVD<Matrix3d> svd(f, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d& sigma = svd.singularValues();
  const double a = std::sqrt(std::abs(sigma(0)));
  const double b = std::sqrt(std::abs(sigma(1)));
  // A zero here means rank below 2; returning also protects the divisions by a and b.
  if (a == 0.0 || b == 0.0) return false;
  const Eigen::Vector3d p = a * svd.matrixU().col(0);
  const Eigen::Vector3d q = b * svd.matrixU().col(1);
  const Eigen::Vector3d r = (sigma(0) / a) * svd.matrixV().col(0);
  const Eigen::Vector3d s = (sigma(1) / b) * svd.matrixV().col(1);
  auto dot2 = [](const Eigen::Vector3d& u, const Eigen::Vector3d& w) {
    return u(0) * w(0) + u(1) * w(1);
  };
  // Each side is (scale·linear + constant) in X = f1² (first image) or
  // Y = f2² (second image).
  const double a1[2] = {dot2(r, r), r(2) * r(2)};
  const double b1[2] = {dot2(r, s), r(2) * s(2)};
  const double c1[2] = {dot2(s, s), s(2) * s(2)};
  const double a2[2] = {dot2(q, q), q(2) * q(2)};
  const double b2[2] = {dot2(p, q), p(2) * q(2)};
  const double c2[2] = {dot2(p, p), p(2) * p(2)};
  // (X·u0 + u1)(Y·w0 + w1) over the monomials (XY, Y, X, 1).
  auto product = [](const double* u, const double* w) {
    return Eigen::RowVector4d(u[0] * w[0], u[1] * w[0], u[0] * w[1], u[1] * w[1]);
  };
  Eigen::Matrix<double, 3, 4> kruppa;
  // The rows state a1·c2 = c1·a2, a1·b2 = -b1·a2 and b1·c2 = -c1·b2, the proportionality a1 : b1 :
  // c1 = a2 : -b2 : c2 with denominators cleared.
  kruppa.row(0) = product(a1, c2) - product(c1, a2);
  kruppa.row(1) = product(a1, b2) + product(b1, a2);
  kruppa.row(2) = product(b1, c2) + product(c1, b2);
  const Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>> lu(kruppa);
  if (lu.rank() != 3) return false;
  const Eigen::Vector4d k = lu.kernel().col(0);
  // k is proportional to (XY, Y, X, 1), so k1/k0 = 1/X and k2/k0 = 1/Y. For focal lengths 2 and 3,
  // k ~ (36, 9, 4, 1) gives 1/4 and 1/9, hence 2 and 3 again.
  if (k(0) == 0.0 || !(k(1) / k(0) > 0.0) || !(k(2) / k(0) > 0.0)) return false;
  *focal_length1 = 1.0 / std::sqrt(k(1) / k(0));
  *focal_length2 = 1.0 / std::sqrt(k(2) / k(0));
  return true;
}

// Squared algebraic residual over the squared normals of both epipolar lines. Rescaling F cancels
// out, so F needs no normalisation.
double FMatrixSquaredSampsonDistance(const double* fmatrix, const double* x1, const double* x2) {
  const Eigen::Map<const Matrix3d> f(fmatrix);
  const Eigen::Vector3d p1(x1[0], x1[1], 1.0);
  const Eigen::Vector3d p2(x2[0], x2[1], 1.0);
  const Eigen::Vector3d l2 = f * p1;
  const Eigen::Vector3d l1 = f.transpose() * p2;
  const double e = p2.dot(l2);
  return e * e / (l2(0) * l2(0) + l2(1) * l2(1) + l1(0) * l1(0) + l1(1) * l1(1));
}

void EvaluateFMatrixPointPair(const double* fmatrix, const double* x1, const double* x2,
                              double* distance1, double* distance2) {
  const Eigen::Map<const Matrix3d> f(fmatrix);
  const Eigen::Vector3d p1(x1[0], x1[1], 1.0);
  const Eigen::Vector3d p2(x2[0], x2[1], 1.0);
  const Eigen::Vector3d l2 = f * p1;
  const Eigen::Vector3d l1 = f.transpose() * p2;
  const double eta1 = l1.head<2>().norm();
  const double eta2 = l2.head<2>().norm();
  // Both products equal x2ᵀ·F·x1 in exact arithmetic and differ only by rounding, so one averaged
  // residual serves both distances.
  const double rho = 0.5 * std::abs(p1.dot(l1) + p2.dot(l2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  *distance1 = eta1 > 0.0 ? rho / eta1 : nan;
  *distance2 = eta2 > 0.0 ? rho / eta2 : nan;
}

}  // namespace sfm
}  // namespace vision
