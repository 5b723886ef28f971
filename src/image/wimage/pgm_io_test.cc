/*
 * Tests the PGM reader and writer at three levels: the header parser on strings, the size checks
 * on plain numbers, and whole files through temporary streams. Most tests walk a table of cases,
 * with SCOPED_TRACE naming the case that failed. Failure cases compare the returned text and,
 * where a reason is logged, look for it among the lines a LogCapture collected. The capture is
 * created inside the loop, before the call under test, so lines from an earlier case cannot
 * satisfy a later one.
 */
#include "image/wimage/pgm_io.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "image/codec/image_flags.h"
#include "base/testing/log_capture.h"

namespace {

using testing_util::LogCapture;
using image_wimage::DecodePGM;
using image_wimage::DecodePGMHeader;
using image_wimage::EncodePGM;
using image_wimage::ValidatePGMSizes;

// A temporary file holding `bytes`, rewound.
FILE* FileWith(const std::string& bytes) {
  FILE* file = tmpfile();
  // Writes by size and not as a C string, so contents with zero bytes arrive whole.
  fwrite(bytes.data(), 1, bytes.size(), file);
  rewind(file);
  return file;
}

std::string ReadAll(FILE* file) {
  // The stream may stand at its end after writing; without the rewind nothing would be read.
  rewind(file);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), file)) > 0) out.append(buf, n);
  return out;
}

TEST(PGMHeaderTest, ParsesTokensAndComments) {
  struct Case {
    std::string header;
    int width, height, max_value;
    // Offset of the first pixel byte, counting the single whitespace character that ends the
    // header.
    size_t header_length;
  };
  const Case cases[] = {
      {"P5 12 34 255\n", 12, 34, 255, 13},
      {"P512 34 255 ", 12, 34, 255, 12},  // no space needed after the magic
      // A comment between tokens, and one inside the height (which reads 34).
      {"P5 #comment\n12 3#x\n4 255\n", 12, 34, 255, 25},
      {"P5\r12\t34\r100\r", 12, 34, 100, 13},
      {"P5 12abc 34 255\n", 12, 34, 255, 16},  // "%d" ignores what follows the digits
      {"P5 +7 -2 255\n", 7, -2, 255, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    int w = 0, h = 0, m = 0;
    const char* pixels = DecodePGMHeader(c.header.c_str(), &w, &h, &m);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(m, c.max_value);
    // The distance between the pointers is the header length. For "P5 12 34 255\n" it is 2 + 3 + 3
    // + 4 + 1 = 13.
    EXPECT_EQ(static_cast<size_t>(pixels - c.header.c_str()), c.header_length);
  }
}

TEST(PGMHeaderTest, RejectsWithExactReasons) {
  struct Case {
    std::string header;
    std::string log;
  };
  // The magic is logged as decimal byte values, so "P6" reads 80 54. The literal with the vertical
  // tab is split in two because a hex escape would otherwise take the following digits "12" as
  // part of itself.
  const Case cases[] = {
      {"P6 1 1 255\n", "Not a PGM file: magic=80 54"},
      {"", "Not a PGM file: magic=0 0"},
      {"P5 12 34 255", "Can't detect PGM header end marker"},
      {"P5 12 34 255#trailing", "Can't detect PGM header end marker"},
      {"P5 x 34 255\n", "Can't parse PGM header token 0=x"},
      {"P5 12 34", "Can't parse PGM header token 2="},
      {"P5\x0b" "12 34 255\n", "Can't parse PGM header token 0=\x0b" "12"},  // VT is no space
      // Numbers that do not fit an int are refused, not wrapped.
      {"P5 4294967297 1 255\n", "Can't parse PGM header token 0=4294967297"},
      {"P5 1 99999999999999999999 255\n", "Can't parse PGM header token 1="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    LogCapture log;
    // Left unset because a rejected header gives no values worth checking.
    int w, h, m;
    EXPECT_EQ(DecodePGMHeader(c.header.c_str(), &w, &h, &m), nullptr);
    EXPECT_TRUE(log.Contains(c.log, google::GLOG_ERROR)) << testing::PrintToString(log.lines());
  }
}

TEST(PGMSizesTest, ChecksInOrder) {
  struct Case {
    int width, height;
    int64_t header, total;
    // For accepted sizes the expected return value is derived from this being null.
    const char* log;  // null: accepted
  };
  // Each rejected row passes the checks before the one it names. 65536 x 65536 has a legal row of
  // 65536 bytes but 2^32 bytes of data. 1 x 2147483646 has legal data, but only 1 byte is left for
  // the header and it has 2. A 10 x 10 picture after 10 header bytes needs 110 bytes, so 109 is
  // one too few.
  const Case cases[] = {
      {-1, 2, 10, 100, "Negative image size -1 2"},
      {2147483647, 1, 10, 100, "row_length overflow"},
      {65536, 65536, 10, 100, "data_length overflow"},
      {1, 2147483646, 2, 2147483648, "total_length overflow"},
      {10, 10, 10, 109, "PGM string too short"},
      {10, 10, 10, 110, nullptr},
      {0, 0, 10, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    LogCapture log;
    int row = -1;
    EXPECT_EQ(ValidatePGMSizes(c.width, c.height, 1, c.header, c.total, &row), c.log == nullptr);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log, google::GLOG_ERROR));
    }
  }
}

