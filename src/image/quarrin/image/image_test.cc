/*
 * Checks the image buffer, the Gaussian filter, the grey conversions, the halving step and the
 * scale pyramid built on them. Filter output is compared with stored reference values under a
 * tolerance, and separately with a plain line-by-line filter for exact equality. The pyramid tests
 * rebuild expected levels by hand from the same filter and halving functions, so they check which
 * source and kernel each level uses rather than the arithmetic itself. Death tests match the text
 * of the failed CHECK, so rewording a condition breaks them.
 */
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "image/quarrin/image/buffer.h"
#include "image/quarrin/image/filter.h"
#include "image/quarrin/image/grayscale.h"
#include "image/quarrin/image/half_size_image_float.h"
#include "image/quarrin/image/pyramid.h"

namespace quarrin {
namespace image {
namespace {

#include "image/quarrin/image/testdata/gaussian_fixtures.inc"

// The fixture array is tightly packed, while the buffer pads its rows, so samples are copied one
// by one through the index operator instead of as one block.
ImageBuffer<float> FixtureImage() {
  ImageBuffer<float> img(kFixtureRows, kFixtureCols, 1);
  for (int r = 0; r < kFixtureRows; ++r)
    for (int c = 0; c < kFixtureCols; ++c) img(r, c) = kFixtureImage[r * kFixtureCols + c];
  return img;
}

// Fills the padding with values that would show if a pass read them.
void PoisonPadding(ImageBuffer<float>* img) {
  // Writing at columns past Cols() is valid here because the index operator strides by the padded
  // width. Any pass that read this far would be off by far more than the test tolerance.
  for (int r = 0; r < img->Rows(); ++r)
    for (int c = img->Cols(); c < img->PaddedCols(); ++c) (*img)(r, c) = 1e6f;
}

TEST(ImageBufferTest, PadsRowsToEightPixelsAndStartsZero) {
  ImageBuffer<uint8_t> img(3, 5, 2);
  // Five columns pad to 8, so 3 rows x 8 pixels x 2 planes = 48 samples.
  EXPECT_EQ(img.samples().size(), 48u);
  EXPECT_TRUE(std::all_of(img.samples().begin(), img.samples().end(), [](uint8_t v) { return v == 0; }));
  img(2, 4, 1) = 9;
  // Works out to sample 41: two padded rows and four pixels, times two planes, plus one for the
  // second plane.
  EXPECT_EQ(img.samples()[(2 * 8 + 4) * 2 + 1], 9);
  EXPECT_EQ(img.Depth(), 2);
  ImageBuffer<float> empty;
  EXPECT_EQ(empty.Rows(), 0);
  EXPECT_TRUE(empty.samples().empty());
}

// Taps are 2R + 1. For sigma 1.0 the running mass is about 0.399, 0.883, then 0.991, so 0.99 is
// reached at R = 2, giving 5 taps.
TEST(GaussKernelTest, RadiusIsTheSmallestThatReachesTheCutOff) {
  struct Case {
    double sigma;
    size_t taps;
  } cases[] = {{1.6, 9}, {1.0, 5}, {0.1, 1}, {1.6 * std::sqrt(std::pow(2.0, 2.0 / 3) - 1), 7},
               {3.0, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sigma);
    const std::vector<float> k = GaussKernel(c.sigma, 0.99);
    ASSERT_EQ(k.size(), c.taps);
    EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-6);
    // Exact equality holds because both sides of the kernel are written from the same rounded
    // value.
    for (size_t i = 0; i < k.size(); ++i) EXPECT_EQ(k[i], k[k.size() - 1 - i]);
    // Values must rise strictly up to the centre tap. Writing i + 1 <= size / 2 keeps the one-tap
    // kernel out of the loop, since its size / 2 is 0.
    for (size_t i = 0; i + 1 <= k.size() / 2; ++i) EXPECT_LT(k[i], k[i + 1]);
  }
  // At sigma 0.1 the centre sample alone is about 3.99, already above the cut-off, so no side taps
  // are added and normalising gives exactly 1.
  EXPECT_EQ(GaussKernel(0.1, 0.99), std::vector<float>{1.0f});
}

TEST(GaussKernelDeathTest, RefusesOutOfRangeSettings) {
  EXPECT_DEATH(GaussKernel(1.0, 1.0), "cut_off < 1.0");
  EXPECT_DEATH(GaussKernel(0.0, 0.5), "std_dev > 0.0");
  EXPECT_DEATH(GaussKernel(1.0, 0.0), "cut_off > 0.0");
}

// The oracle is scipy.ndimage.gaussian_filter(mode='nearest') at the same
// radius (testdata/make_gaussian_fixtures.py); scipy sums in double, we in
// float, hence the tolerance.
TEST(FilterSeparableTest, AgreesWithScipyGaussianFilter) {
  for (const GaussianFixture& f : kGaussianFixtures) {
    SCOPED_TRACE(f.sigma);
    const std::vector<float> k = GaussKernel(f.sigma, 0.99);
    // The radius has to match first: a kernel cut at another radius would differ from the
    // reference for reasons unrelated to the filtering.
    ASSERT_EQ(k.size(), static_cast<size_t>(2 * f.radius + 1));
    ImageBuffer<float> img = FixtureImage();
    PoisonPadding(&img);
    FilterSeparable(static_cast<int>(k.size()), k.data(), &img);
    for (int r = 0; r < kFixtureRows; ++r)
      for (int c = 0; c < kFixtureCols; ++c)
        ASSERT_NEAR(img(r, c), f.blurred[r * kFixtureCols + c], 2e-4) << r << "," << c;
  }
}

// The column pass runs a row at a time for speed; it must give bit for bit
// what the plain strided line filter gives.
TEST(FilterSeparableTest, EqualsRowThenColumnLineFilterExactly) {
  const std::vector<float> k = GaussKernel(1.6, 0.99);
  ImageBuffer<float> fast = FixtureImage();
  ImageBuffer<float> slow = fast;
  FilterSeparable(static_cast<int>(k.size()), k.data(), &fast);
  // Row pass of the reference: lines are image rows, one row stride apart, with adjacent samples.
  FilterRows(static_cast<int>(k.size()), k.data(), slow.Rows(), static_cast<int>(slow.RowStride()),
             slow.Cols(), 1, slow.data());
  // Column pass of the reference: the strides swap roles, so each line is an image column whose
  // samples lie one row stride apart. It must follow the row pass, because rounding depends on the
  // order.
  FilterRows(static_cast<int>(k.size()), k.data(), slow.Cols(), 1, slow.Rows(),
             static_cast<int>(slow.RowStride()), slow.data());
  ImageBuffer<float> into;
  // Starts from an empty destination, so this also covers the resize inside the two-buffer
  // overload.
  FilterSeparable(static_cast<int>(k.size()), k.data(), FixtureImage(), &into);
  for (int r = 0; r < slow.Rows(); ++r)
    for (int c = 0; c < slow.Cols(); ++c) {
      ASSERT_EQ(fast(r, c), slow(r, c)) << r << "," << c;
      ASSERT_EQ(into(r, c), slow(r, c)) << r << "," << c;
    }
}

TEST(FilterSeparableTest, IdentityAndConstantImages) {
  const float one = 1.0f;
  ImageBuffer<float> img = FixtureImage();
  const ImageBuffer<float> before = img;
  FilterSeparable(1, &one, &img);
  // Compares whole sample arrays, padding included, so the in-place filter must leave the padding
  // alone too.
  EXPECT_EQ(img.samples(), before.samples());

  // A one-tap kernel other than 1 applies once per pass.
  const float two = 2.0f;
  FilterSeparable(1, &two, &img);
  // Doubled by the row pass and again by the column pass, hence 4.
  EXPECT_EQ(img(3, 4), 4 * before(3, 4));

  ImageBuffer<float> flat(6, 9, 1);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 9; ++c) flat(r, c) = 100.0f;
  // These 17 taps reach 8 samples each way, past both the 6 rows and the far edge for most
  // columns, so replicated borders carry much of the sum. A unit-sum kernel must still return the
  // constant.
  const std::vector<float> k = GaussKernel(3.0, 0.99);  // wider than the image
  FilterSeparable(static_cast<int>(k.size()), k.data(), &flat);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 9; ++c) EXPECT_NEAR(flat(r, c), 100.0f, 1e-3);
}

