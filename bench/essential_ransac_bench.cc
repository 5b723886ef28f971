// Robust essential-matrix estimation against OpenCV's calib3d on the same
// matches: 2000 normalised matches of a calibrated pair (0.5 px of noise at a
// 1000 px focal length) with 30% and 60% outliers, the same threshold (1.5 px,
// as a squared Sampson distance on our side) and the same confidence (0.999),
// at most 1000 iterations on both sides.
//
//   RansacEMatrix          vs cv::findEssentialMat (RANSAC)
//   RansacRelativePose     vs cv::findEssentialMat + cv::recoverPose
//
// Each benchmark iteration solves the next of 60 scenes (different poses,
// points, noise and outliers), so time and counters are means over the same
// scenes for both sides. Counters: rotation_err_deg (mean; the pose
// recoverPose picks from the returned matrix, or the pose returned, against
// the truth), rotation_err_max_deg, recall (true inliers reported as
// inliers), precision, and iterations (ours: the adapted limit the summary
// reports; OpenCV's, which it does not report, derived with its own update
// rule from the inlier ratio it ends with). Both sides seed their samplers
// with fixed values, so the counters repeat. Repetitions of all benchmarks
// are interleaved; compare the medians.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "benchmark/benchmark.h"
#include "opencv2/calib3d.hpp"
#include "opencv2/core.hpp"
#include "vision/sfm/ransac_solver.h"
#include "vision/sfm/solvers/ransac_ematrix.h"
#include "vision/sfm/solvers/ransac_relative_pose.h"

namespace {

using vision::sfm::RansacOptions;
using vision::sfm::RansacSummary;
using vision::sfm::features::FeatureLocationPair;

constexpr int kMatches = 2000;
constexpr double kFocal = 1000.0;
constexpr double kThresholdPixels = 1.5;
constexpr double kConfidence = 0.999;
constexpr int kMaxIterations = 1000;

constexpr int kScenes = 60;

struct Scene {
  Scene(double outlier_fraction, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.5 / kFocal);
    const Eigen::Vector3d axis = Eigen::Vector3d(0.3 * u(rng), 1.0, 0.3 * u(rng)).normalized();
    rotation = Eigen::AngleAxisd(0.1 + 0.2 * (u(rng) + 1.0), axis).toRotationMatrix();
    translation = Eigen::Vector3d(u(rng) < 0 ? -1.0 : 1.0, 0.2 * u(rng), 0.2 * u(rng)).normalized();
    Eigen::Matrix3d tx;
    tx << 0, -translation.z(), translation.y(), translation.z(), 0, -translation.x(),
        -translation.y(), translation.x(), 0;
    const Eigen::Matrix3d essential = tx * rotation;
    std::vector<int> order(kMatches);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    is_inlier.assign(kMatches, true);
    for (int i = 0; i < static_cast<int>(outlier_fraction * kMatches); ++i) is_inlier[order[i]] = false;
    while (static_cast<int>(matches.size()) < kMatches) {
      const double z = 3.0 + 3.5 * (u(rng) + 1.0);
      const Eigen::Vector3d p(0.8 * u(rng) * z, 0.6 * u(rng) * z, z);
      const Eigen::Vector3d q = rotation * p + translation;
      if (q.z() < 1.0) continue;
      Eigen::Vector2d a = p.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng));
      Eigen::Vector2d b = q.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng));
      if (!is_inlier[matches.size()]) {
        // Anywhere in the image but at least 5 px from the true epipolar line.
        const Eigen::Vector3d line = essential * a.homogeneous();
        do {
          b = Eigen::Vector2d(0.8 * u(rng), 0.6 * u(rng));
        } while (std::abs(line.dot(b.homogeneous())) / line.head<2>().norm() < 5.0 / kFocal);
      }
      matches.emplace_back(a.x(), a.y(), b.x(), b.y());
      const FeatureLocationPair& m = matches.back();
      cv1.emplace_back(m.location1.x(), m.location1.y());
      cv2.emplace_back(m.location2.x(), m.location2.y());
    }
  }

  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<bool> is_inlier;
  std::vector<FeatureLocationPair> matches;
  std::vector<cv::Point2d> cv1, cv2;
};

