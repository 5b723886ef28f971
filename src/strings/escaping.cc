/*
 * Converts text and bytes between plain and escaped forms: C and backslash escapes, CSV, mail
 * transfer encodings, base64, base32, hex, binary digits, file names, shell words and line
 * endings. The functions share constant tables but no mutable state. Base32 works on groups of
 * five bytes and eight digits, and its string overloads size the destination before calling the
 * array versions. LenientHexValue() and Base32Value() turn unknown characters into 0, so a decoder
 * that must reject bad input has to screen it first. Some functions append to the destination
 * string while others replace it, so check which before reusing one.
 */
#include "strings/escaping.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"

namespace strings {
namespace {

// Lower case, so b2a_hex() and EscapeFileName() both emit lower-case digits.
constexpr char kHexDigits[] = "0123456789abcdef";

// Value of a hex digit; anything else counts as 0 (the lenient decoders).
int LenientHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Length of the escape sequence that starts with the backslash at s[i], using
// absl::CUnescape's grammar; malformed ones are measured so that CUnescape
// sees them and reports the error.
size_t EscapeLength(absl::string_view s, size_t i) {
  const size_t n = s.size();
  // A lone backslash at the end has length 1; CUnescape then gets it by itself and rejects it.
  if (i + 1 >= n) return 1;
  const char c = s[i + 1];
  // The length counts the backslash and the character after it. Octal escapes stop at 4, which is
  // three digits, while hex escapes take as many digits as follow.
  size_t len = 2;
  if (IsOctalDigit(c)) {
    while (len < 4 && i + len < n && IsOctalDigit(s[i + len])) ++len;
  } else if (c == 'x' || c == 'X') {
    while (i + len < n && absl::ascii_isxdigit(static_cast<unsigned char>(s[i + len]))) ++len;
  } else if (c == 'u') {
    len = std::min<size_t>(6, n - i);
  } else if (c == 'U') {
    len = std::min<size_t>(10, n - i);
  }
  return len;
}

// Accepts upper case only, so the caller folds case first. Padding counts as valid.
bool IsBase32Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '=';
}

int Base32Value(unsigned char c) {
  c = absl::ascii_toupper(c);
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return 0;  // "=" and anything the caller did not screen out
}

// Runs `special` at each position until the end of src or its first NUL byte. `special` appends
// its output and returns the next index, which must be greater than i or the loop never ends.
template <typename Transfer>
std::string DecodeTransfer(absl::string_view src, Transfer&& special) {
  std::string out;
  out.reserve(src.size());
  size_t i = 0;
  const size_t n = src.size();
  while (i < n && src[i] != '\0') {
    i = special(src, i, &out);
  }
  return out;
}

// Handles "=" at src[i] for both transfer encodings; returns the next index.
size_t DecodeEquals(absl::string_view src, size_t i, bool soft_break_on_lf, std::string* out) {
  const size_t n = src.size();
  // Reads past the end yield NUL, which is neither a hex digit nor a line break, so the tests
  // below need no length checks of their own.
  auto at = [&](size_t k) -> unsigned char { return k < n ? src[k] : '\0'; };
  if (absl::ascii_isxdigit(at(i + 1)) && absl::ascii_isxdigit(at(i + 2))) {
    // "=41" gives 4 * 16 + 1 = 65, the letter A.
    out->push_back(static_cast<char>(LenientHexValue(at(i + 1)) * 16 + LenientHexValue(at(i + 2))));
    return i + 3;
  }
  if (soft_break_on_lf && at(i + 1) == '\n') return i + 2;
  if (at(i + 1) == '\r' && at(i + 2) == '\n') return i + 3;
  // An "=" that starts nothing known is dropped and the text after it is kept: "=zz" becomes "zz".
  return i + 1;
}

}  // namespace

// Doubles each double quote and returns the length without the terminator, or -1 if dest is too
// small. The surrounding quotes of a CSV field are left to the caller. After -1, dest may hold a
// partial result with no terminator.
int EscapeStrForCSV(const char* src, char* dest, int dest_size) {
  int used = 0;
  auto put = [&](char c) {
    // Asks for two bytes, one for c and one kept back for the terminator. A text a"b becomes 4
    // characters and so needs a dest_size of 5.
    if (used + 2 > dest_size) return false;
    dest[used++] = c;
    return true;
  };
  for (; *src != '\0'; ++src) {
    if (!put(*src)) return -1;
    if (*src == '"' && !put('"')) return -1;
  }
  if (used + 1 > dest_size) return -1;
  dest[used] = '\0';
  return used;
}

