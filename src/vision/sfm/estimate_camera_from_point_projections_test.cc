/*
 * Exercises EstimateCameraFromPointProjections on synthetic views whose true camera is known.
 * TrueCamera builds that camera, Observe draws 3D points with their projections and spoils the
 * leading ones, and Metadata decides what the estimator is told in advance. The tests compare the
 * estimate with the truth, check what a failure leaves in the outputs, bound the focal length
 * search and require null outputs to abort. Fixed seeds make the drawn data repeatable.
 */
#include "vision/sfm/estimate_camera_from_point_projections.h"

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "Eigen/Core"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// The camera that takes the observations: 1920×1080, looking roughly along
// +z from (1, −0.5, −2).
Camera TrueCamera(ProjectionType type, double focal, double k1) {
  Camera camera(type);
  camera.SetImageSize(1920, 1080);
  camera.SetFocalLength(focal);
  camera.SetPrincipalPoint(965, 530);
  camera.SetRadialDistortion(k1, 0, 0);
  const double position[3] = {1, -0.5, -2};
  const double angle_axis[3] = {0.1, -0.2, 0.05};
  camera.SetPosition(position);
  camera.SetOrientationFromAngleAxis(angle_axis);
  return camera;
}

// Points in front of the camera that land in the image; the first
// `num_outliers` observations are moved 40 px or more.
std::vector<PointProjection> Observe(const Camera& camera, int n, int num_outliers,
                                     uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<PointProjection> out;
  // Rejected draws are not counted, so the loop runs until n usable points exist.
  while (static_cast<int>(out.size()) < n) {
    // Drawn pixels keep 100 px away from the border: x runs from 100 to 1820 and y from 100 to
    // 980.
    const double pixel[2] = {100 + 1720 * u(rng), 100 + 880 * u(rng)};
    double point[4];
    camera.PixelToPoint(pixel, 4 + 8 * u(rng), point);
    // A homogeneous weight of 0 is a point at infinity and cannot be divided into a 3D position.
    if (point[3] == 0) continue;
    PointProjection p;
    p.point = Eigen::Vector3d(point[0], point[1], point[2]) / point[3];
    const double homogeneous[4] = {p.point.x(), p.point.y(), p.point.z(), 1};
    double projected[2];
    // The observation is the projection of the finished point, not the drawn pixel, so an inlier
    // agrees with the camera up to rounding. The negated comparison also rejects NaN.
    if (!(camera.Project(homogeneous, projected) > 0)) continue;
    p.projection = Eigen::Vector2d(projected[0], projected[1]);
    if (static_cast<int>(out.size()) < num_outliers) {
      // x grows by 40 to 240 px and y shrinks by as much, so an outlier moves at least 40·√2,
      // about 57 px, far beyond the threshold of 4 in Options.
      p.projection += Eigen::Vector2d(40 + 200 * u(rng), -40 - 200 * u(rng));
    }
    out.push_back(p);
  }
  return out;
}

// A known_focal of 0 leaves the focal length unknown, and known_k1 is then ignored. Other values,
// even negative ones, mark focal length and distortion as known. The principal point is known
// either way and equals the one in TrueCamera.
ViewMetadata Metadata(double known_focal, double known_k1) {
  ViewMetadata m;
  m.image_size_x = 1920;
  m.image_size_y = 1080;
  m.principal_point.is_known = true;
  m.principal_point.mean[0] = 965;
  m.principal_point.mean[1] = 530;
  if (known_focal != 0) {
    m.focal_length.is_known = true;
    m.focal_length.mean[0] = known_focal;
    m.radial_distortion_1.is_known = true;
    m.radial_distortion_1.mean[0] = known_k1;
    m.radial_distortion_2.is_known = true;
  }
  return m;
}

RansacOptions Options() {
  RansacOptions options;
  options.max_iterations = 1000;
  options.error_threshold = 4.0;
  return options;
}

