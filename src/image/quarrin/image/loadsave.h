// Encoded bytes into an ImageBuffer: decode, then copy the tightly packed
// samples into the padded rows.
//
//   ImageBuffer<uint8_t> img;
//   if (LoadGrayOrRGBFromString(bytes, &img, max_pixels)) ...
#ifndef IMAGE_QUARRIN_IMAGE_LOADSAVE_H_
#define IMAGE_QUARRIN_IMAGE_LOADSAVE_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "glog/logging.h"
#include "image/base/rawimage.h"
#include "image/quarrin/image/buffer.h"
#include "image/quarrin/image/codec.h"

namespace quarrin {
namespace image {

// Planes = the decoded channel count. False when decoding fails.
template <typename T>
bool LoadGrayOrRGBFromString(const std::string& bytes, ImageBuffer<T>* image, int max_resolution);

template <>
inline bool LoadGrayOrRGBFromString<uint8_t>(const std::string& bytes, ImageBuffer<uint8_t>* image,
                                             int max_resolution) {
  CHECK(image);
  image_base::RawImage raw;
  if (!DecodeGrayOrRGB(bytes, &raw, max_resolution)) return false;
  const int rows = raw.height(), cols = raw.width(), planes = raw.channels();
  image->Resize(rows, cols, planes);
  for (int r = 0; r < rows; ++r) {
    std::memcpy(image->Row(r), raw.pixels() + static_cast<size_t>(r) * cols * planes,
                static_cast<size_t>(cols) * planes);
  }
  return true;
}

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_LOADSAVE_H_
