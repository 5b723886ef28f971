// The robust two-view estimators on synthetic scenes whose inliers and
// outliers are known: outliers are placed far from every true epipolar
// line, so the inlier set of a correct model is exactly the true one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/random/mt_random.h"
#include "vision/sfm/solvers/fmatrix.h"
#include "vision/sfm/solvers/ransac_ematrix.h"
#include "vision/sfm/solvers/ransac_fmatrix.h"
#include "vision/sfm/solvers/ransac_homography.h"
#include "vision/sfm/solvers/ransac_relative_pose.h"
#include "vision/sfm/solvers/two_view_test_data.h"

namespace vision {
namespace sfm {
namespace {

using features::FeatureLocationPair;
using ::testing::ElementsAreArray;
using testing::MakeOutliers;
using testing::MakeScene;
using testing::ProjectiveDistance;
using testing::RotationErrorDegrees;
using testing::ToMatches;
using testing::TwoViewScene;

// The threshold is a squared distance in the units of the matches: 4e-6 stands for 2e-3 in
// normalised coordinates, 4.0 for 2 px. The null generator still gives repeatable draws.
RansacOptions Options(double threshold) {
  RansacOptions options;
  options.max_iterations = 1000;
  options.min_iterations = 10;
  options.expected_confidence = 0.999;
  options.expected_min_inliers = 0;
  options.error_threshold = threshold;
  options.use_msac = true;
  options.random_generator = nullptr;
  return options;
}

// `scene` keeps the noise-free truth, while `matches` holds the perturbed points and the outliers.
// `inliers` lists indices into `matches` in ascending order, which the ordered comparisons with
// the solver's inlier list rely on.
struct NoisyMatches {
  TwoViewScene scene;
  std::vector<FeatureLocationPair> matches;
  std::vector<int32_t> inliers;
};

// n matches, a fraction of them outliers, inliers with Gaussian noise of
// `sigma` normalised units in both images.
NoisyMatches MakeMatches(uint32_t seed, int n, double outlier_fraction, double sigma) {
  std::mt19937 rng(seed);
  NoisyMatches m;
  m.scene = MakeScene(&rng, n);
  std::normal_distribution<double> noise(0.0, sigma);
  // Copies, so that the noise does not reach the scene used as ground truth.
  std::vector<Eigen::Vector2d> x1 = m.scene.x1, x2 = m.scene.x2;
  for (int i = 0; i < n; ++i) {
    x1[i] += Eigen::Vector2d(noise(rng), noise(rng));
    x2[i] += Eigen::Vector2d(noise(rng), noise(rng));
  }
  m.matches = ToMatches(x1, x2);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  // The head of a random permutation gives distinct outlier indices. For n = 500 and a fraction of
  // 0.4 it takes 200 of them and leaves 300 inliers; a fractional product is truncated.
  std::vector<int> outliers(order.begin(), order.begin() + static_cast<int>(outlier_fraction * n));
  MakeOutliers(&rng, m.scene.Essential(), outliers, 0.03, &m.matches);
  // binary_search needs ascending input, and the shuffled order is not.
  std::sort(outliers.begin(), outliers.end());
  for (int i = 0; i < n; ++i) {
    if (!std::binary_search(outliers.begin(), outliers.end(), i)) m.inliers.push_back(i);
  }
  return m;
}

// The noise is a tenth of the threshold, so a pose near the truth should keep every true match,
// and the inlier list can be compared exactly rather than by size.
TEST(RansacRelativePose, RecoversPoseAndExactlyTheInliers) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    // 0.2 px of noise at a focal length of 1000 px, a 2 px threshold.
    const NoisyMatches m = MakeMatches(seed, 500, 0.4, 0.2e-3);
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    RansacSummary summary;
    RansacRelativePose(Options(4e-6), m.matches, r.data(), t.data(), &summary);
    EXPECT_LT(RotationErrorDegrees(r, m.scene.rotation), 0.1) << seed;
    // Checks the sign as well as the direction: a flipped unit translation would be about 2 away,
    // while 0.05 allows roughly 3 degrees.
    EXPECT_LT((t - m.scene.translation).norm(), 0.05) << seed;
    EXPECT_NEAR(t.norm(), 1.0, 1e-9);
    EXPECT_THAT(summary.inlier_indices, ElementsAreArray(m.inliers)) << seed;
    EXPECT_GT(summary.num_iterations, 0);
    // With 300 of 500 inliers the iteration limit is ceil(log(0.001) / log(1 - 0.6^5)) = 86.
    // Rounding up puts the confidence just above the requested 0.999, hence the strict comparison.
    EXPECT_GT(summary.confidence, 0.999);
  }
}

TEST(RansacRelativePose, IsDeterministicForAFixedSeed) {
  const NoisyMatches m = MakeMatches(4, 200, 0.5, 0.5e-3);
  auto run = [&m](RandomBase* random) {
    RansacOptions options = Options(4e-6);
    options.random_generator = random;
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    RansacSummary summary;
    RansacRelativePose(options, m.matches, r.data(), t.data(), &summary);
    return std::make_pair(r, summary.inlier_indices);
  };
  // Two generators with equal seeds, because one generator used twice would continue its sequence
  // and draw other samples.
  MTRandom a(301), b(301);
  const auto first = run(&a);
  const auto second = run(&b);
  // Exact equality is intended: the same draws must lead through the same arithmetic to the same
  // bits.
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  EXPECT_EQ(run(nullptr).first, run(nullptr).first);
}

// Calls Solve directly on five noise-free matches, without the RANSAC loop. The true essential
// matrix splits into four (R, ±t) candidates, and only one of them puts the points in front of
// both cameras, so the visibility test has to drop the other three.
TEST(RansacRelativePose, TrueEssentialMatrixYieldsExactlyOneCandidate) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 20; ++trial) {
    const TwoViewScene scene = MakeScene(&rng, 5);
    const std::vector<FeatureLocationPair> sample = ToMatches(scene.x1, scene.x2);
    // The braces matter: with parentheses this line would declare a function instead of an object.
    RelativePoseProblem problem{RelativePoseFilter()};
    std::vector<RelativePose> models;
    problem.Solve(sample, &models);
    int true_e = 0;
    for (const RelativePose& pose : models) {
      // The matches hold floats: the truth is met to about 1e-6.
      if (ProjectiveDistance(pose.essential_matrix, scene.Essential()) > 1e-4) continue;
      // Other real solutions of the five-point equations may also survive with their own poses;
      // they were skipped above and are not counted.
      ++true_e;
      EXPECT_LT(RotationErrorDegrees(pose.rotation, scene.rotation), 1e-3);
      EXPECT_LT((pose.translation - scene.translation).norm(), 1e-4);
      // The centre is -Rᵀ·t, so adding Rᵀ·t must cancel it up to rounding.
      EXPECT_LT((pose.position + pose.rotation.transpose() * pose.translation).norm(), 1e-12);
    }
    EXPECT_EQ(true_e, 1) << trial;
  }
}

