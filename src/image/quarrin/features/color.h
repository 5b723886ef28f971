// Records the image colour under each detection in its descriptor's argb.
//
//   SetColors(rgb, rows, row_stride, cols, 3, 3, 1, &features);
#ifndef IMAGE_QUARRIN_FEATURES_COLOR_H_
#define IMAGE_QUARRIN_FEATURES_COLOR_H_

#include <cstdint>

#include "image/quarrin/features/local_affine.pb.h"

namespace quarrin {
namespace features {

// Pixel (r, c) starts at data + r * row_stride + c * col_stride, its channels
// channel_stride apart. argb = 0xFF, then channels 0, 1, 2 (one channel: the
// grey value three times); with two channels (grey and alpha) the first is
// the grey value, with more than three the first three count. A detection
// whose pixel lies outside the image (or that has no position) gets its argb
// cleared.
void SetColors(const uint8_t* data, int rows, int row_stride, int cols, int col_stride, int depth,
               int channel_stride, FeatureSet* features);

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_COLOR_H_
