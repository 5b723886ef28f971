/*
 * Checks the patch samplers against small images whose right answers can be worked out by hand:
 * random pixels, a constant, a ramp and a smooth wave. The flat sampler is tested first, from its
 * grid coordinates up to its derivatives and its halving of an image. The pyramid tests then rely
 * on it, taking its derivatives as the reference for those sampled at a coarser level. Each test
 * builds its own images and shares no state with the others.
 */
#include <cmath>
#include <random>

#include "gtest/gtest.h"
#include "image/quarrin/features/patch_resampler/patch_resampler_flat.h"
#include "image/quarrin/features/patch_resampler/patch_resampler_pyramid.h"

namespace quarrin {
namespace features {
namespace {

using image::ImageBuffer;

// The fixed seed makes the generator yield the same pixels on every run, so a failure can be
// repeated.
ImageBuffer<uint8_t> Random(int rows, int cols, int seed) {
  std::mt19937 rng(seed);
  ImageBuffer<uint8_t> img(rows, cols, 1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) img(r, c) = rng() % 256;
  return img;
}

TEST(PatchResamplerFlatTest, GridAndImageWarpsInvertEachOther) {
  using namespace patch_resampler_flat_internal;  // NOLINT
  // The four matrix entries all differ and the off-diagonal ones are nonzero, so a swapped pair or
  // a wrong sign would show.
  const AffineFrame frame{40.5f, 12.25f, 3, 1, -0.5f, 2};
  const AffineFrame inv = AffineFrameInvert(frame);
  for (float gx : {0.0f, 7.5f, 30.0f}) {
    for (float gy : {0.0f, 15.0f, 29.0f}) {
      float x, y, bx, by;
      WarpPointFromGrid(frame, gx, gy, 31, &x, &y);
      // The way back takes the inverted frame, not the frame itself; the caller does the inversion
      // once.
      WarpPointToGrid(inv, x, y, 31, &bx, &by);
      EXPECT_NEAR(bx, gx, 1e-3);
      EXPECT_NEAR(by, gy, 1e-3);
    }
  }
  float x, y;
  // Worked through: x = 40.5 + 3 * 1 + 1 * (-1) = 42.5 and y = 12.25 - 0.5 * 1 + 2 * (-1) = 9.75.
  // The fields are thus x, y, a11, a12, a21, a22.
  WarpPointFromDisk(frame, 1, -1, &x, &y);
  EXPECT_FLOAT_EQ(x, 40.5f + 3 - 1);
  EXPECT_FLOAT_EQ(y, 12.25f - 0.5f - 2);
}

TEST(PatchResamplerFlatTest, OnePixelPerStepReproducesThePixels) {
  const ImageBuffer<uint8_t> img = Random(40, 50, 1);
  const PatchResamplerFlat resampler(img);
  const int n = 11;
  // Centred on pixel (20, 17): the grid's corner sample lands on pixel (15, 12).
  const AffineFrame frame{20.5f, 17.5f, (n - 1) / 2.0f, 0, 0, (n - 1) / 2.0f};
  // Eleven samples make ten steps across a width of 2 * 5 pixels, hence one pixel per step. The
  // corner lies at 20.5 - 5 = 15.5, the centre of pixel 15, so no blending with neighbours is
  // expected.
  ImageBuffer<float> patch(n, n, 1);
  resampler.GetRegion(frame, &patch);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) ASSERT_NEAR(patch(j, i), img(12 + j, 15 + i), 1e-3) << j << "," << i;
}

TEST(PatchResamplerFlatTest, SmallFramesInterpolateAndFlatImagesGiveZeroDerivatives) {
  ImageBuffer<uint8_t> flat(30, 30, 1);
  for (uint8_t& v : flat.samples()) v = 90;
  const PatchResamplerFlat resampler(flat);
  ImageBuffer<float> dx(31, 31, 1), dy(31, 31, 1), patch(31, 31, 1);
  // The first frame spreads 31 samples over a single pixel, the second is sheared and rotated, and
  // the third reaches from x = -4 to 8. Samples beyond the border must therefore still read 90,
  // and no false edge may appear there.
  for (const AffineFrame& f : {AffineFrame{15, 15, 0.5f, 0, 0, 0.5f}, AffineFrame{15, 15, 8, 1, -1, 8},
                               AffineFrame{2, 15, 6, 0, 0, 6}}) {
    resampler.GetRegion(f, &patch);
    resampler.GetRegionDerivatives(f, &dx, &dy);
    for (int r = 0; r < 31; ++r)
      for (int c = 0; c < 31; ++c) {
        ASSERT_NEAR(patch(r, c), 90, 1e-3);
        ASSERT_NEAR(dx(r, c), 0, 1e-3);
        ASSERT_NEAR(dy(r, c), 0, 1e-3);
      }
  }
}

TEST(PatchResamplerFlatTest, DerivativesFollowTheFrameAxes) {
  // Brightness grows by 2 per column: along the first axis of an unrotated
  // frame with one pixel per step, dx is 2 and dy 0; a frame rotated by 90
  // degrees sees the ramp along its second axis.
  ImageBuffer<uint8_t> ramp(60, 60, 1);
  // The largest value is 2 * 59 = 118, so the ramp never wraps around in a byte.
  for (int r = 0; r < 60; ++r)
    for (int c = 0; c < 60; ++c) ramp(r, c) = 2 * c;
  const PatchResamplerFlat resampler(ramp);
  ImageBuffer<float> dx(9, 9, 1), dy(9, 9, 1);
  resampler.GetRegionDerivatives(AffineFrame{30, 30, 4, 0, 0, 4}, &dx, &dy);
  EXPECT_NEAR(dx(4, 4), 2.0, 0.05);
  EXPECT_NEAR(dy(4, 4), 0.0, 0.05);
  // Here one step along the second grid axis moves by (-1, 0) pixels, down the ramp, which gives
  // -2. The first axis runs along the rows' direction, (0, 1), where brightness is constant.
  resampler.GetRegionDerivatives(AffineFrame{30, 30, 0, -4, 4, 0}, &dx, &dy);
  EXPECT_NEAR(dx(4, 4), 0.0, 0.05);
  EXPECT_NEAR(dy(4, 4), -2.0, 0.05);
}

TEST(PatchResamplerFlatTest, BoundingBoxAndSubsampling) {
  int x0, x1, y0, y1;
  // Seven samples make six steps, and the factor 8/6 widens the box by one grid step on each side:
  // the half width 3 becomes 4.
  PatchResamplerFlat::FindIntegerBoundingBoxForPatch(AffineFrame{10, 20, 3, 0, 0, 3}, 7, 100, 100, &x0,
                                                     &x1, &y0, &y1);
  EXPECT_EQ(x0, 6);   // 10 - 3 * 8/6 = 6
  EXPECT_EQ(x1, 15);  // floor(14) + 1
  EXPECT_EQ(y0, 16);
  EXPECT_EQ(y1, 25);
  // A frame far off the image must collapse to a box at most one pixel wide, not a huge or
  // inverted loop range.
  PatchResamplerFlat::FindIntegerBoundingBoxForPatch(AffineFrame{-500, 1e9f, 3, 0, 0, 3}, 7, 100, 100,
                                                     &x0, &x1, &y0, &y1);
  EXPECT_LE(x1 - x0, 1);
  EXPECT_LE(y1 - y0, 1);

  ImageBuffer<float> src(5, 5, 1);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) src(r, c) = r * 5 + c;
  // Each output pixel is the mean of a 2 x 2 block: (0 + 1 + 5 + 6) / 4 = 3 and (12 + 13 + 17 +
  // 18) / 4 = 15. The odd fifth row and column are dropped.
  PatchResamplerFlat half;
  half.SetImageSubsample2(src);
  ASSERT_EQ(half.image().Rows(), 2);
  ASSERT_EQ(half.image().Cols(), 2);
  EXPECT_EQ(half.image()(0, 0), 3.0f);
  EXPECT_EQ(half.image()(1, 1), 15.0f);
  // A width of 1 halves to 0, which is refused instead of giving an empty image.
  EXPECT_DEATH(half.SetImageSubsample2(ImageBuffer<float>(5, 1, 1)), "w_out > 0");
}

TEST(PatchResamplerPyramidTest, LevelCountsAndLevelChoice) {
  struct Case {
    int levels, want;
  } cases[] = {{0, 8}, {3, 3}, {20, 8}, {1, 1}};
  PatchResamplerPyramid pyramid(ImageBuffer<uint8_t>(480, 640, 1));
  for (const Case& c : cases) {
    pyramid.BuildPyramid(c.levels);
    EXPECT_EQ(pyramid.NumLevels(), c.want) << c.levels;
  }
  pyramid.BuildPyramid(0);
  // Rows halve and round down at each level: 480, 240, 120, 60, 30, 15, 7, 3.
  EXPECT_EQ(pyramid.level(7).image().Rows(), 3);
  EXPECT_EQ(PatchResamplerPyramid(ImageBuffer<uint8_t>(1, 90, 1)).NumLevels(), 0);

  // A half width of 8 puts 16 pixels under 30 steps, less than one each, so level 0 serves. With
  // 32 it is 64 pixels, just over 2 per step, and one halving brings that back to about 1. With
  // 2000 it is about 133 per step, and 2^7 = 128.
  EXPECT_EQ(FindCorrectScale(AffineFrame{0, 0, 8, 0, 0, 8}, 31), 0);
  EXPECT_EQ(FindCorrectScale(AffineFrame{0, 0, 32, 0, 0, 32}, 31), 1);
  EXPECT_EQ(FindCorrectScale(AffineFrame{0, 0, 2000, 0, 0, 2000}, 31), 7);
  // Level 1 halves the centre and the matrix alike.
  const AffineFrame moved = ScaleAndMoveFrame(AffineFrame{10, 6, 4, 2, -2, 4}, 1);
  EXPECT_EQ(moved.x, 5);
  EXPECT_EQ(moved.y, 3);
  EXPECT_EQ(moved.a12, 1);
  EXPECT_EQ(moved.a21, -1);
}

TEST(PatchResamplerPyramidTest, LargeFramesMatchTheFlatSamplerClosely) {
  // A smooth image: sampling at a coarser level changes little.
  ImageBuffer<uint8_t> img(256, 256, 1);
  for (int r = 0; r < 256; ++r)
    for (int c = 0; c < 256; ++c) img(r, c) = static_cast<uint8_t>(128 + 100 * std::sin(c / 20.0) * std::cos(r / 25.0));
  const PatchResamplerFlat flat(img);
  const PatchResamplerPyramid pyramid(img);
  ImageBuffer<float> dx1(31, 31, 1), dy1(31, 31, 1), dx2(31, 31, 1), dy2(31, 31, 1);
  const AffineFrame frame{128, 120, 60, 10, -10, 60};
  // Without this the pyramid might sample level 0, and the comparison below would prove nothing
  // about coarser levels.
  ASSERT_GE(FindCorrectScale(frame, 31), 1);
  flat.GetRegionDerivatives(frame, &dx1, &dy1);
  pyramid.GetRegionDerivatives(frame, &dx2, &dy2);
  double err = 0, mag = 0;
  for (int r = 0; r < 31; ++r)
    for (int c = 0; c < 31; ++c) {
      // Errors are summed over the whole patch and judged against the total gradient, because
      // single samples near zero gradient would make a relative test meaningless.
      err += std::fabs(dx1(r, c) - dx2(r, c)) + std::fabs(dy1(r, c) - dy2(r, c));
      mag += std::fabs(dx1(r, c)) + std::fabs(dy1(r, c));
    }
  EXPECT_LT(err, 0.1 * mag);
  // A 3 x 3 image yields floor(log2(3)) = 1 level, one short of the two that sampling needs.
  PatchResamplerPyramid one(ImageBuffer<uint8_t>(3, 3, 1));
  EXPECT_DEATH(one.GetRegionDerivatives(frame, &dx1, &dy1), "You have forgotten to build a pyramid");
}

}  // namespace
}  // namespace features
}  // namespace quarrin