TEST(EstimateCameraFromPointProjections, RecoversTheCamera) {
  struct Case {
    const char* name;
    ProjectionType type;
    double focal, k1;
    bool focal_known;
  };
  const Case cases[] = {
      {"known focal, distorted perspective", ProjectionType::PERSPECTIVE, 1200, -0.15, true},
      {"known focal, fisheye", ProjectionType::FISHEYE, 700, 0.02, true},
      {"focal searched in [960, 19200]", ProjectionType::PERSPECTIVE, 1500, 0, false},
  };
  // Times the larger image side of 1920 these give 960 to 19200, which contains the 1500 of the
  // case with an unknown focal length.
  const double ratios[2] = {0.5, 10.0};
  for (const Case& c : cases) {
    const Camera truth = TrueCamera(c.type, c.focal, c.k1);
    const std::vector<PointProjection> projections = Observe(truth, 60, 15, 4);
    ViewMetadata metadata = Metadata(c.focal_known ? c.focal : 0, c.k1);
    metadata.projection_type = c.type;
    // 99 is no valid index into 60 projections; the call has to replace it.
    std::vector<int> inliers = {99};
    // Starts as perspective even for the fisheye case, so the type checked below must come from
    // the metadata.
    Camera camera(ProjectionType::PERSPECTIVE);
    ASSERT_TRUE(EstimateCameraFromPointProjections(Options(), ratios, projections, metadata,
                                                   &inliers, &camera))
        << c.name;
    EXPECT_EQ(std::set<int>(inliers.begin(), inliers.end()).size(), inliers.size()) << c.name;
    // 60 observations less 15 outliers.
    EXPECT_EQ(inliers.size(), 45u) << c.name;
    // Outliers hold indices 0 to 14, so 15 is the lowest index an inlier can have.
    EXPECT_GE(inliers.front(), 15) << c.name;
    EXPECT_EQ(camera.GetProjectionType(), c.type) << c.name;
    EXPECT_EQ(camera.ImageSizeX(), 1920) << c.name;
    EXPECT_NEAR(camera.FocalLength(), c.focal, c.focal * 1e-6) << c.name;
    EXPECT_NEAR(camera.RadialDistortion1(), c.k1, 1e-12) << c.name;
    double position[3], truth_position[3], angle_axis[3], truth_angle_axis[3];
    camera.GetPosition(position);
    truth.GetPosition(truth_position);
    camera.GetOrientationAsAngleAxis(angle_axis);
    truth.GetOrientationAsAngleAxis(truth_angle_axis);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(position[k], truth_position[k], 1e-5) << c.name;
      EXPECT_NEAR(angle_axis[k], truth_angle_axis[k], 1e-5) << c.name;
    }
  }
}

TEST(EstimateCameraFromPointProjections, FailsWithoutTouchingTheCamera) {
  const Camera truth = TrueCamera(ProjectionType::PERSPECTIVE, 1500, 0);
  const std::vector<PointProjection> projections = Observe(truth, 30, 0, 8);
  const double ratios[2] = {0.5, 10.0};
  struct Case {
    const char* name;
    std::vector<PointProjection> projections;
    ViewMetadata metadata;
    const double* ratios;
  };
  const Case cases[] = {
      {"no correspondences", {}, Metadata(0, 0), ratios},
      {"known focal length of 0", projections, Metadata(-1, 0), ratios},
  };
  for (Case c : cases) {
    // Metadata takes 0 for unknown, so the case passes -1 to get is_known set and the mean becomes
    // 0 only here. The loop copies each case to allow this edit.
    if (c.metadata.focal_length.is_known) c.metadata.focal_length.mean[0] = 0;
    Camera camera(ProjectionType::FISHEYE);
    // Together with the fisheye type, 123 marks the camera: both must survive a failed call, while
    // the stale inlier 5 must not.
    camera.SetFocalLength(123);
    std::vector<int> inliers = {5};
    EXPECT_FALSE(EstimateCameraFromPointProjections(Options(), c.ratios, c.projections,
                                                    c.metadata, &inliers, &camera))
        << c.name;
    EXPECT_TRUE(inliers.empty()) << c.name;
    EXPECT_EQ(camera.FocalLength(), 123) << c.name;
    EXPECT_EQ(camera.GetProjectionType(), ProjectionType::FISHEYE) << c.name;
  }
}

TEST(EstimateCameraFromPointProjections, KeepsTheFocalLengthWithinTheSearchedRange) {
  const Camera truth = TrueCamera(ProjectionType::PERSPECTIVE, 1500, 0);
  const std::vector<PointProjection> projections = Observe(truth, 30, 0, 8);
  const double ratios[2] = {2.0, 10.0};  // [3840, 19200] misses 1500
  std::vector<int> inliers;
  Camera camera(ProjectionType::PERSPECTIVE);
  // Four exact points fit some camera of any focal length, so a pose is
  // found; it must not be the true one outside the range.
  if (EstimateCameraFromPointProjections(Options(), ratios, projections, Metadata(0, 0), &inliers,
                                         &camera)) {
    // The slack of 1e-9 is relative, about 4e-6 px at 3840, and only absorbs rounding.
    EXPECT_GE(camera.FocalLength(), 3840 * (1 - 1e-9));
    EXPECT_LE(camera.FocalLength(), 19200 * (1 + 1e-9));
    // All 30 observations are exact for a focal length of 1500, so a camera limited to 3840 or
    // more cannot explain every one.
    EXPECT_LT(inliers.size(), projections.size());
  }
}

TEST(EstimateCameraFromPointProjectionsDeathTest, NullOutputsAreFatal) {
  const double ratios[2] = {0.5, 10.0};
  std::vector<int> inliers;
  Camera camera(ProjectionType::PERSPECTIVE);
  // An empty projection list alone makes the call return false, so dying here shows that the
  // outputs are checked before the input.
  EXPECT_DEATH(EstimateCameraFromPointProjections(Options(), ratios, {}, Metadata(0, 0), nullptr,
                                                  &camera),
               "inlier_indices != nullptr");
  EXPECT_DEATH(EstimateCameraFromPointProjections(Options(), ratios, {}, Metadata(0, 0), &inliers,
                                                  nullptr),
               "camera != nullptr");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
