// The one place through which the incremental estimator and its helpers
// change the estimation state of views and tracks. It keeps the estimated
// and the modified (since the last bundle adjustment) views and tracks, and
// per track the number of estimated views that observe it. From those counts
// a track moves between three states:
//   unconstrained - no estimated view observes it;
//   potential     - an estimated view observes it, it is not estimated;
//   estimated     - at least two estimated views observe it and it was set
//                   estimated.
// Every change of a view's counts of estimated and potential tracks goes to
// the view scheduler, so the scheduler never rescans the model.
//
//   ModelChangeTracker tracker(&model, scheduler.get());
//   tracker.SetViewEstimated(model.MutableView(id));
//   tracker.SetTrackEstimated(model.MutableTrack(track_id));
//
// The model and the scheduler are not owned; every view the tracker touches
// must have a vertex in the scheduler's graph. Misuse is fatal. One thread.
#ifndef VISION_SFM_ESTIMATION_MODEL_CHANGE_TRACKER_H_
#define VISION_SFM_ESTIMATION_MODEL_CHANGE_TRACKER_H_

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "vision/sfm/estimation/view_scheduler.h"
#include "vision/sfm/model.h"
#include "vision/sfm/track.h"
#include "vision/sfm/view.h"

namespace vision {
namespace sfm {

class ModelChangeTracker {
 public:
  // Reads the model's estimated flags (Reset); null pointers are fatal.
  ModelChangeTracker(Model* model, ViewScheduler* scheduler);

  // Forgets everything, re-initialises the scheduler and rebuilds the state
  // from the model's estimated flags. An estimated track that fewer than two
  // estimated views observe is set unestimated in the model.
  void Reset();

  int NumEstimatedTracks() const { return static_cast<int>(estimated_tracks_.size()); }
  int NumEstimatedViews() const { return static_cast<int>(estimated_views_.size()); }
  int NumModifiedTracks() const { return static_cast<int>(modified_tracks_.size()); }
  int NumModifiedViews() const { return static_cast<int>(modified_views_.size()); }
  int NumEstimatedSkeletalViews() const {
    return static_cast<int>(estimated_skeletal_views_.size());
  }
  int NumEstimatedViewsSeeingTrack(uint32_t track_id) const;
  // Views whose metadata knows a position or an orientation.
  int NumViewsWithExtrinsicsPriors() const { return num_views_with_extrinsics_priors_; }

  const std::unordered_set<uint32_t>& estimated_tracks() const { return estimated_tracks_; }
  const std::unordered_set<uint32_t>& estimated_views() const { return estimated_views_; }
  const std::unordered_set<uint32_t>& modified_tracks() const { return modified_tracks_; }
  const std::unordered_set<uint32_t>& modified_views() const { return modified_views_; }

  // The track must be potential and seen by at least two estimated views.
  void SetTrackEstimated(Track* track);
  // The track must be estimated; it becomes potential.
  void SetTrackUnestimated(Track* track);
  // The view must not be estimated yet. Its estimated tracks become modified.
  void SetViewEstimated(View* view);
  // The view must be estimated. Tracks left with fewer than two estimated
  // views become potential (or unconstrained).
  void SetViewUnestimated(View* view);
  // Removes the observation of the track from the estimated view, in the
  // model and in every count.
  void RemoveTrackFromEstimatedView(uint32_t view_id, uint32_t track_id);
  // Unestimates every estimated track `keep` refuses; returns how many.
  int FilterEstimatedTracks(const std::function<bool(uint32_t)>& keep);

  void SetAllTracksAndViewsAsUnmodified();
  void SetEstimatedTracksAndViewsAsModified();

 private:
  void InitializeStateFromModel();
  int IncrementNumEstimatedViewsSeeingTrackBy(uint32_t track_id, int delta);
  void SetTrackAsModifiedAndEstimatedFromPotential(Track* track);
  void SetTrackAsPotentialFromEstimated(Track* track);
  void SetTrackAsPotentialFromUnconstrained(const Track* track);
  void SetTrackAsUnconstrainedFromPotential(const Track* track);

  Model* model_;
  ViewScheduler* scheduler_;
  int32_t num_views_with_extrinsics_priors_ = 0;
  std::unordered_set<uint32_t> estimated_tracks_;
  std::unordered_set<uint32_t> estimated_views_;
  std::unordered_set<uint32_t> estimated_skeletal_views_;
  std::unordered_set<uint32_t> modified_tracks_;
  std::unordered_set<uint32_t> modified_views_;
  std::unordered_map<uint32_t, int32_t> num_estimated_views_seeing_track_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_MODEL_CHANGE_TRACKER_H_
