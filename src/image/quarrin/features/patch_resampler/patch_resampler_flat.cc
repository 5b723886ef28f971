/*
 * Resamples a float image under an affine frame by pushing pixels forward onto the grid and
 * normalising by the weight gathered, then differences the result. The setters fill image_, which
 * the const sampling methods only read, so an image must be loaded first. GetRegion inverts the
 * frame, limits the scan with FindIntegerBoundingBoxForPatch and fills the target;
 * GetRegionDerivatives calls it with a slightly larger frame and grid. Image coordinates put the
 * centre of the pixel in row r, column c at (c + 0.5, r + 0.5).
 */
#include "image/quarrin/features/patch_resampler/patch_resampler_flat.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "glog/logging.h"

namespace quarrin {
namespace features {

namespace patch_resampler_flat_internal {

void WarpPointFromDisk(const AffineFrame& f, float u, float v, float* x, float* y) {
  *x = f.x + f.a11 * u + f.a12 * v;
  *y = f.y + f.a21 * u + f.a22 * v;
}

// Maps canonical -1..1 onto 0..size-1: with size 31, half is 15, so canonical 0 lands on sample
// 15. GetRegion does the same arithmetic inline.
void WarpPointToGrid(const AffineFrame& f, float x, float y, int size, float* gx, float* gy) {
  const float half = (size - 1) / 2.0f;
  *gx = (f.a11 * x + f.a12 * y + f.x + 1) * half;
  *gy = (f.a21 * x + f.a22 * y + f.y + 1) * half;
}

void WarpPointFromGrid(const AffineFrame& f, float gx, float gy, int size, float* x, float* y) {
  // Needs a size of at least 2. With size 5 the step is 0.5, so grid 0 maps to -1 and grid 4 to 1.
  const float step = 2.0f / (size - 1);
  WarpPointFromDisk(f, gx * step - 1, gy * step - 1, x, y);
}

}  // namespace patch_resampler_flat_internal

void PatchResamplerFlat::SetImage(const image::ImageBuffer<uint8_t>& image) {
  image_.Resize(image.Rows(), image.Cols(), 1);
  const int planes = image.Planes();
  for (int r = 0; r < image.Rows(); ++r) {
    const uint8_t* in = image.Row(r);
    float* out = image_.Row(r);
    for (int c = 0; c < image.Cols(); ++c) out[c] = in[c * planes];
  }
}

void PatchResamplerFlat::SetImage(const image::ImageBuffer<float>& image) { image_ = image; }

// Resize runs before src is read, so src must not be this object's own image_. A block of 1, 3
// over 5, 7 gives the row means 2 and 6, then 4.
void PatchResamplerFlat::SetImageSubsample2(const image::ImageBuffer<float>& src) {
  const int w_out = src.Cols() / 2;
  const int h_out = src.Rows() / 2;
  CHECK_GT(w_out, 0);
  CHECK_GT(h_out, 0);
  image_.Resize(h_out, w_out, 1);
  const int planes = src.Planes();
  std::vector<float> t0(w_out), t1(w_out);
  auto pairs = [&](const float* row, float* t) {
    for (int c = 0; c < w_out; ++c) t[c] = 0.5f * (row[2 * c * planes] + row[(2 * c + 1) * planes]);
  };
  for (int r = 0; r < h_out; ++r) {
    pairs(src.Row(2 * r), t0.data());
    pairs(src.Row(2 * r + 1), t1.data());
    float* out = image_.Row(r);
    for (int c = 0; c < w_out; ++c) out[c] = 0.5f * (t0[c] + t1[c]);
  }
}

void PatchResamplerFlat::FindIntegerBoundingBoxForPatch(const AffineFrame& f, int size, int rows,
                                                         int cols, int* x_begin, int* x_end,
                                                         int* y_begin, int* y_end) {
  // The canonical square widened by one grid step on each side.
  const float e = (size + 1.0f) / (size - 1.0f);
  // The limits start inverted, so a frame of NaNs, which std::min and std::max pass over in this
  // argument order, leaves an empty range.
  float min_x = cols, max_x = 0, min_y = rows, max_y = 0;
  for (float u : {-e, e}) {
    for (float v : {-e, e}) {
      float x, y;
      patch_resampler_flat_internal::WarpPointFromDisk(f, u, v, &x, &y);
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  // Clamped before the conversion to int, so far-off frames stay defined.
  auto floor_clamped = [](float v, int lo, int hi) {
    const float f = std::floor(v);
    return f < lo ? lo : (f > hi ? hi : static_cast<int>(f));
  };
  *x_begin = std::max(0, floor_clamped(min_x, 0, cols));
  *x_end = std::min(cols, floor_clamped(max_x, -1, cols) + 1);
  *y_begin = std::max(0, floor_clamped(min_y, 0, rows));
  *y_end = std::min(rows, floor_clamped(max_y, -1, rows) + 1);
}

void PatchResamplerFlat::GetRegion(const AffineFrame& frame, image::ImageBuffer<float>* target) const {
  CHECK_EQ(target->Cols(), target->Rows());
  const int n = target->Rows();
  const int rows = image_.Rows();
  const int cols = image_.Cols();
  const AffineFrame inv = AffineFrameInvert(frame);
  std::vector<float> sum(n * n, 0.0f), weight(n * n, 0.0f);
  int x_begin, x_end, y_begin, y_end;
  FindIntegerBoundingBoxForPatch(frame, n, rows, cols, &x_begin, &x_end, &y_begin, &y_end);
  const float half = (n - 1) / 2.0f;
  const float last = static_cast<float>(n - 1);
  for (int g = x_begin; g < x_end; ++g) {
    const float gx = g + 0.5f;
    const float ux = inv.a11 * gx;
    const float vx = inv.a21 * gx;
    for (int r = y_begin; r < y_end; ++r) {
      const float ry = r + 0.5f;
      const float gu = (ux + inv.a12 * ry + inv.x + 1) * half;
      const float gv = (vx + inv.a22 * ry + inv.y + 1) * half;
      // Pixels whose four grid neighbours all lie outside add nothing.
      if (!(gu > -1.0f && gu < last + 1.0f && gv > -1.0f && gv < last + 1.0f)) continue;
      const float p = image_(r, g);
      // floor, not a plain cast, because gu may lie in (-1, 0): -0.25 gives column -1 and fu 0.75,
      // so column 0 gets the 0.75 share. A cast would truncate to column 0 and make fu negative.
      const float cf = std::floor(gu), rf = std::floor(gv);
      const int c0 = static_cast<int>(cf), r0 = static_cast<int>(rf);
      const float fu = gu - cf, fv = gv - rf;
      const float w00 = (1 - fu) * (1 - fv), w01 = fu * (1 - fv), w10 = (1 - fu) * fv, w11 = fu * fv;
      // One comparison per index is enough: the test above already gives -1 <= c0 <= n - 1, and
      // the same for r0.
      const bool c0_in = c0 >= 0, c1_in = c0 + 1 < n, r0_in = r0 >= 0, r1_in = r0 + 1 < n;
      if (r0_in) {
        // The comma keeps both updates under the same if; sum and weight must change together for
        // the later division to give a mean.
        if (c0_in) sum[r0 * n + c0] += p * w00, weight[r0 * n + c0] += w00;
        if (c1_in) sum[r0 * n + c0 + 1] += p * w01, weight[r0 * n + c0 + 1] += w01;
      }
      if (r1_in) {
        if (c0_in) sum[(r0 + 1) * n + c0] += p * w10, weight[(r0 + 1) * n + c0] += w10;
        if (c1_in) sum[(r0 + 1) * n + c0 + 1] += p * w11, weight[(r0 + 1) * n + c0 + 1] += w11;
      }
    }
  }
  const float step = 2.0f / (n - 1);
  for (int j = 0; j < n; ++j) {
    float* out = target->Row(j);
    for (int i = 0; i < n; ++i) {
      const int k = j * n + i;
      // Dividing by the gathered weight gives a weighted mean, so a uniform area of 80 stays 80
      // however many pixels landed here. The threshold also rules out a division by zero.
      if (weight[k] > 0.1f) {
        out[i] = sum[k] / weight[k];
        continue;
      }
      // Too few pixels reached this sample: interpolate the image there, with
      // pixel centres on integers and the border replicated.
      float px, py;
      patch_resampler_flat_internal::WarpPointFromDisk(frame, -1 + step * i, -1 + step * j, &px, &py);
      px = std::clamp(px - 0.5f, 0.0f, static_cast<float>(cols - 1));
      py = std::clamp(py - 0.5f, 0.0f, static_cast<float>(rows - 1));
      // std::clamp lets NaN through, and converting NaN to int is undefined, so this test must
      // come before the casts.
      if (std::isnan(px) || std::isnan(py)) {
        out[i] = 0;
        continue;
      }
      const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
      // At the last column x0 is repeated instead of reading past the row; fx is 0 there.
      const int x1 = x0 == cols - 1 ? x0 : x0 + 1;
      const int y1 = y0 == rows - 1 ? y0 : y0 + 1;
      const float fx = px - x0, fy = py - y0;
      out[i] = (1 - fy) * ((1 - fx) * image_(y0, x0) + fx * image_(y0, x1)) +
               fy * ((1 - fx) * image_(y1, x0) + fx * image_(y1, x1));
    }
  }
}

void PatchResamplerFlat::GetRegionDerivatives(const AffineFrame& frame,
                                              image::ImageBuffer<float>* target_dx,
                                              image::ImageBuffer<float>* target_dy) const {
  const int size = target_dx->Cols();
  CHECK_EQ(target_dx->Rows(), size);
  CHECK_EQ(target_dy->Cols(), size);
  CHECK_EQ(target_dy->Rows(), size);
  // One sample more on every side, so the central differences cover the grid.
  AffineFrame wide = frame;
  ScaleFrame(1.0f + 2.0f / size, &wide);
  image::ImageBuffer<float> t(size + 2, size + 2, 1);
  GetRegion(wide, &t);
  for (int r = 0; r < size; ++r) {
    float* dx = target_dx->Row(r);
    float* dy = target_dy->Row(r);
    // t carries one border sample, so target (r, c) corresponds to t(r + 1, c + 1), and above and
    // below hold its vertical neighbours.
    const float* above = t.Row(r);
    const float* mid = t.Row(r + 1);
    const float* below = t.Row(r + 2);
    for (int c = 0; c < size; ++c) {
      // The neighbours are two samples apart, hence the half: 10 and 16 give 3 per step.
      dx[c] = 0.5f * (mid[c + 2] - mid[c]);
      dy[c] = 0.5f * (below[c + 1] - above[c + 1]);
    }
  }
}

}  // namespace features
}  // namespace quarrin
