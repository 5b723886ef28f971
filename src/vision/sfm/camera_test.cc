/*
 * Exercises Camera through its public interface: defaults, projection, unprojection, orientation
 * conversions, equality and the refusal of unknown projection types. Simple cases use a default
 * camera and results derived by hand; the round-trip, ray and equality tests share MakeCamera,
 * whose pose and intrinsics all differ from the defaults. Unprojection is checked both directly,
 * on rays with a known direction, and by sending its points back through Project. Tolerances
 * follow the arithmetic involved: exact where nothing rounds, close to machine precision for
 * rotations, and looser where the iterative undistortion limits the result.
 */
#include "vision/sfm/camera.h"

#include <cmath>
#include <limits>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/numeric/rotation_matrix.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN differs from itself, so expected NaN results need std::isnan instead of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Camera, Defaults) {
  const Camera camera(ProjectionType::PERSPECTIVE);
  // In index order: position and angle-axis (0 to 5), focal length, aspect ratio, skew, principal
  // point (9 and 10), then five distortion coefficients.
  const double want[16] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0.5, 0.5, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(camera.parameters()[i], want[i]) << i;
  EXPECT_EQ(camera.ImageSizeX(), 1);
  EXPECT_EQ(camera.ImageSizeY(), 1);
  EXPECT_EQ(camera.GetProjectionType(), ProjectionType::PERSPECTIVE);
  // The parameter block is the camera's first member: the bundle adjuster
  // hands a pointer to the camera to the solver.
  EXPECT_EQ(static_cast<const void*>(camera.parameters()), static_cast<const void*>(&camera));
}

TEST(Camera, DefaultCameraProjectsAroundTheCentreOfItsOnePixelImage) {
  const Camera camera(ProjectionType::PERSPECTIVE);
  struct Case {
    double point[4];
    double pixel[2];
    double depth;
  };
  // The pixel is (x/z + 0.5, y/z + 0.5). In the last case 2/4 + 0.5 = 1.0 and -4/4 + 0.5 = -0.5,
  // while W = 2 affects only the depth, 4/2 = 2. Pixels outside the 1×1 image are returned as they
  // are, without clipping.
  const Case cases[] = {
      {{0, 0, 1, 1}, {0.5, 0.5}, 1},
      {{1, 0, 1, 1}, {1.5, 0.5}, 1},
      {{2, -4, 4, 2}, {1.0, -0.5}, 2},
  };
  for (const Case& c : cases) {
    double pixel[2];
    EXPECT_EQ(camera.Project(c.point, pixel), c.depth);
    EXPECT_DOUBLE_EQ(pixel[0], c.pixel[0]);
    EXPECT_DOUBLE_EQ(pixel[1], c.pixel[1]);
  }
}

// W = 0 removes the position from X - W·c, so the depth sign comes from z alone. The direction (1,
// 0, 0, 0) has z = 0, which is not greater than 0 and thus counts as behind. A NaN in W is not
// equal to 0, takes the division and comes out as a NaN depth.
TEST(Camera, DepthOfPointsAtInfinity) {
  for (ProjectionType type : {ProjectionType::PERSPECTIVE, ProjectionType::FISHEYE}) {
    Camera camera(type);
    const double position[3] = {5, 6, 7};  // a direction does not see the position
    camera.SetPosition(position);
    struct Case {
      double point[4];
      double depth;
    };
    const Case cases[] = {
        {{0.1, 0.2, 1, 0}, kInf},
        {{0.1, 0.2, -1, 0}, -kInf},
        {{1, 0, 0, 0}, -kInf},
        {{0, 0, 2, kNaN}, kNaN},
    };
    for (const Case& c : cases) {
      double pixel[2];
      const double depth = camera.Project(c.point, pixel);
      if (std::isnan(c.depth)) {
        EXPECT_TRUE(std::isnan(depth));
      } else {
        EXPECT_EQ(depth, c.depth);
      }
    }
    double pixel[2];
    const double direction[4] = {0.1, 0.2, 1, 0};
    camera.Project(direction, pixel);
    // √(0.1² + 0.2²) = √0.05 is the distance from the axis at z = 1, so the fisheye angle is
    // atan(ρ). The pinhole result is simply 0.1 + 0.5 = 0.6.
    const double rho = std::sqrt(0.05);
    EXPECT_NEAR(pixel[0],
                type == ProjectionType::PERSPECTIVE ? 0.6 : 0.5 + 0.1 * std::atan(rho) / rho,
                1e-15);
  }
}

