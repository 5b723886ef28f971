/*
 * Turns an image into a FeatureSet in two stages. Detect takes encoded bytes, checks settings,
 * byte length, decoding and dimensions in that order, and passes the decoded image to
 * DetectFromImageBytes, which can also be called directly. Both clear the output and the
 * diagnostics on entry. Detectors run on a grey and possibly shrunken copy, while the recorded
 * size and the colours come from the input, so detections are mapped back before they are merged.
 * A failure returns false, with the reason in error_text or only in the log.
 */
#include "image/quarrin/features/feature_detector.h"

#include <chrono>
#include <cmath>

#include "absl/strings/str_split.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "image/quarrin/features/color.h"
#include "image/quarrin/features/detector.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/features/settings.h"
#include "image/quarrin/image/grayscale.h"
#include "image/quarrin/image/loadsave.h"
#include "image/quarrin/image/resize.h"

namespace quarrin {
namespace features {

FeatureDetector::FeatureDetector() { SetComputeFeaturesDefaultSettings(&settings_); }

FeatureDetector::FeatureDetector(const ComputeFeaturesSettings& settings) : settings_(settings) {}

// Stops at the first bad field and appends to error_text, so callers clear the diagnostics first.
// The two optional limits are tested only when present, because an absent one means that no
// shrinking or capping takes place.
bool FeatureDetector::ValidateSettings() {
  auto refuse = [&](const char* field, long long value) {
    StringAppendF(&diagnostics_.error_text, "Invalid settings: %s is %lld; it must be positive. ", field, value);
    return false;
  };
  if (settings_.image_max_pixels() < 1) return refuse("image_max_pixels", settings_.image_max_pixels());
  if (settings_.has_image_extraction_pixels() && settings_.image_extraction_pixels() < 1)
    return refuse("image_extraction_pixels", settings_.image_extraction_pixels());
  if (settings_.has_max_detections_per_tag() && settings_.max_detections_per_tag() < 1)
    return refuse("max_detections_per_tag", settings_.max_detections_per_tag());
  return true;
}

bool FeatureDetector::Detect(const std::string& image_bytes, FeatureSet* features) {
  CHECK(features != nullptr);
  features->Clear();
  diagnostics_.clear();
  const size_t size = image_bytes.size();
  image::ImageBuffer<uint8_t> image;
  // A refusal fills error_text and falls out of the chain to the shared warning at the bottom;
  // only the branch that starts detection returns from inside. The byte limits come before
  // decoding, so oversized input is not decoded. A negative image_min_bytes counts as 0, since
  // cast to size_t it would turn into a huge minimum; a negative image_max_bytes refuses every
  // input.
  if (!ValidateSettings()) {
    // error_text says why.
  } else if (size < static_cast<size_t>(std::max(settings_.image_min_bytes(), 0))) {
    StringAppendF(&diagnostics_.error_text, "Image too small. Only %zu bytes which is less than %i.", size,
                  settings_.image_min_bytes());
  } else if (settings_.image_max_bytes() < 0 || size > static_cast<size_t>(settings_.image_max_bytes())) {
    StringAppendF(&diagnostics_.error_text, "Image too large. Has %zu bytes which is more than %i.", size,
                  settings_.image_max_bytes());
  } else if (!image::LoadGrayOrRGBFromString(image_bytes, &image, settings_.image_max_pixels())) {
    diagnostics_.error_text += "Failed to decode image";
  } else {
    const int rows = image.Rows(), cols = image.Cols(), planes = image.Planes();
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, which does not fit a 32-bit int.
    const int64_t total = int64_t{rows} * cols;
    if (rows < settings_.image_min_height() || cols < settings_.image_min_width() ||
        total < settings_.image_min_pixels()) {
      StringAppendF(&diagnostics_.error_text, "Image is too small: %i x % i x %i, total %i. Limit is %i x %i, total %i",
                    planes, rows, cols, static_cast<int>(total), settings_.image_min_height(),
                    settings_.image_min_width(), settings_.image_min_pixels());
    } else if (rows > settings_.image_max_height() || cols > settings_.image_max_width() ||
               total > settings_.image_max_pixels()) {
      StringAppendF(&diagnostics_.error_text, "Image is too large: %i x % i x %i, total %i. Limit is %i x %i, total %i",
                    planes, rows, cols, static_cast<int>(total), settings_.image_max_height(),
                    settings_.image_max_width(), settings_.image_max_pixels());
    } else {
      // The callee clears the diagnostics again, so after this point they describe its run alone.
      if (DetectFromImageBytes(image, features)) return true;
      LOG(WARNING) << "Failed to detect image features.";
      return false;
    }
  }
  LOG(WARNING) << "Failed to decode image (" << size << " bytes). Reason: " << diagnostics_.error_text;
  return false;
}

// If a later detector fails or the run is cancelled, *features keeps the sets of the detectors
// that finished, without the image size. Callers must go by the return value.
bool FeatureDetector::DetectFromImageBytes(const image::ImageBuffer<uint8_t>& input, FeatureSet* features) {
  CHECK(features != nullptr);
  features->Clear();
  diagnostics_.clear();
  if (!ValidateSettings()) {
    LOG(WARNING) << diagnostics_.error_text;
    return false;
  }
  const int in_rows = input.Rows(), in_cols = input.Cols();

  // A one-plane input is used in place without a copy. Otherwise grey points to grey_storage,
  // which therefore has to live as long as work is used.
  image::ImageBuffer<uint8_t> grey_storage;
  const image::ImageBuffer<uint8_t>* grey = &input;
  if (input.Planes() == 3) {
    grey_storage = image::GrayscaleRGB(input);
    grey = &grey_storage;
  } else if (input.Planes() != 1) {
    grey_storage = image::Grayscale(input);
    grey = &grey_storage;
  }

  double target_scale = 1.0;
  const double have_pixels = static_cast<double>(in_rows) * in_cols;
  // An empty image has nothing to scale; its detectors give empty sets.
  if (settings_.has_image_extraction_pixels() && have_pixels > 0.0) {
    const double want_pixels = settings_.image_extraction_pixels();
    // The factor applies to each side, so it is the root of the area ratio: 10000 wanted out of
    // 200 x 200 gives sqrt(0.25) = 0.5. A factor of 1 or more is ignored below, so images are not
    // enlarged.
    target_scale = std::sqrt(want_pixels / have_pixels);
  }
  image::ImageBuffer<uint8_t> resized;
  const image::ImageBuffer<uint8_t>* work = grey;
  double sx = 1.0, sy = 1.0;
  if (target_scale < 1.0) {
    image::ResizeImage(*grey, static_cast<int>(in_rows * target_scale + 0.5),
                       static_cast<int>(in_cols * target_scale + 0.5), &resized, false);
    work = &resized;
    StringAppendF(&diagnostics_.info_text, "Using target_scale %f. Rescaled image size: %d x %d.  ", target_scale,
                  resized.Rows(), resized.Cols());
    // Taken from the actual sizes, because rounding makes the axes differ. An image of 100 rows
    // and 300 columns with a budget of 10000 has target_scale 0.57735 and becomes 58 x 173, so sy
    // is 0.58 and sx about 0.5767.
    sx = static_cast<double>(resized.Cols()) / grey->Cols();
    sy = static_cast<double>(resized.Rows()) / grey->Rows();
  }
  CHECK_EQ(work->Depth(), 1);

  std::vector<std::string> names;
  // Empty pieces are dropped, but blanks are not trimmed, so a space after a comma becomes part of
  // the name.
  for (absl::string_view piece : absl::StrSplit(settings_.detectors(), ',', absl::SkipEmpty())) {
    names.emplace_back(piece);
  }
  std::string message;
  // The whole list is tested before any detector starts, so a refusal leaves *features empty. The
  // message goes to the log and not to error_text.
  if (!TestDetectorsRegistered(names, &message)) {
    LOG(ERROR) << message;
    return false;
  }

  for (const std::string& name : names) {
    // The flag is borrowed, not owned, and has to outlive the calls that read it.
    if (cancelled_ != nullptr && cancelled_->load()) {
      LOG(WARNING) << "CANCELLED: FeatureDetector().";
      return false;
    }
    // A separate set for each detector keeps the naming and rescaling below away from earlier
    // results, which would otherwise be scaled again.
    FeatureSet fresh;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = features::Detect(name, work->data(), work->Rows(), work->Cols(),
                                     work->PaddedCols() * work->Planes(), work->Planes(), &fresh);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      StringAppendF(&diagnostics_.error_text, "Detector %s failed.  ", name.c_str());
      return false;
    }
    diagnostics_.detector_info.push_back({name, seconds});
    for (DetectionSet& set : *fresh.mutable_detections()) set.set_detector(name);
    // Undoes the shrinking: with sx = 0.5 a detection at x = 30 moves back to 60.
    if (target_scale < 1.0) RescaleAllDetects(1.0 / sx, 1.0 / sy, &fresh);
    for (DetectionSet& set : *fresh.mutable_detections()) features->add_detections()->Swap(&set);
  }

