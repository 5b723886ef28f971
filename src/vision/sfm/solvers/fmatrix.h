// Fundamental matrices of uncalibrated image pairs: the seven-point minimal
// solver, the linear solver for eight or more points, the six-point solver
// for one unknown focal length, the matrix of two projection matrices, the
// focal lengths a fundamental matrix implies, and two point-pair errors.
//
//   double f[3 * 9];
//   int n = FMatrix7Point(xy1, xy2, f);    // 7 (x, y) pairs per image
//   double f1, f2;
//   if (FocalLengthsFromFMatrix(f, &f1, &f2)) ...
//
// A fundamental matrix is 9 doubles, column-major, with x2ᵀ·F·x1 = 0 for
// homogeneous points x1 of the first image and x2 of the second. None of the
// solvers allocates; degenerate input gives 0 solutions or false.
#ifndef VISION_SFM_SOLVERS_FMATRIX_H_
#define VISION_SFM_SOLVERS_FMATRIX_H_

namespace vision {
namespace sfm {

// Coefficients c0..c3 with det(x·F1 + y·F2) = c0x³ + c1x²y + c2xy² + c3y³.
void FormCubicEquation(const double* f1, const double* f2, double* coefficients);

// The singular members x·F1 + y·F2 of the pencil (1 or 3, returned) into
// `fmatrices` (room for 3).
int FMatrixSolvePencil(const double* f1, const double* f2, double* fmatrices);

// The fundamental matrices (0 to 3, returned; room for 3) through seven
// correspondences given as (x, y) pairs. Each is scaled so that its largest
// element in the normalised frame has magnitude 1.
int FMatrix7Point(const double* points1, const double* points2, double* fmatrices);

// Least squares over n >= 8 correspondences with optional weights (null:
// all 1), made rank 2. The points are used as given: pass coordinates of
// order 1. False, with a warning, for fewer than 8 points or an ambiguous or
// vanishing system.
bool FMatrixNPoint(int n, const double* points1, const double* points2, const double* weights,
                   double* fmatrix);

// Six correspondences between an uncalibrated camera (homogeneous points1,
// square pixels, principal point at the origin) and a calibrated one
// (homogeneous normalised points2). Writes up to 10 matrices and, for each,
// the first camera's focal length in the units of points1; returns how many.
int FMatrixCalibratedUncalibrated6Point(const double* points1, const double* points2,
                                        double* fmatrices, double* focal_lengths);

// F of two 3x4 projection matrices (12 doubles each, column-major).
void FMatrixFromProjectionMatrices(const double* p1, const double* p2, double* fmatrix);

// The focal lengths of two cameras with square pixels, no skew and principal
// points at the origin (Kruppa equations). False, outputs untouched, when F
// does not determine two positive focal lengths.
bool FocalLengthsFromFMatrix(const double* fmatrix, double* focal_length1,
                             double* focal_length2);

// The squared Sampson distance of the pair (x1, x2) under F.
double FMatrixSquaredSampsonDistance(const double* fmatrix, const double* x1, const double* x2);

// The distances of x1 and x2 to their epipolar lines (the residual averaged
// over both sides); NaN for a line whose normal vanishes.
void EvaluateFMatrixPointPair(const double* fmatrix, const double* x1, const double* x2,
                              double* distance1, double* distance2);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_FMATRIX_H_
