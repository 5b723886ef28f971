/*
 * Checks the number and text conversions with example tables, values at the type limits, and
 * output read back through the C library. Many tests loop over a local array of cases and print
 * the offending input on failure, so a new case is usually one more row. The two random tests
 * build floating-point values from raw bits drawn from generators with fixed seeds, so a failure
 * repeats on the next run. Death tests cover the calls that end the process instead of returning
 * an error.
 */
#include "strings/numbers.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace strings {
namespace {

TEST(LeadingValueTest, Integers) {
  EXPECT_EQ(ParseLeadingInt32Value("0x10", -1), 16);
  // Out-of-range input clamps to the nearest limit; the default is for text in which nothing
  // converts, like "abc" below.
  EXPECT_EQ(ParseLeadingInt32Value("99999999999", -1), 2147483647);
  EXPECT_EQ(ParseLeadingInt32Value("-99999999999", -1), INT32_MIN);
  EXPECT_EQ(ParseLeadingInt32Value("abc", -7), -7);
  EXPECT_EQ(ParseLeadingInt32Value(" 010", -1), 8);
  // The Dec parsers do not treat a leading zero as octal, so 010 is 10 here and 8 in the line
  // above.
  EXPECT_EQ(ParseLeadingDec32Value("010x", -1), 10);
  // A minus sign on unsigned input wraps modulo 2^32, so -1 becomes 0xFFFFFFFF and -4294967295
  // becomes 1. A magnitude over 32 bits clamps instead: 0x100000001 gives the maximum, not its low
  // bits, 1.
  EXPECT_EQ(ParseLeadingUInt32Value("-1", 5), 0xFFFFFFFFu);
  EXPECT_EQ(ParseLeadingUInt32Value("0x100000001", 5), 0xFFFFFFFFu);
  EXPECT_EQ(ParseLeadingUInt32Value("-4294967295", 5), 1u);
  EXPECT_EQ(ParseLeadingUDec32Value("42 apples", 5), 42u);
  EXPECT_EQ(ParseLeadingInt64Value("0x7fffffffffffffff", 0), INT64_MAX);
  EXPECT_EQ(ParseLeadingDec64Value("-12", 0), -12);
  EXPECT_EQ(ParseLeadingUInt64Value("0xffffffffffffffff", 0), UINT64_MAX);
  EXPECT_EQ(ParseLeadingUDec64Value("", 9), 9u);
  EXPECT_EQ(ParseLeadingHex64Value("ff", 0), 255u);
  // A view is not read past its end.
  EXPECT_EQ(ParseLeadingInt32Value(absl::string_view("123", 2), -1), 12);
  // The digits start at offset 60, so a parser that looked only at a short fixed-size piece of the
  // view would miss them.
  const std::string long_text = std::string(60, ' ') + "77";
  EXPECT_EQ(ParseLeadingInt64Value(long_text, -1), 77);
}

TEST(LeadingValueTest, DoublesAndBools) {
  EXPECT_EQ(ParseLeadingDoubleValue("1.5e3x", 0), 1500.0);
  EXPECT_EQ(ParseLeadingDoubleValue("x", -2), -2.0);
  // strtod itself yields infinity here and a value at or near zero for the next input, so the
  // parser must notice the range error to return -2.
  EXPECT_EQ(ParseLeadingDoubleValue("1e999", -2), -2.0);
  EXPECT_EQ(ParseLeadingDoubleValue("1e-999", -2), -2.0);

  struct Case {
    const char* text;
    bool deflt;
    bool want;
  };
  // Where a word should be recognised, the default is the opposite of the wanted result, so
  // falling back to it fails the row. "tru" runs with both defaults to show that the default
  // itself comes back. "yes1" is not "yes" followed by junk: the word has to match as a whole.
  const Case cases[] = {{" Yes please", false, true}, {"tru", true, true},   {"tru", false, false},
                        {"N", true, false},           {"0", true, false},    {"1", false, true},
                        {"NO", true, false},          {"TRUE", false, true}, {"false", true, false},
                        {"yes1", false, false},       {"", true, true}};
  for (const Case& c : cases) EXPECT_EQ(ParseLeadingBoolValue(c.text, c.deflt), c.want) << c.text;
}

TEST(StrictParseTest, SizeT) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    size_t value;
  };
  // Bases 1 and 37 lie just outside the accepted range. "0x" has a prefix but no digits and is
  // refused. The two long numbers are 2^64 and 2^64 - 1, so these rows expect a 64-bit size_t.
  const Case cases[] = {
      {" 42 ", 10, true, 42},
      {"0x", 0, false, 0},
      {"0x1f", 0, true, 31},
      {"0X1F", 16, true, 31},
      {"1f", 16, true, 31},
      {"017", 0, true, 15},
      {"0", 0, true, 0},
      {"-1", 10, false, 0},
      {"+7", 10, true, 7},
      {"+", 10, false, 0},
      {"", 10, false, 0},
      {"12x4", 10, false, 12},
      {"18446744073709551616", 10, false, std::numeric_limits<size_t>::max()},
      {"18446744073709551615", 10, true, std::numeric_limits<size_t>::max()},
      {"zz", 36, true, 36 * 35 + 35},
      {"11", 2, true, 3},
      {"2", 2, false, 0},
      {"5", 1, false, 0},
      {"5", 37, false, 0},
  };
  for (const Case& c : cases) {
    // A start value that no row expects, so a parser that fails without writing its output is
    // caught as well.
    size_t value = 12345;
    EXPECT_EQ(safe_strtosize_t_base(c.text, &value, c.base), c.ok) << c.text << " " << c.base;
    EXPECT_EQ(value, c.value) << c.text << " " << c.base;
  }
}