void CEscapeAndAppend(absl::string_view src, std::string* dest) {
  dest->append(absl::CEscape(src));
}

// Unescapes one sequence at a time so that those producing a NUL byte can be left in their escaped
// form; a real NUL would cut the result short for C string users. The result is built in a local
// string and swapped in at the end, so a failure leaves *dest as it was. `error` may be null.
bool CUnescapeForNullTerminatedString(absl::string_view src, std::string* dest,
                                      std::string* error) {
  std::string out;
  out.reserve(src.size());
  std::string piece;
  std::string piece_error;
  size_t i = 0;
  while (i < src.size()) {
    if (src[i] != '\\') {
      out.push_back(src[i++]);
      continue;
    }
    const size_t len = EscapeLength(src, i);
    const absl::string_view escape = src.substr(i, len);
    piece.clear();
    if (!absl::CUnescape(escape, &piece, &piece_error)) {
      if (error != nullptr) *error = piece_error;
      return false;
    }
    // An escape such as \0 or \x00 is copied as written, backslash included.
    if (piece.size() == 1 && piece[0] == '\0') {
      out.append(escape.data(), escape.size());
    } else {
      out.append(piece);
    }
    i += len;
  }
  dest->swap(out);
  return true;
}

// Writes no terminator; the length goes to *dest_len. On failure neither dest nor *dest_len is
// touched.
bool CUnescapeForNullTerminatedString(absl::string_view src, char* dest, int* dest_len,
                                      std::string* error) {
  std::string out;
  if (!CUnescapeForNullTerminatedString(src, &out, error)) return false;
  // Unescaping never lengthens a text, so src.size() bytes of room suffice.
  if (!out.empty()) std::memcpy(dest, out.data(), out.size());
  *dest_len = static_cast<int>(out.size());
  return true;
}

// Appends to *dest. A backslash in src is itself escaped only if to_escape contains it; without
// that, BackslashUnescape() may not restore the original text.
void BackslashEscape(absl::string_view src, const CharSet& to_escape, std::string* dest) {
  dest->reserve(dest->size() + src.size());
  for (char c : src) {
    if (to_escape.Test(c)) dest->push_back('\\');
    dest->push_back(c);
  }
}

// Appends to *dest and removes a backslash only in front of a character from the set. With a set
// of just the comma, \, becomes a comma while \n stays as two characters.
void BackslashUnescape(absl::string_view src, const CharSet& to_unescape, std::string* dest) {
  dest->reserve(dest->size() + src.size());
  size_t i = 0;
  const size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == n) {
      dest->push_back(c);
      ++i;
      continue;
    }
    const char next = src[i + 1];
    if (to_unescape.Test(next)) {
      dest->push_back(next);
      i += 2;
    } else if (next == '\\') {
      // The second backslash starts an escape of its own.
      dest->push_back('\\');
      ++i;
    } else {
      dest->push_back('\\');
      dest->push_back(next);
      i += 2;
    }
  }
}

// Returns the index of the first character from the set that is not escaped, or -1. If the set
// lacks the backslash, each backslash simply hides the character after it. If the set contains it,
// a backslash escapes only members of the set, and one that escapes nothing is itself a match.
ptrdiff_t BackslashUnescapedFind(absl::string_view src, const CharSet& chars) {
  const ptrdiff_t n = static_cast<ptrdiff_t>(src.size());
  if (!chars.Test('\\')) {
    for (ptrdiff_t i = 0; i < n; ++i) {
      if (src[i] == '\\') {
        ++i;  // the escaped character
      } else if (chars.Test(src[i])) {
        return i;
      }
    }
    return -1;
  }
  ptrdiff_t i = 0;
  while (i < n) {
    const char c = src[i];
    if (c != '\\') {
      if (chars.Test(c)) return i;
      ++i;
      continue;
    }
    // A run of escapes starting at this backslash: odd distances are escaped
    // characters, even distances must be new backslashes.
    ptrdiff_t d = 1;
    for (;;) {
      const ptrdiff_t k = i + d;
      if (k >= n) {
        // The text ended right after an unpaired backslash, so that backslash is the match. At an
        // even distance each one was paired and nothing is found.
        if (d % 2 == 1) return k - 1;
        return -1;
      }
      const char e = src[k];
      if (d % 2 == 1) {
        // With a set of backslash and comma, \,a\b passes over the escaped comma and the a, then
        // returns 3, because b is not in the set.
        if (!chars.Test(e)) return k - 1;  // the backslash escaped nothing
      } else if (e != '\\') {
        if (chars.Test(e)) return k;
        i = k + 1;
        break;
      }
      ++d;
    }
  }
  return -1;
}

