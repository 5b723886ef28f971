// ASCII character tables of the XMP library's string helpers.
//
//   if (xmpmeta::kAsciiPropertyBits[c] & 0x08) { /* white space */ }
//   int digit = xmpmeta::kAsciiToInt['z'];   // 35
//   xmpmeta::LowerString(&name);
#ifndef XMPMETA_EXTERNAL_STRINGS_ASCII_CTYPE_H_
#define XMPMETA_EXTERNAL_STRINGS_ASCII_CTYPE_H_

#include <array>
#include <string>

namespace xmpmeta {

// Per byte: 0x01 letter, 0x04 letter or digit, 0x08 white space,
// 0x10 punctuation, 0x20 blank, 0x40 control, 0x80 hexadecimal digit.
extern const std::array<unsigned char, 256> kAsciiPropertyBits;
extern const std::array<char, 256> kAsciiToLower;
extern const std::array<char, 256> kAsciiToUpper;
// Digit value of 0-9, a-z and A-Z (0 to 35); 36 for every other byte.
extern const std::array<unsigned char, 256> kAsciiToInt;

inline bool ascii_isspace(unsigned char c) { return (kAsciiPropertyBits[c] & 0x08) != 0; }

// ASCII lower case, in place.
void LowerString(std::string* s);

}  // namespace xmpmeta

#endif  // XMPMETA_EXTERNAL_STRINGS_ASCII_CTYPE_H_