const std::vector<Scene>& GetScenes(int outlier_percent) {
  auto make = [](int percent) {
    auto* scenes = new std::vector<Scene>;
    for (int i = 0; i < kScenes; ++i) scenes->emplace_back(percent / 100.0, 1000 * percent + i);
    return scenes;
  };
  static const std::vector<Scene>* s30 = make(30);
  static const std::vector<Scene>* s60 = make(60);
  return outlier_percent == 30 ? *s30 : *s60;
}

RansacOptions Options() {
  RansacOptions options;
  options.max_iterations = kMaxIterations;
  options.min_iterations = 0;
  options.expected_confidence = kConfidence;
  options.expected_min_inliers = 0;
  const double t = kThresholdPixels / kFocal;
  options.error_threshold = t * t;
  options.use_msac = true;
  options.random_generator = nullptr;
  return options;
}

double RotationError(const Eigen::Matrix3d& r, const Eigen::Matrix3d& truth) {
  const double c = std::max(-1.0, std::min(1.0, ((r.transpose() * truth).trace() - 1.0) / 2.0));
  return std::acos(c) * 180.0 / M_PI;
}

Eigen::Matrix3d ToEigen(const cv::Mat& m) {
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<double>(r, c);
  }
  return out;
}

cv::Mat ToCv(const Eigen::Matrix3d& m) {
  cv::Mat out(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.at<double>(r, c) = m(r, c);
  }
  return out;
}

// The pose recoverPose chooses from E with the given inlier mask.
Eigen::Matrix3d PoseFromE(const Scene& s, const cv::Mat& e, cv::Mat mask) {
  cv::Mat r, t;
  cv::recoverPose(e, s.cv1, s.cv2, cv::Mat::eye(3, 3, CV_64F), r, t, mask);
  return ToEigen(r);
}

// Quality of one side over all scenes.
struct Quality {
  double rotation_error = 0, max_rotation_error = 0, recall = 0, precision = 0, iterations = 0;

  void Add(const Scene& s, const std::vector<bool>& found, double rotation_err, double iters) {
    int true_positive = 0, reported = 0, inliers = 0;
    for (int i = 0; i < kMatches; ++i) {
      inliers += s.is_inlier[i];
      reported += found[i];
      true_positive += found[i] && s.is_inlier[i];
    }
    rotation_error += rotation_err / kScenes;
    max_rotation_error = std::max(max_rotation_error, rotation_err);
    recall += static_cast<double>(true_positive) / inliers / kScenes;
    precision += (reported ? static_cast<double>(true_positive) / reported : 0.0) / kScenes;
    iterations += iters / kScenes;
  }

  void Report(benchmark::State& state) const {
    state.counters["rotation_err_deg"] = rotation_error;
    state.counters["rotation_err_max_deg"] = max_rotation_error;
    state.counters["recall"] = recall;
    state.counters["precision"] = precision;
    state.counters["iterations"] = iterations;
  }
};

std::vector<bool> FromIndices(const std::vector<int32_t>& indices) {
  std::vector<bool> found(kMatches, false);
  for (int i : indices) found[i] = true;
  return found;
}

std::vector<bool> FromMask(const cv::Mat& mask) {
  std::vector<bool> found(kMatches, false);
  for (int i = 0; i < kMatches; ++i) found[i] = mask.at<uchar>(i) != 0;
  return found;
}

// OpenCV's iteration update, applied to the inlier ratio it ends with.
double OpenCVIterations(const cv::Mat& mask) {
  const double ratio = static_cast<double>(cv::countNonZero(mask)) / kMatches;
  const double denominator = std::log(1.0 - std::pow(ratio, 5));
  if (denominator >= 0.0) return kMaxIterations;
  return std::min<double>(kMaxIterations, std::round(std::log(1.0 - kConfidence) / denominator));
}

