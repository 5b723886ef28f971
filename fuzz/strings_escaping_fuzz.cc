// Feeds outside text to every decoder of strings/escaping.h and checks the
// round-trip and safety properties they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/escaping.h"
#include "fuzz_assert.h"
#include "strings/escaping.h"


// Passes the same text through one codec after another. Raw text fed to a decoder is often held to
// a length bound, while text escaped first must decode back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string out, error;
  if (strings::CUnescapeForNullTerminatedString(text, &out, &error)) {
    if (text.find('\0') == std::string::npos) FUZZ_ASSERT(out.find('\0') == std::string::npos);
    FUZZ_ASSERT(out.size() <= text.size());
    std::string plain;
    FUZZ_ASSERT(absl::CUnescape(text, &plain));
  }

  std::string decoded;
  if (strings::Base32Unescape(text, &decoded)) {
    // Eight Base32 characters carry five bytes, and the added 5 leaves room for a partial last
    // group: 10 characters may give at most 10 bytes.
    FUZZ_ASSERT(decoded.size() <= 5 * (text.size() / 8) + 5);
  } else {
    FUZZ_ASSERT(decoded.empty());
  }
  std::string b32;
  strings::Base32Escape(text, &b32);
  FUZZ_ASSERT(strings::Base32Unescape(b32, &decoded) && decoded == text);

  strings::ByteStringFromAscii(text, &decoded);
  FUZZ_ASSERT(decoded.size() <= text.size() / 2);
  const std::string hex = strings::b2a_hex(text.data(), text.size());
  FUZZ_ASSERT(strings::ByteStringFromAscii(hex, &decoded) && decoded == text);

  FUZZ_ASSERT(strings::QuotedPrintableUnescape(text).size() <= text.size());
  FUZZ_ASSERT(strings::QEncodingUnescape(text).size() <= text.size());

  std::string name;
  strings::UnescapeFileName(text, &name);
  std::string escaped_name, back;
  strings::EscapeFileName(text, &escaped_name);
  strings::UnescapeFileName(escaped_name, &back);
  FUZZ_ASSERT(back == text);

  const strings::CharSet set(",;\\");
  std::string bs, bs_back;
  strings::BackslashUnescape(text, set, &bs);
  const ptrdiff_t found = strings::BackslashUnescapedFind(text, set);
  // The size is cast to signed because -1, the lowest result allowed, would become a huge value if
  // compared with an unsigned size.
  FUZZ_ASSERT(found >= -1 && found < static_cast<ptrdiff_t>(text.size()));
  strings::BackslashEscape(text, set, &bs);
  bs.clear();
  strings::BackslashEscape(text, strings::CharSet(",;"), &bs);
  strings::BackslashUnescape(bs, strings::CharSet(",;"), &bs_back);
  // The set omits the backslash, so one already in the text could be mistaken for an added one;
  // equality is required only when there is none.
  if (text.find('\\') == std::string::npos) FUZZ_ASSERT(bs_back == text);

  const std::string bits = strings::a2b_bin(text, true);
  // Eight characters pack into one byte, rounded up: 9 characters must give (9 + 7) / 8 = 2 bytes.
  FUZZ_ASSERT(bits.size() == (text.size() + 7) / 8);
  FUZZ_ASSERT(strings::a2b_bin(strings::b2a_bin(text, false), false) == text);

  std::string lines = text;
  strings::CleanStringLineEndings(&lines, true);
  FUZZ_ASSERT(lines.find('\r') == std::string::npos);
  strings::ShellEscape(text);
  return 0;
}
