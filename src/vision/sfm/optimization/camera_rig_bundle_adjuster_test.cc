/*
 * Checks the rig adjuster against synthetic scenes with known answers. MakeRigScene places a
 * two-camera rig at three captures, projects random points into the six resulting views and keeps
 * the true poses, so the solve tests can compare their results with the truth. The two tests ahead
 * of it check the angle-axis product and the pose conversions on their own. The last test damages
 * a valid scene in one way per case and expects the matching message.
 */
#include "vision/sfm/optimization/camera_rig_bundle_adjuster.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

Eigen::Matrix3d Rotation(const double* angle_axis) {
  Eigen::Matrix3d r;
  ceres::AngleAxisToRotationMatrix(angle_axis, ceres::ColumnMajorAdapter3x3(r.data()));
  return r;
}

TEST(AngleAxisProduct, ComposesRotations) {
  const double a[3] = {0.3, -0.2, 0.5};
  const double minus_a[3] = {-0.3, 0.2, -0.5};
  const double zero[3] = {0, 0, 0};
  const double b[3] = {-1.0, 0.4, 2.0};
  double result[3];
  internal::AngleAxisProduct(a, minus_a, result);
  for (double v : result) EXPECT_NEAR(v, 0, 1e-15);
  // The length of b is about 2.27, below π, so b must come back component by component and not as
  // an equivalent vector of another length.
  internal::AngleAxisProduct(zero, b, result);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(result[i], b[i], 1e-14);
  // Two half turns add up to 2π, and the result must come back as zero and not as a vector of
  // length 2π.
  const double half_turn[3] = {0, M_PI, 0};
  internal::AngleAxisProduct(half_turn, half_turn, result);
  for (double v : result) EXPECT_NEAR(v, 0, 1e-14);
  internal::AngleAxisProduct(a, b, result);
  EXPECT_TRUE(Rotation(result).isApprox(Rotation(a) * Rotation(b), 1e-14));
}

TEST(RigPoses, PlacingARigCameraByItsPoseReproducesTheCamera) {
  const double rig_camera[16] = {0.06, 0.01, -0.02, 0.05, 0.2, -0.1, 500, 1, 0, 320, 240};
  const double camera[16] = {1.5, -2, 0.3, -0.4, 1.1, 0.25, 500, 1, 0, 320, 240};
  double rotation[3], translation[3];
  RotationAndTranslationFromCameras(rig_camera, camera, rotation, translation);
  // Starts at zero so that a stray write to the intrinsics, indices 6 to 15, would show up below.
  double placed[16] = {};
  RotateAndTranslateCamera(rig_camera, rotation, translation, placed);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(placed[i], camera[i], 1e-14) << i;
  for (int i = 6; i < 16; ++i) EXPECT_EQ(placed[i], 0) << i;  // nothing else written
  // R = R_c·R_pᵀ, C = R_p·c + t.
  EXPECT_TRUE(Rotation(camera + 3).isApprox(Rotation(rig_camera + 3) * Rotation(rotation).transpose(),
                                            1e-14));
}

Camera RigCamera(double x, double yaw) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(640, 480);
  camera.SetFocalLength(500);
  camera.SetIdealPrincipalPoint();
  const double position[3] = {x, 0, 0};
  const double angle_axis[3] = {0, yaw, 0};
  camera.SetPosition(position);
  camera.SetOrientationFromAngleAxis(angle_axis);
  return camera;
}

struct RigScene {
  Model rig;
  Model model;  // views 0..5: captures 0..2 of rig cameras 0 and 1
  std::vector<std::array<double, 6>> poses;
};

// Exposes the problem and the prior loss.
class InspectingRigAdjuster : public CameraRigBundleAdjuster {
 public:
  using CameraRigBundleAdjuster::CameraRigBundleAdjuster;
  const ceres::Problem& problem() const { return *problem_; }
  const ceres::LossFunction* prior_loss() const { return rig_camera_prior_loss_.get(); }
  int num_poses() const { return static_cast<int>(rotation_and_translation_parameters_.size()); }
};

