/*
 * Runs the adjuster on small synthetic scenes whose true cameras and points are known, and on
 * recorded fixtures with reference costs. Most tests follow one path: build a model, disturb or
 * trim it, solve, then inspect the summary, the model and the Ceres problem, which a derived
 * adjuster exposes. Random generators have fixed seeds, so scenes and disturbances repeat exactly
 * from run to run. Other tests cover which observations become residuals, bounds on w, the
 * translation of options into solver settings, and fatal input.
 */
#include "vision/sfm/optimization/bundle_adjuster_base.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "ceres/problem.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// Exposes the problem of the last solve and counts post-processing runs.
class InspectingAdjuster : public DefaultBundleAdjuster {
 public:
  explicit InspectingAdjuster(const BundleAdjustmentOptions& options)
      : DefaultBundleAdjuster(options) {}
  // Valid only after a solve has created the problem; the next solve destroys it and invalidates
  // the reference.
  const ceres::Problem& problem() const { return *problem_; }
  int postprocessed = 0;

 protected:
  // Replaces the empty default hook, so the count shows whether the base class reached the step
  // after a usable solve.
  void Postprocess(const std::unordered_set<uint32_t>&, Model*) override { ++postprocessed; }
};

Camera MakeCamera(const Eigen::Vector3d& centre, const Eigen::Vector3d& angle_axis) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(640, 480);
  camera.SetFocalLength(500);
  camera.SetIdealPrincipalPoint();
  camera.SetPosition(centre.data());
  camera.SetOrientationFromAngleAxis(angle_axis.data());
  return camera;
}

// Metadata that holds every intrinsic at the camera's value.
ViewMetadata FixedIntrinsics(const Camera& camera) {
  ViewMetadata metadata;
  // Skew and the two distortion terms are only marked known and keep their default means; the
  // means that differ per camera or need a value are set below.
  for (Parameter<1>* p : {&metadata.focal_length, &metadata.skew, &metadata.pixel_aspect_ratio,
                          &metadata.radial_distortion_1, &metadata.radial_distortion_2}) {
    p->is_known = true;
  }
  metadata.focal_length.mean[0] = camera.FocalLength();
  metadata.pixel_aspect_ratio.mean[0] = 1;
  metadata.principal_point.is_known = true;
  metadata.principal_point.mean[0] = camera.PrincipalPointX();
  metadata.principal_point.mean[1] = camera.PrincipalPointY();
  return metadata;
}

// Three views of `num_points` points, every point seen by every view at its
// exact projection. View 0's pose and view 1's position are known exactly,
// which fixes the gauge (position, orientation and scale).
Model SyntheticScene(int num_points) {
  // The cameras sit within about one unit of the origin and are turned only slightly, while the
  // points lie at depths 6 to 10, so each point is in front of all three.
  const Camera cameras[3] = {MakeCamera({0, 0, 0}, {0, 0, 0}),
                             MakeCamera({1, 0, 0}, {0.01, -0.1, 0.02}),
                             MakeCamera({0.5, 0.8, 0.1}, {-0.05, -0.04, 0.01})};
  // Seeded on each call, so two scenes of the same size are identical.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> x(-2, 3), y(-2, 2), z(6, 10);
  Model model;
  for (int i = 0; i < num_points; ++i) {
    const double point[4] = {x(random), y(random), z(random), 1};
    std::vector<ImageFeature> features;
    for (int v = 0; v < 3; ++v) {
      double pixel[2];
      // A positive result is required, so that no observation comes from a point behind its
      // camera.
      EXPECT_GT(cameras[v].Project(point, pixel), 0);
      features.push_back({"view" + std::to_string(v), static_cast<float>(pixel[0]),
                          static_cast<float>(pixel[1]), 1});
    }
    // Adding a track also brings the views it names into the model, which is why cameras and
    // metadata are assigned only after this loop.
    const uint32_t track_id = model.AddTrack(features);
    Track* track = model.MutableTrack(track_id);
    std::copy(point, point + 4, track->MutablePoint());
    track->SetEstimated(true);
  }
  for (int v = 0; v < 3; ++v) {
    View* view = model.MutableView(model.ViewIdForName("view" + std::to_string(v)));
    *view->MutableCamera() = cameras[v];
    *view->MutableMetadata() = FixedIntrinsics(cameras[v]);
    view->SetEstimated(true);
  }
  // View 0 was placed at the origin without rotation, so marking its pose known is enough and the
  // means are left alone.
  ViewMetadata* first = model.MutableView(0)->MutableMetadata();
  first->position.is_known = true;
  first->orientation.is_known = true;
  model.MutableView(1)->MutableMetadata()->position.is_known = true;
  // Matches the x coordinate of 1 at which view 1 was placed. The distance between views 0 and 1
  // is what fixes the scale.
  model.MutableView(1)->MutableMetadata()->position.mean[0] = 1;
  return model;
}