TEST(FilterSeparableDeathTest, RefusesEvenKernelsAndColourImages) {
  const float k[2] = {0.5f, 0.5f};
  ImageBuffer<float> img(4, 4, 1);
  EXPECT_DEATH(FilterSeparable(2, k, &img), "Filter size should be odd and > 0.");
  ImageBuffer<float> rgb(4, 4, 3);
  // The pattern is a regular expression, so the parentheses of the CHECK text need escaping.
  EXPECT_DEATH(FilterSeparable(1, k, &rgb), "image->Depth\\(\\) == 1");
}

TEST(GrayscaleTest, WeightsAndRounding) {
  struct Case {
    uint8_t r, g, b, want;
  } cases[] = {{255, 255, 255, 255}, {1, 1, 1, 1}, {0, 0, 255, 28}, {255, 0, 0, 77},
               {0, 255, 0, 150},     {0, 0, 0, 0}};
  // One row with a pixel per case; the column index doubles as the case index.
  ImageBuffer<uint8_t> rgb(1, std::size(cases), 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    rgb(0, i, 0) = cases[i].r;
    rgb(0, i, 1) = cases[i].g;
    rgb(0, i, 2) = cases[i].b;
  }
  const ImageBuffer<uint8_t> grey = GrayscaleRGB(rgb);
  ASSERT_EQ(grey.Planes(), 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(grey(0, i), cases[i].want) << i;

  ImageBuffer<uint8_t> two(1, 2, 2);
  two(0, 0, 0) = 1;
  two(0, 0, 1) = 2;
  two(0, 1, 0) = 200;
  two(0, 1, 1) = 255;
  const ImageBuffer<uint8_t> mean = Grayscale(two);
  EXPECT_EQ(mean(0, 0), 1);  // truncated
  // (200 + 255) / 2 is 227.5, cut to 227.
  EXPECT_EQ(mean(0, 1), 227);
}

TEST(HalfSizeImageFloatTest, AveragesBlocksAndDropsOddEdges) {
  ImageBuffer<float> src(5, 7, 1);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 7; ++c) src(r, c) = r * 10 + c;
  ImageBuffer<float> dst;
  HalfSizeImageFloat(src, &dst);
  ASSERT_EQ(dst.Rows(), 2);
  ASSERT_EQ(dst.Cols(), 3);
  // The top-left sample of a block is 20i + 2j, and the offsets 0, 1, 10 and 11 average 5.5. Row 4
  // and column 6 have no partner and are dropped.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(dst(i, j), 20 * i + 2 * j + 5.5f);
  ImageBuffer<float> thin(1, 7, 1);
  EXPECT_DEATH(HalfSizeImageFloat(thin, &dst), "src.Rows\\(\\) > 1");
}