TEST(StrictParseTest, HexForms) {
  uint64_t fp = 0;
  EXPECT_TRUE(StringToFp("0123456789abcdef", &fp));
  EXPECT_EQ(fp, 0x0123456789abcdefULL);
  // First one digit too few, then the right length with a letter that is not a hex digit.
  EXPECT_FALSE(StringToFp("0123456789abcde", &fp));
  EXPECT_FALSE(StringToFp("0123456789abcdeg", &fp));
  EXPECT_EQ(FpToString(0xabc), "0000000000000abc");

  absl::uint128 v;
  EXPECT_TRUE(HexStringToUint128("1", &v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(HexStringToUint128("FFffffffffffffff0000000000000002", &v));
  EXPECT_EQ(v, absl::MakeUint128(0xffffffffffffffffULL, 2));
  EXPECT_EQ(Uint128ToHexString(v), "ffffffffffffffff0000000000000002");
  // Seventeen digits are one more than a 64-bit half can hold, so the leading 1 has to land in the
  // high half.
  EXPECT_TRUE(HexStringToUint128("10000000000000000", &v));
  EXPECT_EQ(v, absl::MakeUint128(1, 0));
  EXPECT_FALSE(HexStringToUint128("", &v));
  EXPECT_FALSE(HexStringToUint128(std::string(33, '1'), &v));
  EXPECT_FALSE(HexStringToUint128("12g", &v));
  // The failed parse of "12g" leaves zero, neither the digits read before the g nor the 2^64
  // stored earlier.
  EXPECT_EQ(v, 0);

  EXPECT_TRUE(HexDigitsPrefix("abc123zz", 6));
  EXPECT_FALSE(HexDigitsPrefix("abc123zz", 7));
  // The NUL that ends the text is not a hex digit, so asking for more digits than there are fails
  // at that point.
  EXPECT_FALSE(HexDigitsPrefix("ab", 3));
}

TEST(SizeSuffixTest, KmgtBothWays) {
  EXPECT_EQ(atoi_kmgt("2k"), 2048);
  EXPECT_EQ(atoi_kmgt("3M"), 3145728);
  EXPECT_EQ(atoi_kmgt("1g"), int64_t{1} << 30);
  EXPECT_EQ(atoi_kmgt("5T"), int64_t{5} << 40);
  EXPECT_EQ(atoi_kmgt("7"), 7);

  struct Case {
    int64_t value;
    const char* want;
  };
  // 2047 stays a plain number, while 3000 / 1024 truncates to 2K, and negative values truncate
  // toward zero in the same way. INT64_MIN is -2^63, and divided by 2^40 that is -8388608T; its
  // magnitude does not fit in an int64_t, so the formatter cannot simply negate its input.
  const Case cases[] = {{2047, "2047"},
                        {3000, "2K"},
                        {-3000, "-2K"},
                        {int64_t{3} << 20, "3M"},
                        {-2147483648LL, "-2G"},
                        {int64_t{1} << 41, "2T"},
                        {INT64_MIN, "-8388608T"},
                        {0, "0"}};
  for (const Case& c : cases) EXPECT_EQ(ItoaKMGT(c.value), c.want) << c.value;
}

// EXPECT_DEATH runs the call in a child process and searches its stderr for the text as a regular
// expression, so the dots match any character and a logging prefix does not matter.
TEST(SizeSuffixDeathTest, UnknownSuffixIsFatal) {
  EXPECT_DEATH(atoi_kmgt("5x"), "Invalid mnemonic: 'x'; should be one of 'K', 'M', 'G', and 'T'.");
}

TEST(FormatTest, RoundTripDtoaExamples) {
  EXPECT_EQ(RoundTripDtoa(0.1), "0.1");
  // Fifteen digits of 1/3 read back as a different double, so the 17-digit form is used.
  EXPECT_EQ(RoundTripDtoa(1.0 / 3), "0.33333333333333331");
  EXPECT_EQ(RoundTripDtoa(1e300), "1e+300");
  EXPECT_EQ(RoundTripDtoa(-0.0), "-0");
  EXPECT_EQ(RoundTripDtoa(std::numeric_limits<double>::infinity()), "inf");
  // Rounded to 15 digits this would be 1.79769313486232e+308, which is beyond the largest double
  // and reads back as infinity.
  EXPECT_EQ(RoundTripDtoa(DBL_MAX), "1.7976931348623157e+308");
  // Fifteen digits already read back exactly, so they are kept, although far fewer would do: this
  // form is exact, not shortest.
  EXPECT_EQ(RoundTripDtoa(5e-324), "4.94065645841247e-324");
}

// Random bit patterns cover normal, subnormal and extreme doubles alike.
TEST(FormatTest, RoundTripDtoaReadsBackExactly) {
  std::mt19937_64 rng(6);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    // The text of a NaN does not carry its payload bits, so the comparison below could not hold.
    // Infinities stay in, since strtod reads "inf".
    if (std::isnan(d)) continue;
    const std::string s = RoundTripDtoa(d);
    ASSERT_LT(s.size(), static_cast<size_t>(kDoubleToBufferSize));
    const double back = std::strtod(s.c_str(), nullptr);
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof(d)), 0) << s;
  }
}

