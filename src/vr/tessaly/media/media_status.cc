/*
 * Names media statuses and translates input/output errors into them. Curl errors are shifted as a
 * block so that their number survives, while the remaining codes go through a switch that merges
 * several into one status. Both printing forms share the same name table.
 */
#include "vr/tessaly/media/media_status.h"

namespace tessaly {

const char* ToString(MediaStatus status) {
  switch (status) {
    case kOk: return "kOk";
    case kAdditionalWorkPossible: return "kAdditionalWorkPossible";
    case kUnderflow: return "kUnderflow";
    case kInvalidData: return "kInvalidData";
    case kNotSupported: return "kNotSupported";
    case kOutOfBounds: return "kOutOfBounds";
    case kSerializationError: return "kSerializationError";
    case kEndOfStream: return "kEndOfStream";
    case kIoInternalError: return "kIoInternalError";
    case kIoResourceNotFound: return "kIoResourceNotFound";
    case kIoInvalidOffset: return "kIoInvalidOffset";
    case kIoNetworkError: return "kIoNetworkError";
    case kIoEndOfResource: return "kIoEndOfResource";
    case kIoRetryExhausted: return "kIoRetryExhausted";
    case kIoInitializationError: return "kIoInitializationError";
    case kVideoDecoderInitializationFailed: return "kVideoDecoderInitializationFailed";
    case kVideoDecoderFailed: return "kVideoDecoderFailed";
    case kAudioDecoderInitializationFailed: return "kAudioDecoderInitializationFailed";
    case kAudioDecoderFailed: return "kAudioDecoderFailed";
    case kSourceInvalidContent: return "kSourceInvalidContent";
    case kIoCurlError: return "kIoCurlError";
    case kIoCurlLastError: return "kIoCurlLastError";
    case kAudioUnderrun: return "kAudioUnderrun";
  }
  // Curl statuses strictly between the two named ends also land here: 505 gives "Unknown", without
  // its curl number.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& os, const MediaStatus& status) {
  return os << ToString(status);
}

MediaStatus CreateMediaStatus(IoError io_error) {
  // Must come before the switch, whose default would turn curl errors into kIoInternalError. Both
  // ranges hold 200 values, so 105 becomes 505 and 299 becomes 699, kIoCurlLastError.
  if (IsCurlError(io_error)) {
    return static_cast<MediaStatus>(kIoCurlError + (io_error - kCurlError));
  }
  switch (io_error) {
    case kNone: return kOk;
    case kIoManagerInitializationError: return kIoInitializationError;
    case kResourceNotFound: return kIoResourceNotFound;
    case kInvalidRange: return kIoInvalidOffset;
    case kNetworkError:
    case kServerError:
    case kInvalidContentRange: return kIoNetworkError;
    case kRetryLaterError: return kIoRetryExhausted;
    // Takes kNoRequest, kIoHandlerError, kReadError and values without an enumerator.
    default: return kIoInternalError;
  }
}

}  // namespace tessaly