TEST(PyramidTest, OctaveCountFollowsTheShorterSide) {
  struct Case {
    int rows, cols, octaves;
  } cases[] = {{16, 40, 5}, {1, 1, 1}, {3, 100, 2}, {15, 15, 4}};
  // The count is the number of binary digits of the shorter side: 16 needs five, 15 needs four, 3
  // needs two.
  for (const Case& c : cases) {
    Pyramid p(ImageBuffer<float>(c.rows, c.cols, 1), 1.6, 3, 0.99);
    EXPECT_EQ(p.NumOctaves(), c.octaves) << c.rows << "x" << c.cols;
    // The last octave is reachable without a fatal halving.
    EXPECT_GE(p.GetImage(c.octaves - 1, 0).Rows(), 1);
  }
  // A zero side has no binary digits, so the octave count is 0 and construction stops.
  EXPECT_DEATH(Pyramid(ImageBuffer<float>(0, 10, 1), 1.6, 3, 0.99), "num_octaves_ > 0");
}

TEST(PyramidTest, BuildsLevelsAndOctavesOnDemandFromTheRightSources) {
  const ImageBuffer<float> input = FixtureImage();
  Pyramid p(input, 1.6, 3, 0.99);
  EXPECT_EQ(p.octave(0).NumBuiltLevels(), 1);
  const ImageBuffer<float>& l4 = p.GetImage(0, 4);
  // Asking for level 4 builds levels 0 to 4 but must leave the next octave untouched.
  EXPECT_EQ(p.octave(0).NumBuiltLevels(), 5);
  EXPECT_FALSE(p.octave(1).initialised());

  // Level 0 carries the full sigma0; level 1 adds the incremental blur.
  ImageBuffer<float> want0 = input;
  std::vector<float> k0 = GaussKernel(1.6, 0.99);
  FilterSeparable(9, k0.data(), &want0);
  EXPECT_EQ(p.GetImage(0, 0).samples(), want0.samples());
  std::vector<float> k1 = Pyramid::Octave::GetGaussKernel(1, 1.6, 3, 0.99);
  EXPECT_EQ(k1.size(), 7u);
  EXPECT_EQ(k1, GaussKernel(1.6 * std::sqrt(std::pow(2.0, 2.0 / 3) - 1), 0.99));
  EXPECT_EQ(Pyramid::Octave::GetGaussKernel(2, 1.6, 3, 0.99),
            GaussKernel(1.6 * std::pow(2.0, 1.0 / 3) * std::sqrt(std::pow(2.0, 2.0 / 3) - 1), 0.99));
  ImageBuffer<float> want1 = want0;
  FilterSeparable(7, k1.data(), &want1);
  EXPECT_EQ(p.GetImage(0, 1).samples(), want1.samples());

  // Jumping to octave 2 has to initialise octave 1 on the way.
  const ImageBuffer<float>& o2 = p.GetImage(2, 0);
  EXPECT_TRUE(p.octave(1).initialised());
  EXPECT_EQ(p.octave(1).NumBuiltLevels(), 4);  // level 3 fed octave 2
  ImageBuffer<float> half;
  HalfSizeImageFloat(p.GetImage(0, 3), &half);
  EXPECT_EQ(p.GetImage(1, 0).samples(), half.samples());
  EXPECT_EQ(o2.Rows(), 2);
  EXPECT_EQ(o2.Cols(), 3);
  // Earlier references stay valid while later levels are added.
  EXPECT_EQ(&l4, &p.GetImage(0, 4));
  // Adds eight more levels to octave 0; the address of level 4 must survive that growth.
  p.GetImage(0, 12);
  EXPECT_EQ(&l4, &p.GetImage(0, 4));
}

