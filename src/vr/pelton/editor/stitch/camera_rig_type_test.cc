/*
 * Tests the named-rig registry and the rig factories, mostly by exact comparison of the priors
 * they write. The registry cases start from the two Z CAM rigs registered during static
 * initialisation, and one case adds another rig to the same process-wide table, so their running
 * order matters. The factory cases compare rotations as matrices built from separate roll and yaw
 * helpers, and check the angle-axis numbers directly where the sign or the zero-yaw branch
 * matters.
 */
#include "vr/pelton/editor/stitch/camera_rig_type.h"

#include <cmath>

#include "Eigen/Geometry"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

using vision::sfm::ProjectionType;
using vision::sfm::ViewMetadata;

// Turns an angle-axis mean back into a matrix, so that two vectors describing the same rotation
// compare equal, such as half a turn about +y and about -y.
Eigen::Matrix3d RotationOf(const double* angle_axis) {
  const Eigen::Vector3d v(angle_axis[0], angle_axis[1], angle_axis[2]);
  // A zero vector has no axis to normalise, so it maps straight to the identity.
  if (v.norm() == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(v.norm(), v.normalized()).toRotationMatrix();
}

// Rz and Ry build the expected rotations without the quaternion route the factories take. A
// product Rz(r) * Ry(y) has the same factor order as SetOrientationMean.
Eigen::Matrix3d Rz(double degrees) {
  return Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}
Eigen::Matrix3d Ry(double degrees) {
  return Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
}

// Expects exactly two names, so it has to run before the test that registers "test-copies" in the
// same process. "zcam60fpsdioptra" comes first because the character '6' sorts before 'd'.
TEST(CameraRigTypeRegistry, HoldsBothZcamRigsFromLoadTimeInNameOrder) {
  EXPECT_THAT(CameraRigTypeRegistry::GetRegisteredRigTypes(),
              testing::ElementsAre("zcam60fpsdioptra", "zcamdioptra"));
}

TEST(CameraRigTypeRegistry, SwitchesToTheHighFrameRateRigFrom45Fps) {
  struct Case {
    std::string name;
    double fps;
    int want_width;
    bool want_switch_log;
  };
  // 44.999 and 45.0 pin the threshold and show that 45 itself switches. The last two rows show
  // that the high-rate name is left alone at both low and high rates, with no switch logged.
  const Case cases[] = {
      {"zcamdioptra", 30.0, 2880, false},     {"zcamdioptra", 44.999, 2880, false},
      {"zcamdioptra", 45.0, 2120, true},      {"zcamdioptra", 59.94, 2120, true},
      {"zcam60fpsdioptra", 24.0, 2120, false}, {"zcam60fpsdioptra", 120.0, 2120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.fps));
    testing_util::LogCapture log(google::GLOG_INFO);
    std::unique_ptr<CameraRigType> rig =
        CameraRigTypeRegistry::GetCameraRigTypeFromNameAndFps(c.name, c.fps);
    ASSERT_NE(rig, nullptr);
    ASSERT_EQ(rig->view_metadatas.size(), 2u);
    // The width tells the two rigs apart: 2880 for the normal mode, 2120 for the high-rate one.
    EXPECT_EQ(rig->view_metadatas[0].image_size_x, c.want_width);
    EXPECT_EQ(log.Contains("Switching from zcamdioptra to zcam60fpsdioptra"), c.want_switch_log);
  }
}

TEST(CameraRigTypeRegistry, UnknownNameIsNullWithAnErrorLog) {
  testing_util::LogCapture log(google::GLOG_ERROR);
  EXPECT_EQ(CameraRigTypeRegistry::GetCameraRigTypeFromString("unknownrig"), nullptr);
  // 60 fps is past the threshold, but the name is not the one that switches, so the message still
  // carries the name asked for.
  EXPECT_EQ(CameraRigTypeRegistry::GetCameraRigTypeFromNameAndFps("unknownrig", 60.0), nullptr);
  EXPECT_THAT(log.lines(), testing::ElementsAre("Camera rig not found for unknownrig",
                                                "Camera rig not found for unknownrig"));
}

// Checks the copy at both ends: clearing the source after registration must not empty the stored
// rig, and changing one looked-up rig must not show in the next lookup. The name may be registered
// once per process, since a second attempt is fatal.
TEST(CameraRigTypeRegistry, LookupsAreCopiesAndRegistrationKeepsBothFields) {
  CameraRigType rig = CreateStandardCameraRigType(100, 50, 30.0, 1.0);
  // Set to true, against the default, so that a registration that dropped this field would be
  // noticed.
  rig.adjust_pixel_aspect_ratio = true;
  CameraRigTypeRegistry::RegisterCameraRigtype("test-copies", rig);
  rig.view_metadatas.clear();

  std::unique_ptr<CameraRigType> first = CameraRigTypeRegistry::GetCameraRigTypeFromString("test-copies");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->adjust_pixel_aspect_ratio);
  ASSERT_EQ(first->view_metadatas.size(), 2u);
  first->view_metadatas[0].focal_length.mean[0] = 1.0;
  EXPECT_EQ(CameraRigTypeRegistry::GetCameraRigTypeFromString("test-copies")
                ->view_metadatas[0]
                .focal_length.mean[0],
            30.0);
}