std::string QuotedPrintableUnescape(absl::string_view src) {
  return DecodeTransfer(src, [](absl::string_view s, size_t i, std::string* out) {
    if (s[i] == '=') return DecodeEquals(s, i, /*soft_break_on_lf=*/true, out);
    out->push_back(s[i]);
    return i + 1;
  });
}

std::string QEncodingUnescape(absl::string_view src) {
  return DecodeTransfer(src, [](absl::string_view s, size_t i, std::string* out) {
    if (s[i] == '=') return DecodeEquals(s, i, /*soft_break_on_lf=*/false, out);
    out->push_back(s[i] == '_' ? ' ' : s[i]);
    return i + 1;
  });
}

// Five bytes need 4 + 3 = 7 characters, or 8 with padding. Results are capped at the largest
// 32-bit signed value, so they still fit an int.
size_t CalculateBase64EscapedLen(size_t input_len, bool do_padding) {
  constexpr size_t kMax = 0x7FFFFFFF;
  // Tested before multiplying, so that the product cannot overflow where size_t has 32 bits.
  if (input_len / 3 > kMax / 4) return kMax;
  size_t len = (input_len / 3) * 4;
  switch (input_len % 3) {
    case 1:
      len += do_padding ? 4 : 2;
      break;
    case 2:
      len += do_padding ? 4 : 3;
      break;
  }
  return std::min(len, kMax);
}

size_t CalculateBase64EscapedLen(size_t input_len) {
  return CalculateBase64EscapedLen(input_len, true);
}

void WebSafeBase64EscapeWithPadding(absl::string_view src, std::string* dest) {
  absl::Base64Escape(src, dest);
  for (char& c : *dest) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
}

void WebSafeBase64EscapeWithPadding(const unsigned char* src, int szsrc, std::string* dest) {
  // A negative size returns early and leaves *dest unchanged; the cast below would turn it into a
  // huge length.
  if (szsrc < 0) return;
  WebSafeBase64EscapeWithPadding(
      absl::string_view(reinterpret_cast<const char*>(src), static_cast<size_t>(szsrc)), dest);
}

const char Base32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char Base32HexAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
// Indexed by the number of digits before the padding. Two digits carry 10 bits and so 1 byte;
// seven carry 35 bits and so 4 bytes. Counts of 1, 3 and 6, which GeneralBase32Escape() does not
// produce, map to 5.
const int kBase32NumUnescapedBytes[9] = {0, 5, 1, 5, 2, 3, 5, 4, 5};

// Rounds up to whole groups: 6 bytes make two groups, hence 16 characters.
size_t CalculateBase32EscapedLen(size_t input_len) { return (input_len / 5 + (input_len % 5 != 0)) * 8; }

// Packs 40 bits with the first byte on top, then peels off 5 bits at a time from the low end,
// which is why the digits are filled from last to first. Reads exactly 5 bytes and writes 8
// characters without a terminator.
void GeneralFiveBytesToEightBase32Digits(const unsigned char* in, char* out,
                                         const char* alphabet) {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | in[i];
  for (int i = 7; i >= 0; --i) {
    out[i] = alphabet[v & 31];
    v >>= 5;
  }
}

void FiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out) {
  GeneralFiveBytesToEightBase32Digits(in_bytes, out, Base32Alphabet);
}

