/*
 * Pins the printed names and the limits of the curl range, including integers that have no
 * enumerator.
 */
#include "vr/tessaly/io/io_error.h"

#include <sstream>

#include "gtest/gtest.h"

namespace tessaly {
namespace {

// Takes an int so that gaps such as 7 and 12 can be printed too.
std::string Print(int value) {
  std::ostringstream os;
  os << static_cast<IoError>(value);
  return os.str();
}

TEST(IoErrorTest, Names) {
  const struct {
    int value;
    const char* text;
  } kCases[] = {{0, "kNone"},          {6, "kReadError"},     {7, "Unknown"},
                {11, "kRetryLaterError"}, {12, "Unknown"},    {100, "kCurlError"},
                {105, "kCurlError(5)"}, {298, "kCurlError(198)"}, {299, "kCurlLastError"},
                {300, "Unknown"},       {-1, "Unknown"}};
  for (const auto& c : kCases) EXPECT_EQ(Print(c.value), c.text) << c.value;
}

TEST(IoErrorTest, CurlRange) {
  // 99 and 300 lie just outside the range, and the two enumerators are its inclusive ends.
  EXPECT_FALSE(IsCurlError(static_cast<IoError>(99)));
  EXPECT_TRUE(IsCurlError(kCurlError));
  EXPECT_TRUE(IsCurlError(kCurlLastError));
  EXPECT_FALSE(IsCurlError(static_cast<IoError>(300)));
  EXPECT_EQ(IoErrorToCurlError(static_cast<IoError>(128)), 28);
}

TEST(IoErrorDeathTest, CurlNumberOfANonCurlErrorIsAProgrammingError) {
  // The pattern is a regular expression matched against the dying process's error output, so the
  // parentheses are escaped.
  EXPECT_DEATH(IoErrorToCurlError(kReadError), "IsCurlError\\(io_error\\)");
}

}  // namespace
}  // namespace tessaly
