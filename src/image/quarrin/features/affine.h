// The geometry of a local feature: an affine frame (a centre and a 2x2 matrix
// taking the canonical unit disk onto the detection's ellipse) and the
// equivalent quadratic-form ellipse, with the conversions and in-place
// operations the detectors and descriptor extractors need.
//
//   AffineFrame f{x, y, s, 0, 0, s};     // scale s, no rotation
//   RotateFrame(theta, &f);               // now s * [[cos, sin], [-sin, cos]]
//   if (AffineFrameMapsInsideImage(f, width, height)) { ... }
//
// Pure functions on values; nothing allocates.
#ifndef IMAGE_QUARRIN_FEATURES_AFFINE_H_
#define IMAGE_QUARRIN_FEATURES_AFFINE_H_

#include <string>

namespace quarrin {
namespace numeric {

// Eigen-decomposition of the symmetric matrix [[a, b], [b, c]]: the larger
// and the smaller eigenvalue and the unit eigenvector (vx, vy) of the larger
// one; the smaller one's is (-vy, vx). A multiple of the identity gives (1, 0).
void Eig2x2Symmetric(double a, double b, double c, double* lambda_large, double* lambda_small,
                     double* vx, double* vy);

}  // namespace numeric

namespace features {

// The canonical point (u, v) maps to (x + a11 u + a12 v, y + a21 u + a22 v).
struct AffineFrame {
  float x = 0;
  float y = 0;
  float a11 = 0;
  float a12 = 0;
  float a21 = 0;
  float a22 = 0;
};

// The ellipse a dx^2 + 2 b dx dy + c dy^2 = 1 around (x, y).
struct AffinePatch {
  float x = 0;
  float y = 0;
  float a = 0;
  float b = 0;
  float c = 0;
};

// The axis of a straight image line: kHorizontal is y = value, kVertical x = value.
enum LineDirection { kHorizontal = 0, kVertical = 1 };

// [[a, b], [b, c]] = (A A^T)^-1. A degenerate frame (det A == 0) is a
// programming error; frames read from records are checked by the accessors.
AffinePatch AffinePatchFromFrame(const AffineFrame& frame);

// The symmetric positive frame whose ellipse is the patch (no rotation).
AffineFrame AffineFrameFromPatch(const AffinePatch& patch);

// The ellipse at Mahalanobis distance 2 of a Gaussian with this covariance. A
// nearly singular covariance gets 1 added to both variances. Negative
// variances are a programming error.
AffinePatch AffinePatchFromCovariance(float x, float y, float xxvar, float xyvar, float yyvar);

// The inverse mapping: image points to canonical coordinates. `frame` must
// not be degenerate.
AffineFrame AffineFrameInvert(const AffineFrame& frame);

// Multiplies the matrix by `scale`; the centre stays.
void ScaleFrame(float scale, AffineFrame* frame);

// A := A [[cos, sin], [-sin, cos]].
void RotateFrame(float angle, AffineFrame* frame);

// Whether the frame's ellipse meets the line.
bool TestIntersectLineAndFrame(const AffineFrame& frame, LineDirection direction, double value);

// Whether the centre and the whole ellipse lie strictly inside a width x
// height image.
bool AffineFrameMapsInsideImage(const AffineFrame& frame, int width, int height);

// "Patch : pos = (x, y)  abc = a b c", for logs.
std::string PrintPatchToString(const AffinePatch& patch);

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_AFFINE_H_
