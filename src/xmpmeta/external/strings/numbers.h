// Number <-> text helpers of the XMP library: decimal writers into caller
// buffers, strict integer and floating-point parsers, and short float text.
//
//   int32_t v;
//   bool ok = xmpmeta::strings::safe_strto32_base(" 0x1A ", &v, 0);  // 26
//   std::string s = xmpmeta::strings::SimpleFtoa(0.1f);               // "0.1"
//
// Parsers never abort on bad text: they return false and leave a documented
// value in the output.
#ifndef XMPMETA_EXTERNAL_STRINGS_NUMBERS_H_
#define XMPMETA_EXTERNAL_STRINGS_NUMBERS_H_

#include <cstdint>
#include <limits>
#include <string>

namespace xmpmeta {
namespace strings {

// Overflow limits per integer type and base (index 0 to 36): the type's
// maximum or minimum divided by the base, truncated toward zero.
template <typename T>
struct LookupTables {
  static constexpr T Entry(int base, bool max) {
    return base < 2 ? T(0)
                    : static_cast<T>((max ? std::numeric_limits<T>::max()
                                          : std::numeric_limits<T>::min()) / base);
  }
  struct Table {
    T v[37];
  };
  static constexpr Table Make(bool max) {
    Table t{};
    for (int b = 0; b <= 36; ++b) t.v[b] = Entry(b, max);
    return t;
  }
  static constexpr Table kVmaxOverBase = Make(true);
  static constexpr Table kVminOverBase = Make(false);
};

// Write the decimal digits ('-' first when negative) and a NUL into `buffer`
// (at least 12 bytes for 32-bit, 21 for 64-bit); return the NUL's address.
char* FastUInt32ToBufferLeft(uint32_t value, char* buffer);
char* FastInt32ToBufferLeft(int32_t value, char* buffer);
char* FastUInt64ToBufferLeft(uint64_t value, char* buffer);
char* FastInt64ToBufferLeft(int64_t value, char* buffer);

// Whole text (surrounding white space allowed) as an integer in `base`
// (0 picks 16 for "0x", 8 for a leading "0", else 10). On a bad character
// the output holds the value read so far; on overflow the type's limit.
bool safe_strto32_base(const std::string& text, int32_t* value, int base);
bool safe_strto64_base(const std::string& text, int64_t* value, int base);
bool safe_strtou32_base(const std::string& text, uint32_t* value, int base);
bool safe_strtou64_base(const std::string& text, uint64_t* value, int base);

// The C library's strtof/strtod; true when only white space follows the number.
bool safe_strtof(const std::string& text, float* value);
bool safe_strtod(const std::string& text, double* value);

// "%.6g", or "%.8g" when six digits do not read back as the same float.
// `buffer` holds at least kFloatToBufferSize bytes.
constexpr int kFloatToBufferSize = 32;
char* FloatToBuffer(float value, char* buffer);
std::string SimpleFtoa(float value);

}  // namespace strings
}  // namespace xmpmeta

#endif  // XMPMETA_EXTERNAL_STRINGS_NUMBERS_H_