// The name is already taken by the static initialiser, so one call is enough to abort. The rig
// passed in is empty because the name alone decides. The abort happens in the death test's child
// process, and the suite's DeathTest suffix makes googletest run it ahead of ordinary suites.
TEST(CameraRigTypeRegistryDeathTest, RegisteringANameTwiceIsFatal) {
  EXPECT_DEATH(CameraRigTypeRegistry::RegisterCameraRigtype("zcamdioptra", CameraRigType()),
               "There already exists a CameraRigType registered with the name: zcamdioptra");
}

// Reads the rigs back through the registry, so it covers the template, the stereo factory and the
// registration together.
TEST(ZcamRigs, CarryTheLensPriorsOnBothCameras) {
  struct Case {
    std::string name;
    int width, height;
    double focal;
  };
  for (const Case& c : {Case{"zcamdioptra", 2880, 2880, 840.0},
                        Case{"zcam60fpsdioptra", 2120, 1248, 420.0}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CameraRigType> rig = CameraRigTypeRegistry::GetCameraRigTypeFromString(c.name);
    ASSERT_NE(rig, nullptr);
    EXPECT_FALSE(rig->adjust_pixel_aspect_ratio);
    ASSERT_EQ(rig->view_metadatas.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const ViewMetadata& m = rig->view_metadatas[i];
      EXPECT_EQ(m.image_size_x, c.width);
      EXPECT_EQ(m.image_size_y, c.height);
      EXPECT_TRUE(m.focal_length.is_known);
      EXPECT_EQ(m.focal_length.mean[0], c.focal);
      EXPECT_EQ(m.focal_length.covariance[0], 10.0);
      EXPECT_EQ(m.principal_point.mean[0], c.width / 2.0);
      EXPECT_EQ(m.principal_point.mean[1], c.height / 2.0);
      EXPECT_THAT(m.principal_point.covariance, testing::ElementsAre(10.0, 0.0, 0.0, 10.0));
      EXPECT_TRUE(m.skew.is_known);
      EXPECT_EQ(m.skew.covariance[0], 0.0);
      EXPECT_TRUE(m.pixel_aspect_ratio.is_known);
      EXPECT_EQ(m.pixel_aspect_ratio.mean[0], 1.0);
      EXPECT_EQ(m.pixel_aspect_ratio.covariance[0], 0.0);
      EXPECT_EQ(m.radial_distortion_1.mean[0], 0.04);
      EXPECT_EQ(m.radial_distortion_1.covariance[0], 0.01);
      EXPECT_EQ(m.radial_distortion_2.mean[0], -0.02);
      EXPECT_EQ(m.radial_distortion_2.covariance[0], 0.01);
      // ZcamTemplate does not set these three terms; this pins the ViewMetadata defaults it relies
      // on, known zeros with zero variance. GetDiameterAndFOVInDegreesFromMetadata needs the third
      // radial term to be known.
      for (const auto* p : {&m.radial_distortion_3, &m.tangential_distortion_1,
                            &m.tangential_distortion_2}) {
        EXPECT_TRUE(p->is_known);
        EXPECT_EQ(p->mean[0], 0.0);
        EXPECT_EQ(p->covariance[0], 0.0);
      }
      EXPECT_EQ(m.group_id, c.name);
      EXPECT_EQ(m.projection_type, ProjectionType::FISHEYE);
      // The baseline is held fixed; the orientation may move a little.
      EXPECT_TRUE(m.position.is_known);
      // Half of the 0.065 baseline on each side, camera 0 at negative x.
      EXPECT_THAT(m.position.mean, testing::ElementsAre(i == 0 ? -0.0325 : 0.0325, 0.0, 0.0));
      EXPECT_THAT(m.position.covariance, testing::Each(0.0));
      EXPECT_TRUE(m.orientation.is_known);
      EXPECT_THAT(m.orientation.mean, testing::Each(0.0));
      EXPECT_THAT(m.orientation.covariance,
                  testing::ElementsAre(1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5));
    }
  }
}

// The variances 1, 2 and 3 differ so that a swapped axis would show, and the rolls 10 and -20
// differ so that swapped cameras would show. The group id and image size stand for the template
// fields that must reach both cameras unchanged.
TEST(RigFactories, PlaceAndTurnTheTwoCameras) {
  ViewMetadata base;
  base.image_size_x = 640;
  base.image_size_y = 480;
  base.group_id = "template";
  struct Case {
    std::string what;
    CameraRigType rig;
    Eigen::Vector3d position[2];
    Eigen::Matrix3d rotation[2];
  };
  // In the converging row 30 degrees becomes -15 for camera 0 and 15 for camera 1, each applied
  // before the roll. The panorama row puts camera 0 at z = 0.1 unturned and camera 1 at z = -0.1
  // turned by 180.
  const Case cases[] = {
      {"stereo with roll", CreateStereoCameraRigType(base, 0.1, 10.0, -20.0, 1, 2, 3),
       {{-0.05, 0, 0}, {0.05, 0, 0}}, {Rz(10), Rz(-20)}},
      {"converging", CreateStereoCameraRigTypeWithConvergence(base, 0.1, 10.0, -20.0, 30.0, 1, 2, 3),
       {{-0.05, 0, 0}, {0.05, 0, 0}}, {Rz(10) * Ry(-15), Rz(-20) * Ry(15)}},
      {"panorama", CreatePanoramaCameraRigType(base, 0.2, 1, 2, 3),
       {{0, 0, 0.1}, {0, 0, -0.1}}, {Rz(0), Ry(180)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.rig.view_metadatas.size(), 2u);
    EXPECT_FALSE(c.rig.adjust_pixel_aspect_ratio);
    for (int i = 0; i < 2; ++i) {
      const ViewMetadata& m = c.rig.view_metadatas[i];
      EXPECT_EQ(m.image_size_x, 640);
      EXPECT_EQ(m.group_id, "template");
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.position.mean[k], c.position[i][k], 1e-15);
      // The tolerance covers the rounding of the trip through quaternion and angle-axis.
      EXPECT_TRUE(RotationOf(m.orientation.mean).isApprox(c.rotation[i], 1e-12))
          << RotationOf(m.orientation.mean);
      EXPECT_THAT(m.orientation.covariance, testing::ElementsAre(1, 0, 0, 0, 2, 0, 0, 0, 3));
    }
  }
}

// Exact equality holds because both factories reach the zero-yaw branch: camera 0 gets a yaw of
// -0.0, which compares equal to 0.0. A quaternion round trip could differ in the last bits.
TEST(RigFactories, ZeroConvergenceIsThePlainStereoRig) {
  ViewMetadata base;
  const CameraRigType plain = CreateStereoCameraRigType(base, 0.065, 3.0, -4.0, 1e-5, 2e-5, 3e-5);
  const CameraRigType converged =
      CreateStereoCameraRigTypeWithConvergence(base, 0.065, 3.0, -4.0, 0.0, 1e-5, 2e-5, 3e-5);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(converged.view_metadatas[i].orientation.mean,
                testing::ElementsAreArray(plain.view_metadatas[i].orientation.mean));
    EXPECT_THAT(converged.view_metadatas[i].position.mean,
                testing::ElementsAreArray(plain.view_metadatas[i].position.mean));
  }
  // Exactly the roll about the optical axis.
  EXPECT_THAT(plain.view_metadatas[1].orientation.mean,
              testing::ElementsAre(0.0, 0.0, -4.0 * M_PI / 180.0));
}

