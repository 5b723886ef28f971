#include "vr/pelton/editor/photos/photo_files.h"

#include <sys/stat.h>

#include "absl/strings/str_cat.h"
#include "atoms/temp_files.h"
#include "glog/logging.h"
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

util::Status ReplaceOutputFile(const std::string& path, const std::string& bytes,
                               const char* open_error, const char* write_error) {
  std::string error;
  bool created = false;
  if (dioptra::ReplaceFileContents(path, bytes, &error, &created)) return util::OkStatus();
  if (!created) {
    LOG(ERROR) << "Error opening file: " << path << " (" << error << ")";
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR, open_error);
  }
  LOG(ERROR) << "Error writing file: " << path << " (" << error << ")";
  return PeltonStatus(PeltonError::FILE_WRITE_ERROR, write_error);
}

}  // namespace lathe
}  // namespace vr_pelton