// Builds the scene in an order that matters: rig, true view cameras, tracks, then the views' own
// data. The model's views come into being through AddTrack, so num_points must be at least 1 for
// the last loop to find them.
RigScene MakeRigScene(int num_points) {
  RigScene scene;
  for (int i = 0; i < 2; ++i) {
    const uint32_t id = scene.rig.AddView("rig" + std::to_string(i));
    View* view = scene.rig.MutableView(id);
    *view->MutableCamera() = RigCamera(0.065 * i, 0.05 * i);
    view->MutableMetadata()->image_size_x = 640;
    view->MutableMetadata()->image_size_y = 480;
  }
  // Each pose holds the rotation first and the translation last, as the adjuster's blocks do.
  // Capture 0 is the identity, so its two cameras equal the rig cameras.
  scene.poses = {{0, 0, 0, 0, 0, 0}, {0.02, -0.05, 0.01, 0.3, 0.05, 0.1},
                 {-0.03, 0.08, 0.02, 0.6, -0.05, 0.15}};
  std::vector<Camera> cameras;
  for (uint32_t v = 0; v < 6; ++v) {
    Camera camera = scene.rig.View(v % 2)->Camera();
    RotateAndTranslateCamera(scene.rig.View(v % 2)->Camera().parameters(), scene.poses[v / 2].data(),
                             scene.poses[v / 2].data() + 3, camera.mutable_parameters());
    cameras.push_back(camera);
  }
  std::mt19937 random(3);
  std::uniform_real_distribution<double> x(-2, 2), y(-1.5, 1.5), z(5, 9);
  for (int i = 0; i < num_points; ++i) {
    const double point[4] = {x(random), y(random), z(random), 1};
    std::vector<ImageFeature> features;
    for (uint32_t v = 0; v < 6; ++v) {
      double pixel[2];
      EXPECT_GT(cameras[v].Project(point, pixel), 0);
      // Pixels are rounded to float, so even the true geometry leaves tiny residuals; the solve
      // tests therefore accept a final cost below 1e-6 and do not ask for zero.
      features.push_back({"view" + std::to_string(v), static_cast<float>(pixel[0]),
                          static_cast<float>(pixel[1]), 1});
    }
    Track* track = scene.model.MutableTrack(scene.model.AddTrack(features));
    std::copy(point, point + 4, track->MutablePoint());
    track->SetEstimated(true);
  }
  for (uint32_t v = 0; v < 6; ++v) {
    View* view = scene.model.MutableView(v);
    *view->MutableCamera() = cameras[v];
    view->MutableCamera()->SetFocalLength(450);  // replaced by the rig camera's
    view->MutableMetadata()->image_size_x = 640;
    view->MutableMetadata()->image_size_y = 480;
    view->SetEstimated(true);
  }
  return scene;
}

std::unordered_set<uint32_t> Ids(const ContainerAdaptorBase<const uint32_t>& ids) {
  return std::unordered_set<uint32_t>(ids.begin(), ids.end());
}

TEST(CameraRigBundleAdjuster, FixedRigSharesOnePosePerCapture) {
  RigScene scene = MakeRigScene(30);
  InspectingRigAdjuster adjuster(BundleAdjustmentOptions(), false, &scene.rig);
  const BundleAdjustmentSummary summary =
      adjuster.Solve(Ids(*scene.model.ViewIds()), Ids(*scene.model.TrackIds()), &scene.model);
  ASSERT_TRUE(summary.success) << summary.message;
  EXPECT_EQ(adjuster.num_poses(), 3);
  EXPECT_LT(summary.final_cost, 1e-6);
  std::vector<ceres::ResidualBlockId> residuals;
  adjuster.problem().GetResidualBlocks(&residuals);
  ASSERT_EQ(residuals.size(), 180u);
  std::vector<double*> blocks;
  adjuster.problem().GetParameterBlocksForResidualBlock(residuals[0], &blocks);
  // Pose and point only: a fixed rig camera is read by the cost and is not a parameter block.
  // Refining would make it a third block.
  EXPECT_EQ(blocks.size(), 2u);
  // Every view camera rebuilt from its pose and its rig camera.
  for (uint32_t v = 0; v < 6; ++v) {
    const Camera& camera = scene.model.View(v)->Camera();
    EXPECT_EQ(camera.FocalLength(), 500) << v;
    double expected[16];
    RotateAndTranslateCamera(scene.rig.View(v % 2)->Camera().parameters(), scene.poses[v / 2].data(),
                             scene.poses[v / 2].data() + 3, expected);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(camera.parameters()[i], expected[i], 1e-6) << v << " " << i;
  }
}

class RefinedRig : public testing::TestWithParam<bool> {};

// With inner iterations the rig cameras once shared a group with the poses,
// which the solver refused (and Ceres 2.1 then crashed inside its solve).
INSTANTIATE_TEST_SUITE_P(InnerIterations, RefinedRig, testing::Bool());

