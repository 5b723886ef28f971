// The solvers against OpenCV 4.6 on the same synthetic data, compared as
// sets of solutions: cv2.findEssentialMat (five pairs) and recoverPose,
// findFundamentalMat (FM_7POINT, FM_8POINT), findHomography and
// triangulatePoints. The fixtures are written once by
// testdata/make_solver_fixtures.py.
#include <algorithm>
#include <iterator>
#include <vector>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/solvers/ematrix.h"
#include "vision/sfm/solvers/fmatrix.h"
#include "vision/sfm/solvers/homography.h"
#include "vision/sfm/solvers/ransac_homography.h"
#include "vision/sfm/solvers/ransac_relative_pose.h"
#include "vision/sfm/solvers/triangulate.h"
#include "vision/sfm/solvers/two_view_test_data.h"

namespace vision {
namespace sfm {
namespace {

// Five point pairs, each point as x, y, with room for ten 3x3 matrices of nine doubles; only the
// first count of them are compared. The matrices are read column by column, the default order of
// Eigen's Matrix3d.
struct EssentialFixture {
  double x1[10], x2[10];
  int count;
  double solutions[90];
};
// Seven pairs and up to three matrices, 27 = 3 * 9, of which count are valid.
struct SevenPointFixture {
  double x1[14], x2[14];
  int count;
  double solutions[27];
};
// The arrays have room for 20 pairs; the first n are in use.
struct EightPointFixture {
  int n;
  double x1[40], x2[40];
  double f[9];
};
// Room for 25 pairs, again with the first n in use.
struct HomographyFixture {
  int n;
  double x1[50], x2[50];
  double h[9];
};
// p1 and p2 are 3x4 matrices stored column by column, and point is homogeneous.
struct TriangulationFixture {
  double p1[12], p2[12];
  double x1[2], x2[2];
  double point[4];
};
// Holds 300 matches. The threshold is squared before it goes into our options; inlier is non-zero
// for the matches OpenCV kept, true_inlier for the correct ones.
struct RelativePoseFixture {
  double x1[600], x2[600];
  double threshold;
  double rotation[9], translation[3];
  int inlier[300];
  int true_inlier[300];
};
struct RobustHomographyFixture {
  double x1[400], x2[400];
  double threshold;
  double h[9];
  int inlier[200];
};

#include "vision/sfm/solvers/testdata/solver_fixtures.inc"

using testing::ProjectiveDistance;

// Every matrix of one set has a partner in the other, up to scale and sign.
void ExpectSameSets(const double* ours, int our_count, const double* theirs, int their_count,
                    double tolerance) {
  // Tells whether each of the na matrices in a lies close to one in b. Several may share a
  // partner, which is why the check runs both ways: {A, A} is covered by {A, B}, but not the
  // reverse.
  auto covered = [tolerance](const double* a, int na, const double* b, int nb) {
    for (int i = 0; i < na; ++i) {
      double best = 1e9;
      for (int j = 0; j < nb; ++j) {
        best = std::min(best, ProjectiveDistance(Eigen::Map<const Eigen::Matrix3d>(a + 9 * i),
                                                 Eigen::Map<const Eigen::Matrix3d>(b + 9 * j)));
      }
      // With nothing to compare against, best stays 1e9 and the check fails. A NaN distance does
      // not replace it either, because std::min then keeps its first argument.
      if (!(best < tolerance)) return false;
    }
    return true;
  };
  EXPECT_TRUE(covered(ours, our_count, theirs, their_count)) << "ours not all in OpenCV's";
  EXPECT_TRUE(covered(theirs, their_count, ours, our_count)) << "OpenCV's not all in ours";
}

std::vector<features::FeatureLocationPair> Matches(const double* x1, const double* x2, int n) {
  std::vector<features::FeatureLocationPair> matches;
  for (int i = 0; i < n; ++i) {
    matches.emplace_back(x1[2 * i], x1[2 * i + 1], x2[2 * i], x2[2 * i + 1]);
  }
  return matches;
}

TEST(SolversAgainstOpenCV, FivePointSolutionsAreOpenCVs) {
  for (const EssentialFixture& f : kEssentialFixtures) {
    double x1[15], x2[15], e[90];
    for (int i = 0; i < 5; ++i) {
      // The solver is given homogeneous points, three doubles each, so a 1 is appended.
      Eigen::Map<Eigen::Vector3d>{x1 + 3 * i} = Eigen::Vector3d(f.x1[2 * i], f.x1[2 * i + 1], 1);
      Eigen::Map<Eigen::Vector3d>{x2 + 3 * i} = Eigen::Vector3d(f.x2[2 * i], f.x2[2 * i + 1], 1);
    }
    const int n = EMatrix5Point(x1, x2, e);
    // EXPECT carries on after a mismatch, so the sets are still compared when the counts differ.
    EXPECT_EQ(n, f.count);
    ExpectSameSets(e, n, f.solutions, f.count, 1e-6);
  }
}

TEST(SolversAgainstOpenCV, SevenPointSolutionsAreOpenCVs) {
  for (const SevenPointFixture& f : kSevenPointFixtures) {
    double out[27];
    const int n = FMatrix7Point(f.x1, f.x2, out);
    EXPECT_EQ(n, f.count);
    ExpectSameSets(out, n, f.solutions, f.count, 1e-6);
  }
}

TEST(SolversAgainstOpenCV, EightPointMatrixIsOpenCVs) {
  for (const EightPointFixture& f : kEightPointFixtures) {
    Eigen::Matrix3d out;
    // ASSERT ends the test on failure, since out is uninitialised until the solver fills it.
    ASSERT_TRUE(FMatrixNPoint(f.n, f.x1, f.x2, nullptr, out.data()));
    EXPECT_LT(ProjectiveDistance(out, Eigen::Map<const Eigen::Matrix3d>(f.f)), 1e-6) << f.n;
  }
}

TEST(SolversAgainstOpenCV, HomographyIsOpenCVs) {
  for (const HomographyFixture& f : kHomographyFixtures) {
    Eigen::Matrix3d out;
    ASSERT_TRUE(HomographyFrom2DPoints(f.n, f.x1, f.x2, out.data()));
    // Four pairs fit exactly. With more, the float-rounded points are no
    // longer exactly consistent, and OpenCV minimises the transfer error
    // where we minimise the algebraic one.
    const double tolerance = f.n == 4 ? 1e-8 : 2e-6;
    EXPECT_LT(ProjectiveDistance(out, Eigen::Map<const Eigen::Matrix3d>(f.h)), tolerance) << f.n;
  }
}

TEST(SolversAgainstOpenCV, TriangulatedPointIsOpenCVs) {
  for (const TriangulationFixture& f : kTriangulationFixtures) {
    const double* p[2] = {f.p1, f.p2};
    // The image points are packed in the same camera order as p.
    const double x[4] = {f.x1[0], f.x1[1], f.x2[0], f.x2[1]};
    Eigen::Vector4d out;
    ASSERT_TRUE(TriangulateUsingDLT(2, p, x, out.data()));
    EXPECT_LT(ProjectiveDistance(out, Eigen::Map<const Eigen::Vector4d>(f.point)), 1e-8);
  }
}

TEST(SolversAgainstOpenCV, RelativePoseAndInliersAreOpenCVs) {
  for (const RelativePoseFixture& f : kRelativePoseFixtures) {
    RansacOptions options;
    options.max_iterations = 1000;
    options.min_iterations = 10;
    options.expected_confidence = 0.999;
    options.error_threshold = f.threshold * f.threshold;
    const std::vector<features::FeatureLocationPair> matches = Matches(f.x1, f.x2, 300);
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    RansacSummary summary;
    RansacRelativePose(options, matches, r.data(), t.data(), &summary);
    const Eigen::Map<const Eigen::Matrix3d> r_cv(f.rotation);
    const Eigen::Map<const Eigen::Vector3d> t_cv(f.translation);
    EXPECT_LT(testing::RotationErrorDegrees(r, r_cv), 0.1);
    // The dot product, unlike ProjectiveDistance, also rejects a translation of opposite sign; for
    // unit vectors 0.999 allows about 2.6 degrees.
    EXPECT_GT(t.dot(t_cv), 0.999);
    std::vector<int32_t> theirs;
    for (int i = 0; i < 300; ++i) {
      if (f.inlier[i]) theirs.push_back(i);
    }
    // OpenCV keeps no inlier that we miss; we find exactly the true inliers,
    // which its best model can fall a few borderline matches short of.
    std::vector<int32_t> truth, missed;
    for (int i = 0; i < 300; ++i) {
      if (f.true_inlier[i]) truth.push_back(i);
    }
    EXPECT_EQ(summary.inlier_indices, truth);
    // set_difference needs both ranges in ascending order: theirs is built that way, and our
    // indices were just compared with the ascending truth.
    std::set_difference(theirs.begin(), theirs.end(), summary.inlier_indices.begin(),
                        summary.inlier_indices.end(), std::back_inserter(missed));
    EXPECT_TRUE(missed.empty());
    // Up to three may be absent: with 200 true inliers, 197 pass and 196 fail. Adding 3 on the
    // left avoids the unsigned wrap-around that truth.size() - 3 could cause.
    EXPECT_GE(theirs.size() + 3, truth.size());
  }
}

TEST(SolversAgainstOpenCV, RobustHomographyInliersAreOpenCVs) {
  for (const RobustHomographyFixture& f : kRobustHomographyFixtures) {
    RansacOptions options;
    options.max_iterations = 2000;
    options.min_iterations = 10;
    options.expected_confidence = 0.999;
    // OpenCV measures the transfer into the second image only; ours adds
    // the transfer back, about twice as much for the same match.
    options.error_threshold = 2.0 * f.threshold * f.threshold;
    Eigen::Matrix3d h;
    RansacSummary summary;
    RansacHomography(options, Matches(f.x1, f.x2, 200), h.data(), &summary);
    // A homography is defined only up to scale, so the entries are not compared directly.
    EXPECT_LT(ProjectiveDistance(h, Eigen::Map<const Eigen::Matrix3d>(f.h)), 1e-4);
    std::vector<int32_t> theirs;
    for (int i = 0; i < 200; ++i) {
      if (f.inlier[i]) theirs.push_back(i);
    }
    // Stricter than the relative pose test: the vectors must match in content and in order, so our
    // indices have to come out ascending.
    EXPECT_EQ(summary.inlier_indices, theirs);
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
