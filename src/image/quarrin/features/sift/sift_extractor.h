// Turns keypoint frames found on one 8-bit image into SIFT features: for each
// frame a square gradient patch is sampled around the keypoint, one or more
// dominant orientations are found, and each becomes a LocalFeature with a
// 128-byte descriptor and the keypoint frame rotated to that orientation.
//
//   SiftExtractor extractor(grey);
//   std::vector<int> source;   // frame index of every feature appended
//   extractor.GetDescriptors(settings, frames, detection_set, &source);
//
// One extractor per image; one thread at a time.
#ifndef IMAGE_QUARRIN_FEATURES_SIFT_SIFT_EXTRACTOR_H_
#define IMAGE_QUARRIN_FEATURES_SIFT_SIFT_EXTRACTOR_H_

#include <cstdint>
#include <vector>

#include "image/quarrin/features/affine.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/features/patch_resampler/patch_resampler_flat.h"
#include "image/quarrin/features/patch_resampler/patch_resampler_pyramid.h"
#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace features {

struct SiftSettings {
  // Nonzero: sample from the half-size pyramid; 0: from the full image.
  int use_pyramid = 1;
  // Side of the sampled patch, in samples.
  int patch_size = 31;
  // The patch spans the canonical square [-1, 1]^2 of the frame scaled by this.
  float magnification = 4.0f;
  // Most orientations, hence features, kept per keypoint.
  int max_orientations = 1;
  // An orientation is dropped when min_peak_ratio * strongest peak exceeds its
  // own peak; 0 keeps every peak.
  int min_peak_ratio = 0;
};

class SiftExtractor {
 public:
  // Reads the image's first channel.
  explicit SiftExtractor(const image::ImageBuffer<uint8_t>& image);

  // Appends one feature per kept orientation of every frame whose magnified
  // ellipse lies inside the image; when `indices` is not null, appends the
  // frame's position for every feature appended.
  void GetDescriptors(const SiftSettings& settings, const std::vector<AffineFrame>& frames,
                      DetectionSet* out, std::vector<int>* indices) const;

 private:
  PatchResamplerPyramid pyramid_;
  PatchResamplerFlat flat_;
  int w_;
  int h_;
};

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_SIFT_SIFT_EXTRACTOR_H_
