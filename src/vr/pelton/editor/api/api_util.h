// The `status` record that every response of the Node module carries, made
// from an engine status. The shell reads the editor's own error code only for
// statuses of the editor's error space; any other failure reaches it as
// UNEXPECTED_ERROR with its message:
//
//   EditorOperationResponse r = ToEditorOperationResponse(util::CancelledError("stop"));
//   // r.success() == false, r.error_code() == UNEXPECTED_ERROR, r.error_detail() == "stop"
#ifndef VR_PELTON_EDITOR_API_API_UTIL_H_
#define VR_PELTON_EDITOR_API_API_UTIL_H_

#include <string>

#include "util/task/status.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {

EditorOperationResponse ToEditorOperationResponse(const util::Status& status);

// The answer of a function whose part of the engine is not built yet:
// UNIMPLEMENTED "<what> is not available in this build", never a success.
util::Status Unavailable(const std::string& what);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_API_UTIL_H_
