// The metadata-injection job: writes spherical metadata into a video (by
// rewriting its movie box, never re-encoding) on the job manager's worker.
// It has no progress and cannot be paused; a cancel reaches it at any stage
// (its wait for room to run, its job process: JobCancel), and a rewrite its
// process had begun is settled as after any end of that process.
//
// Made with its request, it runs whole in a job process (media_calls.h):
// the checks of its files, the rewrite and the placement, so that a share
// that stops answering holds that process alone, never the host; here when
// that process cannot start. An injection into its input itself also has
// the file's movie boxes read in a job process, before the rewrite and
// after one whose process died (ServeMovieBoxes), to tell whether the new
// metadata stands: the host never reads the user's file.
//
//   job_manager->AddJob(std::make_unique<InjectMetadataJob>(options, request), on_end);
#ifndef VR_PELTON_EDITOR_UTIL_INJECT_METADATA_JOB_H_
#define VR_PELTON_EDITOR_UTIL_INJECT_METADATA_JOB_H_

#include <memory>
#include <string>

#include "vr/pelton/editor/inject_mesh.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/util/job.h"
#include "vr/pelton/editor/util/job_process.h"

namespace vr_pelton {
namespace lathe {

class InjectMetadataJob : public Job {
 public:
  // `options` made from `request` (InjectMeshOptionsFromRequest). Made on
  // the caller's thread as the call is made: the job's relative paths start
  // from the caller's working folder of that moment, and its new file gets
  // the mask of that moment, whenever the queue reaches the job.
  InjectMetadataJob(const InjectMeshOptions& options, const AddInjectMetadataJobRequest& request)
      : options_(options),
        request_(request.SerializeAsString()),
        context_(CallContext::OfThisProcess()) {}

  // A null message when the injection succeeds, else its error.
  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override;

  const InjectMeshOptions& options() const { return options_; }

 private:
  const InjectMeshOptions options_;
  // Serialized: what the job process is sent.
  const std::string request_;
  const CallContext context_;
};

// The job process's side of a job_ipc::CallKind::kMovieBoxes call: the
// movie boxes of the file at `request` (an absolute path), read without
// parsing any box, as a serialized job_ipc::MovieBoxes in `*response` (not
// read where the file cannot be). INTERNAL for a request no engine sends.
util::Status ServeMovieBoxes(const std::string& request, std::string* response);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_INJECT_METADATA_JOB_H_
