// Robust homography estimation from putative matches in pixels: four-point
// samples, symmetric transfer error (sum of both squared distances) as the
// error. The two-view modeller uses the inlier count to tell planar or
// rotation-only pairs from ones with parallax.
//
//   RansacOptions options;                  // error_threshold in squared pixels
//   double h[9];                            // x2 ~ H·x1, column-major
//   RansacSummary summary;
//   RansacHomography(options, matches, h, &summary);
#ifndef VISION_SFM_SOLVERS_RANSAC_HOMOGRAPHY_H_
#define VISION_SFM_SOLVERS_RANSAC_HOMOGRAPHY_H_

#include <vector>

#include "Eigen/Core"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {

// H and its inverse, so scoring needs no inversion per datum.
struct HomographyModel {
  Eigen::Matrix3d homography;
  Eigen::Matrix3d inverse;
};

class HomographyProblem {
 public:
  using Datum = features::FeatureLocationPair;
  using Model = HomographyModel;

  int SampleSize() const { return 4; }
  // Adds H and H⁻¹ when the four pairs determine H.
  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const;
  // |x1 − π(H⁻¹·x2)|² + |x2 − π(H·x1)|²; infinite or NaN (an outlier) for a
  // singular H.
  double Evaluate(const Datum& datum, const Model& model) const;
};

// Writes `homography` only when the inlier list is not empty.
void RansacHomography(const RansacOptions& options,
                      const std::vector<features::FeatureLocationPair>& matches,
                      double* homography, RansacSummary* summary);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_RANSAC_HOMOGRAPHY_H_
