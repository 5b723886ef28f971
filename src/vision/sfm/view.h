// One image of a reconstruction as its readers see it: name, id, estimated
// flag, camera, priors (ViewMetadata) and the observations of tracks in the
// image (ViewFeature, one per track at most). The model owns the views
// (ViewImpl) and edits their features; everyone else goes through this
// interface.
//
//   const View* view = model.View(view_id);
//   const auto features = view->Features();  // must outlive the loop
//   for (const ViewFeature& feature : *features) { ... }
#ifndef VISION_SFM_VIEW_H_
#define VISION_SFM_VIEW_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vision/sfm/camera.h"
#include "vision/sfm/utils/forward_iterator.h"
#include "vision/sfm/view_feature.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

class View {
 public:
  virtual ~View() = default;
  virtual const std::string& Name() const = 0;
  virtual uint32_t Id() const = 0;
  virtual bool IsTrackVisible(uint32_t track_id) const = 0;
  virtual void SetEstimated(bool estimated) = 0;
  virtual bool IsEstimated() const = 0;
  // The camera type is spelled `class Camera` inside the class, where the
  // member function of the same name hides it.
  virtual const class Camera& Camera() const = 0;
  virtual class Camera* MutableCamera() = 0;
  virtual const ViewMetadata& Metadata() const = 0;
  virtual ViewMetadata* MutableMetadata() = 0;
  virtual int NumFeatures() const = 0;
  // The features in the view's own order; valid while the view's features
  // do not change.
  virtual std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> Features() const = 0;
  // Null when the view does not observe the track; valid until the view's
  // features next change.
  virtual const ViewFeature* GetFeature(uint32_t track_id) const = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_VIEW_H_
