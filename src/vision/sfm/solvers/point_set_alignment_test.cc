// Rigid and similarity alignment of point sets. Eigen::umeyama, an
// independent implementation of the same least-squares problem, is the
// oracle for the similarity solver.
#include "vision/sfm/solvers/similarity_transformation.h"

#include <cmath>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "vision/sfm/solvers/rigid_transformation.h"

namespace vision {
namespace sfm {
namespace {

// Six points as flat x, y, z triples: the origin, one point on each axis at distances 1, 2 and 3,
// and two more off the axes. They span all three dimensions, so no rotation can turn the set into
// its mirror image. Tests that need just three points take the first nine values.
const std::vector<double> kFirst = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1, -2, 0.5, 0.25};

// Maps each triple p to s·R·p + t. The length must be a multiple of 3, since the loop reads
// points[i + 1] and points[i + 2] unchecked; an empty list gives an empty list.
std::vector<double> Apply(double s, const Eigen::Matrix3d& r, const Eigen::Vector3d& t,
                          const std::vector<double>& points) {
  std::vector<double> out(points.size());
  for (size_t i = 0; i < points.size(); i += 3) {
    const Eigen::Vector3d p = s * r * Eigen::Vector3d(points[i], points[i + 1], points[i + 2]) + t;
    for (int k = 0; k < 3; ++k) out[i + k] = p(k);
  }
  return out;
}

// Scaled about the origin. (The shift is spelled out: an Eigen vector made
// with `{}` is left uninitialised.)
std::vector<double> Scaled(double s, const std::vector<double>& points) {
  return Apply(s, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), points);
}

// The −1 values are markers: a refusing solver must leave them in place, which is how the tests
// see that nothing was written. `ok` has no initial value and is set by Solve.
struct Result {
  bool ok;
  double scale = -1;
  double q[4] = {-1, -1, -1, -1};
  double t[3] = {-1, -1, -1};
};

// The point count comes from `first` alone, so `second` must hold at least as many values.
Result Solve(const std::vector<double>& first, const std::vector<double>& second) {
  Result r;
  r.ok = SimilarityTransformationFromNPoints(static_cast<int>(first.size() / 3), first.data(),
                                             second.data(), &r.scale, r.q, r.t);
  return r;
}

// Builds the second set from a known scale, rotation and shift, then expects the same three back.
// The data are exact, hence the tight tolerances.
TEST(SimilarityTransformation, RecoversKnownSimilarities) {
  struct Case {
    const char* name;
    double scale;
    Eigen::Vector3d axis;
    double angle;
    Eigen::Vector3d t;
  };
  // At a half turn the quaternion's w is cos(π/2) = 0, a corner case for matrix-to-quaternion
  // conversion.
  const Case cases[] = {
      {"identity", 1, Eigen::Vector3d::UnitZ(), 0, Eigen::Vector3d::Zero()},
      {"scale 2 about the origin", 2, Eigen::Vector3d::UnitZ(), 0, Eigen::Vector3d::Zero()},
      {"general", 0.3, Eigen::Vector3d(1, -2, 0.5).normalized(), 2.5, Eigen::Vector3d(4, -1, 7)},
      {"half turn", 5, Eigen::Vector3d::UnitX(), M_PI, Eigen::Vector3d(0, 1, 0)},
  };
  for (const Case& c : cases) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(c.angle, c.axis).toRotationMatrix();
    const Result got = Solve(kFirst, Apply(c.scale, r, c.t, kFirst));
    ASSERT_TRUE(got.ok) << c.name;
    EXPECT_NEAR(got.scale, c.scale, 1e-12) << c.name;
    // Eigen's four-argument constructor takes w first, so this also pins the order of the solver's
    // output as w, x, y, z.
    const Eigen::Quaterniond q(got.q[0], got.q[1], got.q[2], got.q[3]);
    EXPECT_NEAR(q.norm(), 1, 1e-12) << c.name;
    // q and −q are the same rotation, so matrices are compared rather than quaternion components.
    EXPECT_TRUE(q.toRotationMatrix().isApprox(r, 1e-12)) << c.name;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.t[k], c.t(k), 1e-12) << c.name;
    // Both zero-angle cases also have a zero shift. Here w must be +1, not −1, so the sign is
    // pinned as well, to nearly full double precision.
    if (c.angle == 0) {
      EXPECT_NEAR(got.q[0], 1, 1e-15) << c.name;
      EXPECT_NEAR(got.t[0], 0, 1e-15) << c.name;
    }
  }
}

