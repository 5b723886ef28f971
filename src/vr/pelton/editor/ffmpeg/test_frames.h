// Test support: decoded-frame stand-ins of any planar format, filled with
// one value per plane, for processors that must keep a picture's levels.
#ifndef VR_PELTON_EDITOR_FFMPEG_TEST_FRAMES_H_
#define VR_PELTON_EDITOR_FFMPEG_TEST_FRAMES_H_

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {
namespace test {

// Every plane of a frame of `fmt` at one value: `y` in the first, the
// neutral middle in the chroma planes of YUV; bit depths above 8 take the
// value scaled to their depth.
inline void FillUniformFrame(AVDatagram* d, AVPixelFormat fmt, int w, int h, int y) {
  ASSERT_TRUE(d->AllocateFrameBuffer(fmt, w, h).ok());
  AVFrame* f = *d->GetFrame();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
  const int depth = desc->comp[0].depth;
  const bool rgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  for (int p = 0; p < av_pix_fmt_count_planes(fmt); ++p) {
    const int value = (p == 0 || rgb ? y : 128) << (depth - 8);
    const int pw = p == 0 ? w : AV_CEIL_RSHIFT(w, desc->log2_chroma_w);
    const int ph = p == 0 ? h : AV_CEIL_RSHIFT(h, desc->log2_chroma_h);
    for (int r = 0; r < ph; ++r) {
      uint8_t* row = f->data[p] + r * f->linesize[p];
      if (depth > 8) {
        for (int x = 0; x < pw; ++x) reinterpret_cast<uint16_t*>(row)[x] = value;
      } else {
        std::memset(row, value, rgb ? pw * 3 : pw);
      }
    }
  }
}

}  // namespace test
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_TEST_FRAMES_H_
