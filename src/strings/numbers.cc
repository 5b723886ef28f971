/*
 * Converts between text and integers, floating-point numbers, booleans and times, and orders
 * strings that contain numbers. The leading-integer parsers copy the view into a NUL-terminated
 * buffer, call a C function bound to a fixed locale and return a default when no number is found.
 * Stricter parsers walk the digits themselves and report failure through their result.
 * Floating-point output is printed short, read back, and given more digits if the value differs.
 * The range parser moves a cursor over bound, separator and bound, and settles what a leading
 * minus means only once it knows whether a separator follows.
 */
#include "strings/numbers.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "strings/util.h"

namespace strings {
namespace {

// The "C" locale, so that a host that changed LC_NUMERIC cannot turn "1.5"
// into 1.
locale_t CLocale() {
  // Created once on first use, even when threads race for it, and kept for the life of the
  // process, so callers must not free it.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// A NUL-terminated copy of a view for the C parsers; short texts stay on the
// stack.
class ZeroTerminated {
 public:
  explicit ZeroTerminated(absl::string_view s) {
    // Strictly less, since the terminator needs a byte of its own: up to 47 characters stay
    // inline.
    if (s.size() < sizeof(inline_)) {
      std::memcpy(inline_, s.data(), s.size());
      inline_[s.size()] = '\0';
      data_ = inline_;
    } else {
      heap_.assign(s.data(), s.size());
      data_ = heap_.c_str();
    }
  }
  const char* c_str() const { return data_; }

 private:
  char inline_[48];
  std::string heap_;
  // Points into this object, at inline_ or at the buffer of heap_. A copied object would still
  // point into the source, so use it only as a local.
  const char* data_;
};

// Returns deflt only when the C function consumed nothing. Text after the number is ignored, so
// "12abc" gives 12, and a number out of range gives whatever limit the parse callback settles on.
// A NUL inside the view ends the number.
template <typename T, typename Parse>
T ParseLeading(absl::string_view str, T deflt, Parse parse) {
  ZeroTerminated z(str);
  char* end = nullptr;
  errno = 0;
  const auto value = parse(z.c_str(), &end);
  if (end == z.c_str()) return deflt;
  return static_cast<T>(value);
}

// Where long has 64 bits, strtol does not stop at the 32-bit limits, so "3000000000" arrives whole
// and becomes 2147483647 here.
int32_t Clamp32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Negative input wraps as it does for strtoul with 32 bits: -1 becomes 4294967295. A magnitude
// beyond 32 bits gives the maximum whatever its sign.
uint32_t Low32OrMax(long long v) {
  if (v >= -0xFFFFFFFFLL && v <= 0xFFFFFFFFLL) return static_cast<uint32_t>(v);
  return 0xFFFFFFFFu;
}

int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so a single "digit >= base" test also refuses characters
  // that are no digits.
  return 99;
}

int HexValue(unsigned char c) {
  const int d = DigitValue(c);
  return d < 16 ? d : -1;
}

double StrtodC(const char* s, char** end) { return strtod_l(s, end, CLocale()); }

}  // namespace

// Base 0 lets the prefix choose: "0x1F" is 31 and "010" is 8. The Dec variant reads "010" as 10
// and "0x1F" as 0, stopping at the x.
int32_t ParseLeadingInt32Value(absl::string_view str, int32_t deflt) {
  return ParseLeading<int32_t>(str, deflt, [](const char* s, char** e) {
    return Clamp32(strtol_l(s, e, 0, CLocale()));
  });
}

int32_t ParseLeadingDec32Value(absl::string_view str, int32_t deflt) {
  return ParseLeading<int32_t>(str, deflt, [](const char* s, char** e) {
    return Clamp32(strtol_l(s, e, 10, CLocale()));
  });
}

uint32_t ParseLeadingUInt32Value(absl::string_view str, uint32_t deflt) {
  return ParseLeading<uint32_t>(str, deflt, [](const char* s, char** e) {
    return Low32OrMax(strtoll_l(s, e, 0, CLocale()));
  });
}

uint32_t ParseLeadingUDec32Value(absl::string_view str, uint32_t deflt) {
  return ParseLeading<uint32_t>(str, deflt, [](const char* s, char** e) {
    return Low32OrMax(strtoll_l(s, e, 10, CLocale()));
  });
}

int64_t ParseLeadingInt64Value(absl::string_view str, int64_t deflt) {
  return ParseLeading<int64_t>(
      str, deflt, [](const char* s, char** e) { return strtoll_l(s, e, 0, CLocale()); });
}

int64_t ParseLeadingDec64Value(absl::string_view str, int64_t deflt) {
  return ParseLeading<int64_t>(
      str, deflt, [](const char* s, char** e) { return strtoll_l(s, e, 10, CLocale()); });
}

// strtoull accepts a minus sign and negates modulo 2^64, so "-1" gives the largest value; overflow
// gives it too.
uint64_t ParseLeadingUInt64Value(absl::string_view str, uint64_t deflt) {
  return ParseLeading<uint64_t>(
      str, deflt, [](const char* s, char** e) { return strtoull_l(s, e, 0, CLocale()); });
}

uint64_t ParseLeadingUDec64Value(absl::string_view str, uint64_t deflt) {
  return ParseLeading<uint64_t>(
      str, deflt, [](const char* s, char** e) { return strtoull_l(s, e, 10, CLocale()); });
}

// The "0x" prefix is optional in base 16.
uint64_t ParseLeadingHex64Value(absl::string_view str, uint64_t deflt) {
  return ParseLeading<uint64_t>(
      str, deflt, [](const char* s, char** e) { return strtoull_l(s, e, 16, CLocale()); });
}

double ParseLeadingDoubleValue(const char* str, double deflt) {
  char* end = nullptr;
  errno = 0;
  const double value = StrtodC(str, &end);
  // Unlike the integer parsers, a range error also yields the default: "1e999" returns deflt, not
  // infinity.
  if (end == str || errno != 0) return deflt;
  return value;
}

bool ParseLeadingBoolValue(absl::string_view str, bool deflt) {
  RemoveLeadingWhitespace(&str);
  size_t n = 0;
  while (n < str.size() && absl::ascii_isalnum(static_cast<unsigned char>(str[n]))) ++n;
  // The entire leading run of letters and digits must match, so "no-op" reads as "no" and gives
  // false, while "nope" gives deflt.
  const absl::string_view word = str.substr(0, n);
  auto is = [&](absl::string_view w) { return CaseCompare(word, w) == 0; };
  switch (n) {
    case 1:
      if (word == "0" || word == "n" || word == "N") return false;
      if (word == "1" || word == "y" || word == "Y") return true;
      break;
    case 2:
      if (is("no")) return false;
      break;
    case 3:
      if (is("yes")) return true;
      break;
    case 4:
      if (is("true")) return true;
      break;
    case 5:
      if (is("false")) return false;
      break;
  }
  return deflt;
}

// Parses the complete text as a size. On failure *value still tells how far it got: 0 for a bad
// sign, prefix or base, the digits before a bad character ("12x" in base 10 leaves 12), or the
// maximum on overflow.
bool safe_strtosize_t_base(absl::string_view text, size_t* value, int base) {
  *value = 0;
  RemoveWhitespaceContext(&text);
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return false;
  }
  const bool hex_prefix = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if ((base == 16 || base == 0) && hex_prefix) {
    // A prefix needs at least one hex digit after it, so "0x" alone fails instead of reading as
    // zero.
    if (text.size() < 3 || HexValue(text[2]) < 0) return false;
    text.remove_prefix(2);
    base = 16;
  } else if (base == 0) {
    base = text[0] == '0' ? 8 : 10;
  }
  // Checked after the prefix step, which has by now turned base 0 into 8, 10 or 16.
  if (base < 2 || base > 36) return false;
  // Every negative text is refused, "-0" included.
  if (negative) return false;
  size_t v = 0;
  for (unsigned char c : text) {
    const int d = DigitValue(c);
    if (d >= base) {
      *value = v;
      return false;
    }
    // The builtins store the wrapped result in v when they report overflow, so v must not be used
    // on that path.
    if (__builtin_mul_overflow(v, static_cast<size_t>(base), &v) ||
        __builtin_add_overflow(v, static_cast<size_t>(d), &v)) {
      *value = std::numeric_limits<size_t>::max();
      return false;
    }
  }
  *value = v;
  return true;
}

