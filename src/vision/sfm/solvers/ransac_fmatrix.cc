/*
 * Estimates a fundamental matrix by RANSAC when at least one camera's focal length is unknown.
 * RansacFMatrix reads equal focal length bounds as a calibrated camera and picks a seven-point or
 * six-point problem accordingly, swapping the images if the calibrated one comes first. Both
 * problems drop candidates whose focal lengths fall outside the bounds before RansacSolver scores
 * them, and both share one error function.
 */
#include "vision/sfm/solvers/ransac_fmatrix.h"

#include <algorithm>

#include "Eigen/Core"
#include "glog/logging.h"
#include "vision/sfm/solvers/fmatrix.h"

namespace vision {
namespace sfm {
namespace {

using features::FeatureLocationPair;

double SampsonError(const FeatureLocationPair& datum, const Eigen::Matrix3d& f) {
  const double x1[2] = {datum.location1.x(), datum.location1.y()};
  const double x2[2] = {datum.location2.x(), datum.location2.y()};
  return FMatrixSquaredSampsonDistance(f.data(), x1, x2);
}

// Inclusive bounds; a NaN focal length is never in range.
bool InRange(double f, double min, double max) { return min <= f && f <= max; }

// Both cameras uncalibrated.
class FundamentalMatrixProblem {
 public:
  using Datum = FeatureLocationPair;
  using Model = Eigen::Matrix3d;

  // Stores a reference, so the options must outlive the problem; RunProblem keeps it local to the
  // call.
  explicit FundamentalMatrixProblem(const RansacFMatrixOptions& options) : options_(options) {}

  int SampleSize() const { return 7; }

  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const {
    double x1[14], x2[14];
    for (int i = 0; i < 7; ++i) {
      x1[2 * i] = sample[i].location1.x();
      x1[2 * i + 1] = sample[i].location1.y();
      x2[2 * i] = sample[i].location2.x();
      x2[2 * i + 1] = sample[i].location2.y();
    }
    // Room for three candidates of nine doubles each.
    double f[3 * 9];
    const int n = FMatrix7Point(x1, x2, f);
    for (int i = 0; i < n; ++i) {
      double f1, f2;
      // A candidate without a pair of focal lengths is dropped here, before any match is scored
      // against it.
      if (!FocalLengthsFromFMatrix(f + 9 * i, &f1, &f2)) continue;
      if (!InRange(f1, options_.min_focal_length1, options_.max_focal_length1) ||
          !InRange(f2, options_.min_focal_length2, options_.max_focal_length2)) {
        continue;
      }
      models->push_back(Eigen::Map<const Eigen::Matrix3d>(f + 9 * i));
    }
  }

  double Evaluate(const Datum& datum, const Model& model) const {
    return SampsonError(datum, model);
  }

 private:
  const RansacFMatrixOptions& options_;
};

// The first camera uncalibrated, the second calibrated.
class FundamentalMatrixCalibratedUncalibratedProblem {
 public:
  using Datum = FeatureLocationPair;
  using Model = Eigen::Matrix3d;

  // Since the second camera's bounds are equal, scale_ is the smaller of its focal length and the
  // first camera's upper bound. With bounds up to 5000 and a second focal length of 1200 it is
  // 1200, and it stays finite even if the first bound is infinite.
  explicit FundamentalMatrixCalibratedUncalibratedProblem(const RansacFMatrixOptions& options)
      : options_(options),
        scale_(std::min(options.max_focal_length1, options.max_focal_length2)),
        focal_length2_(options.min_focal_length2) {
    CHECK(options.min_focal_length1 != options.max_focal_length1)
        << "The first camera should be uncalibrated";
    CHECK(options.min_focal_length2 == options.max_focal_length2)
        << "The second camera should be calibrated";
  }

  int SampleSize() const { return 6; }

  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const {
    // Dividing the first camera's pixels by a scale near its focal length
    // keeps the polynomial system well conditioned.
    double p1[18], p2[18];
    for (int i = 0; i < 6; ++i) {
      p1[3 * i] = sample[i].location1.x();
      p1[3 * i + 1] = sample[i].location1.y();
      // A third coordinate of scale_ is the same homogeneous point as (x / scale_, y / scale_, 1),
      // so no division is needed.
      p1[3 * i + 2] = scale_;
      p2[3 * i] = sample[i].location2.x();
      p2[3 * i + 1] = sample[i].location2.y();
      p2[3 * i + 2] = focal_length2_;
    }
    double f[10 * 9], focal[10];
    const int n = FMatrixCalibratedUncalibrated6Point(p1, p2, f, focal);
    // With p1 = right·(x1, y1, 1) and p2 = left·(x2, y2, 1), the constraint p2ᵀ·F·p1 = 0 becomes
    // one on pixels with the matrix left·F·right. Leaving out these factors would put the model in
    // different coordinates from the matches that Evaluate scores.
    const Eigen::DiagonalMatrix<double, 3> left(1.0, 1.0, focal_length2_);
    const Eigen::DiagonalMatrix<double, 3> right(1.0, 1.0, scale_);
    for (int i = 0; i < n; ++i) {
      // The solver's focal length is in units of scale_: 1.5 with a scale of 1200 means 1800
      // pixels, which is what the bounds are given in.
      const double f1 = focal[i] * scale_;
      if (!InRange(f1, options_.min_focal_length1, options_.max_focal_length1)) continue;
      const Eigen::Map<const Eigen::Matrix3d> scaled(f + 9 * i);
      models->push_back(left * scaled * right);
    }
  }

