/*
 * Computes camera matrices from three or four pairs of image and world points. With known
 * intrinsics, pixels become unit rays, a quartic yields candidate plane angles, and
 * back-substitution turns them into 3×4 poses. With unknown focal length, four points leave a
 * five-dimensional family of matrices, which polynomial elimination and an eigenvalue problem
 * narrow to candidates of the form diag(f, f, 1)·R. Both paths store matrices column by column, 12
 * doubles apiece, and return the number written; the caller provides room for 4 matrices (three
 * points) or 10 (four points). The polynomial code relies on one shared monomial order, built on
 * first use.
 */
#include "vision/sfm/solvers/absolute_pose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Eigen/Dense"
#include "Eigen/Eigenvalues"
#include "glog/logging.h"
#include "util/math/mathutil.h"
#include "vision/sfm/camera_intrinsics.h"
#include "vision/sfm/utils/projection_matrix.h"

namespace vision {
namespace sfm {

namespace pose_from_three {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Rows e1 = f1, e3 = f1 × f2 normalised, e2 = e3 × e1.
Matrix3d CameraFrame(const Vector3d& f1, const Vector3d& f2) {
  Vector3d e3 = f1.cross(f2);
  const double norm = e3.norm();
  // Parallel rays give a zero cross product. It stays zero here instead of becoming NaN, and the
  // last two rows of the frame are then zero as well.
  if (norm != 0.0) e3 /= norm;
  Matrix3d t;
  // f1 is copied without scaling, so it must have unit length for the result to be a rotation.
  t.row(0) = f1;
  t.row(1) = e3.cross(f1);
  t.row(2) = e3;
  return t;
}

}  // namespace

// Removes the intrinsics from three pixels and scales the results to unit length, which the closed
// form needs because it reads dot products of rays as cosines. With focal length 500 and principal
// point (320, 240), pixel (820, 240) becomes (1, 0, 1) and then about (0.707, 0, 0.707).
void PointsToRays(const double* image_points, const double* focal_length,
                  const double* principal_point, double* rays) {
  // A zero or negative focal length ends the process here; it is not reported as "no solution".
  CHECK_GT(focal_length[0], 0.0);
  CHECK_GT(focal_length[1], 0.0);
  for (int i = 0; i < 3; ++i) {
    Eigen::Map<Vector3d> ray(rays + 3 * i);
    ray << (image_points[2 * i] - principal_point[0]) / focal_length[0],
        (image_points[2 * i + 1] - principal_point[1]) / focal_length[1], 1.0;
    const double squared = ray.squaredNorm();
    if (squared > 0.0) ray /= std::sqrt(squared);
  }
}

// The quartic in cos θ of the plane rotation; writes the admissible roots
// with the matching cot α and returns their number.
int SolvePlaneRotation(const Vector3d& f1, const Vector3d& f2, const Vector3d& f3,
                       const Vector3d& p3, double d12, double* cos_theta, double* cot_alpha,
                       double* b_out) {
  // The rays are unit vectors, so this is the cosine of the angle β between them, and b below is
  // cot β. For cos β = 0.6, 1 / 0.64 − 1 = 0.5625 and b = 0.75, which is 0.6 / 0.8. The square
  // root loses the sign, so an obtuse angle has it put back.
  const double cos_beta = f1.dot(f2);
  double b = std::sqrt(1.0 / (1.0 - cos_beta * cos_beta) - 1.0);
  if (cos_beta < 0.0) b = -b;
  *b_out = b;

  // Just the ratios of the third ray's components enter the quartic, so its length cancels out.
  const double phi1 = f3.x() / f3.z();
  const double phi2 = f3.y() / f3.z();
  // The world frame is built so that the third point lies in its xy plane; z is zero and is not
  // read.
  const double p1 = p3.x();
  const double p2 = p3.y();

  const double p1_2 = p1 * p1, p1_3 = p1_2 * p1, p1_4 = p1_3 * p1;
  const double p2_2 = p2 * p2, p2_3 = p2_2 * p2, p2_4 = p2_3 * p2;
  const double d12_2 = d12 * d12;
  const double b_2 = b * b;
  const double phi1_2 = phi1 * phi1;
  const double phi2_2 = phi2 * phi2;

  // This equals −p2⁴·(φ1² + φ2² + 1), which vanishes only for p2 = 0, when the third world point
  // is on the line through the first two. PoseFromThreeRays rejects collinear points first, and
  // the division by a4 below depends on that.
  const double a4 = -phi2_2 * p2_4 - p2_4 * phi1_2 - p2_4;
  const double a3 =
      2 * p2_3 * d12 * b + 2 * phi2_2 * p2_3 * d12 * b - 2 * phi2 * p2_3 * phi1 * d12;
  const double a2 = -phi2_2 * p2_2 * p1_2 - phi2_2 * p2_2 * d12_2 * b_2 - phi2_2 * p2_2 * d12_2 +
                    phi2_2 * p2_4 + p2_4 * phi1_2 + 2 * p1 * p2_2 * d12 +
                    2 * phi1 * phi2 * p1 * p2_2 * d12 * b - p2_2 * p1_2 * phi1_2 +
                    2 * p1 * p2_2 * phi2_2 * d12 - p2_2 * d12_2 * b_2 - 2 * p1_2 * p2_2;
  const double a1 = 2 * p1_2 * p2 * d12 * b + 2 * phi2 * p2_3 * phi1 * d12 -
                    2 * phi2_2 * p2_3 * d12 * b - 2 * p1 * p2 * d12_2 * b;
  const double a0 = -2 * phi2 * p2_2 * phi1 * p1 * d12 * b + phi2_2 * p2_2 * d12_2 +
                    2 * p1_3 * d12 - p1_2 * d12_2 + phi2_2 * p2_2 * p1_2 - p1_4 -
                    2 * phi2_2 * p2_2 * p1 * d12 + p2_2 * phi1_2 * p1_2 +
                    phi2_2 * p2_2 * d12_2 * b_2;

  long double roots[4];
  // Dividing by a4 makes the leading coefficient one, so the four remaining coefficients describe
  // the quartic.
  const int num_roots = MathUtil::RealRootsForQuartic(a3 / a4, a2 / a4, a1 / a4, a0 / a4, roots);
  int kept = 0;
  for (int i = 0; i < num_roots; ++i) {
    const double c = static_cast<double>(roots[i]);
    // A cosine outside [−1, 1] has no real angle and would make the square root for sin θ in
    // Backsubstitute NaN. Accepted roots are packed at the front, so cos_theta[i] and cot_alpha[i]
    // stay a pair.
    if (c > 1.0 || c < -1.0) continue;
    cos_theta[kept] = c;
    cot_alpha[kept] = (-phi1 * p1 / phi2 - c * p2 + d12 * b) / (-phi1 * c * p2 / phi2 + p1 - d12);
    ++kept;
  }
  return kept;
}

// Turns one pair (θ, α) into a world-to-camera pose [R | −R·C]. The angles place the camera centre
// in the world frame n, whose origin is p1, and q links that frame to the camera frame t.
void Backsubstitute(const Matrix3d& n, const Matrix3d& t, const Vector3d& p1, double cos_theta,
                    double cot_alpha, double d12, double b, double* pose) {
  // α is taken between 0 and π, so its sine is positive and the sign of the cotangent passes to
  // the cosine. For cot α = −0.75, sin α = sqrt(1 / 1.5625) = 0.8 and cos α = −0.6.
  const double sin_alpha = std::sqrt(1.0 / (cot_alpha * cot_alpha + 1.0));
  double cos_alpha = std::sqrt(1.0 - sin_alpha * sin_alpha);
  if (cot_alpha < 0.0) cos_alpha = -cos_alpha;
  // The non-negative root suffices because the caller has arranged the rays so that the third has
  // no positive z in the camera frame.
  const double sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
  // With b = cot β this is sin(α + β) / sin β, so by the sine rule d12·k is the distance from p1
  // to the camera centre.
  const double k = sin_alpha * b + cos_alpha;

  const Vector3d centre =
      p1 + n.transpose() * Vector3d(d12 * cos_alpha * k, d12 * sin_alpha * cos_theta * k,
                                    d12 * sin_alpha * sin_theta * k);
  Matrix3d q;
  q << -cos_alpha, -sin_alpha * cos_theta, -sin_alpha * sin_theta,  //
      sin_alpha, -cos_alpha * cos_theta, -cos_alpha * sin_theta,    //
      0.0, -sin_theta, cos_theta;
  // The inner product maps camera directions to the world through t, qᵀ and nᵀ; the outer
  // transpose reverses it into world to camera.
  const Matrix3d rotation = (n.transpose() * q.transpose() * t).transpose();
  Eigen::Map<Eigen::Matrix<double, 3, 4>> out(pose);
  out.leftCols<3>() = rotation;
  out.col(3) = -rotation * centre;
}

}  // namespace pose_from_three

// Expects three unit rays and three world points, both as packed triples in matching order, and
// writes up to four poses. The rays must already be normalised, as PointsToRays does; their length
// is not checked here.
int PoseFromThreeRays(const double* rays, const double* world_points, double* poses) {
  using Eigen::Matrix3d;
  using Eigen::Vector3d;
  Vector3d f1(rays), f2(rays + 3);
  const Vector3d f3(rays + 6);
  Vector3d p1(world_points), p2(world_points + 3);
  const Vector3d p3(world_points + 6);

  // The norm of this cross product is twice the triangle's area, so the test drops triangles with
  // an area below 0.0005 in squared world units.
  if ((p2 - p1).cross(p3 - p1).squaredNorm() < 1e-6) {
    VLOG(2) << "The three world points are collinear. No solution exists.";
    return 0;
  }
  if ((f2 - f1).cross(f3 - f1).squaredNorm() < 1e-6) {
    VLOG(2) << "The three image points are collinear. No solution exists.";
    return 0;
  }

  Matrix3d t = pose_from_three::CameraFrame(f1, f2);
  Vector3d f3_local = t * f3;
  // The closed form assumes the third ray on the negative side of the plane
  // of the first two; swapping the first two flips the side.
  if (f3_local.z() > 0.0) {
    // Exchanging the rays negates their cross product and with it the z of the third ray. The
    // world points must be exchanged too, or the rays would be matched with the wrong points; the
    // pose itself does not depend on the labelling.
    std::swap(f1, f2);
    std::swap(p1, p2);
    t = pose_from_three::CameraFrame(f1, f2);
    f3_local = t * f3;
  }

  Vector3d w1 = p2 - p1;
  const double d12 = w1.norm();
  if (d12 != 0.0) w1 /= d12;
  Vector3d w3 = w1.cross(p3 - p1);
  const double w3_norm = w3.norm();
  if (w3_norm != 0.0) w3 /= w3_norm;
  // The rows are the world axes: x from p1 to p2, y towards the side where p3 lies, and z normal
  // to the triangle. p3 therefore gets a positive y and a zero z.
  Matrix3d n;
  n.row(0) = w1;
  n.row(1) = w3.cross(w1);
  n.row(2) = w3;
  const Vector3d p3_local = n * (p3 - p1);

  double cos_theta[4], cot_alpha[4], b = 0.0;
  const int num_solutions = pose_from_three::SolvePlaneRotation(
      f1, f2, f3_local, p3_local, d12, cos_theta, cot_alpha, &b);
  for (int i = 0; i < num_solutions; ++i) {
    pose_from_three::Backsubstitute(n, t, p1, cos_theta[i], cot_alpha[i], d12, b,
                                    poses + 12 * i);
  }
  return num_solutions;
}

// Chains the ray conversion with the three-ray solver and returns full projection matrices in
// pixels, not bare poses. The buffer needs room for four matrices even if fewer come back, and a
// degenerate sample returns 0.
int PoseFromThreeCalibrated(const double* image_points, const double* world_points,
                            const double* focal_length, const double* principal_point,
                            double* pmatrices) {
  double rays[9];
  pose_from_three::PointsToRays(image_points, focal_length, principal_point, rays);
  const int n = PoseFromThreeRays(rays, world_points, pmatrices);
  for (int i = 0; i < n; ++i) {
    Eigen::Map<Eigen::Matrix<double, 3, 4>> p(pmatrices + 12 * i);
    // Multiplies the pose by the calibration matrix in place. Row 2 is read by both lines and
    // never written, so the order of the two does not matter. With focal length 500 and principal
    // point 320, rows (1, 0, 0, 0) and (0, 0, 1, 0) give (500, 0, 320, 0).
    p.row(0) = focal_length[0] * p.row(0) + principal_point[0] * p.row(2);
    p.row(1) = focal_length[1] * p.row(1) + principal_point[1] * p.row(2);
  }
  return n;
}

namespace pose_from_four {
namespace {

constexpr int kNumVariables = 5;
// Number of monomials of degree 0 to 4 in five variables, for instance 5 + 10 = 15 of degree 2:
// five squares and ten mixed products.
constexpr int kNumMonomials[5] = {1, 5, 15, 35, 70};
constexpr int kNumQuadratics = 4;
constexpr int kNumCubics = 5;
constexpr int kTemplateRows = kNumQuadratics * 15 + kNumCubics * 5;  // 85
constexpr int kTemplateCols = 70;
// The 60 eliminated columns and the 10 basis columns must add up to kTemplateCols, and the basis
// must be the last ten in the monomial order.
constexpr int kNumEliminated = 60;
constexpr int kBasisSize = 10;

using Exponents = std::array<int, kNumVariables>;

// Reads the exponents as base-5 digits with x0 lowest. The code is unique while each exponent is
// between 0 and 4; x0·x4, for example, gives 625 + 1 = 626.
int Code(const int* e) { return (((e[4] * 5 + e[3]) * 5 + e[2]) * 5 + e[1]) * 5 + e[0]; }

// Exponent lists of every degree up to 4 and the inverse lookup, built once.
struct MonomialTables {
  std::vector<Exponents> by_degree[5];
  std::array<int, 3125> index_of;