// Runs the estimator once with a filter that refuses everything and once with one that accepts
// only the true direction of motion.
TEST(RansacRelativePose, FilterDecidesWhichCandidatesCount) {
  const NoisyMatches m = MakeMatches(5, 100, 0.2, 0.0);
  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  RansacSummary summary;
  int calls = 0;
  RansacRelativePoseWithFilter(
      Options(4e-6), m.matches,
      [&calls](const double*, const double*) {
        ++calls;
        return false;
      },
      r.data(), t.data(), &summary);
  // Shows that candidates did reach the filter, so the empty result below comes from its refusals
  // and not from a lack of solutions.
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(summary.inlier_indices.empty());
  EXPECT_EQ(summary.num_iterations, 0);

  // A filter that keeps only the true direction of motion still finds it.
  const Eigen::Vector3d truth = m.scene.translation;
  RansacRelativePoseWithFilter(
      Options(4e-6), m.matches,
      [truth](const double*, const double* translation) {
        // For unit vectors a dot product above 0.9 means less than about 26 degrees apart, so the
        // opposite translation is refused.
        return Eigen::Map<const Eigen::Vector3d>(translation).dot(truth) > 0.9;
      },
      r.data(), t.data(), &summary);
  EXPECT_THAT(summary.inlier_indices, ElementsAreArray(m.inliers));
}

