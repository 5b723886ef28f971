/*
 * Keeps the view table, the track table, the name index and the two id counters in agreement
 * through every edit made here. An observation is stored twice, as a feature in the view and as a
 * view id in the track, so adding or removing one touches both tables. New ids come from the
 * counters, and entries that arrive with their own ids push the counters past them. Reading fills
 * the tables directly, and a sub-model is cut from copies, which leaves the source untouched.
 */
#include "vision/sfm/model.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "vision/sfm/utils/container_adaptors.h"

namespace vision {
namespace sfm {
namespace {

// Raises a counter past `id`.
void RaisePast(uint32_t id, uint32_t* counter) { *counter = std::max(*counter, id + 1); }

}  // namespace

// Counts observations, not tracks: a track seen in three views adds three. The sum is taken anew
// over all views on each call.
int Model::NumFeatures() const {
  int count = 0;
  for (const auto& entry : views_) count += entry.second.NumFeatures();
  return count;
}

std::unique_ptr<ContainerAdaptorBase<const uint32_t>> Model::ViewIds() const {
  // The adaptor built here is a temporary, so Copy() supplies the heap object that the caller then
  // owns. It refers to the table and holds no ids of its own.
  return std::unique_ptr<ContainerAdaptorBase<const uint32_t>>(
      MapKeyAdaptor<ViewTable>(&views_).Copy());
}

std::unique_ptr<ContainerAdaptorBase<const uint32_t>> Model::TrackIds() const {
  return std::unique_ptr<ContainerAdaptorBase<const uint32_t>>(
      MapKeyAdaptor<TrackTable>(&tracks_).Copy());
}

const View* Model::View(uint32_t view_id) const {
  const auto it = views_.find(view_id);
  // The address stays good while other views are added, because an unordered_map does not move its
  // elements when it rehashes.
  return it == views_.end() ? nullptr : &it->second;
}

const Track* Model::Track(uint32_t track_id) const {
  const auto it = tracks_.find(track_id);
  return it == tracks_.end() ? nullptr : &it->second;
}

// No bookkeeping follows an edit made through this pointer: the tracks and the name index are not
// told. Use RemoveTrackFromView or SetViewName where both sides must change.
View* Model::MutableView(uint32_t view_id) {
  const auto it = views_.find(view_id);
  return it == views_.end() ? nullptr : &it->second;
}

Track* Model::MutableTrack(uint32_t track_id) {
  const auto it = tracks_.find(track_id);
  return it == tracks_.end() ? nullptr : &it->second;
}

// Also serves AddTrack and SetViewName as the test for whether a name is taken.
uint32_t Model::ViewIdForName(const std::string& name) const {
  const auto it = view_ids_by_name_.find(name);
  return it == view_ids_by_name_.end() ? kInvalidViewId : it->second;
}

std::string Model::ViewName(uint32_t view_id) const {
  const auto it = views_.find(view_id);
  return it == views_.end() ? std::string() : it->second.Name();
}

bool Model::IsTrackVisibleInView(uint32_t track_id, uint32_t view_id) const {
  const auto it = tracks_.find(track_id);
  return it != tracks_.end() && it->second.IsViewVisible(view_id);
}

uint32_t Model::AddView(const std::string& name) {
  if (name.empty()) {
    LOG(WARNING) << "Empty view name.";
    return kInvalidViewId;
  }
  if (view_ids_by_name_.count(name) > 0) {
    LOG(WARNING) << "A view with name:  " << name << " already exists in this model.";
    return kInvalidViewId;
  }
  // The invalid id doubles as the end mark of the counter, so it is never given to a view here.
  if (next_view_id_ == kInvalidViewId) {
    LOG(WARNING) << "Unable to add more views to the model.";
    return kInvalidViewId;
  }
  // The counter moves only after all checks have passed, so a refused name uses up no id. On a
  // default model the first two accepted names get 0 and 1.
  const uint32_t id = next_view_id_++;
  view_ids_by_name_[name] = id;
  views_.emplace(id, ViewImpl(name, id));
  return id;
}

uint32_t Model::AddViewWithFeatures(const std::string& name,
                                    const std::vector<ViewFeature>& features) {
  const uint32_t view_id = AddView(name);
  // Leaves before any track is touched, so a refused name changes nothing.
  if (view_id == kInvalidViewId) return kInvalidViewId;
  ViewImpl& view = views_.at(view_id);
  for (const ViewFeature& feature : features) {
    auto it = tracks_.find(feature.track_id);
    if (it == tracks_.end()) {
      it = tracks_.emplace(feature.track_id, TrackImpl(feature.track_id)).first;
    } else {
      // The view id is fresh, so a track that already lists it was named earlier in this same
      // list. Features of tracks 7, 8 and 7 end the process at the third.
      CHECK(!it->second.IsViewVisible(view_id));
    }
    view.AddFeature(feature);
    it->second.AddView(view_id);
    // Track ids come from the caller here. With the counter at 3, a feature of track 7 moves it to
    // 8; otherwise AddTrack would later reach 7 and fail its check for an existing id.
    RaisePast(feature.track_id, &next_track_id_);
  }
  return view_id;
}

uint32_t Model::AddTrack(const std::vector<ImageFeature>& features) {
  const int size = static_cast<int>(features.size());
  if (size < 2) {
    LOG(WARNING) << "Tracks should contain at least two ImageFeatures. "
                 << "Input track was of size: " << size;
    return kInvalidTrackId;
  }
  // Sorting a copy brings repeated names together and leaves the input order alone, which decides
  // the ids of newly created views.
  std::vector<std::string> names;
  names.reserve(features.size());
  for (const ImageFeature& feature : features) names.push_back(feature.view_name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    LOG(ERROR) << "Track contains the same image twice";
    return kInvalidTrackId;
  }
  if (next_track_id_ == kInvalidTrackId) {
    LOG(WARNING) << "Unable to add the track to the model."
                 << "Too many tracks.";
    return kInvalidTrackId;
  }

  // The id is only read here and the counter advances at the very end, so a failed call leaves the
  // id free for the next one.
  const uint32_t track_id = next_track_id_;
  const auto ret = tracks_.emplace(track_id, TrackImpl(track_id));
  CHECK(ret.second) << "A track with id: " << track_id << "is already present in the model.";

  // What this call changed, so that a failure part-way leaves the model as
  // it was (the track would otherwise stay half-built, and the next AddTrack
  // would meet its id again).
  const uint32_t first_view_id = next_view_id_;
  std::vector<uint32_t> view_ids;
  std::vector<std::pair<uint32_t, ViewFeature>> replaced;  // view id, earlier feature
  for (const ImageFeature& feature : features) {
    uint32_t view_id = ViewIdForName(feature.view_name);
    if (view_id == kInvalidViewId) view_id = AddView(feature.view_name);
    if (view_id == kInvalidViewId) {
      LOG(INFO) << "Unable to add a track to the model because "
                << "we were unable to add an view with name : " << feature.view_name
                << " to the model.";
      // The order of the undo matters: new features go first, then the replaced ones return, and
      // created views are erased last because the earlier steps still look them up.
      for (const uint32_t added : view_ids) views_.at(added).RemoveFeature(track_id);
      for (const auto& earlier : replaced) views_.at(earlier.first).AddFeature(earlier.second);
      for (const uint32_t added : view_ids) {
        // Picks out the views created by this call. With the counter at 5, a track naming existing
        // view 2, a new view and then an empty name has view_ids 2 and 5 when it fails: 5 is
        // erased, 2 stays, and the counter returns to 5.
        if (added >= first_view_id && added < next_view_id_) {
          view_ids_by_name_.erase(views_.at(added).Name());
          views_.erase(added);
        }
      }
      next_view_id_ = first_view_id;
      tracks_.erase(track_id);
      return kInvalidTrackId;
    }
    ViewImpl& view = views_.at(view_id);
    // The earlier feature is copied rather than pointed to, since AddFeature below may overwrite
    // it.
    if (const ViewFeature* earlier = view.GetFeature(track_id)) {
      replaced.emplace_back(view_id, *earlier);
    }
    view.AddFeature(ViewFeature{track_id, feature.x, feature.y, feature.sigma});
    view_ids.push_back(view_id);
  }
  // The iterator from the insertion is still valid, because the loop adds only to the view table.
  // The track receives its views in one go, in input order.
  ret.first->second.SetViews(view_ids);
  ++next_track_id_;
  return track_id;
}

// Takes the track's feature out of every view it lists, then drops the track. If a listed view is
// absent or lacks the feature, the call stops with false: the track stays, and views handled
// before that point have already lost their feature.
bool Model::RemoveTrack(uint32_t track_id) {
  const auto it = tracks_.find(track_id);
  if (it == tracks_.end()) {
    LOG(ERROR) << "Tried to remove a non-existing track with id: " << track_id;
    return false;
  }
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> view_ids = it->second.ViewIds();
  for (const uint32_t view_id : *view_ids) {
    const auto view = views_.find(view_id);
    if (view == views_.end()) {
      LOG(ERROR) << "Unable to remove track with id: " << track_id << " no view with id "
                 << view_id << " present in the model. Model is in invalid state.";
      return false;
    }
    if (!view->second.RemoveFeature(track_id)) {
      LOG(ERROR) << "Unable to remove track with id: " << track_id
                 << " from view with id: " << view_id << " and name: "
                 << " " << view->second.Name();
      return false;
    }
  }
  // Erased last, because the id list walked above belongs to this track.
  tracks_.erase(it);
  return true;
}

// The mirror of RemoveTrack: the view's features tell which tracks must forget it. Only the tracks
// change during the walk, so the feature list being read stays intact, and the view goes last.
bool Model::RemoveView(uint32_t view_id) {
  const auto it = views_.find(view_id);
  if (it == views_.end()) {
    LOG(ERROR) << "Tried to remove a non-existing view with id: " << view_id;
    return false;
  }
  const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = it->second.Features();
  for (const ViewFeature& feature : *features) {
    const uint32_t track_id = feature.track_id;
    const auto track = tracks_.find(track_id);
    if (track == tracks_.end()) {
      LOG(ERROR) << "Unable to remove view with id: " << view_id << " no track with id "
                 << track_id << " present in the model. Model is in invalid state.";
      return false;
    }
    if (!track->second.RemoveView(view_id)) {
      LOG(ERROR) << "Unable to remove view with id: " << view_id
                 << " and name: " << it->second.Name() << " from track with id: " << track_id
                 << ". Model is in invalid state.";
      return false;
    }
  }
  // Only when the index names this very view: after a read with repeated
  // names it may name another one.
  const auto name = view_ids_by_name_.find(it->second.Name());
  if (name != view_ids_by_name_.end() && name->second == view_id) view_ids_by_name_.erase(name);
  views_.erase(it);
  return true;
}

// Takes the view id first, while IsTrackVisibleInView takes the track id first. Both are plain
// uint32_t, so the compiler does not notice a swap. Both entries are looked up before either is
// changed, so an unknown id leaves the model as it was. A track that loses its last view here
// remains in the table.
bool Model::RemoveTrackFromView(uint32_t view_id, uint32_t track_id) {
  const auto track = tracks_.find(track_id);
  if (track == tracks_.end()) {
    LOG(ERROR) << "Tried to remove a non-existing track with id: " << track_id;
    return false;
  }
  const auto view = views_.find(view_id);
  if (view == views_.end()) {
    LOG(ERROR) << "Tried to remove track from a non-existing view with id: " << view_id;
    return false;
  }
  if (!track->second.RemoveView(view_id)) {
    LOG(ERROR) << "Unable to remove view with id: " << view_id
               << " and name: " << view->second.Name() << " from track with id: " << track_id;
    return false;
  }
  if (!view->second.RemoveFeature(track_id)) {
    LOG(ERROR) << "Unable to remove track with id: " << track_id << " from view with id: "
               << view_id << " and name: "
               << " " << view->second.Name();
    return false;
  }
  return true;
}

bool Model::SetViewName(uint32_t view_id, const std::string& name) {
  const auto it = views_.find(view_id);
  if (it == views_.end()) return false;
  // Must come before the next check, which would find the view's own name taken and refuse.
  if (it->second.Name() == name) return true;
  if (ViewIdForName(name) != kInvalidViewId) return false;
  const auto old = view_ids_by_name_.find(it->second.Name());
  // The old index entry is found through the view's current name, so it has to go before SetName.
  // It is erased only if it points to this view.
  if (old != view_ids_by_name_.end() && old->second == view_id) view_ids_by_name_.erase(old);
  view_ids_by_name_[name] = view_id;
  it->second.SetName(name);
  return true;
}

void Model::Clear() {
  views_.clear();
  tracks_.clear();
  view_ids_by_name_.clear();
  // Zero applies even to a model constructed with other starting ids, so an id kept from before
  // may later name a different entry.
  next_track_id_ = 0;
  next_view_id_ = 0;
}

// Stops at the first refusal; whatever the writer accepted before that stays with it. Within each
// table the order is that of the hash map, not of the ids.
bool Model::Write(ModelWriter* writer) const {
  CHECK(writer != nullptr);
  for (const auto& entry : views_) {
    if (!writer->AddView(entry.second)) return false;
  }
  for (const auto& entry : tracks_) {
    if (!writer->AddTrack(entry.second)) return false;
  }
  return true;
}

util::Status Model::Read(const ModelReader& reader) {
  Clear();
  util::Status status = ReadTracksAndViews(reader);
  // Elements are stored as they are read, so a failure part-way leaves some behind, and this
  // second Clear removes them.
  if (!status.ok()) Clear();
  return status;
}

util::Status Model::ReadTracksAndViews(const ModelReader& reader) {
  // The reader returns a raw pointer, and the iterator is owned and deleted here.
  std::unique_ptr<ModelReaderIterator<TrackImpl>> track_iterator(reader.CreateTrackIterator());
  CHECK(track_iterator != nullptr);
  for (; !track_iterator->Done(); track_iterator->Next()) {
    const TrackImpl& track = track_iterator->Value();
    if (track.Id() == kInvalidTrackId) {
      return util::InvalidArgumentError(
          absl::StrCat("A track has the invalid id ", kInvalidTrackId, "."));
    }
    const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> view_ids = track.ViewIds();
    for (const uint32_t view_id : *view_ids) {
      if (view_id == kInvalidViewId) {
        return util::InvalidArgumentError(absl::StrCat("Track ", track.Id(),
                                                       " lists the invalid view id ",
                                                       kInvalidViewId, "."));
      }
      // Later additions must not give out an id that a track already lists.
      RaisePast(view_id, &next_view_id_);
    }
    // The last track with a given id wins, view list included. Views are stricter: a repeated id
    // fails the read.
    tracks_.insert_or_assign(track.Id(), track);
    RaisePast(track.Id(), &next_track_id_);
  }
  // An iterator that meets a bad element also reports Done, so only its status tells a failure
  // from the normal end. Whatever its code, the caller gets INVALID_ARGUMENT.
  if (!track_iterator->status().ok()) return util::InvalidArgumentError(track_iterator->status().message());

  std::unique_ptr<ModelReaderIterator<ViewImpl>> view_iterator(reader.CreateViewIterator());
  CHECK(view_iterator != nullptr);
  for (; !view_iterator->Done(); view_iterator->Next()) {
    const ViewImpl& view = view_iterator->Value();
    if (view.Id() == kInvalidViewId) {
      return util::InvalidArgumentError(absl::StrCat("View \"", view.Name(),
                                                     "\" has the invalid id ", kInvalidViewId,
                                                     "."));
    }
    // A second view under one id or one name would leave the name index
    // pointing at a view that is gone or at the wrong one; later edits then
    // meet an entry they cannot find.
    const auto same_id = views_.find(view.Id());
    if (same_id != views_.end()) {
      return util::InvalidArgumentError(absl::StrCat("Views \"", same_id->second.Name(),
                                                     "\" and \"", view.Name(),
                                                     "\" share the id ", view.Id(), "."));
    }
    const auto same_name = view_ids_by_name_.find(view.Name());
    if (same_name != view_ids_by_name_.end()) {
      return util::InvalidArgumentError(absl::StrCat("Views ", same_name->second, " and ",
                                                     view.Id(), " share the name \"",
                                                     view.Name(), "\"."));
    }
    const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = view.Features();
    // A view may hold features of tracks that the reader did not supply. Counting past those ids
    // keeps AddTrack from giving a new track an id that an old feature already uses.
    for (const ViewFeature& feature : *features) RaisePast(feature.track_id, &next_track_id_);
    views_.emplace(view.Id(), view);
    view_ids_by_name_.emplace(view.Name(), view.Id());
    // After views 0, 3 and 9, the next AddView gives out 10.
    RaisePast(view.Id(), &next_view_id_);
  }
  if (!view_iterator->status().ok()) return util::InvalidArgumentError(view_iterator->status().message());
  return util::OkStatus();
}

std::unique_ptr<Model> Model::CreateSubModel(const std::unordered_set<uint32_t>& view_ids,
                                             const std::unordered_set<uint32_t>& track_ids) const {
  auto sub_model = std::make_unique<Model>();
  for (const uint32_t view_id : view_ids) {
    const auto it = views_.find(view_id);
    CHECK(it != views_.end()) << "Map key not found: " << view_id;
    ViewImpl view(it->second);
    const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = it->second.Features();
    for (const ViewFeature& feature : *features) {
      // Features are removed from the copy while the walk runs over the original, so the list
      // being walked does not change.
      if (track_ids.count(feature.track_id) == 0) view.RemoveFeature(feature.track_id);
    }
    sub_model->view_ids_by_name_[view.Name()] = view_id;
    sub_model->views_.emplace(view_id, std::move(view));
  }
  int short_tracks = 0;
  for (const uint32_t track_id : track_ids) {
    const auto it = tracks_.find(track_id);
    CHECK(it != tracks_.end()) << "Map key not found: " << track_id;
    TrackImpl track(it->second);
    const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> listed = it->second.ViewIds();
    for (const uint32_t view_id : *listed) {
      // The same two sets trim views and tracks, so an observation present on both sides is either
      // kept on both or dropped from both.
      if (view_ids.count(view_id) == 0) track.RemoveView(view_id);
    }
    // Counted after trimming. A track seen in views 1, 2 and 3 keeps only view 1 if the others are
    // not selected; it adds to the warning but is still copied.
    if (track.NumViews() < 2) ++short_tracks;
    sub_model->tracks_.emplace(track_id, std::move(track));
  }
  if (short_tracks > 0) {
    LOG(WARNING) << "Sub-model has " << short_tracks << " tracks of length 0 or 1.";
  }
  // The counters carry over, so ids given out later by the sub-model differ from all those the
  // source has handed out so far.
  sub_model->next_view_id_ = next_view_id_;
  sub_model->next_track_id_ = next_track_id_;
  return sub_model;
}

}  // namespace sfm
}  // namespace vision
