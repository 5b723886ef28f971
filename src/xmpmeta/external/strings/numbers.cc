/*
 * Converts integers and floats to decimal text and parses text back. The integer writers end in
 * WriteUnsigned, directly or through WriteSigned, and the integer parsers are thin wrappers over
 * one ParseInteger template. Floating-point parsing copies the text and hands it to the C library.
 * FloatToBuffer uses both directions, as it reads its own output back to decide how many digits to
 * print.
 */
#include "xmpmeta/external/strings/numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "xmpmeta/external/strings/ascii_ctype.h"

namespace xmpmeta {
namespace strings {
namespace {

template <typename U>
char* WriteUnsigned(U value, char* buffer) {
  // Digits come out lowest first, so they are collected here and copied in reverse; 24 exceeds the
  // 20 digits of the largest 64-bit value.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *buffer++ = digits[--n];
  *buffer = '\0';
  return buffer;
}

template <typename S, typename U>
char* WriteSigned(S value, char* buffer) {
  U magnitude = static_cast<U>(value);
  if (value < 0) {
    *buffer++ = '-';
    // Negating in the unsigned type keeps the minimum defined: for -2147483648 the magnitude
    // becomes 2147483648, where negating the signed value would overflow.
    magnitude = U(0) - magnitude;
  }
  return WriteUnsigned(magnitude, buffer);
}

template <typename T>
bool ParseInteger(const std::string& text, T* value, int base) {
  *value = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && ascii_isspace(static_cast<unsigned char>(*p))) ++p;
  while (end > p && ascii_isspace(static_cast<unsigned char>(end[-1]))) --end;
  if (p == end) return false;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
    if (p == end) return false;
    // Unsigned types refuse a minus sign even before a zero, as in "-0".
    if (negative && !std::is_signed<T>::value) return false;
  }
  if (base == 0) {
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
      if (p == end) return false;
    } else if (p[0] == '0') {
      // The zero stays in place and is read as an octal digit, so "0" alone is valid and "017"
      // gives 15.
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16) {
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      p += 2;
      if (p == end) return false;
    }
  }
  // Must come before the limit tables are indexed, as their last entry is for base 36.
  if (base < 2 || base > 36) return false;
  T result = 0;
  if (!negative) {
    const T vmax_over_base = LookupTables<T>::kVmaxOverBase.v[base];
    for (; p < end; ++p) {
      const int digit = kAsciiToInt[static_cast<unsigned char>(*p)];
      // kAsciiToInt gives 36 for a byte that is no digit, so one comparison rejects both stray
      // characters and digits too large for the base.
      if (digit >= base) {
        *value = result;
        return false;
      }
      // The first test keeps result * base from overflowing, the second leaves room for the digit.
      // For int32_t "2147483648", 214748364 passes the first, then 2147483640 > 2147483647 - 8
      // stops it.
      if (result > vmax_over_base || result * base > std::numeric_limits<T>::max() - digit) {
        *value = std::numeric_limits<T>::max();
        return false;
      }
      result = static_cast<T>(result * base + digit);
    }
  } else {
    // Negative numbers are built downwards from 0, because the magnitude of the minimum does not
    // fit the signed type.
    const T vmin_over_base = LookupTables<T>::kVminOverBase.v[base];
    for (; p < end; ++p) {
      const int digit = kAsciiToInt[static_cast<unsigned char>(*p)];
      if (digit >= base) {
        *value = result;
        return false;
      }
      if (result < vmin_over_base || result * base < std::numeric_limits<T>::min() + digit) {
        *value = std::numeric_limits<T>::min();
        return false;
      }
      result = static_cast<T>(result * base - digit);
    }
  }
  *value = result;
  return true;
}

template <typename F, typename Convert>
bool ParseFloating(const std::string& text, F* value, Convert convert) {
  if (text.empty()) return false;
  // strtod needs a NUL-terminated text; short texts stay on the stack.
  char small[32];
  std::unique_ptr<char[]> large;
  char* copy = small;
  // Up to 31 characters and the NUL fit in small.
  if (text.size() >= sizeof(small)) {
    large.reset(new char[text.size() + 1]);
    copy = large.get();
  }
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  char* end = nullptr;
  *value = convert(copy, &end);
  if (copy[0] == '\0') return false;
  while (*end != '\0' && ascii_isspace(static_cast<unsigned char>(*end))) ++end;
  return end != copy && *end == '\0';
}

}  // namespace

char* FastUInt32ToBufferLeft(uint32_t value, char* buffer) { return WriteUnsigned(value, buffer); }
char* FastUInt64ToBufferLeft(uint64_t value, char* buffer) { return WriteUnsigned(value, buffer); }
char* FastInt32ToBufferLeft(int32_t value, char* buffer) {
  return WriteSigned<int32_t, uint32_t>(value, buffer);
}
char* FastInt64ToBufferLeft(int64_t value, char* buffer) {
  return WriteSigned<int64_t, uint64_t>(value, buffer);
}

bool safe_strto32_base(const std::string& text, int32_t* value, int base) {
  return ParseInteger(text, value, base);
}
bool safe_strto64_base(const std::string& text, int64_t* value, int base) {
  return ParseInteger(text, value, base);
}
bool safe_strtou32_base(const std::string& text, uint32_t* value, int base) {
  return ParseInteger(text, value, base);
}
bool safe_strtou64_base(const std::string& text, uint64_t* value, int base) {
  return ParseInteger(text, value, base);
}

bool safe_strtof(const std::string& text, float* value) {
  return ParseFloating(text, value, [](const char* s, char** e) { return std::strtof(s, e); });
}
bool safe_strtod(const std::string& text, double* value) {
  return ParseFloating(text, value, [](const char* s, char** e) { return std::strtod(s, e); });
}

char* FloatToBuffer(float value, char* buffer) {
  std::snprintf(buffer, kFloatToBufferSize, "%.*g", 6, static_cast<double>(value));
  float parsed = 0;
  // 1.0f / 3.0f first prints as "0.333333", which reads back as another float, so it is printed
  // again as "0.33333334". NaN is unequal to itself and takes the second print too.
  if (!safe_strtof(buffer, &parsed) || parsed != value) {
    std::snprintf(buffer, kFloatToBufferSize, "%.*g", 8, static_cast<double>(value));
  }
  return buffer;
}

std::string SimpleFtoa(float value) {
  char buffer[kFloatToBufferSize];
  return FloatToBuffer(value, buffer);
}

}  // namespace strings
}  // namespace xmpmeta
