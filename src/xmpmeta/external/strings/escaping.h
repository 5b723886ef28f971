// Base64 and hexadecimal text of the XMP library's string helpers.
//
//   std::string text;
//   xmpmeta::strings::Base64Escape(bytes, n, &text, /*do_padding=*/false);
//   std::string back;
//   bool ok = xmpmeta::absl::Base64Unescape(text, &back);
//   std::string hex = xmpmeta::strings::b2a_hex(digest, 16);
//
// The decoders skip white space and accept missing padding; any other stray
// character makes them return false with an empty output.
#ifndef XMPMETA_EXTERNAL_STRINGS_ESCAPING_H_
#define XMPMETA_EXTERNAL_STRINGS_ESCAPING_H_

#include <cstddef>
#include <string>

namespace xmpmeta {
namespace strings {

// Length of the Base64 text of n bytes.
size_t CalculateBase64EscapedLenInternal(size_t n, bool do_padding);

// Sets *out to the standard-alphabet Base64 of data[0, length); "=" padding
// when asked. A negative length leaves *out alone.
void Base64Escape(const unsigned char* data, long length, std::string* out, bool do_padding);

// 2n lower-case hexadecimal digits.
std::string b2a_hex(const char* bytes, long n);

}  // namespace strings

namespace absl {

// Standard (RFC 4648 "+/") and URL-safe ("-_") Base64 decoding.
bool Base64Unescape(const std::string& text, std::string* out);
bool WebSafeBase64Unescape(const std::string& text, std::string* out);

}  // namespace absl
}  // namespace xmpmeta

#endif  // XMPMETA_EXTERNAL_STRINGS_ESCAPING_H_
