/*
 * Averages 2x2 blocks by pairing source rows 2i and 2i + 1 for each output row, with a simpler
 * loop for one-plane input.
 */
#include "image/quarrin/image/half_size_image_float.h"

#include "glog/logging.h"

namespace quarrin {
namespace image {

void HalfSizeImageFloat(const ImageBuffer<float>& src, ImageBuffer<float>* dst) {
  CHECK_GT(src.Rows(), 1);
  CHECK_GT(src.Cols(), 1);
  const int rows = src.Rows() / 2;
  const int cols = src.Cols() / 2;
  // Resize zeroes dst before src is read, so the two must be different buffers.
  dst->Resize(rows, cols, 1);
  const int planes = src.Planes();
  for (int i = 0; i < rows; ++i) {
    const float* a = src.Row(2 * i);
    const float* b = src.Row(2 * i + 1);
    float* o = dst->Row(i);
    if (planes == 1) {
      for (int j = 0; j < cols; ++j) {
        o[j] = 0.25f * (((a[2 * j] + a[2 * j + 1]) + b[2 * j]) + b[2 * j + 1]);
      }
    } else {
      for (int j = 0; j < cols; ++j) {
        // With 3 planes and j = 1, p0 = 6 and p1 = 9.
        const int p0 = 2 * j * planes, p1 = (2 * j + 1) * planes;
        o[j] = 0.25f * (((a[p0] + a[p1]) + b[p0]) + b[p1]);
      }
    }
  }
}

}  // namespace image
}  // namespace quarrin
