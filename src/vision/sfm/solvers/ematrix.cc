#include "vision/sfm/solvers/ematrix.h"

#include "Eigen/Core"
#include "Eigen/Eigenvalues"
#include "Eigen/LU"
#include "Eigen/SVD"

namespace vision {
namespace sfm {
namespace {

// Polynomials in x, y, z as coefficient vectors. Degree 1: (x, y, z, 1).
// Degree 2: (x², xy, xz, x, y², yz, y, z², z, 1). Degree 3: the ten cubic
// monomials (x³, x²y, xy², y³, x²z, xyz, y²z, xz², yz², z³) then the basis
// (x², xy, y², xz, yz, z², x, y, z, 1) of the action matrix.
struct Exponents {
  int x, y, z;
};
constexpr Exponents kDegree1[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
constexpr Exponents kDegree2[10] = {{2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 2, 0},
                                    {0, 1, 1}, {0, 1, 0}, {0, 0, 2}, {0, 0, 1}, {0, 0, 0}};
constexpr Exponents kDegree3[20] = {
    {3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1},
    {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1},
    {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};

template <size_t N>
constexpr int IndexOf(const Exponents (&table)[N], int x, int y, int z) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].x == x && table[i].y == y && table[i].z == z) return static_cast<int>(i);
  }
  return -1;
}

// Where the product of two monomials lands, computed once at compile time.
template <size_t NA, size_t NB, size_t NC>
struct ProductTable {
  int index[NA][NB] = {};
  constexpr ProductTable(const Exponents (&a)[NA], const Exponents (&b)[NB],
                         const Exponents (&c)[NC]) {
    for (size_t i = 0; i < NA; ++i) {
      for (size_t j = 0; j < NB; ++j) {
        index[i][j] = IndexOf(c, a[i].x + b[j].x, a[i].y + b[j].y, a[i].z + b[j].z);
      }
    }
  }
};
constexpr ProductTable<4, 4, 10> kProduct11(kDegree1, kDegree1, kDegree2);
constexpr ProductTable<10, 4, 20> kProduct21(kDegree2, kDegree1, kDegree3);

// out += scale·a·b for degree-1 a, b (a degree-2 result).
void PolyMult1x1(const double* a, const double* b, double scale, double* out) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[kProduct11.index[i][j]] += scale * a[i] * b[j];
  }
}

// out += scale·a·b for degree-2 a and degree-1 b (a degree-3 result).
void PolyMult2x1(const double* a, const double* b, double scale, double* out) {
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 4; ++j) out[kProduct21.index[i][j]] += scale * a[i] * b[j];
  }
}

}  // namespace

int EMatrix5Point(const double* points1, const double* points2, double* ematrices) {
  // Row i holds x1[c]·x2[r] at r + 3c, so a null vector read column-major is
  // an E with x2ᵀ·E·x1 = 0.
  Eigen::Matrix<double, 5, 9> constraints;
  for (int i = 0; i < 5; ++i) {
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) constraints(i, r + 3 * c) = points1[3 * i + c] * points2[3 * i + r];
    }
  }
  const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(constraints);
  if (lu.rank() != 5) return 0;
  const Eigen::Matrix<double, 9, 4> basis = lu.kernel();

  // E(x, y, z) = x·N0 + y·N1 + z·N2 + N3: element (r, c) is the degree-1
  // polynomial e[r + 3c]. The polynomial algebra works on plain arrays,
  // which keeps this function small enough for the sanitizers' compilers.
  double e[9][4];
  for (int k = 0; k < 9; ++k) {
    for (int m = 0; m < 4; ++m) e[k][m] = basis(k, m);
  }
  auto E = [&e](int r, int c) -> const double* { return e[r + 3 * c]; };

  double eet[3][3][10] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) PolyMult1x1(E(i, k), E(j, k), 1.0, eet[i][j]);
    }
  }
  double trace[10];
  for (int m = 0; m < 10; ++m) trace[m] = eet[0][0][m] + eet[1][1][m] + eet[2][2][m];

  // Nine equations 2·(E·Eᵀ·E)_ij − tr(E·Eᵀ)·E_ij = 0 and det E = 0.
  double equations[10][20] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double* row = equations[3 * i + j];
      PolyMult2x1(trace, E(i, j), -1.0, row);
      for (int k = 0; k < 3; ++k) PolyMult2x1(eet[i][k], E(k, j), 2.0, row);
    }
  }
  const int cofactor[3][4] = {{1, 2, 2, 1}, {2, 0, 0, 2}, {0, 1, 1, 0}};
  for (int c = 0; c < 3; ++c) {
    // E(0, c) times the cofactor E(1, a)·E(2, b) − E(1, b)·E(2, a).
    double minor[10] = {};
    PolyMult1x1(E(1, cofactor[c][0]), E(2, cofactor[c][1]), 1.0, minor);
    PolyMult1x1(E(1, cofactor[c][2]), E(2, cofactor[c][3]), -1.0, minor);
    PolyMult2x1(minor, E(0, c), 1.0, equations[9]);
  }
  const Eigen::Map<const Eigen::Matrix<double, 10, 20, Eigen::RowMajor>> system(&equations[0][0]);

  // Runtime sizes with fixed capacity: stack storage as with fixed sizes,
  // without unrolling every 10x10 loop (which costs minutes of compile time
  // under the sanitizers and nothing at run time).
  using Matrix10d = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 10, 10>;
  const Matrix10d g = Eigen::FullPivLU<Matrix10d>(Matrix10d(system.leftCols<10>()))
                          .solve(Matrix10d(system.rightCols<10>()));

  // Multiplication by x on the basis b, M·b = -x·b: x times the first six
  // basis monomials are cubic (rows of G), the last four stay in the basis.
  Matrix10d action = Matrix10d::Zero(10, 10);
  const int cubic_rows[6] = {0, 1, 2, 4, 5, 7};
  for (int i = 0; i < 6; ++i) action.row(i) = g.row(cubic_rows[i]);
  action(6, 0) = -1.0;
  action(7, 1) = -1.0;
  action(8, 3) = -1.0;
  action(9, 6) = -1.0;

  const Eigen::EigenSolver<Matrix10d> eigen(action, true);
  const auto& values = eigen.eigenvalues();
  const auto& vectors = eigen.eigenvectors();
  int count = 0;
  for (int i = 0; i < 10; ++i) {
    if (values(i).imag() != 0.0) continue;
    const Eigen::Vector4d xyz1(vectors(6, i).real(), vectors(7, i).real(), vectors(8, i).real(),
                               vectors(9, i).real());
    Eigen::Map<Eigen::Matrix<double, 9, 1>>{ematrices + 9 * count} = basis * xyz1;
    ++count;
  }
  return count;
}

bool DecomposeEMatrix(const double* ematrix, double* translation, double* rotation1,
                      double* rotation2) {
  const Eigen::Map<const Eigen::Matrix3d> e(ematrix);
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& u = svd.matrixU();
  const Eigen::Matrix3d& v = svd.matrixV();
  Eigen::Matrix3d w;
  w << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  Eigen::Matrix3d r1 = u * w * v.transpose();
  Eigen::Matrix3d r2 = u * w.transpose() * v.transpose();
  if (r1.determinant() < 0.0) r1 = -r1;
  if (r2.determinant() < 0.0) r2 = -r2;
  Eigen::Map<Eigen::Matrix3d>{rotation1} = r1;
  Eigen::Map<Eigen::Matrix3d>{rotation2} = r2;
  Eigen::Map<Eigen::Vector3d>{translation} = u.col(2);
  return true;
}

}  // namespace sfm
}  // namespace vision
