/*
 * Checks the five-point solver and the essential-matrix split against synthetic scenes whose
 * relative pose is known. Scenes come from MakeScene, and ToHomogeneous packs their point pairs
 * into the flat arrays the solver reads. Since the solver returns several candidates, each must
 * satisfy the epipolar constraint but only the best has to match the true matrix. The split is
 * tested on the true matrix directly, without running the solver.
 */
#include "vision/sfm/solvers/ematrix.h"

#include <random>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/solvers/two_view_test_data.h"

namespace vision {
namespace sfm {
namespace {

using testing::MakeScene;
using testing::ProjectiveDistance;
using testing::TwoViewScene;

// Reads the first five pairs, so the scene must hold at least that many; `x1` and `x2` each need
// room for 15 doubles.
void ToHomogeneous(const TwoViewScene& scene, double* x1, double* x2) {
  for (int i = 0; i < 5; ++i) {
    Eigen::Map<Eigen::Vector3d>{x1 + 3 * i} = scene.x1[i].homogeneous();
    Eigen::Map<Eigen::Vector3d>{x2 + 3 * i} = scene.x2[i].homogeneous();
  }
}

TEST(EMatrix5Point, SolutionsContainTheTruePoseAndFitAllFivePairs) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial) {
    const TwoViewScene scene = MakeScene(&rng, 5);
    double x1[15], x2[15], e[90];
    ToHomogeneous(scene, x1, x2);
    const int n = EMatrix5Point(x1, x2, e);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 10);
    double best = 1e9;
    for (int k = 0; k < n; ++k) {
      const Eigen::Map<const Eigen::Matrix3d> ek(e + 9 * k);
      best = std::min(best, ProjectiveDistance(ek, scene.Essential()));
      // Solutions have arbitrary scale, so the residual bound means something only after dividing
      // by the norm.
      const Eigen::Matrix3d unit = ek / ek.norm();
      for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(scene.x2[i].homogeneous().dot(unit * scene.x1[i].homogeneous()), 0.0, 1e-9);
      }
    }
    EXPECT_LT(best, 1e-7) << "trial " << trial;
  }
}

TEST(EMatrix5Point, RepeatedPairGivesNoSolution) {
  std::mt19937 rng(6);
  TwoViewScene scene = MakeScene(&rng, 5);
  // Copying both views repeats a whole constraint row, so the rank drops below 5 and the solver
  // returns 0.
  scene.x1[3] = scene.x1[1];
  scene.x2[3] = scene.x2[1];
  double x1[15], x2[15], e[90];
  ToHomogeneous(scene, x1, x2);
  EXPECT_EQ(EMatrix5Point(x1, x2, e), 0);
}

TEST(DecomposeEMatrix, GivesProperRotationsOneOfThemTrueAndUnitTranslation) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const TwoViewScene scene = MakeScene(&rng, 1);
    // An essential matrix is defined up to scale and sign, so neither factor may change the
    // recovered pose.
    for (double sign : {1.0, -3.0}) {
      const Eigen::Matrix3d e = sign * scene.Essential();
      Eigen::Vector3d t;
      Eigen::Matrix3d r1, r2;
      ASSERT_TRUE(DecomposeEMatrix(e.data(), t.data(), r1.data(), r2.data()));
      EXPECT_NEAR(r1.determinant(), 1.0, 1e-12);
      EXPECT_NEAR(r2.determinant(), 1.0, 1e-12);
      EXPECT_TRUE((r1 * r1.transpose()).isIdentity(1e-12));
      EXPECT_NEAR(t.norm(), 1.0, 1e-12);
      EXPECT_LT(ProjectiveDistance(t, scene.translation), 1e-9);
      // Either rotation may be the true one, depending on the signs the SVD picks.
      const double error = std::min((r1 - scene.rotation).norm(), (r2 - scene.rotation).norm());
      EXPECT_LT(error, 1e-9);
    }
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
