/*
 * Checks camera geometry against values worked out by hand or reached by a second route: building
 * and splitting 3×4 projection matrices, the camera members that rely on them, rescaling to
 * another image size, warping pixels between cameras, and accepting or refusing a projection. One
 * table of poses feeds the matrix round trip and is also read by index in other tests, so its
 * order matters. Matrices travel as flat column-major arrays, which Eigen maps read in place.
 * Where a matrix must be refused, the outputs or the camera hold recognisable values beforehand,
 * so a partial write shows up.
 */
#include <cmath>
#include <random>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/camera_intrinsics.h"
#include "vision/sfm/numeric/rotation_matrix.h"
#include "vision/sfm/projection/warp_pixel.h"
#include "vision/sfm/scale_camera.h"
#include "vision/sfm/utils/is_projection_acceptable.h"
#include "vision/sfm/utils/projection_matrix.h"

namespace vision {
namespace sfm {
namespace {

// The rotation is an axis scaled by its angle in radians. The position is the camera centre c in
// world coordinates, not the translation, which is -R·c.
struct PoseCase {
  const char* name;
  CameraIntrinsics intrinsics;
  double angle_axis[3];
  double position[3];
};

// The aspect ratio comes before the skew in the argument list, and both are doubles, so a swap
// compiles silently. Radial distortion keeps the record's default.
CameraIntrinsics Intrinsics(double f, double cx, double cy, double a, double s) {
  CameraIntrinsics k;
  k.focal_length = f;
  k.principal_point[0] = cx;
  k.principal_point[1] = cy;
  k.pixel_aspect_ratio = a;
  k.skew = s;
  return k;
}

// Tests below pick entries 1 ("hd") and 2 ("skewed") by index, and one spells out the matrix of
// entry 2 in numbers, so append new cases at the end and keep those two as they are.
const PoseCase kPoseCases[] = {
    {"identity", Intrinsics(1, 0, 0, 1, 0), {0, 0, 0}, {0, 0, 0}},
    {"hd", Intrinsics(1400, 960, 540, 1, 0), {0.1, -0.2, 0.3}, {1, 2, 3}},
    {"skewed", Intrinsics(800, 320, 250, 1.2, 3.5), {-1.2, 0.4, 2.0}, {-5, 0.5, 10}},
    {"half turn", Intrinsics(500, 100, 900, 0.6, -2), {0, M_PI - 1e-3, 0}, {0, 0, -1}},
    {"tiny focal", Intrinsics(1e-3, 1e-3, 2e-3, 1, 0), {0.5, 0.5, 0.5}, {100, -100, 7}},
};

// The rotation array is read as column-major, like the matrices the tests pass in.
void ExpectSamePose(const CameraIntrinsics& got, const double* rotation, const double* position,
                    const PoseCase& want) {
  const double tol = 1e-9;
  // The focal tolerance is relative because the table spans 1e-3 to 1400: the allowed error is
  // 1e-12 for the first and 1.4e-6 for the second. A fixed 1e-6 would let a tiny focal length be
  // wrong by a thousandth of its value.
  EXPECT_NEAR(got.focal_length, want.intrinsics.focal_length, tol * want.intrinsics.focal_length);
  EXPECT_NEAR(got.principal_point[0], want.intrinsics.principal_point[0], tol * 1000);
  EXPECT_NEAR(got.principal_point[1], want.intrinsics.principal_point[1], tol * 1000);
  EXPECT_NEAR(got.pixel_aspect_ratio, want.intrinsics.pixel_aspect_ratio, tol);
  EXPECT_NEAR(got.skew, want.intrinsics.skew, tol * 1000);
  // A 3×4 matrix cannot carry lens distortion, so decomposition has to report exact zeros, even
  // though the round-trip test composes from a record holding 0.3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got.radial_distortion[i], 0.0);
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(want.angle_axis);
  // Matrices are compared rather than angle-axis vectors, since near a half turn two very
  // different vectors describe one rotation: π - 0.001 about +y equals π + 0.001 about -y.
  EXPECT_TRUE(Eigen::Map<const Eigen::Matrix3d>(rotation).isApprox(r, 1e-9))
      << Eigen::Map<const Eigen::Matrix3d>(rotation);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(position[i], want.position[i], 1e-8);
}

TEST(ProjectionMatrix, DecomposeUndoesCompose) {
  for (const PoseCase& c : kPoseCases) {
    SCOPED_TRACE(c.name);
    CameraIntrinsics k = c.intrinsics;
    k.radial_distortion[0] = 0.3;  // ignored by the matrix
    const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(c.angle_axis);
    double p[12];
    ComposeProjectionMatrix(k, r.data(), c.position, p);

    CameraIntrinsics got;
    double rotation[9], position[3];
    ASSERT_TRUE(DecomposeProjectionMatrix(p, &got, rotation, position));
    ExpectSamePose(got, rotation, position, c);

    // -P and any positive multiple describe the same camera.
    for (double scale : {-1.0, 3.5, -0.01}) {
      double scaled[12];
      // Scaling P by s multiplies the determinant of its left 3×3 block by s³, so -1 and -0.01
      // turn it negative. The decomposition must undo both sign and size to return a proper
      // rotation and the same focal length.
      for (int i = 0; i < 12; ++i) scaled[i] = scale * p[i];
      ASSERT_TRUE(DecomposeProjectionMatrix(scaled, &got, rotation, position));
      SCOPED_TRACE(scale);
      ExpectSamePose(got, rotation, position, c);
    }
  }
}

// Pins the matrix convention itself. The round trip above would still pass if composing and
// decomposing shared the same mistake.
TEST(ProjectionMatrix, ComposeIsKTimesRAndMinusRc) {
  const PoseCase& c = kPoseCases[2];
  double p[12];
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(c.angle_axis);
  ComposeProjectionMatrix(c.intrinsics, r.data(), c.position, p);
  Eigen::Matrix3d k;
  // Eigen's comma initialiser fills row by row, unlike the flat arrays. The middle entry is focal
  // length times aspect ratio, 800 · 1.2 = 960, and the skew 3.5 enters unscaled.
  k << 800, 3.5, 320, 0, 960, 250, 0, 0, 1;
  Eigen::Matrix<double, 3, 4> rt;
  rt.leftCols<3>() = r;
  rt.col(3) = -r * Eigen::Vector3d(c.position[0], c.position[1], c.position[2]);
  const Eigen::Map<Eigen::Matrix<double, 3, 4>> got(p);
  EXPECT_TRUE(got.isApprox(k * rt, 1e-14));
}

TEST(ProjectionMatrix, SingularLeftBlockIsRefusedWithoutWriting) {
  // Read by columns, the left block is (1, 2, 3), (0, 0, 0), (4, 5, 6), so its determinant is 0,
  // and (7, 8, 9) is the fourth column.
  double p[12] = {1, 2, 3, 0, 0, 0, 4, 5, 6, 7, 8, 9};  // zero second column
  CameraIntrinsics k = Intrinsics(42, 1, 2, 3, 4);
  double rotation[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  double position[3] = {-1, -1, -1};
  EXPECT_FALSE(DecomposeProjectionMatrix(p, &k, rotation, position));
  EXPECT_EQ(k.focal_length, 42);
  EXPECT_EQ(rotation[4], -1);
  EXPECT_EQ(position[0], -1);
}

// Projects one point both through the exported matrix and through the camera. Skew, a non-unit
// aspect ratio and a general rotation are all present, so a transposed or misplaced term changes
// the pixel.
TEST(Camera, ProjectionMatrixMembersAgreeWithProject) {
  Camera camera(ProjectionType::PERSPECTIVE);
  const PoseCase& c = kPoseCases[2];
  camera.SetCameraIntrinsics(c.intrinsics);
  camera.SetOrientationFromAngleAxis(c.angle_axis);
  camera.SetPosition(c.position);
  double p[12];
  camera.ToProjectionMatrix(p);
  const Eigen::Vector4d x(1, -2, 30, 1);
  const Eigen::Vector3d h = Eigen::Map<Eigen::Matrix<double, 3, 4>>(p) * x;
  double pixel[2];
  camera.Project(x.data(), pixel);
  // The matrix yields homogeneous coordinates, so the pixel appears only after dividing by the
  // third one.
  EXPECT_NEAR(h[0] / h[2], pixel[0], 1e-9);
  EXPECT_NEAR(h[1] / h[2], pixel[1], 1e-9);

  double k[9];
  camera.GetCalibrationMatrix(k);
  // Column-major order puts the skew at index 3 and the principal point at 6 and 7. Exact
  // comparison holds because 800 · 1.2 rounds to exactly 960 in double arithmetic.
  const double want[9] = {800, 0, 0, 3.5, 960, 0, 320, 250, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(k[i], want[i]) << i;
}

// The values differ from field to field, so two swapped fields cannot cancel out. Exact equality
// is right because the record is copied in and out without arithmetic.
TEST(Camera, IntrinsicsRecordLeavesTangentialTermsAlone) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetTangentialDistortion(0.1, 0.2);
  CameraIntrinsics k = Intrinsics(10, 11, 12, 13, 14);
  k.radial_distortion[0] = 15;
  k.radial_distortion[2] = 17;
  camera.SetCameraIntrinsics(k);
  CameraIntrinsics back;
  camera.GetCameraIntrinsics(&back);
  EXPECT_EQ(back.focal_length, 10);
  EXPECT_EQ(back.principal_point[1], 12);
  EXPECT_EQ(back.pixel_aspect_ratio, 13);
  EXPECT_EQ(back.skew, 14);
  EXPECT_EQ(back.radial_distortion[0], 15);
  EXPECT_EQ(back.radial_distortion[2], 17);
  EXPECT_EQ(camera.TangentialDistortion1(), 0.1);
  EXPECT_EQ(camera.TangentialDistortion2(), 0.2);
  // The death test runs the call in a child process and matches the text of the failed check, so
  // rewording that check or renaming its argument breaks this line.
  EXPECT_DEATH(camera.GetCameraIntrinsics(nullptr), "camera_intrinsics != nullptr");
}

// The camera starts with a fisheye type and both kinds of distortion to show what initialisation
// replaces and what it keeps: radial terms are cleared, while tangential terms and the projection
// type survive.
TEST(Camera, InitFromProjectionMatrix) {
  const PoseCase& c = kPoseCases[1];
  double p[12];
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(c.angle_axis);
  ComposeProjectionMatrix(c.intrinsics, r.data(), c.position, p);

  Camera camera(ProjectionType::FISHEYE);
  camera.SetRadialDistortion(0.1, 0.2, 0.3);
  camera.SetTangentialDistortion(0.01, 0.02);
  ASSERT_TRUE(camera.InitFromProjectionMatrix(1920, 1080, p));
  EXPECT_EQ(camera.ImageSizeX(), 1920);
  EXPECT_EQ(camera.ImageSizeY(), 1080);
  EXPECT_NEAR(camera.FocalLength(), 1400, 1e-9);
  EXPECT_NEAR(camera.PrincipalPointX(), 960, 1e-9);
  EXPECT_FALSE(camera.HasRadialDistortion());
  EXPECT_EQ(camera.TangentialDistortion1(), 0.01);
  EXPECT_EQ(camera.TangentialDistortion2(), 0.02);
  EXPECT_EQ(camera.GetProjectionType(), ProjectionType::FISHEYE);
  double w[3], position[3];
  camera.GetOrientationAsAngleAxis(w);
  camera.GetPosition(position);
  for (int i = 0; i < 3; ++i) {
    // The vector can be compared directly because its angle, √0.14 ≈ 0.37 rad, is well below π,
    // where the representation is unique.
    EXPECT_NEAR(w[i], c.angle_axis[i], 1e-9);
    EXPECT_NEAR(position[i], c.position[i], 1e-9);
  }
}

TEST(Camera, RefusedProjectionMatrixLeavesTheCameraUnchanged) {
  double good[12];
  const PoseCase& c = kPoseCases[1];
  const Eigen::Matrix3d r = RotationMatrixFromAngleAxis(c.angle_axis);
  ComposeProjectionMatrix(c.intrinsics, r.data(), c.position, good);
  const double singular[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 6, 7};
  // A valid block whose focal length underflows to 0 once divided by K(2,2).
  const double underflow[12] = {1e-320, 0, 0, 0, 1, 0, 0, 0, 1e10, 1, 2, 3};
  struct Case {
    const char* name;
    int size_x, size_y;
    const double* p;
  };
  // Each row has a single reason for refusal: bad sizes come with a good matrix, and bad matrices
  // with good sizes. In the last, 1e-320 / 1e10 = 1e-330 lies below the smallest subnormal double,
  // about 4.9e-324, so the quotient is 0.
  const Case cases[] = {
      {"zero width", 0, 1080, good},
      {"negative height", 1920, -1, good},
      {"singular", 1920, 1080, singular},
      {"zero focal length", 1920, 1080, underflow},
  };
  for (const Case& k : cases) {
    Camera camera(ProjectionType::PERSPECTIVE);
    const double position[3] = {9, 8, 7};
    camera.SetPosition(position);
    camera.SetRadialDistortion(0.1, 0.2, 0.3);
    // The copy is taken after the position and distortion have been set, so a refused call that
    // had already reset or overwritten any of those would compare unequal.
    const Camera before = camera;
    EXPECT_FALSE(camera.InitFromProjectionMatrix(k.size_x, k.size_y, k.p)) << k.name;
    EXPECT_TRUE(camera == before) << k.name;
  }
}

TEST(ScaleCameraIntrinsicsToImageSize, Cases) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetImageSize(1920, 1080);
  camera.SetFocalLength(1000);
  camera.SetPrincipalPoint(950, 530);
  camera.SetSkew(2);
  camera.SetPixelAspectRatio(1.1);
  camera.SetRadialDistortion(0.1, 0.2, 0.3);
  const double position[3] = {1, 2, 3};
  camera.SetPosition(position);
  struct Case {
    int size_x, size_y;
    double f, cx, cy, skew, aspect;
  };
  // Focal length, skew and cx follow the width ratio, cy the height ratio, and the aspect ratio is
  // multiplied by height ratio over width ratio. For 1920×540 these are 1 and 0.5, so the aspect
  // ratio becomes 0.55 and the vertical focal length halves from 1100 to 550.
  const Case cases[] = {
      {1920, 1080, 1000, 950, 530, 2, 1.1},
      {960, 540, 500, 475, 265, 1, 1.1},
      {1920, 540, 1000, 950, 265, 2, 0.55},
      {3840, 1080, 2000, 1900, 530, 4, 0.55},
  };
  for (const Case& c : cases) {
    const Camera scaled = ScaleCameraIntrinsicsToImageSize(camera, c.size_x, c.size_y);
    EXPECT_EQ(scaled.ImageSizeX(), c.size_x);
    EXPECT_EQ(scaled.ImageSizeY(), c.size_y);
    EXPECT_DOUBLE_EQ(scaled.FocalLength(), c.f);
    EXPECT_DOUBLE_EQ(scaled.PrincipalPointX(), c.cx);
    EXPECT_DOUBLE_EQ(scaled.PrincipalPointY(), c.cy);
    EXPECT_DOUBLE_EQ(scaled.Skew(), c.skew);
    EXPECT_DOUBLE_EQ(scaled.PixelAspectRatio(), c.aspect);
    // Radial terms, projection type and pose must come through a resize unscaled.
    EXPECT_EQ(scaled.RadialDistortion3(), 0.3);
    EXPECT_EQ(scaled.GetProjectionType(), ProjectionType::FISHEYE);
    double p[3];
    scaled.GetPosition(p);
    EXPECT_EQ(p[2], 3);
  }
  // The same lens: a world point lands on the scaled pixel.
  const Camera half = ScaleCameraIntrinsicsToImageSize(camera, 960, 540);
  const double point[4] = {3, 5, 20, 1};
  double full_pixel[2], half_pixel[2];
  camera.Project(point, full_pixel);
  half.Project(point, half_pixel);
  EXPECT_NEAR(half_pixel[0], full_pixel[0] / 2, 1e-9);
  EXPECT_NEAR(half_pixel[1], full_pixel[1] / 2, 1e-9);
}

// A pixel is treated as a viewing direction, so only orientation and intrinsics matter. The second
// camera differs from the first just in position, and the pixel must therefore come back
// unchanged.
TEST(WarpPixelForPointAtInfinity, Cases) {
  Camera a(ProjectionType::PERSPECTIVE);
  a.SetFocalLength(800);
  a.SetPrincipalPoint(640, 360);
  Camera b = a;
  const double elsewhere[3] = {10, -4, 2};
  b.SetPosition(elsewhere);
  const double pixel[2] = {100, 700};
  double warped[2];
  WarpPixelForPointAtInfinity(a, b, pixel, warped);
  EXPECT_NEAR(warped[0], 100, 1e-9);
  EXPECT_NEAR(warped[1], 700, 1e-9);

  // A fisheye camera turned by 90 degrees about y sees the pinhole's axis
  // at 90 degrees to its own.
  Camera fisheye(ProjectionType::FISHEYE);
  fisheye.SetPrincipalPoint(0, 0);
  const double turn[3] = {0, M_PI / 2, 0};
  fisheye.SetOrientationFromAngleAxis(turn);
  // This is the pinhole camera's principal point, so its ray is the optical axis.
  const double centre[2] = {640, 360};
  WarpPixelForPointAtInfinity(a, fisheye, centre, warped);
  // With the principal point at the origin, the length of the warped pixel is its distance from
  // the image centre, here the angle itself in radians. It depends on the default focal length and
  // distortion, which are not set above. Taking the length also makes the direction of the turn
  // irrelevant.
  EXPECT_NEAR(std::hypot(warped[0], warped[1]), M_PI / 2, 1e-12);
}

TEST(IsProjectionAcceptable, Cases) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetFocalLength(100);
  const double min_depth = 1.1920928955078125e-07;
  const double observed[2] = {0.5, 0.5};
  struct Case {
    const char* name;
    double point[4];
    double max_squared_error;
    bool want;
  };
  // Both limits are strict: a depth equal to the minimum and a squared error equal to the
  // threshold are refused. Points with a fourth coordinate of 0 are directions, and the sign of z
  // alone decides them. The on-axis rows land on the observed pixel, so depth is the only thing
  // that can refuse them.
  const Case cases[] = {
      {"in front, on the pixel", {0, 0, 5, 1}, 1.0, true},
      {"at the minimum depth", {0, 0, min_depth, 1}, 1.0, false},
      {"behind", {0, 0, -5, 1}, 1.0, false},
      {"at infinity in front", {0, 0, 1, 0}, 1.0, true},
      {"at infinity behind", {0, 0, -1, 0}, 1.0, false},
      // Projects to (0.5 + 100·0.25, 0.5): squared distance 625.
      {"distance just inside", {0.25, 0, 1, 1}, 625.000001, true},
      {"distance equal to the threshold", {0.25, 0, 1, 1}, 625.0, false},
  };
  for (const Case& c : cases) {
    double projected[2];
    // The projection serves the failure message only; the function under test gets the 3D point
    // and projects it itself.
    camera.Project(c.point, projected);
    EXPECT_EQ(IsProjectionAcceptable(camera, c.point, observed, c.max_squared_error), c.want)
        << c.name << " projected " << projected[0];
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