TEST(Camera, FisheyeRadiusIsTheAngleFromTheAxis) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetPrincipalPoint(0, 0);
  struct Case {
    const char* name;
    double point[4];
    double pixel[2];
  };
  // The two cases behind the camera show the jump at the axis: an offset of 1e-6 gives a radius of
  // almost π, whereas exactly on the axis the pinhole fallback gives 0. For the last case, W = -1
  // turns (0, -3, 3) into the direction (0, 3, -3), whose angle is atan2(3, -3) = 3π/4.
  const Case cases[] = {
      {"beside the camera", {1, 0, 0, 1}, {M_PI / 2, 0}},
      {"45 degrees down", {0, 3, 3, 1}, {0, M_PI / 4}},
      {"just off the axis behind", {1e-6, 0, -1, 1}, {M_PI - 1e-6, 0}},
      {"on the axis behind", {0, 0, -1, 1}, {0, 0}},
      {"negative W flips the direction", {-1, 0, 0, -1}, {M_PI / 2, 0}},
      {"negative W, behind", {0, -3, 3, -1}, {0, 3 * M_PI / 4}},
  };
  for (const Case& c : cases) {
    double pixel[2];
    camera.Project(c.point, pixel);
    EXPECT_NEAR(pixel[0], c.pixel[0], 1e-12) << c.name;
    EXPECT_NEAR(pixel[1], c.pixel[1], 1e-12) << c.name;
  }
  // A homogeneous point and its negation are the same point.
  const double p[4] = {0.3, -0.7, -2.0, 0.5};
  const double n[4] = {-0.3, 0.7, 2.0, -0.5};
  double pp[2], pn[2];
  // Flipping all four signs changes no rounding, so the two pixels must agree exactly.
  camera.Project(p, pp);
  camera.Project(n, pn);
  EXPECT_EQ(pp[0], pn[0]);
  EXPECT_EQ(pp[1], pn[1]);
}

// At the principal point the normalised coordinates are 0, and each distortion term contains x, y
// or r2 as a factor. Undistortion therefore has to return the origin exactly, even with all five
// coefficients set.
TEST(Camera, PrincipalPointUnprojectsToTheAxis) {
  for (ProjectionType type : {ProjectionType::PERSPECTIVE, ProjectionType::FISHEYE}) {
    Camera camera(type);
    camera.SetImageSize(1920, 1080);
    camera.SetIdealPrincipalPoint();
    camera.SetFocalLength(700);
    camera.SetRadialDistortion(0.1, -0.02, 0.003);
    camera.SetTangentialDistortion(0.001, 0.002);
    const double pixel[2] = {960, 540};
    double ray[3];
    camera.PixelToLocalRay(pixel, ray);
    EXPECT_EQ(ray[0], 0.0);
    EXPECT_EQ(ray[1], 0.0);
    EXPECT_EQ(ray[2], 1.0);
  }
}

TEST(Camera, FisheyeRadiusBeyondPiLooksStraightBack) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetPrincipalPoint(0, 0);
  // With focal length 1 and the principal point at 0, this pixel has radius 4, more than π.
  // Clamping gives (0, sin π, cos π) ≈ (0, 0, -1); without it the ray would be (0, sin 4, cos 4) ≈
  // (0, -0.76, -0.65).
  const double pixel[2] = {0, 4.0};
  double ray[3];
  camera.PixelToLocalRay(pixel, ray);
  EXPECT_NEAR(ray[0], 0, 1e-15);
  EXPECT_NEAR(ray[1], 0, 1e-15);
  EXPECT_NEAR(ray[2], -1, 1e-15);
}

