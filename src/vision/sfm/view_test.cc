/*
 * Tests ViewImpl, the defaults of ViewMetadata, and the functions that move intrinsics and pose
 * between metadata and a camera. The view tests cover storage by track id, assignment and
 * iteration. The metadata tests start from one camera with distinctive values, so that a value
 * that was written can be told from one that was left alone.
 */
#include <algorithm>
#include <vector>

#include "gtest/gtest.h"
#include "vision/sfm/estimate_camera.h"
#include "vision/sfm/estimation/set_view_metadata_from_camera.h"
#include "vision/sfm/view_impl.h"

namespace vision {
namespace sfm {
namespace {

std::vector<uint32_t> FeatureTracks(const View& view) {
  std::vector<uint32_t> ids;
  const auto features = view.Features();
  for (const ViewFeature& feature : *features) ids.push_back(feature.track_id);
  // The hash map's order is unspecified, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ViewImpl, Defaults) {
  const ViewImpl view;
  EXPECT_EQ(view.Id(), kInvalidViewId);
  EXPECT_EQ(view.Name(), "");
  EXPECT_FALSE(view.IsEstimated());
  EXPECT_EQ(view.NumFeatures(), 0);
  const auto features = view.Features();
  // Two separately created iterators are equal when both stand at the end of the same map.
  EXPECT_TRUE(features->begin() == features->end());
  // The camera starts as 1 by 1 pixels, while the metadata marks its size as missing with -1.
  EXPECT_EQ(view.Camera().ImageSizeX(), 1);
  EXPECT_EQ(view.Camera().ImageSizeY(), 1);
  EXPECT_EQ(view.Camera().GetProjectionType(), ProjectionType::PERSPECTIVE);
  EXPECT_EQ(view.Metadata().image_size_x, -1);
  EXPECT_EQ(view.Metadata().image_size_y, -1);
}

TEST(ViewMetadata, DefaultsStateOnlyTheLastThreeDistortionTermsAsZero) {
  const ViewMetadata m;
  for (const Parameter<1>* p : {&m.focal_length, &m.skew, &m.pixel_aspect_ratio,
                                &m.radial_distortion_1, &m.radial_distortion_2}) {
    EXPECT_FALSE(p->is_known);
  }
  // These have three or two components and so another Parameter type, which cannot join the loop
  // above.
  EXPECT_FALSE(m.position.is_known);
  EXPECT_FALSE(m.orientation.is_known);
  EXPECT_FALSE(m.principal_point.is_known);
  for (const Parameter<1>* p :
       {&m.radial_distortion_3, &m.tangential_distortion_1, &m.tangential_distortion_2}) {
    EXPECT_TRUE(p->is_known);
    // Known with mean 0 and variance 0 is how a record states an exact zero.
    EXPECT_EQ(p->mean[0], 0);
    EXPECT_EQ(p->covariance[0], 0);
  }
  EXPECT_EQ(m.projection_type, ProjectionType::PERSPECTIVE);
  EXPECT_EQ(m.group_id, "");
}

TEST(ViewImpl, FeaturesAreKeyedByTrack) {
  ViewImpl view("a", 3);
  view.AddFeature({7, 1, 2, 0.5f});
  // Track 7 again: the second feature replaces the first as a whole, so the count stays 1 and x
  // becomes 3.
  view.AddFeature({7, 3, 4, 0.25f});
  EXPECT_EQ(view.NumFeatures(), 1);
  ASSERT_NE(view.GetFeature(7), nullptr);
  EXPECT_EQ(view.GetFeature(7)->x, 3);
  EXPECT_EQ(view.GetFeature(7)->sigma, 0.25f);
  EXPECT_TRUE(view.IsTrackVisible(7));
  EXPECT_EQ(view.GetFeature(8), nullptr);
  // The reserved id is never found, never stored.
  EXPECT_FALSE(view.IsTrackVisible(kInvalidTrackId));
  EXPECT_EQ(view.GetFeature(kInvalidTrackId), nullptr);
  EXPECT_FALSE(view.RemoveFeature(kInvalidTrackId));
  EXPECT_TRUE(view.RemoveFeature(7));
  EXPECT_FALSE(view.RemoveFeature(7));
  EXPECT_FALSE(view.IsTrackVisible(7));
  // The pattern is part of the message that AddFeature streams into its CHECK_NE.
  EXPECT_DEATH(view.AddFeature({kInvalidTrackId, 0, 0, 0}), "valid track id");
}

TEST(ViewImpl, AssignmentLeavesExactlyTheSourceFeatures) {
  ViewImpl source("source", 1);
  for (uint32_t t : {1u, 2u}) source.AddFeature({t, 1, 1, 1});
  source.SetEstimated(true);
  source.MutableCamera()->SetFocalLength(500);
  source.MutableMetadata()->group_id = "g";
  ViewImpl big("target", 2);
  // 190 features go in and 140 come out again, so 50 live entries must vanish on assignment.
  for (uint32_t t = 10; t < 200; ++t) big.AddFeature({t, 0, 0, 0});
  for (uint32_t t = 10; t < 150; ++t) big.RemoveFeature(t);  // leaves deleted markers
  ViewImpl empty;
  for (ViewImpl* target : {&big, &empty}) {
    *target = source;
    EXPECT_EQ(target->Name(), "source");
    EXPECT_EQ(target->Id(), 1u);
    EXPECT_TRUE(target->IsEstimated());
    EXPECT_EQ(FeatureTracks(*target), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(target->Camera().FocalLength(), 500);
    EXPECT_EQ(target->Metadata().group_id, "g");
    // Still usable after assignment: features can be erased and added.
    EXPECT_TRUE(target->RemoveFeature(1));
    target->AddFeature({3, 0, 0, 0});
    // Track 1 was erased and 3 added, while 2 stayed from the source.
    EXPECT_EQ(FeatureTracks(*target), (std::vector<uint32_t>{2, 3}));
  }
  ViewImpl self("self", 5);
  self.AddFeature({4, 0, 0, 0});
  ViewImpl& alias = self;
  // Self-assignment through a reference must return before the features are cleared.
  self = alias;
  EXPECT_EQ(FeatureTracks(self), (std::vector<uint32_t>{4}));
}

TEST(ViewImpl, FeatureIteratorsCompareByPosition) {
  ViewImpl view("a", 0);
  view.AddFeature({1, 0, 0, 0});
  view.AddFeature({2, 0, 0, 0});
  const auto features = view.Features();
  auto a = features->begin();
  // The second begin() owns its own adaptor, so equality comes from the map position, not from
  // object identity.
  auto b = features->begin();
  EXPECT_TRUE(a == b);
  ++b;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(std::distance(features->begin(), features->end()), 2);
  // The vector constructor may walk a forward range twice, to count and then to copy, so copied
  // iterators must advance independently.
  const std::vector<ViewFeature> copied(features->begin(), features->end());
  EXPECT_EQ(copied.size(), 2u);
}

Camera DistortedCamera() {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetImageSize(640, 480);
  camera.SetFocalLength(321);
  camera.SetSkew(0.5);
  camera.SetPixelAspectRatio(1.1);
  camera.SetPrincipalPoint(300, 200);
  camera.SetRadialDistortion(0.1, 0.2, 0.3);
  camera.SetTangentialDistortion(0.01, 0.02);
  const double position[3] = {1, 2, 3};
  const double angle_axis[3] = {0.1, 0.2, 0.3};
  camera.SetPosition(position);
  camera.SetOrientationFromAngleAxis(angle_axis);
  return camera;
}

TEST(SetIntrinsicsFromMetadata, DefaultMetadataSetsOnlyTheZeroTerms) {
  // Both functions share a signature, so one loop can run them through a pointer.
  for (auto set : {&SetConstantIntrinsicsFromMetadata, &SetKnownIntrinsicsFromMetadata}) {
    Camera camera = DistortedCamera();
    set(ViewMetadata(), &camera);
    Camera want = DistortedCamera();
    // k3, p1 and p2 are known zeros and overwrite 0.3, 0.01 and 0.02; k1 and k2 are unknown and
    // stay.
    want.SetRadialDistortion(0.1, 0.2, 0);
    want.SetTangentialDistortion(0, 0);
    EXPECT_EQ(camera, want);
  }
}

TEST(SetIntrinsicsFromMetadata, VarianceDecidesWhatIsConstant) {
  struct Case {
    const char* name;
    double focal_variance;
    double pp_variance[2];
    bool constant_sets_focal;
    bool constant_sets_pp;
  };
  // The bound is inclusive: a principal point trace of 1e-16 + 0 still counts as constant, 1e-16 +
  // 1e-16 = 2e-16 does not. In the last case the focal length is set and the principal point is
  // not, so the two are judged separately.
  const Case cases[] = {
      {"loose priors", 4, {1, 1}, false, false},
      {"at the bound", 1e-16, {1e-16, 0}, true, true},
      {"pp trace above the bound", 0, {1e-16, 1e-16}, true, false},
  };
  for (const Case& c : cases) {
    ViewMetadata metadata;
    metadata.focal_length.is_known = true;
    metadata.focal_length.mean[0] = 800;
    metadata.focal_length.covariance[0] = c.focal_variance;
    metadata.principal_point.is_known = true;
    metadata.principal_point.mean[0] = 10;
    metadata.principal_point.mean[1] = 20;
    metadata.principal_point.covariance[0] = c.pp_variance[0];
    // Entries 0 and 3 are the diagonal of the 2×2 covariance, whose sum is the trace.
    metadata.principal_point.covariance[3] = c.pp_variance[1];
    metadata.principal_point.covariance[1] = 1e9;  // off the diagonal: not in the trace
    Camera constant = DistortedCamera();
    SetConstantIntrinsicsFromMetadata(metadata, &constant);
    // 321 and 300 are the values from DistortedCamera, so they show a prior that was skipped.
    EXPECT_EQ(constant.FocalLength(), c.constant_sets_focal ? 800 : 321) << c.name;
    EXPECT_EQ(constant.PrincipalPointX(), c.constant_sets_pp ? 10 : 300) << c.name;
    Camera known = DistortedCamera();
    SetKnownIntrinsicsFromMetadata(metadata, &known);
    // The variance plays no part here: even the loose prior with variance 4 is written.
    EXPECT_EQ(known.FocalLength(), 800) << c.name;
    EXPECT_EQ(known.PrincipalPointY(), 20) << c.name;
    // Pose, size and type never change.
    EXPECT_EQ(known.ImageSizeX(), 640);
    EXPECT_EQ(known.GetProjectionType(), ProjectionType::FISHEYE);
    // The first parameter still holds the position's x from DistortedCamera.
    EXPECT_EQ(known.parameters()[0], 1);
  }
}

TEST(SetViewMetadataFromCamera, CopiesIntrinsicsAndPoseOnRequest) {
  const Camera camera = DistortedCamera();
  for (bool with_pose : {false, true}) {
    ViewMetadata metadata;
    // The size must already match the camera's, or the call below is fatal.
    metadata.image_size_x = 640;
    metadata.image_size_y = 480;
    // Set beforehand to show that the call fills in the mean and the flag but leaves this variance
    // alone.
    metadata.focal_length.covariance[0] = 9;
    SetViewMetadataFromCamera(camera, with_pose, &metadata);
    EXPECT_EQ(metadata.projection_type, ProjectionType::FISHEYE);
    EXPECT_TRUE(metadata.focal_length.is_known);
    EXPECT_EQ(metadata.focal_length.mean[0], 321);
    EXPECT_EQ(metadata.focal_length.covariance[0], 9);  // kept
    EXPECT_EQ(metadata.skew.mean[0], 0.5);
    EXPECT_EQ(metadata.pixel_aspect_ratio.mean[0], 1.1);
    EXPECT_EQ(metadata.principal_point.mean[1], 200);
    EXPECT_EQ(metadata.radial_distortion_3.mean[0], 0.3);
    EXPECT_EQ(metadata.tangential_distortion_2.mean[0], 0.02);
    EXPECT_EQ(metadata.position.is_known, with_pose);
    EXPECT_EQ(metadata.orientation.is_known, with_pose);
    // Without the pose the mean keeps its default of 0.
    EXPECT_EQ(metadata.position.mean[2], with_pose ? 3 : 0);
    // The orientation is allowed a tiny rounding error, unlike the values compared exactly above.
    EXPECT_NEAR(metadata.orientation.mean[1], with_pose ? 0.2 : 0, 1e-15);
  }
  // Its width is still -1 rather than 640, so the size check fails.
  ViewMetadata wrong_size;
  EXPECT_DEATH(SetViewMetadataFromCamera(camera, false, &wrong_size),
               "meta->image_size_x == camera.ImageSizeX()");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
