// The model's track: a copyable value holding the id, the estimated flag, the
// sorted view list and the homogeneous point. The view-list editors
// (SetViews, AddView, RemoveView) are for the model and the message
// conversion, which keep the views' features in step.
#ifndef VISION_SFM_TRACK_IMPL_H_
#define VISION_SFM_TRACK_IMPL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/sfm/ids.h"
#include "vision/sfm/track.h"

namespace vision {
namespace sfm {

class TrackImpl : public Track {
 public:
  // Id kInvalidTrackId, not estimated, no views, point (0, 0, 0, 0).
  TrackImpl() : TrackImpl(kInvalidTrackId) {}
  explicit TrackImpl(uint32_t id) : id_(id) {}
  TrackImpl(const TrackImpl&) = default;
  TrackImpl& operator=(const TrackImpl&) = default;
  ~TrackImpl() override = default;

  uint32_t Id() const override { return id_; }
  bool IsViewVisible(uint32_t view_id) const override;
  void SetEstimated(bool estimated) override { estimated_ = estimated; }
  bool IsEstimated() const override { return estimated_; }
  const double* Point() const override { return point_; }
  double* MutablePoint() override { return point_; }
  int NumViews() const override { return static_cast<int>(view_ids_.size()); }
  std::unique_ptr<ContainerAdaptorBase<const uint32_t>> ViewIds() const override;

  // Replaces the view list and sorts it; duplicates are kept, so callers pass
  // distinct ids.
  void SetViews(const std::vector<uint32_t>& view_ids);
  // Inserts the id at its sorted place unless it is already listed.
  void AddView(uint32_t view_id);
  // True when the id was listed and is now removed.
  bool RemoveView(uint32_t view_id);

 private:
  uint32_t id_;
  bool estimated_ = false;
  std::vector<uint32_t> view_ids_;
  double point_[4] = {0, 0, 0, 0};
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_TRACK_IMPL_H_
