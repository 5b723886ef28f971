// The robust-estimation loop behind every two-view and absolute-pose
// estimator of the reconstruction: draw minimal samples, fit models, score
// each model on all data, keep the cheapest, and stop once the number of
// iterations needed for the requested confidence has been reached.
//
//   RansacOptions options;                 // fill every field
//   MyProblem problem;                     // Datum, Model, SampleSize, Solve, Evaluate
//   RansacSolver<MyProblem> solver(options, &problem);
//   RansacSummary summary;
//   MyProblem::Model model;
//   solver.Solve(data, &model, &summary);  // empty summary.inlier_indices = failure
//
// A problem is any class with
//   using Datum = ...; using Model = ...;           // copyable values
//   int SampleSize() const;                          // minimal sample size s
//   void Solve(const std::vector<Datum>& sample, std::vector<Model>* models);
//   double Evaluate(const Datum& datum, const Model& model) const;  // >= 0
// Evaluate returns the largest double for a datum that can never be an
// inlier; a NaN error is an outlier too.
//
// One solver serves one call on one thread; the options and the problem must
// outlive it. A caller-supplied random generator is not thread-safe.
#ifndef VISION_SFM_RANSAC_SOLVER_H_
#define VISION_SFM_RANSAC_SOLVER_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Eigen/Core"
#include "glog/logging.h"
#include "util/random/random_base.h"
#include "vision/sfm/numeric/fisher_yates_sampler.h"

namespace vision {
namespace sfm {

namespace features {

// A putative match: a position in the first image and one in the second.
struct FeatureLocationPair {
  FeatureLocationPair() = default;
  FeatureLocationPair(float x1, float y1, float x2, float y2)
      : location1(x1, y1), location2(x2, y2) {}

  Eigen::Vector2f location1 = Eigen::Vector2f::Zero();
  Eigen::Vector2f location2 = Eigen::Vector2f::Zero();
};

}  // namespace features

// An observed image position (pixels) of a known world point.
struct PointProjection {
  Eigen::Vector2d projection = Eigen::Vector2d::Zero();
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

// A viewing direction in camera coordinates (unit length) of a known world
// point.
struct RayToPointCorrespondence {
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

struct RansacOptions {
  // Upper bound on the sampling iterations; must be > 0.
  int32_t max_iterations = 1000;
  // Lower bound on the adaptive iteration count. When it is not below
  // max_iterations the count is never re-estimated during the loop.
  int32_t min_iterations = 0;
  // Probability of drawing at least one all-inlier sample that the adaptive
  // count aims for; strictly between 0 and 1.
  double expected_confidence = 0.99;
  // When > 0, the inlier count expected beforehand: it lowers the iteration
  // limit before the first sample. 0 or less switches that off.
  int32_t expected_min_inliers = 0;
  // A datum is an inlier when its error is strictly below this value, in the
  // unit of the problem's error (often squared).
  double error_threshold = 1.0;
  // True: cost = sum of truncated errors (MSAC). False: cost = outlier count.
  bool use_msac = true;
  // Source of the samples, borrowed. Null makes every run draw the same
  // sequence (a Mersenne twister seeded with 0).
  RandomBase* random_generator = nullptr;
};

struct RansacSummary {
  // Inliers of the returned model, ascending indices into the data. Empty
  // when the run failed.
  std::vector<int32_t> inlier_indices;
  // The iteration limit in force when the loop ended (not the number run).
  int32_t num_iterations = 0;
  // 1 - (1 - (n/N)^s)^num_iterations for n inliers of N data.
  double confidence = 0.0;

  void Clear() {
    inlier_indices.clear();
    num_iterations = 0;
    confidence = 0.0;
  }
};

template <class Problem>
class RansacSolver {
 public:
  using Datum = typename Problem::Datum;
  using Model = typename Problem::Model;

  RansacSolver(const RansacOptions& options, Problem* problem)
      : options_(options), problem_(problem) {
    CHECK_GT(options.expected_confidence, 0.0);
    CHECK_LT(options.expected_confidence, 1.0);
    CHECK_GT(options.max_iterations, 0);
    CHECK(problem != nullptr);
  }
  virtual ~RansacSolver() = default;

  RansacSolver(const RansacSolver&) = delete;
  RansacSolver& operator=(const RansacSolver&) = delete;

  // Every datum weighs 1.
  void Solve(const std::vector<Datum>& data, Model* output, RansacSummary* summary) const {
    const std::vector<double> weights(std::max<size_t>(data.size(), 1), 1.0);
    SolveWithWeights(data, weights.data(), output, summary);
  }

