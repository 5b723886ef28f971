#include "vision/sfm/solvers/ematrix.h"

#include <array>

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
using Poly1 = Eigen::Matrix<double, 4, 1>;
using Poly2 = Eigen::Matrix<double, 10, 1>;
using Poly3 = Eigen::Matrix<double, 20, 1>;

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

Poly2 PolyMult1x1(const Poly1& a, const Poly1& b) {
  Poly2 c = Poly2::Zero();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) c(kProduct11.index[i][j]) += a(i) * b(j);
  }
  return c;
}

Poly3 PolyMult2x1(const Poly2& a, const Poly1& b) {
  Poly3 c = Poly3::Zero();
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 4; ++j) c(kProduct21.index[i][j]) += a(i) * b(j);
  }
  return c;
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

  // E(x, y, z) = x·N0 + y·N1 + z·N2 + N3, element by element.
  std::array<Poly1, 9> e;
  for (int k = 0; k < 9; ++k) e[k] = basis.row(k).transpose();
  auto E = [&e](int r, int c) -> const Poly1& { return e[r + 3 * c]; };

  Poly2 eet[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      eet[i][j] = PolyMult1x1(E(i, 0), E(j, 0)) + PolyMult1x1(E(i, 1), E(j, 1)) +
                  PolyMult1x1(E(i, 2), E(j, 2));
    }
  }
  const Poly2 trace = eet[0][0] + eet[1][1] + eet[2][2];

  Eigen::Matrix<double, 10, 20> equations;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Poly3 eq = -PolyMult2x1(trace, E(i, j));
      for (int k = 0; k < 3; ++k) eq += 2.0 * PolyMult2x1(eet[i][k], E(k, j));
      equations.row(3 * i + j) = eq.transpose();
    }
  }
  const Poly3 det = PolyMult2x1(PolyMult1x1(E(1, 1), E(2, 2)) - PolyMult1x1(E(1, 2), E(2, 1)), E(0, 0)) +
                    PolyMult2x1(PolyMult1x1(E(1, 2), E(2, 0)) - PolyMult1x1(E(1, 0), E(2, 2)), E(0, 1)) +
                    PolyMult2x1(PolyMult1x1(E(1, 0), E(2, 1)) - PolyMult1x1(E(1, 1), E(2, 0)), E(0, 2));
  equations.row(9) = det.transpose();

  using Matrix10d = Eigen::Matrix<double, 10, 10>;
  const Matrix10d g = Eigen::FullPivLU<Matrix10d>(equations.leftCols<10>())
                          .solve(Matrix10d(equations.rightCols<10>()));

  // Multiplication by x on the basis b, M·b = -x·b: x times the first six
  // basis monomials are cubic (rows of G), the last four stay in the basis.
  Matrix10d action = Matrix10d::Zero();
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
