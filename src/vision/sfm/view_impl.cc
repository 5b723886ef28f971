/*
 * Implements the view over a hash map of features keyed by track id. Lookup and removal turn the
 * reserved id away before touching the map, while AddFeature treats it as fatal. Readers get
 * pointers or ranges into the map, not copies of the features.
 */
#include "vision/sfm/view_impl.h"

#include "glog/logging.h"
#include "vision/sfm/utils/container_adaptors.h"

namespace vision {
namespace sfm {

ViewImpl::ViewImpl() : ViewImpl(std::string(), kInvalidViewId) {}

ViewImpl::ViewImpl(const std::string& name, uint32_t id)
    : name_(name), id_(id), camera_(ProjectionType::PERSPECTIVE) {
  // The map requires a deleted key before the first erase(); the default constructor delegates
  // here and so gets it too.
  features_.set_deleted_key(kInvalidTrackId);
}

ViewImpl::ViewImpl(const ViewImpl& other)
    : name_(other.name_),
      id_(other.id_),
      estimated_(other.estimated_),
      features_(other.features_),
      camera_(other.camera_),
      metadata_(other.metadata_) {}

ViewImpl& ViewImpl::operator=(const ViewImpl& other) {
  // Without this, clear() below would empty the source before its features are read.
  if (this == &other) return *this;
  name_ = other.Name();
  id_ = other.Id();
  estimated_ = other.IsEstimated();
  features_.clear();
  // The named pointer keeps the range alive for the whole loop.
  const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = other.Features();
  for (const ViewFeature& feature : *features) features_[feature.track_id] = feature;
  camera_ = other.Camera();
  metadata_ = other.Metadata();
  return *this;
}

bool ViewImpl::IsTrackVisible(uint32_t track_id) const {
  // The map must never be asked for its deleted-entry key.
  return track_id != kInvalidTrackId && features_.find(track_id) != features_.end();
}

std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> ViewImpl::Features() const {
  // Copy() puts the range on the heap; it points at features_, not at the temporary adaptor.
  return std::unique_ptr<ContainerAdaptorBase<const ViewFeature>>(
      MapValueAdaptor<FeatureMap>(&features_).Copy());
}

const ViewFeature* ViewImpl::GetFeature(uint32_t track_id) const {
  if (track_id == kInvalidTrackId) return nullptr;
  const auto it = features_.find(track_id);
  return it == features_.end() ? nullptr : &it->second;
}

void ViewImpl::AddFeature(const ViewFeature& feature) {
  CHECK_NE(feature.track_id, kInvalidTrackId) << "A view feature needs a valid track id.";
  features_[feature.track_id] = feature;
}

bool ViewImpl::RemoveFeature(uint32_t track_id) {
  if (track_id == kInvalidTrackId) return false;
  return features_.erase(track_id) > 0;
}

}  // namespace sfm
}  // namespace vision
