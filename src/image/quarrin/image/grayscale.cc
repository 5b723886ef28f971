/*
 * Reduces interleaved 8-bit pixels to a single plane, by an integer mean for any plane count or by
 * fixed weights for exactly three. Both conversions walk row pointers over the real columns.
 */
#include "image/quarrin/image/grayscale.h"

#include <cmath>

#include "glog/logging.h"

namespace quarrin {
namespace image {

ImageBuffer<uint8_t> Grayscale(const ImageBuffer<uint8_t>& image) {
  const int planes = image.Planes();
  if (planes == 1) return image;
  ImageBuffer<uint8_t> out(image.Rows(), image.Cols(), 1);
  // Zero planes would make the division below divide by zero, so the zero-filled plane is
  // returned.
  if (planes == 0) return out;
  for (int r = 0; r < image.Rows(); ++r) {
    const uint8_t* in = image.Row(r);
    uint8_t* o = out.Row(r);
    for (int c = 0; c < image.Cols(); ++c) {
      int sum = 0;
      for (int p = 0; p < planes; ++p) sum += in[c * planes + p];
      o[c] = static_cast<uint8_t>(sum / planes);
    }
  }
  return out;
}

ImageBuffer<uint8_t> GrayscaleRGB(const ImageBuffer<uint8_t>& image) {
  CHECK_EQ(image.Planes(), 3);
  ImageBuffer<uint8_t> out(image.Rows(), image.Cols(), 1);
  for (int r = 0; r < image.Rows(); ++r) {
    const uint8_t* in = image.Row(r);
    uint8_t* o = out.Row(r);
    for (int c = 0; c < image.Cols(); ++c) {
      // Blue 255 gives 28.05 and is stored as 28; red 255 gives 76.5 and is stored as 77.
      const float val = (0.3f * in[3 * c] + 0.59f * in[3 * c + 1]) + 0.11f * in[3 * c + 2];
      // The weights sum to 1, so the value stays within [0, 255].
      o[c] = static_cast<uint8_t>(std::round(val));
    }
  }
  return out;
}

}  // namespace image
}  // namespace quarrin
