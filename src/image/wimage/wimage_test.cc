/*
 * Checks the image header arithmetic, the buffers that own their pixels and the views that do not.
 * The header tests pin down the size limit and the row stride, which is counted in bytes. The
 * buffer tests pin down when a resize keeps, replaces or refuses to touch the pixels. Views point
 * into a parent image or caller memory, so that storage has to outlive them. Broken preconditions
 * of views and copies end the process, hence the death tests that match the text of the failed
 * check.
 */
#include "image/wimage/wimage.h"

#include <vector>

#include "gtest/gtest.h"
#include "base/testing/log_capture.h"

namespace {

using testing_util::LogCapture;

TEST(WImageDataUtilTest, HeaderStrideAndLimits) {
  struct Case {
    int width, height, channels, depth;
    bool ok;
    int width_step;
  };
  // The stride is width x channels x bytes per sample: 10 pixels x 4 channels x 4 bytes is 160. In
  // the refused rows, 715827883 x 3 is 2147483649, above the largest 32-bit int, and 65536 x 65536
  // is 2^32, which would wrap to 0.
  const Case cases[] = {
      {0, 0, 3, 8, true, 0},
      {1000, 1, 3, 8, true, 3000},
      {10, 1, 4, 32, true, 160},
      {1, 2147483646, 1, 8, true, 1},
      {1, 2147483647, 1, 8, false, 0},        // stride x height one byte too many
      {715827883, 1, 3, 8, false, 0},         // stride alone too wide
      {65536, 65536, 1, 8, false, 0},         // product overflows 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels);
    // The sevens and the non-null pointer are markers: success has to overwrite them, including
    // resetting imageData to null, while a refusal has to leave width at 7.
    WImageData header{reinterpret_cast<uint8_t*>(1), 7, 7, 7, 7, 7};
    ASSERT_EQ(WImageDataUtil::InitImageHeader(c.width, c.height, c.channels, c.depth, &header),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(header.imageData, nullptr);
      EXPECT_EQ(header.width, c.width);
      EXPECT_EQ(header.height, c.height);
      EXPECT_EQ(header.nChannels, c.channels);
      EXPECT_EQ(header.depth, c.depth);
      EXPECT_EQ(header.widthStep, c.width_step);
    } else {
      EXPECT_EQ(header.width, 7);  // untouched
    }
  }
}

TEST(WImageDataUtilTest, NegativeSizeIsLogged) {
  LogCapture log;
  WImageData header{};
  EXPECT_FALSE(WImageDataUtil::InitImageHeader(-1, 5, 3, 8, &header));
  EXPECT_TRUE(log.Contains("Negative size: width: -1, height: 5, channels: 3", google::GLOG_ERROR));
}

TEST(WImageDataUtilTest, ZeroSizedAllocationHasPixels) {
  WImageBufferC<uint8_t, 1> image;
  // A 0x0 image is a valid request, distinct from an empty buffer, so it still gets a pixel
  // pointer.
  ASSERT_TRUE(image.TryAllocate(0, 0));
  EXPECT_NE(image.ImageData(), nullptr);
  EXPECT_EQ(image.WidthStep(), 0);
}

TEST(WImageDataUtilTest, ShrinkingKeepsPixelsGrowingReplacesThem) {
  WImageBufferC<uint8_t, 3> image(10, 10);
  uint8_t* pixels = image.ImageData();
  pixels[0] = 42;
  // The old array holds 10 x 10 x 3 = 300 bytes and the new size needs only 60, so the pointer
  // stays. The stride still drops from 30 to 15, so rows after the first start at other bytes than
  // before.
  image.Allocate(5, 4);
  EXPECT_EQ(image.ImageData(), pixels);
  EXPECT_EQ(image.ImageData()[0], 42);
  EXPECT_EQ(image.WidthStep(), 15);
  image.Allocate(20, 20);
  EXPECT_EQ(image.Width(), 20);
  EXPECT_EQ(image.WidthStep(), 60);
  // Byte 19 x 60 + 59 = 1199 is the last of the 1200 allocated.
  image.Row(19)[59] = 1;  // the whole new array is usable (ASan)
}

TEST(WImageDataUtilTest, RefusedResizeLeavesBufferAsItWas) {
  WImageBufferC<uint8_t, 1> image(4, 4);
  uint8_t* pixels = image.ImageData();
  // TryAllocate reports the refusal through its result, where Allocate would end the process, so
  // the old 4x4 image can be checked afterwards.
  EXPECT_FALSE(image.TryAllocate(1, 2147483647));
  ASSERT_FALSE(image.IsNull());
  EXPECT_EQ(image.ImageData(), pixels);
  EXPECT_EQ(image.Width(), 4);
  image.ReleaseImage();
  EXPECT_TRUE(image.IsNull());
  image.ReleaseImage();  // an empty buffer stays empty
  EXPECT_TRUE(image.IsNull());
}

TEST(WImageDataUtilTest, AllocateOfImpossibleSizeStopsTheProcess) {
  WImageData* header = nullptr;
  // The pattern is a regular expression, so the parentheses of the check's text are escaped.
  EXPECT_DEATH(WImageDataUtil::Allocate(1, 2147483647, 1, 8, &header),
               "Check failed: TryAllocate\\(width, height, nchannels, depth, image_ptr\\)");
}

TEST(WImageTest, SetDataChecksChannelsAndDepth) {
  // Each header breaks one rule only: this one has the right depth but one channel, the next has
  // three channels but 32-bit samples.
  WImageData gray{nullptr, 1, 1, 1, 1, 8};
  WImageData floats{nullptr, 1, 1, 3, 12, 32};
  WImageViewC<uint8_t, 3> view;
  EXPECT_DEATH(view.SetData(&gray), "image->nChannels == C");
  EXPECT_DEATH(view.SetData(&floats), "Depth\\(\\) == image->depth");
  view.SetData(nullptr);
  EXPECT_TRUE(view.IsNull());
}

TEST(WImageViewTest, SubRectangleSharesParentRows) {
  WImageBufferC<uint8_t, 3> parent(100, 50);
  WImageViewC<uint8_t, 3> view(&parent, 10, 20, 30, 30);
  // The arguments are column, row, width and height, so the view starts 20 rows down and 10 pixels
  // x 3 bytes = 30 bytes in.
  EXPECT_EQ(view.ImageData(), parent.ImageData() + 20 * parent.WidthStep() + 30);
  EXPECT_EQ(view.WidthStep(), parent.WidthStep());
  EXPECT_EQ(view.Width(), 30);
  EXPECT_EQ(view.Height(), 30);
  // Reaching exactly the right and bottom edges is allowed.
  WImageViewC<uint8_t, 3> corner(&parent, 70, 20, 30, 30);
  EXPECT_EQ(corner.Width(), 30);
  using View = WImageViewC<uint8_t, 3>;
  // One step past each edge: 71 + 30 is 101 in a width of 100, and 21 + 30 is 51 in a height of
  // 50.
  EXPECT_DEATH(View(&parent, 71, 20, 30, 30), "c \\+ width <= img->Width\\(\\)");
  EXPECT_DEATH(View(&parent, 0, 21, 30, 30), "r \\+ height <= img->Height\\(\\)");
  EXPECT_DEATH(View(&parent, -1, 0, 3, 3), "0 <= c");
  EXPECT_DEATH(View(&parent, 0, 0, -3, 3),
               "width >= 0 && height >= 0 Negative size: width: -3, height: 3, channels: 3");
}

// The column offset counts whole samples, so float views land on the right
// pixel too.
TEST(WImageViewTest, SubRectangleOfFloatImageOffsetsBySampleSize) {
  WImageBufferC<float, 3> parent(8, 4);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) parent(c, r)[0] = static_cast<float>(r * 100 + c);
  }
  WImageViewC<float, 3> view(&parent, 5, 2, 3, 2);
  // The view's origin is column 5, row 2 of the parent, hence 2 x 100 + 5. Its pixel (2, 1) is the
  // parent's (7, 3), hence 307.
  EXPECT_EQ(view(0, 0)[0], 205.0f);
  EXPECT_EQ(view(2, 1)[0], 307.0f);
  EXPECT_EQ(view.Header()->depth, 32);
}

