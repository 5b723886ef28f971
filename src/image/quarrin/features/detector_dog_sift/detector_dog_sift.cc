/*
 * Turns a strided 8-bit picture into two tagged sets of SIFT-described blobs. The four public
 * variants differ only in the arguments they give MakeSettings and then share DetectDoGSift. That
 * function adds the MIN and MAX sets first, copies channel 0 into a one-plane buffer, lets
 * GetDoGKeyPoints split the keypoints by sign, and has Describe fill one set per sign. A
 * keypoint's DoG response travels beside its frame and ends up as the strength of the detections
 * made from it.
 */
#include "image/quarrin/features/detector_dog_sift/detector_dog_sift.h"

#include "base/stringprintf.h"
#include "glog/logging.h"
#include "image/quarrin/features/dog/dog.h"
#include "image/quarrin/features/local_affine.h"

namespace quarrin {
namespace features {
namespace {

// The detection parameters are fixed here, so the four variants start from the same keypoints and
// differ only in tag and descriptor step.
DoGSiftSettings MakeSettings(const char* name, int use_pyramid, int max_orientations) {
  DoGSiftSettings s;
  s.name = name;
  s.min_image_size = 16;
  s.max_ratio_of_principal_curvatures = 10.0;
  s.min_dog_abs_value = 2.0;
  s.initial_sigma = 1.6;
  s.num_levels_per_octave = 3;
  s.sift_settings.use_pyramid = use_pyramid;
  s.sift_settings.patch_size = 31;
  s.sift_settings.magnification = 4.0f;
  s.sift_settings.max_orientations = max_orientations;
  s.sift_settings.min_peak_ratio = 0;
  return s;
}

// One keypoint may give several detections, so index[i] says which keypoint detection i came from.
// The loop covers the whole set, so the set must be empty on entry.
void Describe(const SiftExtractor& extractor, const SiftSettings& settings,
              const std::vector<std::pair<AffineFrame, double>>& keypoints, DetectionSet* set) {
  std::vector<AffineFrame> frames;
  frames.reserve(keypoints.size());
  for (const auto& k : keypoints) frames.push_back(k.first);
  std::vector<int> index;
  extractor.GetDescriptors(settings, frames, set, &index);
  for (int i = 0; i < set->detection_size(); ++i) {
    SetDetectionStrength(static_cast<float>(keypoints[index[i]].second), set->mutable_detection(i));
  }
}

}  // namespace

// Appends to both lists without clearing them and keeps the detector's order within each.
void GetDoGKeyPoints(const image::ImageBuffer<uint8_t>& image, const DoGSiftSettings& settings,
                     std::vector<std::pair<AffineFrame, double>>* minima,
                     std::vector<std::pair<AffineFrame, double>>* maxima) {
  DoGDetector dog;
  dog.SetMinImageSize(settings.min_image_size);
  dog.SetMaxRatioOfPrincipalCurvatures(settings.max_ratio_of_principal_curvatures);
  dog.SetMinDoGAbsValue(settings.min_dog_abs_value);
  std::vector<DoGDetector::Detection> detections;
  dog.Detect(image, settings.initial_sigma, settings.num_levels_per_octave, &detections);
  for (const DoGDetector::Detection& d : detections) {
    // DoG gives no direction or shape, so the frame is an upright circle: x 47, y 50, scale 7
    // becomes {47, 50, 7, 0, 0, 7}.
    const AffineFrame frame{d.x, d.y, d.scale, 0, 0, d.scale};
    if (d.type == 1) {
      minima->emplace_back(frame, d.value);
    } else if (d.type == 0) {
      maxima->emplace_back(frame, d.value);
    } else {
      LOG(FATAL) << "Invalid DoG detection type";
    }
  }
}

bool DetectDoGSift(const DoGSiftSettings& settings, const uint8_t* data, int h, int w,
                   int row_stride, int pixel_stride, FeatureSet* features) {
  CHECK(features);
  DetectionSet* minima_set = features->add_detections();
  minima_set->set_tag(StringPrintf("%s_MIN", settings.name.c_str()));
  // Sets from earlier calls stay in front: with two already present, MIN gets index 2 and MAX
  // index 3.
  const int minima_index = features->detections_size() - 1;
  features->add_detections()->set_tag(StringPrintf("%s_MAX", settings.name.c_str()));
  // Nothing to look at: the two sets stay empty.
  if (data == nullptr || h <= 0 || w <= 0) return true;

  image::ImageBuffer<uint8_t> image(h, w, 1);
  CHECK_EQ(h, image.Rows());
  CHECK_EQ(w, image.Cols());
  for (int r = 0; r < h; ++r) {
    // Widened before multiplying, since 50000 rows of 60000 bytes give an offset of 3e9, beyond a
    // 32-bit int.
    const uint8_t* in = data + static_cast<ptrdiff_t>(r) * row_stride;
    uint8_t* out = image.Row(r);
    if (pixel_stride == 1) {
      std::copy(in, in + w, out);
    } else {
      for (int c = 0; c < w; ++c) out[c] = in[static_cast<ptrdiff_t>(c) * pixel_stride];
    }
  }
  std::vector<std::pair<AffineFrame, double>> minima, maxima;
  GetDoGKeyPoints(image, settings, &minima, &maxima);
  const SiftExtractor extractor(image);
  Describe(extractor, settings.sift_settings, minima, features->mutable_detections(minima_index));
  Describe(extractor, settings.sift_settings, maxima, features->mutable_detections(minima_index + 1));
  return true;
}

bool DetectDoGSiftVersion1(const uint8_t* data, int rows, int cols, int row_stride, int pixel_stride,
                           FeatureSet* features) {
  return DetectDoGSift(MakeSettings("DOGSIFT1", 1, 1), data, rows, cols, row_stride, pixel_stride, features);
}

// Carries the same DOGSIFT1 tag as the pyramid variant, so the tag does not tell the two apart.
bool DetectDoGSiftVersion1Flat(const uint8_t* data, int rows, int cols, int row_stride,
                               int pixel_stride, FeatureSet* features) {
  return DetectDoGSift(MakeSettings("DOGSIFT1", 0, 1), data, rows, cols, row_stride, pixel_stride, features);
}

bool DetectDoGSiftVersion2(const uint8_t* data, int rows, int cols, int row_stride, int pixel_stride,
                           FeatureSet* features) {
  // With a cap of four orientations, one keypoint can give several detections, which then share
  // one strength.
  return DetectDoGSift(MakeSettings("DOGSIFT2", 1, 4), data, rows, cols, row_stride, pixel_stride, features);
}

bool DetectDoGSiftVersion2Flat(const uint8_t* data, int rows, int cols, int row_stride,
                               int pixel_stride, FeatureSet* features) {
  return DetectDoGSift(MakeSettings("DOGSIFT2", 0, 4), data, rows, cols, row_stride, pixel_stride, features);
}

}  // namespace features
}  // namespace quarrin
