/*
 * Turns a square patch of gradients into orientation-normalised descriptors. Gradients become
 * angles and magnitudes once; a smoothed circular histogram of them yields the dominant
 * directions, and each direction then drives its own resampling of the same two arrays. The double
 * version ends with normalised vectors, and the byte version wraps it, quantising and packing the
 * results. The functions keep no state between calls, and the caller owns the output arrays.
 */
#include "image/quarrin/features/sift/sift_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "glog/logging.h"

namespace quarrin {
namespace features {
namespace sift_internal {

constexpr double kTwoPi = 2 * M_PI;

// The per-sample loops also get an AVX2 build picked at run time; without FMA
// it rounds every operation as the baseline build does, so results agree.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define LATHE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LATHE_VECTOR_CLONES
#endif

// Both loops are split so that the magnitudes (plain arithmetic and square
// roots) vectorise; the angles need the library's atan2 one at a time.
LATHE_VECTOR_CLONES void ComputeAngleAndMagnitude(int n, int stride, const double* dx, const double* dy,
                                                  double* angle, double* magnitude) {
  // The inputs are read with the caller's stride, but the outputs are packed n to a row, so later
  // stages must use n as their stride.
  for (int k = 0; k < n; ++k) {
    const double* x = dx + k * stride;
    const double* y = dy + k * stride;
    double* m = magnitude + k * n;
    for (int j = 0; j < n; ++j) m[j] = std::sqrt(x[j] * x[j] + y[j] * y[j]);
  }
  for (int k = 0; k < n; ++k) {
    const double* x = dx + k * stride;
    const double* y = dy + k * stride;
    double* a = angle + k * n;
    for (int j = 0; j < n; ++j) {
      double t = std::atan2(y[j], x[j]);
      // atan2 returns values from -pi to pi; shifting the negative ones gives the range 0 to 2 pi
      // that the histogram works in.
      if (t < 0) t += kTwoPi;
      a[j] = t;
    }
  }
}

void ComputeDirectionHistogram(int n, const double* angle, const double* magnitude, int bins,
                               double* hist) {
  std::fill(hist, hist + bins, 0.0);
  const int m = n - 1;
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      // Distances are doubled to stay in exact integers even when the centre falls between
      // samples. With n = 31 and m = 30, sample (0, 15) gives 900 and stays, while the corner (0,
      // 0) gives 1800 and is skipped.
      if ((2 * k - m) * (2 * k - m) + (2 * j - m) * (2 * j - m) > m * m) continue;
      // Bin b stands for the angle b * 2 pi / bins exactly. With 32 bins, an angle of 0.3 gives
      // 1.53, so bin 1 takes 0.47 of the magnitude and bin 2 the other 0.53.
      const double f = angle[k * n + j] * bins / kTwoPi;
      const double w = f - bins * std::floor(f / bins);
      int b = static_cast<int>(w);
      double frac = w - b;
      // A tiny negative f can round up to exactly bins when wrapped; that is the same direction as
      // bin 0.
      if (b >= bins) {
        b = 0;
        frac = 0;
      }
      if (b < 0) continue;  // a NaN angle
      const double mag = magnitude[k * n + j];
      hist[b] += (1 - frac) * mag;
      hist[(b + 1) % bins] += frac * mag;
    }
  }
}

void SmoothDirectionHistogram14641(int bins, double* hist) {
  // The filter writes over its input, so it reads from a copy with two wrapped bins on each side.
  // The double remainder keeps the index valid for i - 2 below zero.
  std::vector<double> padded(bins + 4);
  for (int i = 0; i < bins + 4; ++i) padded[i] = hist[((i - 2) % bins + bins) % bins];
  for (int i = 0; i < bins; ++i) {
    // The weights add up to 16, so the histogram keeps its total.
    hist[i] = (padded[i] + 4 * padded[i + 1] + 6 * padded[i + 2] + 4 * padded[i + 3] + padded[i + 4]) / 16;
  }
}

double Polyval(double a, double b, double c, double x) { return a * x * x + b * x + c; }

double FindSubpixelQuadratic(const double* v, double* peak_value) {
  // The samples sit at 0, 1 and 2, so a is half the second difference. For {0, 3, 1}: a = -2.5, b
  // = 5.5, the vertex is at 1.1 and its value is 3.025. Collinear samples would make a zero and
  // the division invalid; the peak finder passes strict maxima only.
  const double a = (v[0] - 2 * v[1] + v[2]) / 2;
  const double b = 2 * v[1] - 1.5 * v[0] - 0.5 * v[2];
  const double t = -b / (2 * a);
  *peak_value = b * t + a * t * t + v[0];
  return t;
}

int FindDirectionalPeakSubpixel(int bins, const double* hist, int max_peaks, double* angles,
                                double* peaks) {
  // Empty slots start with negative, falling peaks, so the list is sorted from the outset, a real
  // peak beats them, and the final count can stop at the first value that is not positive.
  for (int p = 0; p < max_peaks; ++p) {
    angles[p] = -1111.0 * (p + 1);
    peaks[p] = -1000.0 * (p + 1);
  }
  for (int i = 0; i < bins; ++i) {
    const double v[3] = {hist[(i - 1 + bins) % bins], hist[i], hist[(i + 1) % bins]};
    // Both comparisons are strict, so a plateau of equal bins gives no peak.
    if (!(v[1] > v[0] && v[1] > v[2])) continue;
    double value;
    const double t = FindSubpixelQuadratic(v, &value);
    // The parabola's origin is bin i - 1, and a strict maximum puts t between 0.5 and 1.5. For bin
    // 0 with t = 0.8 the position is -0.2, which wraps to 31.8 of 32 bins; the top end stays below
    // bins.
    double position = i - 1 + t;
    if (position < 0) position += bins;
    // After every entry at least as strong: equal peaks keep bin order.
    int slot = 0;
    while (slot < max_peaks && peaks[slot] >= value) ++slot;
    if (slot >= max_peaks) continue;
    // Shift weaker entries down from the end, so that none is overwritten before it has moved; the
    // last one drops out.
    for (int p = max_peaks - 1; p > slot; --p) {
      peaks[p] = peaks[p - 1];
      angles[p] = angles[p - 1];
    }
    peaks[slot] = value;
    angles[slot] = position * kTwoPi / bins;
  }
  int count = 0;
  while (count < max_peaks && peaks[count] > 0) ++count;
  return count;
}

LATHE_VECTOR_CLONES void TrilinearSiftResample(int n, int stride, double rotation, const double* magnitude,
                                               const double* angle, double* out) {
  std::fill(out, out + kSiftDescriptorSize, 0.0);
  const int m = n - 1;
  // Fewer than three samples a side leave no interior, and m = 0 would divide by zero below; the
  // output stays zero.
  if (m < 2) return;
  const double c = std::cos(rotation), s = std::sin(rotation);
  // The patch width maps to 3, the distance between the first and last of four cell centres, and
  // the patch centre to 1.5. For n = 31 a step is 0.1: ten columns right of the centre, unrotated,
  // lands at 2.5 and splits evenly between cells 2 and 3.
  const double cell = 3.0 / m;
  const double half = m / 2.0;
  // Cell and orientation coordinates of one row of samples first (element-wise,
  // so it vectorises), then the scatter into the histogram in sample order.
  std::vector<double> rr(m), cc(m), tt(m);
  // The outermost rows and columns are left out, so indices run from 1 to m - 1 and the row
  // buffers need only m entries.
  for (int k = 1; k <= m - 1; ++k) {
    const double dk = k - half;
    const double* a = angle + k * stride;
    for (int j = 1; j <= m - 1; ++j) {
      const double dj = j - half;
      // Inside the disk the rotated coordinates stay within 0 to 3 but for rounding. The clamp
      // guards the cell index against that; samples outside the disk are clamped here too and
      // skipped below.
      rr[j] = std::min(std::max(1.5 + cell * (c * dk + s * dj), 0.0), 3.0);
      cc[j] = std::min(std::max(1.5 + cell * (c * dj - s * dk), 0.0), 3.0);
      // The angle is counted in units of 45 degrees. The caller passes the negated orientation as
      // rotation, so a gradient along the orientation lands on bin 0.
      const double T = (a[j] + rotation) * 4 / M_PI;
      tt[j] = T - 8 * std::floor(T / 8);
    }
    for (int j = 1; j <= m - 1; ++j) {
      if ((2 * j - m) * (2 * j - m) + (2 * k - m) * (2 * k - m) > m * m) continue;
      const double R = rr[j], C = cc[j], T = tt[j];
      if (!(T >= 0 && T <= 8)) continue;  // a NaN angle
      const int r0 = static_cast<int>(R), c0 = static_cast<int>(C);
      const double fr = R - r0, fc = C - c0;
      // At exactly 3 the fraction is 0, so the upper neighbour may repeat the last cell without
      // adding weight. Space does not wrap, unlike orientation.
      const int r1 = r0 == 3 ? r0 : r0 + 1;
      const int c1 = c0 == 3 ? c0 : c0 + 1;
      int o0 = static_cast<int>(T);
      double fo = T - o0;
      // Wrapping a tiny negative value can round to exactly 8, which is bin 0 again.
      if (o0 == 8) {
        o0 = 0;
        fo = 0;
      }
      const int o1 = o0 == 7 ? 0 : o0 + 1;
      const double mag = magnitude[k * stride + j];
      const double wo[2] = {mag * (1 - fo), mag * fo};
      const int os[2] = {o0, o1};
      for (int q = 0; q < 2; ++q) {
        const double w0 = wo[q] * (1 - fr), w1 = wo[q] * fr;
        double* base = out + 16 * os[q];
        base[4 * r0 + c0] += w0 * (1 - fc);
        base[4 * r0 + c1] += w0 * fc;
        base[4 * r1 + c0] += w1 * (1 - fc);
        base[4 * r1 + c1] += w1 * fc;
      }
    }
  }
}

void NormalizeSift(double* v) {
  double sum = 0;
  for (int i = 0; i < kSiftDescriptorSize; ++i) sum += v[i] * v[i];
  // A zero vector is left as it is, since dividing by its norm would give NaNs.
  if (sum == 0) {
    LOG(INFO) << "Sift vector of length zero";
    return;
  }
  // The cap comes from the original norm, so one pass does both the clamping and the second
  // normalisation. Entries can exceed 0.2 afterwards: a lone 3 is cut to 0.6 and then divided by
  // 0.6, giving 1.
  const double cap = 0.2 * std::sqrt(sum);
  double clamped = 0;
  for (int i = 0; i < kSiftDescriptorSize; ++i) {
    if (v[i] > cap) v[i] = cap;
    clamped += v[i] * v[i];
  }
  const double norm = std::sqrt(clamped);
  for (int i = 0; i < kSiftDescriptorSize; ++i) v[i] /= norm;
}

// The matrix is stored by columns: x' = out[0] x + out[2] y + out[4] and y' = out[1] x + out[3] y
// + out[5]. The offsets send the centre (e, e) to (d, d), as d c + d s + d (1 - c - s) = d. n_from
// must be above 1, or e is 0.
void ComputeGridToGridWarp(double angle, int n_from, int n_to, double* out) {
  const double e = (n_from - 1) / 2.0, d = (n_to - 1) / 2.0;
  const double c = std::cos(angle), s = std::sin(angle);
  out[0] = d * c / e;
  out[1] = -d * s / e;
  out[2] = d * s / e;
  out[3] = d * c / e;
  out[4] = d * (1 - c - s);
  out[5] = d * (1 + s - c);
}

}  // namespace sift_internal

