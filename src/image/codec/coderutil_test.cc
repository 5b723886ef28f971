/*
 * Exercises sniffing, decoding, file round trips, registration and the pixel helpers, with PPM as
 * the format whose decoder and encoder are registered. The CoderUtil tests work mainly on two byte
 * strings, a valid 2 by 2 PPM and the start of a JPEG that no registered decoder recognises.
 * Failures that stop the process are checked with death tests, which run the statement in a child
 * process and match its error output.
 */
#include "image/codec/coderutil.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "image/codec/image_flags.h"
#include "image/codec/ppm.h"

namespace image_codec {
namespace {

// An 11-byte header and 12 bytes of pixels, which is 2 * 2 pixels of 3 samples, each 0x40.
const std::string kPpm2x2 = std::string("P6\n2 2\n255\n") + std::string(12, '\x40');
// The first bytes of a JFIF file; no JPEG decoder is registered.
const std::string kJpegStart = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);

TEST(FormatTest, Names) {
  EXPECT_EQ(FormatToString(IMAGE_FORMAT_PPM), "PPM");
  EXPECT_EQ(FormatToMimeType(IMAGE_FORMAT_PPM), "image/x-portable-pixmap");
  EXPECT_EQ(FormatToString(IMAGE_FORMAT_HEIF), "HEIF");
  EXPECT_EQ(FormatToMimeType(IMAGE_FORMAT_CRAW), "image/x-dcraw");
  EXPECT_EQ(FormatToString(IMAGE_FORMAT_UNKNOWN), "");
  // 12 equals kNumImageFormats, the first number past the table, and -1 tests the lower bound.
  EXPECT_EQ(FormatToString(static_cast<FormatEnum>(12)), "");
  EXPECT_EQ(FormatToMimeType(static_cast<FormatEnum>(-1)), "");
}

TEST(CoderUtilTest, SniffsRegisteredFormats) {
  EXPECT_EQ(CoderUtil::ImageType(kPpm2x2), IMAGE_FORMAT_PPM);
  EXPECT_EQ(CoderUtil::ImageType(kJpegStart), IMAGE_FORMAT_UNKNOWN);
  EXPECT_EQ(CoderUtil::ImageType(""), IMAGE_FORMAT_UNKNOWN);
  EXPECT_EQ(CoderUtil::ByName("PPM"), IMAGE_FORMAT_PPM);
  EXPECT_EQ(CoderUtil::ByName("ppm"), IMAGE_FORMAT_UNKNOWN);
  EXPECT_EQ(CoderUtil::ByName("PP"), IMAGE_FORMAT_UNKNOWN);
  EXPECT_TRUE(CoderUtil::ImageVerifiesAs(IMAGE_FORMAT_PPM, kPpm2x2.data(), kPpm2x2.size()));
  EXPECT_FALSE(CoderUtil::ImageVerifiesAs(IMAGE_FORMAT_JPG, kPpm2x2.data(), kPpm2x2.size()));
  EXPECT_EQ(CoderUtil::NewDecoder(IMAGE_FORMAT_GIF), nullptr);
  std::unique_ptr<ImageEncoder> encoder(CoderUtil::NewEncoder(IMAGE_FORMAT_PPM));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->type(), IMAGE_FORMAT_PPM);
}

