// 2x2 box downsampling of a float image, the step between pyramid octaves.
//
//   quarrin::image::HalfSizeImageFloat(level, &next_octave_base);
#ifndef IMAGE_QUARRIN_IMAGE_HALF_SIZE_IMAGE_FLOAT_H_
#define IMAGE_QUARRIN_IMAGE_HALF_SIZE_IMAGE_FLOAT_H_

#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace image {

// dst becomes floor(rows/2) x floor(cols/2), one plane, each sample the mean
// of a 2x2 block of src's plane 0; an odd last row or column is dropped. src
// must have at least two rows and two columns.
void HalfSizeImageFloat(const ImageBuffer<float>& src, ImageBuffer<float>* dst);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_HALF_SIZE_IMAGE_FLOAT_H_
