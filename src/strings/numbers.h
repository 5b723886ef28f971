// Conversions between numbers and text: lenient leading-value parsers with
// defaults, strict whole-text parsers, ranges of doubles, round-trip decimal
// forms, hexadecimal fingerprints and 128-bit values, K/M/G/T size suffixes,
// number-aware ordering, base 36 and RFC 1123 dates.
//
//   std::string s = strings::RoundTripDtoa(0.1);          // "0.1"
//   int32_t n = strings::ParseLeadingInt32Value("0x10", -1); // 16
//   size_t v;
//   bool ok = strings::safe_strtosize_t_base(" 42 ", &v, 10);
//
// Parsing always uses the "C" locale, whatever the process locale is.
#ifndef STRINGS_NUMBERS_H_
#define STRINGS_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "absl/numeric/int128.h"
#include "absl/strings/string_view.h"

namespace strings {

// --- Lenient leading-value parsers: `deflt` when nothing converts --------------

int32_t ParseLeadingInt32Value(absl::string_view str, int32_t deflt);    // base 0, clamped
int32_t ParseLeadingDec32Value(absl::string_view str, int32_t deflt);    // base 10, clamped
uint32_t ParseLeadingUInt32Value(absl::string_view str, uint32_t deflt); // base 0
uint32_t ParseLeadingUDec32Value(absl::string_view str, uint32_t deflt); // base 10
int64_t ParseLeadingInt64Value(absl::string_view str, int64_t deflt);
int64_t ParseLeadingDec64Value(absl::string_view str, int64_t deflt);
uint64_t ParseLeadingUInt64Value(absl::string_view str, uint64_t deflt);
uint64_t ParseLeadingUDec64Value(absl::string_view str, uint64_t deflt);
uint64_t ParseLeadingHex64Value(absl::string_view str, uint64_t deflt);
// `deflt` also on overflow or underflow.
double ParseLeadingDoubleValue(const char* str, double deflt);
// 0/n/N/no, 1/y/Y/yes, true, false (any case for the words); else `deflt`.
bool ParseLeadingBoolValue(absl::string_view str, bool deflt);

// --- Strict parsers --------------------------------------------------------------

// Whole text (surrounding whitespace allowed) as a size_t in `base` (0 picks
// 16, 8 or 10 from the prefix). On a bad character *value holds the digits
// read so far; on overflow all ones; for a "-" sign 0.
bool safe_strtosize_t_base(absl::string_view text, size_t* value, int base);

// Exactly 16 hex digits.
bool StringToFp(absl::string_view s, uint64_t* fp);
// 1 to 32 hex digits.
bool HexStringToUint128(absl::string_view s, absl::uint128* value);
// The first n characters are hex digits.
bool HexDigitsPrefix(const char* buf, int num_digits);

// Decimal number with an optional K, M, G or T (binary multiples). Any other
// suffix is a programming error and ends the process.
int64_t atoi_kmgt(const char* s);

// --- Formatting ----------------------------------------------------------------------

constexpr int kDoubleToBufferSize = 32;
constexpr int kFloatToBufferSize = 24;
constexpr int kFastToBufferSize = 32;

// Decimal text that reads back as the same double: %.15g when that is
// exact, else %.17g.
std::string RoundTripDtoa(double value);
char* DoubleToBuffer(double value, char* buffer);

// The shortest decimal text that reads back as the same float.
std::string RoundTripFtoa(float value);
char* FloatToBuffer(float value, char* buffer);

std::string SimpleBtoa(bool value);
std::string FpToString(uint64_t fp);
std::string Uint128ToHexString(absl::uint128 value);
// 3000 -> "2K", 2^41 -> "2T" (divisions truncate).
std::string ItoaKMGT(int64_t value);

// Base 36 ("0-9a-z"), NUL-terminated; returns the digit count, or 0 when the
// digits and the NUL do not fit. buf_size > 0 and buffer != null required.
int u64tostr_base36(uint64_t number, size_t buf_size, char* buffer);

// RFC 1123 date ("Thu, 01 Jan 1970 00:00:01 GMT") of `seconds` since the
// epoch (0 means now) into a buffer of at least 30 bytes; returns buffer.
char* FastTimeToBuffer(time_t seconds, char* buffer);

// "007" -> "7", "000" -> "0", "0.5" -> ".5".
void ConsumeStrayLeadingZeroes(std::string* str);

// --- Ordering ----------------------------------------------------------------------------

// Compares texts with embedded digit runs ordered by value ("file2" <
// "file10"); with `strict`, "file01" < "file1". Returns -1, 0 or 1.
int AutoDigitStrCmp(absl::string_view a, absl::string_view b, bool strict);
int AutoDigitStrCmpZ(const char* a, const char* b, bool strict);

// --- Ranges of doubles ----------------------------------------------------------------

struct DoubleRangeOptions {
  // Characters that may separate the two bounds.
  const char* separators = "-";
  // Refuse a text with one bound and no separator.
  bool separator_required = false;
  // Characters that may follow the range.
  const char* terminators = "";
  // The range may end where the text ends.
  bool end_of_text_ok = true;
  // "?" may stand for an unbounded side.
  bool question_mark_unbounded = false;
  // How many bounds (0, 1 or 2) must be given.
  uint32_t required_bounds = 0;
  // Bounds not given keep the caller's values instead of -inf and +inf.
  bool keep_unbounded = false;
  // A "$" may precede a bound.
  bool currency_allowed = false;
  // "<", "<=", ">" or ">=" followed by one bound.
  bool comparators_allowed = false;
};

// Parses a range such as "1-5", "-5" (up to 5), "5" (5 and up) or "<=3" at
// the start of `text` (`length` -1 for a NUL-terminated text). *end is set
// to where the parse stopped; is_currency may be null.
bool ParseDoubleRange(const char* text, int length, const char** end, double* from,
                      double* to, bool* is_currency, const DoubleRangeOptions& options);

}  // namespace strings

#endif  // STRINGS_NUMBERS_H_