TEST(CoderUtilTest, DecodeReportsFormat) {
  struct Case {
    std::string bytes;
    int64_t max_pixels;
    bool ok;
    FormatEnum format;
  };
  // The last three rows expect IMAGE_FORMAT_UNKNOWN, so they must fail in sniffing or
  // verification, before DecodeImage is reached. The second row gets past both and fails on 4
  // pixels against a limit of 3, which leaves PPM reported.
  const Case cases[] = {
      {kPpm2x2, 4, true, IMAGE_FORMAT_PPM},
      {kPpm2x2, 3, false, IMAGE_FORMAT_PPM},  // sniffed, but too many pixels
      {std::string("P6\n2 2\n65535\n") + std::string(12, 'a'), 4, false, IMAGE_FORMAT_UNKNOWN},
      {kPpm2x2 + "x", 4, false, IMAGE_FORMAT_UNKNOWN},
      {kJpegStart, 4, false, IMAGE_FORMAT_UNKNOWN},
  };
  for (const Case& c : cases) {
    image_base::RawImage image;
    // Starts as a format that no row expects, so a call that never writes it is caught.
    FormatEnum format = IMAGE_FORMAT_BMP;
    EXPECT_EQ(CoderUtil::Decode(c.bytes, c.max_pixels, &image, &format), c.ok);
    EXPECT_EQ(format, c.format);
    if (c.ok) {
      EXPECT_EQ(image.width(), 2);
      EXPECT_EQ(image.colorspace(), image_base::SimpleImage::COLORSPACE_RGB);
    }
  }
}

TEST(CoderUtilTest, OtherDecodeEntryPoints) {
  image_base::RawImage image, transparency;
  // Given a size first, so that the IsValid check below can tell whether the call emptied it.
  ASSERT_TRUE(transparency.Resize(1, 1, image_base::SimpleImage::COLORSPACE_GRAY));
  FormatEnum format = IMAGE_FORMAT_UNKNOWN;
  EXPECT_TRUE(CoderUtil::DecodeAndGetTransparency(kPpm2x2.data(), kPpm2x2.size(), 4, &image,
                                                  &transparency, &format));
  EXPECT_EQ(format, IMAGE_FORMAT_PPM);
  EXPECT_FALSE(transparency.IsValid());  // opaque format: emptied
  EXPECT_TRUE(CoderUtil::DecodeWithBackgroundSet(kPpm2x2.data(), kPpm2x2.size(), 4, 1, 2, 3,
                                                 &image));
  EXPECT_TRUE(
      CoderUtil::DecodeImageNoBlending(kPpm2x2.data(), kPpm2x2.size(), 4, &image, nullptr));
  std::string metadata;
  EXPECT_FALSE(CoderUtil::ExtractRawMetadata(kPpm2x2.data(), kPpm2x2.size(), &metadata));
  int w = 0, h = 0;
  EXPECT_TRUE(CoderUtil::ExtractOriginalSize(kPpm2x2.data(), kPpm2x2.size(), &w, &h));
  EXPECT_EQ(h, 2);
  image_base::RawImageString string_image;
  EXPECT_TRUE(CoderUtil::ReadImageString(kPpm2x2, &string_image));
  EXPECT_EQ(string_image.GetValue(1, 1, 2), 0x40);
}

TEST(CoderUtilTest, ImageFiles) {
  char pattern[] = "/tmp/coderutil_test_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/a.ppm";
  uint8_t gray[2] = {10, 20};
  // Two gray pixels go into the PPM and are expected back in colour channels: pixel 1 reads 20 in
  // channel 1.
  image_base::SimpleImageView image(gray, 2, 1, image_base::SimpleImage::COLORSPACE_GRAY);
  CoderUtil::WriteImageFileOrDie(image, IMAGE_FORMAT_PPM, path);
  image_base::RawImage back;
  ASSERT_TRUE(CoderUtil::ReadImageFile(path, &back));
  EXPECT_EQ(back.GetValue(1, 0, 1), 20);
  CoderUtil::ReadImageFileOrDie(path, &back);
  EXPECT_FALSE(CoderUtil::ReadImageFile(dir + "/missing.ppm", &back));
  // The expected text is a regular expression that quotes the CHECK condition in coderutil.cc, so
  // renaming an argument there breaks this test.
  EXPECT_DEATH(CoderUtil::ReadImageFileOrDie(dir + "/missing.ppm", &back),
               "Check failed: ReadImageFile\\(filename, image\\)");
  EXPECT_DEATH(CoderUtil::WriteImageFileOrDie(image, IMAGE_FORMAT_PNG, path),
               "Check failed: encoder->EncodeImage\\(&image, &encoded_image\\)");
  EXPECT_DEATH(CoderUtil::WriteImageFileOrDie(image, IMAGE_FORMAT_PPM, dir + "/no/such.ppm"),
               "OkStatus\\(\\) == \\(file::SetContents");
  EXPECT_DEATH(CoderUtil::ReadImageFile(path, nullptr), "Need non-nullptr image to fill for file");
  // rmdir removes only empty directories, so the file goes first.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(CoderUtilTest, FlagDefaults) {
  // 268435456 is 2^28, as many pixels as a 16384 by 16384 image has.
  EXPECT_EQ(FLAGS_maximum_image_size, 268435456);
  EXPECT_DOUBLE_EQ(FLAGS_image_decoder_black_background_cutoff, 0.8);
}

