// Plane homographies by the direct linear transform: from homogeneous points
// as given, or from 2-D points with translation-and-scale normalisation (the
// form the homography RANSAC runs on four matches per sample).
//
//   double h[9];
//   if (HomographyFrom2DPoints(4, xy1, xy2, h)) ...   // x2 ~ H·x1
//
// H is 9 doubles, column-major, of arbitrary sign and scale.
#ifndef VISION_SFM_SOLVERS_HOMOGRAPHY_H_
#define VISION_SFM_SOLVERS_HOMOGRAPHY_H_

namespace vision {
namespace sfm {

// n >= 4 pairs of homogeneous points (3 doubles each); non-null arrays and
// n >= 4 are fatal checks. Four pairs: full-pivoting LU of the 8x9 system,
// true when its rank is 8. More: SVD, true when the system's numerical rank
// is at least 8. `hmatrix` is written either way; degenerate configurations
// (three of four points collinear, all points on one line) give false.
bool HomographyFromNPoints(int n, const double* x1, const double* x2, double* hmatrix);

// n pairs of 2-D points (2 doubles each), normalised by centroid and mean
// distance unless all points of a set coincide. Returns the inner solver's
// result; `homography` is written either way.
bool HomographyFrom2DPoints(int n, const double* x1, const double* x2, double* homography);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_HOMOGRAPHY_H_
