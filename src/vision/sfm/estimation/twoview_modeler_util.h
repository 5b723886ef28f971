// Helpers that turn a fundamental or essential matrix of an image pair into
// a pair of projection matrices: normalisation of matches by intrinsics, the
// essential matrix of F and two focal lengths, and the choice among the four
// poses of an essential matrix by the points in front of both cameras.
//
//   NormalizeFeatureMatches(matches, k1, k2, &normalized);
//   EMatrixFromFMatrixAndFocalLengths(f, f1, f2, e);
//   SelectValidCamerasFromEMatrix(e, k1, k2, matches, p1, p2);
//
// Matrices are column-major doubles; projection matrices are 3×4.
#ifndef VISION_SFM_ESTIMATION_TWOVIEW_MODELER_UTIL_H_
#define VISION_SFM_ESTIMATION_TWOVIEW_MODELER_UTIL_H_

#include <vector>

#include "vision/sfm/camera_intrinsics.h"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {

// Pixel coordinates to normalised ones through each image's intrinsics.
// `normalized_matches` may be `&matches`.
void NormalizeFeatureMatches(const std::vector<features::FeatureLocationPair>& matches,
                             const CameraIntrinsics& intrinsics1,
                             const CameraIntrinsics& intrinsics2,
                             std::vector<features::FeatureLocationPair>* normalized_matches);

// E = diag(f2, f2, 1) · F · diag(f1, f1, 1).
void EMatrixFromFMatrixAndFocalLengths(const double* fmatrix, double focal_length1,
                                       double focal_length2, double* ematrix);

// Writes P1 = K1·[I | 0] and, as P2 = K2·[R | t], the pose of the essential
// matrix that puts most sampled matches (at most about 100) in front of both
// cameras; true when that is more than half of the samples.
bool SelectValidCamerasFromEMatrix(const double* ematrix, const CameraIntrinsics& intrinsics1,
                                   const CameraIntrinsics& intrinsics2,
                                   const std::vector<features::FeatureLocationPair>& matches,
                                   double* pmatrix1, double* pmatrix2);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_TWOVIEW_MODELER_UTIL_H_
