/*
 * Checks the similarity code on small scenes whose results can be worked out by hand. One test
 * moves a single camera together with a point and compares pixels. The others start from
 * SmallModel, whose mix of estimated and unestimated entries shows what TransformModel skips. The
 * estimation tests transform a copy of that model and recover the inverse, or remove views until
 * too few are shared.
 */
#include "vision/sfm/transform_model.h"

#include <cmath>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

Eigen::Matrix3d Rotation(double angle, const Eigen::Vector3d& axis) {
  // AngleAxisd expects a unit axis, so normalising here lets callers pass any non-zero direction.
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

Camera PlacedCamera(const Eigen::Vector3d& centre, const Eigen::Vector3d& angle_axis) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(640, 480);
  camera.SetFocalLength(500);
  camera.SetIdealPrincipalPoint();
  camera.SetPosition(centre.data());
  camera.SetOrientationFromAngleAxis(angle_axis.data());
  return camera;
}

TEST(TransformCamera, MovesTheCentreAndKeepsEveryPixel) {
  Camera camera = PlacedCamera({1, 0, 0}, {0.1, -0.2, 0.05});
  const Eigen::Matrix3d r = Rotation(M_PI / 2, Eigen::Vector3d::UnitZ());
  const double s = 2, t[3] = {0, 0, 1};
  const double point[4] = {0.5, 0.3, 4, 1};
  double before[2];
  // Makes sure the point projects with a positive result first, so the pixel comparison below
  // means something.
  ASSERT_GT(camera.Project(point, before), 0);
  TransformCamera(s, r.data(), t, &camera);
  double centre[3];
  camera.GetPosition(centre);
  // The quarter turn about z takes (1, 0, 0) to (0, 1, 0), the scale makes it (0, 2, 0) and the
  // translation gives (0, 2, 1).
  EXPECT_NEAR(centre[0], 0, 1e-15);
  EXPECT_NEAR(centre[1], 2, 1e-15);
  EXPECT_NEAR(centre[2], 1, 1e-15);
  const Eigen::Vector3d moved = s * r * Eigen::Vector3d(point[0], point[1], point[2]) +
                                Eigen::Vector3d(t[0], t[1], t[2]);
  const double moved_point[4] = {moved(0), moved(1), moved(2), 1};
  double after[2];
  camera.Project(moved_point, after);
  EXPECT_NEAR(after[0], before[0], 1e-9);
  EXPECT_NEAR(after[1], before[1], 1e-9);
  EXPECT_EQ(camera.FocalLength(), 500);
  EXPECT_EQ(camera.ImageSizeX(), 640);
}

// Views 0..3 with non-collinear centres, two tracks; everything estimated
// except view 3 and track 1.
Model SmallModel() {
  Model model;
  // Collinear centres would leave the rotation about their line undetermined, so the estimation
  // tests could not expect one answer.
  const Eigen::Vector3d centres[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0.5}, {2, 3, -1}};
  for (int i = 0; i < 4; ++i) {
    // The tests address views by the numbers 0 to 3, so they rely on ids being handed out in this
    // order from 0.
    const uint32_t id = model.AddView("v" + std::to_string(i));
    View* view = model.MutableView(id);
    *view->MutableCamera() = PlacedCamera(centres[i], {0.1 * i, 0.05, -0.02 * i});
    view->SetEstimated(i != 3);
  }
  model.AddTrack({{"v0", 1, 1, 1}, {"v1", 1, 1, 1}});
  model.AddTrack({{"v1", 1, 1, 1}, {"v2", 1, 1, 1}});
  Track* track = model.MutableTrack(0);
  track->SetEstimated(true);
  // Stands for the point (1, 2, 3). A w other than 1 exposes code that adds the translation
  // without multiplying it by w.
  const double point[4] = {2, 4, 6, 2};
  std::copy(point, point + 4, track->MutablePoint());
  const double other[4] = {9, 9, 9, 1};
  std::copy(other, other + 4, model.MutableTrack(1)->MutablePoint());
  return model;
}

