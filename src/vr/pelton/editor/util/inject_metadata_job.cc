#include "vr/pelton/editor/util/inject_metadata_job.h"

namespace vr_pelton {
namespace lathe {

util::StatusOr<std::unique_ptr<google::protobuf::Message>> InjectMetadataJob::Process() {
  util::Status status = InjectMesh(options_);
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace lathe
}  // namespace vr_pelton
