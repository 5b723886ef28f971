// Decoding of encoded image bytes (any format the codec registry knows) for
// the feature front end.
//
//   image_base::RawImage raw;
//   if (!DecodeGrayOrRGB(bytes, &raw, /*max_resolution=*/20000000)) ...
#ifndef IMAGE_QUARRIN_IMAGE_CODEC_H_
#define IMAGE_QUARRIN_IMAGE_CODEC_H_

#include <string>

#include "image/base/rawimage.h"

namespace quarrin {
namespace image {

// True when the bytes decoded into at least one row and one column within
// max_resolution (>= 1) pixels.
bool DecodeGrayOrRGB(const std::string& bytes, image_base::RawImage* image, int max_resolution);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_CODEC_H_
