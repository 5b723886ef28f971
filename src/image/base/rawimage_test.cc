/*
 * Checks the image classes through their public interface, comparing raw byte positions as well as
 * accessor results so that the packed layout itself is pinned down. Calls that end in a failed
 * CHECK or LOG(FATAL) run as death tests, matched on their message. Recoverable errors are checked
 * by their return value, often together with the text that LogCapture collected. Ownership is
 * tested by comparing pointers before and after a handover.
 */
#include "image/base/rawimage.h"

#include <string>

#include "gtest/gtest.h"
#include "base/testing/log_capture.h"

namespace image_base {
namespace {

using testing_util::LogCapture;

TEST(SimpleImageTest, ColorspaceChannels) {
  struct Case {
    SimpleImage::Colorspace colorspace;
    int channels;
  };
  const Case cases[] = {{SimpleImage::COLORSPACE_NONE, 0},      {SimpleImage::COLORSPACE_GRAY, 1},
                        {SimpleImage::COLORSPACE_GRAY_ALPHA, 2}, {SimpleImage::COLORSPACE_RGB, 3},
                        {SimpleImage::COLORSPACE_RGBA, 4},      {SimpleImage::COLORSPACE_ALT3, 3},
                        {SimpleImage::COLORSPACE_ALT4, 4}};
  for (const Case& c : cases) EXPECT_EQ(SimpleImage::NumberOfChannels(c.colorspace), c.channels);
  EXPECT_EQ(SimpleImage::ColorspaceFromChannels(3), SimpleImage::COLORSPACE_RGB);
  // 5 is a valid enumerator, COLORSPACE_ALT3, but not a valid channel count.
  EXPECT_DEATH(SimpleImage::ColorspaceFromChannels(5), "Invalid number of channels: 5");
  // 7 is COLORSPACE_NUM_ENUMERATION_VALUES, the first value past the real colourspaces.
  EXPECT_DEATH(SimpleImage::NumberOfChannels(static_cast<SimpleImage::Colorspace>(7)),
               "Invalid colorspace value: 7");
}

TEST(RawImageTest, ResizeZeroesAndKeepsOnSameShape) {
  RawImage image;
  EXPECT_FALSE(image.IsValid());
  ASSERT_TRUE(image.Resize(4, 3, SimpleImage::COLORSPACE_RGB));
  EXPECT_EQ(image.NumBytes(), 36);
  for (int i = 0; i < 36; ++i) ASSERT_EQ(image.pixels()[i], 0);
  // Marks the last byte: 3 * (3 + 2 * 4) + 2 = 35. It must survive the Resize to the same shape.
  image.SetValue(3, 2, 2, 77);
  ASSERT_TRUE(image.Resize(4, 3, SimpleImage::COLORSPACE_RGB));
  EXPECT_EQ(image.GetValue(3, 2, 2), 77);
  // 3 x 4 also needs 36 bytes, and (2, 3, 2) is again byte 35. Reading 0 there shows that a
  // changed shape gives fresh pixels even when the byte count is equal.
  ASSERT_TRUE(image.Resize(3, 4, SimpleImage::COLORSPACE_RGB));
  EXPECT_EQ(image.GetValue(2, 3, 2), 0);
  EXPECT_DEATH(image.Resize(0, 4, SimpleImage::COLORSPACE_RGB), "Width must be positive.");
  EXPECT_DEATH(image.Resize(4, 4, SimpleImage::COLORSPACE_NONE), "Invalid colorspace.");
}

TEST(RawImageTest, PixelAccessAndBounds) {
  RawImage image;
  ASSERT_TRUE(image.Resize(2, 2, SimpleImage::COLORSPACE_RGB));
  const uint8_t color[3] = {1, 2, 3};
  image.SetPixel(1, 0, 3, color);
  EXPECT_EQ(image.pixels()[3 * 1 + 2], 3);  // packed: channels * (x + y * width) + c
  uint8_t out[3];
  image.GetPixel(1, 0, 3, out);
  EXPECT_EQ(out[1], 2);
  // Unchecked, this would write byte 3 * (0 + 1 * 2) + 3 = 9, the first sample of pixel (1, 1),
  // which is why byte 9 is inspected below.
  image.SetValue(0, 1, 3, 9);  // channel == channels(): ignored
  EXPECT_EQ(image.pixels()[6 + 0], 0);
  EXPECT_EQ(image.pixels()[9], 0);
  EXPECT_FALSE(image.CheckBoundsXY(2, 0));
  EXPECT_FALSE(image.SetAllValuesInChannel(3, 1));
  EXPECT_TRUE(image.SetAllValuesInChannel(1, 200));
  EXPECT_EQ(image.GetValue(0, 1, 1), 200);
  // The expected text is a regular expression, so the parentheses of width() are escaped.
  EXPECT_DEATH(image.GetValue(2, 0, 0), "x < width\\(\\)");
  EXPECT_DEATH(image.GetValue(0, 0, 3), "Bounds check failed.");
  EXPECT_DEATH(image.SetPixel(0, 0, 4, out), "Size mismatch.");
}

TEST(RawImageTest, CopyChannelAndEquals) {
  RawImage a, b;
  ASSERT_TRUE(a.Resize(2, 1, SimpleImage::COLORSPACE_GRAY));
  ASSERT_TRUE(b.Resize(2, 1, SimpleImage::COLORSPACE_GRAY));
  a.SetValue(0, 0, 0, 1);
  a.SetValue(1, 0, 0, 2);
  b.SetValue(0, 0, 0, 1);
  b.SetValue(1, 0, 0, 3);
  // Equals lists the differing samples only at verbosity 2. The old level is restored so that
  // later tests are not affected.
  const int old_v = FLAGS_v;
  FLAGS_v = 2;
  {
    LogCapture log;
    EXPECT_FALSE(a.Equals(b));
    EXPECT_TRUE(log.Contains("Differing elements (x,y,channel: lhs, rhs): (1,0,0: 2, 3) "));
  }
  FLAGS_v = old_v;
  EXPECT_TRUE(b.CopyChannelFrom(a, 0));
  EXPECT_TRUE(a.Equals(b));
  RawImage rgb;
  ASSERT_TRUE(rgb.Resize(2, 1, SimpleImage::COLORSPACE_RGB));
  // Gray and RGB images can exchange channels as long as width and height agree.
  EXPECT_TRUE(rgb.CopyChannelFromTo(a, 0, 2));
  EXPECT_EQ(rgb.GetValue(1, 0, 2), 2);
  RawImage other_size;
  // 1 x 2 has as many pixels as 2 x 1 but is still refused, because width and height are compared
  // separately.
  ASSERT_TRUE(other_size.Resize(1, 2, SimpleImage::COLORSPACE_GRAY));
  LogCapture log;
  EXPECT_FALSE(other_size.CopyChannelFrom(a, 0));
  EXPECT_TRUE(log.Contains("Image sizes don't match.", google::GLOG_ERROR));
  EXPECT_EQ(a.DebugString(true), "Width: 2, height: 1, colorspace: 1; pixel values: 1 2 ");
}

TEST(RawImageTest, SetAndRelease) {
  RawImage image;
  {
    LogCapture log;
    // Set takes ownership even when it fails, so the test must not free this array itself.
    EXPECT_FALSE(image.Set(0, 5, SimpleImage::COLORSPACE_GRAY, new uint8_t[5]));  // freed (ASan)
    EXPECT_TRUE(log.Contains("Zero size but non-nullptr pixel data.", google::GLOG_ERROR));
  }
  EXPECT_TRUE(image.Set(0, 5, SimpleImage::COLORSPACE_GRAY, nullptr));
  EXPECT_FALSE(image.IsValid());
  EXPECT_FALSE(image.Set(-1, 5, SimpleImage::COLORSPACE_GRAY, new uint8_t[5]));
  uint8_t* pixels = new uint8_t[6]();
  ASSERT_TRUE(image.Set(3, 2, SimpleImage::COLORSPACE_GRAY, pixels));
  EXPECT_TRUE(image.IsValid());
  // Getting the same pointer back shows that neither Set nor Release copies; the test owns the
  // array again and deletes it at the end.
  EXPECT_EQ(image.Release(), pixels);
  EXPECT_FALSE(image.IsValid());
  EXPECT_EQ(image.width(), 0);
  delete[] pixels;
}

TEST(RawImageTest, SetFromImageMovesOrCopies) {
  RawImage source;
  ASSERT_TRUE(source.Resize(2, 2, SimpleImage::COLORSPACE_RGBA));
  source.SetValue(1, 1, 3, 5);
  // Saved before the move, because the source's own pointer is null afterwards.
  const uint8_t* array = source.pixels();
  RawImage target;
  target.SetFromImage(&source);
  EXPECT_EQ(target.pixels(), array);  // moved, not copied
  EXPECT_EQ(target.GetValue(1, 1, 3), 5);
  EXPECT_FALSE(source.IsValid());

  // A different concrete type forces the copying path, which also has to reshape the target from 2
  // x 2 RGBA to 2 x 1 gray.
  RawImageString string_source;
  ASSERT_TRUE(string_source.Resize(2, 1, SimpleImage::COLORSPACE_GRAY));
  string_source.SetValue(1, 0, 0, 8);
  target.SetFromImage(&string_source);
  EXPECT_EQ(target.GetValue(1, 0, 0), 8);
  EXPECT_EQ(target.colorspace(), SimpleImage::COLORSPACE_GRAY);
  EXPECT_FALSE(string_source.IsValid());
  EXPECT_DEATH(target.SetFromImage(&target), "Can't set the image to this.");
}

TEST(RawImageStringTest, SwapInAndOut) {
  RawImageString image;
  std::string bytes = "abcde";
  {
    LogCapture log;
    // Two gray pixels need 2 bytes, not 5. The colourspace check below shows that the early
    // assignment in SwapIn was undone.
    EXPECT_FALSE(image.SwapIn(&bytes, 2, 1, SimpleImage::COLORSPACE_GRAY));
    EXPECT_TRUE(log.Contains("Buffer size doesn't match image dimensions.", google::GLOG_ERROR));
  }
  EXPECT_EQ(image.colorspace(), SimpleImage::COLORSPACE_NONE);
  bytes = "abcdef";
  ASSERT_TRUE(image.SwapIn(&bytes, 2, 1, SimpleImage::COLORSPACE_RGB));
  // The image was empty, so the swap leaves an empty string behind.
  EXPECT_TRUE(bytes.empty());
  // Pixel 1 starts at byte 3 of "abcdef", which is 'd'; its channel 2 is byte 5, 'f'.
  EXPECT_EQ(image.GetValue(1, 0, 0), 'd');
  RawImageString copy;
  copy.SetFromImage(&image);
  EXPECT_EQ(copy.GetValue(1, 0, 2), 'f');
  EXPECT_FALSE(image.IsValid());
  std::string out;
  int w = 0, h = 0;
  SimpleImage::Colorspace cs;
  copy.SwapOut(&out, &w, &h, &cs);
  EXPECT_EQ(out, "abcdef");
  EXPECT_EQ(w, 2);
  EXPECT_EQ(cs, SimpleImage::COLORSPACE_RGB);
  EXPECT_EQ(copy.pixels(), nullptr);
  LogCapture log;
  // The same zero width would stop the process in RawImage; here it is only logged and refused.
  EXPECT_FALSE(copy.Resize(0, 1, SimpleImage::COLORSPACE_RGB));
  EXPECT_TRUE(log.Contains("Invalid image dimensions or colorspace.", google::GLOG_ERROR));
}

TEST(ResizeableImageTest, CopyFromInvalidSourceClears) {
  RawImage image;
  ASSERT_TRUE(image.Resize(1, 1, SimpleImage::COLORSPACE_GRAY));
  // A view without pixels serves as the invalid source. CopyFrom reports success and empties the
  // target instead of failing.
  SimpleImageView empty(nullptr, 0, 0, SimpleImage::COLORSPACE_NONE);
  EXPECT_TRUE(image.CopyFrom(empty));
  EXPECT_EQ(image.width(), 0);
  uint8_t pixels[3] = {4, 5, 6};
  SimpleImageView view(pixels, 1, 1, SimpleImage::COLORSPACE_RGB);
  EXPECT_TRUE(image.CopyFrom(view));
  EXPECT_EQ(image.GetValue(0, 0, 2), 6);
  // Copying an image onto itself succeeds without touching it.
  EXPECT_TRUE(image.CopyFrom(image));
}

}  // namespace
}  // namespace image_base
