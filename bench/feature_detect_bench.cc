// Detect + describe with the "DoGSiftVersion1" detector against OpenCV 4.6's
// SIFT (cv::SIFT, 3 levels per octave, sigma 1.6, edge ratio 10, contrast
// threshold 0.04, i.e. |DoG| >= 1.7 grey levels against our 2.0), on
// 1920x1080 and 1280x720 grey pictures of random blobs of many sizes.
// OpenCV always starts one octave above the input (it doubles the image);
// ours starts at the input, so OpenCV searches one octave more.
//
//   Single/<w>x<h>:     one frame on one thread (OpenCV with cv::setNumThreads(1)).
//   Threads8/<w>x<h>:   8 frames on 8 threads, one detector call per thread.
//
// Counters: keypoints per frame, and on a pair (the picture and a copy
// rotated by 20 degrees and scaled by 0.8) the matches kept by the 0.8 ratio
// test and the fraction of them within 3 pixels of the known map
// ("correct", "precision"), so that speed is not bought with quality.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare the medians.
#include <cmath>
#include <random>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "benchmark/benchmark.h"
#include "image/quarrin/features/detector.h"
#include "image/quarrin/features/local_affine.h"
#include "opencv2/core.hpp"
#include "opencv2/features2d.hpp"
#include "opencv2/imgproc.hpp"

namespace {

using quarrin::features::FeatureSet;

cv::Mat Picture(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  cv::Mat acc(rows, cols, CV_32F, cv::Scalar(128));
  std::uniform_real_distribution<float> ux(0, cols), uy(0, rows), ua(-80, 80), ul(0, 1);
  const int blobs = rows * cols / 300;
  for (int b = 0; b < blobs; ++b) {
    const float cx = ux(rng), cy = uy(rng), a = ua(rng);
    const float s = 1.2f * std::pow(20.0f, ul(rng));  // 1.2 to 24 pixels, log-uniform
    const int r0 = std::max(0, int(cy - 3 * s)), r1 = std::min(rows, int(cy + 3 * s) + 1);
    const int c0 = std::max(0, int(cx - 3 * s)), c1 = std::min(cols, int(cx + 3 * s) + 1);
    for (int r = r0; r < r1; ++r) {
      float* p = acc.ptr<float>(r);
      for (int c = c0; c < c1; ++c) {
        const float dx = c + 0.5f - cx, dy = r + 0.5f - cy;
        p[c] += a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
    }
  }
  cv::Mat out;
  acc.convertTo(out, CV_8U);
  return out;
}

struct Sizes {
  int cols, rows;
};

int OursDetect(const cv::Mat& img, FeatureSet* fs) {
  quarrin::features::Detect("DoGSiftVersion1", img.data, img.rows, img.cols, static_cast<int>(img.step), 1, fs);
  return quarrin::features::NumDetections(*fs);
}

int CvDetect(const cv::Mat& img, std::vector<cv::KeyPoint>* kp, cv::Mat* desc) {
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(0, 3, 0.04, 10, 1.6);
  sift->detectAndCompute(img, cv::noArray(), *kp, *desc);
  return static_cast<int>(kp->size());
}

// Ratio-test matches between two descriptor matrices; the fraction whose
// positions agree with the map m (OpenCV pixel-centre convention).
void Score(const cv::Mat& d1, const std::vector<cv::Point2f>& p1, const cv::Mat& d2,
           const std::vector<cv::Point2f>& p2, const cv::Mat& m, double* kept, double* correct) {
  cv::BFMatcher matcher(cv::NORM_L2);
  std::vector<std::vector<cv::DMatch>> knn;
  matcher.knnMatch(d1, d2, knn, 2);
  int good = 0, right = 0;
  for (const auto& k : knn) {
    if (k.size() < 2 || k[0].distance > 0.8f * k[1].distance) continue;
    ++good;
    const cv::Point2f a = p1[k[0].queryIdx], b = p2[k[0].trainIdx];
    const double x = m.at<double>(0, 0) * a.x + m.at<double>(0, 1) * a.y + m.at<double>(0, 2);
    const double y = m.at<double>(1, 0) * a.x + m.at<double>(1, 1) * a.y + m.at<double>(1, 2);
    if (std::hypot(x - b.x, y - b.y) < 3) ++right;
  }
  *kept = good;
  *correct = right;
}

void OursMatrix(const FeatureSet& fs, int set, cv::Mat* desc, std::vector<cv::Point2f>* pts) {
  const auto& ds = fs.detections(set);
  *desc = cv::Mat(ds.detection_size(), 128, CV_32F);
  pts->clear();
  for (int i = 0; i < ds.detection_size(); ++i) {
    std::vector<float> v;
    quarrin::features::GetDescriptor(ds.detection(i), &v, nullptr);
    std::copy(v.begin(), v.end(), desc->ptr<float>(i));
    pts->emplace_back(quarrin::features::GetDetectionX(ds.detection(i).ellipse()) - 0.5,
                      quarrin::features::GetDetectionY(ds.detection(i).ellipse()) - 0.5);
  }
}

struct PairScore {
  double keypoints = 0, kept = 0, correct = 0;
};

PairScore ScorePair(const cv::Mat& img, bool ours) {
  cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.0f, img.rows / 2.0f), 20, 0.8);
  cv::Mat warped;
  cv::warpAffine(img, warped, m, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128));
  PairScore s;
  if (ours) {
    FeatureSet a, b;
    s.keypoints = OursDetect(img, &a);
    OursDetect(warped, &b);
    // Minima match minima, maxima maxima.
    for (int set = 0; set < 2; ++set) {
      cv::Mat da, db;
      std::vector<cv::Point2f> pa, pb;
      OursMatrix(a, set, &da, &pa);
      OursMatrix(b, set, &db, &pb);
      double kept, correct;
      Score(da, pa, db, pb, m, &kept, &correct);
      s.kept += kept;
      s.correct += correct;
    }
  } else {
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    s.keypoints = CvDetect(img, &ka, &da);
    CvDetect(warped, &kb, &db);
    std::vector<cv::Point2f> pa, pb;
    for (const auto& k : ka) pa.push_back(k.pt);
    for (const auto& k : kb) pb.push_back(k.pt);
    Score(da, pa, db, pb, m, &s.kept, &s.correct);
  }
  return s;
}