TEST(SimilarityTransformation, MirroredSetsStillGiveAProperRotation) {
  std::vector<double> mirrored = kFirst;
  // Negating x alone is a reflection, with determinant −1, which no rotation can reproduce.
  for (size_t i = 0; i < mirrored.size(); i += 3) mirrored[i] = -mirrored[i];
  const Result got = Solve(kFirst, mirrored);
  ASSERT_TRUE(got.ok);
  const Eigen::Quaterniond q(got.q[0], got.q[1], got.q[2], got.q[3]);
  EXPECT_NEAR(q.toRotationMatrix().determinant(), 1, 1e-12);
  // Mirroring keeps the spread, so d0 + d1 + d2 equals σ²/n and a reflection would fit with scale
  // 1. The points are not coplanar, so d2 > 0 and the minus sign pulls the ratio below 1.
  EXPECT_LT(got.scale, 1);  // (d0 + d1 − d2) / (σ²/n) with d the cross-covariance's values
}

TEST(SimilarityTransformation, RefusesDegenerateInputWithoutWriting) {
  const std::vector<double> same(9, 1.0);
  // The triangle (0,0,0), (1,0,0), (0,2,0): not collinear, so a refusal in the cases below comes
  // from the other set or from the scale.
  const std::vector<double> three(kFirst.begin(), kFirst.begin() + 9);
  struct Case {
    const char* name;
    std::vector<double> first, second;
    bool want;
  };
  // The last four cases bracket the accepted scales from both sides: 1.0001e-4 passes and 0.99e-4
  // does not, 0.9999e8 passes and 1.01e8 does not. The exact limits are left untested because
  // rounding could tip them either way.
  const Case cases[] = {
      {"two pairs", {0, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0}, false},
      {"first points identical", same, three, false},
      {"second points identical", three, same, false},
      {"scale just above 1e-4", three, Scaled(1.0001e-4, three), true},
      {"scale below 1e-4", three, Scaled(0.99e-4, three), false},
      {"scale just below 1e8", three, Scaled(0.9999e8, three), true},
      {"scale above 1e8", three, Scaled(1.01e8, three), false},
  };
  for (const Case& c : cases) {
    const Result got = Solve(c.first, c.second);
    EXPECT_EQ(got.ok, c.want) << c.name;
    // Samples of each output must still hold the marker from Result, so a refusal has to come
    // before the first write.
    if (!c.want) {
      EXPECT_EQ(got.scale, -1) << c.name;
      EXPECT_EQ(got.q[0], -1) << c.name;
      EXPECT_EQ(got.t[2], -1) << c.name;
    }
  }
}

// Normalises the axis, so callers can pass any non-zero direction, such as {1, 2, -0.5}.
Eigen::Matrix3d Rotation(double angle, const Eigen::Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

TEST(RigidTransformation, RecoversRotationAndShift) {
  struct Case {
    const char* name;
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
  };
  const Case cases[] = {
      {"identity", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()},
      {"general", Rotation(1.2, {1, 2, -0.5}), {3, -4, 0.5}},
      {"half turn", Rotation(M_PI, {0, 1, 0}), {0, 0, 10}},
  };
  for (const Case& c : cases) {
    // Scale 1 keeps the pair of sets congruent, as a rigid fit has no scale to absorb a
    // difference.
    const std::vector<double> second = Apply(1.0, c.r, c.t, kFirst);
    double q[4], t[3];
    ASSERT_TRUE(RigidTransformationFromNPoints(6, kFirst.data(), second.data(), q, t)) << c.name;
    const Eigen::Quaterniond quaternion(q[0], q[1], q[2], q[3]);
    EXPECT_NEAR(quaternion.norm(), 1.0, 1e-12) << c.name;
    EXPECT_TRUE(quaternion.toRotationMatrix().isApprox(c.r, 1e-10)) << c.name;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t[k], c.t(k), 1e-10) << c.name;
  }
  // Same sets: the identity quaternion up to sign.
  double q[4], t[3];
  ASSERT_TRUE(RigidTransformationFromNPoints(6, kFirst.data(), kFirst.data(), q, t));
  EXPECT_NEAR(std::abs(q[0]), 1.0, 1e-12);
}

