/*
 * Checks the track's default state, its view-list edits, its copy behaviour and the iterators it
 * hands out. Most checks read the list back through Ids, which goes through the public ViewIds, so
 * the edits and the iteration are tested together. The iterator test also needs a Model, as a
 * second source of uint32_t ranges.
 */
#include "vision/sfm/track_impl.h"

#include <vector>

#include "gtest/gtest.h"
#include "vision/sfm/model.h"

namespace vision {
namespace sfm {
namespace {

std::vector<uint32_t> Ids(const Track& track) {
  // Held in a local so that the adaptor outlives both iterators while the vector is filled.
  const auto ids = track.ViewIds();
  return std::vector<uint32_t>(ids->begin(), ids->end());
}

TEST(TrackImpl, Defaults) {
  const TrackImpl track;
  EXPECT_EQ(track.Id(), 4294967295u);
  EXPECT_FALSE(track.IsEstimated());
  EXPECT_EQ(track.NumViews(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(track.Point()[i], 0);
  const auto ids = track.ViewIds();
  EXPECT_TRUE(ids->begin() == ids->end());
  EXPECT_FALSE(track.IsViewVisible(0));
}

TEST(TrackImpl, ViewListEditsKeepItSortedAndDuplicateFree) {
  enum Op { kAdd, kRemove, kSet };
  struct Case {
    const char* name;
    std::vector<uint32_t> start;
    Op op;
    std::vector<uint32_t> argument;
    bool want_result;  // of RemoveView
    std::vector<uint32_t> want;
  };
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so a signed comparison would put
  // it before 3 and fail that row.
  const Case cases[] = {
      {"add in the middle", {3, 9}, kAdd, {7}, true, {3, 7, 9}},
      {"add again changes nothing", {3, 7, 9}, kAdd, {7}, true, {3, 7, 9}},
      {"add at the end", {3}, kAdd, {4000000000u}, true, {3, 4000000000u}},
      {"remove absent", {2, 9}, kRemove, {5}, false, {2, 9}},
      {"remove last", {2, 9}, kRemove, {9}, true, {2}},
      {"remove from empty", {}, kRemove, {0}, false, {}},
      {"set sorts", {1}, kSet, {5, 2, 8}, true, {2, 5, 8}},
  };
  for (const Case& c : cases) {
    TrackImpl track(1);
    track.SetViews(c.start);
    // Only RemoveView returns a value, so the add and set rows keep this true and list true as the
    // wanted result.
    bool result = true;
    if (c.op == kAdd) track.AddView(c.argument[0]);
    if (c.op == kRemove) result = track.RemoveView(c.argument[0]);
    if (c.op == kSet) track.SetViews(c.argument);
    EXPECT_EQ(result, c.want_result) << c.name;
    EXPECT_EQ(Ids(track), c.want) << c.name;
    for (uint32_t id : c.want) EXPECT_TRUE(track.IsViewVisible(id)) << c.name;
    EXPECT_EQ(track.NumViews(), static_cast<int>(c.want.size())) << c.name;
  }
}

TEST(TrackImpl, CopiesAreIndependent) {
  TrackImpl track(3);
  track.SetViews({1, 2});
  track.SetEstimated(true);
  track.MutablePoint()[3] = 1;
  TrackImpl copy = track;
  // Changing the copy's list and point after copying shows that neither is shared with the source.
  copy.RemoveView(1);
  copy.MutablePoint()[3] = 2;
  EXPECT_EQ(Ids(track), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(track.Point()[3], 1);
  EXPECT_EQ(copy.Id(), 3u);
  EXPECT_TRUE(copy.IsEstimated());
}

TEST(TrackImpl, IteratorsOfDifferentContainersNeverCompareEqual) {
  TrackImpl track(0);
  track.SetViews({0});
  // Gives a second range with one id, like the track's own, so comparing positions alone would
  // wrongly find the two begins equal.
  Model model;
  model.AddTrack({{"a", 1, 1, 1}, {"b", 2, 2, 1}});
  const auto view_ids = track.ViewIds();
  const auto track_ids = model.TrackIds();
  EXPECT_FALSE(view_ids->begin() == track_ids->begin());
  EXPECT_FALSE(view_ids->end() == track_ids->end());
  // Same range: equal at the same position, also through copies.
  auto it = view_ids->begin();
  auto copy = it;
  EXPECT_TRUE(it == copy);
  // One step reaches the end of the one-id range, while the iterator it was copied from stays at
  // the start.
  ++copy;
  EXPECT_TRUE(copy == view_ids->end());
  EXPECT_FALSE(it == copy);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
