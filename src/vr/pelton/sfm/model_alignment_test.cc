/*
 * Checks model alignment, merging, outlier removal and a few numeric helpers against small
 * synthetic scenes whose right answers can be worked out by hand. MakeCamera and MakeModel supply
 * rigs with known poses, points and projections; the model tests disturb such a rig or pass it on
 * as it is, then compare the result with that known geometry. A camera's pose depends only on its
 * number in the recording, so separately built models agree in one world frame until a test moves
 * them. The tests share no state and can run in any order.
 */
#include "vr/pelton/sfm/model_alignment.h"

#include <cmath>

#include <gtest/gtest.h>

#include "vision/sfm/numeric/rotation_matrix.h"
#include "vision/sfm/track.h"
#include "vision/sfm/transform_model.h"
#include "vision/sfm/view.h"
#include "vr/pelton/sfm/mesh_generation.h"

namespace vr_pelton {
namespace {

using vision::sfm::Camera;
using vision::sfm::ImageFeature;
using vision::sfm::Model;

// Yaw is in radians about the y axis, and the camera sits on the x axis. The principal point is
// the centre of the 1000 x 1000 image, so a point on the optical axis lands at (500, 500).
Camera MakeCamera(double yaw, double x) {
  Camera camera(vision::sfm::ProjectionType::PERSPECTIVE);
  camera.SetImageSize(1000, 1000);
  camera.SetFocalLength(500);
  camera.SetPrincipalPoint(500, 500);
  const double angle_axis[3] = {0, yaw, 0};
  camera.SetOrientationFromAngleAxis(angle_axis);
  const double position[3] = {x, 0, 0};
  camera.SetPosition(position);
  return camera;
}

// A ring of `n` estimated cameras named "v<i>" looking at points ahead, with
// observations projected exactly.
std::unique_ptr<Model> MakeModel(int first, int n) {
  // View ids follow the names, so stretches of one recording share ids.
  auto model = std::make_unique<Model>(first, 0);
  for (int i = first; i < first + n; ++i) model->AddView("v" + std::to_string(i));
  std::vector<Camera> cameras;
  // Pose follows first + i, not i: "v2" has yaw 0.1 and x = 0.6 whether its model starts at 0 or
  // at 2. The seam test relies on this for its expected poses.
  for (int i = 0; i < n; ++i) cameras.push_back(MakeCamera(0.05 * (first + i), 0.3 * (first + i)));
  for (int p = 0; p < 12; ++p) {
    // Homogeneous point with w = 1. Over the loop x runs from -1.0 to 2.3 and z from 6.0 to 7.1,
    // in front of the slightly turned cameras; the coordinates ignore `first`, so all stretches
    // see the same points.
    const double point[4] = {-1.0 + 0.3 * p, 0.2 * (p % 3) - 0.2, 6.0 + 0.1 * p, 1};
    std::vector<ImageFeature> features;
    for (int i = 0; i < n; ++i) {
      double pixel[2];
      cameras[i].Project(point, pixel);
      features.push_back({"v" + std::to_string(first + i), static_cast<float>(pixel[0]),
                          static_cast<float>(pixel[1]), 1});
    }
    const uint32_t id = model->AddTrack(features);
    // AddTrack receives the observations only; the known position has to be written through the id
    // it returns.
    std::copy(point, point + 4, model->MutableTrack(id)->MutablePoint());
    model->MutableTrack(id)->SetEstimated(true);
  }
  for (int i = 0; i < n; ++i) {
    vision::sfm::View* view = model->MutableView(model->ViewIdForName("v" + std::to_string(first + i)));
    *view->MutableCamera() = cameras[i];
    view->SetEstimated(true);
  }
  return model;
}

TEST(ModelAlignmentTest, FrameDropsFollowTheMedianInterval) {
  // The intervals are 33333, 33334, 66666 and 33334. The third is about twice the median, so one
  // frame is missing before index 3.
  EXPECT_EQ(GetFrameDropIndices({0, 33333, 66667, 133333, 166667}), (std::vector<int>{3}));
  // A single interval is its own median and cannot stand out as a gap.
  EXPECT_TRUE(GetFrameDropIndices({0, 33333}).empty());
  EXPECT_TRUE(GetFrameDropIndices({0, 10, 20, 30}).empty());
}

TEST(ModelAlignmentTest, ImageCircleOfAPerspectiveCameraReachesTheFarthestCorner) {
  Camera camera(vision::sfm::ProjectionType::PERSPECTIVE);
  camera.SetImageSize(1920, 1080);
  camera.SetPrincipalPoint(960, 540);
  camera.SetFocalLength(1000);
  // With a centred principal point the four corners are equally far away, about 1101.5 pixels; the
  // focal length does not enter the expected value.
  EXPECT_NEAR(GetImageCircleRadiusBound(camera), std::sqrt(960.0 * 960 + 540.0 * 540), 1e-9);
}

TEST(ModelAlignmentTest, NeighbourModelTakesThePoseAtTheSeam) {
  // Two stretches of a one-camera recording overlapping in view 2; the second
  // was estimated in a frame of its own.
  std::vector<std::unique_ptr<Model>> sequence;
  sequence.push_back(MakeModel(0, 3));
  sequence.push_back(MakeModel(2, 3));
  const double angle_axis[3] = {0.1, -0.3, 0.2};
  const Eigen::Matrix3d r = vision::sfm::RotationMatrixFromAngleAxis(angle_axis);
  const double t[3] = {1, 2, 3};
  // The scale stays 1 because the alignment is rigid and could not undo a change of size.
  vision::sfm::TransformModel(1.0, r.data(), t, sequence[1].get());

  AlignModelSequence(sequence, 1);
  // Every camera of the second stretch is back where one frame puts it.
  for (uint32_t id = 2; id < 5; ++id) {
    double expected[3], got[3], r_expected[9], r_got[9];
    // The first model is never moved, so its frame is still the one MakeCamera uses, and the truth
    // can be rebuilt from the id alone.
    const Camera truth = MakeCamera(0.05 * id, 0.3 * id);
    truth.GetPosition(expected);
    truth.GetOrientationAsRotationMatrix(r_expected);
    sequence[1]->View(id)->Camera().GetPosition(got);
    sequence[1]->View(id)->Camera().GetOrientationAsRotationMatrix(r_got);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(expected[i], got[i], 1e-9) << id;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r_expected[i], r_got[i], 1e-9) << id;
  }
}

TEST(ModelAlignmentTest, RotateCalibrationTurnsAboutTheOrigin) {
  std::unique_ptr<Model> model = MakeModel(0, 2);
  const double forward[3] = {0, 0.5, 0};
  const double back[3] = {0, -0.5, 0};
  double before[3], after[3];
  // View 1 is measured because view 0 sits at the origin, where a rotation would not move it.
  model->View(1)->Camera().GetPosition(before);
  RotateCalibration(forward, model.get());
  model->View(1)->Camera().GetPosition(after);
  EXPECT_NEAR(std::hypot(before[0], before[2]), std::hypot(after[0], after[2]), 1e-12);
  // View 1 starts at (0.3, 0, 0), so a turn of 0.5 about y shifts z by 0.3 * sin(0.5), about
  // 0.144.
  EXPECT_GT(std::abs(after[2] - before[2]), 0.1);
  RotateCalibration(back, model.get());
  model->View(1)->Camera().GetPosition(after);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(before[i], after[i], 1e-12);
}

TEST(ModelAlignmentTest, NormalizeCentresTheRigAndRemovesTheMeanDeviation) {
  std::unique_ptr<Model> model = MakeModel(0, 2);
  // Priors: both cameras should look straight ahead; both are turned by 0.025
  // on average.
  for (uint32_t id = 0; id < 2; ++id) {
    auto& orientation = model->MutableView(id)->MutableMetadata()->orientation;
    orientation.is_known = true;
    std::fill(orientation.mean, orientation.mean + 3, 0.0);
  }
  NormalizeCalibrationUsingMeanOrientation(model.get());
  double c0[3], c1[3], w0[3], w1[3];
  model->View(0)->Camera().GetPosition(c0);
  model->View(1)->Camera().GetPosition(c1);
  // The cameras start at x = 0 and 0.3; with the midpoint at the origin they lie opposite each
  // other and their positions cancel.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c0[i] + c1[i], 0, 1e-12);
  model->View(0)->Camera().GetOrientationAsAngleAxis(w0);
  model->View(1)->Camera().GetOrientationAsAngleAxis(w1);
  // The yaws were 0 and 0.05. Taking off the mean of 0.025 leaves -0.025 and 0.025, so the angle
  // between the cameras is kept.
  EXPECT_NEAR(w0[1], -0.025, 1e-9);
  EXPECT_NEAR(w1[1], 0.025, 1e-9);
}

TEST(ModelAlignmentTest, OutliersAndBadViewsAreRemoved) {
  std::unique_ptr<Model> model = MakeModel(0, 4);
  // Shift every observation of view 3 by 3 pixels and one of view 0 by 50.
  std::unique_ptr<Model> noisy = std::make_unique<Model>();
  for (int i = 0; i < 4; ++i) noisy->AddView("v" + std::to_string(i));
  const auto track_ids = model->TrackIds();
  for (uint32_t track_id : *track_ids) {
    std::vector<ImageFeature> features;
    for (uint32_t view_id = 0; view_id < 4; ++view_id) {
      const vision::sfm::ViewFeature* f = model->View(view_id)->GetFeature(track_id);
      float dx = view_id == 3 ? 3.f : 0.f;
      if (view_id == 0 && track_id == 0) dx = 50.f;
      features.push_back({"v" + std::to_string(view_id), f->x + dx, f->y, 1});
    }
    const uint32_t id = noisy->AddTrack(features);
    // Points and cameras are taken over unchanged, so the pixel shifts account for the
    // reprojection error, apart from float rounding.
    std::copy(model->Track(track_id)->Point(), model->Track(track_id)->Point() + 4,
              noisy->MutableTrack(id)->MutablePoint());
    noisy->MutableTrack(id)->SetEstimated(true);
  }
  for (uint32_t view_id = 0; view_id < 4; ++view_id) {
    *noisy->MutableView(view_id)->MutableCamera() = model->View(view_id)->Camera();
    noisy->MutableView(view_id)->SetEstimated(true);
  }
  const auto [views, features] = RemoveOutlierViewsAndFeatures(10.0, 1.5, noisy.get());
  // The 3-pixel shifts of view 3 stay under the limit of 10. The other 11 observations of view 0
  // vanish with the view and are not part of this count.
  EXPECT_EQ(features, 1);
  EXPECT_FALSE(noisy->IsTrackVisibleInView(0, 0));
  // RMS errors before removal: view 0 ≈ 50/√12 ≈ 14.4, view 3 = 3, others 0;
  // mean 4.35, threshold 6.5: view 0 goes.
  EXPECT_EQ(views, 1);
  EXPECT_EQ(noisy->View(0), nullptr);
  EXPECT_NE(noisy->View(3), nullptr);
}

TEST(ModelAlignmentTest, HalfSphereRemovesOnlyPointsBehindTheCamera) {
  std::unique_ptr<Model> model = MakeModel(0, 2);
  // Put one point behind both cameras.
  double* point = model->MutableTrack(5)->MutablePoint();
  point[2] = -5;
  // A field of 180 degrees is a half-angle of 90, so only the moved point fails, once in each of
  // the two views. The repeated call finds nothing left to remove.
  EXPECT_EQ(RemoveFeaturesBeyondMaxFOV(180, model.get()), 2);
  EXPECT_EQ(RemoveFeaturesBeyondMaxFOV(180, model.get()), 0);
  // A narrow cone removes points off the axis as well.
  EXPECT_GT(RemoveFeaturesBeyondMaxFOV(5, model.get()), 0);
}

TEST(ModelAlignmentTest, StereoRigFacesOneHalfSpace) {
  Model model;
  model.AddView("left");
  model.AddView("right");
  for (uint32_t id = 0; id < 2; ++id) {
    model.MutableView(id)->MutableMetadata()->orientation.is_known = true;
  }
  EXPECT_TRUE(IsStereoCameraRig(model));
  // Points into the model itself, so the write below changes what the next call sees. A turn of pi
  // about y reverses the viewing direction.
  double* back = model.MutableView(1)->MutableMetadata()->orientation.mean;
  back[1] = M_PI;
  EXPECT_FALSE(IsStereoCameraRig(model)) << "back to back";
}

TEST(ModelAlignmentTest, CopiesAndBuildsFromSources) {
  std::unique_ptr<Model> source = MakeModel(0, 3);
  Model target = *source;
  const auto view_ids = target.ViewIds();
  // Clearing the flags makes views 0 and 2 eligible for copying, while view 1 is marked again with
  // a focal length that would reveal an overwrite.
  for (uint32_t id : *view_ids) target.MutableView(id)->SetEstimated(false);
  target.MutableView(1)->SetEstimated(true);
  target.MutableView(1)->MutableCamera()->SetFocalLength(123);
  std::vector<std::unique_ptr<Model>> sources;
  sources.push_back(std::move(source));
  CopyEstimatedViewsAndTracks(sources, &target);
  EXPECT_TRUE(target.View(0)->IsEstimated());
  EXPECT_DOUBLE_EQ(target.View(1)->Camera().FocalLength(), 123) << "never overwritten";
  EXPECT_DOUBLE_EQ(target.View(2)->Camera().FocalLength(), 500);

  // This second source repeats the views and tracks of the first, so simply appending them would
  // give 24 features per view instead of 12.
  sources.push_back(MakeModel(0, 3));
  std::unique_ptr<Model> built = BuildModelFromViewAndTrackSources(*sources[0], sources);
  ASSERT_EQ(built->NumViews(), 3);
  EXPECT_EQ(built->View(2)->Name(), "v2");
  EXPECT_EQ(built->View(0)->NumFeatures(), 12) << "a track seen twice is kept once";
}

TEST(DecomposeSigmaWithPyramidTest, SplitsTheBlur) {
  struct Case {
    float sigma;
    int max_levels;
    int levels;
    float residual;
  };
  // The expected values fit L halvings using up (4^L - 1) / 3 of the variance, with the rest
  // divided by 4^L. For sigma 5 and L = 3 that is 25 - 21 = 4, and 2 / 8 = 0.25; capped at one
  // level it is sqrt(25 - 1) / 2. Sigma 1 stays at level 0, since a halving would use up all of
  // its blur.
  for (const Case& c : {Case{2, 5, 1, std::sqrt(3.f) / 2}, Case{1, 5, 0, 1},
                        Case{5, 5, 3, 0.25f}, Case{5, 1, 1, std::sqrt(24.f) / 2}}) {
    int levels;
    float residual;
    vision::image::DecomposeSigmaWithPyramid(c.sigma, c.max_levels, &levels, &residual);
    EXPECT_EQ(levels, c.levels) << c.sigma;
    EXPECT_NEAR(residual, c.residual, 1e-6) << c.sigma;
  }
}

}  // namespace
}  // namespace vr_pelton