TEST(ImageDecoderRegistrarTest, SecondRegistrationStopsTheProcess) {
  // The PPM codecs were registered at start-up, so their slots are already taken when these
  // registrars run.
  EXPECT_DEATH(ImageDecoderRegistrar([]() -> ImageDecoder* { return new PpmDecoder; }),
               "Duplicate registration of ImageDecoder=PPM");
  EXPECT_DEATH(ImageEncoderRegistrar([]() -> ImageEncoder* { return new PpmEncoder; }),
               "Duplicate registration of ImageEncoder=PPM");
  EXPECT_DEATH(ImageDecoderRegistrar([]() -> ImageDecoder* { return nullptr; }),
               "Invalid argument to ImageDecoderRegistrar");
}

std::vector<uint8_t> Rgba(int n, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), {r, g, b, a});
  return out;
}

TEST(ImageDecoderTest, CustomBackground) {
  struct Case {
    std::vector<uint8_t> rgba;
    uint8_t background;
  };
  // The mean alpha of the first case is 0, under the 0.1 limit, which gives white whatever the
  // colour. The others have shades 1.0, 128 / 255 = 0.502 and 0, and just the 1.0 reaches the 0.8
  // cutoff and gives 0.
  const Case cases[] = {
      {Rgba(4, 255, 255, 255, 0), 255},    // fully transparent
      {Rgba(4, 255, 255, 255, 255), 0},    // white content: black background
      {Rgba(4, 128, 128, 128, 255), 255},  // mid grey: white background
      {Rgba(4, 0, 0, 0, 255), 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageDecoder::ComputeCustomBackground(c.rgba.data(), 2, 2), c.background);
  }
}

TEST(ImageDecoderTest, BlendAndSplitChannels) {
  // Half-transparent: 0.5 * 255 + 0.5 * 0 rounds half to even where exact.
  const std::vector<uint8_t> rgba = {100, 0, 255, 51, 10, 20, 30, 255};
  uint8_t rgb[6];
  // Alpha 51 is 51 / 255 = 0.2. Over the background (0, 255, 0) the first pixel becomes 20, 204
  // and 51; the second has alpha 255 and keeps 10, 20, 30.
  ImageDecoder::ApplyCustomBackground(rgba.data(), 2, 1, 0, 255, 0, rgb);
  EXPECT_EQ(rgb[0], 20);                                      // 100 * 0.2
  EXPECT_EQ(rgb[1], static_cast<uint8_t>(std::nearbyint(255 * 0.8)));
  EXPECT_EQ(rgb[2], 51);
  EXPECT_EQ(rgb[3], 10);
  uint8_t plain[6];
  ImageDecoder::CopyRGBChannels(rgba.data(), 2, 1, plain);
  EXPECT_EQ(plain[2], 255);
  EXPECT_EQ(plain[5], 30);
  uint8_t alpha[2];
  bool opaque = true;
  ImageDecoder::CopyAlphaChannel(rgba.data(), 2, 1, alpha, &opaque);
  EXPECT_EQ(alpha[0], 51);
  EXPECT_FALSE(opaque);
  // Starting 4 bytes in skips the translucent first pixel. opaque is false from the call above, so
  // this also shows that the flag is set afresh.
  ImageDecoder::CopyAlphaChannel(rgba.data() + 4, 1, 1, alpha, &opaque);
  EXPECT_TRUE(opaque);
}

}  // namespace
}  // namespace image_codec
