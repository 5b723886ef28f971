// Conversion of 8-bit images to one grey plane.
//
//   ImageBuffer<uint8_t> grey = quarrin::image::GrayscaleRGB(rgb);
#ifndef IMAGE_QUARRIN_IMAGE_GRAYSCALE_H_
#define IMAGE_QUARRIN_IMAGE_GRAYSCALE_H_

#include <cstdint>

#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace image {

// The truncated mean of a pixel's planes; a one-plane image is copied.
ImageBuffer<uint8_t> Grayscale(const ImageBuffer<uint8_t>& image);

// Luma of a three-plane image read as red, green, blue:
// 0.3 R + 0.59 G + 0.11 B in single precision, halves rounded away from zero.
ImageBuffer<uint8_t> GrayscaleRGB(const ImageBuffer<uint8_t>& image);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_GRAYSCALE_H_