TEST(FormatTest, RoundTripFtoaExamples) {
  struct Case {
    float value;
    const char* want;
  };
  // 16777218 is 2^24 + 2 and needs all eight digits: with seven it would be 16777220, another
  // float. The smallest subnormal is about 1.4e-45, yet "1e-45" is enough because no other float
  // is nearer to it.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e10f, "1e+10"},
      {100000000.0f, "1e+08"},
      {12345678.0f, "12345678"},
      {0.5f, "0.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05"},
      {123.456f, "123.456"},
      {1.0f / 3, "0.33333334"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {FLT_MAX, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {16777218.0f, "16777218"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTripFtoa(c.value), c.want) << c.want;
}

// Every float reads back exactly, and no shorter %e form lies strictly
// between the midpoints to its neighbours (one that sits exactly on a
// midpoint may still read back through round-half-even; powers of two, where
// the lower neighbour is closer, may take one digit more).
TEST(FormatTest, RoundTripFtoaIsShortestAndReadsBack) {
  std::mt19937 rng(6);
  for (int i = 0; i < 300000; ++i) {
    const uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    // Zeros and infinities have no significant digits to count.
    if (std::isnan(f) || std::isinf(f) || f == 0) continue;
    const std::string s = RoundTripFtoa(f);
    ASSERT_LT(s.size(), static_cast<size_t>(kFloatToBufferSize));
    const float back = std::strtof(s.c_str(), nullptr);
    ASSERT_EQ(back, f) << s;
    // These 23 bits are the fraction field; with zero already skipped, an empty field means a
    // power of two.
    if ((bits & 0x7fffff) == 0) continue;
    // Collects the digits from the first nonzero one up to any exponent, so "0.00125" gives 125.
    std::string significant;
    for (char c : s) {
      if (c == 'e') break;
      if (c >= '1' && c <= '9') significant.push_back(c);
      if (c == '0' && !significant.empty()) significant.push_back(c);
    }
    // Without a point, trailing zeros only show the magnitude: 16777200 counts as six digits.
    if (s.find('.') == std::string::npos) {
      while (!significant.empty() && significant.back() == '0') significant.pop_back();
    }
    const int digits = static_cast<int>(significant.size());
    char shorter[40];
    // Tries each smaller digit count. %e prints one digit before the point, hence the precision of
    // p - 1.
    for (int p = 1; p < digits; ++p) {
      std::snprintf(shorter, sizeof(shorter), "%.*e", p - 1, static_cast<double>(f));
      if (std::strtof(shorter, nullptr) != f) continue;
      // Away from powers of two both neighbours are equally far, so half the step toward zero is
      // the distance to either midpoint. A shorter text that still reads back is accepted only
      // when it lies exactly that far from f.
      const double half_gap = std::fabs(static_cast<double>(f) - std::nextafter(f, 0.0f)) / 2;
      ASSERT_EQ(std::fabs(std::strtod(shorter, nullptr) - f), half_gap) << s << " vs " << shorter;
    }
  }
}

TEST(FormatTest, Base36) {
  char buf[16];
  EXPECT_EQ(u64tostr_base36(35, sizeof(buf), buf), 1);
  EXPECT_STREQ(buf, "z");
  // "10" takes two characters and a NUL, so two bytes are refused and three are enough.
  EXPECT_EQ(u64tostr_base36(36, 2, buf), 0);
  EXPECT_EQ(u64tostr_base36(36, 3, buf), 2);
  EXPECT_STREQ(buf, "10");
  EXPECT_EQ(u64tostr_base36(0, 2, buf), 1);
  EXPECT_STREQ(buf, "0");
  // The largest value takes 13 digits, so 14 bytes hold any uint64_t with its NUL.
  EXPECT_EQ(u64tostr_base36(UINT64_MAX, sizeof(buf), buf), 13);
  EXPECT_STREQ(buf, "3w5e11264sgsf");
}

TEST(FormatDeathTest, Base36NeedsABuffer) {
  char buf[4];
  EXPECT_DEATH(u64tostr_base36(1, 0, buf), "Check buf_size > 0 failed: Buffer size must be positive.");
  EXPECT_DEATH(u64tostr_base36(1, 4, nullptr),
               "Check buffer != nullptr failed: Output buffer must not be nullptr.");
}

// One row of the generated table: seconds since the epoch and the date text wanted for them.
struct TimeVector {
  long long seconds;
  const char* want;
};

// Expected dates from Python's email.utils.formatdate(t, usegmt=True)
// (testdata/gen_vectors.py).
const TimeVector kTimes[] = {
#include "strings/testdata/time_vectors.inc"
};

TEST(FormatTest, FastTimeToBufferMatchesPython) {
  // An RFC 1123 date is 29 characters, so this is the smallest buffer allowed, with one byte for
  // the NUL.
  char buf[30];
  for (const TimeVector& t : kTimes) {
    EXPECT_STREQ(FastTimeToBuffer(static_cast<time_t>(t.seconds), buf), t.want) << t.seconds;
  }
  // This is the first second of the year 10000, which no longer fits a four-digit year, so the
  // number itself is printed after "Invalid:".
  EXPECT_STREQ(FastTimeToBuffer(253402300800LL, buf), "Invalid:253402300800");
  // The longest such text is 8 + 20 characters, which still fits in 30 bytes with its NUL.
  EXPECT_STREQ(FastTimeToBuffer(INT64_MIN, buf), "Invalid:-9223372036854775808");
  // Zero means now.
  EXPECT_EQ(std::strlen(FastTimeToBuffer(0, buf)), 29u);
  // The length check alone would accept the date of the epoch itself.
  EXPECT_STRNE(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(FormatTest, SmallHelpers) {
  EXPECT_EQ(SimpleBtoa(true), "true");
  EXPECT_EQ(SimpleBtoa(false), "false");
  struct Case {
    const char* in;
    const char* want;
  };
  // A zero goes only while another character follows it, so "0" and the last zero of "000" remain,
  // and the inner zero of "10" is not touched.
  const Case cases[] = {{"007", "7"}, {"000", "0"}, {"0.5", ".5"}, {"0", "0"}, {"10", "10"}, {"", ""}};
  for (const Case& c : cases) {
    std::string s = c.in;
    ConsumeStrayLeadingZeroes(&s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(OrderingTest, AutoDigitStrCmp) {
  struct Case {
    const char* a;
    const char* b;
    bool strict;
    int want;
  };
  // In "x9y" and "x09z" the runs 9 and 09 are equal in value, so y against z decides. Byte 0x80
  // sorts before '1', as a signed char would, yet "a\x80" still sorts after its own prefix "a".
  const Case cases[] = {
      {"file2", "file10", false, -1}, {"file10", "file2", false, 1}, {"file01", "file1", false, 0},
      {"file01", "file1", true, -1},  {"file1", "file01", true, 1},  {"a", "ab", false, -1},
      {"abc", "abc", true, 0},        {"x9y", "x09z", false, -1},    {"a\x80", "a", false, 1},
      {"a\x80", "a1", false, -1},     {"007", "7", true, -1},        {"10", "9", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutoDigitStrCmp(c.a, c.b, c.strict), c.want) << c.a << " " << c.b;
    EXPECT_EQ(AutoDigitStrCmpZ(c.a, c.b, c.strict), c.want) << c.a << " " << c.b;
  }
}

TEST(RangeTest, ParseDoubleRange) {
  const double kInf = std::numeric_limits<double>::infinity();
  DoubleRangeOptions dash;
  dash.separators = "-";
  dash.end_of_text_ok = true;

  DoubleRangeOptions two = dash;
  two.required_bounds = 2;

  DoubleRangeOptions cmp = dash;
  cmp.comparators_allowed = true;

  DoubleRangeOptions money = dash;
  money.currency_allowed = true;

  // The separator is also the decimal point here: "1.5" is the single number 1.5, while "1..5" is
  // the range from 1 to 5.
  DoubleRangeOptions dots;
  dots.separators = ".";
  dots.end_of_text_ok = true;

  // Only a comma may end the range, so "1-5" is refused at the end of the text although both of
  // its bounds were read.
  DoubleRangeOptions term = dash;
  term.terminators = ",";
  term.end_of_text_ok = false;

  struct Case {
    const char* text;
    const DoubleRangeOptions* options;
    bool ok;
    double from, to;
    bool currency;
    size_t end;
  };
  // Failing rows state the outputs too: bounds read before the failure stay set, missing ones are
  // infinite, and the last column is the offset where parsing stopped. "1-5;x" is refused, yet it
  // yields 1, 5 and offset 3.
  const Case cases[] = {
      {"1-5", &dash, true, 1, 5, false, 3},
      {"-5", &dash, true, -kInf, 5, false, 2},
      {"5", &dash, true, 5, kInf, false, 1},
      {"5-", &dash, true, 5, kInf, false, 2},
      {"-1-5", &dash, true, -1, 5, false, 4},
      {"5", &two, false, 5, kInf, false, 0},
      {"1-5", &two, true, 1, 5, false, 3},
      {"<=3", &cmp, true, -kInf, 3, false, 3},
      {">2", &cmp, true, 2, kInf, false, 2},
      {"<", &cmp, false, -kInf, kInf, false, 0},
      {"$1-$5", &money, true, 1, 5, true, 5},
      // "$" before the second bound only after a leading "$" or a missing
      // first bound.
      {"1-$5", &money, false, 1, kInf, false, 2},
      {"-$5", &money, true, -kInf, 5, true, 3},
      {"$", &money, false, -kInf, kInf, false, 0},
      {"1..5", &dots, true, 1, 5, false, 4},
      {"1.5", &dots, true, 1.5, kInf, false, 3},
      {"1-5,x", &term, true, 1, 5, false, 3},
      {"1-5;x", &term, false, 1, 5, false, 3},
      {"1-5", &term, false, 1, 5, false, 3},
      {"abc", &dash, false, -kInf, kInf, false, 0},
  };
  for (const Case& c : cases) {
    // Start values that no row expects, so bounds left unwritten show up.
    double from = 123, to = 456;
    bool currency = false;
    const char* end = nullptr;
    EXPECT_EQ(ParseDoubleRange(c.text, -1, &end, &from, &to, &currency, *c.options), c.ok)
        << c.text;
    if (!c.ok && end == nullptr) continue;
    EXPECT_EQ(from, c.from) << c.text;
    EXPECT_EQ(to, c.to) << c.text;
    EXPECT_EQ(currency, c.currency) << c.text;
    if (end != nullptr) EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
  }

  // A counted text is not read past its length.
  double from = 0, to = 0;
  const char* end = nullptr;
  EXPECT_TRUE(ParseDoubleRange("1-59", 3, &end, &from, &to, nullptr, dash));
  EXPECT_EQ(to, 5);

  // keep_unbounded leaves missing bounds alone.
  DoubleRangeOptions keep = dash;
  keep.keep_unbounded = true;
  // "15" gives only the lower bound, so 10 is replaced and 20 has to survive.
  from = 10;
  to = 20;
  EXPECT_TRUE(ParseDoubleRange("15", -1, &end, &from, &to, nullptr, keep));
  EXPECT_EQ(from, 15);
  EXPECT_EQ(to, 20);

  DoubleRangeOptions question = dash;
  question.question_mark_unbounded = true;
  // from still holds 15 here, so the "?" must actually write -inf.
  EXPECT_TRUE(ParseDoubleRange("?-4", -1, &end, &from, &to, nullptr, question));
  EXPECT_EQ(from, -kInf);
  EXPECT_EQ(to, 4);
}

}  // namespace
}  // namespace strings
