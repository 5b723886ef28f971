// Batch projection and unprojection through the camera model against
// OpenCV's calib3d (cv::projectPoints / cv::undistortPoints and their fisheye
// forms) on the same lens: a 1920×1080 camera with k1, k2, k3 (and p1, p2 for
// the pinhole), 4096 points per batch. Each side runs single-threaded.
//
// OpenCV's own unprojection stops after a fixed number of iterations (5 for
// the pinhole, 10 for the fisheye by default); the tight-criteria variants
// iterate to the precision the camera model reaches.
#include <cmath>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "opencv2/calib3d.hpp"
#include "opencv2/core.hpp"
#include "vision/sfm/camera.h"

namespace {

using vision::sfm::Camera;
using vision::sfm::ProjectionType;

// Scene fills its vectors to this count, and the batch loops and output buffers rely on it.
constexpr int kBatch = 4096;

// Describes one lens twice, as a Camera and as OpenCV matrices, beside the same points in both
// layouts. The pixels come from Camera::Project, so both unprojections start from identical input.
struct Scene {
  explicit Scene(ProjectionType type) : camera(type) {
    const bool fisheye = type == ProjectionType::FISHEYE;
    camera.SetImageSize(1920, 1080);
    camera.SetFocalLength(fisheye ? 600 : 1100);
    camera.SetPrincipalPoint(955, 545);
    camera.SetRadialDistortion(-0.05, 0.01, -0.001);
    if (!fisheye) camera.SetTangentialDistortion(0.0005, -0.0003);
    const double orientation[3] = {0.1, -0.2, 0.05};
    const double position[3] = {0.5, -0.3, 1.0};
    camera.SetOrientationFromAngleAxis(orientation);
    camera.SetPosition(position);

    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double r[9];
    camera.GetOrientationAsRotationMatrix(r);
    // Largest angle off the optical axis, in radians. Both values stay below π/2, so every local Z
    // is positive.
    const double max_angle = fisheye ? 1.3 : 0.6;
    for (int i = 0; i < kBatch; ++i) {
      // The square root spreads points evenly over the disc of angles instead of crowding them at
      // the centre: a draw of 0.25 gives half the maximum angle, 0.65 for the fisheye.
      const double theta = max_angle * std::sqrt(u(rng));
      const double phi = 2 * M_PI * u(rng);
      // This is the distance along the ray, 2 to 22, not Z; Z is this times cos(theta).
      const double depth = 2 + 20 * u(rng);
      const double local[3] = {depth * std::sin(theta) * std::cos(phi),
                               depth * std::sin(theta) * std::sin(phi), depth * std::cos(theta)};
      // world = Rᵀ·local + c, R column-major.
      double world[4] = {0, 0, 0, 1};
      // Entries 3k to 3k+2 hold column k of R, which is row k of Rᵀ.
      for (int k = 0; k < 3; ++k) {
        world[k] =
            r[3 * k] * local[0] + r[3 * k + 1] * local[1] + r[3 * k + 2] * local[2] + position[k];
      }
      points.insert(points.end(), world, world + 4);
      cv_points.emplace_back(world[0], world[1], world[2]);
      double pixel[2];
      camera.Project(world, pixel);
      pixels.insert(pixels.end(), pixel, pixel + 2);
      cv_pixels.emplace_back(pixel[0], pixel[1]);
    }

    k = (cv::Mat_<double>(3, 3) << camera.FocalLength(), 0, camera.PrincipalPointX(), 0,
         camera.FocalLength() * camera.PixelAspectRatio(), camera.PrincipalPointY(), 0, 0, 1);
    if (fisheye) {
      // OpenCV's fisheye model takes four radial coefficients; the fourth is zero because the
      // camera is given three.
      dist = (cv::Mat_<double>(4, 1) << camera.RadialDistortion1(), camera.RadialDistortion2(),
              camera.RadialDistortion3(), 0);
    } else {
      // OpenCV expects the order k1, k2, p1, p2, k3, so the third radial term goes last; placed
      // third it would act as a tangential one.
      dist = (cv::Mat_<double>(5, 1) << camera.RadialDistortion1(), camera.RadialDistortion2(),
              camera.TangentialDistortion1(), camera.TangentialDistortion2(),
              camera.RadialDistortion3());
    }
    // A Rodrigues vector is the same axis-times-angle form the camera was set from, so it needs no
    // conversion.
    rvec = (cv::Mat_<double>(3, 1) << orientation[0], orientation[1], orientation[2]);
    // t = -R·c
    tvec = cv::Mat_<double>(3, 1);
    // OpenCV maps X to R·X + t, while the camera is set by its centre c. Stepping the index by 3
    // walks along a row of the column-major R.
    for (int row = 0; row < 3; ++row) {
      tvec.at<double>(row) =
          -(r[row] * position[0] + r[row + 3] * position[1] + r[row + 6] * position[2]);
    }
  }

