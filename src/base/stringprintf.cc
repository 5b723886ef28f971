/*
 * Formats text through vsnprintf and narrows strtol and strtoul results to 32 bits. The
 * std::string functions all funnel into StringAppendV, which tries a stack buffer first and
 * formats again on the heap when the text is longer.
 */
#include "base/stringprintf.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // The argument list may be walked twice, so every walk takes its own copy.
  char space[1024];
  va_list backup;
  va_copy(backup, ap);
  int result = vsnprintf(space, sizeof(space), format, backup);
  va_end(backup);

  // `result` leaves out the terminator, so 1023 characters still fit in `space`, while 1024 go to
  // the heap path.
  if (result >= 0 && result < static_cast<int>(sizeof(space))) {
    dst->append(space, result);
    return;
  }
  if (result < 0) return;

  const int length = result + 1;
  std::unique_ptr<char[]> buf(new char[length]);
  va_copy(backup, ap);
  const int second = vsnprintf(buf.get(), length, format, backup);
  va_end(backup);
  if (second >= 0 && second <= result) dst->append(buf.get(), second);
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

const std::string& SStringPrintf(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Clearing comes before formatting, so no argument may point into `*dst`.
  dst->clear();
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

int SafeSnprintf(char* str, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(str, size, format, ap);
  va_end(ap);
  // `n` is the length the full text needs, so n == size already means that the last character was
  // cut.
  if (n >= 0 && static_cast<size_t>(n) < size) return n;
  return 0;
}

int32_t strto32_adapter(const char* nptr, char** endptr, int base) {
  const int saved_errno = errno;
  errno = 0;
  const long result = strtol(nptr, endptr, base);
  // Here strtol itself overflowed and has already set ERANGE.
  if (result == LONG_MIN && errno == ERANGE) return INT32_MIN;
  if (result == LONG_MAX && errno == ERANGE) return INT32_MAX;
  // This range can only be reached where long is wider than 32 bits; strtol saw no error there, so
  // ERANGE is set by hand.
  if (errno == 0 && result < INT32_MIN) {
    errno = ERANGE;
    return INT32_MIN;
  }
  if (errno == 0 && result > INT32_MAX) {
    errno = ERANGE;
    return INT32_MAX;
  }
  // Zero still in errno means no error was reported, so the caller's value goes back.
  if (errno == 0) errno = saved_errno;
  return static_cast<int32_t>(result);
}

uint32_t strtou32_adapter(const char* nptr, char** endptr, int base) {
  const int saved_errno = errno;
  errno = 0;
  const unsigned long result = strtoul(nptr, endptr, base);
  if (result == ULONG_MAX && errno == ERANGE) return UINT32_MAX;
  // With a 64-bit long, "-1" wraps to a value whose high half is set, so it clamps like any number
  // that is too large.
  if (errno == 0 && (result >> 32) != 0) {
    errno = ERANGE;
    return UINT32_MAX;
  }
  if (errno == 0) errno = saved_errno;
  return static_cast<uint32_t>(result);
}