  MonomialTables() {
    // Codes whose total degree exceeds 4 keep −1, so a lookup outside the tables can be
    // recognised.
    index_of.fill(-1);
    for (int code = 0; code < 3125; ++code) {
      Exponents e;
      int rest = code, degree = 0;
      for (int v = 0; v < kNumVariables; ++v) {
        e[v] = rest % 5;
        rest /= 5;
        degree += e[v];
      }
      if (degree <= 4) by_degree[degree].push_back(e);
    }
    for (auto& list : by_degree) {
      std::sort(list.begin(), list.end(), [](const Exponents& a, const Exponents& b) {
        // x0 need not be compared, since within one degree the other four exponents determine it.
        // Comparing x4 first moves the monomials with the highest powers of x4 to the end, which
        // is where the elimination expects its basis. In degree 1 the order is simply x0 to x4.
        return std::make_tuple(a[4], a[3], a[2], a[1]) < std::make_tuple(b[4], b[3], b[2], b[1]);
      });
      for (size_t i = 0; i < list.size(); ++i) index_of[Code(list[i].data())] = static_cast<int>(i);
    }
  }
};

const MonomialTables& Tables() {
  // The static is initialised once even with concurrent callers, and the object is never deleted,
  // so it stays usable while the program shuts down.
  static const MonomialTables* tables = new MonomialTables();
  return *tables;
}

Exponents Add(const Exponents& a, const Exponents& b) {
  Exponents sum;
  for (int v = 0; v < kNumVariables; ++v) sum[v] = a[v] + b[v];
  return sum;
}

// Product of a polynomial of degree `da` and one of degree `db`, both
// homogeneous, as coefficients in the monomial order of degree da + db.
void Multiply(const double* a, int da, const double* b, int db, double* out) {
  const MonomialTables& tables = Tables();
  // The output is cleared before the inputs are read, so it must not overlap them. da + db may be
  // at most 4, the highest degree in the tables.
  std::fill(out, out + kNumMonomials[da + db], 0.0);
  for (int i = 0; i < kNumMonomials[da]; ++i) {
    if (a[i] == 0.0) continue;
    for (int j = 0; j < kNumMonomials[db]; ++j) {
      const Exponents e = Add(tables.by_degree[da][i], tables.by_degree[db][j]);
      out[tables.index_of[Code(e.data())]] += a[i] * b[j];
    }
  }
}

void MultiplyPolynomial1x1(const double* a, const double* b, double* out) {
  Multiply(a, 1, b, 1, out);
}
void MultiplyPolynomial1x2(const double* a, const double* b, double* out) {
  Multiply(a, 1, b, 2, out);
}
void MultiplyPolynomial1x1x1(const double* a, const double* b, const double* c, double* out) {
  double bc[15];
  MultiplyPolynomial1x1(b, c, bc);
  MultiplyPolynomial1x2(a, bc, out);
}

using Linear = std::array<double, 5>;
using Quadratic = std::array<double, 15>;
using Cubic = std::array<double, 35>;

// These value-returning wrappers fix the degrees through the array sizes, so a linear form cannot
// be passed where a quadratic is expected.
Quadratic Product(const Linear& a, const Linear& b) {
  Quadratic q;
  MultiplyPolynomial1x1(a.data(), b.data(), q.data());
  return q;
}
Quadratic Plus(const Quadratic& a, const Quadratic& b, double sign = 1.0) {
  Quadratic q;
  for (int i = 0; i < 15; ++i) q[i] = a[i] + sign * b[i];
  return q;
}
Cubic Product(const Linear& a, const Quadratic& b) {
  Cubic c;
  MultiplyPolynomial1x2(a.data(), b.data(), c.data());
  return c;
}

// m[r][c]: the entry (r, c) of the left 3×3 block of P as a linear form in
// x0..x4.
using Block = std::array<std::array<Linear, 3>, 3>;

Block LeftBlock(const Eigen::Matrix<double, 12, 5>& basis) {
  Block m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // P is stored column by column, so entry (r, c) is element 3c + r of a basis vector; (2, 1)
      // is element 5. Index k serves directly as the coefficient index because degree 1 is ordered
      // x0 to x4.
      for (int k = 0; k < 5; ++k) m[r][c][k] = basis(3 * c + r, k);
    }
  }
  return m;
}

// Row products of a scaled rotation diag(f, f, 1)·R: rows orthogonal and the
// first two of equal length.
std::array<Quadratic, kNumQuadratics> BuildSystemMatrixAlmostCalibratedQuadratics(
    const Block& m) {
  auto dot = [&m](int a, int b) {
    return Plus(Plus(Product(m[a][0], m[b][0]), Product(m[a][1], m[b][1])),
                Product(m[a][2], m[b][2]));
  };
  // The equations are homogeneous, so they hold for any scale of P, and the focal length does not
  // appear in them.
  return {dot(0, 1), dot(0, 2), dot(1, 2), Plus(dot(0, 0), dot(1, 1), -1.0)};
}

// Adds column relations of the same matrix form. In diag(f, f, 1)·R, the first two rows of columns
// i and j have the product −f²·r2i·r2j, since the full columns are orthogonal. In the last cubic
// both terms thus become f²·r20·r21·r22 with opposite signs and cancel, for any f.
std::array<Cubic, kNumCubics> BuildSystemMatrixAlmostCalibratedCubics(const Block& m) {
  auto sq = [&m](int r, int c) { return Product(m[r][c], m[r][c]); };
  auto pr = [&m](int r1, int c1, int r2, int c2) { return Product(m[r1][c1], m[r2][c2]); };
  const Quadratic m01m02_m11m12 = Plus(pr(0, 1, 0, 2), pr(1, 1, 1, 2));
  const Quadratic m00m01_m10m11 = Plus(pr(0, 0, 0, 1), pr(1, 0, 1, 1));
  auto sum = [](const Cubic& a, const Cubic& b, double sign) {
    Cubic c;
    for (int i = 0; i < 35; ++i) c[i] = a[i] + sign * b[i];
    return c;
  };
  std::array<Cubic, kNumCubics> cubics;
  // m21(m02² − m10² − m11²) − m22(m01m02 + m11m12)
  cubics[0] = sum(Product(m[2][1], Plus(Plus(sq(0, 2), sq(1, 0), -1.0), sq(1, 1), -1.0)),
                  Product(m[2][2], m01m02_m11m12), -1.0);
  // m21(m01m02 + m11m12) + m22(m10² + m12² − m01²)
  cubics[1] = sum(Product(m[2][1], m01m02_m11m12),
                  Product(m[2][2], Plus(Plus(sq(1, 0), sq(1, 2)), sq(0, 1), -1.0)), 1.0);
  // m21(m00m02 + m10m12) − m22(m00m01 + m10m11)
  cubics[2] = sum(Product(m[2][1], Plus(pr(0, 0, 0, 2), pr(1, 0, 1, 2))),
                  Product(m[2][2], m00m01_m10m11), -1.0);
  // m20(m02² − m11²) + m21m10m11 − m22m00m02
  Cubic m21m10m11;
  MultiplyPolynomial1x1x1(m[2][1].data(), m[1][0].data(), m[1][1].data(), m21m10m11.data());
  cubics[3] = sum(sum(Product(m[2][0], Plus(sq(0, 2), sq(1, 1), -1.0)), m21m10m11, 1.0),
                  Product(m[2][2], pr(0, 0, 0, 2)), -1.0);
  // m20(m01m02 + m11m12) − m22(m00m01 + m10m11)
  cubics[4] = sum(Product(m[2][0], m01m02_m11m12), Product(m[2][2], m00m01_m10m11), -1.0);
  return cubics;
}

// Places equation i times multiplier j in row (offset + multipliers·i + j):
// every quadratic times every degree-2 monomial (descending), every cubic
// times every variable (descending), over the 70 monomials of degree 4.
void MultiplyWithMonomialsAlmostCalibrated(const std::array<Quadratic, kNumQuadratics>& quadratics,
                                           const std::array<Cubic, kNumCubics>& cubics,
                                           Eigen::MatrixXd* elimination) {
  const MonomialTables& tables = Tables();
  elimination->setZero(kTemplateRows, kTemplateCols);
  auto place = [&](const double* coefficients, int degree, int multiplier_degree, int row_offset,
                   int num_multipliers, int equation) {
    for (int j = 0; j < num_multipliers; ++j) {
      const Exponents& multiplier =
          tables.by_degree[multiplier_degree][kNumMonomials[multiplier_degree] - 1 - j];
      // Cubic 2 with multiplier 3, for example, goes to row 60 + 5·2 + 3 = 73. Assignment is
      // enough below, because different monomials times one multiplier stay different and no cell
      // is hit twice in a row.
      const int row = row_offset + num_multipliers * equation + j;
      for (int k = 0; k < kNumMonomials[degree]; ++k) {
        const Exponents e = Add(tables.by_degree[degree][k], multiplier);
        (*elimination)(row, tables.index_of[Code(e.data())]) = coefficients[k];
      }
    }
  };
  for (int i = 0; i < kNumQuadratics; ++i) place(quadratics[i].data(), 2, 2, 0, 15, i);
  for (int i = 0; i < kNumCubics; ++i) place(cubics[i].data(), 3, 1, kNumQuadratics * 15, 5, i);
}

// Reduces the template so that each of the first 60 monomials is expressed in
// the last 10 (the basis of the quotient ring).
void EliminateInPoseFromFourAlmostCalibrated(Eigen::MatrixXd* elimination) {
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(elimination->leftCols(kNumEliminated));
  // Writing the template as A·u + B·v = 0, with v the basis monomials, this solves for A⁻¹B. The
  // relation is u = −A⁻¹B·v, and the minus sign is applied later, when the action matrix is
  // assembled.
  const Eigen::MatrixXd reduced = lu.solve(elimination->rightCols(kBasisSize));
  // Only the first 60 rows hold the result afterwards; the remaining rows keep old values and must
  // not be read.
  elimination->topRightCorner(kNumEliminated, kBasisSize) = reduced;
  elimination->topLeftCorner(kNumEliminated, kNumEliminated).setIdentity();
}

// Multiplication by x0 on the basis (x2², x0x3, x1x3, x2x3, x3², x0, x1, x2,
// x3, 1), with x4 = 1.
Eigen::Matrix<double, 10, 10> AssembleActionMatrixPoseAlmostCalibrated(
    const Eigen::MatrixXd& elimination) {
  const MonomialTables& tables = Tables();
  Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
  const Exponents x0 = {1, 0, 0, 0, 0};
  for (int r = 0; r < kBasisSize; ++r) {
    // A basis monomial is stored in its degree-4 form, so multiplying by x0 gives degree 5. Basis
    // monomials contain at least x4², which leaves a valid exponent after one power is dropped.
    const Exponents product = Add(tables.by_degree[4][kNumEliminated + r], x0);
    // Back to degree 4 by dropping one power of x4 (it is set to 1).
    Exponents reduced = product;
    reduced[4] -= 1;
    const int index = reduced[4] >= 0 ? tables.index_of[Code(reduced.data())] : -1;
    CHECK_GE(index, 0);
    // The product is either a basis monomial itself or an eliminated one. 1·x0 has index 65 and
    // sets column 5 of row 9 to one, while x0·x0 has index 55 and takes its row from the reduced
    // template.
    if (index >= kNumEliminated) {
      action(r, index - kNumEliminated) = 1.0;
    } else {
      action.row(r) = -elimination.block(index, kNumEliminated, 1, kBasisSize);
    }
  }
  return action;
}

}  // namespace

