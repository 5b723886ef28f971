#include "util/task/statusor.h"

#include <cstdlib>

#include "glog/logging.h"

namespace util {
namespace internal_statusor {

void Helper::HandleInvalidStatusCtorArg(Status* status) {
  static constexpr char kMessage[] =
      "An OK status is not a valid constructor argument to StatusOr<T>";
  LOG(ERROR) << kMessage;
  *status = InternalError(kMessage);
}

void Helper::Crash(const Status& status) {
  LOG(FATAL) << "Attempting to fetch value instead of handling error " << status;
  abort();  // LOG(FATAL) does not return; this tells the compiler so.
}

template class StatusOrData<std::string>;

}  // namespace internal_statusor
}  // namespace util
