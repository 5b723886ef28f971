// Brute-force matching of 5000 x 5000 SIFT-sized descriptors (128 bytes)
// against OpenCV's BFMatcher (features2d, NORM_L2) at the same thread count:
//
//   ExactFeatureMatcher, forward only        vs BFMatcher::knnMatch(k=2) + ratio test
//   ExactFeatureMatcher, forward + backward  vs two knnMatch calls (one per direction)
//
// Arg: threads (cv::setNumThreads on OpenCV's side). Half of the second set
// are perturbed copies of first-set descriptors, so about half the queries
// pass the ratio test (counter "accepted"). Descriptors are prepared once
// outside the timed loop on both sides (bytes for OpenCV, 16-bit for ours).
// Repetitions are interleaved; compare the medians.
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "benchmark/benchmark.h"
#include "opencv2/core.hpp"
#include "opencv2/features2d.hpp"
#include "vision/sfm/features/exact_feature_matcher.h"
#include "vision/sfm/features/match_kernels.h"

namespace {

using ShortMatrix = Eigen::Matrix<short, Eigen::Dynamic, Eigen::Dynamic>;
constexpr int kCount = 5000;
constexpr int kDims = 128;
constexpr double kRatio = 0.8;

struct Data {
  Data() {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 120);
    std::uniform_int_distribution<int> pick(0, kCount - 1);
    std::normal_distribution<double> noise(0.0, 12.0);
    cv1.create(kCount, kDims, CV_8U);
    cv2.create(kCount, kDims, CV_8U);
    for (int i = 0; i < kCount; ++i)
      for (int k = 0; k < kDims; ++k) cv1.at<uint8_t>(i, k) = static_cast<uint8_t>(byte(rng));
    for (int j = 0; j < kCount; ++j) {
      const bool copy = j % 2 == 0;
      const int src = pick(rng);
      for (int k = 0; k < kDims; ++k) {
        const int v = copy ? cv1.at<uint8_t>(src, k) + static_cast<int>(noise(rng)) : byte(rng);
        cv2.at<uint8_t>(j, k) = static_cast<uint8_t>(std::min(255, std::max(0, v)));
      }
    }
    d1 = ToShort(cv1);
    d2 = ToShort(cv2);
    // Every descriptor scaled to length 128, as the matching of SIFT sets does.
    s1 = Scales(cv1);
    s2 = Scales(cv2);
  }
  static ShortMatrix ToShort(const cv::Mat& m) {
    ShortMatrix out(kDims, m.rows);
    for (int i = 0; i < m.rows; ++i)
      for (int k = 0; k < kDims; ++k) out(k, i) = m.at<uint8_t>(i, k);
    return out;
  }
  static std::vector<float> Scales(const cv::Mat& m) {
    std::vector<float> out(m.rows);
    for (int i = 0; i < m.rows; ++i) out[i] = static_cast<float>(128.0 / cv::norm(m.row(i)));
    return out;
  }
  cv::Mat cv1, cv2;
  ShortMatrix d1, d2;
  std::vector<float> s1, s2;
};

const Data& GetData() {
  static const Data* data = new Data;
  return *data;
}

void BM_Ours(benchmark::State& state, bool backward) {
  const Data& d = GetData();
  const int threads = static_cast<int>(state.range(0));
  int accepted = 0;
  for (auto _ : state) {
    vision::sfm::ExactFeatureMatcher<ShortMatrix> matcher(d.d1, d.d2, d.s1.data(), d.s2.data(),
                                                          128.0, kRatio, nullptr);
    std::vector<int> forward, back;
    std::vector<float> fd, bd;
    matcher.Match(threads, &forward, backward ? &back : nullptr, &fd, &bd);
    accepted = 0;
    for (int f : forward) accepted += f >= 0;
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["accepted"] = accepted;
  state.SetLabel(vision::sfm::match_kernels::KernelName());
}

int OpenCvOneWay(const cv::Mat& query, const cv::Mat& train) {
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(query, train, knn, 2);
  int accepted = 0;
  for (const auto& m : knn) {
    if (m.size() == 2 && m[0].distance <= kRatio * m[1].distance) ++accepted;
  }
  return accepted;
}

void BM_OpenCv(benchmark::State& state, bool backward) {
  const Data& d = GetData();
  cv::setNumThreads(static_cast<int>(state.range(0)));
  int accepted = 0;
  for (auto _ : state) {
    accepted = OpenCvOneWay(d.cv1, d.cv2);
    if (backward) benchmark::DoNotOptimize(OpenCvOneWay(d.cv2, d.cv1));
  }
  state.counters["accepted"] = accepted;
}

BENCHMARK_CAPTURE(BM_Ours, forward, false)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenCv, forward, false)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, both_directions, true)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenCv, both_directions, true)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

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
