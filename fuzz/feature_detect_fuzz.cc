// Encoded images reach the feature front end from files. Whatever the bytes
// hold, decoding and detection must answer true or false, never abort; the
// first bytes also serve as the size of a raw grey frame for the detectors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "image/quarrin/features/detector.h"
#include "image/quarrin/features/feature_detector.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/features/settings.h"

using namespace quarrin;  // NOLINT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_minloglevel = 3;  // bad input logs warnings; keep the fuzzer quiet
  features::ComputeFeaturesSettings settings;
  features::SetComputeFeaturesDefaultSettings(&settings);
  settings.set_detectors("DoGSiftVersion1,DoGSiftVersion2Flat");
  settings.set_image_min_bytes(0);
  settings.set_image_min_pixels(1);
  settings.set_image_min_width(1);
  settings.set_image_min_height(1);
  settings.set_image_max_pixels(256 * 256);  // keeps runs short
  settings.set_image_extraction_pixels(128 * 128);
  settings.set_max_detections_per_tag(50);
  settings.set_record_colors(true);
  features::FeatureDetector detector(settings);
  features::FeatureSet fs;
  if (detector.Detect(std::string(reinterpret_cast<const char*>(data), size), &fs)) {
    FUZZ_ASSERT(fs.image_info().image_size().height() > 0);
    for (const auto& set : fs.detections()) FUZZ_ASSERT(set.detection_size() <= 50);
  }

  if (size >= 2) {
    const int rows = data[0] % 64, cols = data[1] % 64;
    const size_t pixels = static_cast<size_t>(rows) * cols;
    if (pixels <= size - 2) {
      features::FeatureSet raw;
      FUZZ_ASSERT(features::Detect("DoGSiftVersion1", data + 2, rows, cols, cols, 1, &raw));
      FUZZ_ASSERT(raw.detections_size() == 2);
    }
  }
  return 0;
}
