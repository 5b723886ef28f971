/*
 * Fits a homography to point pairs as the null vector of a linear system with two rows per pair.
 * HomographyFrom2DPoints centres and scales the points, lifts them to homogeneous form, passes
 * them to HomographyFromNPoints and maps the result back. Four pairs go through an LU kernel, more
 * through an SVD, and in both cases the rank tells whether the solution is unique.
 */
#include "vision/sfm/solvers/homography.h"

#include "Eigen/Core"
#include "Eigen/LU"
#include "Eigen/SVD"
#include "absl/container/inlined_vector.h"
#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

// The two rows of pair (p, w), indexed by the column-major position of H:
// w2·(H·p)_1 − w1·(H·p)_2 = 0 and w2·(H·p)_0 − w0·(H·p)_2 = 0.
template <typename Rows>
void FillRows(const double* p, const double* w, int pair, Rows* a) {
  // The third cross product equation follows from these two when w2 is not 0. Zeros are written
  // explicitly because the callers pass an uninitialised matrix.
  for (int c = 0; c < 3; ++c) {
    (*a)(2 * pair, 3 * c + 0) = 0.0;
    (*a)(2 * pair, 3 * c + 1) = p[c] * w[2];
    (*a)(2 * pair, 3 * c + 2) = -p[c] * w[1];
    (*a)(2 * pair + 1, 3 * c + 0) = p[c] * w[2];
    (*a)(2 * pair + 1, 3 * c + 1) = 0.0;
    (*a)(2 * pair + 1, 3 * c + 2) = -p[c] * w[0];
  }
}

void Normalization(int n, const double* points, Eigen::Vector2d* centroid, double* scale) {
  const Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic>> p(points, 2, n);
  *centroid = p.rowwise().mean();
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += (p.col(i) - *centroid).norm();
  *scale = sum / n;
}

}  // namespace

bool HomographyFromNPoints(int n, const double* x1, const double* x2, double* hmatrix) {
  CHECK(x1 != nullptr);
  CHECK(x2 != nullptr);
  CHECK(hmatrix != nullptr);
  CHECK_GE(n, 4) << "Require 4+ points, but only " << n << " are given.";
  Eigen::Map<Eigen::Matrix<double, 9, 1>> h(hmatrix);
  if (n == 4) {
    Eigen::Matrix<double, 8, 9> a;
    for (int i = 0; i < 4; ++i) FillRows(x1 + 3 * i, x2 + 3 * i, i, &a);
    const Eigen::FullPivLU<Eigen::Matrix<double, 8, 9>> lu(a);
    // Eight rows and nine columns leave at least one null vector, so there is a column to write
    // even when the rank is too low.
    h = lu.kernel().col(0);
    return lu.rank() == 8;
  }
  Eigen::Matrix<double, Eigen::Dynamic, 9> a(2 * n, 9);
  for (int i = 0; i < n; ++i) FillRows(x1 + 3 * i, x2 + 3 * i, i, &a);
  const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 9>> svd(a, Eigen::ComputeFullV);
  // Singular values are in descending order, so the last column of V minimises |a·h| over unit
  // vectors.
  h = svd.matrixV().col(8);
  // Rounding leaves every singular value of a degenerate system non-zero, so
  // the rank is judged against the decomposition's relative threshold.
  return svd.rank() > 7;
}

bool HomographyFrom2DPoints(int n, const double* x1, const double* x2, double* homography) {
  Eigen::Vector2d c1, c2;
  CHECK_GE(n, 4) << "Require 4+ points, but only " << n << " are given.";
  double l1, l2;
  Normalization(n, x1, &c1, &l1);
  Normalization(n, x2, &c2, &l2);
  // Four points per RANSAC sample fit on the stack.
  absl::InlinedVector<double, 12> h1(3 * n), h2(3 * n);
  // A zero scale in either set would divide by zero, so then both sets are passed on unnormalised.
  if (l1 != 0.0 && l2 != 0.0) {
    for (int i = 0; i < n; ++i) {
      h1[3 * i] = (x1[2 * i] - c1.x()) / l1;
      h1[3 * i + 1] = (x1[2 * i + 1] - c1.y()) / l1;
      h1[3 * i + 2] = 1.0;
      h2[3 * i] = (x2[2 * i] - c2.x()) / l2;
      h2[3 * i + 1] = (x2[2 * i + 1] - c2.y()) / l2;
      h2[3 * i + 2] = 1.0;
    }
    const bool ok = HomographyFromNPoints(n, h1.data(), h2.data(), homography);
    Eigen::Map<Eigen::Matrix3d> h(homography);
    Eigen::Matrix3d t1, k2;
    // t1 is the first normalisation multiplied by l1, which a homography's free scale allows. k2
    // undoes the second: with l2 = 2 and c2.x = 10, a normalised 3 returns to 16.
    t1 << 1, 0, -c1.x(), 0, 1, -c1.y(), 0, 0, l1;
    k2 << l2, 0, c2.x(), 0, l2, c2.y(), 0, 0, 1;
    // h appears on both sides; Eigen evaluates the product into a temporary first, so noalias()
    // must not be added.
    h = k2 * h * t1;
    return ok;
  }
  for (int i = 0; i < n; ++i) {
    h1[3 * i] = x1[2 * i];
    h1[3 * i + 1] = x1[2 * i + 1];
    h1[3 * i + 2] = 1.0;
    h2[3 * i] = x2[2 * i];
    h2[3 * i + 1] = x2[2 * i + 1];
    h2[3 * i + 2] = 1.0;
  }
  return HomographyFromNPoints(n, h1.data(), h2.data(), homography);
}

}  // namespace sfm
}  // namespace vision
