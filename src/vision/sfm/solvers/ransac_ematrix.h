// Robust essential-matrix estimation from putative matches in normalised
// image coordinates (principal point subtracted, divided by the focal
// length): five-point samples, squared Sampson distance as the error.
//
//   RansacOptions options;                  // error_threshold in squared normalised units
//   double e[9];
//   RansacSummary summary;
//   RansacEMatrix(options, matches, e, &summary);
//   if (summary.inlier_indices.empty()) ... // failure
//
// The output is the best minimal-sample model; it is not refined.
#ifndef VISION_SFM_SOLVERS_RANSAC_EMATRIX_H_
#define VISION_SFM_SOLVERS_RANSAC_EMATRIX_H_

#include <vector>

#include "Eigen/Core"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {

// The RANSAC problem: a datum is one match, a model one essential matrix.
class EssentialMatrixProblem {
 public:
  using Datum = features::FeatureLocationPair;
  using Model = Eigen::Matrix3d;

  int SampleSize() const { return 5; }
  // Appends the up to 10 essential matrices of the five pairs.
  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const;
  // Squared Sampson distance of the pair under the matrix.
  double Evaluate(const Datum& datum, const Model& model) const;
};

// Writes the matrix (9 doubles, column-major; meaningless when the inlier
// list is empty) and the summary. An empty match list logs a warning and
// clears the summary.
void RansacEMatrix(const RansacOptions& options,
                   const std::vector<features::FeatureLocationPair>& matches, double* ematrix,
                   RansacSummary* summary);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_RANSAC_EMATRIX_H_
