/*
 * Turns engine statuses into the record JavaScript reads, and words the refusal for parts that are
 * not built.
 */
#include "vr/pelton/editor/api/api_util.h"

#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

EditorOperationResponse ToEditorOperationResponse(const util::Status& status) {
  EditorOperationResponse response;
  response.set_success(status.ok());
  response.set_error_detail(status.message());
  // Code numbers have meaning only within their error space, so the cast is made only when the
  // space is the editor's.
  if (status.error_space() == PeltonErrorSpace::Get()) {
    response.set_error_code(static_cast<PeltonError_ErrorCode>(status.code()));
  } else {
    response.set_error_code(status.ok() ? PeltonError::SUCCESS : PeltonError::UNEXPECTED_ERROR);
  }
  return response;
}

util::Status Unavailable(const std::string& what) {
  return util::UnimplementedError(what + " is not available in this build");
}

}  // namespace lathe
}  // namespace vr_pelton
