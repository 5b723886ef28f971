// The error value of the media-format library (the MP4/MOV box tree): a kind
// and an owned message. Box readers and writers return it; at the editor's
// boundary vr_pelton::PeltonStatusFromFormatStatus turns it into a
// util::Status with the editor code of the same number.
//
//   dioptra::Status<dioptra::FormatErrorCode> s(
//       dioptra::FORMAT_FILE_FORMAT_ERROR, "box size smaller than its header");
//   if (!s.ok()) return vr_pelton::PeltonStatusFromFormatStatus(s);
//
// Statuses are moved, never copied. A default-constructed or moved-from
// status holds no message string (message() is null).
#ifndef ATOMS_FORMAT_STATUS_H_
#define ATOMS_FORMAT_STATUS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace dioptra {

// The kinds of failure of the box tree. The numbers mirror the editor codes
// UNEXPECTED_ERROR to FILE_WRITE_ERROR.
enum FormatErrorCode : int32_t {
  FORMAT_OK = 0,
  // Unexpected or invalid use: a null stream, bad arguments, an internal
  // inconsistency.
  FORMAT_UNEXPECTED_ERROR = 1,
  // A malformed or unsupported box tree.
  FORMAT_FILE_FORMAT_ERROR = 2,
  FORMAT_FILE_READ_ERROR = 3,
  // The binary reader's stream failed or ended.
  FORMAT_FILE_UNEXPECTED_EOF = 4,
  // The binary writer's stream failed.
  FORMAT_FILE_WRITE_ERROR = 5,
};

template <typename Code>
class Status {
 public:
  // OK, without a message string.
  Status() : code_(static_cast<Code>(0)) {}
  // Always allocates the message string, empty when no text is given.
  explicit Status(Code code, absl::string_view message = absl::string_view())
      : code_(code), message_(std::make_unique<std::string>(message)) {}

  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  bool ok() const { return code_ == static_cast<Code>(0); }
  Code code() const { return code_; }
  // The message string, or null when the status holds none.
  const std::string* message() const { return message_.get(); }
  // The message, or the empty string when the status holds none.
  std::string message_text() const { return message_ ? *message_ : std::string(); }

 private:
  Code code_;
  std::unique_ptr<std::string> message_;
};

using FormatStatus = Status<FormatErrorCode>;

// An OK format status, for readability at return sites.
inline FormatStatus FormatOk() { return FormatStatus(); }

}  // namespace dioptra

// Returns the format status of `expr` from the enclosing function when it is
// not OK.
#define DIOPTRA_RETURN_IF_ERROR(expr)                          \
  do {                                                         \
    ::dioptra::FormatStatus dioptra_status_ = (expr);          \
    if (!dioptra_status_.ok()) return dioptra_status_;         \
  } while (false)

#endif  // ATOMS_FORMAT_STATUS_H_
