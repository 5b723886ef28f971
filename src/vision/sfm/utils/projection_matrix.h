// 3×4 projection matrices P = K·[R | −R·c] composed from a camera's
// intrinsics and pose, and decomposed back into them. All matrices are
// column-major arrays of doubles (element (row, col) at row + rows·col);
// R maps world into camera coordinates and c is the camera centre.
//
//   double p[12];
//   ComposeProjectionMatrix(intrinsics, rotation, position, p);
//   DecomposeProjectionMatrix(p, &intrinsics, rotation, position);  // same values back
#ifndef VISION_SFM_UTILS_PROJECTION_MATRIX_H_
#define VISION_SFM_UTILS_PROJECTION_MATRIX_H_

#include "vision/sfm/camera_intrinsics.h"

namespace vision {
namespace sfm {

// K = [[f, s, cx], [0, f·a, cy], [0, 0, 1]]; radial terms are ignored.
void CalibrationMatrixFromIntrinsics(const CameraIntrinsics& intrinsics, double* calibration);

// P = K·[R | −R·c]; radial terms are ignored.
void ComposeProjectionMatrix(const CameraIntrinsics& intrinsics, const double* rotation,
                             const double* position, double* projection);

// The inverse of ComposeProjectionMatrix, for P up to a non-zero scale of
// either sign: an RQ factorisation of the left 3×3 block with the signs moved
// so that K has a positive diagonal and R is a proper rotation; K is scaled
// to K(2,2) = 1 and the radial terms come back as 0. Returns false, writing
// nothing, when the left block is singular.
bool DecomposeProjectionMatrix(const double* projection, CameraIntrinsics* intrinsics,
                               double* rotation, double* position);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_UTILS_PROJECTION_MATRIX_H_
