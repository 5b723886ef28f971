// Collects what Model::Write hands over into a ModelProto: the views in the
// model's view-table order, then the tracks. The stereo calibration answer is
// written this way.
//
//   ModelProtoWriter writer;
//   model.Write(&writer);
//   const ModelProto& proto = writer.proto();
#ifndef VISION_SFM_MODEL_PROTO_WRITER_H_
#define VISION_SFM_MODEL_PROTO_WRITER_H_

#include "vision/sfm/model.pb.h"
#include "vision/sfm/model_writer.h"

namespace vision {
namespace sfm {

class ModelProtoWriter : public ModelWriter {
 public:
  // Appends the element; never refuses.
  bool AddTrack(const TrackImpl& track) override;
  bool AddView(const ViewImpl& view) override;
  void Clear() { proto_.Clear(); }
  const ModelProto& proto() const { return proto_; }

 private:
  ModelProto proto_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_MODEL_PROTO_WRITER_H_
