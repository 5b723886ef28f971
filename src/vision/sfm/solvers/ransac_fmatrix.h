// Robust fundamental-matrix estimation for a pair with at least one unknown
// focal length, from matches in pixels with the principal points subtracted.
// Models whose implied focal lengths leave the given ranges are dropped, so
// the ranges also reject degenerate fits.
//
//   RansacFMatrixOptions options;           // RansacOptions + focal ranges
//   options.min_focal_length1 = 300; options.max_focal_length1 = 3000;
//   options.min_focal_length2 = options.max_focal_length2 = 1200;  // calibrated
//   double f[9];
//   RansacSummary summary;
//   RansacFMatrix(options, matches, f, &summary);
//
// Both cameras uncalibrated: seven-point samples. One calibrated camera:
// six-point samples that also fit the other camera's focal length.
#ifndef VISION_SFM_SOLVERS_RANSAC_FMATRIX_H_
#define VISION_SFM_SOLVERS_RANSAC_FMATRIX_H_

#include <vector>

#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {

// A camera whose minimum equals its maximum is calibrated with that focal
// length; at least one camera must be uncalibrated (a fatal check, as are
// ranges with min > max). Units are those of the match coordinates.
struct RansacFMatrixOptions : public RansacOptions {
  double min_focal_length1 = 0.0;
  double max_focal_length1 = 0.0;
  double min_focal_length2 = 0.0;
  double max_focal_length2 = 0.0;
};

// Writes the matrix (9 doubles, column-major, x2ᵀ·F·x1 = 0 in the caller's
// pair order; meaningless when the inlier list is empty) and the summary.
void RansacFMatrix(const RansacFMatrixOptions& options,
                   const std::vector<features::FeatureLocationPair>& matches, double* fmatrix,
                   RansacSummary* summary);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_RANSAC_FMATRIX_H_
