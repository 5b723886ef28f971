// The three-point solvers are compared with OpenCV's cv2.solveP3P as sets of
// solutions (fixtures written by testdata/make_absolute_pose_fixtures.py);
// the four-point solver against the camera that made its exact data.
#include "vision/sfm/solvers/absolute_pose.h"

#include <cmath>
#include <random>
#include <vector>

#include "Eigen/Geometry"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// `truth` and each 12-double block of `solutions` are column-major [R | t] without K, so they are
// multiplied by K before being compared with projection matrices. Only the first `count` blocks
// are read.
struct P3PFixture {
  double pixels[6];
  double points[9];
  double focal[2];
  double principal_point[2];
  double truth[12];
  int count;
  double solutions[48];
};

#include "vision/sfm/solvers/testdata/absolute_pose_fixtures.inc"

using Pose = Eigen::Matrix<double, 3, 4>;

// Smallest distance, relative to the matrix size, from `pose` to one of
// `candidates`, both taken up to scale and sign.
double DistanceToSet(const Pose& pose, const double* candidates, int count) {
  // With `count` 0 this start value is returned, so an EXPECT_LT on the distance fails and an
  // EXPECT_GT passes.
  double best = 1e300;
  const Pose a = pose / pose.norm();
  for (int i = 0; i < count; ++i) {
    const Pose b = Eigen::Map<const Pose>(candidates + 12 * i);
    const Pose bn = b / b.norm();
    // Both matrices have unit norm here, and trying a − bn and a + bn removes the sign: a
    // candidate equal to −2·pose gives bn = −a and distance 0.
    best = std::min(best, std::min((a - bn).norm(), (a + bn).norm()));
  }
  return best;
}

Eigen::Matrix3d Calibration(const double* focal, const double* principal_point) {
  Eigen::Matrix3d k;
  k << focal[0], 0, principal_point[0], 0, focal[1], principal_point[1], 0, 0, 1;
  return k;
}

TEST(PoseFromThree, SolutionsContainTheTruthAndOpenCVsSolutions) {
  for (const P3PFixture& f : kP3PFixtures) {
    double out[48];
    const int n =
        PoseFromThreeCalibrated(f.pixels, f.points, f.focal, f.principal_point, out);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 4);
    const Eigen::Matrix3d k = Calibration(f.focal, f.principal_point);
    const Pose truth = k * Eigen::Map<const Pose>(f.truth);
    EXPECT_LT(DistanceToSet(truth, out, n), 1e-8);
    // The check runs one way: each OpenCV pose must appear in `out`, but an additional pose in
    // `out` is no failure.
    for (int i = 0; i < f.count; ++i) {
      const Pose theirs = k * Eigen::Map<const Pose>(f.solutions + 12 * i);
      EXPECT_LT(DistanceToSet(theirs, out, n), 1e-6) << "OpenCV solution " << i;
    }
    // The same data as rays: plain [R | t] poses.
    double rays[9];
    pose_from_three::PointsToRays(f.pixels, f.focal, f.principal_point, rays);
    double poses[48];
    const int m = PoseFromThreeRays(rays, f.points, poses);
    ASSERT_EQ(m, n);
    EXPECT_LT(DistanceToSet(Eigen::Map<const Pose>(f.truth), poses, m), 1e-8);
    for (int i = 0; i < m; ++i) {
      // DistanceToSet ignores scale and sign, so these checks settle both: −R has determinant −1,
      // and 2·R fails the identity test.
      const Eigen::Matrix3d r = Eigen::Map<const Pose>(poses + 12 * i).leftCols<3>();
      EXPECT_NEAR(r.determinant(), 1.0, 1e-9);
      EXPECT_TRUE((r * r.transpose()).isIdentity(1e-9));
    }
  }
}

