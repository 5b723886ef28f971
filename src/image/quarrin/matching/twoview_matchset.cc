/*
 * Counts matches and converts between the in-memory set and its protocol message, one group per
 * tag. Both conversions clear the destination first, so nothing from an earlier use remains, and
 * an unknown distance travels as an unset field. Touching tags only adds entries and leaves
 * existing lists alone.
 */
#include "image/quarrin/matching/twoview_matchset.h"

#include "glog/logging.h"

namespace quarrin {
namespace matching {

int NumMatches(const TwoViewMatchSet& set) {
  size_t n = 0;
  for (const auto& [tag, list] : set.matches) n += list.size();
  return static_cast<int>(n);
}

int NumMatches(const TwoViewMatchSetProto& proto) {
  int n = 0;
  for (const auto& group : proto.matches()) n += group.match_size();
  return n;
}

void Convert(const TwoViewMatchSet& src, TwoViewMatchSetProto* dst) {
  CHECK(dst != nullptr);
  dst->Clear();
  // The map iterates in tag order, so equal sets give their groups in the same order.
  for (const auto& [tag, list] : src.matches) {
    auto* group = dst->add_matches();
    group->set_tag(tag);
    group->mutable_match()->Reserve(static_cast<int>(list.size()));
    for (const PutativeMatch& m : list) {
      PutativeMatchProto* p = group->add_match();
      p->set_one(m.one);
      p->set_two(m.two);
      // Leaving the field unset is what lets the reader tell an unknown distance from a real 0.
      if (!std::isnan(m.d)) p->set_d(m.d);
    }
  }
}

void Convert(const TwoViewMatchSetProto& src, TwoViewMatchSet* dst) {
  CHECK(dst != nullptr);
  dst->clear();
  for (const auto& group : src.matches()) {
    std::vector<PutativeMatch>& list = dst->matches[group.tag()];
    // Resizing and then overwriting each slot replaces a list already read for this tag: after 2
    // matches, a later group of 1 leaves 1.
    list.resize(group.match_size());
    for (int i = 0; i < group.match_size(); ++i) {
      const PutativeMatchProto& p = group.match(i);
      list[i] = PutativeMatch(p.one(), p.two(),
                              p.has_d() ? p.d() : std::numeric_limits<float>::quiet_NaN());
    }
  }
}

void TouchTags(const TwoViewMatchSet& src, TwoViewMatchSet* dst) {
  CHECK(dst != nullptr);
  // Indexing inserts an empty list for a new tag and does nothing to one already there.
  for (const auto& entry : src.matches) dst->matches[entry.first];
}

void TouchTags(const features::FeatureSet& src, TwoViewMatchSet* dst) {
  CHECK(dst != nullptr);
  for (const auto& set : src.detections()) dst->matches[set.tag()];
}

}  // namespace matching
}  // namespace quarrin
