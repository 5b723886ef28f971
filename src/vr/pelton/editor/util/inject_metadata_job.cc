#include "vr/pelton/editor/util/inject_metadata_job.h"

#include "vr/pelton/editor/util/media_calls.h"

namespace vr_pelton {
namespace lathe {

util::StatusOr<std::unique_ptr<google::protobuf::Message>> InjectMetadataJob::Process() {
  std::string response;
  util::Status status = RunMediaCallInJobProcess(job_ipc::CallKind::kInject, request_, context_,
                                                 &response);
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace lathe
}  // namespace vr_pelton