// Padding counts as zero bits, and all 5 bytes are written regardless; the caller decides how many
// are meaningful. MY====== has the digits 12 and 24, whose first 8 bits are 0x66, the letter f.
void EightBase32DigitsToFiveBytes(const char* in, unsigned char* bytes_out) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 5) | static_cast<uint64_t>(Base32Value(in[i]));
  for (int i = 4; i >= 0; --i) {
    bytes_out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// Returns the number of characters written, without a terminator. The result is 0 for empty input
// and also when dest lacks room for the next group, in which case earlier groups have already been
// written.
int GeneralBase32Escape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest,
                        const char* alphabet) {
  // Digits that carry data for a last group of k bytes: 1 byte is 8 bits and needs 2 digits, 4
  // bytes are 32 bits and need 7.
  static constexpr int kKeptChars[5] = {0, 2, 4, 5, 7};
  size_t written = 0;
  size_t pos = 0;
  while (pos < szsrc) {
    if (szdest - written < 8) return 0;
    const size_t k = std::min<size_t>(5, szsrc - pos);
    unsigned char group[5] = {0, 0, 0, 0, 0};
    std::memcpy(group, src + pos, k);
    GeneralFiveBytesToEightBase32Digits(group, dest + written, alphabet);
    if (k < 5) {
      // The encoder always produces 8 digits; those that stem only from the zero fill are
      // overwritten with padding.
      for (int i = kKeptChars[k]; i < 8; ++i) dest[written + i] = '=';
    }
    written += 8;
    pos += k;
  }
  return static_cast<int>(written);
}

int Base32Escape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest) {
  return GeneralBase32Escape(src, szsrc, dest, szdest, Base32Alphabet);
}

int Base32HexEscape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest) {
  return GeneralBase32Escape(src, szsrc, dest, szdest, Base32HexAlphabet);
}

namespace {
// src and *dest must be different strings, because *dest is resized before src is read.
void Base32EscapeString(const std::string& src, std::string* dest, const char* alphabet) {
  dest->resize(CalculateBase32EscapedLen(src.size()) + 1);
  const int len = GeneralBase32Escape(reinterpret_cast<const unsigned char*>(src.data()),
                                      src.size(), &(*dest)[0], dest->size(), alphabet);
  dest->resize(len);
}
}  // namespace

void Base32Escape(const std::string& src, std::string* dest) {
  Base32EscapeString(src, dest, Base32Alphabet);
}

void Base32HexEscape(const std::string& src, std::string* dest) {
  Base32EscapeString(src, dest, Base32HexAlphabet);
}

// Returns the number of bytes written, or -1 for a character outside the alphabet or too little
// room. Lower case is accepted. Bytes of earlier groups stay in dest after a failure.
int Base32Unescape(const char* src, int szsrc, char* dest, int szdest) {
  int written = 0;
  for (int pos = 0; pos < szsrc; pos += 8) {
    char group[8];
    int data_chars = -1;
    for (int i = 0; i < 8; ++i) {
      const unsigned char c =
          pos + i < szsrc ? absl::ascii_toupper(static_cast<unsigned char>(src[pos + i])) : '=';
      if (!IsBase32Char(c)) return -1;
      if (c == '=' && data_chars < 0) data_chars = i;
      group[i] = static_cast<char>(c);
    }
    if (data_chars < 0) data_chars = 8;
    unsigned char bytes[5];
    EightBase32DigitsToFiveBytes(group, bytes);
    const int take = kBase32NumUnescapedBytes[data_chars];
    if (szdest - written < take) return -1;
    std::memcpy(dest + written, bytes, take);
    written += take;
  }
  return written;
}

bool Base32Unescape(absl::string_view src, std::string* dest) {
  // Keeps the length within int and leaves headroom for the steps of 8 in the array version's
  // position counter.
  if (src.size() > 0x7FFFFFF0u) {
    dest->clear();
    return false;
  }
  const int n = static_cast<int>(src.size());
  // An upper bound, since padding counts as digits here: MY====== reserves 5 bytes and is cut to 1
  // below.
  dest->resize(5 * (n / 8) + kBase32NumUnescapedBytes[n % 8]);
  const int len = Base32Unescape(src.data(), n, &(*dest)[0], static_cast<int>(dest->size()));
  if (len < 0) {
    dest->clear();
    return false;
  }
  dest->resize(len);
  return true;
}

void EightBase32DigitsToTenHexDigits(const char* in, char* out) {
  unsigned char bytes[5];
  EightBase32DigitsToFiveBytes(in, bytes);
  b2a_hex(bytes, out, 5);
}

