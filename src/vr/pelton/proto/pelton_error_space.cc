/*
 * Builds the editor's statuses and turns format statuses into them. PeltonStatus attaches the
 * registered space to a code, and the format conversion goes through it after ruling out OK and
 * kinds beyond the shared range.
 */
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace {

// The conversion below casts a format kind straight to an editor code. These checks stop the build
// if either enum is renumbered so that the two no longer agree.
static_assert(int{dioptra::FORMAT_UNEXPECTED_ERROR} == int{PeltonError::UNEXPECTED_ERROR}, "");
static_assert(int{dioptra::FORMAT_FILE_FORMAT_ERROR} == int{PeltonError::FILE_FORMAT_ERROR}, "");
static_assert(int{dioptra::FORMAT_FILE_READ_ERROR} == int{PeltonError::FILE_READ_ERROR}, "");
static_assert(int{dioptra::FORMAT_FILE_UNEXPECTED_EOF} == int{PeltonError::FILE_UNEXPECTED_EOF}, "");
static_assert(int{dioptra::FORMAT_FILE_WRITE_ERROR} == int{PeltonError::FILE_WRITE_ERROR}, "");

}  // namespace

std::string PeltonErrorSpace::space_name() { return "PeltonErrorSpace"; }

std::string PeltonErrorSpace::code_to_string(int) { return std::string(); }

int PeltonErrorSpace::canonical_code(const util::Status&) {
  return util::error::FAILED_PRECONDITION;
}

util::Status PeltonStatus(PeltonError_ErrorCode code, absl::string_view message) {
  return util::MakeStatus(PeltonErrorSpace::Get(), code, message);
}

util::Status PeltonStatusFromFormatStatus(
    const dioptra::Status<dioptra::FormatErrorCode>& status) {
  const int kind = status.code();
  if (kind == dioptra::FORMAT_OK) return util::OkStatus();
  const std::string* message = status.message();
  const absl::string_view text = message != nullptr ? *message : absl::string_view();
  // The range is tested before the cast, so 6 or -1 cannot turn into an editor code that happens
  // to have that number.
  if (kind < dioptra::FORMAT_UNEXPECTED_ERROR || kind > dioptra::FORMAT_FILE_WRITE_ERROR) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, text);
  }
  // Kinds 1 to 5 share their numbers with the editor codes.
  return PeltonStatus(static_cast<PeltonError_ErrorCode>(kind), text);
}

}  // namespace vr_pelton