void SetCounters(benchmark::State& state, const PairScore& s) {
  state.counters["keypoints"] = s.keypoints;
  state.counters["matches"] = s.kept;
  state.counters["correct"] = s.correct;
  state.counters["precision"] = s.kept > 0 ? s.correct / s.kept : 0;
}

const cv::Mat& Frame(int cols, int rows, int k) {
  static std::map<std::tuple<int, int, int>, cv::Mat>* cache = new std::map<std::tuple<int, int, int>, cv::Mat>;
  auto& m = (*cache)[{cols, rows, k}];
  if (m.empty()) m = Picture(rows, cols, 100 + k);
  return m;
}

void BM_Ours_Single(benchmark::State& state) {
  const cv::Mat& img = Frame(state.range(0), state.range(1), 0);
  for (auto _ : state) {
    FeatureSet fs;
    benchmark::DoNotOptimize(OursDetect(img, &fs));
  }
  SetCounters(state, ScorePair(img, true));
}

void BM_OpenCV_Single(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat& img = Frame(state.range(0), state.range(1), 0);
  for (auto _ : state) {
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    benchmark::DoNotOptimize(CvDetect(img, &kp, &desc));
  }
  SetCounters(state, ScorePair(img, false));
}

template <bool kOurs>
void BM_Threads8(benchmark::State& state) {
  cv::setNumThreads(1);
  std::vector<const cv::Mat*> frames;
  for (int k = 0; k < 8; ++k) frames.push_back(&Frame(state.range(0), state.range(1), k));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
      threads.emplace_back([&, k] {
        if (kOurs) {
          FeatureSet fs;
          OursDetect(*frames[k], &fs);
        } else {
          std::vector<cv::KeyPoint> kp;
          cv::Mat desc;
          CvDetect(*frames[k], &kp, &desc);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
}

void Args(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Ours_Single)->Apply(Args);
BENCHMARK(BM_OpenCV_Single)->Apply(Args);
BENCHMARK_TEMPLATE(BM_Threads8, true)->Name("BM_Ours_Threads8")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Threads8, false)->Name("BM_OpenCV_Threads8")->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