void TenHexDigitsToEightBase32Digits(const char* in, char* out) {
  unsigned char bytes[5];
  a2b_hex(in, bytes, 5);
  FiveBytesToEightBase32Digits(bytes, out);
}

// Writes 2 * num characters and no terminator.
void b2a_hex(const unsigned char* from, char* to, size_t num) {
  for (size_t i = 0; i < num; ++i) {
    to[2 * i] = kHexDigits[from[i] >> 4];
    to[2 * i + 1] = kHexDigits[from[i] & 0xf];
  }
}

void b2a_hex(const unsigned char* from, std::string* to, size_t num) {
  to->resize(2 * num);
  if (num > 0) b2a_hex(from, &(*to)[0], num);
}

std::string b2a_hex(const char* from, size_t num) {
  std::string out;
  b2a_hex(reinterpret_cast<const unsigned char*>(from), &out, num);
  return out;
}

// Reads exactly 2 * num characters, which the caller must supply; any that is not a hex digit
// counts as 0.
void a2b_hex(const char* from, unsigned char* to, size_t num) {
  for (size_t i = 0; i < num; ++i) {
    to[i] = static_cast<unsigned char>(LenientHexValue(from[2 * i]) * 16 +
                                       LenientHexValue(from[2 * i + 1]));
  }
}

void a2b_hex(const char* from, char* to, size_t num) {
  a2b_hex(from, reinterpret_cast<unsigned char*>(to), num);
}

void a2b_hex(absl::string_view from, std::string* to, size_t num) {
  std::string digits(from.substr(0, 2 * num));
  // Missing digits are filled in at the end: "abc" with num 2 is read as abc0 and gives the bytes
  // ab and c0.
  digits.resize(2 * num, '0');
  *to = absl::HexStringToBytes(digits);
}

void ByteStringToAscii(const std::string& bytes, int max_bytes, std::string* dest) {
  const int bytes_to_read = max_bytes;
  // Must come before the cast below, which would turn a negative limit into a huge one and so into
  // no limit at all.
  ABSL_RAW_CHECK(bytes_to_read >= 0, "the byte count must not be negative");
  const size_t n = std::min(bytes.size(), static_cast<size_t>(bytes_to_read));
  b2a_hex(reinterpret_cast<const unsigned char*>(bytes.data()), dest, n);
}

// Strict counterpart of a2b_hex(). An odd length fails with *dest empty; a bad digit fails with
// the bytes before it still in *dest, so "41zz" leaves "A".
bool ByteStringFromAscii(absl::string_view hex, std::string* dest) {
  dest->clear();
  if (hex.size() % 2 != 0) return false;
  dest->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const unsigned char hi = hex[i], lo = hex[i + 1];
    if (!absl::ascii_isxdigit(hi) || !absl::ascii_isxdigit(lo)) return false;
    dest->push_back(static_cast<char>(LenientHexValue(hi) * 16 + LenientHexValue(lo)));
  }
  return true;
}

// The letter A, 0x41, gives 01000001 with msb_first and 10000010 without.
std::string b2a_bin(absl::string_view bytes, bool msb_first) {
  std::string out;
  out.reserve(bytes.size() * 8);
  for (unsigned char b : bytes) {
    for (int j = 0; j < 8; ++j) {
      const int bit = msb_first ? 7 - j : j;
      out.push_back(((b >> bit) & 1) ? '1' : '0');
    }
  }
  return out;
}