// Gives the position of a monomial among those of its own degree, or −1 if the degree is above 4.
// Each exponent must be between 0 and 4.
int MonomialIndex(const int exponents[5]) { return Tables().index_of[Code(exponents)]; }

// Stacks two equations per point from the condition that x × (P·X) is zero, with P unrolled column
// by column. Image points are homogeneous triples and world points homogeneous quadruples. The
// third component of the cross product is left out, as it depends on the other two when x[2] is
// not zero.
Eigen::Matrix<double, 8, 12> DesignMatrixForPoseFromFour(const double* image_points,
                                                         const double* world_points) {
  Eigen::Matrix<double, 8, 12> a = Eigen::Matrix<double, 8, 12>::Zero();
  for (int i = 0; i < 4; ++i) {
    const double* x = image_points + 3 * i;
    const double* world = world_points + 4 * i;
    for (int k = 0; k < 4; ++k) {
      a(2 * i, 3 * k + 1) = x[2] * world[k];
      a(2 * i, 3 * k + 2) = -x[1] * world[k];
      a(2 * i + 1, 3 * k) = -x[2] * world[k];
      a(2 * i + 1, 3 * k + 2) = x[0] * world[k];
    }
  }
  return a;
}

int PoseFromFourAlmostCalibrated(const double* image_points, const double* world_points,
                                 double* pmatrices) {
  const Eigen::Matrix<double, 8, 12> design =
      DesignMatrixForPoseFromFour(image_points, world_points);
  // The full V is required: the matrix has 8 rows and 12 columns, so a thin V would stop at 8
  // columns and lack the null space.
  const Eigen::JacobiSVD<Eigen::Matrix<double, 8, 12>, Eigen::ColPivHouseholderQRPreconditioner>
      svd(design, Eigen::ComputeFullV);
  // The null space (4 vectors) plus the vector of the smallest non-zero
  // singular value, so that four noisy points still leave a solution.
  const Eigen::Matrix<double, 12, 5> basis = svd.matrixV().rightCols<5>();

  const Block m = LeftBlock(basis);
  const auto quadratics = BuildSystemMatrixAlmostCalibratedQuadratics(m);
  const auto cubics = BuildSystemMatrixAlmostCalibratedCubics(m);
  Eigen::MatrixXd elimination;
  MultiplyWithMonomialsAlmostCalibrated(quadratics, cubics, &elimination);
  EliminateInPoseFromFourAlmostCalibrated(&elimination);
  const Eigen::Matrix<double, 10, 10> action =
      AssembleActionMatrixPoseAlmostCalibrated(elimination);

  // The action matrix times the vector of basis monomials equals x0 times that vector, so at a
  // solution the eigenvalue is x0 and the eigenvector holds the monomials up to scale.
  const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> eigen(action, true);
  if (eigen.info() != Eigen::Success) return 0;
  int count = 0;
  for (int i = 0; i < kBasisSize; ++i) {
    // An exact comparison works because the solver uses a real Schur form, where a real eigenvalue
    // gets an imaginary part of exactly zero.
    if (eigen.eigenvalues()(i).imag() != 0.0) continue;
    // The last five basis monomials are x0, x1, x2, x3 and 1, which are the weights of the five
    // basis vectors. They are not divided by the last entry, so P comes out with an arbitrary
    // scale and sign.
    const Eigen::Matrix<double, 5, 1> x = eigen.eigenvectors().col(i).tail<5>().real();
    Eigen::Map<Eigen::Matrix<double, 12, 1>>(pmatrices + 12 * count) = basis * x;
    ++count;
  }
  return count;
}

}  // namespace pose_from_four

