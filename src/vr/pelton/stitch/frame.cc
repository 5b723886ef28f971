/*
 * Builds Frames from image planes and tags each with its pixel format; packed formats fill only
 * planes[0].
 */
#include "vr/pelton/stitch/frame.h"

namespace vr_pelton {

Frame Frame::FromYUV420PViews(const std::array<Plane, 3>& views) {
  Frame frame;
  frame.format = YUV420P;
  frame.planes = views;
  return frame;
}

Frame Frame::FromUYVYView(const Plane& view) {
  Frame frame;
  frame.format = UYVY422;
  frame.planes[0] = view;
  return frame;
}

Frame Frame::FromLUMA422View(const Plane& view) {
  // The format stays UYVY422, so only luma_only tells the two apart.
  Frame frame = FromUYVYView(view);
  frame.luma_only = 1;
  return frame;
}

Frame Frame::FromWImageBuffer(WImageC<unsigned char, 3>& image) {
  Frame frame;
  frame.format = RGB;
  // Width counts bytes, not pixels: 640 pixels give 1920, and the row step may exceed that through
  // padding.
  frame.planes[0] = Plane(image.ImageData(), 3 * image.Width(), image.Height(), image.WidthStep());
  return frame;
}

}  // namespace vr_pelton