  // `weights` holds one finite, non-negative weight per datum (a fatal check:
  // a NaN weight would poison every cost comparison). A weight scales the
  // datum's cost, not the inlier count.
  void SolveWithWeights(const std::vector<Datum>& data, const double* weights, Model* output,
                        RansacSummary* summary) const {
    CHECK_LT(data.size(), static_cast<size_t>(std::numeric_limits<int>::max()))
        << "Data vector cannot be larger than INT_MAX";
    CHECK(weights != NULL) << "weights cannot be NULL";
    CHECK(output != NULL) << "output pointer cannot be NULL";
    CHECK(summary != NULL) << "summary cannot be NULL";
    const int num_data = static_cast<int>(data.size());
    for (int i = 0; i < num_data; ++i) {
      CHECK(weights[i] >= 0.0 && std::isfinite(weights[i]))
          << "weight " << i << " is " << weights[i] << "; weights must be finite and >= 0";
    }

    const int sample_size = problem_->SampleSize();
    if (num_data < sample_size) {
      LOG(ERROR) << "Too few data points (" << num_data << " < " << sample_size
                 << ") for RANSAC";
      summary->Clear();
      return;
    }

    int limit = options_.max_iterations;
    if (options_.expected_min_inliers > 0) {
      limit = EstimateRequiredIterations(
          static_cast<double>(options_.expected_min_inliers) / num_data, sample_size);
      if (limit < options_.max_iterations) {
        VLOG(2) << "Change max_iterations from " << options_.max_iterations << " to " << limit
                << " according to expected_min_inliers";
      }
    }

    FisherYatesSampler sampler(num_data, options_.random_generator);
    std::vector<int> indices(sample_size);
    std::vector<Datum> sample(sample_size);
    std::vector<Model> models;

    if (limit < 1) {
      summary->Clear();
      return;
    }
    double best_cost = std::numeric_limits<double>::max();
    int iteration = 0;
    do {
      sampler.Sample(&indices);
      for (int i = 0; i < sample_size; ++i) sample[i] = data[indices[i]];
      models.clear();
      problem_->Solve(sample, &models);
      for (const Model& model : models) {
        double cost = 0.0;
        int num_inliers = 0;
        ComputeModelCost(data, weights, model, best_cost, &cost, &num_inliers);
        if (num_inliers < sample_size || !(cost < best_cost)) continue;
        *output = model;
        best_cost = cost;
        if (options_.min_iterations < limit) {
          const double ratio = static_cast<double>(num_inliers) / num_data;
          const int required = EstimateRequiredIterations(ratio, sample_size);
          VLOG(2) << "Inlier ratio is " << ratio << " at iteration " << iteration << "; "
                  << required << " iterations required.";
          limit = std::min(limit, required);
        }
      }
      ++iteration;
    } while (iteration < limit);

    if (best_cost == std::numeric_limits<double>::max()) {
      summary->Clear();
      return;
    }
    CollectInliers(data, *output, &summary->inlier_indices);
    summary->num_iterations = limit;
    const int num_inliers = static_cast<int>(summary->inlier_indices.size());
    if (num_inliers >= num_data) {
      summary->confidence = 1.0;
    } else if (num_inliers == 0) {
      summary->confidence = 0.0;
    } else {
      const double p = std::pow(static_cast<double>(num_inliers) / num_data, sample_size);
      summary->confidence = 1.0 - std::pow(1.0 - p, limit);
    }
  }

  // Scores `model` on every datum: the weighted truncated error with MSAC,
  // else the weighted outlier count. `best_cost` allows an early exit in a
  // derived solver; this one always scores everything.
  virtual void ComputeModelCost(const std::vector<Datum>& data, const double* weights,
                                const Model& model, double best_cost, double* cost,
                                int* num_inliers) const {
    (void)best_cost;
    const double threshold = options_.error_threshold;
    const double outlier_cost = options_.use_msac ? threshold : 1.0;
    double sum = 0.0;
    int count = 0;
    const int num_data = static_cast<int>(data.size());
    for (int i = 0; i < num_data; ++i) {
      const double error = problem_->Evaluate(data[i], model);
      if (threshold > error) {
        ++count;
        if (options_.use_msac) sum += weights[i] * error;
      } else {
        sum += weights[i] * outlier_cost;
      }
    }
    *cost = sum;
    *num_inliers = count;
  }

  // Iterations needed to draw one all-inlier sample of `sample_size` with the
  // expected confidence at `inlier_ratio` (> 0), within the options' bounds
  // (min_iterations wins when the bounds cross).
  int EstimateRequiredIterations(double inlier_ratio, int sample_size) const {
    CHECK_GT(inlier_ratio, 0.0);
    if (inlier_ratio >= 1.0) return options_.min_iterations;
    const double p = std::pow(inlier_ratio, sample_size);
    if (1.0 - p == 1.0) return options_.max_iterations;
    double k = std::ceil(std::log(1.0 - options_.expected_confidence) / std::log(1.0 - p));
    k = std::min(k, static_cast<double>(options_.max_iterations));
    k = std::max(k, static_cast<double>(options_.min_iterations));
    return static_cast<int>(k);
  }

  // The ascending indices of the data whose error is strictly below the
  // threshold.
  void CollectInliers(const std::vector<Datum>& data, const Model& model,
                      std::vector<int32_t>* inlier_indices) const {
    CHECK(inlier_indices != nullptr);
    inlier_indices->clear();
    const int num_data = static_cast<int>(data.size());
    for (int i = 0; i < num_data; ++i) {
      if (options_.error_threshold > problem_->Evaluate(data[i], model)) {
        inlier_indices->push_back(i);
      }
    }
  }

 protected:
  const RansacOptions& options_;
  Problem* const problem_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_RANSAC_SOLVER_H_
