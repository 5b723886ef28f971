/*
 * Checks the logger, the Base64 and hexadecimal helpers, the number converters and the ASCII
 * tables against fixed results. Several tests are tables of cases run through one loop, with the
 * input streamed after the check so that a failing row can be recognised. Outputs often start with
 * an old value, which shows whether a failing call overwrote or kept it. Logger tests capture
 * standard error, and one capture has to end before the next begins.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/external/strings/ascii_ctype.h"
#include "xmpmeta/external/strings/escaping.h"
#include "xmpmeta/external/strings/numbers.h"

namespace xmpmeta {
namespace {

TEST(MessageLoggerTest, PrintsBaseNameLineAndTextAtEverySeverity) {
  // Fatal is left out because it aborts; the death test below covers it.
  for (int severity : {XMP_LOG_SEVERITY_INFO, XMP_LOG_SEVERITY_WARNING, XMP_LOG_SEVERITY_ERROR}) {
    testing::internal::CaptureStderr();
    { MessageLogger("a/b/c_io.cc", 42, "native", severity).stream() << "text " << 7; }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "c_io.cc:42 text 7\n");
  }
  testing::internal::CaptureStderr();
  { MessageLogger("plain.cc", 1, "native", XMP_LOG_SEVERITY_INFO).stream() << "x"; }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain.cc:1 x\n");
}

TEST(MessageLoggerDeathTest, FatalPrintsThenAborts) {
  // The statement runs in a child process, and the second argument is a regular expression
  // searched for in that process's standard error.
  EXPECT_DEATH({ MessageLogger("a/b/c_io.cc", 42, "native", XMP_LOG_SEVERITY_FATAL).stream() << "bye"; },
               "c_io.cc:42 bye");
}

TEST(MessageLoggerTest, SinksReceiveTheWholeLine) {
  struct Sink : LogSink {
    void send(int severity, const char*, const char* base, int line, const struct tm*,
              const char* message, size_t length) override {
      got = std::to_string(severity) + "|" + base + "|" + std::to_string(line) + "|" +
            std::string(message, length);
    }
    void WaitTillSent() override { ++waits; }
    std::string got;
    int waits = 0;
  } sink;
  // The sink is a local object registered by address, so it has to be erased before the test
  // returns.
  XmpLogSinks().insert(&sink);
  testing::internal::CaptureStderr();
  { MessageLogger("d/e.cc", 3, "native", XMP_LOG_SEVERITY_WARNING).stream() << "m"; }
  testing::internal::GetCapturedStderr();
  XmpLogSinks().erase(&sink);
  // A warning arrives as severity -1, and the message already includes the "e.cc:3" prefix and the
  // line break.
  EXPECT_EQ(sink.got, "-1|e.cc|3|e.cc:3 m\n");
  EXPECT_EQ(sink.waits, 1);
}

TEST(Base64UnescapeTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // "TWE" stands for 19, 22 and 4: (19 << 2) | (22 >> 4) is 77, 'M', and ((22 & 15) << 4) | (4 >>
  // 2) is 97, 'a'. The row with a NUL passes its length explicitly, since the string would
  // otherwise end at the NUL and never reach the ignored tail.
  const Case cases[] = {
      {"TWFu", true, "Man"},
      {"TWE", true, "Ma"},
      {"TWE=", true, "Ma"},
      {"TWE==", false, ""},
      {"TQ", true, "M"},
      {"TQ==", true, "M"},
      {"TQ=", false, ""},
      {"TWFu=", false, ""},
      {"TWFuT", false, ""},  // five characters: a final group of one
      {"TW\nFu\n TQ", true, "ManM"},
      {"TWE.", true, "Ma"},
      {"TW-u", false, ""},
      {"", true, ""},
      {std::string("TWFu\0garbage", 12), true, "Man"},
      {"TWFu TWFu==x", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    EXPECT_EQ(absl::Base64Unescape(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  std::string out;
  // '-', '_' and '8' are 62, 63 and 60, which join to 0xfb and 0xff; the standard alphabet spells
  // the same bytes "+/8".
  EXPECT_TRUE(absl::WebSafeBase64Unescape("-_8", &out));
  EXPECT_EQ(out, "\xfb\xff");
  EXPECT_FALSE(absl::WebSafeBase64Unescape("+/8", &out));
  EXPECT_TRUE(absl::Base64Unescape("+/8", &out));
  EXPECT_EQ(out, "\xfb\xff");
}

TEST(Base64EscapeTest, LengthsAndPadding) {
  const unsigned char bytes[] = {0xfb, 0xff, 'M', 'a', 'n'};
  struct Case {
    long n;
    bool padding;
    std::string text;
  };
  // Five bytes make one whole group and two leftover bytes, hence 4 + 3 characters without
  // padding.
  const Case cases[] = {{0, true, ""},     {1, false, "+w"},   {1, true, "+w=="},
                        {2, false, "+/8"}, {2, true, "+/8="}, {5, false, "+/9NYW4"}};
  for (const Case& c : cases) {
    std::string out;
    strings::Base64Escape(bytes, c.n, &out, c.padding);
    EXPECT_EQ(out, c.text) << c.n;
    EXPECT_EQ(out.size(), strings::CalculateBase64EscapedLenInternal(c.n, c.padding));
  }
  std::string untouched = "keep";
  strings::Base64Escape(bytes, -1, &untouched, true);
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(strings::CalculateBase64EscapedLenInternal(4, false), 6u);
  EXPECT_EQ(strings::CalculateBase64EscapedLenInternal(4, true), 8u);
  EXPECT_EQ(strings::b2a_hex("\x01\xab\xff", 3), "01abff");
}

TEST(SafeStrtoTest, Int32Table) {
  struct Case {
    std::string text;
    int base;
    bool ok;
    int32_t value;
  };
  // "-2147483649" reaches -214748364, then -2147483640 lies below the minimum + 9, so the output
  // is the minimum. "19" in base 8 stops at the 9 and keeps the 1.
  const Case cases[] = {
      {" 0x1A ", 0, true, 26},
      {"017", 0, true, 15},
      {"0", 0, true, 0},
      {"-2147483648", 10, true, std::numeric_limits<int32_t>::min()},
      {"-2147483649", 0, false, std::numeric_limits<int32_t>::min()},
      {"2147483648", 10, false, std::numeric_limits<int32_t>::max()},
      {"12ab", 10, false, 12},
      {"+7", 10, true, 7},
      {"-", 10, false, 0},
      {"   ", 10, false, 0},
      {"", 10, false, 0},
      {"0x", 16, false, 0},
      {"0xff", 16, true, 255},
      {"z", 36, true, 35},
      {"5", 37, false, 0},
      {"19", 8, false, 1},
  };
  for (const Case& c : cases) {
    // No row expects -99 back: text refused before its first digit still sets the output to 0.
    int32_t value = -99;
    EXPECT_EQ(strings::safe_strto32_base(c.text, &value, c.base), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(SafeStrtoTest, OtherWidthsAndFloats) {
  uint32_t u32 = 5;
  EXPECT_FALSE(strings::safe_strtou32_base("-1", &u32, 10));
  EXPECT_TRUE(strings::safe_strtou32_base("4294967295", &u32, 10));
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_FALSE(strings::safe_strtou32_base("4294967296", &u32, 10));
  EXPECT_EQ(u32, 4294967295u);
  int64_t i64 = 0;
  EXPECT_TRUE(strings::safe_strto64_base("-9223372036854775808", &i64, 10));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  uint64_t u64 = 0;
  EXPECT_FALSE(strings::safe_strtou64_base("18446744073709551616", &u64, 10));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());

  struct FloatCase {
    std::string text;
    bool ok;
    double value;
  };
  // Empty text returns before the output is written and leaves -1, while "abc" stores the 0 that
  // strtod returns. "1e400" is accepted as infinity. Forty ones exceed the 31 characters that fit
  // on the stack and take the heap copy.
  const FloatCase floats[] = {{"1.5", true, 1.5},   {" 2.5 ", true, 2.5}, {"3x", false, 3},
                              {"", false, -1},       {"abc", false, 0},    {"1e400", true, INFINITY},
                              {std::string(40, '1'), true, 1.1111111111111111e39}};
  for (const FloatCase& c : floats) {
    double d = -1;
    EXPECT_EQ(strings::safe_strtod(c.text, &d), c.ok) << c.text;
    EXPECT_DOUBLE_EQ(d, c.value) << c.text;
  }
  float f = 0;
  EXPECT_TRUE(strings::safe_strtof("0.25", &f));
  EXPECT_EQ(f, 0.25f);
}

TEST(NumbersTest, FloatAndIntegerText) {
  EXPECT_EQ(strings::SimpleFtoa(0.1f), "0.1");
  EXPECT_EQ(strings::SimpleFtoa(1.0f / 3.0f), "0.33333334");
  // The nearest float is 123456792; six digits read back as 123457000, so eight are printed.
  EXPECT_EQ(strings::SimpleFtoa(123456789.0f), "1.2345679e+08");
  EXPECT_EQ(strings::SimpleFtoa(std::nanf("")), "nan");
  char buffer[24];
  // The returned pointer is at the NUL, so the difference counts the minus sign and ten digits.
  EXPECT_EQ(strings::FastInt32ToBufferLeft(std::numeric_limits<int32_t>::min(), buffer) - buffer, 11);
  EXPECT_STREQ(buffer, "-2147483648");
  strings::FastUInt64ToBufferLeft(std::numeric_limits<uint64_t>::max(), buffer);
  EXPECT_STREQ(buffer, "18446744073709551615");
  strings::FastInt64ToBufferLeft(0, buffer);
  EXPECT_STREQ(buffer, "0");
  strings::FastUInt32ToBufferLeft(4294967295u, buffer);
  EXPECT_STREQ(buffer, "4294967295");
}

TEST(AsciiTablesTest, ClassesAndConversions) {
  EXPECT_EQ(kAsciiPropertyBits['a'], 0x01 | 0x04 | 0x80);
  EXPECT_EQ(kAsciiPropertyBits['g'], 0x01 | 0x04);
  EXPECT_EQ(kAsciiPropertyBits['7'], 0x04 | 0x80);
  EXPECT_EQ(kAsciiPropertyBits[' '], 0x08 | 0x20);
  EXPECT_EQ(kAsciiPropertyBits['\n'], 0x08 | 0x40);
  EXPECT_EQ(kAsciiPropertyBits['!'], 0x10);
  EXPECT_EQ(kAsciiPropertyBits[0x80], 0);
  EXPECT_EQ(kAsciiToInt['Z'], 35);
  EXPECT_EQ(kAsciiToUpper['q'], 'Q');
  std::string s = "MiXeD-1";
  LowerString(&s);
  EXPECT_EQ(s, "mixed-1");
  EXPECT_EQ(strings::LookupTables<int32_t>::kVmaxOverBase.v[10], 214748364);
  // Truncation toward zero matters to the parser: with -214748365 as the limit, multiplying by 10
  // could pass the minimum.
  EXPECT_EQ(strings::LookupTables<int32_t>::kVminOverBase.v[10], -214748364);
  EXPECT_EQ(strings::LookupTables<uint32_t>::kVmaxOverBase.v[16], 0x0FFFFFFFu);
}

}  // namespace
}  // namespace xmpmeta
