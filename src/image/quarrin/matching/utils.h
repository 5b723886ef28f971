// Cleaning of putative match lists: duplicate removal, ordering, reversal of
// the two views, merging, the one-to-one filter and Lowe's ratio test.
//
//   std::vector<PutativeMatch> m = NearestNeighbours(...);   // two per feature
//   ApplyLoweThreshold(0.8, &m);   // keep clear winners
//   Disambiguate(&m);              // then keep them one-to-one
//
// Unknown (NaN) distances sort after every known one. Null outputs and
// thresholds outside [0, 1] are programming errors (fatal checks).
#ifndef IMAGE_QUARRIN_MATCHING_UTILS_H_
#define IMAGE_QUARRIN_MATCHING_UTILS_H_

#include <vector>

#include "image/quarrin/matching/twoview_matchset.h"

namespace quarrin {
namespace matching {

// Sorts ascending and drops adjacent equal records.
void RemoveDups(std::vector<DetectionIndexPair>* pairs);
void RemoveDups(std::vector<PutativeMatch>* matches);
void RemoveDups(TwoViewMatchSet* set);

// Ascending distance; equal distances in no particular order.
void SortByDistance(std::vector<PutativeMatch>* matches);

// Swaps one and two of every match.
void Reverse(std::vector<PutativeMatch>* matches);
std::vector<PutativeMatch> Reverse(const std::vector<PutativeMatch>& matches);

// m1, then m2 with one and two swapped: matches of the second pair of views
// (taken in the other direction) joined to the first.
std::vector<PutativeMatch> MergeMatchesSwapSecond(const std::vector<PutativeMatch>& m1,
                                                  const std::vector<PutativeMatch>& m2);
TwoViewMatchSet MergeMatchesSwapSecond(const TwoViewMatchSet& m1, const TwoViewMatchSet& m2);

// Keeps a one-to-one subset chosen greedily from the smallest distance up, in
// ascending distance order.
void Disambiguate(std::vector<PutativeMatch>* matches);
void Disambiguate(TwoViewMatchSet* set);

// One match per (one, two) seen at least min_count times, with the mean
// distance. Output in order of first appearance.
void UniqueMatches(int min_count, std::vector<PutativeMatch>* matches);
void UniqueMatches(std::vector<PutativeMatch>* matches);

// Lowe's ratio test in both directions: a feature's best match is kept when
// its distance is at most `threshold` times that of the feature's worst
// candidate (the second best with two candidates per feature), run once by
// the first image's index and once by the second's. A feature with a single
// candidate is never kept. A pair accepted by both passes is listed once
// unless keep_duplicates.
void ApplyLoweThreshold(double threshold, bool keep_duplicates, std::vector<PutativeMatch>* matches);
void ApplyLoweThreshold(double threshold, std::vector<PutativeMatch>* matches);
void ApplyLoweThreshold(double threshold, bool keep_duplicates, TwoViewMatchSet* set);
void ApplyLoweThreshold(double threshold, TwoViewMatchSet* set);

// The older form: compares the best with the second best only and keeps a
// feature's single candidate. `out` may be `&in`.
void ApplyLoweThresholdDeprecated(double threshold, const std::vector<PutativeMatch>& in,
                                  std::vector<PutativeMatch>* out);
void ApplyLoweThresholdDeprecated(double threshold, const TwoViewMatchSet& in, TwoViewMatchSet* out);
void ApplyLoweThresholdDeprecated(double threshold, TwoViewMatchSet* set);

}  // namespace matching
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_MATCHING_UTILS_H_
