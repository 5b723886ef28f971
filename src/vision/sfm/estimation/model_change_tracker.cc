/*
 * Turns changes of views and tracks into count updates for the view scheduler. A change of a view
 * walks its features and adjusts, for each track, the number of estimated views that see it; when
 * that number crosses 0 or 2 the track may change state, and the views observing the track are
 * told. Setting a track estimated or unestimated enters the same chain at the track. The model's
 * flags, the sets here and the scheduler's counts describe one state, so they must change
 * together.
 */
#include "vision/sfm/estimation/model_change_tracker.h"

#include <vector>

#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

// Copies the ids so that the range is released before the caller starts changing counts.
std::vector<uint32_t> TrackViewIds(const Track& track) {
  const auto range = track.ViewIds();
  return std::vector<uint32_t>(range->begin(), range->end());
}

}  // namespace

ModelChangeTracker::ModelChangeTracker(Model* model, ViewScheduler* scheduler)
    : model_(CHECK_NOTNULL(model)), scheduler_(CHECK_NOTNULL(scheduler)) {
  Reset();
}

void ModelChangeTracker::Reset() {
  num_views_with_extrinsics_priors_ = 0;
  estimated_tracks_.clear();
  estimated_views_.clear();
  estimated_skeletal_views_.clear();
  modified_tracks_.clear();
  modified_views_.clear();
  num_estimated_views_seeing_track_.clear();
  // Must come before the rebuild, which reports its counts as increments and so needs the
  // scheduler to start from zero.
  scheduler_->Init();
  InitializeStateFromModel();
}

// Uses find rather than operator[], so asking about an unknown track gives 0 and adds no entry.
int ModelChangeTracker::NumEstimatedViewsSeeingTrack(uint32_t track_id) const {
  const auto it = num_estimated_views_seeing_track_.find(track_id);
  return it == num_estimated_views_seeing_track_.end() ? 0 : it->second;
}

void ModelChangeTracker::InitializeStateFromModel() {
  num_views_with_extrinsics_priors_ = 0;
  std::vector<uint32_t> view_ids;
  {
    const auto range = model_->ViewIds();
    view_ids.assign(range->begin(), range->end());
  }
  // This pass must finish before the one over tracks, which needs the final number of estimated
  // views per track. It makes each observed track potential first, even one the model flags as
  // estimated.
  for (const uint32_t view_id : view_ids) {
    const View* view = model_->View(view_id);
    const ViewMetadata& metadata = view->Metadata();
    // Counted before the estimated check below, so unestimated views with a prior count too, and a
    // view with both priors counts once.
    if (metadata.position.is_known || metadata.orientation.is_known) {
      ++num_views_with_extrinsics_priors_;
    }
    if (!view->IsEstimated()) continue;
    estimated_views_.insert(view_id);
    scheduler_->SetViewIsEstimated(view_id);
    const auto features = view->Features();
    for (const ViewFeature& feature : *features) {
      IncrementNumEstimatedViewsSeeingTrackBy(feature.track_id, 1);
    }
  }
  // Copying the whole set relies on Init having just reset the states, whose default is skeletal.
  estimated_skeletal_views_ = estimated_views_;

  std::vector<uint32_t> track_ids;
  {
    const auto range = model_->TrackIds();
    track_ids.assign(range->begin(), range->end());
  }
  for (const uint32_t track_id : track_ids) {
    Track* track = model_->MutableTrack(track_id);
    if (!track->IsEstimated()) continue;
    // For a track seen by estimated views A and B and unestimated C, the first pass gave each one
    // potential point, once, at A. Here each of the three trades it for an estimated one.
    if (NumEstimatedViewsSeeingTrack(track_id) > 1) {
      estimated_tracks_.insert(track_id);
      for (const uint32_t view_id : TrackViewIds(*track)) {
        scheduler_->ChangeNumPotentialTracksToEstimatedBy(view_id, 1);
      }
    } else {
      // Just the flag needs clearing: the track was not added to estimated_tracks_, and its views
      // count it as potential or not at all.
      track->SetEstimated(false);
    }
  }
}