// Builds the shared test camera. For a fisheye the farthest corner (1920, 0) lies about 965/900 by
// 547/927 from the principal point, a radius near 1.22 or 70 degrees before undistortion. Raising
// the image size or lowering the focal length could push rays past 90 degrees, where the
// round-trip test's W = 1 no longer holds.
Camera MakeCamera(ProjectionType type, bool distorted) {
  Camera camera(type);
  camera.SetImageSize(1920, 1080);
  // Every pixel of the image is less than 90 degrees from the axis.
  camera.SetFocalLength(900);
  camera.SetPixelAspectRatio(1.03);
  camera.SetSkew(0.7);
  camera.SetPrincipalPoint(955, 547);
  const double position[3] = {0.3, -1.2, 2.0};
  const double orientation[3] = {0.2, -0.4, 0.9};
  camera.SetPosition(position);
  camera.SetOrientationFromAngleAxis(orientation);
  // Without this the coefficients keep the zeros set by the constructor.
  if (distorted) {
    camera.SetRadialDistortion(-0.08, 0.012, -0.001);
    camera.SetTangentialDistortion(0.0007, -0.0004);
  }
  return camera;
}

// Sends pixels out to a world point and back through Project, for both projection types with no
// distortion, with radial terms only and with radial plus tangential terms.
TEST(Camera, PixelToPointThenProjectReturnsThePixelAndDepth) {
  struct Case {
    ProjectionType type;
    bool distorted;
    bool radial_only;
  };
  const Case cases[] = {
      {ProjectionType::PERSPECTIVE, false, false}, {ProjectionType::PERSPECTIVE, true, false},
      {ProjectionType::PERSPECTIVE, true, true},   {ProjectionType::FISHEYE, false, false},
      {ProjectionType::FISHEYE, true, false},      {ProjectionType::FISHEYE, true, true},
  };
  for (const Case& c : cases) {
    Camera camera = MakeCamera(c.type, c.distorted);
    // MakeCamera sets both kinds of distortion together, so the radial-only cases clear the
    // tangential part afterwards.
    if (c.radial_only) camera.SetTangentialDistortion(0, 0);
    for (double u : {10.0, 400.0, 955.0, 1500.0, 1910.0}) {
      for (double v : {20.0, 547.0, 1000.0}) {
        const double pixel[2] = {u, v};
        for (double depth : {0.5, 3.0, 40.0}) {
          double point[4], back[2];
          camera.PixelToPoint(pixel, depth, point);
          ASSERT_EQ(point[3], 1.0);
          // The depth tolerance can be tight because the point is placed at the requested depth
          // along the axis, whatever error remains in the ray's direction. The pixel does carry
          // that error: 1e-6 times a focal length of 900 is about 1e-3 pixels.
          EXPECT_NEAR(camera.Project(point, back), depth, 1e-9 * depth);
          // The undistortion stops at about 1e-6 normalised units.
          EXPECT_NEAR(back[0], u, 3e-3) << static_cast<int>(c.type) << " " << c.distorted;
          EXPECT_NEAR(back[1], v, 3e-3) << static_cast<int>(c.type) << " " << c.distorted;
        }
      }
    }
  }
}

TEST(Camera, RayPerpendicularToTheAxisGivesAPointAtInfinity) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetPrincipalPoint(0, 0);
  const double pixel[2] = {M_PI / 2, 0};  // 90 degrees
  double point[4];
  // M_PI / 2 is a rounded value whose cosine is about 6e-17, not 0. The test still demands W = 0
  // exactly, so a comparison of the ray's z with 0 alone would not be enough if z is computed as
  // that cosine.
  camera.PixelToPoint(pixel, 1.0, point);
  EXPECT_EQ(point[3], 0.0);
  EXPECT_NEAR(point[0], 1.0, 1e-15);
}

