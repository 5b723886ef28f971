/*
 * Works on lists of PutativeMatch, each pairing an index `one` in the first view with an index
 * `two` in the second at a distance `d`. The ratio tests and the one-to-one filter copy their
 * input, sort the copy, clear the output vector and refill it, which lets one vector serve as
 * both. Sorting has to come first: the ratio passes find a feature's candidates as a run of
 * neighbours with the best one at its head. The TwoViewMatchSet overloads apply the vector
 * versions to each tag's list separately.
 */
#include "image/quarrin/matching/utils.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "glog/logging.h"

namespace quarrin {
namespace matching {
namespace {

bool ByDistance(const PutativeMatch& a, const PutativeMatch& b) { return DistanceLess(a.d, b.d); }

// Equal `one` values become neighbours, and inside such a run the smallest distance comes first,
// which is the layout LoweLoop and the first DeprecatedPass depend on.
bool SortKey1(const PutativeMatch& a, const PutativeMatch& b) {
  return a.one != b.one ? a.one < b.one : DistanceLess(a.d, b.d);
}

bool SortKey2(const PutativeMatch& a, const PutativeMatch& b) {
  return a.two != b.two ? a.two < b.two : DistanceLess(a.d, b.d);
}

// A NaN threshold is fatal as well, because comparisons with NaN are false.
void CheckThreshold(double lowe_threshold) {
  CHECK_GE(lowe_threshold, 0);
  CHECK_LE(lowe_threshold, 1);
}

void SwapOneTwo(PutativeMatch* m) { std::swap(m->one, m->two); }

// `sorted` is grouped by `one`, each group in ascending distance.
void LoweLoop(double threshold, const std::vector<PutativeMatch>& sorted, std::vector<PutativeMatch>* out) {
  CHECK(!sorted.empty());
  size_t start = 0;
  while (start < sorted.size()) {
    size_t end = start + 1;
    while (end < sorted.size() && sorted[end].one == sorted[start].one) ++end;
    const PutativeMatch& best = sorted[start];
    const PutativeMatch& last = sorted[end - 1];
    // A lone candidate has no rival and is dropped. With threshold 0.8, distances 3 and 5 keep the
    // best since 3 <= 4, while 4.5 and 5 do not. Comparing `two` stops repeated records of one
    // pair from serving as their own rival. A NaN on either side makes the comparison false, so
    // nothing is kept.
    if (end - start >= 2 && best.d <= threshold * last.d && best.two != last.two) out->push_back(best);
    start = end;
  }
}

// Appends the first match of every group of equal key when it is alone in its
// group or clearly better than the group's second.
template <typename Key>
void DeprecatedPass(double threshold, const std::vector<PutativeMatch>& sorted, Key key,
                    std::vector<PutativeMatch>* out) {
  size_t i = 0;
  while (i < sorted.size()) {
    const PutativeMatch& best = sorted[i];
    const bool last = i + 1 == sorted.size();
    // `last` is tested first so that sorted[i + 1] is read only when it exists. With threshold
    // 0.5, a best distance of 2 passes against a second of 4 but not against a second of 3.
    if (last || key(sorted[i + 1]) != key(best) || threshold * sorted[i + 1].d >= best.d) {
      out->push_back(best);
    }
    // Steps over the rest of the group, so one pass yields at most one match per key.
    ++i;
    while (i < sorted.size() && key(sorted[i]) == key(best)) ++i;
  }
}

}  // namespace

void RemoveDups(std::vector<DetectionIndexPair>* pairs) {
  CHECK(pairs != nullptr);
  // std::unique only compares neighbours, so equal pairs must be brought together first.
  std::sort(pairs->begin(), pairs->end());
  pairs->erase(std::unique(pairs->begin(), pairs->end()), pairs->end());
}

void RemoveDups(std::vector<PutativeMatch>* matches) {
  CHECK(matches != nullptr);
  std::sort(matches->begin(), matches->end());
  matches->erase(std::unique(matches->begin(), matches->end()), matches->end());
}

void RemoveDups(TwoViewMatchSet* set) {
  CHECK(set != nullptr);
  for (auto& entry : set->matches) RemoveDups(&entry.second);
}

void SortByDistance(std::vector<PutativeMatch>* matches) {
  CHECK(matches != nullptr);
  std::sort(matches->begin(), matches->end(), ByDistance);
}

void Reverse(std::vector<PutativeMatch>* matches) {
  CHECK(matches != nullptr);
  for (PutativeMatch& m : *matches) SwapOneTwo(&m);
}

std::vector<PutativeMatch> Reverse(const std::vector<PutativeMatch>& matches) {
  std::vector<PutativeMatch> out = matches;
  Reverse(&out);
  return out;
}

std::vector<PutativeMatch> MergeMatchesSwapSecond(const std::vector<PutativeMatch>& m1,
                                                  const std::vector<PutativeMatch>& m2) {
  std::vector<PutativeMatch> out;
  out.reserve(m1.size() + m2.size());
  out.insert(out.end(), m1.begin(), m1.end());
  // Taken by value, so the swap changes a copy and m2 keeps its direction.
  for (PutativeMatch m : m2) {
    SwapOneTwo(&m);
    out.push_back(m);
  }
  return out;
}

TwoViewMatchSet MergeMatchesSwapSecond(const TwoViewMatchSet& m1, const TwoViewMatchSet& m2) {
  TwoViewMatchSet out;
  TouchTags(m1, &out);
  TouchTags(m2, &out);
  // The loop assigns to existing entries and adds no tag while iterating. A tag found only in m1
  // is copied, one found only in m2 is reversed, and one found in both is merged.
  for (auto& [tag, list] : out.matches) {
    const auto it1 = m1.matches.find(tag);
    const auto it2 = m2.matches.find(tag);
    if (it1 == m1.matches.end()) {
      CHECK(it2 != m2.matches.end());
      list = Reverse(it2->second);
    } else if (it2 == m2.matches.end()) {
      list = it1->second;
    } else {
      list = MergeMatchesSwapSecond(it1->second, it2->second);
    }
  }
  return out;
}

// For (1,5), (1,6), (2,5), (2,6) at distances 1, 2, 3, 4, the first is taken, the next two are
// skipped because 1 or 5 is already used, and (2,6) is kept. A match that is skipped does not
// reserve its indices.
void Disambiguate(std::vector<PutativeMatch>* matches) {
  CHECK(matches != nullptr);
  std::vector<PutativeMatch> sorted = *matches;
  SortByDistance(&sorted);
  matches->clear();
  std::unordered_set<int> used_one, used_two;
  for (const PutativeMatch& m : sorted) {
    if (used_one.count(m.one) || used_two.count(m.two)) continue;
    matches->push_back(m);
    used_one.insert(m.one);
    used_two.insert(m.two);
  }
}

void Disambiguate(TwoViewMatchSet* set) {
  CHECK(set != nullptr);
  for (auto& entry : set->matches) Disambiguate(&entry.second);
}

void UniqueMatches(int min_count, std::vector<PutativeMatch>* matches) {
  CHECK(matches != nullptr);
  struct Group {
    int count = 0;
    double sum = 0;
  };
  // Maps a pair to its position in `groups`. The vector carries the order of first appearance,
  // which an unordered_map would not preserve.
  std::unordered_map<DetectionIndexPair, size_t, DetectionIndexPair::Hasher> index;
  std::vector<std::pair<DetectionIndexPair, Group>> groups;
  for (const PutativeMatch& m : *matches) {
    const DetectionIndexPair key{m.one, m.two};
    // For a pair seen before, emplace changes nothing and returns the old entry, so it->second is
    // the position of its group either way.
    auto [it, added] = index.emplace(key, groups.size());
    if (added) groups.push_back({key, Group()});
    Group& g = groups[it->second].second;
    ++g.count;
    g.sum += m.d;
  }
  matches->clear();
  for (const auto& [key, g] : groups) {
    // A group has at least one member, so the division is never by zero, and a min_count of 0 or 1
    // keeps every pair. Distances 1 and 3 for the same pair come out as one match at 2.
    if (g.count >= min_count) matches->emplace_back(key.one, key.two, static_cast<float>(g.sum / g.count));
  }
}

void UniqueMatches(std::vector<PutativeMatch>* matches) { UniqueMatches(0, matches); }

void ApplyLoweThreshold(double lowe_threshold, bool keep_duplicates, std::vector<PutativeMatch>* matches) {
  CheckThreshold(lowe_threshold);
  CHECK(matches != nullptr);
  // LoweLoop treats an empty list as a fatal error, so that case ends here.
  if (matches->empty()) return;
  std::vector<PutativeMatch> sorted = *matches;
  matches->clear();
  std::sort(sorted.begin(), sorted.end(), SortKey1);
  LoweLoop(lowe_threshold, sorted, matches);

  // LoweLoop groups by `one` only. Swapping the indices and sorting again lets the same loop judge
  // the features of the second view.
  for (PutativeMatch& m : sorted) SwapOneTwo(&m);
  std::sort(sorted.begin(), sorted.end(), SortKey1);
  // Matches from here on come from the swapped list and must be turned back; those before it
  // already have the right direction.
  const size_t first_reverse = matches->size();
  LoweLoop(lowe_threshold, sorted, matches);
  for (size_t i = first_reverse; i < matches->size(); ++i) SwapOneTwo(&(*matches)[i]);

  // A pair accepted by both passes appears twice with the same distance, so taking the mean leaves
  // that distance unchanged.
  if (!keep_duplicates) UniqueMatches(0, matches);
}

void ApplyLoweThreshold(double threshold, std::vector<PutativeMatch>* matches) {
  ApplyLoweThreshold(threshold, false, matches);
}

void ApplyLoweThreshold(double threshold, bool keep_duplicates, TwoViewMatchSet* set) {
  CHECK(set != nullptr);
  for (auto& entry : set->matches) ApplyLoweThreshold(threshold, keep_duplicates, &entry.second);
}

void ApplyLoweThreshold(double threshold, TwoViewMatchSet* set) { ApplyLoweThreshold(threshold, false, set); }

void ApplyLoweThresholdDeprecated(double lowe_threshold, const std::vector<PutativeMatch>& in,
                                  std::vector<PutativeMatch>* out) {
  CheckThreshold(lowe_threshold);
  CHECK(out != nullptr);
  std::vector<PutativeMatch> sorted = in;  // `out` may be `in`
  out->clear();
  std::sort(sorted.begin(), sorted.end(), SortKey1);
  DeprecatedPass(lowe_threshold, sorted, [](const PutativeMatch& m) { return m.one; }, out);
  std::sort(sorted.begin(), sorted.end(), SortKey2);
  DeprecatedPass(lowe_threshold, sorted, [](const PutativeMatch& m) { return m.two; }, out);
  // Both passes may accept the same match, and this leaves one copy. It also means the result is
  // in sorted order, not in order of acceptance.
  RemoveDups(out);
}

void ApplyLoweThresholdDeprecated(double threshold, const TwoViewMatchSet& in, TwoViewMatchSet* output) {
  CHECK(output != nullptr);
  // When both are the same set, clearing would destroy the input. The tags then already exist, so
  // operator[] inserts nothing during the iteration, and the vector overload copies each list
  // before clearing it.
  if (output != &in) output->clear();
  for (const auto& [tag, list] : in.matches) {
    ApplyLoweThresholdDeprecated(threshold, list, &output->matches[tag]);
  }
}

void ApplyLoweThresholdDeprecated(double threshold, TwoViewMatchSet* set) {
  ApplyLoweThresholdDeprecated(threshold, *set, set);
}

}  // namespace matching
}  // namespace quarrin
