// Error codes of the mesh library's input/output layer. Values 100 to 299
// carry a curl error number (the value minus 100).
#ifndef VR_TESSALY_IO_IO_ERROR_H_
#define VR_TESSALY_IO_IO_ERROR_H_

#include <cstdint>
#include <ostream>

namespace tessaly {

enum IoError : int32_t {
  kNone = 0,
  kNoRequest = 1,
  kIoManagerInitializationError = 2,
  kIoHandlerError = 3,
  kResourceNotFound = 4,
  kInvalidRange = 5,
  kReadError = 6,
  kNetworkError = 8,
  kServerError = 9,
  kInvalidContentRange = 10,
  kRetryLaterError = 11,
  kCurlError = 100,
  kCurlLastError = 299,
};

// The value's name; "kCurlError(n)" inside the curl range; "Unknown" else.
std::ostream& operator<<(std::ostream& os, const IoError& error);

bool IsCurlError(IoError io_error);

// The curl error number; `io_error` must satisfy IsCurlError (checked).
int IoErrorToCurlError(IoError io_error);

}  // namespace tessaly

#endif  // VR_TESSALY_IO_IO_ERROR_H_
