// Difference-of-Gaussians keypoints: blob centres found as extrema of the
// difference of neighbouring Gaussian pyramid levels across position and
// scale, with edge-like and weak responses rejected and each keypoint refined
// to sub-pixel position and sub-level scale.
//
//   DoGDetector dog;
//   dog.SetMinDoGAbsValue(2.0);
//   std::vector<DoGDetector::Detection> found;
//   dog.Detect(grey, /*initial_sigma=*/1.6, /*num_steps_per_octave=*/3, &found);
//
// Positions are in input pixels with the top-left corner at (0, 0); values in
// grey levels of the 0..255 scale. A detector keeps no state between calls,
// so one object may serve several threads as long as each call has its own
// pyramid.
#ifndef IMAGE_QUARRIN_FEATURES_DOG_DOG_H_
#define IMAGE_QUARRIN_FEATURES_DOG_DOG_H_

#include <cstdint>
#include <vector>

#include "image/quarrin/image/buffer.h"
#include "image/quarrin/image/pyramid.h"

namespace quarrin {
namespace features {

class DoGDetector {
 public:
  struct Detection {
    int type = 0;      // 0: maximum of the DoG (a dark blob), 1: minimum (a bright one)
    float scale = 0;   // in input pixels
    float value = 0;   // refined DoG response
    float x = 0;       // column
    float y = 0;       // row
  };

  DoGDetector() = default;

  // An octave is searched only when its images have at least n (>= 3) rows
  // and columns.
  void SetMinImageSize(int n);
  // Edge rejection: the ratio of principal curvatures must stay below r (>= 1).
  void SetMaxRatioOfPrincipalCurvatures(double r);
  // Refined responses must exceed m (>= 0) in absolute value.
  void SetMinDoGAbsValue(double m);

  // Grey (truncated mean of the planes), then as below. An empty image gives
  // no detections.
  void Detect(const image::ImageBuffer<uint8_t>& image, double initial_sigma,
              int num_steps_per_octave, std::vector<Detection>* detections) const;
  // One plane. initial_sigma > 0, 1 <= num_steps_per_octave <= 8.
  void Detect(const image::ImageBuffer<float>& image, double initial_sigma,
              int num_steps_per_octave, std::vector<Detection>* detections) const;
  // Replaces *detections with those of the pyramid, octave by octave, level by
  // level, row-major within a level. Extends the pyramid as it reads it.
  void Detect(image::Pyramid* pyramid, std::vector<Detection>* detections) const;

 private:
  void SearchLevel(const image::ImageBuffer<float>& lower, const image::ImageBuffer<float>& middle,
                   const image::ImageBuffer<float>& upper, std::vector<Detection>* candidates) const;

  int min_image_size_ = 16;
  double max_curvature_ratio_ = 10.0;
  double min_dog_abs_value_ = 0.03;
  int neighbourhood_size_ = 26;
  double max_row_offset_ = 1.0;
  double max_col_offset_ = 1.0;
  double max_level_offset_ = 1.0;
};

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_DOG_DOG_H_
