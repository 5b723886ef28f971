// The feature front end for whole images: takes encoded bytes or a decoded
// 8-bit image, enforces the size limits of its settings, converts to grey,
// scales large images down to a pixel budget, runs every detector named in
// the settings, tags the sets with the detector names, maps detections back
// to the input's coordinates, caps detections per tag, records the image size
// and (on request) colours, and keeps diagnostics of the last call.
//
//   ComputeFeaturesSettings s;
//   SetComputeFeaturesDefaultSettings(&s);
//   s.set_detectors("DoGSiftVersion1");
//   FeatureDetector detector(s);
//   FeatureSet features;
//   if (!detector.Detect(jpeg_bytes, &features)) LOG(WARNING) << detector.diagnostics().error_text;
//
// One call at a time per object (the diagnostics are per call); separate
// objects may run in parallel.
#ifndef IMAGE_QUARRIN_FEATURES_FEATURE_DETECTOR_H_
#define IMAGE_QUARRIN_FEATURES_FEATURE_DETECTOR_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/features/settings.pb.h"
#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace features {

class FeatureDetector {
 public:
  struct Diagnostics {
    struct DetectorInfo {
      std::string detector;
      double seconds = 0;  // wall-clock time of its run
    };
    struct TagInfo {
      std::string tag;
      int count = 0;  // detections before capping
    };
    void clear() {
      error_text.clear();
      info_text.clear();
      detector_info.clear();
      tag_info.clear();
    }
    std::string error_text;
    std::string info_text;
    std::vector<DetectorInfo> detector_info;
    std::vector<TagInfo> tag_info;
  };

  // The default settings (whose detector name is not registered here).
  FeatureDetector();
  explicit FeatureDetector(const ComputeFeaturesSettings& settings);

  // Decodes, checks the limits, detects. Clears *features first.
  bool Detect(const std::string& image_bytes, FeatureSet* features);
  // Detects on a decoded image of any plane count. Clears *features first.
  bool DetectFromImageBytes(const image::ImageBuffer<uint8_t>& image, FeatureSet* features);

  const Diagnostics& diagnostics() const { return diagnostics_; }
  // When set and true, the detector loop stops before the next detector.
  void set_cancel_flag(const std::atomic<bool>* cancelled) { cancelled_ = cancelled; }

 private:
  // Settings that would make the run meaningless or fail: a non-positive
  // pixel limit, detection budget or cap.
  bool ValidateSettings();

  Diagnostics diagnostics_;
  const std::atomic<bool>* cancelled_ = nullptr;
  ComputeFeaturesSettings settings_;
};

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_FEATURE_DETECTOR_H_
