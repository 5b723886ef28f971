// Separable filtering with replicated borders and the sampled Gaussian kernel
// that the scale pyramid blurs with.
//
//   std::vector<float> k = quarrin::image::GaussKernel(1.6, 0.99);   // 9 taps
//   quarrin::image::FilterSeparable(k.size(), k.data(), &image);
//
// Each output sample is sum_t kernel[t] * in[i - R + t], accumulated in single
// precision in increasing t; the vectorised loops keep exactly that order, so
// results do not depend on the machine's vector width.
#ifndef IMAGE_QUARRIN_IMAGE_FILTER_H_
#define IMAGE_QUARRIN_IMAGE_FILTER_H_

#include <vector>

#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace image {

// The unit-sum Gaussian of standard deviation `std_dev` (> 0), sampled at
// integer offsets: 2R + 1 taps, R the smallest radius whose unnormalised
// sampled mass reaches `cut_off` (in (0, 1)). A narrow Gaussian gives {1}.
std::vector<float> GaussKernel(double std_dev, double cut_off);

// Filters a one-plane image in place along rows, then along columns. `n` must
// be odd; the image must be non-empty.
void FilterSeparable(int n, const float* kernel, ImageBuffer<float>* image);

// The same result written into dst (resized to src's shape; its padding is
// left as it was), without copying src first.
void FilterSeparable(int n, const float* kernel, const ImageBuffer<float>& src, ImageBuffer<float>* dst);

// Filters `rows` lines of `cols` samples in place; line i starts at
// image + i * row_stride and its samples lie col_stride apart.
void FilterRows(int n, const float* kernel, int rows, int row_stride, int cols, int col_stride,
                float* image);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_FILTER_H_
