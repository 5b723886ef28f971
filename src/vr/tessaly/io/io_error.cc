/*
 * Prints input/output error codes and converts the curl range back to plain curl numbers. Callers
 * are expected to test a code with IsCurlError before converting it.
 */
#include "vr/tessaly/io/io_error.h"

#include "glog/logging.h"

namespace tessaly {

std::ostream& operator<<(std::ostream& os, const IoError& error) {
  switch (error) {
    case kNone: return os << "kNone";
    case kNoRequest: return os << "kNoRequest";
    case kIoManagerInitializationError: return os << "kIoManagerInitializationError";
    case kIoHandlerError: return os << "kIoHandlerError";
    case kResourceNotFound: return os << "kResourceNotFound";
    case kInvalidRange: return os << "kInvalidRange";
    case kReadError: return os << "kReadError";
    case kNetworkError: return os << "kNetworkError";
    case kServerError: return os << "kServerError";
    case kInvalidContentRange: return os << "kInvalidContentRange";
    case kRetryLaterError: return os << "kRetryLaterError";
    case kCurlError: return os << "kCurlError";
    case kCurlLastError: return os << "kCurlLastError";
  }
  // Reached by values without an enumerator. Both ends of the curl range have returned above,
  // hence the strict bounds: 105 prints "kCurlError(5)", while 7 prints "Unknown".
  const int32_t value = error;
  if (value > kCurlError && value < kCurlLastError) {
    return os << "kCurlError(" << value - kCurlError << ")";
  }
  return os << "Unknown";
}

bool IsCurlError(IoError io_error) {
  // The limit is exclusive, so 299, kCurlLastError, is the last value accepted.
  return io_error >= kCurlError && io_error < kCurlError + 200;
}

int IoErrorToCurlError(IoError io_error) {
  // CHECK stays active in optimized builds and aborts the process on any other code.
  CHECK(IsCurlError(io_error));
  return io_error - kCurlError;
}

}  // namespace tessaly