// Moves the model off the truth by the same amounts on each call. View 0 is left alone because its
// whole pose is known, and view 1 changes only in entries 3 and 5 because its position is known.
void Perturb(Model* model) {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 0.05);
  double* camera1 = model->MutableView(1)->MutableCamera()->mutable_parameters();
  camera1[3] += 0.01;
  camera1[5] -= 0.01;
  double* camera2 = model->MutableView(2)->MutableCamera()->mutable_parameters();
  const double delta[6] = {0.05, -0.03, 0.04, 0.01, -0.01, 0.005};
  for (int i = 0; i < 6; ++i) camera2[i] += delta[i];
  // Relies on track ids running from 0 without gaps, which holds for a fresh scene but not after a
  // track has been removed.
  for (uint32_t id = 0; id < static_cast<uint32_t>(model->NumTracks()); ++id) {
    double* point = model->MutableTrack(id)->MutablePoint();
    // Only x, y and z get noise; w stays at 1.
    for (int i = 0; i < 3; ++i) point[i] += noise(random);
  }
}

// Passing this set to Solve lets the camera of each estimated view move.
std::unordered_set<uint32_t> AllViews(const Model& model) {
  const auto ids = model.ViewIds();
  return std::unordered_set<uint32_t>(ids->begin(), ids->end());
}
std::unordered_set<uint32_t> AllTracks(const Model& model) {
  const auto ids = model.TrackIds();
  return std::unordered_set<uint32_t>(ids->begin(), ids->end());
}

TEST(BundleAdjuster, PerturbedSceneConvergesToTheTruthForEveryLoss) {
  const Model truth = SyntheticScene(200);
  for (int loss : {LOSS_NONE, LOSS_HUBER, LOSS_SOFT_L_ONE, LOSS_CAUCHY, LOSS_ARCTAN}) {
    // A fresh copy with the same disturbance, so each loss starts from the same point.
    Model model = truth;
    Perturb(&model);
    BundleAdjustmentOptions options;
    options.use_pose_priors = true;
    options.loss_function_type = loss;
    options.loss_function_scale = 1.0;
    options.max_num_iterations = 200;
    // Far tighter than the defaults, so that the solver does not stop before the accuracy checked
    // below is reached.
    options.function_tolerance = 1e-12;
    options.parameter_tolerance = 1e-12;
    InspectingAdjuster adjuster(options);
    const BundleAdjustmentSummary summary = adjuster.Solve(AllViews(model), AllTracks(model), &model);
    ASSERT_TRUE(summary.success) << loss << " " << summary.message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(summary.message.rfind("Bundle adjustment succeeded. ", 0), 0u) << summary.message;
    // Shows that the disturbance mattered; otherwise a tiny final cost would prove nothing.
    EXPECT_GT(summary.initial_cost, 1);
    EXPECT_LT(summary.final_cost, 1e-6) << loss;
    EXPECT_EQ(adjuster.postprocessed, 1);
    // 200 points seen by 3 views give 600 blocks. The total leaves no room for prior residuals:
    // the known values were held constant instead of weighted.
    EXPECT_EQ(adjuster.problem().NumResidualBlocks(), 600);
    for (uint32_t v = 0; v < 3; ++v) {
      for (int i = 0; i < 16; ++i) {
        // Feature positions are floats: the truth is met to their precision.
        EXPECT_NEAR(model.View(v)->Camera().parameters()[i], truth.View(v)->Camera().parameters()[i],
                    1e-4)
            << "loss " << loss << " view " << v << " parameter " << i;
      }
    }
    for (uint32_t t = 0; t < 200; ++t) {
      for (int i = 0; i < 3; ++i) {
        // The solver may rescale all four homogeneous coordinates together, so x, y and z are
        // divided by w before comparison. The true points have w = 1 and need no division.
        EXPECT_NEAR(model.Track(t)->Point()[i] / model.Track(t)->Point()[3],
                    truth.Track(t)->Point()[i], 1e-3)
            << "loss " << loss << " track " << t;
      }
    }
  }
}

