/*
 * Tests both homography entry points against one fixed matrix. Map sends chosen points through
 * TrueHomography to make exact pairs, and the recovered matrix is compared up to scale with
 * ProjectiveDistance. Point counts of four and above exercise the LU and the SVD branch, and
 * degenerate sets must be reported as such.
 */
#include "vision/sfm/solvers/homography.h"

#include <random>
#include <vector>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/solvers/two_view_test_data.h"

namespace vision {
namespace sfm {
namespace {

using testing::ProjectiveDistance;

const Eigen::Matrix3d& TrueHomography() {
  static const Eigen::Matrix3d h = [] {
    Eigen::Matrix3d m;
    // The small perspective terms keep the third coordinate between 0.9 and 1.2 for pixels in 0 to
    // 1000, so the division in Map is well conditioned.
    m << 1.1, 0.05, 30.0, -0.08, 0.95, -12.0, 2e-4, -1e-4, 1.0;
    return m;
  }();
  return h;
}

struct Pairs {
  std::vector<double> x1, x2;
};

// Writes the pairs as flat (x, y) arrays, the layout HomographyFrom2DPoints reads.
Pairs Map(const std::vector<Eigen::Vector2d>& points) {
  Pairs p;
  for (const Eigen::Vector2d& x : points) {
    const Eigen::Vector2d y = (TrueHomography() * x.homogeneous()).hnormalized();
    p.x1.insert(p.x1.end(), {x.x(), x.y()});
    p.x2.insert(p.x2.end(), {y.x(), y.y()});
  }
  return p;
}

TEST(HomographyFrom2DPoints, RecoversExactHomographyByLUAndSVD) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> pixel(0.0, 1000.0);
  // Four points take the LU branch, the other counts the SVD branch.
  for (int n : {4, 5, 8, 50}) {
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<Eigen::Vector2d> points;
      for (int i = 0; i < n; ++i) points.emplace_back(pixel(rng), pixel(rng));
      const Pairs p = Map(points);
      Eigen::Matrix3d h;
      ASSERT_TRUE(HomographyFrom2DPoints(n, p.x1.data(), p.x2.data(), h.data())) << n;
      EXPECT_LT(ProjectiveDistance(h, TrueHomography()), 1e-9) << n;
    }
  }
}

TEST(HomographyFrom2DPoints, DegenerateConfigurationsGiveNoSolution) {
  // A homography keeps lines straight, so collinear points stay collinear in the second image. The
  // four-point cases test the LU rank and the six-point case the SVD rank.
  struct Case {
    const char* name;
    std::vector<Eigen::Vector2d> points;
  } cases[] = {
      {"three of four collinear", {{0, 0}, {100, 100}, {250, 250}, {400, 30}}},
      {"four collinear", {{0, 0}, {100, 50}, {300, 150}, {-20, -10}}},
      {"six collinear", {{0, 10}, {100, 60}, {300, 160}, {-20, 0}, {50, 35}, {700, 360}}},
  };
  for (const Case& c : cases) {
    const Pairs p = Map(c.points);
    Eigen::Matrix3d h;
    EXPECT_FALSE(HomographyFrom2DPoints(static_cast<int>(c.points.size()), p.x1.data(),
                                        p.x2.data(), h.data()))
        << c.name;
  }
}

TEST(HomographyFromNPoints, WorksOnHomogeneousPointsAsGiven) {
  // Points with w != 1 stand for the same image positions.
  const std::vector<Eigen::Vector2d> points = {{10, 20}, {300, 40}, {280, 500}, {30, 420}, {150, 250}};
  std::vector<double> x1, x2;
  for (size_t i = 0; i < points.size(); ++i) {
    // The weights differ per point and the second image also gets a factor of -2, so neither a
    // common scale nor a positive w may be assumed. Point 0 becomes (5, 10, 0.5).
    const double w = 0.5 + i;
    const Eigen::Vector3d a = w * points[i].homogeneous();
    const Eigen::Vector3d b = -2.0 * w * (TrueHomography() * points[i].homogeneous());
    x1.insert(x1.end(), a.data(), a.data() + 3);
    x2.insert(x2.end(), b.data(), b.data() + 3);
  }
  for (int n : {4, 5}) {
    Eigen::Matrix3d h;
    ASSERT_TRUE(HomographyFromNPoints(n, x1.data(), x2.data(), h.data()));
    EXPECT_LT(ProjectiveDistance(h, TrueHomography()), 1e-9);
  }
}

TEST(HomographyFrom2DPoints, CoincidentPointsSkipNormalisation) {
  // Every first-image point equal: the scale is 0, so the raw points go to
  // the inner solver, which finds the system degenerate.
  const std::vector<double> x1(8, 5.0);
  const std::vector<double> x2 = {1, 2, 3, 1, 5, 9, 2, 6};
  Eigen::Matrix3d h;
  EXPECT_FALSE(HomographyFrom2DPoints(4, x1.data(), x2.data(), h.data()));
  // The output is written even on failure, and finite values show that nothing was divided by the
  // zero scale.
  EXPECT_TRUE(h.allFinite());
}

TEST(HomographyDeathTest, NeedsFourPoints) {
  // Twelve values are enough for four homogeneous points, so in the last call the null pointer
  // alone is at fault.
  const std::vector<double> x(12, 1.0);
  double h[9];
  // HomographyFrom2DPoints has its own count check, made before it computes a centroid. The plus
  // sign is escaped because the expected message is a regular expression.
  EXPECT_DEATH(HomographyFrom2DPoints(3, x.data(), x.data(), h), "Require 4\\+ points, but only 3 are given.");
  EXPECT_DEATH(HomographyFromNPoints(3, x.data(), x.data(), h), "Require 4\\+ points, but only 3 are given.");
  EXPECT_DEATH(HomographyFromNPoints(4, nullptr, x.data(), h), "x1 != nullptr");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
