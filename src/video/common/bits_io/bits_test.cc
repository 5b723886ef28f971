/*
 * Checks BitWriter and BitReader against independent descriptions of the same bits: literal code
 * words, an Exp-Golomb encoder that builds strings, and a small decoder that reads fields back.
 * Many writer tests fill a local buffer and turn it into '0'/'1' text with FlushedBits, which
 * flushes the writer, so checks on pending bits have to come before that call. The random tests
 * use fixed seeds, so a failing run can be repeated with the same values.
 */
#include "video/common/bits_io/bits.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The bits a writer holds, as '0'/'1' text, after flushing it.
std::string FlushedBits(BitWriter* w, const uint8_t* buf) {
  // Counted before Flush(), which pads the last byte and clears the pending count. Taken
  // afterwards, a 3-bit stream would read as 8 bits.
  const int nbits = w->BytePos() * 8 + w->BitCount();
  w->Flush();
  std::string s;
  for (int i = 0; i < nbits; ++i) s += ((buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

// Code word text built from the textbook definition: the binary form of
// k + 1 preceded by one zero per bit after its first.
std::string TextbookUE(uint64_t k) {
  std::string bin;
  // Bits are taken lowest first and inserted at the front. k = 4 gives v = 5, so bin is "101" and
  // the result "00101".
  for (uint64_t v = k + 1; v != 0; v >>= 1) bin.insert(bin.begin(), (v & 1) ? '1' : '0');
  return std::string(bin.size() - 1, '0') + bin;
}

// The 64-bit argument lets INT32_MIN map to 2^32 without overflow. 2 maps to 3 and -2 to 4.
uint64_t SignedToCodeNumber(int64_t n) { return n > 0 ? 2 * n - 1 : -2 * n; }

TEST(BitWriterTest, GolombCodesMatchReferenceTable) {
  struct Case {
    bool is_signed;
    int value;
    const char* bits;
  };
  // The pairs 255 and 256, 127 and 128, and -128 and -129 sit on either side of the table limit,
  // so both the table path and the computed path are compared with literal text. 0x7FFFFF,
  // 0x3FFFFF and -0x400000 are the ends of the accepted ranges.
  const Case kCases[] = {
      {false, 0, "1"},
      {false, 1, "010"},
      {false, 2, "011"},
      {false, 3, "00100"},
      {false, 4, "00101"},
      {false, 5, "00110"},
      {false, 6, "00111"},
      {false, 7, "0001000"},
      {false, 8, "0001001"},
      {false, 14, "0001111"},
      {false, 15, "000010000"},
      {false, 254, "000000011111111"},
      {false, 255, "00000000100000000"},
      {false, 256, "00000000100000001"},
      {false, 0x7FFFFF, "00000000000000000000000100000000000000000000000"},
      {true, 0, "1"},
      {true, 1, "010"},
      {true, -1, "011"},
      {true, 2, "00100"},
      {true, -2, "00101"},
      {true, 3, "00110"},
      {true, -3, "00111"},
      {true, 4, "0001000"},
      {true, 127, "000000011111110"},
      {true, -128, "00000000100000001"},
      {true, 128, "00000000100000000"},
      {true, -129, "00000000100000011"},
      {true, 0x3FFFFF, "000000000000000000000011111111111111111111110"},
      {true, -0x400000, "00000000000000000000000100000000000000000000001"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.is_signed ? "se " : "ue ") << c.value);
    uint8_t buf[16] = {};
    BitWriter w(buf, sizeof(buf));
    EXPECT_TRUE(c.is_signed ? w.PutSEGolomb(c.value) : w.PutUEGolomb(c.value));
    EXPECT_EQ(FlushedBits(&w, buf), c.bits);
    EXPECT_EQ(c.is_signed ? BitWriter::SEGolombLength(c.value) : BitWriter::UEGolombLength(c.value),
              static_cast<int>(strlen(c.bits)));
    // The short writers cover the table range with the same codes.
    const bool short_range = c.is_signed ? (c.value >= -128 && c.value <= 127) : c.value < 256;
    if (short_range) {
      // Reusing buf is fine: the writer assigns whole bytes, so bits of the earlier code cannot
      // show through.
      BitWriter ws(buf, sizeof(buf));
      EXPECT_TRUE(c.is_signed ? ws.PutShortSEGolomb(c.value) : ws.PutShortUEGolomb(c.value));
      EXPECT_EQ(FlushedBits(&ws, buf), c.bits);
    }
  }
}

TEST(BitWriterTest, GolombCodesAgreeWithTextbookDefinitionOverTheirRanges) {
  std::mt19937 rng(7);
  std::vector<unsigned> values;
  for (unsigned v = 0; v < 5000; ++v) values.push_back(v);
  // The first 5000 values cover the table and the step beyond it one by one; these draws sample
  // the rest up to 0x7FFFFF.
  for (int i = 0; i < 5000; ++i) values.push_back(rng() % 0x800000);
  for (unsigned v : values) {
    uint8_t buf[16];
    BitWriter w(buf, sizeof(buf));
    ASSERT_TRUE(w.PutUEGolomb(v));
    ASSERT_EQ(FlushedBits(&w, buf), TextbookUE(v)) << v;
    // The offset maps 0..0x7FFFFF exactly onto the range PutSEGolomb accepts: v = 0 becomes
    // -0x400000 and v = 0x7FFFFF becomes 0x3FFFFF.
    const int s = static_cast<int>(v) - 0x400000;
    BitWriter ws(buf, sizeof(buf));
    ASSERT_TRUE(ws.PutSEGolomb(s));
    ASSERT_EQ(FlushedBits(&ws, buf), TextbookUE(SignedToCodeNumber(s))) << s;
  }
}

TEST(BitWriterTest, RefusesOutOfRangeCodesWithoutWriting) {
  uint8_t buf[8] = {};
  BitWriter w(buf, sizeof(buf));
  // Three pending bits make a stray write visible: after the refused calls the position must still
  // be 0 and the count 3. Each argument below is the first one outside its limit.
  w.PutBits(1, 3);
  EXPECT_FALSE(w.PutUEGolomb(0x800000));
  EXPECT_FALSE(w.PutShortUEGolomb(256));
  EXPECT_FALSE(w.PutSEGolomb(0x400000));
  EXPECT_FALSE(w.PutSEGolomb(-0x400001));
  EXPECT_FALSE(w.PutShortSEGolomb(128));
  EXPECT_FALSE(w.PutShortSEGolomb(-129));
  EXPECT_EQ(w.BytePos(), 0);
  EXPECT_EQ(w.BitCount(), 3);
  EXPECT_EQ(FlushedBits(&w, buf), "001");
}

// Code lengths stay right for values the 24-bit ladder alone cannot measure.
TEST(BitWriterTest, GolombLengthsHoldForLargeValues) {
  struct Case {
    int64_t value;
  };
  // (1 << 24) - 2 is coded as 2^24 - 1, the last 24-bit number; the next case needs 25 bits and
  // enters the loop in BitLength64. 0xFFFFFFFF is coded as 2^32, which takes 33 bits and gives a
  // length of 65.
  const Case kCases[] = {{(1 << 24) - 2}, {(1 << 24) - 1}, {1 << 24}, {(1 << 24) + 5},
                         {0x12345678}, {0x7FFFFFFF}, {0xFFFFFFFE}, {0xFFFFFFFF}};
  for (const Case& c : kCases) {
    const unsigned u = static_cast<unsigned>(c.value);
    EXPECT_EQ(BitWriter::UEGolombLength(u), static_cast<int>(TextbookUE(u).size())) << c.value;
  }
  // INT32_MIN has the magnitude 2^31, 32 bits long, so its code length is 2 * 32 + 1 = 65.
  const int kSigned[] = {1 << 23,     -(1 << 23), 1 << 24,       -(1 << 24), 0x3FFFFFFF,
                         0x7FFFFFFF, -0x7FFFFFFF, INT32_MIN};
  for (int s : kSigned) {
    EXPECT_EQ(BitWriter::SEGolombLength(s),
              static_cast<int>(TextbookUE(SignedToCodeNumber(s)).size()))
        << s;
  }
}

// High bits beyond `count` must not leak into the bits written before.
TEST(BitWriterTest, PutBitsIgnoresValueBitsAboveCount) {
  struct Case {
    uint32_t value;
    int count;
    const char* bits;
  };
  // `bits`: the 2-bit prefix 10 and then the value's field.
  const Case kCases[] = {
      {0xFF, 3, "10111"},
      {0xFFFFFFFF, 1, "101"},
      {0x12345678, 8, "1001111000"},
      {0xFFFFFFFE, 32, "1011111111111111111111111111111110"},
  };
  for (const Case& c : kCases) {
    uint8_t buf[8] = {};
    BitWriter w(buf, sizeof(buf));
    // The prefix ends in 0, so a leaked value bit would turn that 0 into a 1.
    w.PutBits(0b10, 2);
    w.PutBits(c.value, c.count);
    // The closing zero bit shows that the next field starts right after the value, also after a
    // full 32-bit one.
    w.PutBits(0, 1);
    EXPECT_EQ(FlushedBits(&w, buf), std::string(c.bits) + "0") << c.value << "/" << c.count;
  }
}

TEST(BitWriterTest, OverflowDropsBytesButKeepsCounting) {
  uint8_t buf[2] = {0xAA, 0xAA};
  // The writer is told of only one of the two bytes, so buf[1] acts as a guard that must keep
  // 0xAA.
  BitWriter w(buf, 1);
  w.PutBits(0xFF, 8);
  EXPECT_TRUE(w.Ok());
  w.PutBits(1, 1);
  // Nine bits need (8 + 1 + 7) / 8 = 2 bytes, one more than the writer has.
  EXPECT_FALSE(w.Ok());
  w.Flush();
  EXPECT_EQ(w.BytePos(), 2);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xAA);
  // 0 is within range, so this false comes from Ok(): an overflow keeps being reported until the
  // stream is reset or gets a large enough buffer.
  EXPECT_FALSE(w.PutShortUEGolomb(0));
}

TEST(BitWriterTest, GrowingTheBufferContinuesTheStream) {
  uint8_t small[2];
  BitWriter w(small, sizeof(small));
  // Forty bits need 5 bytes. What falls beyond the second byte is dropped, so copying alone could
  // not restore it and the sequence is written again.
  for (int i = 0; i < 10; ++i) w.PutBits(i & 1 ? 0xA : 0x5, 4);  // 0x5A5A5A5A5A
  ASSERT_FALSE(w.Ok());
  // The caller grows by copying what fit and rewriting from the start.
  uint8_t big[8] = {};
  w.Reset();
  w.SetBuffer(big, sizeof(big));
  for (int i = 0; i < 10; ++i) w.PutBits(i & 1 ? 0xA : 0x5, 4);
  w.Flush();
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.BytePos(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(big[i], 0x5A) << i;

  // SetBuffer mid-stream keeps the pending bits and the position.
  uint8_t a[1];
  BitWriter w2(a, 1);
  w2.PutBits(0x12, 8);
  // This call moves 0x12 into a[0] before adding its own four bits, so the copy below finds the
  // byte in place.
  w2.PutBits(0x3, 4);
  uint8_t b[4] = {};
  b[0] = a[0];
  // The pending 0x3 sits in the accumulator and not in the old buffer; 0x4 then completes it to
  // 0x34 in b[1].
  w2.SetBuffer(b, sizeof(b));
  w2.PutBits(0x4, 4);
  w2.Flush();
  EXPECT_TRUE(w2.Ok());
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
}

TEST(BitWriterTest, FlushPadsWithZerosAndResetRestarts) {
  uint8_t buf[2] = {0xFF, 0xFF};
  BitWriter w(buf, sizeof(buf));
  w.PutBits(0b101, 3);
  w.Flush();
  EXPECT_EQ(buf[0], 0b10100000);
  EXPECT_EQ(w.BytePos(), 1);
  EXPECT_EQ(w.BitCount(), 0);
  w.PutBits(1, 1);  // starts a new byte
  w.Flush();
  EXPECT_EQ(buf[1], 0x80);
  w.Reset();
  EXPECT_EQ(w.BytePos(), 0);
  w.PutBits(0x3C, 8);
  // PutBits drains before it adds, so even a complete byte waits in the accumulator until the next
  // write or flush.
  w.Flush();
  EXPECT_EQ(buf[0], 0x3C);
}

TEST(BitReaderTest, ReadsPastTheEndAsZerosAndSetBufferContinues) {
  const uint8_t first[2] = {0xAB, 0xCD};
  const uint8_t second[3] = {0x12, 0x34, 0x56};
  BitReader r(first, 2);
  EXPECT_EQ(r.GetBits(4), 0xAu);
  // The first read loaded 7 bytes, 2 real and 5 zero, so BytesLoaded() is already 7 although just
  // the 16 real bits are used. SetBuffer then takes back the 40 zero bits still cached.
  EXPECT_EQ(r.GetBits(12), 0xBCDu);
  EXPECT_GT(r.BytesLoaded(), r.Length());
  r.SetBuffer(second, 3);
  EXPECT_EQ(r.GetBits(24), 0x123456u);
  EXPECT_EQ(r.GetBits(32), 0u);

  BitReader whole(first, 2);
  EXPECT_EQ(whole.GetBits(32), 0xABCD0000u);
  // The 16 padding bits already returned stay returned; the stream goes on
  // with the first byte of the next buffer.
  whole.SetBuffer(second, 3);
  EXPECT_EQ(whole.GetBits(16), 0x1234u);
}

TEST(BitReaderTest, RoundTripsRandomFieldSequences) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 200; ++trial) {
    struct Field {
      int kind;  // 0 raw bits, 1 ue, 2 se
      uint32_t value;
      int count;
    };
    std::vector<Field> fields;
    const int n = 1 + rng() % 300;
    for (int i = 0; i < n; ++i) {
      Field f;
      f.kind = rng() % 3;
      f.count = 1 + rng() % 32;
      if (f.kind == 0) {
        // Bits above the count would not be written, so the expected value must not have them. The
        // 64-bit shift keeps a count of 32 defined.
        f.value = rng() & static_cast<uint32_t>((uint64_t{1} << f.count) - 1);
      } else if (f.kind == 1) {
        // Mixes values below 300, mostly served by the table, with values from the whole range.
        f.value = rng() % (rng() % 2 ? 300 : 0x800000);
      } else {
        f.value = static_cast<uint32_t>(static_cast<int>(rng() % 0x800000) - 0x400000);
      }
      fields.push_back(f);
    }
    // Eight bytes per field are enough: a raw field has at most 32 bits and a code at most 47.
    std::vector<uint8_t> buf(n * 8);
    BitWriter w(buf.data(), buf.size());
    int64_t nbits = 0;
    for (const Field& f : fields) {
      if (f.kind == 0) {
        w.PutBits(f.value, f.count);
        nbits += f.count;
      } else if (f.kind == 1) {
        ASSERT_TRUE(w.PutUEGolomb(f.value));
        nbits += BitWriter::UEGolombLength(f.value);
      } else {
        ASSERT_TRUE(w.PutSEGolomb(static_cast<int>(f.value)));
        nbits += BitWriter::SEGolombLength(static_cast<int>(f.value));
      }
    }
    EXPECT_EQ(w.BytePos() * 8 + w.BitCount(), nbits);
    w.Flush();
    ASSERT_TRUE(w.Ok());

    // Read back from two buffers cut at a random byte: the reader is moved to
    // the second buffer in the middle of the field that crosses the cut.
    const int total = w.BytePos();
    // The cut may be 0, which leaves the first buffer empty, or total, in which case the switch
    // never happens.
    const int64_t cut = rng() % (total + 1);
    BitReader r(buf.data(), static_cast<int>(cut));
    int64_t consumed = 0;
    bool switched = false;
    auto get = [&](int count) -> uint32_t {
      uint64_t v = 0;
      int left = count;
      if (!switched && consumed + count > cut * 8) {
        // With cut = 2 and 12 bits consumed, an 8-bit field takes 4 bits here and 4 after the
        // switch. before is 0 when the field starts right at the cut, and GetBits does not accept
        // 0.
        const int before = static_cast<int>(cut * 8 - consumed);
        if (before > 0) v = r.GetBits(before);
        left -= before;
        r.SetBuffer(buf.data() + cut, static_cast<int>(total - cut));
        switched = true;
      }
      if (left > 0) v = (v << left) | r.GetBits(left);
      consumed += count;
      return static_cast<uint32_t>(v);
    };
    auto read_ue = [&]() {
      int zeros = 0;
      while (get(1) == 0) ++zeros;
      uint64_t v = 1;
      // The 1 that ended the run of zeros is already consumed, so it is put back as 1 << zeros.
      // 00101 has two zeros: 4 | 1 = 5, and the result is 4.
      if (zeros > 0) v = (uint64_t{1} << zeros) | get(zeros);
      return v - 1;
    };
    for (const Field& f : fields) {
      if (f.kind == 0) {
        ASSERT_EQ(get(f.count), f.value);
      } else if (f.kind == 1) {
        ASSERT_EQ(read_ue(), f.value);
      } else {
        const uint64_t k = read_ue();
        // Inverse of SignedToCodeNumber: 3 gives 2 and 4 gives -2.
        const int64_t s = (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
        ASSERT_EQ(s, static_cast<int>(f.value));
      }
    }
  }
}

TEST(BitWriterTest, CopyBitsMovesExactlyTheRequestedBits) {
  uint8_t src[16];
  for (int i = 0; i < 16; ++i) src[i] = static_cast<uint8_t>(0x11 * i + 0x0F);
  // The counts lie around the 32-bit chunks CopyBits works in; 100 is three chunks and 4 bits,
  // while 0 and -3 must copy nothing.
  for (int count : {0, -3, 1, 7, 31, 32, 33, 64, 100}) {
    BitReader r(src, sizeof(src));
    uint8_t dst[16] = {};
    BitWriter w(dst, sizeof(dst));
    // One leading bit takes the copy off byte alignment, so source bit i is expected at position i
    // + 1.
    w.PutBits(1, 1);
    w.CopyBits(&r, count);
    const int copied = count > 0 ? count : 0;
    EXPECT_EQ(w.BytePos() * 8 + w.BitCount(), 1 + copied) << count;
    w.Flush();
    for (int i = 0; i < copied; ++i) {
      const int want = (src[i / 8] >> (7 - i % 8)) & 1;
      const int got = (dst[(i + 1) / 8] >> (7 - (i + 1) % 8)) & 1;
      ASSERT_EQ(got, want) << count << " bit " << i;
    }
  }
}

}  // namespace
