#include "image/quarrin/features/dog/dog.h"

#include <cmath>
#include <random>

#include "gtest/gtest.h"

namespace quarrin {
namespace features {
namespace {

using image::ImageBuffer;

// A Gaussian blob of the given sigma and depth (negative: a dip) centred at
// (cx, cy) in pixel-centre coordinates.
ImageBuffer<uint8_t> Blob(int rows, int cols, double cx, double cy, double sigma, double background,
                          double depth) {
  ImageBuffer<uint8_t> img(rows, cols, 1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double dx = c + 0.5 - cx, dy = r + 0.5 - cy;
      const double v = background + depth * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      img(r, c) = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
  return img;
}

DoGDetector Configured() {
  DoGDetector dog;
  dog.SetMinImageSize(16);
  dog.SetMaxRatioOfPrincipalCurvatures(10);
  dog.SetMinDoGAbsValue(2.0);
  return dog;
}

TEST(DoGDetectorTest, FindsABlobAtItsCentreAndScale) {
  struct Case {
    double depth;
    double sigma;
    int type;
  } cases[] = {
      {-100, 4.0, 0},  // a dark dip is a DoG maximum
      {100, 4.0, 1},
      // Answers near D_2 of octave 0, whose scale is 1.16 sqrt(2) 1.6 2^(1/3) ~ 3.307.
      {100, 3.307 / std::sqrt(2.0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " " << c.sigma);
    const ImageBuffer<uint8_t> img = Blob(64, 64, 32.3, 31.6, c.sigma, c.depth < 0 ? 200 : 50, c.depth);
    std::vector<DoGDetector::Detection> found;
    Configured().Detect(img, 1.6, 3, &found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, c.type);
    EXPECT_NEAR(found[0].x, 32.3, 0.5);
    EXPECT_NEAR(found[0].y, 31.6, 0.5);
    // A Gaussian blob of sigma s answers most strongly at a DoG scale near
    // s * sqrt(2) (the radius where its Laplacian changes sign).
    EXPECT_NEAR(found[0].scale, c.sigma * std::sqrt(2.0), 0.15 * c.sigma * std::sqrt(2.0));
    EXPECT_GT(std::fabs(found[0].value), 2.0);
  }
}

TEST(DoGDetectorTest, FlatOrSmallImagesGiveNothing) {
  struct Case {
    int rows, cols;
    bool textured;
  } cases[] = {{100, 100, false}, {15, 200, true}, {200, 15, true}, {0, 0, false}, {0, 50, false}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    ImageBuffer<uint8_t> img(c.rows, c.cols, 1);
    for (uint8_t& v : img.samples()) v = c.textured ? rng() % 256 : 120;
    std::vector<DoGDetector::Detection> found(3);
    Configured().Detect(img, 1.6, 3, &found);
    EXPECT_TRUE(found.empty()) << c.rows << "x" << c.cols;
  }
}

TEST(DoGDetectorTest, DetectionsStayInsideAndAboveTheResponseFloor) {
  std::mt19937 rng(11);
  // Noise in 3x3 blocks: structure at the scales the first octaves search.
  ImageBuffer<uint8_t> img(96, 80, 1);
  std::vector<uint8_t> blocks(32 * 27);
  for (uint8_t& v : blocks) v = rng() % 256;
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 80; ++c) img(r, c) = blocks[(r / 3) * 27 + c / 3];
  std::vector<DoGDetector::Detection> found;
  Configured().Detect(img, 1.6, 3, &found);
  ASSERT_GT(found.size(), 10u);
  const double octave0_max_scale = 1.16 * std::sqrt(2.0) * 1.6 * std::pow(2.0, 4.0 / 3);
  float last_scale_band = 0;
  for (const auto& d : found) {
    EXPECT_GT(std::fabs(d.value), 2.0);
    EXPECT_TRUE(d.type == 0 || d.type == 1);
    if (d.scale < octave0_max_scale * 0.99) {
      EXPECT_GT(d.x, 0.5);
      EXPECT_LT(d.x, 80 - 0.5);
      EXPECT_GT(d.y, 0.5);
      EXPECT_LT(d.y, 96 - 0.5);
    }
    // Output runs octave by octave: scales grow in steps of octaves.
    EXPECT_GE(d.scale, last_scale_band / 2.1);
    last_scale_band = std::max(last_scale_band, d.scale);
  }
}

TEST(DoGDetectorDeathTest, SettingsAndStepsOutOfRange) {
  DoGDetector dog;
  EXPECT_DEATH(dog.SetMinImageSize(2), "Need at least 3 pixels to detect a local maxima.");
  EXPECT_DEATH(dog.SetMaxRatioOfPrincipalCurvatures(0.5), "r >= 1.0");
  EXPECT_DEATH(dog.SetMinDoGAbsValue(-1.0), "m >= 0.0");
  dog.SetMinImageSize(3);
  ImageBuffer<uint8_t> img(16, 16, 1);
  std::vector<DoGDetector::Detection> found;
  EXPECT_DEATH(dog.Detect(img, 1.6, 9, &found), "dog_log_relative_scale");
  EXPECT_DEATH(dog.Detect(img, 1.6, 0, &found), "num_steps_per_octave >= 1");
}

}  // namespace
}  // namespace features
}  // namespace quarrin