namespace {

// Four points of dimension N that fix no pose with an unknown focal length:
// two of them coincide (three points leave the focal length free) or all
// lie on one line (the pose may turn about it). Both tests are relative to
// the points' own spread, so the unit of the coordinates does not matter.
template <int N>
bool FourPointsDegenerate(const double* points) {
  constexpr double kRelativeTolerance = 1e-6;
  Eigen::Matrix<double, N, 4> centred;
  for (int i = 0; i < 4; ++i) {
    centred.col(i) = Eigen::Map<const Eigen::Matrix<double, N, 1>>(points + N * i);
  }
  double largest = 0, smallest = INFINITY;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const double d = (centred.col(i) - centred.col(j)).norm();
      largest = std::max(largest, d);
      smallest = std::min(smallest, d);
    }
  }
  // If all four points coincide, both distances are zero and the strict comparison fails, so that
  // case is degenerate as well.
  if (!(smallest > kRelativeTolerance * largest)) return true;  // NaN too
  centred.colwise() -= centred.rowwise().mean();
  const Eigen::JacobiSVD<Eigen::Matrix<double, N, 4>> svd(centred);
  // After centring, a second singular value near zero means the points extend in one direction
  // only. (0,0), (1,0), (2,0), (3,0) give √5 and 0 and are rejected; coplanar world points that
  // are not on one line keep a second value and pass.
  return !(svd.singularValues()(1) > kRelativeTolerance * svd.singularValues()(0));
}

}  // namespace