// Checks the vector itself, since the matrix comparison above cannot tell a turn of +pi from one
// of -pi.
TEST(RigFactories, PanoramaTurnsCameraOneByHalfATurnAboutY) {
  const CameraRigType rig = CreatePanoramaCameraRigType(ViewMetadata(), 0.1, 1e-4, 1e-4, 1e-4);
  EXPECT_NEAR(rig.view_metadatas[1].orientation.mean[0], 0.0, 1e-12);
  EXPECT_NEAR(rig.view_metadatas[1].orientation.mean[1], M_PI, 1e-12);
  EXPECT_NEAR(rig.view_metadatas[1].orientation.mean[2], 0.0, 1e-12);
}

// The aspect ratio of 1.25 differs from the Z CAM value of 1, which shows that the argument is
// passed through.
TEST(RigFactories, StandardRigHasGenericFisheyePriors) {
  const CameraRigType rig = CreateStandardCameraRigType(1920, 1080, 700.0, 1.25);
  ASSERT_EQ(rig.view_metadatas.size(), 2u);
  // Camera 1 is inspected, so its expected x position is the positive half of the 0.064 baseline.
  const ViewMetadata& m = rig.view_metadatas[1];
  EXPECT_EQ(m.projection_type, ProjectionType::FISHEYE);
  EXPECT_EQ(m.image_size_x, 1920);
  EXPECT_EQ(m.image_size_y, 1080);
  EXPECT_EQ(m.focal_length.mean[0], 700.0);
  EXPECT_EQ(m.focal_length.covariance[0], 10.0);
  EXPECT_EQ(m.pixel_aspect_ratio.mean[0], 1.25);
  EXPECT_EQ(m.pixel_aspect_ratio.covariance[0], 0.0);
  EXPECT_THAT(m.principal_point.mean, testing::ElementsAre(960.0, 540.0));
  EXPECT_EQ(m.radial_distortion_3.covariance[0], 0.01);
  EXPECT_EQ(m.tangential_distortion_1.mean[0], 0.01);
  EXPECT_EQ(m.tangential_distortion_2.covariance[0], 1e-5);
  // The standard template sets no group id, unlike the Z CAM one.
  EXPECT_TRUE(m.group_id.empty());
  EXPECT_THAT(m.position.mean, testing::ElementsAre(0.032, 0.0, 0.0));
  EXPECT_THAT(m.orientation.covariance, testing::ElementsAre(1e-4, 0, 0, 0, 1e-4, 0, 0, 0, 1e-4));
}

}  // namespace
}  // namespace vr_pelton