// Each group of 8 characters makes one byte, and any character but '0' and NUL sets its bit. A
// short last group leaves the remaining bits zero: 101 gives 0xa0 with msb_first and 0x05 without.
std::string a2b_bin(absl::string_view text, bool msb_first) {
  std::string out;
  out.reserve((text.size() + 7) / 8);
  for (size_t pos = 0; pos < text.size(); pos += 8) {
    unsigned char b = 0;
    for (size_t j = 0; j < 8 && pos + j < text.size(); ++j) {
      const char c = text[pos + j];
      // Ends this group only; the outer loop goes on with the next 8 characters.
      if (c == '\0') break;
      if (c != '0') b |= static_cast<unsigned char>(1u << (msb_first ? 7 - j : j));
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

const char escape_file_name_exceptions[] =
    "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// Appends to *dest; "a/b c" becomes a~b%20c. The characters ~ and % are not in the kept set and
// are written as %7e and %25, so UnescapeFileName() can tell them from its own markers.
void EscapeFileName(absl::string_view src, std::string* dest) {
  static const CharSet kKeep(escape_file_name_exceptions);
  dest->reserve(dest->size() + src.size());
  for (unsigned char c : src) {
    if (kKeep.Test(c)) {
      dest->push_back(static_cast<char>(c));
    } else if (c == '/') {
      dest->push_back('~');
    } else {
      dest->push_back('%');
      dest->push_back(kHexDigits[c >> 4]);
      dest->push_back(kHexDigits[c & 0xf]);
    }
  }
}

void UnescapeFileName(absl::string_view src, std::string* dest) {
  dest->reserve(dest->size() + src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '~') {
      dest->push_back('/');
    } else if (c == '%' && i + 2 < src.size()) {
      dest->push_back(static_cast<char>(LenientHexValue(src[i + 1]) * 16 +
                                        LenientHexValue(src[i + 2])));
      i += 2;
    } else {
      dest->push_back(c);
    }
  }
}

std::string ShellEscape(absl::string_view src) {
  static const CharSet kSafe(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-_.=/:,@");
  // An empty text must not take this path: unquoted it would vanish from the command line, while
  // below it becomes a pair of single quotes.
  if (!src.empty() &&
      std::all_of(src.begin(), src.end(), [](char c) { return kSafe.Test(c); })) {
    return std::string(src);
  }
  if (src.find('\'') == absl::string_view::npos) {
    return "'" + std::string(src) + "'";
  }
  std::string out = "\"";
  for (char c : src) {
    // These four keep a special meaning inside double quotes. The text it's $5 comes out as "it's
    // \$5".
    if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Turns CR, LF and CR LF into a single LF, in place. The write index w never passes the read index
// r, because a CR is held back in cr_pending until the next byte shows whether an LF belongs to
// it. For example, "a\r\nb\rc" becomes "a\nb\nc".
void CleanStringLineEndings(std::string* str, bool auto_end_last_line) {
  const size_t n = str->size();
  char* p = n > 0 ? &(*str)[0] : nullptr;
  size_t r = 0, w = 0;
  bool cr_pending = false;
  while (r < n) {
    // The block copy must wait while a CR is pending, or the LF owed for it would be lost.
    if (!cr_pending) {
      // Copy blocks of 8 bytes none of which can be a CR or LF (both < 14).
      while (r + 8 <= n) {
        uint64_t block;
        std::memcpy(&block, p + r, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHighs = 0x8080808080808080ULL;
        // Subtracting 14 sets the high bit of a byte below 14, and ~block rules out bytes that had
        // it set already. Other small bytes such as tabs also stop the loop; they are copied
        // singly below.
        if (((block - kOnes * 14) & ~block & kHighs) != 0) break;
        // memmove, because source and target overlap when r is less than 8 ahead of w.
        if (r != w) std::memmove(p + w, p + r, 8);
        r += 8;
        w += 8;
      }
      if (r >= n) break;
    }
    const char c = p[r++];
    if (c == '\n') {
      p[w++] = '\n';
      cr_pending = false;
    } else if (c == '\r') {
      if (cr_pending) p[w++] = '\n';
      cr_pending = true;
    } else {
      if (cr_pending) {
        p[w++] = '\n';
        cr_pending = false;
      }
      p[w++] = c;
    }
  }
  // A pending CR may need the byte it occupied; w < n holds then, since the
  // CR itself was never written.
  if (cr_pending || (auto_end_last_line && w > 0 && p[w - 1] != '\n')) {
    // A final CR becomes an LF even without auto_end_last_line. An empty string gets no LF.
    str->resize(w);
    str->push_back('\n');
  } else {
    str->resize(w);
  }
}

void CleanStringLineEndings(const std::string& src, std::string* dest, bool auto_end_last_line) {
  if (dest->empty()) {
    *dest = src;
    CleanStringLineEndings(dest, auto_end_last_line);
    return;
  }
  // Cleans a separate copy, so line endings already in *dest stay as they are and are not joined
  // with the start of src.
  std::string cleaned(src);
  CleanStringLineEndings(&cleaned, auto_end_last_line);
  dest->append(cleaned);
}

}  // namespace strings
