// One scene point of a reconstruction as its readers see it: its id, the
// views that observe it (ascending) and, once estimated, its homogeneous
// coordinates (x, y, z, w); w = 0 is a point at infinity. The model owns the
// tracks (TrackImpl) and keeps their view lists in step with the views'
// features; other code changes only the point and the estimated flag.
#ifndef VISION_SFM_TRACK_H_
#define VISION_SFM_TRACK_H_

#include <cstdint>
#include <memory>

#include "vision/sfm/utils/forward_iterator.h"

namespace vision {
namespace sfm {

class Track {
 public:
  virtual ~Track() = default;
  virtual uint32_t Id() const = 0;
  virtual bool IsViewVisible(uint32_t view_id) const = 0;
  virtual void SetEstimated(bool estimated) = 0;
  virtual bool IsEstimated() const = 0;
  // The 4 homogeneous coordinates.
  virtual const double* Point() const = 0;
  virtual double* MutablePoint() = 0;
  virtual int NumViews() const = 0;
  // The observing view ids, ascending; valid while the track's view list
  // does not change.
  virtual std::unique_ptr<ContainerAdaptorBase<const uint32_t>> ViewIds() const = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_TRACK_H_
