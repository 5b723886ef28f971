#include "vr/pelton/editor/util/inject_metadata_job.h"

#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {
namespace lathe {

util::StatusOr<std::unique_ptr<google::protobuf::Message>> InjectMetadataJob::Process() {
  // Every path the injection opens, before it opens one: a FIFO among them
  // would hold the job, and every job after it, for ever.
  util::Status kind = CheckRegularFiles({{"Input video", options_.input_video_path},
                                          {"Projection source", options_.input_mesh_path}},
                                         {{"Output video", options_.output_video_path}});
  if (!kind.ok()) return kind;
  util::Status status = InjectMesh(options_);
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace lathe
}  // namespace vr_pelton