double DenormalizeToUINT8(const double* v, int n, uint8_t* out) {
  int arg = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[arg]) arg = i;
  const double max = n > 0 ? v[arg] : 0;
  // Written as a negation so that a NaN maximum also returns 0; an empty input does as well.
  if (!(max > 0)) {
    LOG(INFO) << "Input vector to denormalization to UINT8 was 0";
    return 0;
  }
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    // v * 255 / v can round to just below 255; the largest value is 255.
    const double q = v[i] == max ? 255 : std::floor(v[i] * 255 / max);
    out[i] = q <= 0 ? 0 : static_cast<uint8_t>(q);
    // At most 128 * 255^2 = 8323200 for a descriptor, well inside 32 bits. The largest entry
    // contributes 255^2, so the sum is never 0 here.
    sum += static_cast<uint32_t>(out[i]) * out[i];
  }
  return 1.0 / std::sqrt(static_cast<double>(sum));
}

int GetSiftFeaturesForPatch(int n, int stride, const double* dx, const double* dy,
                            int max_orientations, double* descriptors, double* angles,
                            double* peaks) {
  std::vector<double> angle(n * n), magnitude(n * n);
  sift_internal::ComputeAngleAndMagnitude(n, stride, dx, dy, angle.data(), magnitude.data());
  constexpr int kBins = 32;
  double hist[kBins];
  sift_internal::ComputeDirectionHistogram(n, angle.data(), magnitude.data(), kBins, hist);
  // Four passes widen the smoothing, so that noise in single bins does not show up as extra peaks.
  for (int i = 0; i < 4; ++i) sift_internal::SmoothDirectionHistogram14641(kBins, hist);
  const int count = sift_internal::FindDirectionalPeakSubpixel(kBins, hist, max_orientations, angles, peaks);
  for (int i = 0; i < count; ++i) {
    double* d = descriptors + i * kSiftDescriptorSize;
    // Both arrays are packed by ComputeAngleAndMagnitude, hence stride n and not the caller's
    // stride.
    sift_internal::TrilinearSiftResample(n, n, -angles[i], magnitude.data(), angle.data(), d);
    sift_internal::NormalizeSift(d);
  }
  return count;
}

int GetSiftFeaturesForPatch(int n, int stride, const double* dx, const double* dy,
                            int max_orientations, uint8_t* bytes, double* angles, double* peaks,
                            double* scales) {
  std::vector<double> descriptors(std::max(max_orientations, 0) * kSiftDescriptorSize);
  std::vector<double> all_angles(std::max(max_orientations, 1)), all_peaks(std::max(max_orientations, 1));
  const int count = GetSiftFeaturesForPatch(n, stride, dx, dy, max_orientations, descriptors.data(),
                                            all_angles.data(), all_peaks.data());
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    // Quantise straight into the next free slot. A dropped descriptor writes nothing and does not
    // advance kept, so the outputs stay packed and strongest first.
    const double scale = DenormalizeToUINT8(descriptors.data() + i * kSiftDescriptorSize,
                                            kSiftDescriptorSize, bytes + kept * kSiftDescriptorSize);
    if (scale == 0) continue;
    angles[kept] = all_angles[i];
    peaks[kept] = all_peaks[i];
    scales[kept] = scale;
    ++kept;
  }
  return kept;
}

}  // namespace features
}  // namespace quarrin
