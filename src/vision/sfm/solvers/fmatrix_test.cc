/*
 * Tests the fundamental matrix functions on synthetic two-view scenes whose true matrix is known.
 * MakeScene draws a scene from a seeded generator, ToPixels applies focal lengths and derives the
 * matching F, and the solver's output is compared with it. Solutions have arbitrary scale, so
 * matrices are compared through ProjectiveDistance or scale-free ratios instead of element by
 * element. Further tests feed degenerate input and check that it is refused, in some cases also
 * that outputs stay untouched.
 */
#include "vision/sfm/solvers/fmatrix.h"

#include <cmath>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "Eigen/SVD"
#include "gtest/gtest.h"
#include "vision/sfm/solvers/two_view_test_data.h"

namespace vision {
namespace sfm {
namespace {

using testing::MakeScene;
using testing::ProjectiveDistance;
using testing::TwoViewScene;

// Pixels of cameras with focal lengths f1, f2 (principal points at the
// origin) and the fundamental matrix between them.
struct PixelPairs {
  std::vector<double> x1, x2;  // (x, y) pairs
  Eigen::Matrix3d f;
};

// Scales normalised coordinates by the focal lengths and moves the essential matrix along: with x
// = K·x̂, x̂2ᵀ·E·x̂1 = 0 becomes x2ᵀ·(K2⁻¹·E·K1⁻¹)·x1 = 0. The K matrices are diagonal, so no
// transpose is needed.
PixelPairs ToPixels(const TwoViewScene& scene, double f1, double f2) {
  PixelPairs p;
  for (size_t i = 0; i < scene.x1.size(); ++i) {
    p.x1.push_back(f1 * scene.x1[i].x());
    p.x1.push_back(f1 * scene.x1[i].y());
    p.x2.push_back(f2 * scene.x2[i].x());
    p.x2.push_back(f2 * scene.x2[i].y());
  }
  const Eigen::DiagonalMatrix<double, 3> k1_inv(1 / f1, 1 / f1, 1), k2_inv(1 / f2, 1 / f2, 1);
  p.f = k2_inv * scene.Essential() * k1_inv;
  return p;
}

// A solver may return several candidates, of which one should match the truth. With n = 0 the
// result stays at 1e9, so the callers' upper bounds fail as they should.
double BestDistance(const double* matrices, int n, const Eigen::Matrix3d& truth) {
  double best = 1e9;
  for (int k = 0; k < n; ++k) {
    best = std::min(best, ProjectiveDistance(Eigen::Map<const Eigen::Matrix3d>(matrices + 9 * k), truth));
  }
  return best;
}

TEST(FMatrix7Point, SolutionsContainTheTruthAndAreSingular) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    // The first focal length runs from 800 to 1190 while the second stays at 1200, so the two
    // images differ in scale.
    const PixelPairs p = ToPixels(MakeScene(&rng, 7), 800.0 + 10 * trial, 1200.0);
    double f[27];
    const int n = FMatrix7Point(p.x1.data(), p.x2.data(), f);
    // A real cubic with distinct roots has one or three real ones.
    ASSERT_TRUE(n == 1 || n == 3) << n;
    EXPECT_LT(BestDistance(f, n, p.f), 1e-7) << trial;
    for (int k = 0; k < n; ++k) {
      const Eigen::Map<const Eigen::Matrix3d> fk(f + 9 * k);
      const Eigen::Vector3d sigma = fk.jacobiSvd().singularValues();
      // Relative to the largest singular value, because the matrices are scaled in the normalised
      // frame and not in pixels.
      EXPECT_LT(sigma(2), 1e-9 * sigma(0));
    }
  }
}

TEST(FMatrix7Point, DegenerateInputGivesNoSolution) {
  std::mt19937 rng(12);
  const PixelPairs p = ToPixels(MakeScene(&rng, 7), 900.0, 900.0);
  double f[27];
  // Seven copies of (3, 3): the mean is exactly 3 and the mean distance exactly 0, which triggers
  // the early return for either image.
  std::vector<double> same(14, 3.0);
  EXPECT_EQ(FMatrix7Point(same.data(), p.x2.data(), f), 0);
  EXPECT_EQ(FMatrix7Point(p.x1.data(), same.data(), f), 0);
  // Two identical pairs leave the system with rank 6.
  std::vector<double> x1 = p.x1, x2 = p.x2;
  // Pair 5 becomes a copy of pair 0 in both images, so only six distinct equations remain.
  x1[10] = x1[0], x1[11] = x1[1], x2[10] = x2[0], x2[11] = x2[1];
  EXPECT_EQ(FMatrix7Point(x1.data(), x2.data(), f), 0);
}

TEST(FMatrixSolvePencil, EveryOutputIsSingular) {
  // A pencil whose cubic has a zero leading coefficient (F1 singular).
  Eigen::Matrix3d f1, f2;
  // The rows are in arithmetic progression, so det F1 = 0 and (x : y) = (1 : 0) is a root of the
  // cubic.
  f1 << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  f2 << 2, -1, 0, 1, 3, 1, 0, 1, 4;
  double c[4];
  FormCubicEquation(f1.data(), f2.data(), c);
  EXPECT_NEAR(c[0], 0.0, 1e-12);
  // At x = 0, y = 1 the cubic reduces to c3, which is det F2 = 26.
  EXPECT_NEAR(c[3], f2.determinant(), 1e-12);
  // c1 and c2 from two more samples of det(x·F1 + y·F2).
  EXPECT_NEAR(c[0] + c[1] + c[2] + c[3], (f1 + f2).determinant(), 1e-9);
  // The sample at x = -1, y = 1 flips the signs of the odd powers of x, c0 and c2.
  EXPECT_NEAR(-c[0] + c[1] - c[2] + c[3], (f2 - f1).determinant(), 1e-9);
  double out[27];
  const int n = FMatrixSolvePencil(f1.data(), f2.data(), out);
  ASSERT_TRUE(n == 1 || n == 3);
  for (int k = 0; k < n; ++k) {
    const Eigen::Map<const Eigen::Matrix3d> fk(out + 9 * k);
    // The determinant grows with the cube of the matrix scale, so dividing by the cubed norm makes
    // the bound independent of it.
    EXPECT_NEAR(fk.determinant() / std::pow(fk.norm(), 3), 0.0, 1e-12);
  }
}

TEST(FMatrixNPoint, RecoversTheTruthFromEightOrMorePairs) {
  std::mt19937 rng(13);
  // Eight is the smallest count the solver accepts, and nine the first with a redundant pair.
  for (int n : {8, 9, 30}) {
    // Unit focal lengths: coordinates of order 1.
    const PixelPairs p = ToPixels(MakeScene(&rng, n), 1.0, 1.0);
    Eigen::Matrix3d f;
    ASSERT_TRUE(FMatrixNPoint(n, p.x1.data(), p.x2.data(), nullptr, f.data()));
    EXPECT_LT(ProjectiveDistance(f, p.f), 1e-8) << n;
    const Eigen::Vector3d sigma = f.jacobiSvd().singularValues();
    // The solver sets the largest singular value to 1 and the smallest to 0, so absolute bounds
    // are valid here.
    EXPECT_NEAR(sigma(0), 1.0, 1e-12);
    EXPECT_NEAR(sigma(2), 0.0, 1e-12);
  }
}

TEST(FMatrixNPoint, ZeroWeightsSilenceOutliers) {
  std::mt19937 rng(14);
  PixelPairs p = ToPixels(MakeScene(&rng, 12), 1.0, 1.0);
  std::vector<double> weights(12, 1.0);
  // Index 6 is the x of pair 3 and index 13 the y of pair 6, the two pairs whose weights are
  // zeroed below. Ten good pairs remain, enough for a unique solution.
  p.x2[6] += 0.3;
  p.x2[13] -= 0.2;
  weights[3] = weights[6] = 0.0;
  Eigen::Matrix3d f;
  ASSERT_TRUE(FMatrixNPoint(12, p.x1.data(), p.x2.data(), weights.data(), f.data()));
  EXPECT_LT(ProjectiveDistance(f, p.f), 1e-8);
  ASSERT_TRUE(FMatrixNPoint(12, p.x1.data(), p.x2.data(), nullptr, f.data()));
  // The same data without weights must miss the truth, which shows that the weights made the
  // difference above.
  EXPECT_GT(ProjectiveDistance(f, p.f), 1e-3);
}

TEST(FMatrixNPoint, RefusesTooFewOrDegeneratePairs) {
  std::mt19937 rng(15);
  const PixelPairs p = ToPixels(MakeScene(&rng, 8), 1.0, 1.0);
  // The fill value 7 reveals any write to the output by a refused call; the last check of the test
  // looks for it.
  Eigen::Matrix3d f = Eigen::Matrix3d::Constant(7.0);
  EXPECT_FALSE(FMatrixNPoint(7, p.x1.data(), p.x2.data(), nullptr, f.data()));
  // Zero weights leave the normal matrix zero, so the test on its largest eigenvalue refuses it.
  const std::vector<double> zeros(16, 0.0);
  EXPECT_FALSE(FMatrixNPoint(8, p.x1.data(), p.x2.data(), zeros.data(), f.data()));
  // Eight copies of one pair: a one-dimensional system, many null vectors.
  std::vector<double> x1, x2;
  for (int i = 0; i < 8; ++i) {
    x1.insert(x1.end(), {p.x1[0], p.x1[1]});
    x2.insert(x2.end(), {p.x2[0], p.x2[1]});
  }
  EXPECT_FALSE(FMatrixNPoint(8, x1.data(), x2.data(), nullptr, f.data()));
  EXPECT_TRUE(f.isConstant(7.0));
}

TEST(FMatrixCalibratedUncalibrated6Point, FindsTheTrueMatrixAndFocalLength) {
  std::mt19937 rng(16);
  for (int trial = 0; trial < 30; ++trial) {
    // Focal lengths run from 0.6 to 2.05, keeping the coordinates near order 1.
    const double f1 = 0.6 + 0.05 * trial;  // in units of the points
    const TwoViewScene scene = MakeScene(&rng, 6);
    double p1[18], p2[18];
    for (int i = 0; i < 6; ++i) {
      // Only the first camera's points are scaled by the focal length; the second camera is
      // calibrated, so its points stay normalised.
      Eigen::Map<Eigen::Vector3d>{p1 + 3 * i} = Eigen::Vector3d(f1 * scene.x1[i].x(), f1 * scene.x1[i].y(), 1.0);
      Eigen::Map<Eigen::Vector3d>{p2 + 3 * i} = scene.x2[i].homogeneous();
    }
    // The second camera contributes no calibration factor, so the true F is E·K1⁻¹.
    const Eigen::Matrix3d truth = scene.Essential() * Eigen::DiagonalMatrix<double, 3>(1 / f1, 1 / f1, 1);
    // Room for ten solutions, one for each eigenvalue of the 10x10 problem.
    double f[90], focal[10];
    const int n = FMatrixCalibratedUncalibrated6Point(p1, p2, f, focal);
    ASSERT_GE(n, 1) << trial;
    int found = 0;
    for (int k = 0; k < n; ++k) {
      // Follows from the solver's bound on the eigenvalue: -φ² < -1e-6 means φ > 1e-3.
      EXPECT_GT(focal[k], 1e-3);
      // Other candidates can satisfy the six pairs too, so the focal length is checked only where
      // the matrix matches the truth.
      if (ProjectiveDistance(Eigen::Map<const Eigen::Matrix3d>(f + 9 * k), truth) < 1e-6) {
        EXPECT_NEAR(focal[k], f1, 1e-6 * f1);
        ++found;
      }
    }
    EXPECT_GE(found, 1) << trial;
  }
}

TEST(FMatrixCalibratedUncalibrated6Point, RepeatedPairGivesNoSolution) {
  std::mt19937 rng(17);
  const TwoViewScene scene = MakeScene(&rng, 6);
  double p1[18], p2[18];
  for (int i = 0; i < 6; ++i) {
    // Pair 4 repeats pair 2, leaving five independent equations at most, so the rank test for 6
    // must fail.
    const int j = i == 4 ? 2 : i;
    Eigen::Map<Eigen::Vector3d>{p1 + 3 * i} = scene.x1[j].homogeneous();
    Eigen::Map<Eigen::Vector3d>{p2 + 3 * i} = scene.x2[j].homogeneous();
  }
  double f[90], focal[10];
  EXPECT_EQ(FMatrixCalibratedUncalibrated6Point(p1, p2, f, focal), 0);
}

TEST(FMatrixFromProjectionMatrices, SatisfiesTheEpipolarConstraint) {
  std::mt19937 rng(18);
  const TwoViewScene scene = MakeScene(&rng, 10);
  Eigen::Matrix<double, 3, 4> p1, p2;
  const Eigen::DiagonalMatrix<double, 3> k1(700, 700, 1), k2(900, 900, 1);
  // The first camera is K1·[I | 0] and the second K2·[R | t], so the scene points are taken in the
  // first camera's frame.
  p1 << Eigen::Matrix3d(k1), Eigen::Vector3d::Zero();
  p2 << k2 * scene.rotation, k2 * scene.translation;
  Eigen::Matrix3d f;
  FMatrixFromProjectionMatrices(p1.data(), p2.data(), f.data());
  EXPECT_LT(ProjectiveDistance(f, ToPixels(scene, 700, 900).f), 1e-9);
  for (const Eigen::Vector3d& x : scene.points) {
    const Eigen::Vector3d a = p1 * x.homogeneous(), b = p2 * x.homogeneous();
    // Normalising all three factors frees the bound from pixel magnitudes and from the unscaled
    // determinants in F.
    EXPECT_NEAR(b.normalized().dot(f.normalized() * a.normalized()), 0.0, 1e-12);
  }
}

TEST(FocalLengthsFromFMatrix, RecoversBothFocalLengths) {
  std::mt19937 rng(19);
  const struct {
    double f1, f2;
  } cases[] = {{800, 800}, {500, 1500}, {2400, 1100}, {1000, 350}};
  for (const auto& c : cases) {
    for (int trial = 0; trial < 5; ++trial) {
      // One point is enough, because only the true F of the scene is used.
      const PixelPairs p = ToPixels(MakeScene(&rng, 1), c.f1, c.f2);
      double f1 = 0, f2 = 0;
      ASSERT_TRUE(FocalLengthsFromFMatrix(p.f.data(), &f1, &f2));
      EXPECT_NEAR(f1, c.f1, 1e-6 * c.f1);
      EXPECT_NEAR(f2, c.f2, 1e-6 * c.f2);
    }
  }
}

TEST(FocalLengthsFromFMatrix, RefusesMatricesWithoutFocalLengths) {
  // Negative start values cannot be results, so finding them again at the end shows that refusals
  // write nothing.
  double f1 = -1, f2 = -1;
  const Eigen::Matrix3d zero = Eigen::Matrix3d::Zero();
  EXPECT_FALSE(FocalLengthsFromFMatrix(zero.data(), &f1, &f2));
  // Rank one: the second singular value is 0.
  const Eigen::Matrix3d rank_one = Eigen::Vector3d(1, 2, 3) * Eigen::RowVector3d(0.5, -1, 2);
  EXPECT_FALSE(FocalLengthsFromFMatrix(rank_one.data(), &f1, &f2));
  EXPECT_EQ(f1, -1);
  EXPECT_EQ(f2, -1);
}

TEST(FMatrixDistances, MatchTheEpipolarGeometry) {
  // Pure sideways translation: epipolar lines are the rows y = const.
  const Eigen::Matrix3d f = testing::CrossMatrix(Eigen::Vector3d(1, 0, 0));
  const double nan = std::nan("");
  // With this F both line normals have length 1 and the residual is the difference in y. For 0.5
  // and 0.2 it is 0.3, so both distances are 0.3 and the Sampson value is 0.3² / (1 + 1) = 0.045.
  struct Case {
    double x1[2], x2[2];
    double want_sampson, want_d1, want_d2;
  } cases[] = {
      {{0.0, 0.5}, {3.0, 0.5}, 0.0, 0.0, 0.0},
      {{0.0, 0.5}, {3.0, 0.2}, 0.09 / 2, 0.3, 0.3},
      {{-1.0, 2.0}, {1.0, -2.0}, 16.0 / 2, 4.0, 4.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(FMatrixSquaredSampsonDistance(f.data(), c.x1, c.x2), c.want_sampson, 1e-12);
    double d1, d2;
    EvaluateFMatrixPointPair(f.data(), c.x1, c.x2, &d1, &d2);
    EXPECT_NEAR(d1, c.want_d1, 1e-12);
    EXPECT_NEAR(d2, c.want_d2, 1e-12);
  }
  // A line with a vanishing normal has no distance.
  Eigen::Matrix3d g = Eigen::Matrix3d::Zero();
  // With only this element set, both lines are (0, 0, 1), whose normal (0, 0) has length 0.
  g(2, 2) = 1.0;
  const double a[2] = {1, 2}, b[2] = {3, 4};
  double d1, d2;
  EvaluateFMatrixPointPair(g.data(), a, b, &d1, &d2);
  EXPECT_TRUE(std::isnan(d1));
  EXPECT_TRUE(std::isnan(d2));
  (void)nan;
}

}  // namespace
}  // namespace sfm
}  // namespace vision
