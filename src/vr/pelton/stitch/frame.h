// One image frame as the stitchers read and write it: up to three 8-bit
// planes over memory that someone else owns (a decoded video frame, one half
// of a stereo frame, a stitcher's output buffer).
//
//   Frame in = Frame::FromYUV420PViews({y, u, v});
//   Frame out = Frame::FromWImageBuffer(rgb);
//   if (!in.HasSameFormatType(out)) ...
//
// A frame is copied by value and valid as long as the memory it views.
#ifndef VR_PELTON_STITCH_FRAME_H_
#define VR_PELTON_STITCH_FRAME_H_

#include <array>
#include <cstdint>

#include "image/wimage/wimage.h"

namespace vr_pelton {

enum FrameFormat : int32_t {
  // Plane 0 luma W×H; planes 1 and 2 the U and V chroma, each W/2×H/2.
  YUV420P = 0,
  // Plane 0 only: packed 4:2:2, bytes U, Y0, V, Y1 per pair of pixels; the
  // plane is 2×W bytes wide.
  UYVY422 = 1,
  // Plane 0 only: three bytes per pixel; the plane is 3×W bytes wide.
  RGB = 2,
};

struct Frame {
  using Plane = WImageViewC<unsigned char, 1>;

  FrameFormat format = YUV420P;
  // 1: only the luma of the frame is read or written (a UYVY422 frame made
  // by FromLUMA422View).
  int32_t luma_only = 0;
  // Planes the format does not use are empty views.
  std::array<Plane, 3> planes;

  // Both format and luma_only equal.
  bool HasSameFormatType(const Frame& other) const {
    return format == other.format && luma_only == other.luma_only;
  }

  static Frame FromYUV420PViews(const std::array<Plane, 3>& views);
  static Frame FromUYVYView(const Plane& view);
  static Frame FromLUMA422View(const Plane& view);
  // An RGB frame over the image's pixels (a one-channel view 3×width wide
  // with the image's row stride). The frame writes into `image` when it is
  // a stitcher's output.
  static Frame FromWImageBuffer(WImageC<unsigned char, 3>& image);
};

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_FRAME_H_
