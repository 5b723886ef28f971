/*
 * Checks that the Frame factories view the caller's memory instead of copying it, and that format,
 * luma_only and plane sizes come out to match. Pointer comparisons show the sharing, and the RGB
 * test also writes through a frame and reads the image back. The buffers are declared before the
 * frames and outlive them, since a frame owns nothing.
 */
#include "vr/pelton/stitch/frame.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

TEST(FrameTest, YUV420PKeepsThreePlanes) {
  std::vector<uint8_t> y(64 * 32), u(32 * 16), v(32 * 16);
  const Frame frame = Frame::FromYUV420PViews(
      {Frame::Plane(y.data(), 64, 32), Frame::Plane(u.data(), 32, 16), Frame::Plane(v.data(), 32, 16)});
  EXPECT_EQ(frame.format, YUV420P);
  EXPECT_EQ(frame.luma_only, 0);
  EXPECT_EQ(frame.planes[0].ImageData(), y.data());
  EXPECT_EQ(frame.planes[1].ImageData(), u.data());
  EXPECT_EQ(frame.planes[2].ImageData(), v.data());
  EXPECT_EQ(frame.planes[2].Width(), 32);
  EXPECT_EQ(frame.planes[2].Height(), 16);
}

TEST(FrameTest, UYVYAndLumaOnlyDifferInFormatType) {
  // UYVY takes two bytes per pixel, so a 64×32 image needs a plane 128 wide.
  std::vector<uint8_t> packed(2 * 64 * 32);
  const Frame::Plane plane(packed.data(), 2 * 64, 32);
  const Frame uyvy = Frame::FromUYVYView(plane);
  const Frame luma = Frame::FromLUMA422View(plane);
  EXPECT_EQ(uyvy.format, UYVY422);
  EXPECT_EQ(luma.format, UYVY422);
  EXPECT_EQ(uyvy.luma_only, 0);
  EXPECT_EQ(luma.luma_only, 1);
  EXPECT_FALSE(uyvy.HasSameFormatType(luma));
  EXPECT_TRUE(luma.HasSameFormatType(Frame::FromLUMA422View(plane)));
  // Unused planes are empty.
  EXPECT_EQ(uyvy.planes[1].Width(), 0);
  EXPECT_EQ(uyvy.planes[2].ImageData(), nullptr);
}

TEST(FrameTest, RGBFrameViewsTheBufferItsRowsAndStride) {
  WImageBufferC<uint8_t, 3> buffer(10, 6);
  WImageViewC<uint8_t, 3> inner(&buffer, 2, 1, 5, 4);  // rows keep the buffer's stride
  const Frame frame = Frame::FromWImageBuffer(inner);
  EXPECT_EQ(frame.format, RGB);
  // Five pixels of three bytes make 15 one-byte columns.
  EXPECT_EQ(frame.planes[0].Width(), 15);
  EXPECT_EQ(frame.planes[0].Height(), 4);
  EXPECT_EQ(frame.planes[0].WidthStep(), buffer.WidthStep());
  EXPECT_EQ(frame.planes[0].ImageData(), inner.ImageData());
  // Writing through the frame writes the image.
  Frame copy = frame;
  // Byte 14 is channel 14 % 3 = 2 of pixel 14 / 3 = 4; copying the frame copies only the view.
  copy.planes[0].Row(3)[14] = 77;
  EXPECT_EQ(inner(4, 3)[2], 77);
}

}  // namespace
}  // namespace vr_pelton
