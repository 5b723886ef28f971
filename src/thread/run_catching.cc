#include "thread/run_catching.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace util {
namespace internal_run_catching {

Status ExceptionStatus(absl::string_view task, const std::exception* exception) {
  const std::string message =
      absl::StrCat("Uncaught exception in ", task, ": ",
                   exception != nullptr ? exception->what() : "not a std::exception");
  LOG(ERROR) << message;
  if (dynamic_cast<const std::bad_alloc*>(exception) != nullptr) {
    return ResourceExhaustedError(message);
  }
  return InternalError(message);
}

}  // namespace internal_run_catching
}  // namespace util
