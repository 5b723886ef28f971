// Samples the image under an affine frame onto a square grid, so that each
// keypoint is described in its own normalised coordinates, and gives the
// grid's derivatives. Every image pixel under the patch adds its value to the
// four nearest grid samples with bilinear weights (anti-aliasing for frames
// larger than the grid); samples that gather too little weight (frames
// smaller than the grid) fall back to bilinear interpolation of the image.
//
//   PatchResamplerFlat resampler(grey);
//   ImageBuffer<float> dx(31, 31, 1), dy(31, 31, 1);
//   resampler.GetRegionDerivatives(frame, &dx, &dy);   // grey levels per sample step
//
// Grid sample (row j, column i) of an n x n target stands for the canonical
// point (-1 + 2i/(n-1), -1 + 2j/(n-1)) of the frame. Sampling only reads the
// resampler, so several threads may sample one resampler at once.
#ifndef IMAGE_QUARRIN_FEATURES_PATCH_RESAMPLER_PATCH_RESAMPLER_FLAT_H_
#define IMAGE_QUARRIN_FEATURES_PATCH_RESAMPLER_PATCH_RESAMPLER_FLAT_H_

#include <cstdint>

#include "image/quarrin/features/affine.h"
#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace features {

namespace patch_resampler_flat_internal {
// (x, y) = centre + A (u, v).
void WarpPointFromDisk(const AffineFrame& frame, float u, float v, float* x, float* y);
// Given the inverted frame, the grid coordinates of image point (x, y).
void WarpPointToGrid(const AffineFrame& frame, float x, float y, int size, float* gx, float* gy);
// The image point of grid point (gx, gy).
void WarpPointFromGrid(const AffineFrame& frame, float gx, float gy, int size, float* x, float* y);
}  // namespace patch_resampler_flat_internal

class PatchResamplerFlat {
 public:
  PatchResamplerFlat() = default;
  explicit PatchResamplerFlat(const image::ImageBuffer<uint8_t>& image) { SetImage(image); }

  // The first channel of every pixel, as grey levels.
  void SetImage(const image::ImageBuffer<uint8_t>& image);
  void SetImage(const image::ImageBuffer<float>& image);
  // The source halved: means of 2x2 blocks of its first channel (an odd last
  // row or column is ignored). The source needs at least 2 rows and columns.
  void SetImageSubsample2(const image::ImageBuffer<float>& image);

  // Fills the square target's first plane.
  void GetRegion(const AffineFrame& frame, image::ImageBuffer<float>* target) const;
  // Central differences of the patch, along columns (dx) and rows (dy); both
  // targets square and of one size.
  void GetRegionDerivatives(const AffineFrame& frame, image::ImageBuffer<float>* target_dx,
                            image::ImageBuffer<float>* target_dy) const;

  // The half-open pixel rectangle that can contribute to a patch of `size`.
  static void FindIntegerBoundingBoxForPatch(const AffineFrame& frame, int size, int rows, int cols,
                                             int* x_begin, int* x_end, int* y_begin, int* y_end);

  const image::ImageBuffer<float>& image() const { return image_; }

 private:
  image::ImageBuffer<float> image_;
};

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_PATCH_RESAMPLER_PATCH_RESAMPLER_FLAT_H_