TEST(PGMDecodeTest, ReadsPixelsUnscaled) {
  std::string header = "P5 #c\n3 2\n100\n";
  // The length is given explicitly because the first pixel is a zero byte, which would end a C
  // string at once. The samples 0xc8 and 0xff exceed the declared maximum of 100 and must still
  // come back unchanged.
  FILE* file = FileWith(header + std::string("\x00\x01\x63\x64\xc8\xff", 6));
  WImageBufferC<uint8_t, 1> image;
  EXPECT_EQ(DecodePGM(file, &image), nullptr);
  fclose(file);
  ASSERT_EQ(image.Width(), 3);
  ASSERT_EQ(image.Height(), 2);
  // Column 2 of row 0 is the third byte and column 2 of row 1 the sixth, so a mix-up of rows and
  // columns would show.
  EXPECT_EQ(image(2, 0)[0], 0x63);
  EXPECT_EQ(image(2, 1)[0], 0xff);
}

TEST(PGMDecodeTest, ErrorTexts) {
  struct Case {
    std::string bytes;
    std::string error;
    std::string log;
  };
  // The comment alone is longer than the 4097 bytes loaded, so the parser reaches the end of the
  // buffer before it sees any number.
  const std::string too_long_comment = "P5 #" + std::string(4100, 'c') + "\n1 1 255\nx";
  const Case cases[] = {
      {"", "Unable to read header", ""},
      {"P6 1 1 255\nabc", "Bad header or longer than max supported 4K bytes",
       "Not a PGM file: magic=80 54"},
      {too_long_comment, "Bad header or longer than max supported 4K bytes", ""},
      {"P5 1 1 65535\nxx", "Not 8-bit image", ""},
      {"P5 2 2 255\nabc", "Invalid header", "PGM string too short"},
      {"P5 2 -2 255\nabc", "Invalid header", "Negative image size 2 -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture log;
    FILE* file = FileWith(c.bytes);
    WImageBufferC<uint8_t, 1> image;
    const char* error = DecodePGM(file, &image);
    fclose(file);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), c.error);
    // An empty `log` marks a case where only the returned text is checked.
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log, google::GLOG_ERROR));
    }
  }
}

TEST(PGMDecodeTest, HeaderMayEndAtByte4097ButNotLater) {
  struct Case {
    int comment_length;
    bool ok;
  };
  // The header is 4 bytes, the comment, then 9 bytes for "\n1 1 255\n". A comment of 4084 gives
  // 4097, so the closing line feed is the last byte loaded. With 4085 that line feed falls outside
  // and no end marker is found.
  for (const Case& c : {Case{4084, true}, Case{4085, false}}) {
    const std::string header = "P5 #" + std::string(c.comment_length, 'c') + "\n1 1 255\n";
    FILE* file = FileWith(header + "z");
    WImageBufferC<uint8_t, 1> image;
    const char* error = DecodePGM(file, &image);
    fclose(file);
    EXPECT_EQ(error == nullptr, c.ok) << header.size();
    if (c.ok) {
      EXPECT_EQ(image(0, 0)[0], 'z');
    }
  }
}

TEST(PGMDecodeTest, ZeroWidthWithHugeHeightReturnsAtOnce) {
  // The header is 20 bytes and the data 0 bytes, so the size checks pass despite the claimed
  // height. Without the early return for empty rows, the reader would loop two billion times.
  FILE* file = FileWith("P5 0 2000000000 255\n");
  WImageBufferC<uint8_t, 1> image;
  EXPECT_EQ(DecodePGM(file, &image), nullptr);
  fclose(file);
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Height(), 2000000000);
}

// A pipe cannot tell its size: that is an error, not an empty file.
TEST(PGMDecodeTest, UnsizableStreamIsAnError) {
  // The doubled backslash reaches the shell's printf as \n, so the stream holds a well-formed
  // picture and only its lack of a seekable position can make it fail.
  FILE* pipe = popen("printf 'P5 1 1 255\\nx'", "r");
  ASSERT_NE(pipe, nullptr);
  WImageBufferC<uint8_t, 1> image;
  const char* error = DecodePGM(pipe, &image);
  pclose(pipe);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error), "Seek failed");
  EXPECT_TRUE(image.IsNull());
}

TEST(PGMDecodeTest, RefusesPicturesAboveTheSizeLimit) {
  const int32_t old_limit = FLAGS_maximum_image_size;
  // The picture has 3 * 2 = 6 pixels, one more than the limit, so this is the smallest excess that
  // must be refused.
  FLAGS_maximum_image_size = 5;
  FILE* file = FileWith("P5 3 2 255\nabcdef");
  WImageBufferC<uint8_t, 1> image;
  const char* error = DecodePGM(file, &image);
  fclose(file);
  // Restored before the assertions, since a failing ASSERT leaves the function and would pass the
  // small limit on to later tests.
  FLAGS_maximum_image_size = old_limit;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error), "Image too large");
}

TEST(PGMEncodeTest, WritesHeaderAndRows) {
  // Rows with a stride wider than the image: only `width` bytes per row go out.
  uint8_t memory[2 * 4] = {1, 2, 3, 99, 4, 5, 6, 99};
  // Width 3, height 2 and a row step of 4, so the two 99 bytes are padding.
  WImageViewC<uint8_t, 1> image(memory, 3, 2, 4);
  FILE* file = tmpfile();
  EXPECT_EQ(EncodePGM(image, file), nullptr);
  const std::string bytes = ReadAll(file);
  fclose(file);
  // 11 header bytes and 6 samples make 17; a padding byte in the output would break the match.
  EXPECT_EQ(bytes, std::string("P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06", 17));

  // And it reads back.
  FILE* again = FileWith(bytes);
  WImageBufferC<uint8_t, 1> decoded;
  EXPECT_EQ(DecodePGM(again, &decoded), nullptr);
  fclose(again);
  EXPECT_EQ(decoded(2, 1)[0], 6);
}

}  // namespace
