/*
 * Fits a quadratic to the samples around a pixel and solves for the point where its gradient
 * vanishes. Central differences give the gradient and Hessian, with axes in the order column, row,
 * level; the solver rejects unsuitable shapes or returns an offset in that same order, which is
 * then added to the pixel position. A rejected fit leaves the caller's outputs unwritten.
 */
#include "image/quarrin/image/subpixel_fit.h"

#include "Eigen/LU"

namespace quarrin {
namespace image {

void FitSecondOrder(const ImageBuffer<float>& L, const ImageBuffer<float>& M,
                    const ImageBuffer<float>& U, int col, int row, double* value,
                    Eigen::Vector3d* g, Eigen::Matrix3d* h) {
  const double c = M(row, col);
  *value = c;
  // Differences in single precision, scaling in double: the samples are floats.
  (*g)(0) = static_cast<double>(M(row, col + 1) - M(row, col - 1)) / 2;
  (*g)(1) = static_cast<double>(M(row + 1, col) - M(row - 1, col)) / 2;
  (*g)(2) = static_cast<double>(U(row, col) - L(row, col)) / 2;
  // A sample of 3 between two samples of 1 gives 1 + 1 - 6 = -4; negative curvature means a peak.
  const double dxx = static_cast<double>(M(row, col + 1)) + M(row, col - 1) - 2 * c;
  const double dyy = static_cast<double>(M(row + 1, col)) + M(row - 1, col) - 2 * c;
  const double dss = static_cast<double>(U(row, col)) + L(row, col) - 2 * c;
  // A mixed derivative is a central difference of central differences, and the two halvings make
  // the 0.25.
  const double dxy = 0.25 * static_cast<double>((M(row + 1, col + 1) - M(row + 1, col - 1)) -
                                                (M(row - 1, col + 1) - M(row - 1, col - 1)));
  const double dxs = 0.25 * static_cast<double>((U(row, col + 1) - U(row, col - 1)) -
                                                (L(row, col + 1) - L(row, col - 1)));
  const double dys = 0.25 * static_cast<double>((U(row + 1, col) - U(row - 1, col)) -
                                                (L(row + 1, col) - L(row - 1, col)));
  *h << dxx, dxy, dxs, dxy, dyy, dys, dxs, dys, dss;
}

// At the solution the quadratic term is minus half the linear one, hence the factor 0.5. On one
// axis, g = 1 and h = -2 give offset 0.5 and a gain of 0.25.
bool ComputeSecondOrderExtremum(double value, const Eigen::Vector3d& g, const Eigen::Matrix3d& h,
                                Eigen::Vector3d* offset, double* extremum_value) {
  constexpr double kEps = 2.220446049250313e-16;
  const double dxx = h(0, 0);
  // A spatial saddle, or an edge that is flat along one direction, has no positive 2 x 2
  // determinant and stops here.
  if (dxx * h(1, 1) - h(0, 1) * h(0, 1) <= kEps) return false;
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(h);
  const double det = lu.determinant();
  // The signs must agree across levels too: a diagonal of (-4, -4, 2) passes the spatial test, but
  // its determinant is +32 while dxx is negative. A NaN determinant fails both branches.
  if (!((dxx > kEps && det > kEps) || (dxx < kEps && det < kEps))) return false;
  *offset = lu.solve(-g);
  *extremum_value = value + 0.5 * g.dot(*offset);
  return true;
}

bool SubpixelFit(const ImageBuffer<float>& lower, const ImageBuffer<float>& middle,
                 const ImageBuffer<float>& upper, int col, int row, float* x, float* y,
                 float* level_offset, float* value) {
  double v;
  Eigen::Vector3d g;
  Eigen::Matrix3d h;
  FitSecondOrder(lower, middle, upper, col, row, &v, &g, &h);
  Eigen::Vector3d offset;
  double extremum;
  if (!ComputeSecondOrderExtremum(v, g, h, &offset, &extremum)) return false;
  *x = static_cast<float>(col + offset(0) + 0.5);
  *y = static_cast<float>(row + offset(1) + 0.5);
  *level_offset = static_cast<float>(offset(2));
  *value = static_cast<float>(extremum);
  return true;
}

}  // namespace image
}  // namespace quarrin
