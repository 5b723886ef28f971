// One reconstruction: views (named images with cameras, priors and the
// features they observe), tracks (scene points with the views that see them),
// a name index and the counters that hand out new ids. Every edit keeps both
// sides of an observation in step: a view holds a feature of track T exactly
// when T lists the view.
//
//   Model model;
//   uint32_t track = model.AddTrack({{"left", 10, 20, 1}, {"right", 12, 20, 1}});
//   const View* left = model.View(model.ViewIdForName("left"));
//
// Input errors are logged and answered with kInvalidViewId, kInvalidTrackId
// or false; programming errors (null outputs, ids the caller must know exist)
// are fatal. A model is a copyable value; entries stay where they are while
// other entries come and go, so pointers from View()/Track() stay valid until
// that entry is removed or the model is cleared, read into or destroyed. No
// locks: one editor at a time, const calls in parallel while nobody edits.
#ifndef VISION_SFM_MODEL_H_
#define VISION_SFM_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/task/status.h"
#include "vision/sfm/ids.h"
#include "vision/sfm/image_feature.h"
#include "vision/sfm/model_reader.h"
#include "vision/sfm/model_writer.h"
#include "vision/sfm/track_impl.h"
#include "vision/sfm/utils/forward_iterator.h"
#include "vision/sfm/view_impl.h"

namespace vision {
namespace sfm {

class Model {
 public:
  Model() = default;
  Model(uint32_t first_view_id, uint32_t first_track_id)
      : next_track_id_(first_track_id), next_view_id_(first_view_id) {}
  Model(const Model&) = default;
  Model& operator=(const Model&) = default;

  int NumViews() const { return static_cast<int>(views_.size()); }
  int NumTracks() const { return static_cast<int>(tracks_.size()); }
  int NumFeatures() const;
  // Ids in the table's own order; valid while that table does not change
  // (copy the ids out before removing entries while walking them).
  std::unique_ptr<ContainerAdaptorBase<const uint32_t>> ViewIds() const;
  std::unique_ptr<ContainerAdaptorBase<const uint32_t>> TrackIds() const;
  // Null when absent.
  const class View* View(uint32_t view_id) const;
  const class Track* Track(uint32_t track_id) const;
  class View* MutableView(uint32_t view_id);
  class Track* MutableTrack(uint32_t track_id);
  // kInvalidViewId when no view has the name.
  uint32_t ViewIdForName(const std::string& name) const;
  // Empty when there is no such view.
  std::string ViewName(uint32_t view_id) const;
  // Asks the track only; false when there is no such track.
  bool IsTrackVisibleInView(uint32_t track_id, uint32_t view_id) const;

  // A new view without features, or kInvalidViewId for an empty or taken
  // name or when the ids are used up.
  uint32_t AddView(const std::string& name);
  // A new view observing the given features; tracks it names that the model
  // lacks are created. Two features of one track end the process.
  uint32_t AddViewWithFeatures(const std::string& name, const std::vector<ViewFeature>& features);
  // A new track seen by the named views (missing views are created, in input
  // order). kInvalidTrackId, with the model unchanged, for fewer than two
  // features, a view named twice, used-up ids or a view that cannot be added.
  uint32_t AddTrack(const std::vector<ImageFeature>& features);
  bool RemoveTrack(uint32_t track_id);
  // Tracks left with one view or none stay.
  bool RemoveView(uint32_t view_id);
  bool RemoveTrackFromView(uint32_t view_id, uint32_t track_id);
  bool SetViewName(uint32_t view_id, const std::string& name);
  // Empties the model and restarts both counters at 0.
  void Clear();

  // Hands every view, then every track to `writer` (not null); false when
  // the writer refused one.
  bool Write(ModelWriter* writer) const;
  // Replaces the model by what `reader` holds, ids as given. Fails with
  // INVALID_ARGUMENT, leaving the model empty, when an element could not be
  // read or carries the invalid id (as its own id, or as a view id listed by
  // a track), or when two views share an id or a name (a later track with an
  // id already read replaces the earlier one). Consistency between views and
  // tracks is not checked.
  util::Status Read(const ModelReader& reader);

  // A new model holding copies of the named views and tracks, each cut down
  // to the observations among them. Every id must exist (fatal otherwise).
  std::unique_ptr<Model> CreateSubModel(const std::unordered_set<uint32_t>& view_ids,
                                        const std::unordered_set<uint32_t>& track_ids) const;

 private:
  using ViewTable = std::unordered_map<uint32_t, ViewImpl>;
  using TrackTable = std::unordered_map<uint32_t, TrackImpl>;

  util::Status ReadTracksAndViews(const ModelReader& reader);

  std::unordered_map<std::string, uint32_t> view_ids_by_name_;
  ViewTable views_;
  TrackTable tracks_;
  uint32_t next_track_id_ = 0;
  uint32_t next_view_id_ = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_MODEL_H_