cv::Mat MaskFromIndices(const std::vector<int32_t>& indices) {
  cv::Mat mask = cv::Mat::zeros(kMatches, 1, CV_8U);
  for (int i : indices) mask.at<uchar>(i) = 1;
  return mask;
}

void BM_RansacEMatrix(benchmark::State& state) {
  const std::vector<Scene>& scenes = GetScenes(static_cast<int>(state.range(0)));
  const RansacOptions options = Options();
  Quality quality;
  int next = 0;
  for (auto _ : state) {
    const Scene& s = scenes[next % kScenes];
    Eigen::Matrix3d e;
    RansacSummary summary;
    vision::sfm::RansacEMatrix(options, s.matches, e.data(), &summary);
    benchmark::DoNotOptimize(e.data());
    if (next++ < kScenes) {
      state.PauseTiming();
      quality.Add(s, FromIndices(summary.inlier_indices),
                  RotationError(PoseFromE(s, ToCv(e), MaskFromIndices(summary.inlier_indices)),
                                s.rotation),
                  summary.num_iterations);
      state.ResumeTiming();
    }
  }
  quality.Report(state);
}
BENCHMARK(BM_RansacEMatrix)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(kScenes);

void BM_OpenCVFindEssentialMat(benchmark::State& state) {
  const std::vector<Scene>& scenes = GetScenes(static_cast<int>(state.range(0)));
  Quality quality;
  int next = 0;
  for (auto _ : state) {
    const Scene& s = scenes[next % kScenes];
    cv::Mat mask;
    const cv::Mat e = cv::findEssentialMat(s.cv1, s.cv2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC,
                                           kConfidence, kThresholdPixels / kFocal, kMaxIterations,
                                           mask);
    benchmark::DoNotOptimize(e.data);
    if (next++ < kScenes) {
      state.PauseTiming();
      quality.Add(s, FromMask(mask), RotationError(PoseFromE(s, e, mask.clone()), s.rotation),
                  OpenCVIterations(mask));
      state.ResumeTiming();
    }
  }
  quality.Report(state);
}
BENCHMARK(BM_OpenCVFindEssentialMat)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(kScenes);

void BM_RansacRelativePose(benchmark::State& state) {
  const std::vector<Scene>& scenes = GetScenes(static_cast<int>(state.range(0)));
  const RansacOptions options = Options();
  Quality quality;
  int next = 0;
  for (auto _ : state) {
    const Scene& s = scenes[next % kScenes];
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    RansacSummary summary;
    vision::sfm::RansacRelativePose(options, s.matches, r.data(), t.data(), &summary);
    benchmark::DoNotOptimize(r.data());
    if (next++ < kScenes) {
      quality.Add(s, FromIndices(summary.inlier_indices), RotationError(r, s.rotation),
                  summary.num_iterations);
    }
  }
  quality.Report(state);
}
BENCHMARK(BM_RansacRelativePose)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(kScenes);

void BM_OpenCVFindEssentialMatRecoverPose(benchmark::State& state) {
  const std::vector<Scene>& scenes = GetScenes(static_cast<int>(state.range(0)));
  Quality quality;
  int next = 0;
  for (auto _ : state) {
    const Scene& s = scenes[next % kScenes];
    cv::Mat mask, r, t;
    const cv::Mat e = cv::findEssentialMat(s.cv1, s.cv2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC,
                                           kConfidence, kThresholdPixels / kFocal, kMaxIterations,
                                           mask);
    cv::recoverPose(e, s.cv1, s.cv2, cv::Mat::eye(3, 3, CV_64F), r, t, mask);
    benchmark::DoNotOptimize(r.data);
    if (next++ < kScenes) {
      quality.Add(s, FromMask(mask), RotationError(ToEigen(r), s.rotation), OpenCVIterations(mask));
    }
  }
  quality.Report(state);
}
BENCHMARK(BM_OpenCVFindEssentialMatRecoverPose)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(kScenes);

}  // namespace
// Interleaved repetitions by default, so that both sides see the same
// machine load; flags on the command line still override.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {&interleave[0], &repetitions[0], &aggregates[0]});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