// A match with NaN coordinates is never visible, never an inlier.
TEST(RansacRelativePose, NaNMatchesAreNeverInliers) {
  NoisyMatches m = MakeMatches(6, 120, 0.25, 0.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One NaN goes into each image, since the two locations enter the visibility test through
  // different rays.
  m.matches[m.inliers[3]].location1.x() = nan;
  m.matches[m.inliers[7]].location2.y() = nan;
  // The true pose is assembled by hand so that the visibility test can be checked apart from the
  // estimation.
  RelativePose truth;
  truth.rotation = m.scene.rotation;
  truth.translation = m.scene.translation;
  truth.position = -m.scene.rotation.transpose() * m.scene.translation;
  truth.essential_matrix = m.scene.Essential();
  EXPECT_FALSE(IsTriangulatedPointVisible(m.matches[m.inliers[3]], truth));
  EXPECT_FALSE(IsTriangulatedPointVisible(m.matches[m.inliers[7]], truth));
  // The control: an untouched inlier is visible under the same pose, so the two failures above are
  // due to the NaNs.
  EXPECT_TRUE(IsTriangulatedPointVisible(m.matches[m.inliers[4]], truth));

  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  RansacSummary summary;
  RansacRelativePose(Options(4e-6), m.matches, r.data(), t.data(), &summary);
  std::vector<int32_t> want = m.inliers;
  // The later position goes first; erasing position 3 first would shift entry 7 to position 6.
  want.erase(want.begin() + 7);
  want.erase(want.begin() + 3);
  EXPECT_THAT(summary.inlier_indices, ElementsAreArray(want));
}

TEST(RansacEMatrix, FindsTheEssentialMatrixAndItsInliers) {
  const NoisyMatches m = MakeMatches(7, 300, 0.3, 0.2e-3);
  Eigen::Matrix3d e;
  RansacSummary summary;
  RansacEMatrix(Options(4e-6), m.matches, e.data(), &summary);
  // The five-point solution of the best sample, unrefined: which of the
  // nearly equal samples wins moves with rounding, and its error with it
  // (0.0057 from clang's -O1 build). A wrong matrix is far off.
  EXPECT_LT(ProjectiveDistance(e, m.scene.Essential()), 1e-2);
  EXPECT_THAT(summary.inlier_indices, ElementsAreArray(m.inliers));
}

TEST(RobustTwoView, EmptyOrTooFewMatchesClearTheSummary) {
  // Four matches are one short of the five-point sample, so this covers the largest input that is
  // still too small.
  const NoisyMatches m = MakeMatches(8, 4, 0.0, 0.0);
  for (const std::vector<FeatureLocationPair>& matches :
       {std::vector<FeatureLocationPair>(), m.matches}) {
    RansacSummary summary;
    // Stale values are planted so that a call that leaves the summary alone fails the test.
    summary.inlier_indices = {1, 2};
    summary.num_iterations = 9;
    double e[9], r[9], t[3];
    RansacEMatrix(Options(1e-6), matches, e, &summary);
    EXPECT_TRUE(summary.inlier_indices.empty());
    EXPECT_EQ(summary.num_iterations, 0);
    // Planted again because the call before has just cleared the list.
    summary.inlier_indices = {1, 2};
    RansacRelativePose(Options(1e-6), matches, r, t, &summary);
    EXPECT_TRUE(summary.inlier_indices.empty());
  }
}

// Pixel matches (principal points subtracted) of cameras with focal lengths
// f1 and f2, with outliers.
NoisyMatches PixelMatches(uint32_t seed, double f1, double f2) {
  NoisyMatches m = MakeMatches(seed, 200, 0.3, 0.0);
  for (FeatureLocationPair& p : m.matches) {
    // Normalised coordinates times the focal length give pixels relative to the principal point:
    // 0.1 at a focal length of 900 becomes 90 px.
    p.location1 *= static_cast<float>(f1);
    p.location2 *= static_cast<float>(f2);
  }
  return m;
}

RansacFMatrixOptions FOptions(double min1, double max1, double min2, double max2) {
  RansacFMatrixOptions options;
  // Assigns only the base-class part; the focal ranges are filled in separately below.
  static_cast<RansacOptions&>(options) = Options(4.0);  // 2 px
  options.min_focal_length1 = min1;
  options.max_focal_length1 = max1;
  options.min_focal_length2 = min2;
  options.max_focal_length2 = max2;
  return options;
}

Eigen::Matrix3d TrueF(const TwoViewScene& scene, double f1, double f2) {
  // Dividing pixel coordinates by the focal length gives normalised ones. Substituting that into
  // x2ᵀ·E·x1 = 0 leaves these diagonal matrices on either side of E.
  return Eigen::DiagonalMatrix<double, 3>(1 / f2, 1 / f2, 1) * scene.Essential() *
         Eigen::DiagonalMatrix<double, 3>(1 / f1, 1 / f1, 1);
}

TEST(RansacFMatrix, EstimatesWithinTheFocalRanges) {
  const double f1 = 900, f2 = 1300;
  const NoisyMatches m = PixelMatches(9, f1, f2);
  // Equal bounds mark a camera as calibrated, so the cases cover both sample kinds and either
  // camera as the known one. The open ranges keep min and max different, so both cameras stay
  // uncalibrated and the limits exclude nothing useful.
  struct Case {
    const char* name;
    double min1, max1, min2, max2;
  } cases[] = {
      {"both uncalibrated", 300, 3000, 300, 3000},
      {"second calibrated", 300, 3000, f2, f2},
      {"first calibrated", f1, f1, 300, 3000},
      {"open ranges", 0, std::numeric_limits<double>::max(), 0, std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    Eigen::Matrix3d f;
    RansacSummary summary;
    RansacFMatrix(FOptions(c.min1, c.max1, c.min2, c.max2), m.matches, f.data(), &summary);
    EXPECT_THAT(summary.inlier_indices, ElementsAreArray(m.inliers)) << c.name;
    EXPECT_LT(ProjectiveDistance(f, TrueF(m.scene, f1, f2)), 1e-3) << c.name;
    double g1, g2;
    // The focal lengths are recovered from the matrix itself, so a calibrated camera's value is
    // checked as well. The tolerance of 1% is 9 px for f1 and 13 px for f2.
    ASSERT_TRUE(FocalLengthsFromFMatrix(f.data(), &g1, &g2)) << c.name;
    EXPECT_NEAR(g1, f1, 0.01 * f1) << c.name;
    EXPECT_NEAR(g2, f2, 0.01 * f2) << c.name;
  }
}

TEST(RansacFMatrix, RangesThatExcludeTheTruthFindNothing) {
  const NoisyMatches m = PixelMatches(10, 900, 1300);
  // The true lengths are 900 and 1300. The first case excludes the first camera, the second case
  // the second one, and the third gives the second camera its correct fixed length but still
  // excludes the first.
  const struct {
    double min1, max1, min2, max2;
  } cases[] = {{100, 500, 300, 3000}, {300, 3000, 2000, 4000}, {100, 500, 1300, 1300}};
  for (const auto& c : cases) {
    Eigen::Matrix3d f;
    RansacSummary summary;
    RansacFMatrix(FOptions(c.min1, c.max1, c.min2, c.max2), m.matches, f.data(), &summary);
    // Some wrong model may still gather a few matches, so the test asks only for fewer than the
    // 140 true inliers.
    EXPECT_LT(summary.inlier_indices.size(), m.inliers.size());
    // Without inliers the matrix is meaningless and must not be decomposed.
    if (summary.inlier_indices.empty()) continue;
    // Whatever fits best, its focal lengths lie in the ranges.
    double g1, g2;
    ASSERT_TRUE(FocalLengthsFromFMatrix(f.data(), &g1, &g2));
    // The relative slack of 1e-6 absorbs rounding when the focal lengths are computed again from
    // the matrix.
    EXPECT_GE(g1, c.min1 * (1 - 1e-6));
    EXPECT_LE(g1, c.max1 * (1 + 1e-6));
    EXPECT_GE(g2, c.min2 * (1 - 1e-6));
    EXPECT_LE(g2, c.max2 * (1 + 1e-6));
  }
}

// Exchanging the images transposes the epipolar constraint, so F for one order is the transpose of
// F for the other. Both runs use the default generator and so draw the same samples.
TEST(RansacFMatrix, FirstCalibratedMatchesTheSwappedRun) {
  const NoisyMatches m = PixelMatches(11, 1100, 700);
  std::vector<FeatureLocationPair> swapped = m.matches;
  for (FeatureLocationPair& p : swapped) std::swap(p.location1, p.location2);
  Eigen::Matrix3d f, g;
  RansacSummary a, b;
  RansacFMatrix(FOptions(1100, 1100, 300, 3000), m.matches, f.data(), &a);
  RansacFMatrix(FOptions(300, 3000, 1100, 1100), swapped, g.data(), &b);
  EXPECT_EQ(a.inlier_indices, b.inlier_indices);
  // Compared without tolerance, so both runs must do the same arithmetic and differ only in the
  // final transpose.
  EXPECT_EQ(f, Eigen::Matrix3d(g.transpose()));
  for (int i : a.inlier_indices) {
    const Eigen::Vector3d x1(m.matches[i].location1.x(), m.matches[i].location1.y(), 1);
    const Eigen::Vector3d x2(m.matches[i].location2.x(), m.matches[i].location2.y(), 1);
    // F·x1 is the epipolar line in the second image; dividing by the norm of its first two entries
    // turns the product into a signed distance in pixels.
    EXPECT_NEAR(x2.dot(f * x1) / (f * x1).head<2>().norm(), 0.0, 1e-3);
  }
}

// EXPECT_DEATH runs its statement in a child process, so the three fatal checks can follow one
// another. The matches are not empty, which keeps the missing-input case out of the test.
TEST(RansacFMatrixDeathTest, RefusesBothCamerasCalibratedAndInvertedRanges) {
  const std::vector<FeatureLocationPair> matches(10);
  double f[9];
  RansacSummary summary;
  EXPECT_DEATH(RansacFMatrix(FOptions(800, 800, 900, 900), matches, f, &summary),
               "RansacFMatrix requires at least one camera to be uncalibrated");
  EXPECT_DEATH(RansacFMatrix(FOptions(800, 700, 300, 3000), matches, f, &summary),
               "Invalid focal length range for the first camera.");
  EXPECT_DEATH(RansacFMatrix(FOptions(300, 3000, 800, 700), matches, f, &summary),
               "Invalid focal length range for the second camera.");
}

TEST(RansacHomography, FindsThePlaneAndLeavesTheOutputAloneOnFailure) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> pixel(0.0, 1000.0);
  Eigen::Matrix3d truth;
  // The stream fills row by row, although the storage is column-major. For pixels in 0 to 1000 the
  // third coordinate stays between 1 and 1.15, so no point comes near infinity.
  truth << 1.05, 0.02, 25.0, -0.03, 0.98, -8.0, 1e-4, 5e-5, 1.0;
  std::vector<FeatureLocationPair> matches;
  std::vector<int32_t> inliers;
  for (int i = 0; i < 300; ++i) {
    const Eigen::Vector2d x(pixel(rng), pixel(rng));
    Eigen::Vector2d y = (truth * x.homogeneous()).hnormalized();
    // Every fourth match becomes an outlier: 75 of 300, leaving 225 inliers.
    if (i % 4 == 1) {
      // At least 30 px off in the second image.
      Eigen::Vector2d off;
      // Redraws until the point is far enough away. Under the true model the second-image term
      // alone is then at least 900, against a threshold of 4.
      do off = Eigen::Vector2d(pixel(rng), pixel(rng)); while ((off - y).norm() < 30.0);
      y = off;
    } else {
      inliers.push_back(i);
    }
    matches.emplace_back(x.x(), x.y(), y.x(), y.y());
  }
  Eigen::Matrix3d h;
  RansacSummary summary;
  RansacHomography(Options(4.0), matches, h.data(), &summary);
  EXPECT_THAT(summary.inlier_indices, ElementsAreArray(inliers));
  EXPECT_LT(ProjectiveDistance(h, truth), 1e-4);

  // All first-image points on one line: no sample determines a homography.
  for (size_t i = 0; i < matches.size(); ++i) matches[i].location1 = Eigen::Vector2f(i, 2.0f * i + 1.0f);
  // A recognisable fill, so that any write to the output would show.
  Eigen::Matrix3d untouched = Eigen::Matrix3d::Constant(3.0);
  RansacHomography(Options(4.0), matches, untouched.data(), &summary);
  EXPECT_TRUE(summary.inlier_indices.empty());
  EXPECT_TRUE(untouched.isConstant(3.0));
}

// A singular homography cannot be inverted: its errors are infinite or NaN,
// so it never gathers inliers.
TEST(RansacHomography, SingularModelIsNeverAccepted) {
  HomographyProblem problem;
  HomographyModel model;
  // The zero last row sends (1, 2, 1) to (1, 2, 0), and normalising that divides by zero.
  model.homography << 1, 0, 0, 0, 1, 0, 0, 0, 0;
  model.inverse = model.homography.inverse();
  const FeatureLocationPair pair(1, 2, 1, 2);
  // The negated comparison accepts both infinity and NaN; writing it as >= would fail for NaN,
  // which compares false with everything.
  EXPECT_FALSE(problem.Evaluate(pair, model) < 1e6);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
