// Essential matrices of calibrated image pairs: the five-point minimal solver
// run once per RANSAC sample, and the split of an essential matrix into the
// translation direction and the two candidate rotations.
//
//   double e[10 * 9];
//   int n = EMatrix5Point(x1, x2, e);      // x1, x2: 5 homogeneous points each
//   double t[3], ra[9], rb[9];
//   DecomposeEMatrix(e, t, ra, rb);        // try (ra, ±t) and (rb, ±t)
//
// Matrices are 9 doubles, column-major, with x2ᵀ·E·x1 = 0 for normalised
// homogeneous points x1 of the first view and x2 of the second.
#ifndef VISION_SFM_SOLVERS_EMATRIX_H_
#define VISION_SFM_SOLVERS_EMATRIX_H_

namespace vision {
namespace sfm {

// Every essential matrix consistent with five correspondences (15 doubles per
// view), written one after the other into `ematrices` (room for 10). Returns
// how many, 0 to 10; 0 when the five points do not give five independent
// constraints (two identical pairs, for example). Scale and order of the
// solutions are arbitrary. Allocates nothing.
int EMatrix5Point(const double* points1, const double* points2, double* ematrices);

// E = U·Σ·Vᵀ gives rotation1 = U·W·Vᵀ and rotation2 = U·Wᵀ·Vᵀ, both made
// proper rotations, and the unit translation U's third column (sign
// arbitrary). Always returns true.
bool DecomposeEMatrix(const double* ematrix, double* translation, double* rotation1,
                      double* rotation2);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_EMATRIX_H_
