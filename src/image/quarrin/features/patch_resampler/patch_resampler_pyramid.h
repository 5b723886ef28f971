// A patch resampler over a pyramid of half-size images: each frame is
// sampled from the level whose pixels are about one grid step wide, which
// bounds the splatting work of large frames.
//
//   PatchResamplerPyramid resampler(grey);   // builds every level
//   resampler.GetRegionDerivatives(frame, &dx, &dy);
//
// Derivatives stay per grid step at every level, so they compare across
// levels. Sampling only reads the resampler.
#ifndef IMAGE_QUARRIN_FEATURES_PATCH_RESAMPLER_PATCH_RESAMPLER_PYRAMID_H_
#define IMAGE_QUARRIN_FEATURES_PATCH_RESAMPLER_PATCH_RESAMPLER_PYRAMID_H_

#include <cstdint>
#include <vector>

#include "image/quarrin/features/patch_resampler/patch_resampler_flat.h"

namespace quarrin {
namespace features {

// The pyramid level at which a patch of `size` samples takes 1 to 2 pixels per
// sample along the frame's longer axis (0 for smaller frames).
int FindCorrectScale(const AffineFrame& frame, int size);
// The frame in the coordinates of pyramid level `level`.
AffineFrame ScaleAndMoveFrame(const AffineFrame& frame, int level);

class PatchResamplerPyramid {
 public:
  PatchResamplerPyramid() = default;
  explicit PatchResamplerPyramid(const image::ImageBuffer<uint8_t>& image) { SetImage(image); }

  // One level holding the image's first channel, then BuildPyramid(0).
  void SetImage(const image::ImageBuffer<uint8_t>& image);
  // floor(log2(shorter side)) levels, or `levels` when that is fewer and >= 1.
  void BuildPyramid(int levels);
  int NumLevels() const { return static_cast<int>(im_pyramid_.size()); }
  const PatchResamplerFlat& level(int k) const { return im_pyramid_[k]; }

  // Needs at least two levels; targets square and of one size.
  void GetRegionDerivatives(const AffineFrame& frame, image::ImageBuffer<float>* target_dx,
                            image::ImageBuffer<float>* target_dy) const;

 private:
  std::vector<PatchResamplerFlat> im_pyramid_;
};

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_PATCH_RESAMPLER_PATCH_RESAMPLER_PYRAMID_H_
