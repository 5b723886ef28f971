/*
 * Checks the triangulation functions on synthetic geometry whose answer is known beforehand. For
 * the linear solver, scene points are projected through constructed cameras and must be recovered
 * from the pixels; the ray functions are fed origins and directions directly. Besides exact
 * recovery, the tests pin down the degenerate answers: cameras sharing a centre, rays without a
 * finite meeting point, too few cameras, and angles at or around the minimum.
 */
#include "vision/sfm/solvers/triangulate.h"

#include <cmath>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "vision/sfm/solvers/two_view_test_data.h"

namespace vision {
namespace sfm {
namespace {

using testing::ProjectiveDistance;

// Builds K * [R | -R * centre], so the centre itself projects to the zero vector and a point x is
// first taken to R * (x - centre).
Eigen::Matrix<double, 3, 4> Projection(const Eigen::Matrix3d& k, const Eigen::Matrix3d& r,
                                       const Eigen::Vector3d& centre) {
  Eigen::Matrix<double, 3, 4> p;
  p << r, -r * centre;
  return k * p;
}

TEST(TriangulateUsingDLT, RecoversExactPointsFromTwoOrMoreCameras) {
  Eigen::Matrix3d k;
  k << 900, 0, 640, 0, 900, 360, 0, 0, 1;
  const Eigen::Vector3d centres[4] = {
      {0, 0, 0}, {1.5, 0.1, -0.2}, {-0.7, 1.0, 0.3}, {0.4, -0.8, 1.0}};
  const Eigen::Matrix3d rotations[4] = {
      Eigen::Matrix3d::Identity(),
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1, 0).normalized()).toRotationMatrix(),
      Eigen::AngleAxisd(-0.15, Eigen::Vector3d(1, 0.3, 0).normalized()).toRotationMatrix(),
      Eigen::AngleAxisd(0.1, Eigen::Vector3d(0, 0.2, 1).normalized()).toRotationMatrix()};
  const Eigen::Vector3d points[3] = {{0.3, -0.2, 6.0}, {-1.0, 0.5, 12.0}, {2.0, 1.0, 4.5}};
  for (int n = 2; n <= 4; ++n) {
    for (const Eigen::Vector3d& x : points) {
      // Sized up front because pointers keeps addresses inside these matrices; growing the vector
      // later would leave them dangling.
      std::vector<Eigen::Matrix<double, 3, 4>> p(n);
      std::vector<const double*> pointers(n);
      std::vector<double> pixels(2 * n);
      for (int i = 0; i < n; ++i) {
        p[i] = Projection(k, rotations[i], centres[i]);
        pointers[i] = p[i].data();
        const Eigen::Vector2d pixel = (p[i] * x.homogeneous()).hnormalized();
        pixels[2 * i] = pixel.x();
        pixels[2 * i + 1] = pixel.y();
      }
      Eigen::Vector4d result;
      ASSERT_TRUE(TriangulateUsingDLT(n, pointers.data(), pixels.data(), result.data()));
      EXPECT_NEAR(result.norm(), 1.0, 1e-12);
      // Dividing by the last coordinate removes the arbitrary sign of the unit 4-vector. The
      // tolerance is relative: for (-1, 0.5, 12), about 12.05 from the origin, it is roughly
      // 1.2e-5.
      EXPECT_LT((result.hnormalized() - x).norm(), 1e-6 * x.norm()) << n;
    }
  }
}

TEST(TriangulateUsingDLT, CamerasAtOneCentreGiveAVectorOfTheNullSpace) {
  // Both cameras sit at c, so (c, 1) and the point span the null space.
  const Eigen::Vector3d c(1.0, 2.0, -1.0);
  const Eigen::Vector3d x(1.5, 1.0, 5.0);
  const Eigen::Matrix<double, 3, 4> p1 = Projection(Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity(), c);
  const Eigen::Matrix<double, 3, 4> p2 = Projection(
      Eigen::Matrix3d::Identity(), Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix(), c);
  const double* pointers[2] = {p1.data(), p2.data()};
  const Eigen::Vector2d a = (p1 * x.homogeneous()).hnormalized();
  const Eigen::Vector2d b = (p2 * x.homogeneous()).hnormalized();
  const double pixels[4] = {a.x(), a.y(), b.x(), b.y()};
  Eigen::Vector4d result;
  ASSERT_TRUE(TriangulateUsingDLT(2, pointers, pixels, result.data()));
  Eigen::Matrix<double, 4, 2> span;
  span << x.homogeneous(), c.homogeneous();
  // The least-squares solve finds the combination of the two columns nearest to result, so what is
  // left is the part outside their plane. The test thus accepts any vector of the null space, not
  // a particular one.
  const Eigen::Vector4d residual =
      result - span * span.colPivHouseholderQr().solve(result);
  EXPECT_LT(residual.norm(), 1e-6);
}

TEST(TriangulateUsingDLTDeathTest, NeedsTwoCameras) {
  const Eigen::Matrix<double, 3, 4> p = Eigen::Matrix<double, 3, 4>::Identity();
  const double* pointers[1] = {p.data()};
  const double pixels[2] = {0, 0};
  double result[4];
  // The check comes before the arrays are read, so the single entry in pointers is enough for both
  // counts.
  EXPECT_DEATH(TriangulateUsingDLT(1, pointers, pixels, result), "At least two cameras are required");
  EXPECT_DEATH(TriangulateUsingDLT(0, pointers, pixels, result), "At least two cameras are required");
}

// The expected 4-vector is (p/|p|, 1/|p|): here |p| is sqrt(30), about 5.477, so the last entry is
// about 0.1826. The sign is compared too, as a finite point must come back with a positive last
// coordinate.
TEST(HomogeneousRayIntersection, FiniteIntersectionIsScaledByItsDistance) {
  const Eigen::Vector3d p(2.0, -1.0, 5.0);
  const Eigen::Vector3d origins[3] = {{0, 0, 0}, {3, 0, 0}, {0, 4, 1}};
  double o[9], d[9];
  for (int i = 0; i < 3; ++i) {
    Eigen::Map<Eigen::Vector3d>{o + 3 * i} = origins[i];
    Eigen::Map<Eigen::Vector3d>{d + 3 * i} = (p - origins[i]).normalized();
  }
  for (int n = 2; n <= 3; ++n) {
    Eigen::Vector4d result;
    HomogeneousRayIntersection(n, o, d, result.data());
    EXPECT_LT((result.head<3>() - p / p.norm()).norm(), 1e-12);
    EXPECT_NEAR(result(3), 1.0 / p.norm(), 1e-12);
  }
}

// Covers both ways to an answer at infinity. A single ray or parallel rays leave the matrix
// singular along their direction, which is then the result. Rays from the frame's origin give a
// zero right-hand side, so the solved point has length zero although the rays are not parallel.
TEST(HomogeneousRayIntersection, NoBaselineGivesAPointAtInfinity) {
  const Eigen::Vector3d dir = Eigen::Vector3d(0.2, -0.3, 1.0).normalized();
  const Eigen::Vector3d other = Eigen::Vector3d(-0.4, 0.1, 1.0).normalized();
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3d> origins, directions;
    Eigen::Vector3d want;  // the direction, up to sign; zero: any
  } cases[] = {
      {"single ray", {{1, 2, 3}}, {dir}, dir},
      {"parallel rays", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {dir, dir, dir}, dir},
      // Rays that meet at the origin of the frame: the normalisation by the
      // point's distance would divide by zero.
      {"meeting at the origin", {{0, 0, 0}, {0, 0, 0}}, {dir, other}, Eigen::Vector3d::Zero()},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.origins.size());
    std::vector<double> o, d;
    for (int i = 0; i < n; ++i) {
      o.insert(o.end(), c.origins[i].data(), c.origins[i].data() + 3);
      d.insert(d.end(), c.directions[i].data(), c.directions[i].data() + 3);
    }
    Eigen::Vector4d result;
    HomogeneousRayIntersection(n, o.data(), d.data(), result.data());
    EXPECT_TRUE(result.allFinite()) << c.name;
    // Exact equality holds because these branches write a literal 0.0 instead of a computed value.
    EXPECT_EQ(result(3), 0.0) << c.name;
    EXPECT_NEAR(result.head<3>().norm(), 1.0, 1e-12) << c.name;
    if (!c.want.isZero()) {
      EXPECT_LT(ProjectiveDistance(result.head<3>(), c.want), 1e-9) << c.name;
    }
  }
}

