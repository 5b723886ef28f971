/*
 * Turns failures that C++ reports by throwing, from a task's body or from std::thread's
 * constructor, into a Status or an error number the caller can test.
 */
#include "thread/run_catching.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace util {
namespace internal_run_catching {

Status ExceptionStatus(absl::string_view task, const std::exception* exception) {
  const std::string message =
      absl::StrCat("Uncaught exception in ", task, ": ",
                   exception != nullptr ? exception->what() : "not a std::exception");
  LOG(ERROR) << message;
  // The cast of a null pointer gives null, so an exception outside std::exception falls through to
  // INTERNAL.
  if (dynamic_cast<const std::bad_alloc*>(exception) != nullptr) {
    return ResourceExhaustedError(message);
  }
  return InternalError(message);
}

}  // namespace internal_run_catching

std::string RefusedCause(absl::string_view what, int error) {
  if (error == EAGAIN) return absl::StrCat("the system refused a new ", what, ": too many tasks");
  return absl::StrCat("the system refused a new ", what, ": ", std::strerror(error));
}

Status StartThread(absl::string_view task, std::function<void()> body, std::thread* thread) {
  try {
    *thread = std::thread(std::move(body));
    return OkStatus();
  } catch (const std::system_error& e) {
    return ResourceExhaustedError(absl::StrCat(task, " cannot run: ", RefusedCause("thread", e.code().value())));
  }
}

int ThreadRefusal() {
  try {
    // A std::thread destroyed while joinable ends the process, so the empty probe thread is joined
    // before its temporary goes away.
    std::thread([] {}).join();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

}  // namespace util
