/*
 * Maps format numbers to names and MIME types through one table, answering an empty string for 0
 * and for numbers out of range.
 */
#include "image/codec/image_format.h"

namespace image_codec {
namespace {

struct FormatNames {
  const char* name;
  const char* mime_type;
};

// Rows follow the FormatEnum values, so PPM (6) is the seventh. A row left out would leave null
// pointers at the end, which std::string cannot take.
constexpr FormatNames kNames[kNumImageFormats] = {
    {"", ""},
    {"JPG", "image/jpeg"},
    {"GIF", "image/gif"},
    {"PNG", "image/png"},
    {"TIF", "image/tiff"},
    {"BMP", "image/bmp"},
    {"PPM", "image/x-portable-pixmap"},
    {"SVG", "image/svg+xml"},
    {"WEBP", "image/webp"},
    {"CRAW", "image/x-dcraw"},
    {"ICO", "image/x-icon"},
    {"HEIF", "image/heif"},
};

bool Known(FormatEnum format) { return format > 0 && format < kNumImageFormats; }

}  // namespace

std::string FormatToString(FormatEnum format) {
  return Known(format) ? kNames[format].name : "";
}

std::string FormatToMimeType(FormatEnum format) {
  return Known(format) ? kNames[format].mime_type : "";
}

}  // namespace image_codec
