// The image formats the codec registry knows, and their names.
#ifndef IMAGE_CODEC_IMAGE_FORMAT_H_
#define IMAGE_CODEC_IMAGE_FORMAT_H_

#include <string>

namespace image_codec {

// The fixed underlying type makes every int a value of the type, so a number
// from outside the list can be held and answered (as unknown) without
// undefined behaviour.
enum FormatEnum : int {
  IMAGE_FORMAT_UNKNOWN = 0,
  IMAGE_FORMAT_JPG = 1,
  IMAGE_FORMAT_GIF = 2,
  IMAGE_FORMAT_PNG = 3,
  IMAGE_FORMAT_TIF = 4,
  IMAGE_FORMAT_BMP = 5,
  IMAGE_FORMAT_PPM = 6,
  IMAGE_FORMAT_SVG = 7,
  IMAGE_FORMAT_WEBP = 8,
  IMAGE_FORMAT_CRAW = 9,
  IMAGE_FORMAT_ICO = 10,
  IMAGE_FORMAT_HEIF = 11,
};

// Slots of the registry: one per FormatEnum value.
constexpr int kNumImageFormats = 12;

// "JPG", "PPM", ...; empty for IMAGE_FORMAT_UNKNOWN and values outside the
// enumeration.
std::string FormatToString(FormatEnum format);
// "image/jpeg", "image/x-portable-pixmap", ...; empty likewise.
std::string FormatToMimeType(FormatEnum format);

}  // namespace image_codec

#endif  // IMAGE_CODEC_IMAGE_FORMAT_H_