TEST(TransformModel, MovesOnlyEstimatedCamerasAndPoints) {
  const Model original = SmallModel();
  Model model = original;
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  const double t[3] = {1, 1, 1};
  TransformModel(1, identity.data(), t, &model);
  const double* point = model.Track(0)->Point();
  // Each coordinate grows by w·t = 2·1, so the point becomes (4, 6, 8, 2), which is (2, 3, 4)
  // after division by w.
  EXPECT_EQ(std::vector<double>(point, point + 4), (std::vector<double>{4, 6, 8, 2}));
  EXPECT_EQ(model.Track(1)->Point()[0], 9);  // unestimated
  double centre[3];
  model.View(1)->Camera().GetPosition(centre);
  EXPECT_EQ(centre[0], 2);
  model.View(3)->Camera().GetPosition(centre);
  // View 3 starts at x = 2, so a wrongly applied translation would give 3 here.
  EXPECT_EQ(centre[0], 2);  // unestimated view: unmoved
  EXPECT_EQ(model.View(3)->Camera(), original.View(3)->Camera());

  // A point at infinity turns and scales but does not move.
  double* direction = model.MutableTrack(0)->MutablePoint();
  // With w = 0 the term w·t vanishes, and the identity rotation with scale 1 leaves the direction
  // exactly as it was.
  direction[0] = 1, direction[1] = 2, direction[2] = 3, direction[3] = 0;
  TransformModel(1, identity.data(), t, &model);
  EXPECT_EQ(model.Track(0)->Point()[0], 1);
  EXPECT_EQ(model.Track(0)->Point()[2], 3);

  // The identity changes nothing beyond rounding.
  Model same = original;
  const double zero[3] = {0, 0, 0};
  TransformModel(1, identity.data(), zero, &same);
  for (uint32_t id = 0; id < 4; ++id) {
    for (int i = 0; i < Camera::kParameterSize; ++i) {
      // The orientation still goes through a rotation matrix and back, so tiny rounding
      // differences are allowed.
      EXPECT_NEAR(same.View(id)->Camera().parameters()[i],
                  original.View(id)->Camera().parameters()[i], 1e-15);
    }
  }
}

TEST(SimilarityTransformationFromModels, UndoesATransform) {
  const Model model1 = SmallModel();
  Model model2 = model1;
  // TransformModel would leave view 3 in place while the other centres moved, and the four pairs
  // would then fit no single similarity.
  for (uint32_t id = 0; id < 4; ++id) model2.MutableView(id)->SetEstimated(true);
  const double s = 1.7;
  const Eigen::Matrix3d r = Rotation(0.8, {1, 2, -1});
  const Eigen::Vector3d t(3, -2, 0.5);
  TransformModel(s, r.data(), t.data(), &model2);

  double scale, rotation[9], translation[3];
  ASSERT_TRUE(SimilarityTransformationFromModels(model1, model2, &scale, rotation, translation));
  // Solving X' = s·R·X + t for X gives X = (1/s)·Rᵀ·X' - (1/s)·Rᵀ·t, so the expected scale is
  // 1/1.7, about 0.588, with rotation Rᵀ and the last term as translation.
  EXPECT_NEAR(scale, 1 / s, 1e-12);
  const Eigen::Map<const Eigen::Matrix3d> got(rotation);
  EXPECT_TRUE(got.isApprox(r.transpose(), 1e-12)) << got;
  const Eigen::Vector3d want_t = -(1 / s) * r.transpose() * t;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(translation[k], want_t(k), 1e-12);

  // Applied to model2 it brings the cameras back.
  TransformModel(scale, rotation, translation, &model2);
  for (uint32_t id = 0; id < 4; ++id) {
    for (int i = 0; i < Camera::kParameterSize; ++i) {
      // Comparing whole parameter blocks covers orientation and intrinsics as well as the centres
      // used for the estimate.
      EXPECT_NEAR(model2.View(id)->Camera().parameters()[i],
                  model1.View(id)->Camera().parameters()[i], 1e-12)
          << id << " " << i;
    }
  }
}

TEST(SimilarityTransformationFromModels, NeedsThreeSharedViews) {
  const Model model1 = SmallModel();
  Model model2 = model1;
  // Leaves views 2 and 3 as the only shared ones, one pair short of the three required.
  model2.RemoveView(0);
  model2.RemoveView(1);
  // The sevens are markers: finding them unchanged after the call shows that the failure wrote no
  // scale, rotation or translation.
  double scale = 7, rotation[9] = {7}, translation[3] = {7, 7, 7};
  EXPECT_FALSE(SimilarityTransformationFromModels(model1, model2, &scale, rotation, translation));
  EXPECT_EQ(scale, 7);
  EXPECT_EQ(rotation[0], 7);
  EXPECT_EQ(translation[2], 7);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