  double Evaluate(const Datum& datum, const Model& model) const {
    return SampsonError(datum, model);
  }

 private:
  const RansacFMatrixOptions& options_;
  const double scale_;
  const double focal_length2_;
};

// The solver holds a pointer to `problem`, so the problem is declared first and is destroyed last.
template <class Problem>
void RunProblem(const RansacFMatrixOptions& options, const std::vector<FeatureLocationPair>& matches,
                Eigen::Matrix3d* f, RansacSummary* summary) {
  Problem problem(options);
  RansacSolver<Problem> solver(options, &problem);
  solver.Solve(matches, f, summary);
}

}  // namespace

void RansacFMatrix(const RansacFMatrixOptions& options,
                   const std::vector<features::FeatureLocationPair>& matches, double* fmatrix,
                   RansacSummary* summary) {
  CHECK(fmatrix != nullptr);
  CHECK(summary != nullptr);
  // These range checks come before the empty-list return, so bad bounds are fatal even without
  // matches.
  CHECK(options.min_focal_length1 != options.max_focal_length1 ||
        options.min_focal_length2 != options.max_focal_length2)
      << "RansacFMatrix requires at least one camera to be uncalibrated. RansacEMatrix or "
         "RansacRelativePose should be used instead if both cameras are calibrated.";
  CHECK_LE(options.min_focal_length1, options.max_focal_length1)
      << "Invalid focal length range for the first camera.";
  CHECK_LE(options.min_focal_length2, options.max_focal_length2)
      << "Invalid focal length range for the second camera.";
  if (matches.empty()) {
    LOG(WARNING) << "No feature match is given";
    summary->Clear();
    return;
  }
  // Exact equality is intended: a known focal length is passed as identical bounds, for instance
  // 1200 and 1200.
  const bool calibrated1 = options.min_focal_length1 == options.max_focal_length1;
  const bool calibrated2 = options.min_focal_length2 == options.max_focal_length2;
  Eigen::Matrix3d f = Eigen::Matrix3d::Zero();
  if (!calibrated1 && !calibrated2) {
    RunProblem<FundamentalMatrixProblem>(options, matches, &f, summary);
  } else if (calibrated2) {
    // calibrated1 is false here, as the check above rules out two calibrated cameras.
    RunProblem<FundamentalMatrixCalibratedUncalibratedProblem>(options, matches, &f, summary);
  } else {
    // Swap the images so that the calibrated camera comes second; the pairs
    // keep their order, so the inlier indices need no mapping.
    std::vector<FeatureLocationPair> swapped(matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
      swapped[i].location1 = matches[i].location2;
      swapped[i].location2 = matches[i].location1;
    }
    // The bounds must be swapped along with the points, or the problem's constructor checks would
    // fail.
    RansacFMatrixOptions swapped_options = options;
    swapped_options.min_focal_length1 = options.min_focal_length2;
    swapped_options.max_focal_length1 = options.max_focal_length2;
    swapped_options.min_focal_length2 = options.min_focal_length1;
    swapped_options.max_focal_length2 = options.max_focal_length1;
    Eigen::Matrix3d swapped_f = Eigen::Matrix3d::Zero();
    RunProblem<FundamentalMatrixCalibratedUncalibratedProblem>(swapped_options, swapped,
                                                               &swapped_f, summary);
    // The swapped run satisfies x1ᵀ·F'·x2 = 0. Transposing this scalar gives x2ᵀ·F'ᵀ·x1 = 0, so
    // the transpose is the matrix for the caller's image order.
    f = swapped_f.transpose();
  }
  // As `f` starts at zero, the caller gets defined values even if no model was stored in it.
  Eigen::Map<Eigen::Matrix3d>{fmatrix} = f;
}

}  // namespace sfm
}  // namespace vision
