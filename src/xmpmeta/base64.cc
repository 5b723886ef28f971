/*
 * Converts byte strings and arrays of 4-byte numbers to and from Base64 text. Arrays are first
 * laid out as little-endian bytes by shifting, so the text is the same whatever the byte order of
 * the machine, and then take the same path as plain bytes.
 */
#include "xmpmeta/base64.h"

#include <cstdint>
#include <cstring>

#include "absl/strings/escaping.h"
#include "base/fault_in.h"

namespace xmpmeta {
namespace {

template <typename T>
std::string ToLittleEndianBytes(const std::vector<T>& values) {
  static_assert(sizeof(T) == 4, "4-byte values only");
  std::string bytes(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    // Lowest byte first: 258 (0x0102) becomes 02 01 00 00.
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

template <typename T>
bool DecodeArray(const std::string& data, std::vector<T>& values) {
  std::string bytes;
  if (!DecodeBase64(data, &bytes)) return false;
  // Reached only once the text has decoded. With fewer than 4 bytes the count is 0, so the vector
  // ends up empty and the result is false.
  values.clear();
  const int32_t count = static_cast<int32_t>(bytes.size() / 4);
  values.reserve(count);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      // Without the unsigned char step, a byte such as 0x80 could be sign-extended and set all the
      // higher bits.
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
    }
    T value;
    std::memcpy(&value, &bits, 4);
    values.push_back(value);
  }
  return !values.empty();
}

}  // namespace

// Trailing '=' is stripped: the single byte "A" encodes to "QQ==" and is returned as "QQ".
bool EncodeBase64(const std::string& data, std::string* out) {
  *out = ::absl::Base64Escape(data);
  while (!out->empty() && out->back() == '=') out->pop_back();
  return !out->empty();
}

bool DecodeBase64(std::string_view data, std::string* out) {
  // An embedded photo decodes to megabytes of fresh memory. The decoder sizes
  // its output to 3/4 of the text (line breaks included) and keeps a string
  // that is large enough.
  ReserveFaultedIn(3 * (data.size() / 4) + data.size() % 4, out);
  const ::absl::string_view text(data.data(), data.size());
  return ::absl::Base64Unescape(text, out) || ::absl::WebSafeBase64Unescape(text, out);
}

bool EncodeIntArrayBase64(const std::vector<int>& values, std::string* out) {
  return EncodeBase64(ToLittleEndianBytes(values), out);
}

bool DecodeIntArrayBase64(const std::string& data, std::vector<int>& values) {
  return DecodeArray(data, values);
}

bool EncodeFloatArrayBase64(const std::vector<float>& values, std::string* out) {
  return EncodeBase64(ToLittleEndianBytes(values), out);
}

bool DecodeFloatArrayBase64(const std::string& data, std::vector<float>& values) {
  return DecodeArray(data, values);
}

}  // namespace xmpmeta