TEST(BundleAdjuster, RunningOutOfIterationsIsStillASuccess) {
  Model model = SyntheticScene(50);
  Perturb(&model);
  BundleAdjustmentOptions options;
  options.use_pose_priors = true;
  // One iteration is too few to converge, so the solver stops at its limit rather than at a
  // tolerance.
  options.max_num_iterations = 1;
  InspectingAdjuster adjuster(options);
  const BundleAdjustmentSummary summary = adjuster.Solve(AllViews(model), AllTracks(model), &model);
  EXPECT_TRUE(summary.success) << summary.message;
  // Even a single step must have improved the model, and its result is kept.
  EXPECT_LT(summary.final_cost, summary.initial_cost);
  EXPECT_EQ(adjuster.postprocessed, 1);
}

TEST(BundleAdjuster, AFailedSolveLeavesTheModelAndIsReportedAsFailed) {
  Model model = SyntheticScene(20);
  Perturb(&model);
  // A point in view 0's image plane has no pinhole projection: evaluation fails.
  double* bad = model.MutableTrack(3)->MutablePoint();
  // View 0 is at the origin looking along z, so z = 0 gives this point zero depth there.
  bad[0] = 1, bad[1] = 0, bad[2] = 0, bad[3] = 1;
  // Copied after the disturbance and the bad point, so the comparison below is with the state
  // handed to Solve, not with the truth.
  const Model before = model;
  BundleAdjustmentOptions options;
  options.use_pose_priors = true;
  InspectingAdjuster adjuster(options);
  const BundleAdjustmentSummary summary = adjuster.Solve(AllViews(model), AllTracks(model), &model);
  EXPECT_FALSE(summary.success);
  EXPECT_EQ(summary.message.rfind("Bundle adjustment failed. ", 0), 0u) << summary.message;
  EXPECT_EQ(adjuster.postprocessed, 0);
  // Compared exactly, since a restored block must hold the same bits as before.
  for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(model.View(v)->Camera(), before.View(v)->Camera());
  for (uint32_t t = 0; t < 20; ++t) {
    EXPECT_TRUE(std::equal(model.Track(t)->Point(), model.Track(t)->Point() + 4,
                           before.Track(t)->Point()));
  }
}

// Views 0, 1, 2 estimated; tracks 0 (0, 1), 1 (1, 2), 2 (0, 2) estimated,
// track 3 (0, 1) not.
Model SelectionModel() {
  // Starts from 4 points in 3 views, 12 observations. Removing one view from each track leaves 8,
  // of which the 2 on track 3 do not count because it is not estimated.
  Model model = SyntheticScene(4);
  model.MutableTrack(1)->SetEstimated(true);
  // The view id comes first and the track id second.
  model.RemoveTrackFromView(2, 0);
  model.RemoveTrackFromView(0, 1);
  model.RemoveTrackFromView(1, 2);
  model.RemoveTrackFromView(2, 3);
  model.MutableTrack(3)->SetEstimated(false);
  return model;
}

