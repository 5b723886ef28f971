// printf-style formatting into std::string, and 32-bit adapters of strtol and
// strtoul. These are the engine's ordinary way to build diagnostics and
// formatted values:
//
//   std::string s = StringPrintf("%dx%d", width, height);
//   StringAppendF(&s, " @ %.3f fps", fps);
//
// Formatting errors (a negative vsnprintf result) append nothing and are not
// reported. All functions are reentrant.
#ifndef BASE_STRINGPRINTF_H_
#define BASE_STRINGPRINTF_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#define LATHE_PRINTF_ATTRIBUTE(string_index, first_to_check) \
  __attribute__((__format__(__printf__, string_index, first_to_check)))

// Returns a new string holding the formatted text.
std::string StringPrintf(const char* format, ...) LATHE_PRINTF_ATTRIBUTE(1, 2);

// Replaces the contents of *dst with the formatted text; returns *dst.
const std::string& SStringPrintf(std::string* dst, const char* format, ...)
    LATHE_PRINTF_ATTRIBUTE(2, 3);

// Appends the formatted text to *dst.
void StringAppendF(std::string* dst, const char* format, ...) LATHE_PRINTF_ATTRIBUTE(2, 3);

// Appends the formatted text to *dst; `ap` is left for the caller to va_end.
void StringAppendV(std::string* dst, const char* format, va_list ap);

// snprintf that returns the number of characters written when the whole text
// and its terminator fit in `size` bytes, and 0 on truncation or error.
int SafeSnprintf(char* str, size_t size, const char* format, ...) LATHE_PRINTF_ATTRIBUTE(3, 4);

// strtol/strtoul narrowed to 32 bits: out-of-range values clamp and set
// errno to ERANGE; on success the caller's earlier errno is restored.
int32_t strto32_adapter(const char* nptr, char** endptr, int base);
uint32_t strtou32_adapter(const char* nptr, char** endptr, int base);

#endif  // BASE_STRINGPRINTF_H_
