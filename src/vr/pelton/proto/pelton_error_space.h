// The editor's own error space. Its statuses carry a
// vr_pelton::PeltonError_ErrorCode, so the interface layer can hand the exact
// code to the user interface: a status reaches the shell with its own code
// only when its space is this one (compared by address), and as
// UNEXPECTED_ERROR otherwise.
//
//   util::Status s = vr_pelton::PeltonStatus(vr_pelton::PeltonError::FILE_READ_ERROR,
//                                            "cannot open a.jpg");
//   s.ToString();                    // "PeltonErrorSpace::: cannot open a.jpg"
//   util::IsFailedPrecondition(s);   // true: every code maps there
//
// The space registers itself at load, so util::ErrorSpace::Find finds it as
// "PeltonErrorSpace".
#ifndef VR_PELTON_PROTO_PELTON_ERROR_SPACE_H_
#define VR_PELTON_PROTO_PELTON_ERROR_SPACE_H_

#include <string>

#include "absl/strings/string_view.h"
#include "atoms/format_status.h"
#include "util/task/status.h"
#include "vr/pelton/proto/errors.pb.h"

namespace vr_pelton {

class PeltonErrorSpace : public util::ErrorSpaceImpl<PeltonErrorSpace> {
 public:
  // "PeltonErrorSpace".
  static std::string space_name();
  // The empty string for every code: the code travels as a number.
  static std::string code_to_string(int code);
  // FAILED_PRECONDITION for every status.
  static int canonical_code(const util::Status& status);
};

// A status of the editor's space. SUCCESS gives OK (the message is dropped);
// any other code gives a status with a record, also with an empty message.
util::Status PeltonStatus(PeltonError_ErrorCode code, absl::string_view message);

// OK for a format status of kind 0; for kinds 1 to 5 the editor code of the
// same number (UNEXPECTED_ERROR to FILE_WRITE_ERROR) with the format status's
// message (empty when it holds none). Any other kind, which the box tree never
// makes, becomes UNEXPECTED_ERROR rather than some unrelated editor code.
util::Status PeltonStatusFromFormatStatus(
    const dioptra::Status<dioptra::FormatErrorCode>& status);

}  // namespace vr_pelton

#endif  // VR_PELTON_PROTO_PELTON_ERROR_SPACE_H_
