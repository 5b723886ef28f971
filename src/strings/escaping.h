// Escaping and binary-to-text helpers for byte strings: CSV, C and backslash
// escapes, quoted-printable and Q-encoding, Base64 lengths and web-safe
// Base64, base32 (standard and extended-hex alphabets), hexadecimal and binary
// digit strings, file-name escaping, shell quoting and line-ending clean-up.
//
//   std::string hex = strings::b2a_hex(digest, 16);      // "9e107d9d..."
//   std::string b32;
//   strings::Base32Escape(std::string("hello"), &b32);   // "NBSWY3DP"
//
// Nothing here knows character encodings beyond ASCII. Decoders of outside
// text report bad input through their result (-1, false or a short length)
// and never abort.
#ifndef STRINGS_ESCAPING_H_
#define STRINGS_ESCAPING_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

namespace strings {

// A set of byte values, used to name the characters a backslash escapes.
class CharSet {
 public:
  CharSet() = default;
  explicit CharSet(absl::string_view chars) {
    for (unsigned char c : chars) bits_.set(c);
  }
  void Add(unsigned char c) { bits_.set(c); }
  bool Test(unsigned char c) const { return bits_.test(c); }

 private:
  std::bitset<256> bits_;
};

// --- CSV and C escapes --------------------------------------------------

// Copies the NUL-terminated `src` into `dest`, doubling every double quote,
// and terminates it. Returns the length written without the NUL, or -1 once
// the next character and the NUL no longer fit (what was written stays).
int EscapeStrForCSV(const char* src, char* dest, int dest_size);

// Appends absl::CEscape(src) to *dest.
void CEscapeAndAppend(absl::string_view src, std::string* dest);

// C unescaping with absl::CUnescape's grammar, except that escapes denoting
// a NUL byte stay escaped, so the result never gains a NUL. On a malformed
// escape returns false and describes it in *error (when not null).
// The buffer form needs room for src.size() bytes and sets *dest_len.
bool CUnescapeForNullTerminatedString(absl::string_view src, char* dest, int* dest_len,
                                      std::string* error);
bool CUnescapeForNullTerminatedString(absl::string_view src, std::string* dest,
                                      std::string* error);

// --- Backslash escapes ----------------------------------------------------

// Appends src to *dest with a backslash before every character of `to_escape`.
void BackslashEscape(absl::string_view src, const CharSet& to_escape, std::string* dest);

// Appends src to *dest, dropping each backslash that escapes a character of
// `to_unescape`. Other backslash pairs and a trailing backslash are kept.
void BackslashUnescape(absl::string_view src, const CharSet& to_unescape, std::string* dest);

// Index of the first character of `chars` in src that is not escaped by a
// backslash, or -1.
ptrdiff_t BackslashUnescapedFind(absl::string_view src, const CharSet& chars);

// --- Transfer encodings ---------------------------------------------------

// Decodes quoted-printable text ("=XX" bytes, "=" line-break soft breaks).
// Decoding stops at a NUL byte.
std::string QuotedPrintableUnescape(absl::string_view src);

// Decodes the Q encoding of MIME headers ("=XX" bytes, "_" for a blank).
std::string QEncodingUnescape(absl::string_view src);

// --- Base64 ---------------------------------------------------------------

// Length of the Base64 text of n bytes, capped at 0x7FFFFFFF.
size_t CalculateBase64EscapedLen(size_t input_len, bool do_padding);
size_t CalculateBase64EscapedLen(size_t input_len);

// Sets *dest to the URL-safe Base64 ("-" and "_") of src, with "=" padding.
// A negative length leaves *dest alone.
void WebSafeBase64EscapeWithPadding(const unsigned char* src, int szsrc, std::string* dest);
void WebSafeBase64EscapeWithPadding(absl::string_view src, std::string* dest);

// --- Base32 ---------------------------------------------------------------

extern const char Base32Alphabet[];     // RFC 4648 base32
extern const char Base32HexAlphabet[];  // RFC 4648 base32hex
// Bytes decoded from an 8-character group, by the number of characters before
// its first "=".
extern const int kBase32NumUnescapedBytes[9];

// ceil(8n/5) rounded up to a multiple of 8.
size_t CalculateBase32EscapedLen(size_t input_len);

// Encodes src into dest with "=" padding; returns the length written, or 0
// when dest runs out of room before a group (what was written stays).
int GeneralBase32Escape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest,
                        const char* alphabet);
int Base32Escape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest);
int Base32HexEscape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest);
void Base32Escape(const std::string& src, std::string* dest);
void Base32HexEscape(const std::string& src, std::string* dest);

void FiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out);
void GeneralFiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out,
                                         const char* alphabet);
// Decodes one group of the standard alphabet; characters outside it count as 0.
void EightBase32DigitsToFiveBytes(const char* in, unsigned char* bytes_out);

// Decodes standard-alphabet base32 (either case). Returns the bytes written,
// or -1 for a character outside the alphabet or when dest is too small.
int Base32Unescape(const char* src, int szsrc, char* dest, int szdest);
// On failure *dest is emptied and false returned.
bool Base32Unescape(absl::string_view src, std::string* dest);

// One group between base32 and ten lowercase hex digits (hex read leniently).
void EightBase32DigitsToTenHexDigits(const char* in, char* out);
void TenHexDigitsToEightBase32Digits(const char* in, char* out);

// --- Hexadecimal and binary digits ----------------------------------------

// Lowercase hex, two digits per byte.
std::string b2a_hex(const char* from, size_t num);
void b2a_hex(const unsigned char* from, std::string* to, size_t num);
void b2a_hex(const unsigned char* from, char* to, size_t num);

// Decodes n bytes from 2n hex digits; non-hex characters count as 0.
void a2b_hex(const char* from, unsigned char* to, size_t num);
void a2b_hex(const char* from, char* to, size_t num);
// Resizes *to to num bytes decoded from the first 2*num digits of `from`;
// digits missing from a short input count as 0.
void a2b_hex(absl::string_view from, std::string* to, size_t num);

// *dest = hex of the first min(size, max_bytes) bytes; max_bytes must be >= 0.
void ByteStringToAscii(const std::string& bytes, int max_bytes, std::string* dest);
// Strict hex decoding. False for an odd length, or at the first bad pair, in
// which case *dest keeps the bytes decoded before it.
bool ByteStringFromAscii(absl::string_view hex, std::string* dest);

// Eight "0"/"1" characters per byte, from bit 7 down when msb_first.
std::string b2a_bin(absl::string_view bytes, bool msb_first);
// Reverse of b2a_bin: groups of 8 characters (a shorter last group, or a NUL
// ending a group early); every character but "0" sets its bit.
std::string a2b_bin(absl::string_view text, bool msb_first);

// --- File names and shell ---------------------------------------------------

extern const char escape_file_name_exceptions[];

// Appends src with "/" as "~" and every byte outside
// escape_file_name_exceptions as "%xx".
void EscapeFileName(absl::string_view src, std::string* dest);
void UnescapeFileName(absl::string_view src, std::string* dest);

// Quotes src for a POSIX shell: unchanged when it is made only of safe
// characters, else in single quotes, else in double quotes with \ escapes.
std::string ShellEscape(absl::string_view src);

// --- Line endings ------------------------------------------------------------

// Turns CR LF and lone CR into LF; with auto_end_last_line a non-empty text
// is made to end with LF.
void CleanStringLineEndings(const std::string& src, std::string* dest, bool auto_end_last_line);
void CleanStringLineEndings(std::string* str, bool auto_end_last_line);

}  // namespace strings

#endif  // STRINGS_ESCAPING_H_
