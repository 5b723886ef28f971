/*
 * Names pixel formats and answers two questions about their layout. All three functions depend on
 * the numeric order of VideoPixelFormat: the name table is indexed by it and the planar test uses
 * ranges of it.
 */
#include "media/base/video_types.h"

#include "media/base/media_log.h"

namespace media {
namespace {

// One name per enumerator, in enumeration order. The size follows PIXEL_FORMAT_MAX, so a format
// added without a name here would leave a null entry.
const char* const kFormatNames[PIXEL_FORMAT_MAX + 1] = {
    "PIXEL_FORMAT_UNKNOWN",   "PIXEL_FORMAT_I420",      "PIXEL_FORMAT_YV12",
    "PIXEL_FORMAT_YV16",      "PIXEL_FORMAT_YV12A",     "PIXEL_FORMAT_YV24",
    "PIXEL_FORMAT_NV12",      "PIXEL_FORMAT_NV21",      "PIXEL_FORMAT_UYVY",
    "PIXEL_FORMAT_YUY2",      "PIXEL_FORMAT_ARGB",      "PIXEL_FORMAT_XRGB",
    "PIXEL_FORMAT_RGB24",     "PIXEL_FORMAT_RGB32",     "PIXEL_FORMAT_MJPEG",
    "PIXEL_FORMAT_MT21",      "PIXEL_FORMAT_YUV420P9",  "PIXEL_FORMAT_YUV420P10",
    "PIXEL_FORMAT_YUV422P9",  "PIXEL_FORMAT_YUV422P10", "PIXEL_FORMAT_YUV444P9",
    "PIXEL_FORMAT_YUV444P10",
};

}  // namespace

std::string VideoPixelFormatToString(VideoPixelFormat format) {
  if (format >= PIXEL_FORMAT_UNKNOWN && format <= PIXEL_FORMAT_MAX) {
    return kFormatNames[format];
  }
  MEDIA_NOTREACHED() << "Invalid VideoPixelFormat provided: " << static_cast<int>(format);
  return "";
}

// Accepts 1 to 7 and 15 to 21; the gap from UYVY (8) to MJPEG (14) holds the packed and compressed
// formats.
bool IsYuvPlanar(VideoPixelFormat format) {
  return (format >= PIXEL_FORMAT_I420 && format <= PIXEL_FORMAT_NV21) ||
         (format >= PIXEL_FORMAT_MT21 && format <= PIXEL_FORMAT_YUV444P10);
}

// Lists the formats with alpha, so PIXEL_FORMAT_UNKNOWN counts as opaque.
bool IsOpaque(VideoPixelFormat format) {
  if (format == PIXEL_FORMAT_YV12A || format == PIXEL_FORMAT_ARGB ||
      format == PIXEL_FORMAT_RGB32) {
    return false;
  }
  return format <= PIXEL_FORMAT_MAX;
}

}  // namespace media
