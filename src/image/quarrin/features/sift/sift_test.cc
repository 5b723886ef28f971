/*
 * Tests the descriptor arithmetic piece by piece on short vectors and histograms, then the whole
 * path from gradients to bytes, and last the extractor on a drawn image. The early cases have
 * results that can be computed by hand. The later ones check properties instead, such as the
 * recovered angle, the descriptor's length and the shape of the rotated frame.
 */
#include <cmath>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/features/sift/sift_descriptor.h"
#include "image/quarrin/features/sift/sift_extractor.h"

namespace quarrin {
namespace features {
namespace {

using namespace sift_internal;  // NOLINT

TEST(SiftDescriptorTest, QuantisationAndNormalisation) {
  std::vector<double> v(128, 0.0);
  v[0] = 0.5;
  v[1] = 0.25;
  uint8_t out[128];
  // The maximum 0.5 maps to 255, and 0.25 * 255 / 0.5 = 127.5 is rounded down to 127.
  const double inv = DenormalizeToUINT8(v.data(), 128, out);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 127);
  EXPECT_EQ(out[2], 0);
  EXPECT_DOUBLE_EQ(inv, 1 / std::sqrt(255.0 * 255 + 127 * 127));
  std::vector<double> zero(128, 0.0);
  // The 7 is a marker: it must survive, because a zero input returns before writing any output.
  out[0] = 7;
  EXPECT_EQ(DenormalizeToUINT8(zero.data(), 128, out), 0);
  EXPECT_EQ(out[0], 7);

