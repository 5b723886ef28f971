// Projection and unprojection checked against OpenCV 4.6 (cv2.projectPoints,
// cv2.undistortPointsIter, cv2.fisheye.projectPoints and
// cv2.fisheye.undistortPoints), through fixtures written once by
// testdata/make_camera_fixtures.py.
#include <cmath>

#include "gtest/gtest.h"
#include "vision/sfm/camera.h"

namespace vision {
namespace sfm {
namespace {

struct ProjectionFixture {
  const char* name;
  int type;
  double parameters[16];
  double point[4];
  double pixel[2];
};

struct UnprojectionFixture {
  const char* name;
  int type;
  double parameters[16];
  double pixel[2];
  double normalized[2];  // undistorted x/z, y/z
};

#include "vision/sfm/testdata/camera_fixtures.inc"

Camera CameraFromFixture(int type, const double* parameters) {
  Camera camera(static_cast<ProjectionType>(type));
  std::copy(parameters, parameters + Camera::kParameterSize, camera.mutable_parameters());
  return camera;
}

TEST(CameraAgainstOpenCV, ProjectsLikeOpenCV) {
  int count[2] = {0, 0};
  for (const ProjectionFixture& f : kProjectionFixtures) {
    const Camera camera = CameraFromFixture(f.type, f.parameters);
    double pixel[2];
    const double depth = camera.Project(f.point, pixel);
    // The fixture points lie in front of the camera, whatever the sign of W.
    EXPECT_GT(depth, 0.0) << f.name;
    EXPECT_NEAR(pixel[0], f.pixel[0], 1e-7) << f.name;
    EXPECT_NEAR(pixel[1], f.pixel[1], 1e-7) << f.name;
    ++count[f.type];
  }
  EXPECT_GE(count[0], 30);
  EXPECT_GE(count[1], 18);
}

TEST(CameraAgainstOpenCV, UnprojectsLikeOpenCV) {
  int count[2] = {0, 0};
  for (const UnprojectionFixture& f : kUnprojectionFixtures) {
    const Camera camera = CameraFromFixture(f.type, f.parameters);
    double ray[3];
    camera.PixelToLocalRay(f.pixel, ray);
    EXPECT_NEAR(std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]), 1.0, 1e-12);
    ASSERT_GT(ray[2], 0.0) << f.name;
    // The undistortion stops at about 1e-6 in normalised units.
    EXPECT_NEAR(ray[0] / ray[2], f.normalized[0], 1e-5) << f.name;
    EXPECT_NEAR(ray[1] / ray[2], f.normalized[1], 1e-5) << f.name;
    ++count[f.type];
  }
  EXPECT_GE(count[0], 30);
  EXPECT_GE(count[1], 12);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
