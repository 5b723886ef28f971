// Halves an image by 2 x 2 box averaging (truncated mean). When a side is
// odd and the result has the rounded-up size, the last column or row is
// repeated; with the rounded-down size it is not read. Output pixels never
// overwrite input bytes still to be read, so `result` may share the input's
// buffer when both are packed (halving in place).
//
//   WImageViewC<uint8_t, 3> half(data, (w + 1) / 2, (h + 1) / 2);
//   vision::image::BoxHalfSizeNoAlloc(image, &half);
#ifndef VR_PELTON_EDITOR_PHOTOS_BOX_HALF_SIZE_H_
#define VR_PELTON_EDITOR_PHOTOS_BOX_HALF_SIZE_H_

#include <algorithm>

#include "glog/logging.h"
#include "image/wimage/wimage.h"

namespace vision {
namespace image {

template <typename T, int C>
void BoxHalfSizeNoAlloc(const WImageC<T, C>& image, WImageC<T, C>* result) {
  CHECK(result != nullptr);
  CHECK(!result->IsNull());
  CHECK((result->Width() == (image.Width() + 1) / 2) || (result->Width() == image.Width() / 2));
  CHECK(result->Height() == (image.Height() + 1) / 2 || (result->Height() == image.Height() / 2));
  CHECK_GT(image.Width(), 0);
  CHECK_GT(image.Height(), 0);
  CHECK_GT(result->Width(), 0);
  CHECK_GT(result->Height(), 0);
  const int last_x = image.Width() - 1;
  const int last_y = image.Height() - 1;
  for (int y = 0; y < result->Height(); ++y) {
    const T* row0 = image.Row(2 * y);
    const T* row1 = image.Row(std::min(2 * y + 1, last_y));
    T* out = result->Row(y);
    for (int x = 0; x < result->Width(); ++x) {
      const int x0 = 2 * x * C;
      const int x1 = std::min(2 * x + 1, last_x) * C;
      for (int c = 0; c < C; ++c) {
        const int sum = row0[x0 + c] + row0[x1 + c] + row1[x0 + c] + row1[x1 + c];
        out[x * C + c] = static_cast<T>(sum >> 2);
      }
    }
  }
}

}  // namespace image
}  // namespace vision

#endif  // VR_PELTON_EDITOR_PHOTOS_BOX_HALF_SIZE_H_
