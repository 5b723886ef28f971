/*
 * Checks the byte-string helpers against fixed expectations, with case tables walked by a loop in
 * many of the tests. The encoders are compared with vectors from Python, and their text is then
 * decoded again, so a mistake shared by an encoder and its decoder still shows. Input bytes for
 * those vectors come from the strict hex decoder, which makes the table test depend on it too. The
 * other tests pin down edges: exact buffer sizes, truncated escapes, refused input and what the
 * output holds after a failure.
 */
#include "strings/escaping.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "absl/strings/escaping.h"

namespace strings {
namespace {

// One input, written in hex so that it can hold arbitrary bytes, with the expected text of each
// encoder. The initialisers in the included table are positional, so the field order must match
// it.
struct EncodingVector {
  const char* input_hex;
  const char* base32;
  const char* base32hex;
  const char* hex;
  const char* websafe_base64;
};

// Expected encodings from Python's base64 and binascii
// (testdata/gen_vectors.py).
const EncodingVector kVectors[] = {
#include "strings/testdata/escaping_vectors.inc"
};

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function
// returning void. A bad vector is reported, but the caller goes on with the bytes decoded so far.
std::string FromHex(const char* hex) {
  std::string bytes;
  EXPECT_TRUE(ByteStringFromAscii(hex, &bytes)) << hex;
  return bytes;
}

TEST(EncodingTest, MatchesPythonBase64AndBinascii) {
  for (const EncodingVector& v : kVectors) {
    const std::string input = FromHex(v.input_hex);
    SCOPED_TRACE(v.input_hex);
    std::string out;
    Base32Escape(input, &out);
    EXPECT_EQ(out, v.base32);
    EXPECT_EQ(out.size(), CalculateBase32EscapedLen(input.size()));
    Base32HexEscape(input, &out);
    EXPECT_EQ(out, v.base32hex);
    EXPECT_EQ(b2a_hex(input.data(), input.size()), v.hex);
    WebSafeBase64EscapeWithPadding(input, &out);
    EXPECT_EQ(out, v.websafe_base64);
    // The one-argument length must count the padding, since it is compared with padded output.
    EXPECT_EQ(out.size(), CalculateBase64EscapedLen(input.size()));

    std::string decoded;
    ASSERT_TRUE(Base32Unescape(v.base32, &decoded));
    EXPECT_EQ(decoded, input);
    // RFC 4648 text is upper case; the lowered copy checks that decoding ignores case.
    std::string lower = v.base32;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(Base32Unescape(lower, &decoded));
    EXPECT_EQ(decoded, input);
    a2b_hex(absl::string_view(v.hex), &decoded, input.size());
    EXPECT_EQ(decoded, input);
  }
}

TEST(EncodingTest, Base32Groups) {
  char out[16];
  // Five bytes fill one group of 8 characters, so 7 are too few. The result 0 also stands for
  // empty input below, so a caller must look at the input length to tell the two apart.
  EXPECT_EQ(Base32Escape(reinterpret_cast<const unsigned char*>("hello"), 5, out, 7), 0);
  EXPECT_EQ(Base32Escape(reinterpret_cast<const unsigned char*>("hello"), 5, out, 8), 8);
  EXPECT_EQ(std::string(out, 8), "NBSWY3DP");
  EXPECT_EQ(Base32Escape(reinterpret_cast<const unsigned char*>(""), 0, out, 0), 0);

  // One byte needs ceil(8/5) = 2 characters and pads to 8; six bytes need ceil(48/5) = 10 and pad
  // to 16.
  EXPECT_EQ(CalculateBase32EscapedLen(1), 8u);
  EXPECT_EQ(CalculateBase32EscapedLen(5), 8u);
  EXPECT_EQ(CalculateBase32EscapedLen(6), 16u);
  EXPECT_EQ(CalculateBase64EscapedLen(1, false), 2u);
  EXPECT_EQ(CalculateBase64EscapedLen(2, false), 3u);
  EXPECT_EQ(CalculateBase64EscapedLen(4, true), 8u);
  // 3 * 2^40 bytes would need 4 * 2^40 characters, far above the cap.
  EXPECT_EQ(CalculateBase64EscapedLen(size_t{3} << 40, true), 0x7FFFFFFFu);

  // The zeroed eleventh byte terminates the ten digits for the string comparison, whether or not
  // the call writes a NUL.
  char hex[11] = {};
  EightBase32DigitsToTenHexDigits("NBSWY3DP", hex);
  EXPECT_STREQ(hex, "68656c6c6f");
  char b32[9] = {};
  TenHexDigitsToEightBase32Digits("68656C6C6F", b32);
  EXPECT_STREQ(b32, "NBSWY3DP");
}

TEST(EncodingTest, Base32UnescapeRefusesBadText) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"NBSWY3DP", true, "hello"},
      {"nbswy3dp", true, "hello"},
      {"AA======", true, std::string(1, '\0')},
      {"NBSWY3D1", false, ""},  // "1" is not in the alphabet
      {"NBSWY3D!", false, ""},
      {"MZXW6", true, "foo"},   // a short last group counts as padded
      {"A", true, std::string(5, '\0')},  // counts no encoder makes give 5 bytes
  };
  for (const Case& c : cases) {
    // Starts non-empty so that a failed decode has to clear it and a good one has to replace it.
    std::string out = "junk";
    EXPECT_EQ(Base32Unescape(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
  char small[3];
  // The group decodes to 5 bytes, which do not fit in 3.
  EXPECT_EQ(Base32Unescape("NBSWY3DP", 8, small, 3), -1);
}

TEST(EscapingTest, CsvDoublesQuotes) {
  char buf[8];
  // The doubled quote makes 4 characters, and the NUL needs a fifth byte; a buffer of 4 therefore
  // fails.
  EXPECT_EQ(EscapeStrForCSV("a\"b", buf, 5), 4);
  EXPECT_STREQ(buf, "a\"\"b");
  EXPECT_EQ(EscapeStrForCSV("a\"b", buf, 4), -1);
  EXPECT_EQ(EscapeStrForCSV("", buf, 1), 0);
  EXPECT_EQ(EscapeStrForCSV("", buf, 0), -1);
}

TEST(EscapingTest, CEscapeAndUnescapeKeepNulsEscaped) {
  std::string out = ">";
  CEscapeAndAppend("a\n\"\x01", &out);
  EXPECT_EQ(out, ">" + absl::CEscape("a\n\"\x01"));

  struct Case {
    const char* in;
    bool ok;
    std::string want;
  };
  // A NUL escape stays exactly as spelled, octal, hex or Unicode, while its neighbours are
  // decoded. Octal 400 is 256, one more than a byte can hold.
  const Case cases[] = {
      {"a\\nb", true, "a\nb"},
      {"\\0", true, "\\0"},
      {"x\\000y", true, "x\\000y"},
      {"\\x00\\x41", true, "\\x00A"},
      {"\\u0000", true, "\\u0000"},
      {"\\101\\x42\\u00e9", true, "AB\xc3\xa9"},
      {"\\q", false, ""},
      {"trailing\\", false, ""},
      {"\\x", false, ""},
      {"\\400", false, ""},
  };
  for (const Case& c : cases) {
    std::string out, error;
    EXPECT_EQ(CUnescapeForNullTerminatedString(c.in, &out, &error), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
      char buf[32];
      int len = -1;
      ASSERT_TRUE(CUnescapeForNullTerminatedString(c.in, buf, &len, &error));
      // Built from the reported length, so the check does not rely on a terminator in the buffer.
      EXPECT_EQ(std::string(buf, len), c.want);
    } else {
      EXPECT_FALSE(error.empty()) << c.in;
    }
  }
}

TEST(EscapingTest, Backslashes) {
  const CharSet comma(",");
  struct Case {
    const char* in;
    const char* unescaped;
  };
  const Case cases[] = {
      {"a\\,b", "a,b"},
      {"a\\;b", "a\\;b"},
      {"a\\", "a\\"},
      {"a\\\\,b", "a\\,b"},  // the second backslash escapes the comma
  };
  for (const Case& c : cases) {
    std::string out;
    BackslashUnescape(c.in, comma, &out);
    EXPECT_EQ(out, c.unescaped) << c.in;
  }
  std::string escaped;
  BackslashEscape("a,b\\c", CharSet(",\\"), &escaped);
  EXPECT_EQ(escaped, "a\\,b\\\\c");

  struct FindCase {
    const char* in;
    const char* set;
    ptrdiff_t want;
  };
  // With the backslash itself in the set, one that escapes a member of the set is skipped together
  // with it, while one before another character or at the end is a match.
  const FindCase finds[] = {
      {"ab,c", ",", 2},      {"a\\,b,c", ",", 4},   {"a\\,b", ",", -1},
      {"", ",", -1},         {"a\\,b,", ",\\", 4},  {"a\\b", ",\\", 1},
      {"a\\\\,", ",\\", 3},  {"ab\\", ",\\", 2},    {"a\\,\\", ",\\", 3},
  };
  for (const FindCase& f : finds) {
    EXPECT_EQ(BackslashUnescapedFind(f.in, CharSet(f.set)), f.want) << f.in << " " << f.set;
  }
}

TEST(EscapingTest, TransferEncodings) {
  struct Case {
    std::string in;
    std::string qp;
    std::string q;
  };
  // Each input goes through both decoders. They differ on "_" and on "=" before a bare LF, which
  // only quoted-printable treats as a soft break. The NUL case passes its length, as a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"=41", "A", "A"},
      {"=4", "4", "4"},
      {"a=\nb", "ab", "a\nb"},
      {"a=\r\nb", "ab", "ab"},
      {"=ZZ", "ZZ", "ZZ"},
      {"a_b", "a_b", "a b"},
      {std::string("x\0y", 3), "x", "x"},
      {"=", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotedPrintableUnescape(c.in), c.qp) << c.in;
    EXPECT_EQ(QEncodingUnescape(c.in), c.q) << c.in;
  }
}

TEST(EscapingTest, HexAndBinaryDigits) {
  std::string out;
  EXPECT_FALSE(ByteStringFromAscii("abc", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ByteStringFromAscii("0g", &out));
  EXPECT_TRUE(out.empty());
  // The first pair is good, so its byte stays in the output even though the call fails.
  EXPECT_FALSE(ByteStringFromAscii("0a0g", &out));
  EXPECT_EQ(out, "\x0a");
  EXPECT_TRUE(ByteStringFromAscii("0a1B", &out));
  EXPECT_EQ(out, "\x0a\x1b");

  ByteStringToAscii("\x01\xab\xff", 2, &out);
  EXPECT_EQ(out, "01ab");
  ByteStringToAscii("\x01", 9, &out);
  EXPECT_EQ(out, "01");

  unsigned char bytes[2];
  a2b_hex("zz1f", bytes, 2);  // lenient: non-hex counts as 0
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0x1f);

  EXPECT_EQ(b2a_bin("\x01", true), "00000001");
  EXPECT_EQ(b2a_bin("\x01", false), "10000000");
  // Three characters form a short group that fills from bit 7: bits 7 and 5 give 0x80 + 0x20 =
  // 0xa0.
  EXPECT_EQ(a2b_bin("101", true), "\xa0");
  EXPECT_EQ(a2b_bin("0000000110000000", false), std::string("\x80\x01", 2));
  for (bool msb : {true, false}) {
    // Needs at least 13 entries in the vector table.
    const std::string all = FromHex(kVectors[12].input_hex);
    EXPECT_EQ(a2b_bin(b2a_bin(all, msb), msb), all);
  }
}

TEST(EscapingDeathTest, NegativeByteCountIsFatal) {
  std::string out;
  // The pattern has to match the message of the failed check, so rewording that condition breaks
  // this test.
  EXPECT_DEATH(ByteStringToAscii("x", -1, &out), "Check bytes_to_read >= 0 failed");
}

TEST(EscapingTest, FileNamesAndShell) {
  std::string escaped;
  // Since "/" turns into "~", a real "~" must be written as %7e or the name could not be restored.
  EscapeFileName("a/b~c.txt", &escaped);
  EXPECT_EQ(escaped, "a~b%7ec.txt");
  std::string back;
  UnescapeFileName(escaped, &back);
  EXPECT_EQ(back, "a/b~c.txt");
  back.clear();
  UnescapeFileName("x%4", &back);
  EXPECT_EQ(back, "x%4");
  escaped.clear();
  EscapeFileName("100%", &escaped);
  EXPECT_EQ(escaped, "100%25");

  EXPECT_EQ(ShellEscape("abc"), "abc");
  EXPECT_EQ(ShellEscape("a b"), "'a b'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(ShellEscape(""), "''");
  // The single quote in the text rules out single quoting, so the double-quoted form must escape
  // the quote, dollar, backslash and backtick.
  EXPECT_EQ(ShellEscape("it's \"$x\" \\ `y`"), "\"it's \\\"\\$x\\\" \\\\ \\`y\\`\"");
}

TEST(EscapingTest, LineEndings) {
  struct Case {
    std::string in;
    bool auto_end;
    std::string want;
  };
  const Case cases[] = {
      {"a\r\nb\rc\r", false, "a\nb\nc\n"},
      {"a\r\nb\rc\r", true, "a\nb\nc\n"},
      {"abc", true, "abc\n"},
      {"abc", false, "abc"},
      {"", true, ""},
      {"\r\r\n\n", false, "\n\n\n"},
      {"0123456789abcdef\r\n0123456789abcdef", false, "0123456789abcdef\n0123456789abcdef"},
      {"long line without breaks at all", true, "long line without breaks at all\n"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    CleanStringLineEndings(&s, c.auto_end);
    EXPECT_EQ(s, c.want);
    // This form appends, so the prefix must survive; the in-place form above replaces the whole
    // string.
    std::string dest = "pre:";
    CleanStringLineEndings(c.in, &dest, c.auto_end);
    EXPECT_EQ(dest, "pre:" + c.want);
  }
}

}  // namespace
}  // namespace strings