// Three points satisfy the solver's minimum count, so the false result must come from the
// collapsed set, tried once on each side.
TEST(RigidTransformation, RefusesSetsWithoutSpreadWithoutWriting) {
  const std::vector<double> same(9, 2.0);
  const std::vector<double> three(kFirst.begin(), kFirst.begin() + 9);
  const std::vector<double>* pairs[2][2] = {{&same, &three}, {&three, &same}};
  for (auto& pair : pairs) {
    double q[4] = {-1, -1, -1, -1}, t[3] = {-1, -1, -1};
    EXPECT_FALSE(RigidTransformationFromNPoints(3, pair[0]->data(), pair[1]->data(), q, t));
    EXPECT_EQ(q[0], -1);
    EXPECT_EQ(t[0], -1);
  }
}

// Too few pairs is a fatal check here, while the similarity solver returns false for two pairs.
// EXPECT_DEATH runs the call in a child process and matches its error output against the text.
TEST(RigidTransformationDeathTest, FewerThanThreePairsIsFatal) {
  double q[4], t[3];
  EXPECT_DEATH(RigidTransformationFromNPoints(2, kFirst.data(), kFirst.data(), q, t),
               "num_points >= 3");
}

TEST(SimilarityTransformation, AgreesWithEigenUmeyama) {
  // A fixed seed repeats the same points on each run with one standard library; the output of
  // normal_distribution may differ between libraries.
  std::mt19937 rng(17);
  std::normal_distribution<double> gauss;
  std::vector<double> random_points(3 * 40);
  for (double& v : random_points) v = gauss(rng);
  std::vector<double> noisy = Apply(3.5, Rotation(0.7, {1, 1, 0}), {1, 2, 3}, random_points);
  // With noise no transformation fits exactly, so this case compares two least-squares optima
  // instead of recovering a known answer.
  for (double& v : noisy) v += 0.05 * gauss(rng);
  std::vector<double> mirrored = kFirst;
  for (size_t i = 0; i < mirrored.size(); i += 3) mirrored[i] = -mirrored[i];
  struct Case {
    const char* name;
    std::vector<double> first, second;
  };
  const Case cases[] = {
      {"same sets", kFirst, kFirst},
      {"scale 2 about the origin", kFirst, Scaled(2, kFirst)},
      {"general", kFirst, Apply(0.3, Rotation(2.5, {1, -2, 0.5}), {4, -1, 7}, kFirst)},
      {"mirror image", kFirst, mirrored},
      {"noisy", random_points, noisy},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.first.size() / 3);
    double scale, q[4], t[3];
    ASSERT_TRUE(SimilarityTransformationFromNPoints(n, c.first.data(), c.second.data(), &scale,
                                                    q, t))
        << c.name;
    // The flat triples are viewed as 3×n column-major matrices, one point per column, without
    // copying. The final `true` asks for the scale too.
    const Eigen::Matrix4d oracle = Eigen::umeyama(
        Eigen::Map<const Eigen::Matrix3Xd>(c.first.data(), 3, n),
        Eigen::Map<const Eigen::Matrix3Xd>(c.second.data(), 3, n), true);
    // The upper-left block is s·R with det R = 1, so its determinant is s³: for scale 2 it is 8,
    // whose cube root is 2.
    const double oracle_scale = std::cbrt(oracle.topLeftCorner<3, 3>().determinant());
    EXPECT_NEAR(scale, oracle_scale, 1e-10 * oracle_scale) << c.name;
    const Eigen::Matrix3d r = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
    EXPECT_TRUE((scale * r).isApprox(oracle.topLeftCorner<3, 3>(), 1e-10)) << c.name;
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12) << c.name;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t[k], oracle(k, 3), 1e-10) << c.name;
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