TEST(Camera, RaysAndOpticalAxisInTheWorldFrame) {
  const Camera camera = MakeCamera(ProjectionType::PERSPECTIVE, true);
  double w[3];
  camera.GetOrientationAsAngleAxis(w);
  // This is the world-to-camera rotation, so its transpose takes camera-frame vectors to the
  // world. Applied to the z axis, it yields the third row of R.
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(w);
  const double pixel[2] = {100, 900};
  Eigen::Vector3d local, world, axis;
  camera.PixelToLocalRay(pixel, local.data());
  camera.PixelToRay(pixel, world.data());
  camera.GetOpticalAxis(axis.data());
  EXPECT_NEAR(local.norm(), 1.0, 1e-15);
  EXPECT_TRUE(world.isApprox(r.transpose() * local, 1e-15));
  EXPECT_TRUE(axis.isApprox(r.transpose() * Eigen::Vector3d::UnitZ(), 1e-15));
}

TEST(Camera, IsPixelInFrustumIncludesBothBorders) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(640, 480);
  struct Case {
    double pixel[2];
    bool in;
  };
  // Coordinates are continuous, so 640 is the right edge of the image and still inside, unlike an
  // integer column index. NaN fails both comparisons of its coordinate and so falls outside.
  const Case cases[] = {
      {{0, 0}, true},       {{640, 480}, true},   {{320, 240}, true},
      {{-1e-9, 10}, false}, {{10, -1e-9}, false}, {{640.5, 1}, false},
      {{1, 480.5}, false},  {{kNaN, 1}, false},   {{1, kNaN}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera.IsPixelInFrustum(c.pixel), c.in) << c.pixel[0] << ", " << c.pixel[1];
  }
}

TEST(Camera, Setters) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetRadialDistortion(1, 2, 3);
  // The two-argument overload must clear the 3 left in k3 by the call before it.
  camera.SetRadialDistortion(4, 5);
  EXPECT_EQ(camera.RadialDistortion1(), 4);
  EXPECT_EQ(camera.RadialDistortion2(), 5);
  EXPECT_EQ(camera.RadialDistortion3(), 0);
  camera.SetImageSize(1920, 1080);
  // Uses the size at the time of the call, so SetImageSize has to come first; a later resize would
  // not move the principal point.
  camera.SetIdealPrincipalPoint();
  EXPECT_EQ(camera.PrincipalPointX(), 960);
  EXPECT_EQ(camera.PrincipalPointY(), 540);
  camera.SetFocalLength(500);
  camera.SetPixelAspectRatio(1.5);
  EXPECT_EQ(camera.ScaleFactorX(), 500);
  // The vertical scale is focal length times aspect ratio, 500 · 1.5 = 750.
  EXPECT_EQ(camera.ScaleFactorY(), 750);
}

TEST(Camera, DistortionPresenceCountsNaNAsPresent) {
  Camera camera(ProjectionType::PERSPECTIVE);
  EXPECT_FALSE(camera.HasRadialDistortion());
  EXPECT_FALSE(camera.HasTangentialDistortion());
  camera.SetRadialDistortion(0, 0, kNaN);
  camera.SetTangentialDistortion(kNaN, 0);
  EXPECT_TRUE(camera.HasRadialDistortion());
  EXPECT_TRUE(camera.HasTangentialDistortion());
  // 1e-300 squared underflows to 0, so a test on the sum of squares would miss this coefficient;
  // each one has to be compared with 0 itself.
  camera.SetRadialDistortion(0, 1e-300, 0);
  EXPECT_TRUE(camera.HasRadialDistortion());
}

