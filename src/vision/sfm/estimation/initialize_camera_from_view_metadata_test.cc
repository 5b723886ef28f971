/*
 * Checks the metadata-to-camera step from three sides: complete priors reach the camera value by
 * value, unknown optional priors give the defaults, and a missing required one leaves the camera
 * as it was. Each test starts from the same complete metadata and changes only what it is about.
 */
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"

#include <functional>
#include <string>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"
#include "vision/sfm/model.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::MakeCamera;
using testing_util::PriorMetadata;

// Metadata with every prior in use. The principal point (950, 530) is off the 960, 540 centre of
// the 1920×1080 image and the distortion terms differ from one another, so a swapped or ignored
// prior shows in the comparisons.
ViewMetadata Complete() {
  const Camera camera = MakeCamera({1, 2, 3}, {0.1, 0.2, 0.3}, 700, 1920, 1080);
  ViewMetadata m = PriorMetadata(camera, {1, 2, 3}, 0.01, {0.1, 0.2, 0.3}, 0.01);
  m.principal_point.mean[0] = 950;
  m.principal_point.mean[1] = 530;
  m.skew.mean[0] = 0.5;
  m.pixel_aspect_ratio.mean[0] = 1.01;
  m.radial_distortion_1.mean[0] = 0.1;
  m.radial_distortion_2.mean[0] = -0.02;
  m.radial_distortion_3.mean[0] = 0.003;
  m.tangential_distortion_1.mean[0] = 0.001;
  m.tangential_distortion_2.mean[0] = -0.001;
  return m;
}

TEST(InitializeCameraFromViewMetadataTest, TakesEveryKnownPrior) {
  Model model;
  View* view = model.MutableView(model.AddView("v"));
  *view->MutableMetadata() = Complete();
  ASSERT_TRUE(InitializeCameraFromViewMetadata(view));
  const Camera& c = view->Camera();
  EXPECT_EQ(c.ImageSizeX(), 1920);
  EXPECT_EQ(c.ImageSizeY(), 1080);
  double position[3], orientation[3];
  c.GetPosition(position);
  c.GetOrientationAsAngleAxis(orientation);
  EXPECT_EQ(Eigen::Vector3d(position[0], position[1], position[2]), Eigen::Vector3d(1, 2, 3));
  // The norm of the difference bounds the error of all three components at once.
  EXPECT_NEAR((Eigen::Vector3d(orientation[0], orientation[1], orientation[2]) -
               Eigen::Vector3d(0.1, 0.2, 0.3)).norm(), 0, 1e-12);
  EXPECT_EQ(c.FocalLength(), 700);
  EXPECT_EQ(c.PrincipalPointX(), 950);
  EXPECT_EQ(c.PrincipalPointY(), 530);
  EXPECT_EQ(c.Skew(), 0.5);
  EXPECT_EQ(c.PixelAspectRatio(), 1.01);
  EXPECT_EQ(c.RadialDistortion1(), 0.1);
  EXPECT_EQ(c.RadialDistortion2(), -0.02);
  EXPECT_EQ(c.RadialDistortion3(), 0.003);
  EXPECT_EQ(c.TangentialDistortion1(), 0.001);
  EXPECT_EQ(c.TangentialDistortion2(), -0.001);
}

TEST(InitializeCameraFromViewMetadataTest, UnknownOptionalPriorsGiveDefaults) {
  Model model;
  View* view = model.MutableView(model.AddView("v"));
  ViewMetadata m = Complete();
  for (Parameter<1>* p : {&m.skew, &m.pixel_aspect_ratio, &m.radial_distortion_1,
                          &m.radial_distortion_2, &m.radial_distortion_3,
                          &m.tangential_distortion_1, &m.tangential_distortion_2}) {
    // Only the flag is cleared and the mean stays, for example 0.5 for skew. Code that read the
    // mean without looking at the flag would fail below.
    p->is_known = false;
  }
  m.projection_type = ProjectionType::FISHEYE;
  *view->MutableMetadata() = m;
  view->MutableCamera()->SetSkew(9);  // a leftover of an earlier estimate
  ASSERT_TRUE(InitializeCameraFromViewMetadata(view));
  const Camera& c = view->Camera();
  EXPECT_EQ(c.GetProjectionType(), ProjectionType::FISHEYE);
  // Neither the leftover 9 nor the unused mean 0.5 may come through.
  EXPECT_EQ(c.Skew(), 0);
  EXPECT_EQ(c.PixelAspectRatio(), 1);
  EXPECT_FALSE(c.HasRadialDistortion());
  EXPECT_FALSE(c.HasTangentialDistortion());
}

// One way to make complete metadata unusable. The name becomes part of the test's name, so it must
// be unique and made of letters, digits or underscores.
struct MissingCase {
  std::string name;
  std::function<void(ViewMetadata*)> spoil;
};

class MissingPriorTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingPriorTest, RefusesAndLeavesTheCameraAlone) {
  Model model;
  View* view = model.MutableView(model.AddView("v"));
  ViewMetadata m = Complete();
  GetParam().spoil(&m);
  *view->MutableMetadata() = m;
  // 123 differs from the prior's 700, so a focal length written before the refusal would be
  // noticed.
  view->MutableCamera()->SetFocalLength(123);
  // A copy by value, which later writes to the view's camera cannot change.
  const Camera before = view->Camera();
  EXPECT_FALSE(InitializeCameraFromViewMetadata(view));
  EXPECT_TRUE(view->Camera() == before);
}

// Each case breaks a single condition, so no other check can hide a missing one. The first two
// concern the image size, the other four the required priors in the order they are checked.
INSTANTIATE_TEST_SUITE_P(
    Priors, MissingPriorTest,
    ::testing::Values(
        MissingCase{"ZeroWidth", [](ViewMetadata* m) { m->image_size_x = 0; }},
        MissingCase{"NoHeight", [](ViewMetadata* m) { m->image_size_y = kInvalidImageSizeX; }},
        MissingCase{"FocalLength", [](ViewMetadata* m) { m->focal_length.is_known = false; }},
        MissingCase{"PrincipalPoint", [](ViewMetadata* m) { m->principal_point.is_known = false; }},
        MissingCase{"Position", [](ViewMetadata* m) { m->position.is_known = false; }},
        MissingCase{"Orientation", [](ViewMetadata* m) { m->orientation.is_known = false; }}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sfm
}  // namespace vision