  std::vector<double> one(128, 0.0);
  one[5] = 3;
  NormalizeSift(one.data());
  // The lone 3 is clamped to 0.6, but dividing by the new norm, also 0.6, restores unit length.
  EXPECT_DOUBLE_EQ(one[5], 1.0);
  // One large entry is clamped to 0.2 of the norm before renormalising.
  std::vector<double> peaked(128, 1.0);
  peaked[0] = 100;
  NormalizeSift(peaked.data());
  EXPECT_NEAR(std::sqrt(std::inner_product(peaked.begin(), peaked.end(), peaked.begin(), 0.0)), 1, 1e-12);
  // The squared norm is 100^2 + 127 = 10127, so the cap is about 20.13. The ones stay below it,
  // and the final division leaves the ratio 20.13 to 1 unchanged.
  EXPECT_NEAR(peaked[0] / peaked[1], 0.2 * std::sqrt(100.0 * 100 + 127) / 1.0, 1e-9);
}

TEST(SiftDescriptorTest, HistogramPeaks) {
  struct Case {
    const char* name;
    std::vector<double> hist;
    int max_peaks;
    std::vector<int> bins;  // nearest bin of each peak found, strongest first
  } cases[] = {
      {"one peak", {0, 1, 3, 1, 0, 0, 0, 0}, 4, {2}},
      {"flat top is no strict peak", {0, 2, 2, 0, 0, 1, 0, 0}, 4, {5}},
      {"strongest only", {0, 1, 0, 0, 5, 0, 0, 0}, 1, {4}},
      {"order by value", {0, 1, 0, 5, 0, 3, 0, 0}, 4, {3, 5, 1}},
      {"wraps around", {4, 0, 0, 0, 0, 0, 0, 1}, 4, {0}},
      {"equal peaks keep bin order", {0, 2, 0, 0, 0, 2, 0, 0}, 4, {1, 5}},
      {"flat", {1, 1, 1, 1, 1, 1, 1, 1}, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bins = static_cast<int>(c.hist.size());
    std::vector<double> angles(c.max_peaks), peaks(c.max_peaks);
    const int count = FindDirectionalPeakSubpixel(bins, c.hist.data(), c.max_peaks, angles.data(), peaks.data());
    ASSERT_EQ(count, static_cast<int>(c.bins.size()));
    for (int i = 0; i < count; ++i) {
      const double pos = angles[i] * bins / (2 * M_PI);
      // Compares around the circle. In the case that wraps, the peak leans toward the last bin and
      // lies at about 7.93; adding 1.5 * 8 gives 19.93, the remainder is 3.93, and subtracting 4
      // leaves -0.07 instead of nearly 8.
      const double off = std::fmod(pos - c.bins[i] + 1.5 * bins, bins) - 0.5 * bins;  // circular
      EXPECT_NEAR(off, 0, 0.5) << pos;
      if (i > 0) {
        EXPECT_LE(peaks[i], peaks[i - 1]);
      }
    }
    // Slots without a peak keep their negative fillers.
    for (int p = count; p < c.max_peaks; ++p) EXPECT_LT(peaks[p], 0);
  }
  double peak;
  // Equal neighbours put the vertex exactly on the middle sample, at offset 1 with that sample's
  // own value.
  EXPECT_DOUBLE_EQ(FindSubpixelQuadratic(std::vector<double>{1, 3, 1}.data(), &peak), 1.0);
  EXPECT_DOUBLE_EQ(peak, 3.0);
  EXPECT_EQ(Polyval(1, 2, 3, 2), 11);

  // A single bin of 16 brings out the filter weights themselves, and the 1 and 4 at the end show
  // the wrap.
  std::vector<double> h = {16, 0, 0, 0, 0, 0, 0, 0};
  SmoothDirectionHistogram14641(8, h.data());
  EXPECT_EQ(h, (std::vector<double>{6, 4, 1, 0, 0, 0, 1, 4}));

  double warp[6];
  ComputeGridToGridWarp(0, 31, 4, warp);
  // The middle of 31 samples is index 15, the middle of 4 cells is 1.5.
  EXPECT_NEAR(warp[0] * 15 + warp[4], 1.5, 1e-12);  // centre to centre
  EXPECT_NEAR(warp[3] * 15 + warp[5], 1.5, 1e-12);
}

// A patch whose gradients all point one way.
void Uniform(int n, double angle, std::vector<double>* dx, std::vector<double>* dy) {
  // Every gradient has length 3, so only the direction can shape the result.
  dx->assign(n * n, 3 * std::cos(angle));
  dy->assign(n * n, 3 * std::sin(angle));
}

TEST(SiftDescriptorTest, OneDirectionGivesOneOrientationAtThatAngle) {
  // The angles lie in three different quadrants; for 5.5 atan2 returns a negative value, which
  // covers the shift into 0 to 2 pi.
  for (double angle : {0.3, 2.0, 5.5}) {
    std::vector<double> dx, dy;
    Uniform(31, angle, &dx, &dy);
    uint8_t bytes[4 * 128];
    double angles[4], peaks[4], scales[4];
    const int count = GetSiftFeaturesForPatch(31, 31, dx.data(), dy.data(), 4, bytes, angles, peaks, scales);
    ASSERT_EQ(count, 1) << angle;
    EXPECT_NEAR(angles[0], angle, 0.02);
    // Quantisation scales the largest entry to 255 whatever the gradient length.
    EXPECT_EQ(*std::max_element(bytes, bytes + 128), 255);
    // Relative to its own orientation every gradient falls in bin 0, or
    // spills into a neighbour by the peak's rounding.
    int other = 0;
    // Entries come in blocks of 16 per orientation bin, so i / 16 is the bin; 1 and 7 are the
    // neighbours of 0 on the circle.
    for (int i = 0; i < 128; ++i)
      if (i / 16 != 0 && i / 16 != 1 && i / 16 != 7 && bytes[i]) ++other;
    EXPECT_EQ(other, 0);
  }
  std::vector<double> zero(31 * 31, 0.0);
  uint8_t bytes[128];
  double angles[1], peaks[1], scales[1];
  // Without gradients the histogram is flat, no bin is a strict peak, and no feature results.
  EXPECT_EQ(GetSiftFeaturesForPatch(31, 31, zero.data(), zero.data(), 1, bytes, angles, peaks, scales), 0);
}

image::ImageBuffer<uint8_t> Disk(int size, double cx, double cy, double radius) {
  image::ImageBuffer<uint8_t> img(size, size, 1);
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      // Half a pixel is added because distances are measured from pixel centres.
      const double d = std::hypot(c + 0.5 - cx, r + 0.5 - cy);
      // A bright disk with a dark notch, so the patch has one dominant direction.
      img(r, c) = d < radius ? (c > cx + radius / 2 ? 60 : 220) : 40;
    }
  return img;
}

TEST(SiftExtractorTest, FeaturesCarryTheRotatedFrameAndSkipBorderFrames) {
  const image::ImageBuffer<uint8_t> img = Disk(100, 50, 50, 12);
  // One extractor serves the runs with and without the pyramid, as const calls leave it unchanged.
  const SiftExtractor extractor(img);
  SiftSettings settings;
  const std::vector<AffineFrame> frames = {
      {50, 50, 4, 0, 0, 4},    // inside: 4 * 4 = 16 < 50
      {10, 50, 4, 0, 0, 4},    // magnified ellipse crosses x = 0
      {50, 50, 12.5f, 0, 0, 12.5f},  // touches every border: skipped
      {60, 45, 3, 0, 0, 3},
  };
  for (int use_pyramid : {1, 0}) {
    settings.use_pyramid = use_pyramid;
    DetectionSet set;
    std::vector<int> index;
    extractor.GetDescriptors(settings, frames, &set, &index);
    ASSERT_EQ(set.detection_size(), 2);
    // Frames 1 and 2 are skipped, so the indices jump from 0 to 3 and link each feature to its
    // source.
    EXPECT_EQ(index, (std::vector<int>{0, 3}));
    for (int i = 0; i < 2; ++i) {
      const LocalFeature& f = set.detection(i);
      const AffineFrame& src = frames[index[i]];
      EXPECT_EQ(f.descriptor().descriptor_uint8().size(), 128u);
      std::vector<float> values;
      ASSERT_TRUE(GetDescriptor(f, &values, nullptr));
      // The stored scale is 128 / |bytes|, so the decoded values have length 128, give or take
      // float rounding.
      EXPECT_NEAR(std::sqrt(std::inner_product(values.begin(), values.end(), values.begin(), 0.0)), 128, 1e-3);
      EXPECT_GT(GetDescriptionStrength(f), 0);
      // The extractor fills in the description strength only; an unset detection strength reads as
      // NaN.
      EXPECT_TRUE(std::isnan(GetDetectionStrength(f)));
      EXPECT_FALSE(f.ellipse().has_scale());
      EXPECT_FALSE(f.ellipse().has_orientation());
      // Rotation turns the frame about its own centre, so the position must match exactly.
      EXPECT_EQ(f.ellipse().ellipse_x(), src.x);
      EXPECT_EQ(f.ellipse().ellipse_y(), src.y);
      // (x, y, s cos t, -s sin t, s sin t, s cos t)
      const auto& a = f.ellipse().affineframe();
      // The source frames are a multiple s of the identity, so the rotated matrix must be s times
      // a pure rotation, whatever angle was found. Finding s and not 4 s shows that the
      // magnification stays out of the stored frame.
      const float s = src.a11;
      EXPECT_NEAR(a.a11(), a.a22(), 1e-5);
      EXPECT_NEAR(a.a12(), -a.a21(), 1e-5);
      EXPECT_NEAR(std::hypot(a.a11(), a.a21()), s, 1e-4);
      EXPECT_NEAR(GetDetectionScale(f.ellipse()), s, 1e-3);
    }
  }
  settings.max_orientations = 4;
  settings.min_peak_ratio = 1;  // only peaks as strong as the strongest
  DetectionSet set;
  // Up to four orientations are allowed, but the ratio of 1 leaves just the strongest. The null
  // argument shows that the indices are optional.
  extractor.GetDescriptors(settings, {frames[0]}, &set, nullptr);
  EXPECT_EQ(set.detection_size(), 1);
}

}  // namespace
}  // namespace features
}  // namespace quarrin
