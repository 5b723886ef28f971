// Video pixel formats of the media parsers and their properties.
#ifndef MEDIA_BASE_VIDEO_TYPES_H_
#define MEDIA_BASE_VIDEO_TYPES_H_

#include <cstdint>
#include <string>

namespace media {

enum VideoPixelFormat : int {
  PIXEL_FORMAT_UNKNOWN = 0,
  PIXEL_FORMAT_I420 = 1,
  PIXEL_FORMAT_YV12 = 2,
  PIXEL_FORMAT_YV16 = 3,
  PIXEL_FORMAT_YV12A = 4,
  PIXEL_FORMAT_YV24 = 5,
  PIXEL_FORMAT_NV12 = 6,
  PIXEL_FORMAT_NV21 = 7,
  PIXEL_FORMAT_UYVY = 8,
  PIXEL_FORMAT_YUY2 = 9,
  PIXEL_FORMAT_ARGB = 10,
  PIXEL_FORMAT_XRGB = 11,
  PIXEL_FORMAT_RGB24 = 12,
  PIXEL_FORMAT_RGB32 = 13,
  PIXEL_FORMAT_MJPEG = 14,
  PIXEL_FORMAT_MT21 = 15,
  PIXEL_FORMAT_YUV420P9 = 16,
  PIXEL_FORMAT_YUV420P10 = 17,
  PIXEL_FORMAT_YUV422P9 = 18,
  PIXEL_FORMAT_YUV422P10 = 19,
  PIXEL_FORMAT_YUV444P9 = 20,
  PIXEL_FORMAT_YUV444P10 = 21,
  PIXEL_FORMAT_MAX = PIXEL_FORMAT_YUV444P10,
};

// A colour-space code carried through decoder configurations unchanged.
using ColorSpace = int32_t;

// The enumerator's name; a value outside the enumeration is a programming error.
std::string VideoPixelFormatToString(VideoPixelFormat format);
// Whether the format stores Y, U and V in separate planes. Any value accepted.
bool IsYuvPlanar(VideoPixelFormat format);
// Whether the format has no alpha channel. Any value accepted.
bool IsOpaque(VideoPixelFormat format);

}  // namespace media

#endif  // MEDIA_BASE_VIDEO_TYPES_H_