// Going back to a lower octave and up again must not initialise an octave twice.
TEST(PyramidTest, RevisitingOctavesInAnyOrderWorks) {
  Pyramid p(FixtureImage(), 1.6, 3, 0.99);
  // Initialises octaves 1 and 2, so the next two calls go back to octaves that already exist, and
  // the last one continues from octave 2 to 3.
  p.GetImage(2, 0);
  p.GetImage(0, 1);
  p.GetImage(1, 2);
  EXPECT_EQ(p.GetImage(3, 1).Rows(), 1);
}

TEST(PyramidTest, ScalesDoublePerOctave) {
  Pyramid p(FixtureImage(), 1.6, 3, 0.99);
  // Level 2 of octave 1 is five steps of a third of an octave: 1.6 * 2^(5/3) = 5.0797.
  EXPECT_NEAR(p.GetScale(1, 2), 5.0797, 1e-4);
  EXPECT_DOUBLE_EQ(p.GetScale(0, 0), 1.6);
  EXPECT_DOUBLE_EQ(p.GetScale(2, 0), p.GetScale(1, 3));
  EXPECT_EQ(p.NumLevelsPerOctave(), 3);
  EXPECT_DEATH(p.GetScale(4, 0), "octave < num_octaves_");
}

}  // namespace
}  // namespace image
}  // namespace quarrin
