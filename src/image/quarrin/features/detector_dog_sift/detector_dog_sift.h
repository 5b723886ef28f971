// The difference-of-Gaussians + SIFT detectors: DoG keypoints described by
// SIFT descriptors, in four registered variants ("DoGSiftVersion1" and
// "...2", each also "...Flat"). Version 2 keeps up to four orientations per
// keypoint, version 1 one; the Flat variants sample descriptor patches from
// the full-resolution image instead of a half-size pyramid.
//
//   FeatureSet features;
//   DetectDoGSiftVersion1(rgb, rows, cols, row_stride, 3, &features);
//   // features.detections(): "DOGSIFT1_MIN" (dark-on-bright minima), "DOGSIFT1_MAX"
//
// Only channel 0 of each pixel is read (the red channel of RGB input).
// Re-entrant: every call owns its buffers.
#ifndef IMAGE_QUARRIN_FEATURES_DETECTOR_DOG_SIFT_DETECTOR_DOG_SIFT_H_
#define IMAGE_QUARRIN_FEATURES_DETECTOR_DOG_SIFT_DETECTOR_DOG_SIFT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/quarrin/features/affine.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/features/sift/sift_extractor.h"
#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace features {

struct DoGSiftSettings {
  // Prefix of the two detection-set tags ("%s_MIN", "%s_MAX").
  std::string name;
  // Smallest octave side that is searched.
  int min_image_size = 16;
  // Edge rejection ratio of principal curvatures.
  double max_ratio_of_principal_curvatures = 10.0;
  // Smallest |DoG| kept, in grey levels.
  double min_dog_abs_value = 2.0;
  // Blur of pyramid level 0, in input pixels.
  double initial_sigma = 1.6;
  int num_levels_per_octave = 3;
  SiftSettings sift_settings;
};

// Each: always true; appends the variant's MIN and MAX detection sets.
bool DetectDoGSiftVersion1(const uint8_t* data, int rows, int cols, int row_stride, int pixel_stride,
                           FeatureSet* features);
bool DetectDoGSiftVersion1Flat(const uint8_t* data, int rows, int cols, int row_stride,
                               int pixel_stride, FeatureSet* features);
bool DetectDoGSiftVersion2(const uint8_t* data, int rows, int cols, int row_stride, int pixel_stride,
                           FeatureSet* features);
bool DetectDoGSiftVersion2Flat(const uint8_t* data, int rows, int cols, int row_stride,
                               int pixel_stride, FeatureSet* features);

// Appends two detection sets (minima, then maxima); an empty or null image
// gives two empty sets. Always true.
bool DetectDoGSift(const DoGSiftSettings& settings, const uint8_t* data, int h, int w,
                   int row_stride, int pixel_stride, FeatureSet* features);

// Keypoint frames (x, y, s I) with their DoG responses.
void GetDoGKeyPoints(const image::ImageBuffer<uint8_t>& image, const DoGSiftSettings& settings,
                     std::vector<std::pair<AffineFrame, double>>* minima,
                     std::vector<std::pair<AffineFrame, double>>* maxima);

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_DETECTOR_DOG_SIFT_DETECTOR_DOG_SIFT_H_