  Camera camera;
  std::vector<double> points;  // kBatch × (X, Y, Z, 1)
  std::vector<double> pixels;  // kBatch × (u, v)
  std::vector<cv::Point3d> cv_points;
  std::vector<cv::Point2d> cv_pixels;
  cv::Mat k, dist, rvec, tvec;
};

// Built on the first call and kept for the life of the process. The benchmarks call it before
// their timed loop, so the set-up is not measured.
const Scene& PinholeScene() {
  static const Scene* scene = new Scene(ProjectionType::PERSPECTIVE);
  return *scene;
}

const Scene& FisheyeScene() {
  static const Scene* scene = new Scene(ProjectionType::FISHEYE);
  return *scene;
}

// Runs `fn` (one batch writing into *out) per iteration.
template <typename Fn, typename Out>
void Batch(benchmark::State& state, Fn&& fn, Out* out) {
  // The data pointer is read after each call because OpenCV allocates its output vector itself on
  // the first one.
  for (auto _ : state) {
    fn();
    benchmark::DoNotOptimize(out->data());
  }
  // Makes the reported rate points per second rather than batches per second.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void ProjectBatch(benchmark::State& state, const Scene& scene) {
  std::vector<double> out(2 * kBatch);
  Batch(
      state,
      [&] {
        for (int i = 0; i < kBatch; ++i) scene.camera.Project(&scene.points[4 * i], &out[2 * i]);
      },
      &out);
}

// Yields three values per pixel, a ray in the camera frame, so the pose plays no part here, nor in
// the OpenCV counterparts.
void UnprojectBatch(benchmark::State& state, const Scene& scene) {
  std::vector<double> out(3 * kBatch);
  Batch(
      state,
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          scene.camera.PixelToLocalRay(&scene.pixels[2 * i], &out[3 * i]);
        }
      },
      &out);
}

void BM_PinholeProject(benchmark::State& state) { ProjectBatch(state, PinholeScene()); }
BENCHMARK(BM_PinholeProject);

// The output vector lives outside the loop, so its allocation is paid for once and later
// iterations reuse it.
void BM_OpenCVProjectPoints(benchmark::State& state) {
  const Scene& s = PinholeScene();
  std::vector<cv::Point2d> out;
  Batch(
      state, [&] { cv::projectPoints(s.cv_points, s.rvec, s.tvec, s.k, s.dist, out); }, &out);
}
BENCHMARK(BM_OpenCVProjectPoints);

void BM_PinholeUnproject(benchmark::State& state) { UnprojectBatch(state, PinholeScene()); }
BENCHMARK(BM_PinholeUnproject);

void BM_OpenCVUndistortPoints(benchmark::State& state) {
  const Scene& s = PinholeScene();
  std::vector<cv::Point2d> out;
  Batch(
      state, [&] { cv::undistortPoints(s.cv_pixels, out, s.k, s.dist); }, &out);
}
BENCHMARK(BM_OpenCVUndistortPoints);

void BM_OpenCVUndistortPointsTight(benchmark::State& state) {
  const Scene& s = PinholeScene();
  std::vector<cv::Point2d> out;
  // Stops at whichever comes first, 20 iterations or an error below 1e-12.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 1e-12);
  Batch(
      state,
      [&] {
        // The two empty arguments are the rectification and the new projection matrix; without
        // them the results stay in normalised coordinates, as in the default variant.
        cv::undistortPoints(s.cv_pixels, out, s.k, s.dist, cv::noArray(), cv::noArray(), criteria);
      },
      &out);
}
BENCHMARK(BM_OpenCVUndistortPointsTight);

void BM_FisheyeProject(benchmark::State& state) { ProjectBatch(state, FisheyeScene()); }
BENCHMARK(BM_FisheyeProject);

void BM_OpenCVFisheyeProjectPoints(benchmark::State& state) {
  const Scene& s = FisheyeScene();
  std::vector<cv::Point2d> out;
  Batch(
      state, [&] { cv::fisheye::projectPoints(s.cv_points, out, s.rvec, s.tvec, s.k, s.dist); },
      &out);
}
BENCHMARK(BM_OpenCVFisheyeProjectPoints);

void BM_FisheyeUnproject(benchmark::State& state) { UnprojectBatch(state, FisheyeScene()); }
BENCHMARK(BM_FisheyeUnproject);

// The output is again normalised, at tan(theta) from the origin: a point at the widest angle, 1.3,
// lands about 3.6 away.
void BM_OpenCVFisheyeUndistortPoints(benchmark::State& state) {
  const Scene& s = FisheyeScene();
  std::vector<cv::Point2d> out;
  Batch(
      state, [&] { cv::fisheye::undistortPoints(s.cv_pixels, out, s.k, s.dist); }, &out);
}
BENCHMARK(BM_OpenCVFisheyeUndistortPoints);

}  // namespace

BENCHMARK_MAIN();
