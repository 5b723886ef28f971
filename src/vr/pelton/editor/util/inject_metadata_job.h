// The metadata-injection job: writes spherical metadata into a video (by
// rewriting its movie box, never re-encoding) on the job manager's worker.
// It has no progress and can be neither cancelled nor paused.
//
//   job_manager->AddJob(std::make_unique<InjectMetadataJob>(options), on_end);
#ifndef VR_PELTON_EDITOR_UTIL_INJECT_METADATA_JOB_H_
#define VR_PELTON_EDITOR_UTIL_INJECT_METADATA_JOB_H_

#include <memory>

#include "vr/pelton/editor/inject_mesh.h"
#include "vr/pelton/editor/util/job.h"

namespace vr_pelton {
namespace lathe {

class InjectMetadataJob : public Job {
 public:
  explicit InjectMetadataJob(const InjectMeshOptions& options) : options_(options) {}

  // A null message when the injection succeeds, else its error.
  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override;

  const InjectMeshOptions& options() const { return options_; }

 private:
  const InjectMeshOptions options_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_INJECT_METADATA_JOB_H_