// Checks the sample, runs the algebraic solver and keeps the candidates that decompose into a
// camera with an accepted focal length. focal_length_range holds the inclusive minimum and
// maximum, or is null to accept any focal length.
int PoseFromFourAlmostCalibrated(const double* image_points, const double* world_points,
                                 const double* principal_point,
                                 const double* focal_length_range, double* pmatrices) {
  // The solver itself does not see these cases: it returns poses for them
  // under which every point projects onto its pixel, so RANSAC would count
  // every correspondence of such a sample as an inlier.
  if (FourPointsDegenerate<3>(world_points)) {
    VLOG(2) << "Two of the four world points coincide or all are collinear. No solution exists.";
    return 0;
  }
  if (FourPointsDegenerate<2>(image_points)) {
    VLOG(2) << "Two of the four image points coincide or all are collinear. No solution exists.";
    return 0;
  }
  double image[12], world[16];
  for (int i = 0; i < 4; ++i) {
    // Moving the origin to the principal point leaves diag(f, f, 1) as the calibration matrix,
    // which is the form the solver's equations assume.
    image[3 * i] = image_points[2 * i] - principal_point[0];
    image[3 * i + 1] = image_points[2 * i + 1] - principal_point[1];
    image[3 * i + 2] = 1.0;
    for (int k = 0; k < 3; ++k) world[4 * i + k] = world_points[3 * i + k];
    world[4 * i + 3] = 1.0;
  }
  double candidates[10 * 12];
  const int num_candidates = pose_from_four::PoseFromFourAlmostCalibrated(image, world, candidates);
  int count = 0;
  for (int i = 0; i < num_candidates; ++i) {
    CameraIntrinsics intrinsics;
    intrinsics.focal_length = 1.0;
    double rotation[9], centre[3];
    // Candidates have an arbitrary scale, so each is split into focal length, rotation and centre
    // before it can be judged; one that cannot be decomposed is skipped.
    if (!DecomposeProjectionMatrix(candidates + 12 * i, &intrinsics, rotation, centre)) continue;
    if (focal_length_range != nullptr && (intrinsics.focal_length < focal_length_range[0] ||
                                          intrinsics.focal_length > focal_length_range[1])) {
      continue;
    }
    // The candidates refer to the shifted image, so the real principal point is restored here, and
    // the matrix written out applies to the original pixel coordinates.
    intrinsics.principal_point[0] = principal_point[0];
    intrinsics.principal_point[1] = principal_point[1];
    intrinsics.pixel_aspect_ratio = 1.0;
    intrinsics.skew = 0.0;
    // Indexing by count rather than i keeps the accepted matrices contiguous when candidates are
    // dropped.
    ComposeProjectionMatrix(intrinsics, rotation, centre, pmatrices + 12 * count);
    ++count;
  }
  return count;
}

}  // namespace sfm
}  // namespace vision
