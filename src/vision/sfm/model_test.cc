/*
 * Checks Model through its public calls: additions, removals, renames, copies, sub-models, writing
 * and reading. Many tests start from ThreeTrackModel, whose ids and counts the expected numbers
 * assume, and call ExpectConsistent to compare what the views and the tracks say about each other.
 * RecordingWriter and ListReader take the place of a real message on the writing and reading
 * sides, so that refusals and malformed input can be set up by hand. The id returned by the next
 * addition often serves as the check that a failed or finished call left the counters right.
 */
#include "vision/sfm/model.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::LogCapture;

std::vector<uint32_t> Sorted(const ContainerAdaptorBase<const uint32_t>& ids) {
  std::vector<uint32_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint32_t> TrackViews(const Model& model, uint32_t track_id) {
  return Sorted(*model.Track(track_id)->ViewIds());
}

// Both sides of every observation agree, and the name index names exactly
// the views.
void ExpectConsistent(const Model& model, const std::string& context) {
  // Counts each observation twice, once from the views and once from the tracks. An observation
  // held by one side alone fails its own lookup, and the two totals must also match what
  // NumFeatures reports.
  int features = 0;
  for (uint32_t view_id : Sorted(*model.ViewIds())) {
    const View* view = model.View(view_id);
    EXPECT_EQ(view->Id(), view_id) << context;
    EXPECT_EQ(model.ViewIdForName(view->Name()), view_id) << context;
    const auto view_features = view->Features();
    for (const ViewFeature& feature : *view_features) {
      ++features;
      ASSERT_NE(model.Track(feature.track_id), nullptr) << context << " track " << feature.track_id;
      EXPECT_TRUE(model.Track(feature.track_id)->IsViewVisible(view_id)) << context;
    }
  }
  int observations = 0;
  for (uint32_t track_id : Sorted(*model.TrackIds())) {
    for (uint32_t view_id : TrackViews(model, track_id)) {
      ++observations;
      ASSERT_NE(model.View(view_id), nullptr) << context;
      EXPECT_TRUE(model.View(view_id)->IsTrackVisible(track_id)) << context;
    }
  }
  EXPECT_EQ(features, observations) << context;
  EXPECT_EQ(model.NumFeatures(), features) << context;
}

// Two views a (0) and b (1), three tracks: 0 and 1 seen by both, 2 by a and c (2).
Model ThreeTrackModel() {
  // Ids follow from the order of the additions: the first track creates a and b, the third creates
  // c. That leaves a with three features, b with two and c with one, the six that the tests count
  // from.
  Model model;
  EXPECT_EQ(model.AddTrack({{"a", 1, 2, 1}, {"b", 3, 4, 1}}), 0u);
  EXPECT_EQ(model.AddTrack({{"a", 5, 6, 1}, {"b", 7, 8, 1}}), 1u);
  EXPECT_EQ(model.AddTrack({{"a", 9, 9, 1}, {"c", 9, 9, 1}}), 2u);
  return model;
}

TEST(Model, EditsKeepBothSidesOfEveryObservation) {
  struct Case {
    const char* name;
    std::function<bool(Model*)> edit;
    bool want_result;
    int want_views;
    int want_tracks;
    int want_features;
  };
  // Expected counts start from 3 views, 3 tracks and 6 features. Removing view 0 takes away its
  // three features and leaves all three tracks; removing view 2 takes one, so its second removal
  // fails with 5 left. A refused addition must end at exactly 3, 3 and 6, even where its first
  // view name is new and its second is refused.
  const Case cases[] = {
      {"nothing", [](Model*) { return true; }, true, 3, 3, 6},
      {"remove a view", [](Model* m) { return m->RemoveView(0); }, true, 2, 3, 3},
      {"remove a view twice",
       [](Model* m) { return m->RemoveView(2) && m->RemoveView(2); }, false, 2, 3, 5},
      {"remove a track", [](Model* m) { return m->RemoveTrack(1); }, true, 3, 2, 4},
      {"remove an absent track", [](Model* m) { return m->RemoveTrack(9); }, false, 3, 3, 6},
      {"remove an observation", [](Model* m) { return m->RemoveTrackFromView(1, 0); }, true, 3, 3, 5},
      {"remove an observation the track lacks",
       [](Model* m) { return m->RemoveTrackFromView(2, 0); }, false, 3, 3, 6},
      {"remove an observation of an absent view",
       [](Model* m) { return m->RemoveTrackFromView(7, 0); }, false, 3, 3, 6},
      {"add a view with features of new and old tracks",
       [](Model* m) {
         return m->AddViewWithFeatures("d", {{0, 1, 1, 1}, {10, 2, 2, 1}}) == 3;
       },
       true, 4, 4, 8},
      {"add a track over an old and a new view",
       [](Model* m) { return m->AddTrack({{"c", 1, 1, 1}, {"e", 2, 2, 1}}) == 3; }, true, 4, 4, 8},
      {"add a track naming a view twice",
       [](Model* m) { return m->AddTrack({{"a", 1, 1, 1}, {"a", 2, 2, 1}}) != kInvalidTrackId; },
       false, 3, 3, 6},
      {"add a track that cannot create its second view",
       [](Model* m) { return m->AddTrack({{"new", 1, 1, 1}, {"", 2, 2, 1}}) != kInvalidTrackId; },
       false, 3, 3, 6},
      {"rename then remove", [](Model* m) { return m->SetViewName(0, "z") && m->RemoveView(0); },
       true, 2, 3, 3},
  };
  for (const Case& c : cases) {
    Model model = ThreeTrackModel();
    EXPECT_EQ(c.edit(&model), c.want_result) << c.name;
    EXPECT_EQ(model.NumViews(), c.want_views) << c.name;
    EXPECT_EQ(model.NumTracks(), c.want_tracks) << c.name;
    EXPECT_EQ(model.NumFeatures(), c.want_features) << c.name;
    ExpectConsistent(model, c.name);
  }
}

TEST(Model, AddTrackCreatesMissingViewsInInputOrder) {
  Model model;
  EXPECT_EQ(model.AddTrack({{"a", 1.5f, 2.5f, 0.5f}, {"b", 3, 4, 1}}), 0u);
  EXPECT_EQ(model.ViewIdForName("a"), 0u);
  EXPECT_EQ(model.ViewIdForName("b"), 1u);
  const ViewFeature* feature = model.View(0)->GetFeature(0);
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(feature->x, 1.5f);
  EXPECT_EQ(feature->y, 2.5f);
  EXPECT_EQ(feature->sigma, 0.5f);
  EXPECT_EQ(TrackViews(model, 0), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(model.ViewName(1), "b");
  EXPECT_EQ(model.ViewName(7), "");
  EXPECT_TRUE(model.IsTrackVisibleInView(0, 1));
  EXPECT_FALSE(model.IsTrackVisibleInView(5, 1));
}

TEST(Model, RefusedAdditionsAreLogged) {
  struct Case {
    const char* name;
    std::function<uint32_t(Model*)> add;
    std::string want_log;
  };
  const Case cases[] = {
      {"empty name", [](Model* m) { return m->AddView(""); }, "Empty view name."},
      {"taken name", [](Model* m) { return m->AddView("a"); },
       "A view with name:  a already exists in this model."},
      {"short track", [](Model* m) { return m->AddTrack({{"x", 0, 0, 0}}); },
       "Tracks should contain at least two ImageFeatures. Input track was of size: 1"},
      {"same image twice",
       [](Model* m) { return m->AddTrack({{"x", 0, 0, 0}, {"y", 0, 0, 0}, {"x", 1, 1, 1}}); },
       "Track contains the same image twice"},
      {"view that cannot be added",
       [](Model* m) { return m->AddTrack({{"x", 0, 0, 0}, {"", 0, 0, 0}}); },
       "Unable to add a track to the model because we were unable to add an view with name :  "
       "to the model."},
  };
  for (const Case& c : cases) {
    Model model = ThreeTrackModel();
    LogCapture log;
    EXPECT_EQ(c.add(&model), 4294967295u) << c.name;
    EXPECT_TRUE(log.Contains(c.want_log)) << c.name << "\n" << log.text();
    EXPECT_EQ(model.NumViews(), 3) << c.name;
    EXPECT_EQ(model.NumTracks(), 3) << c.name;
  }
}

TEST(Model, FailedAddTrackLeavesTheModelAsItWas) {
  Model model = ThreeTrackModel();
  const uint32_t before = model.View(0)->GetFeature(0)->x;
  // "a" exists; "fresh" is created, then "" fails.
  EXPECT_EQ(model.AddTrack({{"a", 100, 100, 1}, {"fresh", 1, 1, 1}, {"", 1, 1, 1}}),
            kInvalidTrackId);
  // The failure must undo the feature given to a, the new view and its name entry, since any of
  // them left over would refer to a track that was never added.
  EXPECT_EQ(model.NumViews(), 3);
  EXPECT_EQ(model.ViewIdForName("fresh"), kInvalidViewId);
  EXPECT_EQ(model.View(0)->NumFeatures(), 3);
  EXPECT_EQ(model.View(0)->GetFeature(0)->x, before);
  ExpectConsistent(model, "after the failed AddTrack");
  // The ids the failed call used are given out again, and nothing aborts.
  EXPECT_EQ(model.AddTrack({{"a", 1, 1, 1}, {"fresh", 1, 1, 1}}), 3u);
  // Id 3 was used by the failed call for the same name. Undoing restores the counter, unlike
  // RemoveView, after which an id stays spent.
  EXPECT_EQ(model.ViewIdForName("fresh"), 3u);
  ExpectConsistent(model, "after the next AddTrack");
}

TEST(Model, IdsRunOutAtTheInvalidId) {
  // The constructor takes the next view id and the next track id. A view counter already at
  // 4294967295, the invalid id, has nothing left to give.
  Model full_views(4294967295u, 0);
  LogCapture log;
  EXPECT_EQ(full_views.AddView("a"), kInvalidViewId);
  EXPECT_TRUE(log.Contains("Unable to add more views to the model."));

  // One below the invalid id is the last usable value; the counter then stands at the invalid id
  // and must stop there instead of wrapping to 0.
  Model last_view(4294967294u, 0);
  EXPECT_EQ(last_view.AddView("a"), 4294967294u);
  EXPECT_EQ(last_view.AddView("b"), kInvalidViewId);

  Model full_tracks(0, 4294967295u);
  EXPECT_EQ(full_tracks.AddTrack({{"a", 0, 0, 0}, {"b", 0, 0, 0}}), kInvalidTrackId);
  EXPECT_TRUE(log.Contains("Unable to add the track to the model.Too many tracks."));
  EXPECT_EQ(full_tracks.NumViews(), 0);

  // A view bringing the track id just below the invalid one fills the range.
  Model model;
  EXPECT_EQ(model.AddViewWithFeatures("a", {{4294967294u, 0, 0, 0}}), 0u);
  EXPECT_EQ(model.AddTrack({{"a", 0, 0, 0}, {"b", 0, 0, 0}}), kInvalidTrackId);
}

TEST(Model, AddViewWithFeaturesRaisesTheTrackCounter) {
  Model model;
  // The larger id comes first, so a counter that followed the last feature would stand at 3; it
  // must stand at max(5, 2) + 1 = 6.
  EXPECT_EQ(model.AddViewWithFeatures("v", {{5, 1, 1, 1}, {2, 1, 1, 1}}), 0u);
  EXPECT_EQ(TrackViews(model, 5), (std::vector<uint32_t>{0}));
  EXPECT_EQ(TrackViews(model, 2), (std::vector<uint32_t>{0}));
  EXPECT_EQ(model.AddTrack({{"v", 0, 0, 0}, {"w", 0, 0, 0}}), 6u);
  EXPECT_EQ(model.AddViewWithFeatures("empty", {}), 2u);
  EXPECT_EQ(model.View(2)->NumFeatures(), 0);
  // A track id repeated within one view is fatal. The death test runs the call in a child process,
  // so the model here stays as it was.
  EXPECT_DEATH(model.AddViewWithFeatures("twice", {{9, 0, 0, 0}, {9, 1, 1, 1}}),
               "IsViewVisible");
}

TEST(Model, RemoveViewKeepsShortTracks) {
  Model model = ThreeTrackModel();
  EXPECT_TRUE(model.RemoveView(1));
  // Track 0 loses b and stays with one view. Dropping such tracks is left to the caller, as
  // RemoveViews in model_utils.cc does.
  EXPECT_EQ(model.NumTracks(), 3);
  EXPECT_EQ(TrackViews(model, 0), (std::vector<uint32_t>{0}));
  EXPECT_EQ(model.ViewIdForName("b"), kInvalidViewId);
  EXPECT_EQ(model.AddView("b"), 3u);  // names free again, ids never reused
}

TEST(Model, SetViewName) {
  Model model = ThreeTrackModel();
  // A view may keep its own name, although that name is taken; a name held by another view is
  // refused and the old one stays.
  EXPECT_TRUE(model.SetViewName(0, "a"));
  EXPECT_FALSE(model.SetViewName(0, "b"));
  EXPECT_EQ(model.ViewName(0), "a");
  EXPECT_FALSE(model.SetViewName(9, "q"));
  EXPECT_TRUE(model.SetViewName(0, "q"));
  EXPECT_EQ(model.ViewIdForName("q"), 0u);
  EXPECT_EQ(model.ViewIdForName("a"), kInvalidViewId);
  ExpectConsistent(model, "renamed");
}

TEST(Model, ClearRestartsTheCounters) {
  Model model(10, 20);
  model.AddTrack({{"a", 0, 0, 0}, {"b", 0, 0, 0}});
  // The views took ids 10 and 11. Clear returns to 0, not to the 10 given at construction and not
  // to the 12 that would have come next.
  model.Clear();
  EXPECT_EQ(model.NumViews(), 0);
  EXPECT_EQ(model.NumTracks(), 0);
  EXPECT_EQ(model.AddView("a"), 0u);
  EXPECT_EQ(model.ViewIdForName("b"), kInvalidViewId);
}

TEST(Model, CopiesAreIndependentValues) {
  const Model model = ThreeTrackModel();
  Model copy = model;
  copy.RemoveView(0);
  copy.MutableTrack(1)->SetEstimated(true);
  EXPECT_EQ(model.NumViews(), 3);
  EXPECT_FALSE(model.Track(1)->IsEstimated());
  EXPECT_EQ(copy.AddView("a"), 3u);
}

TEST(Model, CreateSubModel) {
  const Model model = ThreeTrackModel();
  {
    LogCapture log(google::GLOG_WARNING);
    const std::unique_ptr<Model> cameras = model.CreateSubModel({0, 1, 2}, {});
    EXPECT_EQ(cameras->NumViews(), 3);
    EXPECT_EQ(cameras->NumTracks(), 0);
    EXPECT_EQ(cameras->NumFeatures(), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(cameras->ViewIdForName("c"), 2u);
    // Same counters as the source.
    EXPECT_EQ(cameras->AddView("d"), 3u);
    EXPECT_EQ(cameras->AddTrack({{"a", 0, 0, 0}, {"d", 0, 0, 0}}), 3u);
  }
  {
    LogCapture log(google::GLOG_WARNING);
    // Track 2 was seen by a and c; c is left out, so it keeps one view and is the one track the
    // warning counts. View a drops its feature of track 1 and goes from three features to two.
    const std::unique_ptr<Model> part = model.CreateSubModel({0, 1}, {0, 2});
    EXPECT_EQ(part->NumTracks(), 2);
    EXPECT_EQ(TrackViews(*part, 2), (std::vector<uint32_t>{0}));
    EXPECT_EQ(part->View(0)->NumFeatures(), 2);
    ExpectConsistent(*part, "sub-model");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Sub-model has 1 tracks of length 0 or 1."});
  }
  EXPECT_DEATH(model.CreateSubModel({7}, {}), "Map key not found: 7");
}

// Notes each element it accepts as its kind and id, such as view0 or track2, and refuses once
// refuse_at elements are noted. A negative refuse_at never refuses, because the count cannot be
// negative.
class RecordingWriter : public ModelWriter {
 public:
  explicit RecordingWriter(int refuse_at) : refuse_at_(refuse_at) {}
  bool AddTrack(const TrackImpl& track) override { return Take("track", track.Id()); }
  bool AddView(const ViewImpl& view) override { return Take("view", view.Id()); }
  std::vector<std::string> seen;

 private:
  bool Take(const char* kind, uint32_t id) {
    // A refused element is not recorded, so the size stays equal to refuse_at_ and later calls are
    // refused as well.
    if (static_cast<int>(seen.size()) == refuse_at_) return false;
    seen.push_back(std::string(kind) + std::to_string(id));
    return true;
  }
  int refuse_at_;
};

TEST(Model, WriteHandsOverViewsThenTracksUntilRefused) {
  const Model model = ThreeTrackModel();
  RecordingWriter all(-1);
  EXPECT_TRUE(model.Write(&all));
  ASSERT_EQ(all.seen.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all.seen[i].substr(0, 4), "view");
  for (int i = 3; i < 6; ++i) EXPECT_EQ(all.seen[i].substr(0, 5), "track");
  RecordingWriter none(0);
  EXPECT_FALSE(model.Write(&none));
  EXPECT_TRUE(none.seen.empty());
  // Refuses the fifth element, so the three views and one track get through and the stop falls
  // among the tracks; the writer above stops it among the views.
  RecordingWriter some(4);
  EXPECT_FALSE(model.Write(&some));
  EXPECT_EQ(some.seen.size(), 4u);
}

// A reader over plain lists, to test Read apart from any message format.
class ListReader : public ModelReader {
 public:
  // Walks one list of the reader without copying it, so the reader must outlive the iterator and
  // its lists must not change meanwhile.
  template <typename T>
  class Iterator : public ModelReaderIterator<T> {
   public:
    explicit Iterator(const std::vector<T>& items) : items_(items) {}
    const T& Value() const override { return items_[i_]; }
    bool Done() const override { return i_ >= items_.size(); }
    void Next() override { ++i_; }

   private:
    const std::vector<T>& items_;
    size_t i_ = 0;
  };
  ModelReaderIterator<TrackImpl>* CreateTrackIterator() const override {
    return new Iterator<TrackImpl>(tracks);
  }
  ModelReaderIterator<ViewImpl>* CreateViewIterator() const override {
    return new Iterator<ViewImpl>(views);
  }
  std::vector<TrackImpl> tracks;
  std::vector<ViewImpl> views;
};

TEST(Model, ReadKeepsIdsAndRaisesCounters) {
  ListReader reader;
  reader.tracks = {TrackImpl(3), TrackImpl(7)};
  reader.views = {ViewImpl("x", 0), ViewImpl("y", 1)};
  Model model = ThreeTrackModel();
  ASSERT_TRUE(model.Read(reader).ok());
  EXPECT_EQ(Sorted(*model.TrackIds()), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(model.ViewIdForName("y"), 1u);
  EXPECT_EQ(model.ViewIdForName("a"), kInvalidViewId);
  // The counters end one past the largest ids read, 7 + 1 = 8 for tracks and 1 + 1 = 2 for views,
  // although track ids 0 to 2 and 4 to 6 are free.
  EXPECT_EQ(model.AddTrack({{"x", 0, 0, 0}, {"y", 0, 0, 0}}), 8u);
  EXPECT_EQ(model.AddView("z"), 2u);
}

TEST(Model, ReadRaisesCountersPastIdsTheEntriesReferTo) {
  // A track listing view 5 and a view observing track 9: later additions must
  // not hand out those ids (a new view 5 would meet a track already listing it).
  ListReader reader;
  TrackImpl track(0);
  track.SetViews({0, 5});
  reader.tracks = {track};
  ViewImpl view("v", 0);
  view.AddFeature({9, 0, 0, 0});
  reader.views = {view};
  Model model;
  ASSERT_TRUE(model.Read(reader).ok());
  // The references count as used ids: 5 + 1 = 6 for the first new view, then 7, and 9 + 1 = 10 for
  // the track below, though the entries read have no id above 0.
  EXPECT_EQ(model.AddView("w"), 6u);
  EXPECT_EQ(model.AddViewWithFeatures("u", {{0, 1, 1, 1}}), 7u);
  EXPECT_EQ(model.AddTrack({{"v", 0, 0, 0}, {"w", 0, 0, 0}}), 10u);
}

// Repeated view ids or names once left the name index naming a replaced or
// another view: removing the view and adding a track then aborted the
// process, or made a track list one view twice.
TEST(Model, ReadRefusesTheInvalidIdAndRepeatedViews) {
  TrackImpl listing_invalid(1);
  listing_invalid.SetViews({kInvalidViewId});
  struct Case {
    const char* name;
    std::vector<TrackImpl> tracks;
    std::vector<ViewImpl> views;
    std::string want;
  };
  // The first three cases place the invalid id as a track's own, a view's own and a listed one;
  // the other three repeat a view id or a name. The empty name counts as a name when it repeats.
  const Case cases[] = {
      {"track", {TrackImpl(0), TrackImpl(kInvalidTrackId)}, {}, "A track has the invalid id"},
      {"view", {}, {ViewImpl("v", 0), ViewImpl("w", kInvalidViewId)}, "View \"w\" has the invalid id"},
      {"listed view", {listing_invalid}, {}, "Track 1 lists the invalid view id 4294967295"},
      {"view id twice", {}, {ViewImpl("a", 0), ViewImpl("b", 0)},
       "Views \"a\" and \"b\" share the id 0."},
      {"name twice", {}, {ViewImpl("same", 0), ViewImpl("same", 1)},
       "Views 0 and 1 share the name \"same\"."},
      {"empty name twice", {}, {ViewImpl("", 3), ViewImpl("", 4)},
       "Views 3 and 4 share the name \"\"."},
  };
  for (const Case& c : cases) {
    ListReader reader;
    reader.tracks = c.tracks;
    reader.views = c.views;
    Model model = ThreeTrackModel();
    const util::Status status = model.Read(reader);
    EXPECT_EQ(status.CanonicalCode(), util::error::INVALID_ARGUMENT) << c.name;
    EXPECT_NE(status.message().find(c.want), std::string::npos) << c.name << ": " << status;
    EXPECT_EQ(model.NumViews(), 0) << c.name;
    EXPECT_EQ(model.NumTracks(), 0) << c.name;
    // The refused model is empty and usable.
    EXPECT_EQ(model.AddView("fresh"), 0u) << c.name;
    // Follows the fresh view: a and b become views 1 and 2. Removing a through the name index and
    // reusing b then shows that index and views still agree after the refusal.
    EXPECT_EQ(model.AddTrack({{"a", 0, 0, 0}, {"b", 0, 0, 0}}), 0u) << c.name;
    EXPECT_TRUE(model.RemoveView(model.ViewIdForName("a"))) << c.name;
    EXPECT_EQ(model.AddTrack({{"b", 1, 1, 0}, {"c", 1, 1, 0}}), 1u) << c.name;
  }
}

TEST(Model, ReadTakesARepeatedTrackIdAsItComes) {
  ListReader reader;
  TrackImpl first(2), second(2);
  second.SetEstimated(true);
  // Unlike a repeated view, a repeated track id is accepted: the later entry replaces the earlier,
  // which the estimated mark on the second one makes visible.
  reader.tracks = {first, second};
  Model model;
  ASSERT_TRUE(model.Read(reader).ok());
  EXPECT_EQ(model.NumTracks(), 1);
  EXPECT_TRUE(model.Track(2)->IsEstimated());
}

TEST(Model, ReadTakesOneViewWithAnEmptyName) {
  ListReader reader;
  reader.views = {ViewImpl("", 0), ViewImpl("x", 1)};
  Model model;
  EXPECT_TRUE(model.Read(reader).ok());
  EXPECT_EQ(model.ViewIdForName(""), 0u);
}

TEST(Model, RemovalsStopOnAnInconsistentModel) {
  // Read does not check consistency; removals then fail with a log line, no abort.
  ListReader reader;
  TrackImpl track(0);
  // Both sides hold a dangling reference: track 0 lists view 3 and view 0 observes track 4, and
  // neither exists.
  track.SetViews({0, 3});
  reader.tracks = {track};
  ViewImpl view("v", 0);
  view.AddFeature({0, 0, 0, 0});
  view.AddFeature({4, 0, 0, 0});
  reader.views = {view};
  Model model;
  ASSERT_TRUE(model.Read(reader).ok());
  LogCapture log(google::GLOG_ERROR);
  EXPECT_FALSE(model.RemoveTrack(0));
  EXPECT_TRUE(log.Contains("no view with id 3 present in the model. Model is in invalid state."));
  // Either message will do. View 0 observes track 0, which the failed removal may have left half
  // edited, and the missing track 4; the test does not fix which is met first.
  EXPECT_FALSE(model.RemoveView(0));
  EXPECT_TRUE(log.Contains("no track with id 4 present in the model. Model is in invalid state.") ||
              log.Contains("from track with id: 0. Model is in invalid state."));
}

}  // namespace
}  // namespace sfm
}  // namespace vision
