/*
 * Exercises the formatting functions around their buffer limits and the two integer adapters
 * around the 32-bit limits. The adapter tests are tables of input, expected value and expected
 * errno.
 */
#include "base/stringprintf.h"

#include <cerrno>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(StringPrintfTest, FormatsAcrossTheStackBufferBoundary) {
  // 1023 characters are the most that fit the 1024-byte stack buffer with a terminator; 1024 is
  // the first length to need the heap.
  for (int n : {0, 1, 1023, 1024, 1025, 70000}) {
    const std::string want(n, 'x');
    EXPECT_EQ(StringPrintf("%s", want.c_str()), want) << n;
    std::string prefixed = "ab";
    StringAppendF(&prefixed, "%s", want.c_str());
    EXPECT_EQ(prefixed, "ab" + want) << n;
  }
}

TEST(StringPrintfTest, SStringPrintfReplacesAndAppendFKeeps) {
  std::string s = "old";
  EXPECT_EQ(&SStringPrintf(&s, "%d-%s", 7, "x"), &s);
  EXPECT_EQ(s, "7-x");
  StringAppendF(&s, "%c", 'y');
  EXPECT_EQ(s, "7-xy");
}

TEST(StringPrintfTest, SafeSnprintfReportsTruncationAsZero) {
  char buf[16];
  // "hello" needs six bytes with its terminator, so size 5 truncates and size 6 is the smallest
  // that succeeds.
  EXPECT_EQ(SafeSnprintf(buf, 5, "%s", "hello"), 0);
  EXPECT_STREQ(buf, "hell");
  EXPECT_EQ(SafeSnprintf(buf, 6, "%s", "hello"), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST(StringPrintfTest, Strto32ClampsAndKeepsCallerErrno) {
  struct Case {
    const char* text;
    int32_t want;
    int want_errno;
  };
  const Case cases[] = {
      {"2147483648", 2147483647, ERANGE},
      {"-2147483649", -2147483647 - 1, ERANGE},
      {"99999999999999999999999", 2147483647, ERANGE},
      {"12", 12, EDOM},  // the caller's earlier errno survives a success
  };
  for (const Case& c : cases) {
    // EDOM is a marker that the conversion would not set itself, so finding it afterwards proves
    // that errno was restored.
    errno = EDOM;
    EXPECT_EQ(strto32_adapter(c.text, nullptr, 10), c.want) << c.text;
    EXPECT_EQ(errno, c.want_errno) << c.text;
  }
}

TEST(StringPrintfTest, Strtou32ClampsAndKeepsCallerErrno) {
  struct Case {
    const char* text;
    uint32_t want;
    int want_errno;
  };
  const Case cases[] = {
      {"4294967296", 4294967295u, ERANGE},
      {"4294967295", 4294967295u, EDOM},
      {"-1", 4294967295u, ERANGE},
      {"0x10", 16u, EDOM},
  };
  for (const Case& c : cases) {
    errno = EDOM;
    // Base 0 lets the prefix choose the radix, which is why "0x10" reads as 16.
    EXPECT_EQ(strtou32_adapter(c.text, nullptr, 0), c.want) << c.text;
    EXPECT_EQ(errno, c.want_errno) << c.text;
  }
}

}  // namespace
