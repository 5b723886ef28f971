// Bundle adjustment set-up and solve times on synthetic scenes, at 1 and 8
// solver threads: 2 views × 20,000 tracks under a soft-L1 loss of scale 4,
// and 100 views × 50,000 points (each seen by 5 neighbouring views). Cameras
// and points start perturbed; intrinsics are held, and the first view's pose
// and the second's position fix the gauge. The large scene stops after 10
// iterations so that a run stays within minutes; the times reported are the
// adjuster's own (set-up) and the solver's (solve).
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "benchmark/benchmark.h"
#include "vision/sfm/model.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"

namespace {

using namespace vision::sfm;  // NOLINT

// Projects each exact point through the exact cameras first and disturbs points and poses only
// afterwards, so the pixels measure the true scene and the start lies off it. The fixed seed gives
// equal arguments the same scene, so thread counts compare on one problem. views_per_point must
// not exceed num_views, or the inner loop reads past the cameras.
Model MakeScene(int num_views, int num_points, int views_per_point) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, 1);
  std::vector<Camera> cameras;
  for (int v = 0; v < num_views; ++v) {
    Camera camera(ProjectionType::PERSPECTIVE);
    camera.SetImageSize(1920, 1080);
    camera.SetFocalLength(1000);
    camera.SetIdealPrincipalPoint();
    const double position[3] = {0.5 * v, 0.1 * std::sin(v), 0};
    const double angle_axis[3] = {0.01 * std::cos(v), 0.02 * std::sin(v), 0};
    camera.SetPosition(position);
    camera.SetOrientationFromAngleAxis(angle_axis);
    cameras.push_back(camera);
  }
  Model model;
  for (int i = 0; i < num_points; ++i) {
    // Picks the first view of a consecutive run. With 100 views and 5 per point the factor is 96,
    // so first is 0 to 95 and the run ends at view 99 at the latest.
    const int first = static_cast<int>(unit(random) * (num_views - views_per_point + 1));
    // X is centred on the first camera of the run, and cameras sit at Z = 0, so depths of 10 to 30
    // put the point in front of them.
    const double point[4] = {0.5 * first + 6 * (unit(random) - 0.5), 8 * (unit(random) - 0.5),
                             10 + 20 * unit(random), 1};
    std::vector<ImageFeature> features;
    for (int v = first; v < first + views_per_point; ++v) {
      double pixel[2];
      cameras[v].Project(point, pixel);
      // The name ties an observation to its view: the lookup by "view" plus index further down
      // must build the same string.
      features.push_back({"view" + std::to_string(v), static_cast<float>(pixel[0] + 0.5 * noise(random)),
                          static_cast<float>(pixel[1] + 0.5 * noise(random)), 1});
    }
    Track* track = model.MutableTrack(model.AddTrack(features));
    for (int k = 0; k < 3; ++k) track->MutablePoint()[k] = point[k] + 0.05 * noise(random);
    track->MutablePoint()[3] = 1;
    track->SetEstimated(true);
  }
  for (int v = 0; v < num_views; ++v) {
    View* view = model.MutableView(model.ViewIdForName("view" + std::to_string(v)));
    if (view == nullptr) continue;
    *view->MutableCamera() = cameras[v];
    double* parameters = view->MutableCamera()->mutable_parameters();
    // View 0 keeps its exact values because its pose is held as the reference.
    if (v > 0) {
      for (int k = 0; k < 6; ++k) parameters[k] += 0.001 * noise(random);
    }
    ViewMetadata* metadata = view->MutableMetadata();
    for (Parameter<1>* p : {&metadata->focal_length, &metadata->skew, &metadata->pixel_aspect_ratio,
                            &metadata->radial_distortion_1, &metadata->radial_distortion_2}) {
      p->is_known = true;
    }
    metadata->focal_length.mean[0] = 1000;
    metadata->pixel_aspect_ratio.mean[0] = 1;
    metadata->principal_point.is_known = true;
    // Holding two positions also fixes the scale, which image measurements alone leave free.
    metadata->position.is_known = v < 2;
    metadata->orientation.is_known = v == 0;
    view->SetEstimated(true);
  }
  return model;
}

void BM_BundleAdjustment(benchmark::State& state) {
  const bool large = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  const Model scene = large ? MakeScene(100, 50000, 5) : MakeScene(2, 20000, 2);
  BundleAdjustmentOptions options;
  options.num_threads = threads;
  options.use_pose_priors = true;
  // Eliminates the points first and solves a reduced camera system. In the large scene only views
  // at most 4 apart share points, so that system is sparse.
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  if (large) {
    options.max_num_iterations = 10;
  } else {
    // The start is not small against this scale: a shift of 0.05 at depth 10 moves a projection by
    // about 5 pixels at focal length 1000.
    options.loss_function_type = LOSS_SOFT_L_ONE;
    options.loss_function_scale = 4;
  }
  double setup = 0, solve = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each solve needs a fresh copy, since it works on the model in place and would otherwise
    // start from a refined one.
    Model model = scene;
    const auto view_ids = model.ViewIds();
    const auto track_ids = model.TrackIds();
    const std::unordered_set<uint32_t> views(view_ids->begin(), view_ids->end());
    const std::unordered_set<uint32_t> tracks(track_ids->begin(), track_ids->end());
    state.ResumeTiming();
    DefaultBundleAdjuster adjuster(options);
    const BundleAdjustmentSummary summary = adjuster.Solve(views, tracks, &model);
    if (!summary.success) state.SkipWithError(summary.message.c_str());
    setup += summary.setup_time_in_seconds;
    solve += summary.solve_time_in_seconds;
  }
  state.counters["setup_s"] = setup / state.iterations();
  state.counters["solve_s"] = solve / state.iterations();
  state.SetLabel(large ? "100 views x 50k points" : "2 views x 20k tracks, soft-L1 4");
}
// Real time is used because the CPU time of the calling thread would miss work done on solver
// threads.
BENCHMARK(BM_BundleAdjustment)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
