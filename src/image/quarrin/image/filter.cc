#include "image/quarrin/image/filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "glog/logging.h"

namespace quarrin {
namespace image {

std::vector<float> GaussKernel(double std_dev, double cut_off) {
  CHECK_GT(std_dev, 0.0);
  CHECK_GT(cut_off, 0.0);
  CHECK_LT(cut_off, 1.0);
  const double g0 = 1.0 / (2.5066282746310002 * std_dev);
  const double denom = 2.0 * std_dev * std_dev;
  double sum = g0;
  int radius = 0;
  while (cut_off > sum) {
    ++radius;
    sum += 2.0 * g0 * std::exp(-static_cast<double>(radius) * radius / denom);
  }
  std::vector<float> kernel(2 * radius + 1);
  kernel[radius] = static_cast<float>(g0 / sum);
  for (int i = 1; i <= radius; ++i) {
    const float v = static_cast<float>(g0 * std::exp(-static_cast<double>(i) * i / denom) / sum);
    kernel[radius + i] = v;
    kernel[radius - i] = v;
  }
  return kernel;
}

namespace {

// The separable passes also get an AVX2 build, picked at run time. AVX2
// alone (no FMA) keeps every product and sum rounded as in the baseline
// build, so both give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define LATHE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LATHE_VECTOR_CLONES
#endif

// out[i] = sum_t kernel[t] * line[i + t] for i < count, t in increasing order.
// The loop over i is innermost so that it vectorises; each out[i] still sees
// its terms in the scalar order.
inline void Correlate(int n, const float* kernel, const float* line, int count, float* out) {
  for (int i = 0; i < count; ++i) out[i] = kernel[0] * line[i];
  for (int t = 1; t < n; ++t) {
    const float k = kernel[t];
    const float* src = line + t;
    for (int i = 0; i < count; ++i) out[i] += k * src[i];
  }
}

// Column pass over a whole one-plane image: the same sums as FilterRows over
// the columns, computed a row at a time so that each step runs along
// contiguous memory. Rows above the current one are already overwritten, so
// their original values are kept in a ring of radius + 1 saved rows.
LATHE_VECTOR_CLONES void FilterColumns(int n, const float* kernel, ImageBuffer<float>* image) {
  const int radius = n / 2;
  const int rows = image->Rows();
  const int cols = image->Cols();
  const int slots = radius + 1;
  std::vector<float> saved(static_cast<size_t>(slots) * cols);
  std::vector<float> acc(cols);
  for (int r = 0; r < rows; ++r) {
    std::memcpy(&saved[static_cast<size_t>(r % slots) * cols], image->Row(r), cols * sizeof(float));
    auto src = [&](int t) -> const float* {
      const int rr = std::clamp(r - radius + t, 0, rows - 1);
      return rr < r ? &saved[static_cast<size_t>(rr % slots) * cols] : image->Row(rr);
    };
    const float* s0 = src(0);
    const float k0 = kernel[0];
    for (int c = 0; c < cols; ++c) acc[c] = k0 * s0[c];
    for (int t = 1; t < n; ++t) {
      const float* s = src(t);
      const float k = kernel[t];
      for (int c = 0; c < cols; ++c) acc[c] += k * s[c];
    }
    std::memcpy(image->Row(r), acc.data(), cols * sizeof(float));
  }
}

// Row pass from src into dst (same shape, one plane).
LATHE_VECTOR_CLONES void FilterRowsInto(int n, const float* kernel, const ImageBuffer<float>& src, ImageBuffer<float>* dst) {
  const int radius = n / 2;
  const int cols = src.Cols();
  std::vector<float> scratch(cols + 2 * radius);
  for (int r = 0; r < src.Rows(); ++r) {
    const float* line = src.Row(r);
    std::fill(scratch.begin(), scratch.begin() + radius, line[0]);
    std::memcpy(scratch.data() + radius, line, cols * sizeof(float));
    std::fill(scratch.begin() + radius + cols, scratch.end(), line[cols - 1]);
    Correlate(n, kernel, scratch.data(), cols, dst->Row(r));
  }
}

}  // namespace

void FilterRows(int n, const float* kernel, int rows, int row_stride, int cols, int col_stride,
                float* image) {
  CHECK(n % 2 == 1) << "Filter size should be odd and > 0.";
  CHECK(kernel);
  CHECK(image);
  CHECK_GT(rows, 0);
  CHECK_GT(cols, 0);
  const int radius = n / 2;
  std::vector<float> scratch(cols + 2 * radius);
  std::vector<float> out(cols);
  for (int r = 0; r < rows; ++r) {
    float* line = image + static_cast<ptrdiff_t>(r) * row_stride;
    std::fill(scratch.begin(), scratch.begin() + radius, line[0]);
    for (int c = 0; c < cols; ++c) scratch[radius + c] = line[static_cast<ptrdiff_t>(c) * col_stride];
    std::fill(scratch.begin() + radius + cols, scratch.end(),
              line[static_cast<ptrdiff_t>(cols - 1) * col_stride]);
    Correlate(n, kernel, scratch.data(), cols, out.data());
    for (int c = 0; c < cols; ++c) line[static_cast<ptrdiff_t>(c) * col_stride] = out[c];
  }
}

void FilterSeparable(int n, const float* kernel, ImageBuffer<float>* image) {
  CHECK_GT(image->Rows(), 0);
  CHECK_GT(image->Cols(), 0);
  CHECK_EQ(image->Depth(), 1);
  FilterRows(n, kernel, image->Rows(), static_cast<int>(image->RowStride()), image->Cols(),
             image->Planes(), image->data());
  FilterColumns(n, kernel, image);
}

void FilterSeparable(int n, const float* kernel, const ImageBuffer<float>& src, ImageBuffer<float>* dst) {
  CHECK(n % 2 == 1) << "Filter size should be odd and > 0.";
  CHECK(kernel);
  CHECK_GT(src.Rows(), 0);
  CHECK_GT(src.Cols(), 0);
  CHECK_EQ(src.Depth(), 1);
  CHECK_NE(&src, dst);
  if (dst->Rows() != src.Rows() || dst->Cols() != src.Cols() || dst->Depth() != 1) {
    dst->Resize(src.Rows(), src.Cols(), 1);
  }
  FilterRowsInto(n, kernel, src, dst);
  FilterColumns(n, kernel, dst);
}

}  // namespace image
}  // namespace quarrin
