/*
 * Wraps a feature detector so that its results carry the image's name and a fixed camera model.
 * Options, which can be read from a serialized message, are copied into the detector's settings
 * once, at construction. Both detection entry points, one for a byte string and one for an image
 * buffer, pass their outcome through the same final step, which logs a failure or completes the
 * feature set.
 */
#include "vision/sfm/features/quarrin_feature_detector.h"

#include "glog/logging.h"
#include "image/quarrin/features/settings.h"
#include "vision/sfm/features/quarrin_feature_detector_options.pb.h"

namespace vision {
namespace sfm {
namespace features {

// Nothing is assigned until parsing has succeeded, so on false the options keep their earlier
// values.
bool QuarrinFeatureDetector::Options::InitFromString(const std::string& bytes) {
  QuarrinFeatureDetectorOptionsProto proto;
  if (!proto.ParseFromString(bytes)) return false;
  // Fields absent from the message fall back to a fresh Options object and not to the current
  // values, so settings from an earlier call do not linger in them.
  const Options defaults;
  detectors = proto.has_detectors() ? proto.detectors() : defaults.detectors;
  record_colors = proto.has_record_colors() ? proto.record_colors() : defaults.record_colors;
  max_detections_per_detector = proto.has_max_detections_per_detector()
                                    ? proto.max_detections_per_detector()
                                    : defaults.max_detections_per_detector;
  max_image_pixels =
      proto.has_max_image_pixels() ? proto.max_image_pixels() : defaults.max_image_pixels;
  max_image_bytes =
      proto.has_max_image_bytes() ? proto.max_image_bytes() : defaults.max_image_bytes;
  return true;
}

QuarrinFeatureDetector::QuarrinFeatureDetector(const Options& options) {
  // The defaults must come first, as the setters below override part of them.
  quarrin::features::SetComputeFeaturesDefaultSettings(&settings_);
  settings_.set_detectors(options.detectors);
  settings_.set_record_colors(options.record_colors);
  settings_.set_max_detections_per_tag(options.max_detections_per_detector);
  settings_.set_image_max_pixels(options.max_image_pixels);
  settings_.set_image_max_bytes(options.max_image_bytes);
  // Zero or a negative value keeps the minimum that the default settings chose.
  if (options.min_image_pixels > 0) settings_.set_image_min_pixels(options.min_image_pixels);
  // Created last, once the settings are complete.
  detector_ = std::make_unique<quarrin::features::FeatureDetector>(settings_);
}

QuarrinFeatureDetector::~QuarrinFeatureDetector() = default;

// Name and camera model are written only on success. The name becomes the set's docid, which the
// match message later uses as its view name.
bool QuarrinFeatureDetector::Finish(bool ok, const std::string& image_name,
                                    quarrin::features::FeatureSet* result) {
  if (!ok) {
    LOG(ERROR) << "Failed to detect features for " << image_name;
    return false;
  }
  result->set_docid(image_name);
  result->mutable_image_info()->set_image_model(quarrin::image::ImageInfo::PINHOLE_LINEAR_PIXELS);
  return true;
}

bool QuarrinFeatureDetector::Detect(const std::string& image_name, const std::string& image_bytes,
                                    quarrin::features::FeatureSet* result) {
  CHECK(result != nullptr) << "'result' Must be non NULL";
  // Detection is an argument of Finish and so has run before Finish writes the docid and image
  // model into the result.
  return Finish(detector_->Detect(image_bytes, result), image_name, result);
}

bool QuarrinFeatureDetector::DetectFromImageBytes(
    const std::string& image_name, const quarrin::image::ImageBuffer<uint8_t>& image,
    quarrin::features::FeatureSet* result) {
  // A null result ends the process here, before any detection work.
  CHECK(result != nullptr) << "'result' Must be non NULL";
  return Finish(detector_->DetectFromImageBytes(image, result), image_name, result);
}

}  // namespace features
}  // namespace sfm
}  // namespace vision