TEST_P(RefinedRig, RecoversPerturbedPosesAndUpdatesMetadata) {
  RigScene scene = MakeRigScene(40);
  // Turn the rig's second camera. View 0 stays out of the adjustment, which
  // holds capture 0's pose and rig camera 0; rig camera 1's known position
  // (held where it is) fixes the scale.
  double* rig1 = scene.rig.MutableView(1)->MutableCamera()->mutable_parameters();
  // The observations were made with the true values 0 and 0.05, so the solve starts from 0.01 and
  // 0.06 and has to find its way back.
  rig1[3] += 0.01;
  rig1[4] += 0.01;
  ViewMetadata* rig1_metadata = scene.rig.MutableView(1)->MutableMetadata();
  // This works together with the pose priors that Preprocess forces on for the rig cameras; the
  // exact comparison of rig1[0] with 0.065 below depends on it.
  rig1_metadata->position.is_known = true;
  std::unordered_set<uint32_t> views = Ids(*scene.model.ViewIds());
  views.erase(0);
  BundleAdjustmentOptions options;
  options.max_num_iterations = 200;
  options.use_inner_iterations = GetParam();
  InspectingRigAdjuster adjuster(options, true, &scene.rig);
  const BundleAdjustmentSummary summary =
      adjuster.Solve(views, Ids(*scene.model.TrackIds()), &scene.model);
  ASSERT_TRUE(summary.success) << summary.message;
  EXPECT_LT(summary.final_cost, 1e-6);
  ASSERT_NE(adjuster.prior_loss(), nullptr);
  double rho[3];
  // Evaluate takes a squared residual norm and writes the loss value to rho[0]: 2 · √2.5 ≈ 3.162,
  // from the five views left after the erase and k = 2.
  adjuster.prior_loss()->Evaluate(2.0, rho);
  EXPECT_NEAR(rho[0], 2.0 * std::sqrt(5.0 / 2.0), 1e-12);  // √(views adjusted / k)
  EXPECT_NEAR(rig1[3], 0, 1e-5);
  EXPECT_NEAR(rig1[4], 0.05, 1e-5);
  EXPECT_EQ(rig1[0], 0.065);
  // View 3 maps to rig camera 1 (3 % 2), whose refined focal length reaches the view's metadata.
  // The rig camera's known position does not, as the last check shows.
  EXPECT_NEAR(scene.model.View(3)->Metadata().focal_length.mean[0], 500, 1e-4);
  EXPECT_TRUE(scene.model.View(3)->Metadata().focal_length.is_known);
  EXPECT_FALSE(scene.model.View(3)->Metadata().position.is_known);
}

TEST(CameraRigBundleAdjuster, RefusesRigsItCannotUse) {
  struct Case {
    const char* name;
    std::function<void(RigScene*)> damage;
    bool optimize;
    std::string want;
  };
  // Each case passes the checks that come before the one it targets. In the second, removing view
  // 0 and adding another keeps the count at 2 while id 0 stays unused, so the count test passes
  // and the id test fails. The last case has to refine, because image sizes are compared only
  // then.
  const Case cases[] = {
      {"no cameras", [](RigScene* s) { s->rig.Clear(); }, false, "has no cameras"},
      {"ids not from 0", [](RigScene* s) { s->rig.RemoveView(0); s->rig.AddView("again"); }, false,
       "none with id 0"},
      {"projection types differ",
       [](RigScene* s) { *s->model.MutableView(3)->MutableCamera() = Camera(ProjectionType::FISHEYE); },
       false, "View 3 and its rig camera 1 differ in projection type."},
      {"image sizes differ when refining",
       [](RigScene* s) { s->model.MutableView(2)->MutableMetadata()->image_size_x = 1280; }, true,
       "View 2 has image size 1280x480"},
  };
  for (const Case& c : cases) {
    RigScene scene = MakeRigScene(5);
    c.damage(&scene);
    const Model before = scene.model;
    CameraRigBundleAdjuster adjuster(BundleAdjustmentOptions(), c.optimize, &scene.rig);
    const BundleAdjustmentSummary summary =
        adjuster.Solve(Ids(*scene.model.ViewIds()), Ids(*scene.model.TrackIds()), &scene.model);
    EXPECT_FALSE(summary.success) << c.name;
    EXPECT_NE(summary.message.find(c.want), std::string::npos) << c.name << ": " << summary.message;
    // No case damages view 1, which still has the scene's focal length of 450; a run of
    // Postprocess would have changed it to 500.
    EXPECT_EQ(scene.model.View(1)->Camera(), before.View(1)->Camera()) << c.name;
  }
  // The message quotes the constructor's parameter by name, so renaming that parameter breaks this
  // expectation.
  EXPECT_DEATH(CameraRigBundleAdjuster(BundleAdjustmentOptions(), false, nullptr),
               "'camera_rig_calibration' Must be non NULL");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