// Checks which observations become residuals, and which blocks may move, for different selections
// of views and tracks.
TEST(BundleAdjuster, ResidualSelection) {
  struct Case {
    const char* name;
    std::unordered_set<uint32_t> views, tracks;
    bool view2_estimated;
    int want_residuals;  // reprojection residuals; priors excluded below
    std::string want_message;
  };
  // View 0 alone sees estimated tracks 0 and 2, which gives 2. Selecting track 0 as well adds only
  // its observation from view 1, giving 3, since the one from view 0 is already there. With view 2
  // unestimated, track 1 keeps just its observation from view 1, giving 1.
  const Case cases[] = {
      {"nothing", {}, {}, true, 0, "No terms to optimize."},
      {"one view, fixed points", {0}, {}, true, 2, ""},
      {"one track, fixed cameras", {}, {1}, true, 2, ""},
      {"a view and one of its tracks", {0}, {0}, true, 3, ""},
      {"everything", {0, 1, 2}, {0, 1, 2, 3}, true, 6, ""},
      {"an unestimated track only", {}, {3}, true, 0, "No terms to optimize."},
      {"an unestimated view contributes nothing", {2}, {1}, false, 1, ""},
      {"an unestimated view alone", {2}, {}, false, 0, "No terms to optimize."},
  };
  for (const Case& c : cases) {
    Model model = SelectionModel();
    model.MutableView(2)->SetEstimated(c.view2_estimated);
    // No priors on the moving cameras, so every residual is a reprojection.
    for (uint32_t v = 0; v < 3; ++v) *model.MutableView(v)->MutableMetadata() = ViewMetadata();
    InspectingAdjuster adjuster(BundleAdjustmentOptions{});
    const BundleAdjustmentSummary summary = adjuster.Solve(c.views, c.tracks, &model);
    EXPECT_TRUE(summary.success) << c.name;
    EXPECT_EQ(adjuster.problem().NumResidualBlocks(), c.want_residuals) << c.name;
    // An expected message marks the cases with nothing to solve; these must also skip
    // post-processing and leave the cost at its initial 0.
    if (!c.want_message.empty()) {
      EXPECT_EQ(summary.message, c.want_message) << c.name;
      EXPECT_EQ(adjuster.postprocessed, 0) << c.name;
      EXPECT_EQ(summary.initial_cost, 0) << c.name;
    }
    // Cameras outside the views, points outside the tracks stay constant.
    for (uint32_t v = 0; v < 3; ++v) {
      const double* block = model.View(v)->Camera().parameters();
      // Blocks that no residual needed were not added, and asking Ceres about an unknown block is
      // fatal.
      if (!adjuster.problem().HasParameterBlock(block)) continue;
      EXPECT_EQ(adjuster.problem().IsParameterBlockConstant(block), c.views.count(v) == 0)
          << c.name << " view " << v;
    }
    for (uint32_t t = 0; t < 4; ++t) {
      const double* block = model.Track(t)->Point();
      if (!adjuster.problem().HasParameterBlock(block)) continue;
      EXPECT_EQ(adjuster.problem().IsParameterBlockConstant(block), c.tracks.count(t) == 0)
          << c.name << " track " << t;
    }
  }
}

// Reuses one adjuster for two solves with a track removed in between.
TEST(BundleAdjuster, SolvingAgainStartsFromAnEmptyProblem) {
  Model model = SyntheticScene(10);
  InspectingAdjuster adjuster(BundleAdjustmentOptions{});
  // With no view selected, all three cameras enter as constants and only the points move.
  EXPECT_TRUE(adjuster.Solve({}, AllTracks(model), &model).success);
  // The removed track's point must not linger in the problem or the ordering.
  ASSERT_TRUE(model.RemoveTrack(0));
  EXPECT_TRUE(adjuster.Solve({}, AllTracks(model), &model).success);
  // The 9 remaining tracks with 3 observations each give 27 residuals.
  EXPECT_EQ(adjuster.problem().NumResidualBlocks(), 27);
  // 9 points and 3 cameras.
  EXPECT_EQ(adjuster.problem().NumParameterBlocks(), 12);
}

