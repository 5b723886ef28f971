// The sink to which Model::Write hands every view, then every track.
// ModelProtoWriter collects them into a ModelProto message.
#ifndef VISION_SFM_MODEL_WRITER_H_
#define VISION_SFM_MODEL_WRITER_H_

#include "vision/sfm/track_impl.h"
#include "vision/sfm/view_impl.h"

namespace vision {
namespace sfm {

class ModelWriter {
 public:
  virtual ~ModelWriter() = default;
  // False refuses the element and ends the write.
  virtual bool AddTrack(const TrackImpl& track) = 0;
  virtual bool AddView(const ViewImpl& view) = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_MODEL_WRITER_H_
