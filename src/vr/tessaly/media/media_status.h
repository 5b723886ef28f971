// Status codes of the mesh library's media layer, and their mapping from the
// input/output error codes.
#ifndef VR_TESSALY_MEDIA_MEDIA_STATUS_H_
#define VR_TESSALY_MEDIA_MEDIA_STATUS_H_

#include <cstdint>
#include <ostream>

#include "vr/tessaly/io/io_error.h"

namespace tessaly {

enum MediaStatus : int32_t {
  kOk = 0,
  kAdditionalWorkPossible = 1,
  kUnderflow = 2,
  kInvalidData = 3,
  kNotSupported = 4,
  kOutOfBounds = 5,
  kSerializationError = 6,
  kEndOfStream = 7,
  kIoInternalError = 100,
  kIoResourceNotFound = 101,
  kIoInvalidOffset = 102,
  kIoNetworkError = 103,
  kIoEndOfResource = 104,
  kIoRetryExhausted = 105,
  kIoInitializationError = 106,
  kVideoDecoderInitializationFailed = 200,
  kVideoDecoderFailed = 201,
  kAudioDecoderInitializationFailed = 300,
  kAudioDecoderFailed = 301,
  kSourceInvalidContent = 400,
  kIoCurlError = 500,
  kIoCurlLastError = 699,
  kAudioUnderrun = 1024,
};

// The value's name, or "Unknown".
const char* ToString(MediaStatus status);
std::ostream& operator<<(std::ostream& os, const MediaStatus& status);

// Curl errors keep their number (500 + n); the other codes map onto the
// media layer's input/output statuses.
MediaStatus CreateMediaStatus(IoError io_error);

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_MEDIA_STATUS_H_
