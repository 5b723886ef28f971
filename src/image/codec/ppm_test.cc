/*
 * Tests the pixmap codec with small byte strings built in memory. A table of headers is run
 * through both the type check and the decoder, which must agree; further tests cover comment
 * bytes, the pixel limit and pixel positions. The encoder tests compare exact output bytes, decode
 * them again and pin what the output string holds after a refusal.
 */
#include "image/codec/ppm.h"

#include <string>

#include "gtest/gtest.h"

namespace image_codec {
namespace {

// Byte i holds i * 7 modulo 256, so a pixel value shows which position it was read from.
std::string Ppm(const std::string& header, int pixels) {
  std::string bytes = header;
  for (int i = 0; i < 3 * pixels; ++i) bytes.push_back(static_cast<char>(i * 7));
  return bytes;
}

TEST(PpmDecoderTest, HeaderForms) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // A valid 2 x 2 image has 11 header bytes and 12 pixel bytes, 23 in all, hence substr(0, 22) for
  // one missing. A comment after the maximum value leaves 21 bytes where 12 are due. The
  // "#unclosed" comment runs on to the line feed after "P6" and swallows the magic with it.
  const Case cases[] = {
      {Ppm("P6\n2 2\n255\n", 4), true},
      {Ppm("P6 2 2 255 ", 4), true},
      {Ppm("P6\f2\r2\t255\n", 4), true},
      {Ppm("#before\nP6\n#after magic\n2 2\n#after height\n255\n", 4), true},
      {Ppm("#one\n#two\nP6\n2 2\n255\n", 4), true},
      {Ppm("P6\n2 2\n255\n#comment\n", 4), false},  // read as pixels: too long
      {Ppm("P6\n2 #in size\n2\n255\n", 4), false},
      {Ppm("#unclosed", 4) + "P6\n2 2\n255\n", false},
      {Ppm("P6\n2 2\n65535\n", 4), false},
      {Ppm("P6\n2 2\n255\n", 4) + "x", false},       // one trailing byte
      {Ppm("P6\n2 2\n255\n", 4).substr(0, 22), false}, // one byte missing
      {Ppm("P6\n0 2\n255\n", 0), false},
      {Ppm("P6\n2147483648 1\n255\n", 0), false},       // does not fit an int
      {Ppm("P6\n715827883 1\n255\n", 0), false},        // three times the pixels overflows
      {Ppm("P62 2\n255\n", 4), false},                  // whitespace needed after P6
      {Ppm("P5\n2 2\n255\n", 4), false},
      {"", false},
  };
  PpmDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 40)));
    EXPECT_EQ(decoder.IsImageType(c.bytes.data(), c.bytes.size()), c.ok);
    image_base::RawImage image;
    // The limit of 1000 is far above the 4 pixels of the valid cases, so the outcome depends on
    // the parser alone.
    EXPECT_EQ(decoder.DecodeImage(c.bytes.data(), c.bytes.size(), 1000, &image), c.ok);
  }
}

TEST(PpmDecoderTest, CommentTextMayHoldAnyBytes) {
  // These bytes are not valid UTF-8; a pattern matching in UTF-8 mode would stop at them and the
  // header would be refused.
  const std::string bytes = Ppm(std::string("#caf\xe9 \xff\xfe\nP6\n1 1\n255\n"), 1);
  PpmDecoder decoder;
  EXPECT_TRUE(decoder.IsImageType(bytes.data(), bytes.size()));
}

TEST(PpmDecoderTest, PixelLimitAndContents) {
  const std::string bytes = Ppm("P6\n2 2\n255\n", 4);
  PpmDecoder decoder;
  image_base::RawImage image;
  // The limit is inclusive: 4 pixels fail against 3 and pass against 4.
  EXPECT_FALSE(decoder.DecodeImage(bytes.data(), bytes.size(), 3, &image));
  ASSERT_TRUE(decoder.DecodeImage(bytes.data(), bytes.size(), 4, &image));
  EXPECT_EQ(image.width(), 2);
  EXPECT_EQ(image.height(), 2);
  EXPECT_EQ(image.colorspace(), image_base::SimpleImage::COLORSPACE_RGB);
  // Channel 2 of pixel (1, 1) is the last byte, index 3 * (1 * 2 + 1) + 2 = 11.
  EXPECT_EQ(image.GetValue(1, 1, 2), static_cast<uint8_t>(11 * 7));
  int w = 0, h = 0;
  EXPECT_TRUE(decoder.ExtractOriginalSize(bytes.data(), bytes.size(), 4, &w, &h));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(decoder.extension(), "PPM");
}

TEST(PpmEncoderTest, WritesGrayAsRgbAndRefusesOthers) {
  PpmEncoder encoder;
  uint8_t gray[2] = {10, 20};
  image_base::SimpleImageView gray_view(gray, 2, 1, image_base::SimpleImage::COLORSPACE_GRAY);
  // The old text must vanish, which shows that the encoder replaces the string instead of
  // appending.
  std::string out = "old";
  ASSERT_TRUE(encoder.EncodeImage(&gray_view, &out));
  EXPECT_EQ(out, std::string("P6\n2 1\n255\n\x0a\x0a\x0a\x14\x14\x14"));

  uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
  image_base::SimpleImageView rgb_view(rgb, 1, 2, image_base::SimpleImage::COLORSPACE_RGB);
  ASSERT_TRUE(encoder.EncodeImage(&rgb_view, &out));
  EXPECT_EQ(out, std::string("P6\n1 2\n255\n\x01\x02\x03\x04\x05\x06"));
  // What it writes, it reads back.
  image_base::RawImage back;
  ASSERT_TRUE(PpmDecoder().DecodeImage(out.data(), out.size(), 100, &back));
  EXPECT_TRUE(back.Equals(rgb_view));

  uint8_t rgba[4] = {};
  image_base::SimpleImageView rgba_view(rgba, 1, 1, image_base::SimpleImage::COLORSPACE_RGBA);
  EXPECT_FALSE(encoder.EncodeImage(&rgba_view, &out));
  // Four channels are refused only after the header has been written, so the header remains.
  EXPECT_EQ(out, "P6\n1 1\n255\n");
  // A zero width is refused before anything is written, so the string keeps its contents.
  image_base::SimpleImageView empty(rgb, 0, 1, image_base::SimpleImage::COLORSPACE_RGB);
  out = "untouched";
  EXPECT_FALSE(encoder.EncodeImage(&empty, &out));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace image_codec