TEST(WImageViewTest, CallerMemoryAndCopies) {
  std::vector<uint8_t> memory(4 * 10, 0);
  WImageViewC<uint8_t, 1> packed(memory.data(), 4, 10);
  EXPECT_EQ(packed.WidthStep(), 4);
  // Three pixels per row with a stride of 4 leave one padding byte at the end of each row. Set
  // must skip it, so byte 3 stays 0 and byte 4, the start of row 1, becomes 9.
  WImageViewC<uint8_t, 1> strided(memory.data(), 3, 10, 4);
  const uint8_t value = 9;
  strided.Set(&value);
  EXPECT_EQ(memory[3], 0);
  EXPECT_EQ(memory[4], 9);
  WImageViewC<uint8_t, 1> copy = strided;
  EXPECT_NE(copy.Header(), strided.Header());  // own header, same pixels
  EXPECT_EQ(copy.ImageData(), strided.ImageData());
  WImageViewC<uint8_t, 1> described;
  described.SetHeader(strided.Header());
  EXPECT_EQ(described.Width(), 3);
  EXPECT_DEATH(described.SetHeader(nullptr), "img != nullptr");
}

TEST(WImageBufferTest, CopyFromAndMove) {
  WImageBufferC<uint8_t, 3> a(5, 4);
  const uint8_t color[3] = {1, 2, 3};
  a.Set(color);
  WImageBufferC<uint8_t, 3> b(5, 4);
  b.SetZero();
  b.CopyFrom(a);
  // Column 4, row 3, channel 2 is the last sample of the image, so the copy reached the end.
  EXPECT_EQ(b(4, 3)[2], 3);
  std::vector<WImageBufferC<uint8_t, 3>> buffers;
  buffers.push_back(std::move(b));
  // Moving hands the pixels to the vector's element and leaves the source empty.
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(buffers[0](0, 0)[1], 2);
  WImageBufferC<uint8_t, 3> small(2, 2);
  // The destination is not resized to fit: a 2x2 buffer cannot take a 5x4 image.
  EXPECT_DEATH(small.CopyFrom(a), "Check failed");
}

}  // namespace
