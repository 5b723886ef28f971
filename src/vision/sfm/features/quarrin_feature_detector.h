// Feature detection for the reconstruction code: a compact options record
// turned into the front-end detector's settings, detection on an encoded or a
// decoded 8-bit image, and the feature set named after the image.
//
//   QuarrinFeatureDetector detector(QuarrinFeatureDetector::Options());
//   quarrin::features::FeatureSet features;
//   if (detector.Detect("frame_0001", jpeg_bytes, &features)) ...
//
// One object serves one thread at a time.
#ifndef VISION_SFM_FEATURES_QUARRIN_FEATURE_DETECTOR_H_
#define VISION_SFM_FEATURES_QUARRIN_FEATURE_DETECTOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "image/quarrin/features/feature_detector.h"
#include "image/quarrin/image/buffer.h"

namespace vision {
namespace sfm {
namespace features {

class QuarrinFeatureDetector {
 public:
  struct Options {
    // Reads the serialized QuarrinFeatureDetectorOptionsProto; absent fields
    // take the defaults below (`min_image_pixels` is not in the message and
    // stays). False, with the options unchanged, when the bytes do not parse.
    bool InitFromString(const std::string& bytes);

    std::string detectors = "Brundle10";
    bool record_colors = true;
    int32_t max_detections_per_detector = 50000;
    int32_t max_image_pixels = 100000000;
    int32_t max_image_bytes = 100000000;
    // Used only when greater than 0.
    int32_t min_image_pixels = 0;
  };

  explicit QuarrinFeatureDetector(const Options& options);
  ~QuarrinFeatureDetector();
  QuarrinFeatureDetector(const QuarrinFeatureDetector&) = delete;
  QuarrinFeatureDetector& operator=(const QuarrinFeatureDetector&) = delete;

  // Detects on encoded image bytes; `result` must not be null. On success the
  // set's docid is `image_name`.
  bool Detect(const std::string& image_name, const std::string& image_bytes,
              quarrin::features::FeatureSet* result);
  bool DetectFromImageBytes(const std::string& image_name,
                            const quarrin::image::ImageBuffer<uint8_t>& image,
                            quarrin::features::FeatureSet* result);

  const quarrin::features::ComputeFeaturesSettings& settings() const { return settings_; }

 private:
  bool Finish(bool ok, const std::string& image_name, quarrin::features::FeatureSet* result);

  quarrin::features::ComputeFeaturesSettings settings_;
  std::unique_ptr<quarrin::features::FeatureDetector> detector_;
};

}  // namespace features
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_FEATURES_QUARRIN_FEATURE_DETECTOR_H_