// Takes exactly 16 hex digits in either case, the width FpToString writes. *fp is left alone on
// failure.
bool StringToFp(absl::string_view s, uint64_t* fp) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (unsigned char c : s) {
    const int d = HexValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *fp = v;
  return true;
}

// Takes 1 to 32 hex digits without a prefix. Unlike StringToFp, a failure leaves *value at 0.
bool HexStringToUint128(absl::string_view s, absl::uint128* value) {
  *value = 0;
  if (s.empty() || s.size() > 32) return false;
  absl::uint128 v = 0;
  for (unsigned char c : s) {
    const int d = HexValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// A NUL is no hex digit, so the scan stops at the end of a shorter string and does not read past
// it.
bool HexDigitsPrefix(const char* buf, int num_digits) {
  for (int i = 0; i < num_digits; ++i) {
    if (HexValue(static_cast<unsigned char>(buf[i])) < 0) return false;
  }
  return true;
}

// Suffixes are powers of 1024, so "5k" is 5120. Only the character right after the number counts:
// "5kb" is also 5120, and an empty text is 0. An unknown suffix ends the process. Bits shifted out
// at the top are lost without notice.
int64_t atoi_kmgt(const char* s) {
  char* end = nullptr;
  uint64_t n = strtoull_l(s, &end, 10, CLocale());
  switch (*end) {
    case '\0':
      break;
    case 'k':
    case 'K':
      n <<= 10;
      break;
    case 'm':
    case 'M':
      n <<= 20;
      break;
    case 'g':
    case 'G':
      n <<= 30;
      break;
    case 't':
    case 'T':
      n <<= 40;
      break;
    default:
      ABSL_RAW_LOG(FATAL, "Invalid mnemonic: '%c'; should be one of 'K', 'M', 'G', and 'T'.",
                   *end);
  }
  return static_cast<int64_t>(n);
}

char* DoubleToBuffer(double value, char* buffer) {
  // %.15g is exact for most doubles and shorter; 17 digits always round-trip.
  if (std::fabs(value) <= DBL_MAX) {
    snprintf(buffer, kDoubleToBufferSize, "%.*g", DBL_DIG, value);
    if (StrtodC(buffer, nullptr) == value) return buffer;
  }
  snprintf(buffer, kDoubleToBufferSize, "%.*g", DBL_DIG + 2, value);
  return buffer;
}

std::string RoundTripDtoa(double value) {
  char buffer[kDoubleToBufferSize];
  return DoubleToBuffer(value, buffer);
}

namespace {

// Shortest significant digits (no trailing zeros) and decimal exponent of a
// positive finite float: magnitude = d0.d1d2... x 10^exponent.
void ShortestFloatDigits(float f, std::string* digits, int* exponent) {
  const double v = f;
  // Half the distance to the lower neighbour, used on both sides: at powers
  // of two the upper gap is twice as wide, so this stays on the safe side.
  const double lower = std::nextafter(f, 0.0f);
  const double half_gap = (v - lower) / 2;
  const double lo = v - half_gap;
  const double hi = v + half_gap;
  char buf[40];
  // Takes the first precision whose text lies strictly inside the interval that rounds to f. For
  // 0.1f one digit is enough, as 0.1 is about 1.5e-9 away and half the gap is about 3.7e-9. Nine
  // digits identify any float, so the loop ends there at the latest.
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(buf, sizeof(buf), "%.*e", precision - 1, v);
    const double candidate = StrtodC(buf, nullptr);
    if ((candidate > lo && candidate < hi) || precision == 9) break;
  }
  // buf is "d.ddde[+-]xx" or "de[+-]xx".
  const char* e = std::strchr(buf, 'e');
  digits->clear();
  for (const char* p = buf; p < e; ++p) {
    if (*p != '.') digits->push_back(*p);
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *exponent = std::atoi(e + 1);
}

}  // namespace

// Writes plain decimals for exponents -4 to 7 and scientific notation beyond. NaN is handled
// before the sign and so never gets a minus, whereas negative zero and negative infinity print as
// "-0" and "-inf".
char* FloatToBuffer(float value, char* buffer) {
  if (std::isnan(value)) {
    std::strcpy(buffer, "nan");
    return buffer;
  }
  char* out = buffer;
  if (std::signbit(value)) *out++ = '-';
  if (value == 0) {
    std::strcpy(out, "0");
    return buffer;
  }
  if (std::isinf(value)) {
    std::strcpy(out, "inf");
    return buffer;
  }
  std::string digits;
  int exponent;
  ShortestFloatDigits(std::fabs(value), &digits, &exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    // The point moves left past -exponent - 1 zeros: 0.05 has digit "5" and exponent -2, which
    // gives one zero after "0.".
    for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
    std::memcpy(out, digits.data(), n);
    out += n;
  } else if (exponent >= 0 && exponent < 8) {
    // Pads with zeros when there are fewer digits than places: 1500 has digits "15" and exponent
    // 3. For 12.5, digits "125" and exponent 1, two go before the point and the rest after it.
    for (int i = 0; i <= exponent; ++i) *out++ = i < n ? digits[i] : '0';
    if (n > exponent + 1) {
      *out++ = '.';
      std::memcpy(out, digits.data() + exponent + 1, n - exponent - 1);
      out += n - exponent - 1;
    }
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits.data() + 1, n - 1);
      out += n - 1;
    }
    // A float exponent has at most two digits, so the four characters and NUL fit in 8 bytes; 1e8
    // ends up as "1e+08".
    out += snprintf(out, 8, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  *out = '\0';
  return buffer;
}

std::string RoundTripFtoa(float value) {
  char buffer[kFloatToBufferSize];
  return FloatToBuffer(value, buffer);
}

std::string SimpleBtoa(bool value) { return value ? "true" : "false"; }

// Zero-padded to 16 digits, because StringToFp refuses any other length.
std::string FpToString(uint64_t fp) {
  char buf[17];
  snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(fp));
  return buf;
}

std::string Uint128ToHexString(absl::uint128 value) {
  char buf[33];
  snprintf(buf, sizeof(buf), "%016llx%016llx",
           static_cast<unsigned long long>(absl::Uint128High64(value)),
           static_cast<unsigned long long>(absl::Uint128Low64(value)));
  return buf;
}

// Moves to a larger unit only from two of them upward, so 2047 stays "2047" and 2048 becomes "2K".
// The remainder is dropped: 3000 is also "2K", so the text does not always give the value back.
std::string ItoaKMGT(int64_t value) {
  std::string out;
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic keeps the smallest int64_t well defined, as its magnitude
    // does not fit the signed type.
    magnitude = 0 - magnitude;
  }
  char buf[32];
  if (magnitude >= (uint64_t{1} << 41)) {
    snprintf(buf, sizeof(buf), "%lluT", static_cast<unsigned long long>(magnitude >> 40));
  } else if (magnitude >= (uint64_t{1} << 31)) {
    snprintf(buf, sizeof(buf), "%lluG", static_cast<unsigned long long>(magnitude >> 30));
  } else if (magnitude >= (uint64_t{1} << 21)) {
    snprintf(buf, sizeof(buf), "%lluM", static_cast<unsigned long long>(magnitude >> 20));
  } else if (magnitude >= 2048) {
    snprintf(buf, sizeof(buf), "%lluK", static_cast<unsigned long long>(magnitude >> 10));
  } else {
    snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(magnitude));
  }
  return out + buf;
}

