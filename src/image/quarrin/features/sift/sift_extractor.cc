/*
 * Samples a gradient patch around each keypoint frame and appends the resulting descriptors, with
 * their rotated frames, to a detection set. The magnified copy of a frame decides whether it fits
 * the image and where gradients are read, while the stored geometry comes from the original frame.
 * Frames can be skipped or yield several features, so output positions do not match input
 * positions unless the caller asks for the indices.
 */
#include "image/quarrin/features/sift/sift_extractor.h"

#include <cmath>

#include "glog/logging.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/features/sift/sift_descriptor.h"

namespace quarrin {
namespace features {

// Both samplers are built up front, so use_pyramid can differ from one call to the next.
SiftExtractor::SiftExtractor(const image::ImageBuffer<uint8_t>& image)
    : pyramid_(image), flat_(image), w_(image.Cols()), h_(image.Rows()) {}

void SiftExtractor::GetDescriptors(const SiftSettings& settings, const std::vector<AffineFrame>& frames,
                                   DetectionSet* out, std::vector<int>* indices) const {
  CHECK(out);
  const int n = settings.patch_size;
  const int max_orientations = std::max(settings.max_orientations, 0);
  // The work buffers are sized once and overwritten for each frame.
  image::ImageBuffer<float> dx_image(n, n, 1), dy_image(n, n, 1);
  std::vector<double> dx(n * n), dy(n * n);
  std::vector<uint8_t> bytes(max_orientations * kSiftDescriptorSize);
  std::vector<double> angles(max_orientations + 1), peaks(max_orientations + 1), scales(max_orientations + 1);
  for (size_t index = 0; index < frames.size(); ++index) {
    const AffineFrame& frame = frames[index];
    // A mirrored frame stops the program instead of being skipped; a determinant of zero passes.
    CHECK_GE(frame.a11 * frame.a22 - frame.a12 * frame.a21, 0) << "Affine frame with negative determinant";
    AffineFrame magnified = frame;
    ScaleFrame(settings.magnification, &magnified);
    if (!AffineFrameMapsInsideImage(magnified, w_, h_)) continue;
    if (settings.use_pyramid) {
      // Two pyramid levels are required, which takes an image whose shorter side is at least 4
      // pixels.
      pyramid_.GetRegionDerivatives(magnified, &dx_image, &dy_image);
    } else {
      flat_.GetRegionDerivatives(magnified, &dx_image, &dy_image);
    }
    double energy = 0;
    for (int r = 0; r < n; ++r) {
      const float* x = dx_image.Row(r);
      const float* y = dy_image.Row(r);
      for (int c = 0; c < n; ++c) {
        dx[r * n + c] = x[c];
        dy[r * n + c] = y[c];
        energy += static_cast<double>(x[c]) * x[c] + static_cast<double>(y[c]) * y[c];
      }
    }
    const int count = GetSiftFeaturesForPatch(n, n, dx.data(), dy.data(), max_orientations, bytes.data(),
                                              angles.data(), peaks.data(), scales.data());
    // Root mean square gradient length over the whole square patch, corners included. Every
    // orientation of one keypoint gets the same value.
    const float strength = static_cast<float>(std::sqrt(energy / (n * n)));
    for (int i = 0; i < count; ++i) {
      // The ratio test below takes peaks[0] as the strongest, so the order is verified first.
      if (i > 0) CHECK_LE(peaks[i], peaks[i - 1]);
      // The ratio is an integer: 0 keeps every peak, 1 only those equal to the strongest, and 2 or
      // more would drop even the strongest.
      if (settings.min_peak_ratio * peaks[0] > peaks[i]) continue;
      LocalFeature* feature = out->add_detection();
      if (indices) indices->push_back(static_cast<int>(index));
      SetDescriptor(kSiftDescriptorSize, bytes.data() + i * kSiftDescriptorSize, feature);
      // Bytes times scales[i] have length 1, so the stored scale gives the decoded descriptor a
      // length of 128.
      SetDescriptorScale(static_cast<float>(kSiftDescriptorSize * scales[i]), feature);
      SetDescriptionStrength(strength, feature);
      AffineFrame rotated = frame;
      // The angle is negated as it is for the descriptor's resampling, and the frame rotated is
      // the unmagnified one.
      RotateFrame(static_cast<float>(-angles[i]), &rotated);
      CHECK_LT(rotated.x, w_);
      CHECK_LT(rotated.y, h_);
      Ellipse* ellipse = feature->mutable_ellipse();
      Ellipse::AffineFrame* group = ellipse->mutable_affineframe();
      group->set_a11(rotated.a11);
      group->set_a21(rotated.a21);
      group->set_a12(rotated.a12);
      group->set_a22(rotated.a22);
      SetDetectionX(rotated.x, ellipse);
      SetDetectionY(rotated.y, ellipse);
    }
  }
}

}  // namespace features
}  // namespace quarrin
