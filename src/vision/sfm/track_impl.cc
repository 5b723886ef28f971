/*
 * Keeps a track's view ids in one ascending vector, so lookup, insertion and removal find their
 * place by binary search, which works only while that order holds.
 */
#include "vision/sfm/track_impl.h"

#include <algorithm>

#include "vision/sfm/utils/container_adaptors.h"

namespace vision {
namespace sfm {

bool TrackImpl::IsViewVisible(uint32_t view_id) const {
  const auto it = std::lower_bound(view_ids_.begin(), view_ids_.end(), view_id);
  return it != view_ids_.end() && *it == view_id;
}

std::unique_ptr<ContainerAdaptorBase<const uint32_t>> TrackImpl::ViewIds() const {
  // The adaptor is built on the address of view_ids_, so the result must not outlive this track.
  return std::unique_ptr<ContainerAdaptorBase<const uint32_t>>(
      ContainerAdaptor<std::vector<uint32_t>>(&view_ids_).Copy());
}

void TrackImpl::SetViews(const std::vector<uint32_t>& view_ids) {
  if (&view_ids != &view_ids_) view_ids_ = view_ids;
  std::sort(view_ids_.begin(), view_ids_.end());
}

void TrackImpl::AddView(uint32_t view_id) {
  const auto it = std::lower_bound(view_ids_.begin(), view_ids_.end(), view_id);
  // Adding 7 to {3, 9} stops at 9 and inserts before it; a new largest id goes in at end().
  if (it == view_ids_.end() || *it != view_id) view_ids_.insert(it, view_id);
}

bool TrackImpl::RemoveView(uint32_t view_id) {
  const auto it = std::lower_bound(view_ids_.begin(), view_ids_.end(), view_id);
  if (it == view_ids_.end() || *it != view_id) return false;
  view_ids_.erase(it);
  return true;
}

}  // namespace sfm
}  // namespace vision
