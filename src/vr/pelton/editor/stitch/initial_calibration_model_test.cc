/*
 * Tests the starting model of a calibration and the cameras set from it, using the priors of one
 * registered two-camera rig. Zcam hands each test its own copy of that rig, and MetadataOf finds a
 * view's priors by name once the model is built. The cases cover rescaling to other frame sizes,
 * sizes that must leave the priors alone, the fatal preconditions, and priors too incomplete to
 * define a camera.
 */
#include "vr/pelton/editor/stitch/initial_calibration_model.h"

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"
#include "vision/sfm/ids.h"

namespace vr_pelton {
namespace {

using vision::sfm::ViewMetadata;

const std::vector<std::string> kNames = {"view-0", "view-1"};

// Returns a copy, so a test can change the rig without affecting the others.
CameraRigType Zcam() {
  std::unique_ptr<CameraRigType> rig = CameraRigTypeRegistry::GetCameraRigTypeFromString("zcamdioptra");
  CHECK(rig != nullptr);
  return *rig;
}

// The reference points into the model and is valid only while that model lives.
const ViewMetadata& MetadataOf(const vision::sfm::Model& model, const std::string& name) {
  const uint32_t id = model.ViewIdForName(name);
  CHECK_NE(id, vision::sfm::kInvalidViewId) << name;
  return model.View(id)->Metadata();
}

TEST(CreateInitialCalibrationModel, RescalesPixelPriorsByTheHorizontalFactor) {
  testing_util::LogCapture log(google::GLOG_WARNING);
  const std::unique_ptr<vision::sfm::Model> model =
      CreateInitialCalibrationModel(Zcam(), kNames, 1920, 1080);
  ASSERT_EQ(model->NumViews(), 2);
  // The factors are 1920 / 2880 and 1080 / 2880. The centre at 1440 therefore moves to 960 across
  // and 540 down, while the focal length follows the horizontal factor alone: 840 · 2/3 = 560.
  const double sx = 2.0 / 3.0, sy = 3.0 / 8.0;
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const ViewMetadata& m = MetadataOf(*model, name);
    EXPECT_EQ(m.image_size_x, 1920);
    EXPECT_EQ(m.image_size_y, 1080);
    EXPECT_DOUBLE_EQ(m.focal_length.mean[0], 560.0);
    EXPECT_DOUBLE_EQ(m.focal_length.covariance[0], 10.0 * sx * sx);
    EXPECT_DOUBLE_EQ(m.principal_point.mean[0], 960.0);
    EXPECT_DOUBLE_EQ(m.principal_point.mean[1], 540.0);
    EXPECT_DOUBLE_EQ(m.principal_point.covariance[0], 10.0 * sx * sx);
    EXPECT_DOUBLE_EQ(m.principal_point.covariance[3], 10.0 * sy * sy);
    EXPECT_EQ(m.principal_point.covariance[1], 0.0);
    // Untouched: aspect, skew, distortion, pose, group and type.
    EXPECT_EQ(m.pixel_aspect_ratio.mean[0], 1.0);
    EXPECT_EQ(m.radial_distortion_1.mean[0], 0.04);
    EXPECT_EQ(m.radial_distortion_1.covariance[0], 0.01);
    EXPECT_EQ(m.orientation.covariance[0], 1e-5);
    EXPECT_EQ(m.group_id, "zcamdioptra");
    EXPECT_EQ(m.projection_type, vision::sfm::ProjectionType::FISHEYE);
    EXPECT_FALSE(model->View(model->ViewIdForName(name))->IsEstimated());
  }
  // The factors differ by about 0.29, far above the 0.01 tolerance, and the rig does not ask for
  // an aspect correction. Each of the two views logs the warning once.
  EXPECT_THAT(log.lines(), testing::Each("Unexpected aspect ratio. Assuming the same horizontal FOV"));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(CreateInitialCalibrationModel, KeepsThePriorsAtTheNominalOrAnUnsetSize) {
  const CameraRigType rig = Zcam();
  // Rescaling needs both sizes to be at least 1, so a pair with just one usable side must leave
  // the priors as they are, exactly like the nominal size.
  for (const auto& [width, height] : {std::pair(2880, 2880), std::pair(0, 0), std::pair(1920, 0),
                                      std::pair(-4, 1080)}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    testing_util::LogCapture log;
    const std::unique_ptr<vision::sfm::Model> model =
        CreateInitialCalibrationModel(rig, kNames, width, height);
    for (int i = 0; i < 2; ++i) {
      const ViewMetadata& m = MetadataOf(*model, kNames[i]);
      EXPECT_EQ(m.image_size_x, 2880);
      EXPECT_EQ(m.focal_length.mean[0], 840.0);
      EXPECT_EQ(m.focal_length.covariance[0], 10.0);
      EXPECT_EQ(m.principal_point.mean[1], 1440.0);
      // The two cameras differ in position, so this also shows that view i received metadata i.
      EXPECT_EQ(m.position.mean[0], rig.view_metadatas[i].position.mean[0]);
    }
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
}

// Here sx = 2 and sy = 1, so the aspect becomes 1 · 1/2 = 0.5 and the focal length 840 · 2 = 1680.
// The correction replaces the warning: a rescale logs one or the other, not both.
TEST(CreateInitialCalibrationModel, AbsorbsANonUniformRescaleIntoTheAspectWhenAsked) {
  CameraRigType rig = Zcam();
  rig.adjust_pixel_aspect_ratio = true;
  testing_util::LogCapture log;
  const std::unique_ptr<vision::sfm::Model> model =
      CreateInitialCalibrationModel(rig, kNames, 5760, 2880);
  const ViewMetadata& m = MetadataOf(*model, "view-1");
  EXPECT_DOUBLE_EQ(m.pixel_aspect_ratio.mean[0], 0.5);
  EXPECT_DOUBLE_EQ(m.focal_length.mean[0], 1680.0);
  EXPECT_FALSE(log.Contains("Unexpected aspect ratio", google::GLOG_WARNING));
  EXPECT_TRUE(log.Contains("Pixel aspect ratio = 0.5"));
}

// The factors are 0.5 and 0.5035, and the focal length again takes the horizontal one.
TEST(CreateInitialCalibrationModel, ToleratesASmallAspectChangeSilently) {
  testing_util::LogCapture log(google::GLOG_WARNING);
  // 2880 → 1440 and 2880 → 1450: factors differ by less than 0.01.
  const std::unique_ptr<vision::sfm::Model> model =
      CreateInitialCalibrationModel(Zcam(), kNames, 1440, 1450);
  EXPECT_DOUBLE_EQ(MetadataOf(*model, "view-0").focal_length.mean[0], 420.0);
  EXPECT_TRUE(log.lines().empty());
}

// The first call fails before any view is added. The second fails on adding the repeated name, and
// its message must include that name so the culprit can be found.
TEST(CreateInitialCalibrationModelDeathTest, NamesMustMatchTheRigsCameras) {
  EXPECT_DEATH(CreateInitialCalibrationModel(Zcam(), {"only"}, 0, 0),
               "camera_rig_type.view_metadatas.size\\(\\) == view_names.size\\(\\)");
  EXPECT_DEATH(CreateInitialCalibrationModel(Zcam(), {"same", "same"}, 0, 0),
               "view_id != .*kInvalidViewId.*same");
}

// Halving the frame halves the focal length and principal point, to 420 and 720. The distortion
// terms and positions are not in pixels and must come through unchanged.
TEST(InitializeCamerasForInitialCalibrationModel, SetsCamerasFromThePriorsAndEstimatesViews) {
  const std::unique_ptr<vision::sfm::Model> model =
      CreateInitialCalibrationModel(Zcam(), kNames, 1440, 1440);
  InitializeCamerasForInitialCalibrationModel(model.get());
  for (int i = 0; i < 2; ++i) {
    const vision::sfm::View* view = model->View(model->ViewIdForName(kNames[i]));
    ASSERT_TRUE(view->IsEstimated());
    const vision::sfm::Camera& camera = view->Camera();
    EXPECT_EQ(camera.GetProjectionType(), vision::sfm::ProjectionType::FISHEYE);
    EXPECT_EQ(camera.ImageSizeX(), 1440);
    EXPECT_EQ(camera.ImageSizeY(), 1440);
    EXPECT_DOUBLE_EQ(camera.FocalLength(), 420.0);
    EXPECT_DOUBLE_EQ(camera.PrincipalPointX(), 720.0);
    EXPECT_DOUBLE_EQ(camera.PrincipalPointY(), 720.0);
    EXPECT_EQ(camera.RadialDistortion1(), 0.04);
    EXPECT_EQ(camera.RadialDistortion2(), -0.02);
    double position[3];
    camera.GetPosition(position);
    EXPECT_THAT(position, testing::ElementsAre(i == 0 ? -0.0325 : 0.0325, 0.0, 0.0));
  }
}

// Each case breaks one prior of an otherwise usable rig, so a refusal can be traced to that prior.
TEST(InitializeCameraFromViewMetadata, RefusesRigPriorsThatDoNotDefineACamera) {
  struct Case {
    std::string what;
    void (*spoil)(ViewMetadata*);
  };
  const Case cases[] = {
      {"zero width", [](ViewMetadata* m) { m->image_size_x = 0; }},
      {"unknown focal length", [](ViewMetadata* m) { m->focal_length.is_known = false; }},
      {"unknown principal point", [](ViewMetadata* m) { m->principal_point.is_known = false; }},
      {"unknown position", [](ViewMetadata* m) { m->position.is_known = false; }},
      {"unknown orientation", [](ViewMetadata* m) { m->orientation.is_known = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vision::sfm::Model model;
    const uint32_t id = model.AddView("v");
    ViewMetadata metadata = Zcam().view_metadatas[0];
    c.spoil(&metadata);
    *model.MutableView(id)->MutableMetadata() = metadata;
    // Taken before the attempt to show that a refused initialisation leaves the camera untouched,
    // with no half-written parameters.
    const vision::sfm::Camera before = model.View(id)->Camera();
    EXPECT_FALSE(vision::sfm::InitializeCameraFromViewMetadata(model.MutableView(id)));
    EXPECT_EQ(model.View(id)->Camera(), before);
  }
}

}  // namespace
}  // namespace vr_pelton
