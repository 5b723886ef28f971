/*
 * Turns pairs of detection sets that share a tag into lists of index pairs with distances. Each
 * pair goes through a descriptor type choice, conversion to matrices with one column per
 * detection, checks on lengths, scale factors and norm, and then the exact matcher. Column numbers
 * equal detection indices, so the matcher's results refer straight back to the feature sets.
 * Forward and backward results are merged into one list before the optional one-to-one reduction,
 * and the message overload converts the finished set.
 */
#include "vision/sfm/features/match_quarrin_features.h"

#include <limits>
#include <utility>

#include "glog/logging.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/matching/utils.h"
#include "vision/sfm/estimation/quarrin_utils.h"
#include "vision/sfm/features/exact_feature_matcher.h"

namespace vision {
namespace sfm {
namespace {

using quarrin::features::DetectionSet;
using quarrin::features::FeatureSet;
using quarrin::features::LocalFeature;
using quarrin::matching::PutativeMatch;

// Lets the first detection fix the column length and checks each descriptor against it before
// filling its column, so `fill` cannot write past that column. On false, `out` already has its
// full size but only the columns before the mismatch are filled, so callers must discard it. An
// empty set gives a 0×0 matrix and true.
template <typename Matrix, typename Fill>
bool ConvertWith(const DetectionSet& set, int (*size)(const LocalFeature&), Fill fill,
                 Matrix* out) {
  const int n = set.detection_size();
  const int rows = n == 0 ? 0 : size(set.detection(0));
  out->resize(rows, n);
  for (int i = 0; i < n; ++i) {
    if (size(set.detection(i)) != rows) return false;
    // Eigen stores these matrices column by column, so column i starts at element i · rows. The
    // product is taken in 64 bits: 20 million detections of 128 elements give 2.56 billion, beyond
    // a 32-bit int.
    fill(set.detection(i), out->data() + static_cast<int64_t>(i) * rows);
  }
  return true;
}

int Uint8Size(const LocalFeature& f) {
  return static_cast<int>(f.descriptor().descriptor_uint8().size());
}
int Sint8Size(const LocalFeature& f) {
  return static_cast<int>(f.descriptor().descriptor_sint8().size());
}
int FloatSize(const LocalFeature& f) { return f.descriptor().descriptor_float_size(); }

bool WrapperFilterFunction(const DetectionSet& set1, const DetectionSet& set2,
                           const FeatureMatcherOptions::Filter& filter, int i, int j) {
  return filter(set1.detection(i), set2.detection(j));
}

// Runs the matcher over one pair of descriptor matrices; false (logged)
// when the pair cannot be matched.
template <typename Conversion>
bool MatchDescriptors(const FeatureMatcherOptions& options, const DetectionSet& d1,
                      const DetectionSet& d2, std::vector<int>* forward,
                      std::vector<int>* backward, std::vector<float>* forward_distances,
                      std::vector<float>* backward_distances) {
  typename Conversion::Matrix descriptors1, descriptors2;
  // Conversion stops at the first set that fails, and the matrices are not used after that.
  if (!Conversion::Convert(d1, &descriptors1) || !Conversion::Convert(d2, &descriptors2)) {
    LOG(ERROR) << "Descriptor lengths differ within detection set \"" << d1.tag() << "\".";
    return false;
  }
  // Each conversion checks lengths only within its own set, so the two sets still have to be
  // compared here; a product of two columns needs equally many elements.
  if (descriptors1.rows() != descriptors2.rows()) {
    LOG(ERROR) << "Descriptor dimensions are different. (" << descriptors1.rows() << " vs "
               << descriptors2.rows() << " under tag \"" << d1.tag() << "\")";
    return false;
  }
  std::function<bool(int, int)> filter;
  // Without a feature filter, `filter` stays an empty std::function. Wrapping the empty one as
  // well would produce a non-empty filter that throws when called.
  if (options.feature_filter) {
    FeatureMatcherOptions::Filter copy = options.feature_filter;
    // Adapts a filter on features to one on column indices, i in the first set and j in the
    // second. The sets are captured by reference, so they must outlive the matcher, which is local
    // to this function.
    filter = [&d1, &d2, copy](int i, int j) { return WrapperFilterFunction(d1, d2, copy, i, j); };
  }
  std::vector<float> factors1, factors2;
  GetDescriptorScaleFactors(d1, &factors1);
  GetDescriptorScaleFactors(d2, &factors2);
  // An empty vector means that the set is unscaled. Both sets have at least one detection here,
  // since the caller skips empty ones, so emptiness cannot come from a lack of detections.
  if (factors1.empty() != factors2.empty()) {
    LOG(ERROR) << "Both or neither feature sets should have the scaling factors (tag \""
               << d1.tag() << "\").";
    return false;
  }
  const double norm = GetFeatureDescriptorNorm(d1.detector());
  // GetFeatureDescriptorNorm returns 0 for a detector it does not know, and that stops the pair
  // here.
  if (!(norm > 0)) {
    LOG(ERROR) << "Unknown detector type";
    return false;
  }
  // The absence of factors is passed as an explicit nullptr because data() of an empty vector need
  // not be null. The matrices and factor vectors are declared before the matcher and so live until
  // after it is destroyed.
  ExactFeatureMatcher<typename Conversion::Matrix> matcher(
      descriptors1, descriptors2, factors1.empty() ? nullptr : factors1.data(),
      factors2.empty() ? nullptr : factors2.data(), norm, options.ratio_threshold,
      std::move(filter));
  // With match_backward off, `backward` stays empty and the caller's second loop adds nothing.
  matcher.Match(options.num_threads, forward, options.match_backward ? backward : nullptr,
                forward_distances, backward_distances);
  return true;
}

}  // namespace

bool QuarrinFeatureConversion<unsigned char>::Convert(const DetectionSet& set, Matrix* out) {
  return ConvertWith(set, Uint8Size,
                     [](const LocalFeature& f, short* col) {
                       const std::string& b = f.descriptor().descriptor_uint8();
                       for (size_t k = 0; k < b.size(); ++k) {
                         // Plain char may be signed, so the byte goes through unsigned char first:
                         // 0xC8 becomes 200 and not −56.
                         col[k] = static_cast<short>(static_cast<unsigned char>(b[k]));
                       }
                     },
                     out);
}

bool QuarrinFeatureConversion<signed char>::Convert(const DetectionSet& set, Matrix* out) {
  return ConvertWith(set, Sint8Size,
                     [](const LocalFeature& f, short* col) {
                       const std::string& b = f.descriptor().descriptor_sint8();
                       for (size_t k = 0; k < b.size(); ++k) {
                         // Here the byte is read as signed whatever the platform's char is: 0xC8
                         // becomes −56.
                         col[k] = static_cast<short>(static_cast<signed char>(b[k]));
                       }
                     },
                     out);
}

bool QuarrinFeatureConversion<float>::Convert(const DetectionSet& set, Matrix* out) {
  return ConvertWith(set, FloatSize,
                     [](const LocalFeature& f, float* col) {
                       const auto& v = f.descriptor().descriptor_float();
                       for (int k = 0; k < v.size(); ++k) col[k] = v.Get(k);
                     },
                     out);
}

void GetDescriptorScaleFactors(const DetectionSet& set, std::vector<float>* factors) {
  factors->clear();
  // The first detection alone decides for the whole set; scales on later detections are ignored
  // when it has none.
  if (set.detection_size() == 0 || !set.detection(0).descriptor().has_descriptor_scale()) return;
  factors->reserve(set.detection_size());
  for (const LocalFeature& f : set.detection()) {
    // A missing scale still takes a slot, which keeps factors[i] paired with detection i.
    factors->push_back(f.descriptor().has_descriptor_scale() ? f.descriptor().descriptor_scale()
                                                             : 0.0f);
  }
}

double GetFeatureDescriptorNorm(const std::string& detector) {
  // The order of the tests matters. "BrundleSift" also contains "Sift" and must be caught here,
  // and "TovarSift" must be compared before the general SIFT test, which would give it 128.
  // Matching is case-sensitive, so "sift" is unknown.
  if (detector.find("Brundle") != std::string::npos) return 1.0;
  if (detector == "TovarSift") return 512.0;
  if (detector.find("Sift") != std::string::npos) return 128.0;
  LOG(ERROR) << "Unknown detector type: " << detector;
  return 0.0;
}

void MatchQuarrinFeatureSets(const FeatureMatcherOptions& options, const FeatureSet& set1,
                             const FeatureSet& set2, quarrin::matching::TwoViewMatchSet* matches) {
  std::vector<std::pair<int, int>> pairs;
  const bool unique_tags = quarrin::features::GetDetectionSetsFromSameDetector(set1, set2, &pairs);
  CHECK(matches != nullptr) << "'matches' Must be non NULL";
  matches->clear();
  // The result is already cleared at this point, so a repeated tag leaves no lists, not even empty
  // ones.
  if (!unique_tags) {
    LOG(ERROR) << "A feature set holds two detection sets with one tag; nothing is matched.";
    return;
  }
  for (const auto& [i, j] : pairs) {
    const DetectionSet& d1 = set1.detections(i);
    const DetectionSet& d2 = set2.detections(j);
    const std::string& tag = d1.tag();
    CHECK(tag == set2.detections(j).tag());
    // Indexing creates the tag's entry before any matching, so a pair that fails below still
    // appears with an empty list.
    std::vector<PutativeMatch>& list = matches->matches[tag];
    list.clear();
    std::vector<int> forward, backward;
    std::vector<float> forward_distances, backward_distances;
    if (d1.detection_size() > 0 && d2.detection_size() > 0) {
      using quarrin::features::AllHaveDescriptorFloat;
      using quarrin::features::AllHaveDescriptorInt8;
      using quarrin::features::AllHaveDescriptorUint8;
      bool matched = false;
      // Both sets must hold the same descriptor type throughout. Unsigned bytes are tried first,
      // then signed bytes, then floats, and only the first type that fits is used.
      if (AllHaveDescriptorUint8(d1) && AllHaveDescriptorUint8(d2)) {
        matched = MatchDescriptors<QuarrinFeatureConversion<unsigned char>>(
            options, d1, d2, &forward, &backward, &forward_distances, &backward_distances);
      } else if (AllHaveDescriptorInt8(d1) && AllHaveDescriptorInt8(d2)) {
        matched = MatchDescriptors<QuarrinFeatureConversion<signed char>>(
            options, d1, d2, &forward, &backward, &forward_distances, &backward_distances);
      } else if (AllHaveDescriptorFloat(d1) && AllHaveDescriptorFloat(d2)) {
        matched = MatchDescriptors<QuarrinFeatureConversion<float>>(
            options, d1, d2, &forward, &backward, &forward_distances, &backward_distances);
      } else {
        LOG(ERROR) << "No common descriptors to match.";
      }
      // Empty index vectors make both loops below do nothing, so a failed pair adds no matches.
      if (!matched) forward.clear(), backward.clear();
    }
    for (size_t k = 0; k < forward.size(); ++k) {
      if (forward[k] != -1) list.emplace_back(static_cast<int>(k), forward[k], forward_distances[k]);
    }
    for (size_t k = 0; k < backward.size(); ++k) {
      const int b = backward[k];
      // Here k indexes the second set and b the first, so the pair is stored as (b, k), and it is
      // skipped when the forward pass already listed it. With forward {2, 1} and backward {0, 1,
      // 0}, k = 0 adds (0, 0) because forward[0] is 2, while k = 1 and k = 2 repeat (1, 1) and (0,
      // 2).
      if (b != -1 && forward[b] != static_cast<int>(k)) {
        list.emplace_back(b, static_cast<int>(k), backward_distances[k]);
      }
    }
    // This has to follow the backward loop, since that loop can add a second match for a feature
    // already used, such as (0, 0) next to (0, 2).
    if (options.disambiguate) quarrin::matching::Disambiguate(&list);
  }
}

void MatchQuarrinFeatureSets(const FeatureMatcherOptions& options, const FeatureSet& set1,
                             const FeatureSet& set2, TwoViewMatchProto* matches) {
  quarrin::matching::TwoViewMatchSet match_set;
  MatchQuarrinFeatureSets(options, set1, set2, &match_set);
  // The match set holds only indices, so the feature sets are passed along to supply what the
  // message says about each feature.
  TwoViewMatchSetToTwoViewMatchProto(match_set, set1, set2, matches);
}

}  // namespace sfm
}  // namespace vision