int ModelChangeTracker::IncrementNumEstimatedViewsSeeingTrackBy(uint32_t track_id, int delta) {
  // Creates the entry at 0 for a track not seen before.
  int32_t& count = num_estimated_views_seeing_track_[track_id];
  const int old_count = count;
  const int new_count = old_count + delta;
  count = new_count;
  CHECK(new_count >= 0) << "Estimated View count for " << track_id
                        << " is negative. Old count = " << old_count
                        << "; New count = " << new_count;
  Track* track = model_->MutableTrack(track_id);
  CHECK(track != nullptr) << "Track " << track_id << " is not in the model";
  // Going from 0 to 1 makes the track potential; going from 1 to 2 changes nothing, since a track
  // becomes estimated only by an explicit call.
  if (delta >= 1 && old_count == 0) {
    SetTrackAsPotentialFromUnconstrained(track);
  } else if (delta < 0 && new_count < 2) {
    // The two steps run in this order because the second takes away a potential point that the
    // first may have just given. From 2 to 1 an estimated track becomes potential; from 1 to 0 a
    // potential one becomes unconstrained.
    if (track->IsEstimated()) SetTrackAsPotentialFromEstimated(track);
    if (new_count == 0) SetTrackAsUnconstrainedFromPotential(track);
  }
  return new_count;
}

void ModelChangeTracker::SetTrackAsPotentialFromUnconstrained(const Track* track) {
  // Informs the unestimated views as well as the estimated ones.
  for (const uint32_t view_id : TrackViewIds(*track)) {
    scheduler_->IncrementNumPotentialTracksBy(view_id, 1);
  }
}

void ModelChangeTracker::SetTrackAsUnconstrainedFromPotential(const Track* track) {
  for (const uint32_t view_id : TrackViewIds(*track)) {
    scheduler_->IncrementNumPotentialTracksBy(view_id, -1);
  }
}

void ModelChangeTracker::SetTrackAsModifiedAndEstimatedFromPotential(Track* track) {
  track->SetEstimated(true);
  estimated_tracks_.insert(track->Id());
  modified_tracks_.insert(track->Id());
  for (const uint32_t view_id : TrackViewIds(*track)) {
    scheduler_->ChangeNumPotentialTracksToEstimatedBy(view_id, 1);
  }
}

void ModelChangeTracker::SetTrackAsPotentialFromEstimated(Track* track) {
  track->SetEstimated(false);
  estimated_tracks_.erase(track->Id());
  // Keeps the modified tracks a subset of the estimated ones.
  modified_tracks_.erase(track->Id());
  for (const uint32_t view_id : TrackViewIds(*track)) {
    scheduler_->ChangeNumPotentialTracksToEstimatedBy(view_id, -1);
  }
}

void ModelChangeTracker::SetTrackEstimated(Track* track) {
  CHECK(estimated_tracks_.count(track->Id()) == 0)
      << "Track " << track->Id() << " is already estimated";
  const int num_views = NumEstimatedViewsSeeingTrack(track->Id());
  CHECK_LT(1, num_views) << "Cannot set track with insufficient Views as estimated.";
  SetTrackAsModifiedAndEstimatedFromPotential(track);
}

void ModelChangeTracker::SetTrackUnestimated(Track* track) {
  CHECK(estimated_tracks_.count(track->Id()) > 0)
      << "Track " << track->Id() << " is already unestimated";
  const int num_views = NumEstimatedViewsSeeingTrack(track->Id());
  // Guards an invariant: dropping below two estimated views already unestimates the track, so an
  // estimated track with fewer means the counts have diverged.
  CHECK_LT(1, num_views) << "Track with insufficient Views should have already been unestimated.";
  SetTrackAsPotentialFromEstimated(track);
}