TEST(Camera, Equality) {
  const Camera a = MakeCamera(ProjectionType::PERSPECTIVE, true);
  Camera b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  b.SetImageSize(1920, 1081);
  EXPECT_TRUE(a != b);
  Camera fisheye = MakeCamera(ProjectionType::FISHEYE, true);
  // MakeCamera already gave both cameras a focal length of 900, so the projection type is the only
  // difference.
  fisheye.SetFocalLength(a.FocalLength());
  EXPECT_TRUE(a != fisheye);
  Camera c = a;
  // Comparison is exact: a change of 1e-12 in p2, the last of the 16 parameters, is enough to make
  // the cameras unequal.
  c.mutable_parameters()[Camera::TANGENTIAL_DISTORTION + 1] += 1e-12;
  EXPECT_TRUE(a != c);

  Camera nan = a;
  nan.SetSkew(kNaN);
  const Camera nan_copy = nan;
  // An object equals itself by identity even with a NaN inside, while its copy goes through the
  // parameter comparison, where NaN differs from NaN.
  EXPECT_TRUE(nan == nan);
  EXPECT_FALSE(nan == nan_copy);
}

TEST(Camera, OrientationConversions) {
  Camera camera(ProjectionType::PERSPECTIVE);
  double q[4];
  camera.GetOrientationAsQuaternion(q);
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[1], 0);
  EXPECT_EQ(q[2], 0);
  EXPECT_EQ(q[3], 0);

  // This is the identity written with w = -1. Taking the angle as 2·acos(-1) would give 2π, with a
  // zero vector part that defines no axis; the test requires an angle-axis near 0 instead.
  const double minus_one[4] = {-1, 0, 0, 0};
  camera.SetOrientationFromQuaternion(minus_one);
  double w[3];
  camera.GetOrientationAsAngleAxis(w);
  EXPECT_NEAR(w[0], 0, 1e-15);
  EXPECT_NEAR(w[1], 0, 1e-15);
  EXPECT_NEAR(w[2], 0, 1e-15);

  // A quaternion and its negation are the same rotation.
  const double half = std::sqrt(0.5);
  // Read directly, this is a turn of 270 degrees about z, and its negation below is one of -90
  // degrees. Both must produce the same matrix.
  const double negative_w[4] = {-half, 0, 0, half};
  const double positive_w[4] = {half, 0, 0, -half};
  double r1[9], r2[9];
  camera.SetOrientationFromQuaternion(negative_w);
  camera.GetOrientationAsRotationMatrix(r1);
  camera.SetOrientationFromQuaternion(positive_w);
  camera.GetOrientationAsRotationMatrix(r2);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(r1[i], r2[i], 1e-15);

  // Matrix -> angle-axis -> matrix, column-major.
  const double angle_axis[3] = {-0.4, 1.1, 0.25};
  // The vector's length is about 1.2, below π, so the matrix has this one shortest angle-axis and
  // the round trip can be compared component by component. Eigen stores Matrix3d column by column
  // by default, which matches the layout Camera expects.
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(angle_axis);
  camera.SetOrientationFromRotationMatrix(r.data());
  camera.GetOrientationAsAngleAxis(w);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], angle_axis[i], 1e-14);
  camera.GetOrientationAsQuaternion(q);
  const double angle = Eigen::Vector3d(angle_axis[0], angle_axis[1], angle_axis[2]).norm();
  // A unit quaternion holds half the rotation angle: w = cos(angle/2), and its vector part is the
  // unit axis times sin(angle/2).
  EXPECT_NEAR(q[0], std::cos(angle / 2), 1e-14);
  EXPECT_NEAR(q[1], angle_axis[0] / angle * std::sin(angle / 2), 1e-14);
}

// The constructor ends the process for values on either side of the valid range 0 to 1, while
// IsValidProjectionType answers the same question without dying.
TEST(CameraDeathTest, RefusesUnknownProjectionTypes) {
  EXPECT_DEATH(Camera(static_cast<ProjectionType>(2)), "Unknown ProjectionType");
  EXPECT_DEATH(Camera(static_cast<ProjectionType>(-1)), "Unknown ProjectionType");
  EXPECT_TRUE(IsValidProjectionType(0));
  EXPECT_TRUE(IsValidProjectionType(1));
  EXPECT_FALSE(IsValidProjectionType(2));
}

}  // namespace
}  // namespace sfm
}  // namespace vision
