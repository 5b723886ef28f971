#include "vr/pelton/editor/photos/photo_files.h"

#include <sys/stat.h>

#include "absl/strings/str_cat.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa;
  struct stat sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

util::Status CheckOutputsAreNotInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) {
    if (output.empty()) continue;
    for (const std::string& input : inputs) {
      if (!input.empty() && SameFile(input, output)) {
        return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR,
                            absl::StrCat("Output file is an input file: ", output));
      }
    }
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
