/*
 * Tests resizing and decoding on small synthetic images whose right samples can be worked out in
 * the test itself. A ramp image feeds the resize tests, which compare averages, sizes and returned
 * scales; a PPM string built in memory feeds the decoder, whose output is compared byte by byte
 * with that string. Death tests pin the precondition checks by their message text.
 */
#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "image/base/rawimage.h"
#include "image/quarrin/image/codec.h"
#include "image/quarrin/image/loadsave.h"
#include "image/quarrin/image/resize.h"

namespace quarrin {
namespace image {
namespace {

// Row, column and plane each add a different step, so a sample taken from an adjacent row, column
// or plane has a different value.
ImageBuffer<uint8_t> Ramp(int rows, int cols, int planes) {
  ImageBuffer<uint8_t> img(rows, cols, planes);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int p = 0; p < planes; ++p) img(r, c, p) = static_cast<uint8_t>((r * 16 + c * 2 + p * 50) % 256);
  return img;
}

TEST(ResizeTest, AreaAveragingHalvesExactlyAcrossPaddedRows) {
  for (int planes : {1, 3}) {
    const ImageBuffer<uint8_t> src = Ramp(6, 10, planes);  // 10 columns: rows padded to 16
    ImageBuffer<uint8_t> half;
    ResizeImage(src, 3, 5, &half, false);
    ASSERT_EQ(half.Rows(), 3);
    ASSERT_EQ(half.Cols(), 5);
    ASSERT_EQ(half.Planes(), planes);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 5; ++c)
        for (int p = 0; p < planes; ++p) {
          const int sum = src(2 * r, 2 * c, p) + src(2 * r, 2 * c + 1, p) + src(2 * r + 1, 2 * c, p) +
                          src(2 * r + 1, 2 * c + 1, p);
          // The exact mean is a multiple of 0.25 and the stored sample an integer, so correct
          // rounding is off by at most 0.5.
          EXPECT_NEAR(half(r, c, p), sum / 4.0, 0.51) << r << "," << c << "," << p;
        }
  }
}

TEST(ResizeTest, LimitsAndScales) {
  const ImageBuffer<uint8_t> src = Ramp(200, 100, 1);
  ImageBuffer<uint8_t> out;
  EXPECT_EQ(LimitImage(src, 0, 0, 0, &out, false), 1.0);
  EXPECT_EQ(out.samples(), src.samples());
  // 50 of 200 rows gives 0.25, which also takes the 100 columns to 25.
  EXPECT_EQ(LimitImage(src, 50, 0, 0, &out, false), 0.25);
  EXPECT_EQ(out.Rows(), 50);
  EXPECT_EQ(out.Cols(), 25);
  EXPECT_DOUBLE_EQ(LimitImageArea(src, 5000, &out, true), 0.5);
  EXPECT_EQ(out.Rows(), 100);
  EXPECT_EQ(out.Cols(), 50);
  // Tiny scales never give an empty image.
  ScaleImage(src, 0.001, &out, false);
  // 200 * 0.001 + 0.5 = 0.7 casts to 0 rows, which ResizeImage raises to 1.
  EXPECT_EQ(out.Rows(), 1);
  EXPECT_EQ(out.Cols(), 1);
  EXPECT_DEATH(ScaleImage(src, 1.5, &out, false), "scale <= 1.0");
  ImageBuffer<uint8_t> self = src;
  EXPECT_DEATH(ResizeImage(self, 10, 10, &self, false), "Check failed: target != &source ");
  EXPECT_DEATH(LimitImage(src, -1, 0, 0, &out, false), "max_rows >= 0");
}

std::string Ppm(int rows, int cols, uint8_t seed) {
  std::string s = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
  for (int i = 0; i < rows * cols * 3; ++i) s.push_back(static_cast<char>((i * 7 + seed) % 251));
  return s;
}

TEST(DecodeTest, LoadsIntoPaddedRows) {
  const std::string bytes = Ppm(3, 5, 9);
  ImageBuffer<uint8_t> img;
  ASSERT_TRUE(LoadGrayOrRGBFromString(bytes, &img, 100));
  ASSERT_EQ(img.Rows(), 3);
  ASSERT_EQ(img.Cols(), 5);
  ASSERT_EQ(img.Planes(), 3);
  // The samples are the last 3 * 5 * 3 = 45 bytes, so whatever precedes them is the header.
  const size_t header = bytes.size() - 3 * 5 * 3;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c)
      for (int p = 0; p < 3; ++p) EXPECT_EQ(img(r, c, p), static_cast<uint8_t>(bytes[header + (r * 5 + c) * 3 + p]));
  // The image has 3 * 5 = 15 pixels, one more than this call allows.
  EXPECT_FALSE(LoadGrayOrRGBFromString(bytes, &img, 14));  // above the pixel limit
  EXPECT_FALSE(LoadGrayOrRGBFromString("not an image at all", &img, 100));
  image_base::RawImage raw;
  EXPECT_DEATH(DecodeGrayOrRGB(bytes, &raw, 0), "max_resolution >= 1");
}

}  // namespace
}  // namespace image
}  // namespace quarrin
