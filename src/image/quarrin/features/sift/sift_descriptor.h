// The SIFT descriptor of one sampled gradient patch: dominant orientations
// from a smoothed 32-bin direction histogram, then for each orientation a
// 4 x 4 x 8 histogram of gradient directions relative to it, normalised with
// the usual 0.2 clamp and quantised to bytes.
//
//   uint8_t bytes[4 * 128];
//   double angles[4], peaks[4], scales[4];
//   int count = GetSiftFeaturesForPatch(31, 31, dx, dy, 4, bytes, angles, peaks, scales);
//
// Descriptor entry 16 o + 4 r + c: orientation bin o (45 degrees each, from
// the keypoint orientation), cell r along the rotated frame's second axis,
// cell c along its first. Angles are radians in [0, 2 pi) from the column
// axis toward the row axis. All arithmetic is in double precision.
#ifndef IMAGE_QUARRIN_FEATURES_SIFT_SIFT_DESCRIPTOR_H_
#define IMAGE_QUARRIN_FEATURES_SIFT_SIFT_DESCRIPTOR_H_

#include <cstdint>

namespace quarrin {
namespace features {

constexpr int kSiftDescriptorSize = 128;

// dx and dy are n x n, row-major with the given row stride. Writes count
// normalised descriptors (128 doubles each) with their angles and histogram
// peaks, strongest first; the outputs need room for max_orientations.
int GetSiftFeaturesForPatch(int n, int stride, const double* dx, const double* dy,
                            int max_orientations, double* descriptors, double* angles,
                            double* peaks);
// As above, quantised by DenormalizeToUINT8; descriptors that quantise to
// zero are dropped, and scales receives 1/|bytes| of each kept one.
int GetSiftFeaturesForPatch(int n, int stride, const double* dx, const double* dy,
                            int max_orientations, uint8_t* bytes, double* angles, double* peaks,
                            double* scales);

// out[i] = floor(v[i] * 255 / max v); returns 1/|out|, or 0 (nothing written)
// when the largest value is 0.
double DenormalizeToUINT8(const double* v, int n, uint8_t* out);

namespace sift_internal {

void ComputeAngleAndMagnitude(int n, int stride, const double* dx, const double* dy, double* angle,
                              double* magnitude);
// Samples in the disk inscribed in the patch, split linearly between the two
// nearest bins.
void ComputeDirectionHistogram(int n, const double* angle, const double* magnitude, int bins,
                               double* hist);
// Circular (1, 4, 6, 4, 1) / 16 smoothing, in place.
void SmoothDirectionHistogram14641(int bins, double* hist);
// Strict circular peaks refined by a parabola, the strongest max_peaks first;
// returns how many have a positive value.
int FindDirectionalPeakSubpixel(int bins, const double* hist, int max_peaks, double* angles,
                                double* peaks);
// The 4 x 4 x 8 histogram of the patch rotated by `rotation`.
void TrilinearSiftResample(int n, int stride, double rotation, const double* magnitude,
                           const double* angle, double* out);
// Unit length, with every value clamped to 0.2 of the norm first.
void NormalizeSift(double* values);
// Parabola through v[0], v[1], v[2] at 0, 1, 2: its vertex offset; the value there.
double FindSubpixelQuadratic(const double* values, double* peak_value);
double Polyval(double a, double b, double c, double x);
// The map from an n_from grid to an n_to grid rotating by `angle` about the centres.
void ComputeGridToGridWarp(double angle, int n_from, int n_to, double* out);

}  // namespace sift_internal
}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_SIFT_SIFT_DESCRIPTOR_H_
