// The model's view: the one implementation of View, stored by value in the
// model's view table. Besides the View interface it has the members through
// which the model keeps features in step with tracks (AddFeature,
// RemoveFeature, SetName); nobody else should call them on a view that
// belongs to a model.
#ifndef VISION_SFM_VIEW_IMPL_H_
#define VISION_SFM_VIEW_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "sparsehash/sparse_hash_map"
#include "vision/sfm/view.h"

namespace vision {
namespace sfm {

class ViewImpl : public View {
 public:
  // Features keyed by track id. The map reserves kInvalidTrackId as its
  // deleted-entry marker, so no feature may carry that id.
  using FeatureMap = google::sparse_hash_map<uint32_t, ViewFeature>;

  // Empty name, id kInvalidViewId, not estimated, no features, a default
  // perspective camera and default metadata.
  ViewImpl();
  ViewImpl(const std::string& name, uint32_t id);
  ViewImpl(const ViewImpl& other);
  // Reads `other` through its View interface; self-assignment changes nothing.
  ViewImpl& operator=(const ViewImpl& other);
  ~ViewImpl() override = default;

  const std::string& Name() const override { return name_; }
  uint32_t Id() const override { return id_; }
  bool IsTrackVisible(uint32_t track_id) const override;
  void SetEstimated(bool estimated) override { estimated_ = estimated; }
  bool IsEstimated() const override { return estimated_; }
  const class Camera& Camera() const override { return camera_; }
  class Camera* MutableCamera() override { return &camera_; }
  const ViewMetadata& Metadata() const override { return metadata_; }
  ViewMetadata* MutableMetadata() override { return &metadata_; }
  int NumFeatures() const override { return static_cast<int>(features_.size()); }
  std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> Features() const override;
  const ViewFeature* GetFeature(uint32_t track_id) const override;

  void SetName(const std::string& name) { name_ = name; }
  // Stores the feature under its track id, replacing an earlier one of the
  // same track. A feature with kInvalidTrackId is a programming error (fatal).
  void AddFeature(const ViewFeature& feature);
  // True when the view held a feature of the track.
  bool RemoveFeature(uint32_t track_id);

 private:
  std::string name_;
  uint32_t id_;
  bool estimated_ = false;
  FeatureMap features_;
  class Camera camera_;
  ViewMetadata metadata_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_VIEW_IMPL_H_
