/*
 * Samples patch derivatives from an image at a resolution chosen to suit the frame. SetImage
 * stores the full image as level 0, and BuildPyramid halves it level by level.
 * GetRegionDerivatives then picks a level, shrinks the frame to match and hands over to that
 * level's flat resampler.
 */
#include "image/quarrin/features/patch_resampler/patch_resampler_pyramid.h"

#include <algorithm>
#include <cmath>

#include "glog/logging.h"

namespace quarrin {
namespace features {

// With lambda_min 1/6400 and size 20 the step is 2 * 80 / 20 = 8 pixels, so log2 gives level 3.
// Steps under 2 stay at level 0; the caller caps the upper end.
int FindCorrectScale(const AffineFrame& frame, int size) {
  const AffinePatch patch = AffinePatchFromFrame(frame);
  double lambda_max, lambda_min, vx, vy;
  numeric::Eig2x2Symmetric(patch.a, patch.b, patch.c, &lambda_max, &lambda_min, &vx, &vy);
  CHECK_GT(lambda_min, 0);
  const double stepsize_shortest_axis = 2.0 * (1.0 / std::sqrt(lambda_min)) / size;
  CHECK_GT(stepsize_shortest_axis, 0);
  return std::max(0, static_cast<int>(std::floor(std::log2(stepsize_shortest_axis))));
}

// Plain scaling needs no half-pixel shift: centres 0.5 and 1.5 average to 1.0, which halves to
// 0.5, the centre of the merged pixel.
AffineFrame ScaleAndMoveFrame(const AffineFrame& frame, int level) {
  const float f = static_cast<float>(std::ldexp(1.0, -level));
  AffineFrame out = frame;
  out.x *= f;
  out.y *= f;
  out.a11 *= f;
  out.a12 *= f;
  out.a21 *= f;
  out.a22 *= f;
  return out;
}

void PatchResamplerPyramid::SetImage(const image::ImageBuffer<uint8_t>& image) {
  im_pyramid_.assign(1, PatchResamplerFlat(image));
  BuildPyramid(0);
}

void PatchResamplerPyramid::BuildPyramid(int levels) {
  CHECK(!im_pyramid_.empty()) << "Must load image before building pyramid";
  const image::ImageBuffer<float>& base = im_pyramid_[0].image();
  const int shorter = std::min(base.Rows(), base.Cols());
  int max_levels = 0;
  while ((2 << max_levels) <= shorter) ++max_levels;  // floor(log2(shorter)), 0 below 2
  const int count = (levels >= 1 && levels < max_levels) ? levels : max_levels;
  // base refers into the vector, so it must not be used once resize may have moved the elements.
  im_pyramid_.resize(count);
  for (int k = 1; k < count; ++k) im_pyramid_[k].SetImageSubsample2(im_pyramid_[k - 1].image());
}

void PatchResamplerPyramid::GetRegionDerivatives(const AffineFrame& frame,
                                                 image::ImageBuffer<float>* target_dx,
                                                 image::ImageBuffer<float>* target_dy) const {
  CHECK_GE(im_pyramid_.size(), 2u) << "You have forgotten to build a pyramid";
  const int size = target_dx->Cols();
  CHECK_EQ(target_dx->Rows(), size);
  CHECK_EQ(target_dy->Cols(), size);
  CHECK_EQ(target_dy->Rows(), size);
  const int level = std::min(FindCorrectScale(frame, size), NumLevels() - 1);
  im_pyramid_[level].GetRegionDerivatives(ScaleAndMoveFrame(frame, level), target_dx, target_dy);
}

}  // namespace features
}  // namespace quarrin