void ModelChangeTracker::SetViewEstimated(View* view) {
  const uint32_t view_id = view->Id();
  CHECK(estimated_views_.count(view_id) == 0) << "View " << view_id << " is already estimated";
  view->SetEstimated(true);
  estimated_views_.insert(view_id);
  modified_views_.insert(view_id);
  scheduler_->SetViewIsEstimated(view_id);
  std::vector<uint32_t> track_ids;
  {
    const auto features = view->Features();
    for (const ViewFeature& feature : *features) track_ids.push_back(feature.track_id);
  }
  for (const uint32_t track_id : track_ids) {
    IncrementNumEstimatedViewsSeeingTrackBy(track_id, 1);
    // An existing estimated track has gained an observation. A potential track that now reaches
    // two views is left as it is for the caller to set estimated.
    if (model_->Track(track_id)->IsEstimated()) modified_tracks_.insert(track_id);
  }
  const ViewState* state = scheduler_->GetViewGraph()->GetVertexValue(view_id);
  CHECK(state != nullptr) << "View " << view_id << " is not in the ViewGraph.";
  // The skeletal flag is read once, at this moment; changing it later does not update the set.
  if (state->is_skeletal) estimated_skeletal_views_.insert(view_id);
}

void ModelChangeTracker::SetViewUnestimated(View* view) {
  const uint32_t view_id = view->Id();
  CHECK(estimated_views_.count(view_id) > 0) << "View " << view_id << " is already unestimated";
  view->SetEstimated(false);
  estimated_views_.erase(view_id);
  modified_views_.erase(view_id);
  estimated_skeletal_views_.erase(view_id);
  // The scheduler may readmit the view by its present count of estimated tracks. The loop below
  // can still lower that count, and a view that falls under the threshold then gets no benefit.
  scheduler_->SetViewIsNotEstimated(view_id);
  std::vector<uint32_t> track_ids;
  {
    const auto features = view->Features();
    for (const ViewFeature& feature : *features) track_ids.push_back(feature.track_id);
  }
  for (const uint32_t track_id : track_ids) IncrementNumEstimatedViewsSeeingTrackBy(track_id, -1);
}

void ModelChangeTracker::RemoveTrackFromEstimatedView(uint32_t view_id, uint32_t track_id) {
  CHECK(estimated_views_.count(view_id) > 0) << "View " << view_id << " is not estimated";
  // The observation goes first, so the count updates that follow no longer reach this view through
  // the track. Its own count is therefore corrected separately at the end.
  CHECK(model_->RemoveTrackFromView(view_id, track_id))
      << "View " << view_id << " did not contain Track " << track_id << ".";
  // Must be read before the decrement, which can unestimate the track. With two estimated views
  // left, removal from one leaves 1: the other views trade an estimated point for a potential one,
  // while this view just loses an estimated one.
  const bool was_estimated = model_->Track(track_id)->IsEstimated();
  IncrementNumEstimatedViewsSeeingTrackBy(track_id, -1);
  if (was_estimated) {
    scheduler_->IncrementNumEstimatedTracksBy(view_id, -1);
  } else {
    // The view counted the track as potential (it is estimated and saw the
    // track) whatever the other views' count is now; drop that one too, or
    // the view would keep a potential point it no longer observes.
    scheduler_->IncrementNumPotentialTracksBy(view_id, -1);
  }
}

int ModelChangeTracker::FilterEstimatedTracks(const std::function<bool(uint32_t)>& keep) {
  // Rejected ids are collected first because SetTrackUnestimated erases from estimated_tracks_,
  // which would invalidate the iterator of the loop above.
  std::vector<uint32_t> rejected;
  for (const uint32_t track_id : estimated_tracks_) {
    if (!keep(track_id)) rejected.push_back(track_id);
  }
  for (const uint32_t track_id : rejected) SetTrackUnestimated(model_->MutableTrack(track_id));
  return static_cast<int>(rejected.size());
}

void ModelChangeTracker::SetAllTracksAndViewsAsUnmodified() {
  modified_tracks_.clear();
  modified_views_.clear();
}

void ModelChangeTracker::SetEstimatedTracksAndViewsAsModified() {
  modified_tracks_ = estimated_tracks_;
  modified_views_ = estimated_views_;
}

}  // namespace sfm
}  // namespace vision