TEST(PoseFromThree, RandomScenesContainTheTruth) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(3 * u(rng), Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized())
            .toRotationMatrix();
    const Eigen::Vector3d t(u(rng), u(rng), 5 + u(rng));
    double rays[9], points[9];
    for (int i = 0; i < 3; ++i) {
      // Points are drawn in the camera frame at depths from 1 to 7, hence in front of the camera.
      // The world point then follows by inverting cam = R·X + t.
      const Eigen::Vector3d cam(2 * u(rng), 2 * u(rng), 4 + 3 * u(rng));
      Eigen::Map<Eigen::Vector3d>(rays + 3 * i) = cam.normalized();
      Eigen::Map<Eigen::Vector3d>(points + 3 * i) = r.transpose() * (cam - t);
    }
    double poses[48];
    const int n = PoseFromThreeRays(rays, points, poses);
    ASSERT_GE(n, 1) << trial;
    Pose truth;
    truth << r, t;
    EXPECT_LT(DistanceToSet(truth, poses, n), 1e-7) << trial;
    // The truth maps every point onto its ray, in front of the camera.
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector3d x = truth * Eigen::Map<const Eigen::Vector3d>(points + 3 * i).homogeneous();
      // The cosine is signed, so a point behind the camera gives about −1 and fails. The pose
      // tested is the generated truth, so this guards the scene rather than the solver's output.
      EXPECT_GT(x.normalized().dot(Eigen::Map<const Eigen::Vector3d>(rays + 3 * i)), 1 - 1e-12);
    }
  }
}

TEST(PoseFromThree, RefusesCollinearConfigurations) {
  // These rays do not share a plane, so in the cases using them the world points alone must cause
  // the refusal.
  const double good_rays[9] = {0, 0, 1, 0.1, 0, 0.995, 0, 0.1, 0.995};
  // (0,0,0), (1,0,0), (2, 0, h): |(P2 − P1) × (P3 − P1)|² = h².
  auto points = [](double h) { return std::vector<double>{0, 0, 0, 1, 0, 0, 2, 0, h}; };
  // y is 0 in all three, so the rays share the plane y = 0. The world points paired with them form
  // a proper triangle, which leaves the rays as the only reason to refuse.
  const double line_rays[9] = {0, 0, 1, 0.1, 0, 0.995, 0.2, 0, 0.98};
  struct Case {
    const char* name;
    const double* rays;
    std::vector<double> points;
  };
  // The second case has h ≈ 7.1e-4 beside a base of length 1. It is not exactly collinear, so the
  // solver has to refuse by a tolerance, not by a test for zero.
  const Case cases[] = {
      {"world points on a line", good_rays, points(0)},
      {"cross product squared 5e-7", good_rays, points(std::sqrt(5e-7))},
      {"rays in one plane", line_rays, {0, 0, 5, 1, 0, 5, 0, 1, 5}},
  };
  for (const Case& c : cases) {
    double poses[48];
    const int n = PoseFromThreeRays(c.rays, c.points.data(), poses);
    EXPECT_EQ(n, 0) << c.name;
  }
}

TEST(PoseFromThreeDeathTest, NonPositiveFocalLengthIsFatal) {
  const double pixels[6] = {0, 0, 10, 0, 0, 10};
  const double points[9] = {0, 0, 5, 1, 0, 5, 0, 1, 5};
  // Only fx is bad, and the expected message names index 0. The points form a triangle, so no
  // other input is degenerate.
  const double focal[2] = {0, 500};
  const double pp[2] = {0, 0};
  double out[48];
  EXPECT_DEATH(PoseFromThreeCalibrated(pixels, points, focal, pp, out), "focal_length\\[0\\] > 0");
}

// Four pixels of a camera with focal 800, principal point (320, 240).
struct FourPointScene {
  Pose pmatrix;
  double pixels[8];
  double points[12];
};