  if (settings_.has_max_detections_per_tag()) {
    const int cap = settings_.max_detections_per_tag();
    // The cap holds for each set on its own. Two detectors that emit the same tag give two sets,
    // each with its own tag_info entry.
    for (DetectionSet& set : *features->mutable_detections()) {
      const int count = set.detection_size();
      diagnostics_.tag_info.push_back({set.tag(), count});
      if (count > cap) {
        // This is a notice, as the call still returns true; a non-empty error_text alone does not
        // mean failure.
        StringAppendF(&diagnostics_.error_text, "Too many detections (%d > %d) for tag '%s'", count, cap,
                      set.tag().c_str());
        diagnostics_.error_text += " ";
        CapDetectionSet(cap, &set);
      }
    }
  }

  image::ImageSize* size = features->mutable_image_info()->mutable_image_size();
  size->set_height(in_rows);
  size->set_width(in_cols);

  // Has to follow the rescaling, because the positions are looked up in the full-size input.
  // Coming after the cap, it spends no time on dropped features.
  if (settings_.has_record_colors() && settings_.record_colors() && input.Planes() > 0) {
    SetColors(input.data(), in_rows, input.PaddedCols() * input.Planes(), in_cols, input.Planes(), input.Planes(), 1,
              features);
  }
  return true;
}

}  // namespace features
}  // namespace quarrin
