/*
 * Builds 256-entry lookup tables for classifying, case-mapping and reading ASCII characters, and
 * lower-cases strings through one of them. Each table is filled by calling a small function for
 * every byte value.
 */
#include "xmpmeta/external/strings/ascii_ctype.h"

#include <array>

namespace xmpmeta {
namespace {

// The tables follow from ASCII alone, so they are computed once at compile
// time instead of being spelled out.
constexpr unsigned char PropertyBits(int c) {
  // The classes overlap, so several bits may be set: 'A' gives 0x01 | 0x04 | 0x80 = 0x85, and a
  // tab gives 0x08 | 0x20 | 0x40 = 0x68. Values from 0x80 up get 0.
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool space = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
  const bool blank = c == '\t' || c == ' ';
  const bool control = c < 0x20 || c == 0x7f;
  const bool punct = c > 0x20 && c < 0x7f && !upper && !lower && !digit;
  const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return static_cast<unsigned char>((upper || lower ? 0x01 : 0) |
                                    (upper || lower || digit ? 0x04 : 0) | (space ? 0x08 : 0) |
                                    (punct ? 0x10 : 0) | (blank ? 0x20 : 0) |
                                    (control ? 0x40 : 0) | (hex ? 0x80 : 0));
}

template <typename T, typename F>
constexpr std::array<T, 256> MakeTable(F f) {
  std::array<T, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = f(c);
  return table;
}

}  // namespace

extern const std::array<unsigned char, 256> kAsciiPropertyBits =
    MakeTable<unsigned char>(PropertyBits);
extern const std::array<char, 256> kAsciiToLower = MakeTable<char>([](int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
});
extern const std::array<char, 256> kAsciiToUpper = MakeTable<char>([](int c) {
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
});
// Digit values for bases up to 36: '7' gives 7, 'f' and 'F' give 15, 'z' gives 35. Other
// characters give 36, so a single "less than base" test rejects them.
extern const std::array<unsigned char, 256> kAsciiToInt = MakeTable<unsigned char>([](int c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 10);
  return static_cast<unsigned char>(36);
});

void LowerString(std::string* s) {
  // Plain char may be signed; without the cast a byte above 0x7f could become a negative index.
  for (char& c : *s) c = kAsciiToLower[static_cast<unsigned char>(c)];
}

}  // namespace xmpmeta
