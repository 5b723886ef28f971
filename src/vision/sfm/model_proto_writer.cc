/*
 * Converts each track or view straight into a new entry of the message, so repeated fields keep
 * the call order.
 */
#include "vision/sfm/model_proto_writer.h"

#include "vision/sfm/serialization.h"

namespace vision {
namespace sfm {

bool ModelProtoWriter::AddTrack(const TrackImpl& track) {
  TrackToProto(track, proto_.add_tracks());
  return true;
}

bool ModelProtoWriter::AddView(const ViewImpl& view) {
  ViewToProto(view, proto_.add_views());
  return true;
}

}  // namespace sfm
}  // namespace vision
