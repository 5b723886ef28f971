// The checks and option filling behind the job-adding calls of the Node
// module, kept apart from Node so that they can be tested directly.
//
//   util::StatusOr<InjectMeshOptions> options = InjectMeshOptionsFromRequest(request);
//   if (!options.ok()) answer(options.status());
#ifndef VR_PELTON_EDITOR_API_JOB_REQUESTS_H_
#define VR_PELTON_EDITOR_API_JOB_REQUESTS_H_

#include <string>

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/inject_mesh.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {

// OK for the extensions "mp4" and "mov" in any letter case; otherwise the
// editor's INVALID_ARGUMENT_ERROR "Video file container '.<ext>' is not
// supported. Supported: '.mov', '.mp4'".
util::Status ValidateOutputVideoExtension(const std::string& path);

// The injection a request asks for. The request's stereo mode is declared
// whenever it names one; a field of view without a stereo mode is refused
// with FAILED_PRECONDITION "Valid stereo mode required with inject_equirect
// <name>"; without both, mono is declared. The version-1 XML is always asked
// for.
util::StatusOr<InjectMeshOptions> InjectMeshOptionsFromRequest(
    const AddInjectMetadataJobRequest& request);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_JOB_REQUESTS_H_