// Returns the length without the NUL, or 0 with the buffer untouched when the text and its NUL do
// not fit. Zero still yields one digit, so a result of 0 always means failure.
int u64tostr_base36(uint64_t number, size_t buf_size, char* buffer) {
  ABSL_RAW_CHECK(buf_size > 0, "Buffer size must be positive.");
  ABSL_RAW_CHECK(buffer != nullptr, "Output buffer must not be nullptr.");
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // 2^64 - 1 takes 13 base-36 digits, so 16 are enough. They come out lowest first and are
  // reversed on the way to the buffer.
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kAlphabet[number % 36];
    number /= 36;
  } while (number != 0);
  if (static_cast<size_t>(n) + 1 > buf_size) return 0;
  for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = '\0';
  return n;
}

// Needs 30 bytes: the HTTP-style date has 29 characters plus the NUL. Limiting the year to 0
// through 9999 keeps that length fixed, and the fallback text fits as well.
char* FastTimeToBuffer(time_t seconds, char* buffer) {
  static constexpr char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Zero means the current time, so the epoch itself cannot be formatted.
  if (seconds == 0) seconds = time(nullptr);
  struct tm tm;
  if (gmtime_r(&seconds, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    snprintf(buffer, 30, "Invalid:%lld", static_cast<long long>(seconds));
    return buffer;
  }
  const char* weekday = tm.tm_wday >= 0 && tm.tm_wday < 7 ? kWeekdays[tm.tm_wday] : "Xxx";
  const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? kMonths[tm.tm_mon] : "Xxx";
  snprintf(buffer, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, tm.tm_mday, month,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// "007" becomes "7" and "000" becomes "0". Only the zeros at the very front go; a sign before them
// prevents any change.
void ConsumeStrayLeadingZeroes(std::string* str) {
  if (str->size() < 2 || (*str)[0] != '0') return;
  size_t zeros = str->find_first_not_of('0');
  if (zeros == std::string::npos) zeros = str->size() - 1;  // keep one zero
  str->erase(0, zeros);
}

// Orders digit runs by numeric value and other bytes one by one, so "a9" comes before "a10". With
// strict set, equal numbers with different zero padding are told apart, the one with more zeros
// first: "01" before "1".
int AutoDigitStrCmp(absl::string_view a, absl::string_view b, bool strict) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = a[i], cb = b[j];
    if (absl::ascii_isdigit(ca) && absl::ascii_isdigit(cb)) {
      size_t za = i, zb = j;
      while (za < a.size() && a[za] == '0') ++za;
      while (zb < b.size() && b[zb] == '0') ++zb;
      size_t ea = za, eb = zb;
      while (ea < a.size() && absl::ascii_isdigit(static_cast<unsigned char>(a[ea]))) ++ea;
      while (eb < b.size() && absl::ascii_isdigit(static_cast<unsigned char>(b[eb]))) ++eb;
      // With leading zeros skipped, a longer run is the larger number and equal lengths compare as
      // text. Nothing is converted, so runs of any length work.
      if (ea - za != eb - zb) return ea - za < eb - zb ? -1 : 1;
      const int c = a.substr(za, ea - za).compare(b.substr(zb, eb - zb));
      if (c != 0) return c < 0 ? -1 : 1;
      // Decides at once, before later characters are seen: "01b" sorts before "1a".
      if (strict && za - i != zb - j) return za - i > zb - j ? -1 : 1;
      i = ea;
      j = eb;
      continue;
    }
    // Compared as signed values, so bytes from 0x80 up sort before ASCII.
    const signed char sa = static_cast<signed char>(ca), sb = static_cast<signed char>(cb);
    if (sa != sb) return sa < sb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int AutoDigitStrCmpZ(const char* a, const char* b, bool strict) {
  return AutoDigitStrCmp(a, b, strict);
}

namespace {

// Reads one bound at *text. With `minus` set, a leading "-" is consumed and
// reported; with `trailing_dot` set, a "." that ends the number is given
// back and reported. The cursor moves only on success.
bool EatADouble(const char** text, int* len, bool question_mark, double* value, bool* minus,
                bool* trailing_dot) {
  const char* pos = *text;
  int rem = *len;
  if (minus != nullptr) *minus = false;
  if (trailing_dot != nullptr) *trailing_dot = false;
  if (rem <= 0 || *pos == '\0') return false;
  // Succeeds without writing *value, so the bound keeps what the caller put there.
  if (question_mark && *pos == '?') {
    *text = pos + 1;
    *len = rem - 1;
    return true;
  }
  if (minus != nullptr && *pos == '-') {
    if (rem == 1) return false;
    *minus = true;
    ++pos;
    --rem;
  }
  const unsigned char c = *pos;
  // strtod would also skip blanks and read words such as "inf"; text starting that way is refused
  // here.
  if (!(c == '+' || c == '-' || c == '.' || absl::ascii_isdigit(c))) return false;
  ZeroTerminated z(absl::string_view(pos, strnlen(pos, rem)));
  char* end = nullptr;
  const double v = StrtodC(z.c_str(), &end);
  int consumed = static_cast<int>(end - z.c_str());
  if (consumed == 0) return false;
  // In "5..10" strtod takes "5." as the number. Giving the dot back lets the caller see the ".."
  // separator.
  if (trailing_dot != nullptr && pos[consumed - 1] == '.') {
    --consumed;
    *trailing_dot = true;
  }
  *value = v;
  *text = pos + consumed;
  *len = rem - consumed;
  return true;
}

// strchr also finds the terminator of the set, so a NUL has to be excluded by hand.
bool Contains(const char* set, char c) { return set != nullptr && c != '\0' && std::strchr(set, c); }

}  // namespace

// Parses forms such as "5-10", "5..10", "-5", "<5" or "$5-$10", as far as the options permit. A
// negative length means NUL-terminated text. The bounds and *is_currency may already have changed
// when it returns false, so callers must not rely on them then.
bool ParseDoubleRange(const char* text, int length, const char** end, double* from,
                      double* to, bool* is_currency, const DoubleRangeOptions& options) {
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (!options.keep_unbounded) {
    *from = -std::numeric_limits<double>::infinity();
    *to = std::numeric_limits<double>::infinity();
  }
  // Saved because a lone "-5" is first read into *from and later has to become the upper bound.
  const double open_lower = *from;
  if (is_currency != nullptr && options.currency_allowed) *is_currency = false;
  const char* p = text;
  int rem = length;
  auto more = [&]() { return rem > 0 && *p != '\0'; };
  // Ends every successful parse: leftover text must begin with a terminator, and running out of
  // text must be allowed by the options.
  auto finish = [&](bool dot_rule) {
    if (end != nullptr) *end = p;
    if (more()) {
      if (!Contains(options.terminators, *p)) return false;
      // The end is left before a "." terminator; never before the text.
      if (dot_rule && *p == '.' && p > text && end != nullptr) *end = p - 1;
      return true;
    }
    return options.end_of_text_ok;
  };

  if (options.comparators_allowed && more() && (*p == '<' || *p == '>')) {
    const bool less = *p == '<';
    ++p;
    --rem;
    // The "=" is skipped without effect on the bounds: "<5" and "<=5" both set *to to 5.
    if (more() && *p == '=') {
      ++p;
      --rem;
    }
    if (options.currency_allowed && more() && *p == '$') {
      ++p;
      --rem;
      if (is_currency != nullptr) *is_currency = true;
    }
    if (!EatADouble(&p, &rem, options.question_mark_unbounded, less ? to : from, nullptr,
                    nullptr)) {
      return false;
    }
    return finish(/*dot_rule=*/false);
  }

  bool dollar = false;
  if (options.currency_allowed && more() && *p == '$') {
    ++p;
    --rem;
    dollar = true;
  }
  bool minus = false, dot = false;
  // Here a leading minus may mean "up to", so it is read apart from the number. After a dollar, or
  // when both bounds are required, it stays part of the number.
  const bool sign_handling =
      Contains(options.separators, '-') && !dollar && options.required_bounds < 2;
  const bool dot_handling = Contains(options.separators, '.');
  uint32_t bounds = 0;
  const bool first_ok = EatADouble(&p, &rem, options.question_mark_unbounded, from,
                                   sign_handling ? &minus : nullptr,
                                   dot_handling ? &dot : nullptr);
  if (first_ok) {
    ++bounds;
  } else {
    if (options.required_bounds == 2) return false;
    // A dollar without a number after it is handed back, so the separator and terminator checks
    // see it.
    if (dollar) {
      --p;
      ++rem;
      dollar = false;
    }
  }

  bool separated = false;
  if (more() && Contains(options.separators, *p)) {
    // A dot alone does not separate, as it could belong to a number; it takes ".." or a dot
    // followed by another separator, as in "5.-10".
    if (*p != '.') {
      ++p;
      --rem;
      separated = true;
    } else if (rem >= 2 && p[1] == '.') {
      p += 2;
      rem -= 2;
      // In "5...10" the first dot belongs to "5.", so a third one is skipped before the upper
      // bound.
      if (dot && more() && *p == '.') {
        ++p;
        --rem;
      }
      separated = true;
    } else if (rem >= 2 && Contains(options.separators, p[1])) {
      p += 2;
      rem -= 2;
      separated = true;
    }
  }

  bool currency = dollar && first_ok;
  if (separated) {
    // A separator followed, so the minus was a sign: "-5-10" runs from -5 to 10. minus can be set
    // even when no number was read, hence the second test.
    if (minus && first_ok) *from = -*from;
    bool second_dollar = false;
    // The second dollar is accepted after a first one or when the lower bound is absent, as in
    // "-$10"; in "5-$10" it is not consumed.
    if ((dollar || (!first_ok && options.currency_allowed)) && more() && *p == '$') {
      ++p;
      --rem;
      second_dollar = true;
    }
    const bool second_ok =
        EatADouble(&p, &rem, options.question_mark_unbounded, to, nullptr, nullptr);
    if (second_ok) ++bounds;
    // A missing upper bound is fine if enough bounds were read: "5-" leaves *to as it was.
    if (bounds < options.required_bounds) return false;
    if (second_dollar && !second_ok) {
      --p;
      ++rem;
    } else if (second_dollar) {
      currency = true;
    }
  } else {
    if (dot && more() && *p == '.') {
      ++p;
      --rem;
    }
    // No separator followed, so "-5" means up to 5: the number moves to *to and the saved lower
    // bound returns. A plain "5" remains a lower bound.
    if (minus && first_ok) {
      *to = *from;
      *from = open_lower;
    } else if (options.separator_required || options.required_bounds == 2 ||
               (options.required_bounds == 1 && !first_ok)) {
      return false;
    }
  }
  if (is_currency != nullptr && currency) *is_currency = true;
  return finish(/*dot_rule=*/true);
}

}  // namespace strings
