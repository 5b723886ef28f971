// Feature sets may be read back from files or peers. Whatever two parsed sets
// hold (repeated tags, descriptors of mixed types or lengths, NaN or missing
// scales, unknown detectors), matching them, writing the matches as a
// message and thinning that message must answer rather than end the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "vision/sfm/features/match_quarrin_features.h"
#include "vision/sfm/features/resample_feature_matches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    FLAGS_minloglevel = 3;
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t split = 2 + (size - 2) * data[1] / 255;
  quarrin::features::FeatureSet set1, set2;
  if (!set1.ParseFromArray(data + 2, static_cast<int>(split - 2))) return 0;
  if (!set2.ParseFromArray(data + split, static_cast<int>(size - split))) return 0;

  vision::sfm::FeatureMatcherOptions options{(flags & 7) / 4.0, (flags & 8) != 0,
                                             (flags & 16) != 0, 1 + ((flags >> 5) & 1), nullptr};
  if (flags & 64) {
    options.feature_filter = [](const quarrin::features::LocalFeature& a,
                                const quarrin::features::LocalFeature& b) {
      return a.ellipse().scale() <= b.ellipse().scale();
    };
  }
  quarrin::matching::TwoViewMatchSet matches;
  vision::sfm::MatchQuarrinFeatureSets(options, set1, set2, &matches);
  for (const auto& [tag, list] : matches.matches) {
    for (const auto& m : list) FUZZ_ASSERT(m.one >= 0 && m.two >= 0);
  }
  vision::sfm::TwoViewMatchProto proto;
  vision::sfm::MatchQuarrinFeatureSets(options, set1, set2, &proto);
  vision::sfm::ViewMetadata m1, m2;
  m1.image_size_x = flags & 128 ? 0 : 640;
  m1.image_size_y = 480;
  const int before = proto.matches_size();
  vision::sfm::ResampleFeatureMatches(4, 2, m1, m2, &proto);
  FUZZ_ASSERT(proto.matches_size() <= before);
  return 0;
}
