// Putative matches between two images: pairs of detection indices with a
// descriptor distance, before any geometry has been checked, grouped by the
// tag of the detection sets they index. Converts to and from
// TwoViewMatchSetProto.
//
//   TwoViewMatchSet set;
//   set.matches["DOGSIFT1_MIN"].push_back({3, 17, 0.21f});
//   TwoViewMatchSetProto proto;
//   Convert(set, &proto);
#ifndef IMAGE_QUARRIN_MATCHING_TWOVIEW_MATCHSET_H_
#define IMAGE_QUARRIN_MATCHING_TWOVIEW_MATCHSET_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/matching/twoview_matchset.pb.h"

namespace quarrin {
namespace matching {

// Distance order with NaN (unknown) after every known distance, so that
// sorting lists that hold unknown distances stays well defined.
inline bool DistanceLess(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

struct PutativeMatch {
  int one = 0;    // index in the first image's detection set
  int two = 0;    // index in the second image's detection set
  float d = std::numeric_limits<float>::quiet_NaN();  // NaN when unknown

  PutativeMatch() = default;
  PutativeMatch(int one, int two, float d = std::numeric_limits<float>::quiet_NaN())
      : one(one), two(two), d(d) {}

  // By one, then two, then distance; a NaN distance never compares less.
  bool operator<(const PutativeMatch& o) const {
    if (one != o.one) return one < o.one;
    if (two != o.two) return two < o.two;
    return DistanceLess(d, o.d);
  }
  // All three equal; a NaN distance is never equal.
  bool operator==(const PutativeMatch& o) const { return one == o.one && two == o.two && d == o.d; }
  bool operator!=(const PutativeMatch& o) const { return !(*this == o); }
};

struct DetectionIndexPair {
  int one = 0;
  int two = 0;

  bool operator<(const DetectionIndexPair& o) const {
    return one != o.one ? one < o.one : two < o.two;
  }
  bool operator==(const DetectionIndexPair& o) const { return one == o.one && two == o.two; }

  struct Hasher {
    size_t operator()(const DetectionIndexPair& p) const {
      return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(p.one)) << 32) |
                                   static_cast<uint32_t>(p.two));
    }
  };
};

class TwoViewMatchSet {
 public:
  void clear() { matches.clear(); }
  // Same tags in order with element-wise equal lists.
  bool operator==(const TwoViewMatchSet& o) const { return matches == o.matches; }

  // Tag -> matches between the two detection sets carrying that tag.
  std::map<std::string, std::vector<PutativeMatch>> matches;
};

int NumMatches(const TwoViewMatchSet& set);
int NumMatches(const TwoViewMatchSetProto& proto);

// One Matches group per tag; `d` written only when known.
void Convert(const TwoViewMatchSet& src, TwoViewMatchSetProto* dst);
// A tag repeated later replaces the earlier list; an absent `d` reads as NaN.
void Convert(const TwoViewMatchSetProto& src, TwoViewMatchSet* dst);

// Gives every tag of the source an entry in dst (empty when new).
void TouchTags(const TwoViewMatchSet& src, TwoViewMatchSet* dst);
void TouchTags(const features::FeatureSet& src, TwoViewMatchSet* dst);

}  // namespace matching
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_MATCHING_TWOVIEW_MATCHSET_H_
