// Feature sets and match sets may be read back from files or peers. Whatever a
// parsed record holds, the geometry, descriptor, rescale, cap and match
// operations must answer (NaN or false where nothing sensible exists) rather
// than end the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "image/quarrin/features/affine.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/matching/twoview_matchset.h"
#include "image/quarrin/matching/utils.h"

using namespace quarrin;  // NOLINT

namespace {

// Calls the geometry, strength and descriptor getters on one feature as parsed. The numeric
// results are summed into a volatile so the compiler has to keep them, and NaN is acceptable
// there. Only the float descriptor is checked against its declared size; the other element types
// just have to return.
void ReadFeature(const features::LocalFeature& f, const std::string& detector) {
  const features::Ellipse& e = f.ellipse();
  volatile double sink = features::GetDetectionX(e) + features::GetDetectionY(e) +
                         features::GetDetectionScale(e) + features::GetDetectionOrientation(e) +
                         features::GetLocalizationError(f, detector) + features::GetDetectionStrength(f) +
                         features::GetDescriptionStrength(f);
  (void)sink;
  const features::AffineFrame frame = features::GetDetectionFrame(e);
  (void)features::AffineFrameMapsInsideImage(frame, 640, 480);
  const int n = features::DescriptorSize(f);
  std::vector<float> vf;
  std::vector<double> vd;
  std::vector<int8_t> vs;
  std::string vu;
  features::Int8String vs8;
  float scale;
  const bool has = features::GetDescriptor(f, &vf, &scale);
  // GetDescriptor must succeed exactly when DescriptorSize is positive, so a feature of size 0 has
  // to yield false. The length of vf is compared only after success.
  FUZZ_ASSERT(has == (n > 0));
  FUZZ_ASSERT(!has || static_cast<int>(vf.size()) == n);
  features::GetDescriptor(f, &vd, &scale);
  features::GetDescriptor(f, &vs, &scale);
  features::GetDescriptor(f, &vu, &scale);
  features::GetDescriptor(f, &vs8, &scale);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_minloglevel = 3;  // bad input logs warnings; keep the fuzzer quiet
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  features::FeatureSet fs;
  // Partial parsing also accepts messages that lack required fields. The same bytes are tried
  // below as a match set, whether or not they parse here.
  if (fs.ParsePartialFromString(bytes)) {
    for (const features::DetectionSet& set : fs.detections()) {
      for (const features::LocalFeature& f : set.detection()) ReadFeature(f, set.detector());
    }
    std::vector<std::pair<int, int>> pairs;
    features::GetDetectionSetsFromSameDetector(fs, fs, &pairs);
    if (fs.has_image_info()) features::ImageDim(fs.image_info().image_model());
    // Rescaling and capping modify their argument, so they work on a copy; fs must stay intact for
    // the count comparison below.
    features::FeatureSet copy = fs;
    features::RescaleAllDetects(0.5, 2.0, &copy);
    for (features::DetectionSet& set : *copy.mutable_detections()) {
      FUZZ_ASSERT(features::CapDetectionSet(3, &set));
      FUZZ_ASSERT(set.detection_size() <= 3);
    }
    features::FeatureSet merged;
    features::AddDetections(fs, &merged);
    // merged starts empty, so adding fs once must give exactly its number of detections.
    FUZZ_ASSERT(features::NumDetections(merged) == features::NumDetections(fs));
  }

  matching::TwoViewMatchSetProto proto;
  if (proto.ParsePartialFromString(bytes)) {
    matching::TwoViewMatchSet set;
    matching::Convert(proto, &set);
    // Copied before Disambiguate changes set, so that each operation starts from the matches as
    // converted.
    matching::TwoViewMatchSet lowe = set, old = set, unique = set;
    matching::Disambiguate(&set);
    for (const auto& entry : set.matches) {
      std::vector<int> ones;
      for (const auto& m : entry.second) ones.push_back(m.one);
      // Sorting puts equal values side by side for adjacent_find: ones of 4, 1, 4 become 1, 4, 4
      // and would abort. Within one list, no feature may keep two matches.
      std::sort(ones.begin(), ones.end());
      FUZZ_ASSERT(std::adjacent_find(ones.begin(), ones.end()) == ones.end());
    }
    matching::ApplyLoweThreshold(0.8, &lowe);
    matching::ApplyLoweThresholdDeprecated(0.8, &old);
    for (auto& entry : unique.matches) matching::UniqueMatches(2, &entry.second);
    matching::RemoveDups(&unique);
    matching::TwoViewMatchSetProto back;
    matching::Convert(matching::MergeMatchesSwapSecond(lowe, old), &back);
  }
  return 0;
}