// `noise` is the standard deviation, in pixels, of the Gaussian offset added to each image
// coordinate; the world points stay exact.
FourPointScene MakeFourPointScene(std::mt19937* rng, double noise) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> gauss(0.0, noise);
  FourPointScene scene;
  const Eigen::Matrix3d r =
      Eigen::AngleAxisd(3 * u(*rng), Eigen::Vector3d(u(*rng), u(*rng), u(*rng)).normalized())
          .toRotationMatrix();
  const Eigen::Vector3d c(3 * u(*rng), 3 * u(*rng), 3 * u(*rng));
  Eigen::Matrix3d k;
  k << 800, 0, 320, 0, 800, 240, 0, 0, 1;
  // P·(X, 1) = K·R·(X − c), so c is the camera centre and t = −R·c.
  scene.pmatrix << k * r, -k * r * c;
  for (int i = 0; i < 4; ++i) {
    // Depth runs from 5 to 11, so the division by x.z() below is well defined. Pixels are not
    // clipped to an image: x can reach 320 ± 800·3/5, that is −160 to 800.
    const Eigen::Vector3d cam(3 * u(*rng), 3 * u(*rng), 8 + 3 * u(*rng));
    const Eigen::Vector3d world = r.transpose() * cam + c;
    Eigen::Map<Eigen::Vector3d>(scene.points + 3 * i) = world;
    const Eigen::Vector3d x = scene.pmatrix * world.homogeneous();
    scene.pixels[2 * i] = x.x() / x.z() + gauss(*rng);
    scene.pixels[2 * i + 1] = x.y() / x.z() + gauss(*rng);
  }
  return scene;
}

TEST(PoseFromFour, RecoversTheFocalLengthAndPose) {
  std::mt19937 rng(11);
  const double pp[2] = {320, 240};
  for (int trial = 0; trial < 30; ++trial) {
    const FourPointScene scene = MakeFourPointScene(&rng, 0.0);
    double out[120];
    const int n = PoseFromFourAlmostCalibrated(scene.pixels, scene.points, pp, nullptr, out);
    ASSERT_GE(n, 1) << trial;
    ASSERT_LE(n, 10) << trial;
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
      // A plain difference, unlike DistanceToSet: the solver must also return the scale and sign
      // of K·[R | t].
      best = std::min(best, (Eigen::Map<const Pose>(out + 12 * i) - scene.pmatrix).norm() /
                                scene.pmatrix.norm());
    }
    EXPECT_LT(best, 1e-6) << trial;

    // The true focal length of 800 lies outside this range, so at least one solution must go and
    // none of the rest may match the truth. An empty result passes too, as its distance is 1e300.
    const double excluding[2] = {900, 1000};
    double filtered[120];
    const int m =
        PoseFromFourAlmostCalibrated(scene.pixels, scene.points, pp, excluding, filtered);
    EXPECT_LT(m, n) << trial;
    EXPECT_GT(DistanceToSet(scene.pmatrix, filtered, m), 1e-3) << trial;

    const double including[2] = {799, 801};
    const int k =
        PoseFromFourAlmostCalibrated(scene.pixels, scene.points, pp, including, filtered);
    EXPECT_GE(k, 1) << trial;
    EXPECT_LT(DistanceToSet(scene.pmatrix, filtered, k), 1e-6) << trial;
  }
}

TEST(PoseFromFour, RefusesDegenerateConfigurations) {
  // Such samples once gave poses under which every point met its pixel, so
  // RANSAC counted every correspondence an inlier.
  std::mt19937 rng(4);
  const FourPointScene scene = MakeFourPointScene(&rng, 0.0);
  const std::vector<double> pixels(scene.pixels, scene.pixels + 8);
  const std::vector<double> points(scene.points, scene.points + 12);
  // The stride comes from the length, so one lambda serves both arrays: 8/4 = 2 doubles per pixel,
  // 12/4 = 3 per world point. `v` is taken by value, which leaves the shared scene data unchanged
  // for the other cases.
  auto with = [](std::vector<double> v, int i, int j) {  // point i copied onto point j
    const int n = static_cast<int>(v.size()) / 4;
    std::copy(v.begin() + n * i, v.begin() + n * (i + 1), v.begin() + n * j);
    return v;
  };
  // Shrinking the world only shrinks the translation and leaves the pixels as they were. A general
  // scene must therefore stay solvable and a line stay degenerate, which a fixed absolute distance
  // threshold could get wrong.
  auto scaled = [](std::vector<double> v, double s) {
    for (double& x : v) x *= s;
    return v;
  };
  const std::vector<double> line = {0, 0, 5, 1, 0, 5, 2, 0, 5, 3, 0, 5};
  const std::vector<double> same_point = {1, 2, 8, 1, 2, 8, 1, 2, 8, 1, 2, 8};
  struct Case {
    const char* name;
    std::vector<double> pixels, points;
    bool degenerate;
  };
  const Case cases[] = {
      {"general position", pixels, points, false},
      {"general position in thousandths", pixels, scaled(points, 1e-3), false},
      {"world points on a line", pixels, line, true},
      {"world points on a line in thousandths", pixels, scaled(line, 1e-3), true},
      {"one world point four times", pixels, same_point, true},
      {"two world points coincide", with(pixels, 0, 3), with(points, 0, 3), true},
      {"two world points coincide, their pixels do not", pixels, with(points, 1, 2), true},
      {"pixels on a line", {100, 100, 200, 150, 300, 200, 400, 250}, points, true},
      {"one pixel four times", {320, 240, 320, 240, 320, 240, 320, 240}, points, true},
  };
  const double pp[2] = {320, 240};
  for (const Case& c : cases) {
    double out[120];
    const int n = PoseFromFourAlmostCalibrated(c.pixels.data(), c.points.data(), pp, nullptr, out);
    if (c.degenerate) {
      EXPECT_EQ(n, 0) << c.name;
    } else {
      EXPECT_GE(n, 1) << c.name;
    }
  }
}

