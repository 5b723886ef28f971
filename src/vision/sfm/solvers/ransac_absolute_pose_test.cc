/*
 * Checks the pose estimators on synthetic scenes whose pose and inlier set are known. MakeScene
 * picks points in camera coordinates, carries them into the world, and records a pixel and a ray
 * for each, corrupting the leading share of them. The tests compare the recovered inliers and
 * matrix with that truth, then cover short, empty and repeated input and the two error functions
 * on hand-made values.
 */
#include "vision/sfm/solvers/ransac_absolute_pose.h"

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "util/random/mt_random.h"

namespace vision {
namespace sfm {
namespace {

// World points map to camera coordinates as r·X + t and to pixels through k. Entry i of
// `projections` and entry i of `rays` describe the same point, and `inliers` holds the indices
// left uncorrupted.
struct Scene {
  Eigen::Matrix3d k;
  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  std::vector<PointProjection> projections;
  std::vector<RayToPointCorrespondence> rays;
  std::set<int32_t> inliers;
};

// `n` points 5-15 units in front of a camera with focal `focal` and
// principal point (640, 360); a fraction of the observations replaced by
// pixels at least 30 px away from the truth.
Scene MakeScene(int n, double outlier_fraction, double focal, double noise, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> gauss(0.0, noise);
  Scene s;
  s.k << focal, 0, 640, 0, focal, 360, 0, 0, 1;
  s.r = Eigen::AngleAxisd(2.0, Eigen::Vector3d(0.3, -1, 0.2).normalized()).toRotationMatrix();
  s.t = Eigen::Vector3d(0.5, -1, 2);
  for (int i = 0; i < n; ++i) {
    // Drawing in camera coordinates guarantees a depth between 5 and 15, with x within ±6 and y
    // within ±4.
    const Eigen::Vector3d cam(u(rng) * 6, u(rng) * 4, 10 + 5 * u(rng));
    PointProjection p;
    // Inverts cam = r·X + t; the transpose of a rotation is its inverse.
    p.point = s.r.transpose() * (cam - s.t);
    const Eigen::Vector3d x = s.k * cam;
    p.projection = x.hnormalized() + Eigen::Vector2d(gauss(rng), gauss(rng));
    RayToPointCorrespondence ray;
    ray.point = p.point;
    // The ray comes from the exact point, so pixel noise does not reach it.
    ray.ray = cam.normalized();
    // Outliers take the lowest indices: a fraction of 0.4 of 80 points corrupts 0 to 31 and leaves
    // 32 to 79 as inliers.
    const bool outlier = i < static_cast<int>(outlier_fraction * n);
    if (outlier) {
      Eigen::Vector2d shift;
      // Redraws shifts shorter than 30 px, which might otherwise land within the error threshold
      // and count as inliers.
      do {
        shift = Eigen::Vector2d(u(rng), u(rng)) * 300;
      } while (shift.norm() < 30);
      p.projection += shift;
      // Gives the ray the same error as the pixel. A shift of 30 px at focal 1000 and depth 10
      // moves the point by 30 / 1000 · 10 = 0.3 units.
      ray.ray = (cam + Eigen::Vector3d(shift.x(), shift.y(), 0) / focal * cam.z()).normalized();
    } else {
      s.inliers.insert(i);
    }
    s.projections.push_back(p);
    s.rays.push_back(ray);
  }
  return s;
}

// The threshold is in the units of the problem's Evaluate: squared pixels for projections, radians
// for rays.
RansacOptions Options(double threshold) {
  RansacOptions options;
  options.max_iterations = 2000;
  options.error_threshold = threshold;
  return options;
}

// K·[R | t]. The last row of K is (0, 0, 1), so the last row here starts with a unit vector, which
// is what lets an estimate be brought to the same scale.
Eigen::Matrix<double, 3, 4> TruePmatrix(const Scene& s) {
  Eigen::Matrix<double, 3, 4> p;
  p << s.k * s.r, s.k * s.t;
  return p;
}

TEST(RansacAbsolutePose, FindsTheTruePoseAmongOutliers) {
  const double pp[2] = {640, 360};
  const double focal[2] = {1000, 1000};
  const double range[2] = {500, 5000};
  struct Case {
    const char* name;
    const double* focal;
    const double* range;
    double outliers;
  };
  const Case cases[] = {
      {"known focal, 30% outliers", focal, nullptr, 0.3},
      {"known focal, 50% outliers", focal, nullptr, 0.5},
      {"focal within a range, 30% outliers", nullptr, range, 0.3},
      {"any focal, 20% outliers", nullptr, nullptr, 0.2},
  };
  for (const Case& c : cases) {
    const Scene s = MakeScene(120, c.outliers, 1000, 0.3, 3);
    double pmatrix[12];
    RansacSummary summary;
    // 4.0 is the square of a 2 px error.
    RansacAbsolutePose(Options(4.0), s.projections, pp, c.focal, c.range, pmatrix, &summary);
    ASSERT_FALSE(summary.inlier_indices.empty()) << c.name;
    // The pose comes from a minimal sample of noisy pixels, so a few true
    // inliers may miss the 2 px threshold; no outlier (30 px off) may pass.
    for (const int32_t i : summary.inlier_indices) EXPECT_EQ(s.inliers.count(i), 1u) << c.name;
    // Integer arithmetic rounds down: with 30% outliers 84 true inliers remain, and 84 · 9 / 10
    // asks for at least 75.
    EXPECT_GE(summary.inlier_indices.size(), s.inliers.size() * 9 / 10) << c.name;
    const Eigen::Matrix<double, 3, 4> p = Eigen::Map<const Eigen::Matrix<double, 3, 4>>(pmatrix);
    const Eigen::Matrix<double, 3, 4> truth = TruePmatrix(s);
    // Compare up to the projective scale, fixed by the third row's rotation part.
    const Eigen::Matrix<double, 3, 4> normalised = p / p.row(2).head<3>().norm();
    // Dividing by a positive length keeps the sign, so a negated matrix would fail here. The bound
    // is 2% of the norm of the true matrix.
    EXPECT_LT((normalised - truth).norm() / truth.norm(), 2e-2) << c.name;
    // Row 0 of K·R is f·r0 + cx·r2.
    const double focal = (normalised.row(0).head<3>() - 640 * normalised.row(2).head<3>()).norm();
    // Taking away 640·r2 leaves f·r0, and r0 has unit length, so the norm is the focal length
    // itself.
    EXPECT_NEAR(focal, 1000, 20) << c.name;
    EXPECT_GT(summary.confidence, 0.99) << c.name;
  }
}

TEST(RansacAbsolutePose, RaysGiveThePose) {
  const Scene s = MakeScene(80, 0.4, 1000, 0.0, 9);
  double pose[12];
  RansacSummary summary;
  RansacAbsolutePose(Options(1e-3), s.rays, pose, &summary);
  const std::set<int32_t> found(summary.inlier_indices.begin(), summary.inlier_indices.end());
  // Rays are exact for the inliers and far beyond 1e-3 rad for the outliers, so the sets must
  // match completely, unlike in the pixel test.
  EXPECT_EQ(found, s.inliers);
  Eigen::Matrix<double, 3, 4> truth;
  truth << s.r, s.t;
  const Eigen::Matrix<double, 3, 4> found_pose = Eigen::Map<const Eigen::Matrix<double, 3, 4>>(pose);
  EXPECT_TRUE(found_pose.isApprox(truth, 1e-8));
}

TEST(RansacAbsolutePose, TooFewOrNoCorrespondencesClearTheSummary) {
  const Scene s = MakeScene(3, 0.0, 1000, 0.0, 1);
  const double pp[2] = {640, 360};
  const double focal[2] = {1000, 1000};
  struct Case {
    const char* name;
    std::vector<PointProjection> projections;
    const double* focal;
    bool want_inliers;
  };
  // Three points fill a sample when the focal length is known, but fall one short of the four
  // needed without it.
  const Case cases[] = {
      {"three with a focal length", s.projections, focal, true},
      {"three without a focal length", s.projections, nullptr, false},
      {"none", {}, focal, false},
  };
  for (const Case& c : cases) {
    double pmatrix[12];
    RansacSummary summary;
    // Stale values, so that a summary left uncleared shows up in the checks below.
    summary.inlier_indices = {7};
    summary.num_iterations = 99;
    RansacAbsolutePose(Options(1.0), c.projections, pp, c.focal, nullptr, pmatrix, &summary);
    EXPECT_EQ(summary.inlier_indices.empty(), !c.want_inliers) << c.name;
    if (!c.want_inliers) {
      EXPECT_EQ(summary.num_iterations, 0) << c.name;
    }
  }
}

TEST(RansacAbsolutePose, OneRepeatedCorrespondenceGivesNoPose) {
  // Every sample of such a set is degenerate; with an unknown focal length
  // a pose once came back with every correspondence an inlier.
  const Scene s = MakeScene(1, 0.0, 1000, 0.0, 2);
  // Twelve copies exceed either sample size, so the set cannot be turned down for its count alone.
  const std::vector<PointProjection> repeated(12, s.projections[0]);
  const double pp[2] = {640, 360};
  const double focal[2] = {1000, 1000};
  // The casts give both entries one type, without which the braced list could not be deduced.
  for (const double* f : {static_cast<const double*>(focal), static_cast<const double*>(nullptr)}) {
    double pmatrix[12];
    RansacSummary summary;
    RansacAbsolutePose(Options(1.0), repeated, pp, f, nullptr, pmatrix, &summary);
    EXPECT_TRUE(summary.inlier_indices.empty()) << (f == nullptr ? "unknown focal" : "known");
  }
}

TEST(AbsolutePoseProblem, ErrorsAreSquaredPixelsOrAnglesAndNeverFavourPointsBehind) {
  Eigen::Matrix<double, 3, 4> p;
  p << 100, 0, 0, 0, 0, 100, 0, 0, 0, 0, 1, 0;  // focal 100 at the origin
  const double pp[2] = {0, 0};
  // Evaluate takes the camera from the model, so the null focal length has no effect here.
  AbsolutePoseProblem problem(pp, nullptr, nullptr);
  PointProjection in_front;
  in_front.point = Eigen::Vector3d(1, 2, 10);
  // The point projects to (100 · 1 / 10, 100 · 2 / 10) = (10, 20), which leaves an error of (3, 0)
  // and a square of 9.
  in_front.projection = Eigen::Vector2d(13, 20);  // 3 px off
  EXPECT_NEAR(problem.Evaluate(in_front, p), 9.0, 1e-12);
  PointProjection behind;
  behind.point = Eigen::Vector3d(-1, -2, -10);
  // −100 / −10 is 10, so the pixel error would be zero; the depth test alone rejects this point.
  behind.projection = Eigen::Vector2d(10, 20);  // projects exactly there
  EXPECT_EQ(problem.Evaluate(behind, p), std::numeric_limits<double>::max());
  PointProjection on_plane = in_front;
  on_plane.point.z() = 0;
  EXPECT_EQ(problem.Evaluate(on_plane, p), std::numeric_limits<double>::max());

  Eigen::Matrix<double, 3, 4> pose;
  pose << Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero();
  AbsolutePoseFromRaysProblem rays;
  RayToPointCorrespondence along;
  along.point = Eigen::Vector3d(1, 2, 3);
  along.ray = along.point.normalized();
  // Near a dot product of 1, acos magnifies rounding: an error of 1e-16 there becomes an angle of
  // about 1.5e-8, hence the loose tolerance.
  EXPECT_NEAR(rays.Evaluate(along, pose), 0.0, 1e-7);
  RayToPointCorrespondence opposite = along;
  opposite.ray = -along.ray;
  EXPECT_NEAR(rays.Evaluate(opposite, pose), M_PI, 1e-7);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
