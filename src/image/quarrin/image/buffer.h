// The image type of the feature library: a typed sample array whose rows are
// padded to a multiple of 8 pixels, so filters can run whole vector blocks
// without a scalar tail. Planes (channels) of a pixel are adjacent.
//
//   quarrin::image::ImageBuffer<float> img(rows, cols, 1);   // all zero
//   img(r, c) = 1.0f;
//   float* row = img.Row(r);   // cols samples, then padding
//
// A buffer owns its samples and copies them on copy. Not locked: one writer
// at a time.
#ifndef IMAGE_QUARRIN_IMAGE_BUFFER_H_
#define IMAGE_QUARRIN_IMAGE_BUFFER_H_

#include <cstddef>
#include <vector>

#include "glog/logging.h"
#include "image/quarrin/image/sample_allocator.h"

namespace quarrin {
namespace image {

template <typename T>
class ImageBuffer {
 public:
  ImageBuffer() = default;
  // Zero-filled. Negative sizes are a programming error.
  ImageBuffer(int rows, int cols, int planes) { Resize(rows, cols, planes); }

  // Resizes to the given shape; every sample becomes zero.
  void Resize(int rows, int cols, int planes) {
    CHECK_GE(rows, 0);
    CHECK_GE(cols, 0);
    CHECK_GE(planes, 0);
    rows_ = rows;
    cols_ = cols;
    planes_ = planes;
    data_.assign(static_cast<size_t>(rows) * planes * PaddedCols(cols), T());
  }

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  int Depth() const { return planes_; }
  int Planes() const { return planes_; }
  // Columns including the padding: cols rounded up to a multiple of 8.
  int PaddedCols() const { return PaddedCols(cols_); }
  // Samples from one row to the next.
  size_t RowStride() const { return static_cast<size_t>(PaddedCols()) * planes_; }

  T* Row(int r) { return data_.data() + r * RowStride(); }
  const T* Row(int r) const { return data_.data() + r * RowStride(); }
  T& operator()(int r, int c, int p = 0) { return data_[Index(r, c, p)]; }
  const T& operator()(int r, int c, int p = 0) const { return data_[Index(r, c, p)]; }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  using Samples = std::vector<T, SampleAllocator<T>>;
  Samples& samples() { return data_; }
  const Samples& samples() const { return data_; }

  static int PaddedCols(int cols) { return (cols + 7) / 8 * 8; }

 private:
  size_t Index(int r, int c, int p) const {
    return (static_cast<size_t>(r) * PaddedCols() + c) * planes_ + p;
  }

  int rows_ = 0;
  int cols_ = 0;
  int planes_ = 0;
  std::vector<T, SampleAllocator<T>> data_;
};

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_BUFFER_H_