TEST(PoseFromFour, NoisyPointsStillGiveANearbyCamera) {
  std::mt19937 rng(5);
  const double pp[2] = {320, 240};
  int close = 0;
  // The final bound is 30·2/3 = 20 trials with a nearby focal length.
  const int trials = 30;
  for (int trial = 0; trial < trials; ++trial) {
    const FourPointScene scene = MakeFourPointScene(&rng, 0.5);
    double out[120];
    const int n = PoseFromFourAlmostCalibrated(scene.pixels, scene.points, pp, nullptr, out);
    EXPECT_GE(n, 1) << trial;
    for (int i = 0; i < n; ++i) {
      const Pose p = Eigen::Map<const Pose>(out + 12 * i);
      // The composed matrix is K·[R | t]: P(2, 0..2) is a unit row and
      // P(0, 0..2) − cx·P(2, 0..2) = f·r0.
      const double focal = (p.row(0).head<3>() - 320 * p.row(2).head<3>()).norm();
      // Within 10 % of the true 800. The break makes a trial count once, however many of its
      // solutions come close.
      if (std::abs(focal - 800) < 80) {
        ++close;
        break;
      }
    }
  }
  // Four noisy points pin the focal length down only loosely.
  EXPECT_GE(close, trials * 2 / 3);
}

TEST(PoseFromFour, MonomialOrderIsByX4ThenX3ThenX2ThenX1) {
  // The order of the degree-2 monomials spelled out.
  const int degree2[15][5] = {{2, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {0, 2, 0, 0, 0}, {1, 0, 1, 0, 0},
                              {0, 1, 1, 0, 0}, {0, 0, 2, 0, 0}, {1, 0, 0, 1, 0}, {0, 1, 0, 1, 0},
                              {0, 0, 1, 1, 0}, {0, 0, 0, 2, 0}, {1, 0, 0, 0, 1}, {0, 1, 0, 0, 1},
                              {0, 0, 1, 0, 1}, {0, 0, 0, 1, 1}, {0, 0, 0, 0, 2}};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(pose_from_four::MonomialIndex(degree2[i]), i);
  // x0·(each basis monomial) that must be reduced lands on these degree-4
  // positions (x4 fills the degree).
  const int reduced[8][5] = {{1, 0, 2, 0, 1}, {2, 0, 0, 1, 1}, {1, 1, 0, 1, 1}, {1, 0, 1, 1, 1},
                             {1, 0, 0, 2, 1}, {2, 0, 0, 0, 2}, {1, 1, 0, 0, 2}, {1, 0, 1, 0, 2}};
  // Positions follow from block sizes. With x4 absent there are 35 monomials, so exponent 1 starts
  // at 35 and, after 20 more, exponent 2 starts at 55. For x0·x2²·x4, the 4 cubics in x0, x1 and
  // the 3 with a single x2 come first: 35 + 4 + 3 = 42.
  const int want[8] = {42, 45, 46, 48, 51, 55, 56, 58};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pose_from_four::MonomialIndex(reduced[i]), want[i]);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
