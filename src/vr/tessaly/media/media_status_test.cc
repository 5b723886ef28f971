/*
 * Checks the status names and the translation from input/output errors, using plain integers so
 * that undefined codes are covered as well.
 */
#include "vr/tessaly/media/media_status.h"

#include <sstream>

#include "gtest/gtest.h"

namespace tessaly {
namespace {

TEST(MediaStatusTest, Names) {
  EXPECT_STREQ(ToString(kOk), "kOk");
  EXPECT_STREQ(ToString(kIoCurlLastError), "kIoCurlLastError");
  // 8 is the first value after kEndOfStream and has no enumerator.
  EXPECT_STREQ(ToString(static_cast<MediaStatus>(8)), "Unknown");
  std::ostringstream os;
  os << kAudioUnderrun;
  EXPECT_EQ(os.str(), "kAudioUnderrun");
}

// The table covers each named error plus the gaps at 7 and 12. 105 shows that a curl number is
// kept, and 300, just past the curl range, must fall back to kIoInternalError.
TEST(MediaStatusTest, FromIoError) {
  const struct {
    int io_error;
    MediaStatus want;
  } kCases[] = {{0, kOk},
                {1, kIoInternalError},
                {2, kIoInitializationError},
                {3, kIoInternalError},
                {4, kIoResourceNotFound},
                {5, kIoInvalidOffset},
                {6, kIoInternalError},
                {7, kIoInternalError},
                {8, kIoNetworkError},
                {9, kIoNetworkError},
                {10, kIoNetworkError},
                {11, kIoRetryExhausted},
                {12, kIoInternalError},
                {100, kIoCurlError},
                {105, static_cast<MediaStatus>(505)},
                {299, kIoCurlLastError},
                {300, kIoInternalError}};
  for (const auto& c : kCases) {
    EXPECT_EQ(CreateMediaStatus(static_cast<IoError>(c.io_error)), c.want) << c.io_error;
  }
}

}  // namespace
}  // namespace tessaly