// Covers the three signs of w: track 0 positive, track 1 zero, track 2 negative.
TEST(BundleAdjuster, PointWBounds) {
  Model model = SyntheticScene(3);
  model.MutableTrack(1)->MutablePoint()[3] = 0;
  double* negative = model.MutableTrack(2)->MutablePoint();
  // Negating all four coordinates describes the same point in space but makes w negative.
  for (int i = 0; i < 4; ++i) negative[i] = -negative[i];
  BundleAdjustmentOptions options;
  options.bound_point_w = true;
  // The bounds are set while the problem is built, so no solver step is needed.
  options.max_num_iterations = 0;
  InspectingAdjuster adjuster(options);
  adjuster.Solve({}, AllTracks(model), &model);
  const ceres::Problem& problem = adjuster.problem();
  const double max = std::numeric_limits<double>::max();
  EXPECT_EQ(problem.GetParameterLowerBound(model.Track(0)->Point(), 3), 2.220446049250313e-16);
  // Ceres reports a parameter without bounds as limited by the largest double on either side.
  EXPECT_EQ(problem.GetParameterLowerBound(model.Track(1)->Point(), 3), -max);
  EXPECT_EQ(problem.GetParameterUpperBound(model.Track(1)->Point(), 3), max);
  EXPECT_EQ(problem.GetParameterUpperBound(model.Track(2)->Point(), 3), -2.220446049250313e-16);
}

// Checks the settings straight after construction; no problem is built or solved.
TEST(BundleAdjuster, SolverSettings) {
  // Asks about the same three backends as the constructor, so the expectations hold whichever way
  // Ceres was built.
  const bool sparse = ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
                      ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::CX_SPARSE) ||
                      ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE);
  BundleAdjustmentOptions options;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  DefaultBundleAdjuster direct(options);
  EXPECT_EQ(direct.solver_options().linear_solver_type, sparse ? ceres::SPARSE_SCHUR : ceres::DENSE_SCHUR);
  EXPECT_EQ(direct.solver_options().parameter_tolerance, 1e-8);
  EXPECT_EQ(direct.solver_options().gradient_tolerance, 1e-10);
  EXPECT_EQ(direct.solver_options().logging_type, ceres::SILENT);

  // The same options are altered and reused. The direct tolerances in them stay at 1e-8 and 1e-10,
  // so the 1e-6 seen below must come from the iterative pair.
  options.linear_solver_type = ceres::ITERATIVE_SCHUR;
  options.preconditioner_type = ceres::CLUSTER_JACOBI;
  options.silent = false;
  DefaultBundleAdjuster iterative(options);
  EXPECT_EQ(iterative.solver_options().linear_solver_type, ceres::ITERATIVE_SCHUR);
  EXPECT_EQ(iterative.solver_options().preconditioner_type,
            sparse ? ceres::CLUSTER_JACOBI : ceres::SCHUR_JACOBI);
  EXPECT_EQ(iterative.solver_options().parameter_tolerance, 1e-6);
  EXPECT_EQ(iterative.solver_options().gradient_tolerance, 1e-6);
  EXPECT_EQ(iterative.solver_options().logging_type, ceres::PER_MINIMIZER_ITERATION);
}

TEST(BundleAdjusterDeathTest, UnknownLossAndUnknownIds) {
  // The enumerators run from 0 to 4, so these are the nearest values outside on either side.
  for (int type : {5, -1}) {
    BundleAdjustmentOptions options;
    options.loss_function_type = type;
    // The constructor runs in a child process, so its fatal log ends that process and the loop
    // goes on.
    EXPECT_DEATH(DefaultBundleAdjuster adjuster(options),
                 "Unknown loss function type: " + std::to_string(type));
  }
  Model model = SyntheticScene(2);
  DefaultBundleAdjuster adjuster{BundleAdjustmentOptions()};
  // The model has views 0 to 2 and tracks 0 and 1, so id 7 is unknown in both roles. The lookup
  // returns null and the check on it aborts with this text.
  EXPECT_DEATH(adjuster.Solve({7}, {}, &model), "Must be non NULL");
  EXPECT_DEATH(adjuster.Solve({}, {7}, &model), "Must be non NULL");
}