// The comparison is strict, so an angle equal to the minimum does not count. In "just above" only
// the pair at -0.2 and 1.0001 degrees, 1.2001 apart, exceeds 1.2; this shows that pairs beyond
// those with the first ray are examined.
TEST(IsTriangulationAngleSufficient, NeedsAPairWiderThanTheMinimum) {
  // Unit vector in the x-z plane, turned from the z axis, so the angle between two rays is the
  // difference of their arguments.
  auto ray = [](double degrees) {
    const double r = degrees * M_PI / 180.0;
    return Eigen::Vector3d(std::sin(r), 0.0, std::cos(r));
  };
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3d> rays;
    double min_angle;
    bool want;
  } cases[] = {
      {"no rays", {}, 1.0, false},
      {"one ray", {ray(0)}, 0.0, false},
      {"at the minimum", {ray(0), ray(1.0)}, 1.0, false},
      {"just above", {ray(0), ray(0.1), ray(-0.2), ray(1.0001)}, 1.2, true},
      {"all pairs below", {ray(0), ray(0.5), ray(-0.5)}, 1.2, false},
      {"zero minimum, distinct rays", {ray(0), ray(0.01)}, 0.0, true},
      {"zero minimum, identical rays", {ray(0), ray(0)}, 0.0, false},
      {"NaN ray", {ray(0), Eigen::Vector3d(nan, nan, nan)}, 1.0, false},
  };
  for (const Case& c : cases) {
    std::vector<double> d;
    for (const Eigen::Vector3d& r : c.rays) d.insert(d.end(), r.data(), r.data() + 3);
    EXPECT_EQ(IsTriangulationAngleSufficient(static_cast<int>(c.rays.size()), d.data(),
                                             c.min_angle),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
