#include "vr/pelton/editor/util/inject_metadata_job.h"

#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {
namespace lathe {

util::StatusOr<std::unique_ptr<google::protobuf::Message>> InjectMetadataJob::Process() {
  // Every path the injection opens, before it opens one: a FIFO among them
  // would hold the job, and every job after it, for ever.
  const struct {
    const std::string& path;
    const char* role;
    bool output;
  } kPaths[] = {{options_.input_video_path, "Input video", false},
                {options_.input_mesh_path, "Projection source", false},
                {options_.output_video_path, "Output video", true}};
  for (const auto& entry : kPaths) {
    if (entry.path.empty()) continue;
    util::Status kind = CheckVideoFileKind(entry.path, entry.role, entry.output);
    if (!kind.ok()) return kind;
  }
  util::Status status = InjectMesh(options_);
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace lathe
}  // namespace vr_pelton
