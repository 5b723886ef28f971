// Putative matches between two images' feature sets: for every detection set
// of the first image and the second image's set with the same tag, the
// exact matcher's ratio-tested nearest neighbours of the descriptors, per
// tag, optionally reduced to a one-to-one subset.
//
//   FeatureMatcherOptions options{0.8, true, true, 1, nullptr};
//   quarrin::matching::TwoViewMatchSet matches;
//   MatchQuarrinFeatureSets(options, left_features, right_features, &matches);
//
// Feature sets may come from files: a pair of detection sets that cannot be
// matched (descriptors of different lengths, an unknown detector, scaling
// factors on one side only) is logged and contributes an empty list.
#ifndef VISION_SFM_FEATURES_MATCH_QUARRIN_FEATURES_H_
#define VISION_SFM_FEATURES_MATCH_QUARRIN_FEATURES_H_

#include <functional>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/matching/twoview_matchset.h"
#include "vision/sfm/twoview_match.pb.h"

namespace vision {
namespace sfm {

struct FeatureMatcherOptions {
  // Ratio of Lowe's test.
  double ratio_threshold;
  // Keep a one-to-one subset of each tag's matches.
  bool disambiguate;
  // Also match the second set against the first and add the pairs found
  // only that way.
  bool match_backward;
  // Threads of each matcher run; at least 1.
  int num_threads;
  using Filter = std::function<bool(const quarrin::features::LocalFeature&,
                                    const quarrin::features::LocalFeature&)>;
  // When set, only pairs (set-1 feature, set-2 feature) it accepts may match.
  Filter feature_filter;
};

// Descriptor matrices of a detection set: one column per detection, as many
// rows as the first detection's descriptor has elements. Bytes become
// 16-bit integers (unsigned 0..255 or signed −128..127), floats stay floats.
template <typename ByteType>
struct QuarrinFeatureConversion;

template <>
struct QuarrinFeatureConversion<unsigned char> {
  using Matrix = Eigen::Matrix<short, Eigen::Dynamic, Eigen::Dynamic>;
  // False when a descriptor's length differs from the first one's.
  static bool Convert(const quarrin::features::DetectionSet& set, Matrix* out);
};
template <>
struct QuarrinFeatureConversion<signed char> {
  using Matrix = Eigen::Matrix<short, Eigen::Dynamic, Eigen::Dynamic>;
  static bool Convert(const quarrin::features::DetectionSet& set, Matrix* out);
};
template <>
struct QuarrinFeatureConversion<float> {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
  static bool Convert(const quarrin::features::DetectionSet& set, Matrix* out);
};

// One `descriptor_scale` per detection (0 where absent) when the first
// detection's descriptor has one; otherwise an empty vector.
void GetDescriptorScaleFactors(const quarrin::features::DetectionSet& set,
                               std::vector<float>* factors);

// The Euclidean length of scaled descriptors of a detector: 1 for
// "Brundle" detectors, 512 for "TovarSift", 128 for other SIFT detectors,
// 0 (logged) for anything else.
double GetFeatureDescriptorNorm(const std::string& detector);

// Clears `matches` and fills one list per common tag.
void MatchQuarrinFeatureSets(const FeatureMatcherOptions& options,
                             const quarrin::features::FeatureSet& set1,
                             const quarrin::features::FeatureSet& set2,
                             quarrin::matching::TwoViewMatchSet* matches);

// The same, written as a match message (view names = the sets' docids).
void MatchQuarrinFeatureSets(const FeatureMatcherOptions& options,
                             const quarrin::features::FeatureSet& set1,
                             const quarrin::features::FeatureSet& set2,
                             TwoViewMatchProto* matches);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_FEATURES_MATCH_QUARRIN_FEATURES_H_
