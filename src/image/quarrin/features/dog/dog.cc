/*
 * Finds blobs as extrema of the differences between neighbouring Gaussian levels. The byte
 * overload of Detect converts to grey floats, the float overload builds a pyramid, and the pyramid
 * overload does the search. Within an octave it keeps the last three differences in a ring, has
 * SearchLevel pick candidates from the middle one, refines them with SubpixelFit and converts the
 * survivors to input pixels. Candidates change meaning on the way: position and scale are relative
 * to the octave until the last loop.
 */
#include "image/quarrin/features/dog/dog.h"

#include <cmath>

#include "glog/logging.h"
#include "image/quarrin/image/grayscale.h"
#include "image/quarrin/image/subpixel_fit.h"

namespace quarrin {
namespace features {
namespace {

// Scale of a DoG image relative to the less blurred of its two Gaussian
// levels, divided by sqrt(2), by levels per octave.
constexpr double dog_log_relative_scale[] = {NAN, 1.57, 1.24, 1.16, 1.11, 1.09, 1.07, 1.06, 1.06};
// Entry 0 is only a placeholder, so the usable numbers of levels per octave are 1 to 8.
constexpr int kNumScaleEntries = sizeof(dog_log_relative_scale) / sizeof(dog_log_relative_scale[0]);

// dst = a - b over every sample, padding included.
void Subtract(const image::ImageBuffer<float>& a, const image::ImageBuffer<float>& b,
              image::ImageBuffer<float>* dst) {
  CHECK_EQ(a.Rows(), b.Rows());
  CHECK_EQ(a.Cols(), b.Cols());
  CHECK_EQ(a.Depth(), b.Depth());
  // Reallocates only on a change of shape, so a destination is reused across the levels of an
  // octave.
  if (dst->Rows() != a.Rows() || dst->Cols() != a.Cols() || dst->Depth() != a.Depth()) {
    dst->Resize(a.Rows(), a.Cols(), a.Depth());
  }
  const size_t n = a.samples().size();
  const float* pa = a.data();
  const float* pb = b.data();
  float* pd = dst->data();
  for (size_t i = 0; i < n; ++i) pd[i] = pa[i] - pb[i];
}

// Keeps the candidates that also beat the whole 3x3 block of `image` around
// their pixel.
void EliminateNonExtrema(const image::ImageBuffer<float>& image,
                         std::vector<DoGDetector::Detection>* detections) {
  CHECK_GE(image.Rows(), 3);
  CHECK_GE(image.Cols(), 3);
  CHECK_EQ(image.Depth(), 1);
  // Compacts in place: kept never passes the element being read, so no unread candidate is
  // overwritten.
  size_t kept = 0;
  for (const DoGDetector::Detection& d : *detections) {
    // Candidates sit at pixel centres, so truncating 12.5 gives back column 12. SearchLevel skips
    // the border, which keeps the 3x3 block inside the image.
    const int col = static_cast<int>(d.x);
    const int row = static_cast<int>(d.y);
    bool keep = d.type == 0 || d.type == 1;
    for (int dr = -1; keep && dr <= 1; ++dr) {
      const float* p = image.Row(row + dr) + col;
      for (int dc = -1; dc <= 1; ++dc) {
        // Written as negated comparisons so that a tie or a NaN neighbour rejects the candidate.
        // The centre pixel counts too, since this is another level.
        if (d.type == 0 ? !(d.value > p[dc]) : !(d.value < p[dc])) {
          keep = false;
          break;
        }
      }
    }
    if (keep) (*detections)[kept++] = d;
  }
  detections->resize(kept);
}

}  // namespace

void DoGDetector::SetMinImageSize(int n) {
  // The search aborts on images below 3 pixels a side, so a lower limit would let a tiny octave
  // reach it.
  CHECK_GE(n, 3) << "Need at least 3 pixels to detect a local maxima.";
  min_image_size_ = n;
}

void DoGDetector::SetMaxRatioOfPrincipalCurvatures(double r) {
  // The bound (r + 1)^2 / r is smallest at r = 1, where it is 4. Below 1 it would grow again and
  // loosen the test.
  CHECK_GE(r, 1.0);
  max_curvature_ratio_ = r;
}

void DoGDetector::SetMinDoGAbsValue(double m) {
  CHECK_GE(m, 0.0);
  min_dog_abs_value_ = m;
}

void DoGDetector::Detect(const image::ImageBuffer<uint8_t>& image, double initial_sigma,
                         int num_steps_per_octave, std::vector<Detection>* detections) const {
  detections->clear();
  if (image.Rows() == 0 || image.Cols() == 0 || image.Planes() == 0) return;
  const image::ImageBuffer<uint8_t> src = image::Grayscale(image);
  CHECK_EQ(src.Depth(), 1);
  image::ImageBuffer<float> grey(src.Rows(), src.Cols(), 1);
  const size_t n = src.samples().size();
  // Values are not rescaled, so DoG responses and their threshold stay in grey levels.
  for (size_t i = 0; i < n; ++i) grey.data()[i] = src.data()[i];
  Detect(grey, initial_sigma, num_steps_per_octave, detections);
}

void DoGDetector::Detect(const image::ImageBuffer<float>& image, double initial_sigma,
                         int num_steps_per_octave, std::vector<Detection>* detections) const {
  CHECK_GT(initial_sigma, 0.0);
  CHECK_GE(num_steps_per_octave, 1);
  detections->clear();
  if (image.Rows() == 0 || image.Cols() == 0) return;
  image::Pyramid pyramid(image, initial_sigma, num_steps_per_octave, 0.99);
  Detect(&pyramid, detections);
}

// Runs the cheap tests first: the eight neighbours in the middle level, then the edge test, and
// only for the survivors the nine pixels in each adjacent level. Replaces the contents of
// candidates.
void DoGDetector::SearchLevel(const image::ImageBuffer<float>& lower,
                              const image::ImageBuffer<float>& middle,
                              const image::ImageBuffer<float>& upper,
                              std::vector<Detection>* candidates) const {
  CHECK_GE(middle.Rows(), 3);
  CHECK_GE(middle.Cols(), 3);
  CHECK_GE(middle.Depth(), 1);
  CHECK_GE(max_curvature_ratio_, 1.0);
  const int rows = middle.Rows();
  const int cols = middle.Cols();
  const double r = max_curvature_ratio_;
  // For curvatures with ratio r, trace squared over determinant equals (r + 1)^2 / r, so no
  // eigenvalues are needed. A ratio of 10 gives 12.1.
  const double edge_bound = (r + 1) * (r + 1) / r;
  candidates->clear();
  candidates->reserve(4096);
  std::vector<uint8_t> flags(cols);
  for (int row = 1; row + 1 < rows; ++row) {
    const float* up = middle.Row(row - 1);
    const float* m = middle.Row(row);
    const float* dn = middle.Row(row + 1);
    // Branch-free 8-neighbour tests, so the loop vectorises; comparisons with
    // NaN are false, so a NaN is never an extremum.
    for (int c = 1; c + 1 < cols; ++c) {
      const float v = m[c];
      const bool gt = (v > up[c - 1]) & (v > up[c]) & (v > up[c + 1]) & (v > m[c - 1]) &
                      (v > m[c + 1]) & (v > dn[c - 1]) & (v > dn[c]) & (v > dn[c + 1]);
      const bool lt = (v < up[c - 1]) & (v < up[c]) & (v < up[c + 1]) & (v < m[c - 1]) &
                      (v < m[c + 1]) & (v < dn[c - 1]) & (v < dn[c]) & (v < dn[c + 1]);
      // Bit 0 marks a maximum and bit 1 a minimum; no pixel can be both.
      flags[c] = static_cast<uint8_t>(gt | (lt << 1));
    }
    for (int c = 1; c + 1 < cols; ++c) {
      if (!flags[c]) continue;
      const double v = m[c];
      const double dxx = static_cast<double>(m[c - 1]) + m[c + 1] - 2 * v;
      const double dyy = static_cast<double>(up[c]) + dn[c] - 2 * v;
      const double dxy = 0.25 * ((static_cast<double>(dn[c + 1]) - dn[c - 1]) -
                                 (static_cast<double>(up[c + 1]) - up[c - 1]));
      const double tr = dxx + dyy;
      const double det = dxx * dyy - dxy * dxy;
      // With bound 12.1, curvatures -4 and -1 pass (25 < 48.4), while -20 and -1 fail as an edge
      // (441 against 242). A saddle has a negative determinant and fails, and so does NaN.
      // Multiplying instead of dividing also copes with a zero determinant.
      if (!(tr * tr < det * edge_bound)) continue;
      Detection d;
      d.type = (flags[c] & 1) ? 0 : 1;
      d.scale = 0;
      d.value = m[c];
      d.x = c + 0.5f;
      d.y = row + 0.5f;
      candidates->push_back(d);
    }
  }
  // 26 is 8 neighbours in the middle level plus 9 in each of the two others.
  if (neighbourhood_size_ == 26) {
    EliminateNonExtrema(lower, candidates);
    EliminateNonExtrema(upper, candidates);
  } else {
    CHECK(neighbourhood_size_ == 8 || neighbourhood_size_ == 26);
  }
}

void DoGDetector::Detect(image::Pyramid* pyramid, std::vector<Detection>* detections) const {
  detections->clear();
  const int n = pyramid->NumLevelsPerOctave();
  const double sigma0 = pyramid->GetScale(0, 0);
  std::vector<Detection> candidates;
  image::ImageBuffer<float> ring[3];
  for (int o = 0; o < pyramid->NumOctaves(); ++o) {
    const image::ImageBuffer<float>& base = pyramid->GetImage(o, 0);
    // Ends the search instead of skipping the octave, because image sides shrink from one octave
    // to the next.
    if (base.Rows() < min_image_size_ || base.Cols() < min_image_size_) break;
    // Reads n + 3 levels to get n + 2 differences, of which n have a neighbour on both sides. With
    // n = 3, k runs to 5 and the search happens at k = 3, 4 and 5.
    for (int k = 1; k <= n + 2; ++k) {
      // References stay valid: pyramid levels never move once built.
      const image::ImageBuffer<float>& prev = pyramid->GetImage(o, k - 1);
      const image::ImageBuffer<float>& cur = pyramid->GetImage(o, k);
      // More blurred minus less blurred, which makes a bright blob negative. At k = 4 slot 0 is
      // overwritten, leaving slots 1, 2, 0 as lower, middle, upper.
      Subtract(cur, prev, &ring[(k - 1) % 3]);
      if (k < 3) continue;
      const image::ImageBuffer<float>& lower = ring[(k - 3) % 3];
      const image::ImageBuffer<float>& middle = ring[(k - 2) % 3];
      const image::ImageBuffer<float>& upper = ring[(k - 1) % 3];
      SearchLevel(lower, middle, upper, &candidates);

      size_t kept = 0;
      for (const Detection& c : candidates) {
        const int col = static_cast<int>(c.x);
        const int row = static_cast<int>(c.y);
        float x, y, s, value;
        if (!image::SubpixelFit(lower, middle, upper, col, row, &x, &y, &s, &value)) continue;
        // Tests the fitted value, not the pixel's, and like the offset tests below it is negated
        // so that NaN is dropped.
        if (!(std::fabs(value) > min_dog_abs_value_)) continue;
        if (!(std::fabs(y - c.y) < max_row_offset_)) continue;
        if (!(std::fabs(x - c.x) < max_col_offset_)) continue;
        if (!(std::fabs(s) < max_level_offset_)) continue;
        // The fitted peak must be at least as extreme as the sample it started from; otherwise the
        // fit has gone the wrong way.
        if (c.type == 0 && value < c.value) continue;
        if (c.type == 1 && value > c.value) continue;
        if (c.type != 0 && c.type != 1) continue;
        Detection d = c;
        d.x = x;
        d.y = y;
        d.value = value;
        // Holds the fractional level offset, between -1 and 1, until the last loop turns it into a
        // scale.
        d.scale = s;
        candidates[kept++] = d;
      }
      candidates.resize(kept);

      const int num_levels_per_octave = n;
      CHECK_GT(num_levels_per_octave, 0);
      CHECK_LT(num_levels_per_octave, kNumScaleEntries) << "no dog_log_relative_scale entry";
      // Puts back the sqrt(2) that the table leaves out.
      const double kn = dog_log_relative_scale[n] * std::sqrt(2.0);
      // Scale of DoG image D_j of this octave in input pixels.
      auto dog_scale = [&](int j) { return kn * sigma0 * std::pow(2.0, o + (j - 1.0) / n); };
      // With n = 3 and sigma0 = 1.6, octave 0 at k = 4 gives about 3.31, 4.17 and 5.25.
      const double s_lower = dog_scale(k - 2), s_middle = dog_scale(k - 1), s_upper = dog_scale(k);
      const double octave_factor = std::ldexp(1.0, o);
      for (Detection& d : candidates) {
        // Coordinates start at the image corner, so scaling needs no offset: the first pixel
        // centre of octave 1, at 0.5, lands on 1.0, the middle of the 2x2 input pixels it covers.
        d.x = static_cast<float>(d.x * octave_factor);
        d.y = static_cast<float>(d.y * octave_factor);
        const double s = d.scale;
        // Interpolates linearly towards the neighbour on the side of s. With the scales above, s =
        // 0.25 gives 0.75 * 4.17 + 0.25 * 5.25, about 4.44, and s = -0.5 gives about 3.74.
        d.scale = static_cast<float>(s < 0 ? (1 + s) * s_middle - s * s_lower
                                           : (1 - s) * s_middle + s * s_upper);
        detections->push_back(d);
      }
    }
  }
}

}  // namespace features
}  // namespace quarrin
