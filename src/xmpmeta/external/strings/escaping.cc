/*
 * Turns bytes into Base64 or hexadecimal text, and Base64 text back into bytes. Both public
 * decoders run the same Unescape loop and differ only in the 256-entry table they pass, which is
 * built at compile time. The encoder writes the standard alphabet and sizes its output with
 * CalculateBase64EscapedLenInternal. No state is kept between calls.
 */
#include "xmpmeta/external/strings/escaping.h"

#include <array>

#include "xmpmeta/external/strings/ascii_ctype.h"

namespace xmpmeta {
namespace {

constexpr char kBase64Chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexTable[] = "0123456789abcdef";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet; the parameters are the characters
// for 62 and 63. 'T' becomes 19, 'a' 26 and '0' 52.
constexpr std::array<signed char, 256> MakeUnBase64(char c62, char c63) {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = -1;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<signed char>(i);
    table['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(52 + i);
  table[static_cast<unsigned char>(c62)] = 62;
  table[static_cast<unsigned char>(c63)] = 63;
  return table;
}

constexpr std::array<signed char, 256> kUnBase64 = MakeUnBase64('+', '/');
constexpr std::array<signed char, 256> kUnWebSafeBase64 = MakeUnBase64('-', '_');

bool IsPad(char c) { return c == '=' || c == '.'; }

bool Unescape(const std::string& text, const std::array<signed char, 256>& table,
              std::string* out) {
  const size_t n = text.size();
  // An upper bound that the final resize trims, since white space and padding yield no bytes.
  // Seven characters reserve 3 + 3 bytes and give at most 5.
  out->resize(3 * (n / 4) + n % 4);
  size_t written = 0;
  int group[4];
  int count = 0;
  size_t i = 0;
  auto fail = [out] {
    out->clear();
    return false;
  };
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') break;
    if (ascii_isspace(c)) continue;
    // Leaves i on the padding, so that the second loop can count it.
    if (IsPad(static_cast<char>(c))) break;
    const int v = table[c];
    if (v < 0) return fail();
    group[count++] = v;
    if (count == 4) {
      (*out)[written++] = static_cast<char>((group[0] << 2) | (group[1] >> 4));
      (*out)[written++] = static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2));
      (*out)[written++] = static_cast<char>(((group[2] & 0x3) << 6) | group[3]);
      count = 0;
    }
  }
  // One leftover character carries just 6 bits, too few for a byte.
  if (count == 1) return fail();
  if (count >= 2) (*out)[written++] = static_cast<char>((group[0] << 2) | (group[1] >> 4));
  if (count == 3) (*out)[written++] = static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2));
  int pads = 0;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') break;
    if (ascii_isspace(c)) continue;
    if (!IsPad(static_cast<char>(c))) return fail();
    ++pads;
  }
  // Padding may be missing, but when present it must complete the group: "TWE" leaves count at 3,
  // so exactly one pad passes.
  if (pads > 0 && pads != 4 - count) return fail();
  // Four pads after whole groups would satisfy the test above, as 4 - 0 is 4.
  if (pads > 0 && count == 0) return fail();
  out->resize(written);
  return true;
}

}  // namespace

namespace strings {

size_t CalculateBase64EscapedLenInternal(size_t n, bool do_padding) {
  size_t len = (n / 3) * 4;
  const size_t rest = n % 3;
  if (rest == 0) return len;
  if (do_padding) return len + 4;
  // One leftover byte takes 2 characters and two take 3, so 5 unpadded bytes need 4 + 3 = 7.
  return len + (rest == 1 ? 2 : 3);
}

void Base64Escape(const unsigned char* data, long length, std::string* out, bool do_padding) {
  if (length < 0) return;
  const size_t n = static_cast<size_t>(length);
  out->clear();
  out->reserve(CalculateBase64EscapedLenInternal(n, do_padding));
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out->push_back(kBase64Chars[v >> 18]);
    out->push_back(kBase64Chars[(v >> 12) & 63]);
    out->push_back(kBase64Chars[(v >> 6) & 63]);
    out->push_back(kBase64Chars[v & 63]);
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  // The absent low bytes count as zero: 0xfb alone gives the indexes 62 and 48, "+w".
  const unsigned v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
  out->push_back(kBase64Chars[v >> 18]);
  out->push_back(kBase64Chars[(v >> 12) & 63]);
  if (rest == 2) out->push_back(kBase64Chars[(v >> 6) & 63]);
  if (do_padding) out->append(rest == 1 ? "==" : "=");
}

std::string b2a_hex(const char* bytes, long n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(2 * static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would otherwise give a negative table index.
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHexTable[b >> 4]);
    out.push_back(kHexTable[b & 15]);
  }
  return out;
}

}  // namespace strings

namespace absl {

bool Base64Unescape(const std::string& text, std::string* out) {
  return Unescape(text, kUnBase64, out);
}

bool WebSafeBase64Unescape(const std::string& text, std::string* out) {
  return Unescape(text, kUnWebSafeBase64, out);
}

}  // namespace absl
}  // namespace xmpmeta