TEST(BundleAdjusterFactory, MakesDefaultAdjusters) {
  BundleAdjustmentOptions options;
  options.max_num_iterations = 17;
  const std::unique_ptr<BundleAdjusterBase> adjuster = DefaultBundleAdjusterFactory().Create(options);
  // The factory returns a base pointer, so the concrete type has to be checked at run time.
  EXPECT_NE(dynamic_cast<DefaultBundleAdjuster*>(adjuster.get()), nullptr);
  EXPECT_EQ(adjuster->options().max_num_iterations, 17);
}

}  // namespace
}  // namespace sfm
}  // namespace vision

namespace vision {
namespace sfm {
namespace {

#include "vision/sfm/optimization/testdata/least_squares_fixtures.inc"

// Converged costs against scipy.optimize.least_squares on the same problem:
// two constant cameras, the points move, each loss with its scale.
TEST(BundleAdjuster, ConvergedCostsMatchScipy) {
  // Each fixture gets its own model, since a solve overwrites the points it starts from.
  for (const auto& fixture : kFixtureCosts) {
    Model model;
    for (int c = 0; c < 2; ++c) {
      // Views are added by name first, so that the observations below attach to cameras that are
      // already set up.
      const uint32_t id = model.AddView("camera" + std::to_string(c));
      Camera* camera = model.MutableView(id)->MutableCamera();
      camera->SetFocalLength(kFixtureFocalLength);
      camera->SetPrincipalPoint(kFixturePrincipalPoint[0], kFixturePrincipalPoint[1]);
      camera->SetPosition(kFixtureCameras[c]);
      // The first three numbers of a fixture camera are its position; the angle-axis vector
      // follows.
      camera->SetOrientationFromAngleAxis(kFixtureCameras[c] + 3);
      model.MutableView(id)->SetEstimated(true);
    }
    for (int i = 0; i < static_cast<int>(sizeof(kFixtureStartPoints) / sizeof(kFixtureStartPoints[0]));
         ++i) {
      const uint32_t id = model.AddTrack(
          {{"camera0", kFixtureObservations[i][0][0], kFixtureObservations[i][0][1], 1},
           {"camera1", kFixtureObservations[i][1][0], kFixtureObservations[i][1][1], 1}});
      double* point = model.MutableTrack(id)->MutablePoint();
      std::copy(kFixtureStartPoints[i], kFixtureStartPoints[i] + 3, point);
      // The fixtures store three coordinates per point, so w is set to 1 here.
      point[3] = 1;
      model.MutableTrack(id)->SetEstimated(true);
    }
    BundleAdjustmentOptions options;
    options.loss_function_type = fixture.loss;
    options.loss_function_scale = fixture.scale;
    // A high iteration limit and tolerances near double precision let the solver run until the
    // cost has settled, as the narrow comparison below requires.
    options.max_num_iterations = 5000;
    options.function_tolerance = 1e-15;
    options.parameter_tolerance = 1e-15;
    options.gradient_tolerance = 1e-15;
    DefaultBundleAdjuster adjuster(options);
    // The id container is kept in a local so that begin and end refer to the same object.
    const auto ids = model.TrackIds();
    const BundleAdjustmentSummary summary =
        adjuster.Solve({}, std::unordered_set<uint32_t>(ids->begin(), ids->end()), &model);
    ASSERT_TRUE(summary.success) << summary.message;
    // The tolerance is relative to the reference: a cost of 10 may differ by 1e-6.
    EXPECT_NEAR(summary.final_cost, fixture.cost, 1e-7 * fixture.cost) << "loss " << fixture.loss << summary.message;
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
