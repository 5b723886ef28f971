/*
 * Reads and writes 8-bit binary graymaps through an open stdio stream. DecodePGM measures the
 * file, loads its start into a NUL-terminated buffer, lets DecodePGMHeader find the three numbers
 * and the first pixel byte, and has ValidatePGMSizes check them against the file size before
 * memory is allocated. Pixels are then read row by row straight into the image. Failures are
 * returned as constant strings, while the two helpers log the details. EncodePGM writes the same
 * layout.
 */
#include "image/wimage/pgm_io.h"

#include <climits>
#include <string>

#include "glog/logging.h"
#include "image/codec/image_flags.h"

namespace image_wimage {
namespace {

constexpr int kMaxHeaderBytes = 4097;
constexpr int64_t kMaxLength = 2147483646;

bool IsPGMSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips a comment starting at text[*pos] == '#', with the LF or CR ending it.
void SkipComment(const char* text, size_t* pos) {
  size_t p = *pos + 1;
  while (text[p] != '\0' && text[p] != '\n' && text[p] != '\r') ++p;
  // A comment cut off by the end of the text leaves *pos on the NUL, where the caller's loops
  // stop.
  if (text[p] != '\0') ++p;
  *pos = p;
}

// The leading "%d" number of `token`: optional sign, then decimal digits;
// what follows the digits is ignored. False when there are no digits or the
// value does not fit an int.
bool ParseLeadingInt(const std::string& token, int* value) {
  size_t p = 0;
  bool negative = false;
  if (p < token.size() && (token[p] == '+' || token[p] == '-')) negative = token[p++] == '-';
  if (p >= token.size() || token[p] < '0' || token[p] > '9') return false;
  int64_t v = 0;
  for (; p < token.size() && token[p] >= '0' && token[p] <= '9'; ++p) {
    v = v * 10 + (token[p] - '0');
    // Leaving at the first value above 2147483648 keeps v far from the int64_t limit however many
    // digits follow. 2147483648 itself passes here because its negative is a valid int; without a
    // minus sign the range check below refuses it.
    if (v > int64_t{INT_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

const char* DecodePGMHeader(const char* header, int* width, int* height, int* max_value) {
  if (header[0] != 'P' || header[1] != '5') {
    const int first = static_cast<unsigned char>(header[0]);
    // Empty text has no second byte to read, so 0 is reported for it.
    const int second = first == 0 ? 0 : static_cast<unsigned char>(header[1]);
    LOG(ERROR) << "Not a PGM file: magic=" << first << " " << second;
    return nullptr;
  }
  size_t pos = 2;
  int values[3];
  for (int i = 0; i < 3; ++i) {
    for (;;) {
      if (IsPGMSpace(header[pos])) {
        ++pos;
      } else if (header[pos] == '#') {
        SkipComment(header, &pos);
      } else {
        break;
      }
    }
    std::string token;
    // Only whitespace or the NUL ends a token. The line end that closes a comment is consumed with
    // the comment, so after "255#c\n" one more whitespace character is still needed before the
    // pixels.
    while (header[pos] != '\0' && !IsPGMSpace(header[pos])) {
      if (header[pos] == '#') {
        SkipComment(header, &pos);
      } else {
        token.push_back(header[pos++]);
      }
    }
    // Text that runs out early gives an empty token, which has no digits and fails here.
    if (!ParseLeadingInt(token, &values[i])) {
      LOG(ERROR) << "Can't parse PGM header token " << i << "=" << token;
      return nullptr;
    }
  }
  *width = values[0];
  *height = values[1];
  *max_value = values[2];
  // The three outputs are already stored at this point, so a null return does not mean they are
  // unchanged.
  if (!IsPGMSpace(header[pos])) {
    LOG(ERROR) << "Can't detect PGM header end marker";
    return nullptr;
  }
  return header + pos + 1;
}

bool ValidatePGMSizes(int width, int height, int bytes_per_pixel, int64_t header_length,
                      int64_t total_length, int* row_length) {
  if (width < 0 || height < 0) {
    LOG(ERROR) << "Negative image size " << width << " " << height;
    return false;
  }
  const int64_t row = int64_t{width} * bytes_per_pixel;
  if (row > kMaxLength) {
    LOG(ERROR) << "row_length overflow";
    return false;
  }
  *row_length = static_cast<int>(row);
  // The row is at most 2147483646 and the height is below 2^31, so the product fits in int64_t.
  const int64_t data_length = row * height;
  if (data_length > kMaxLength) {
    LOG(ERROR) << "data_length overflow";
    return false;
  }
  // Header and data together must not exceed INT_MAX. With 2147483646 bytes of data, a header of 1
  // byte passes and one of 2 bytes does not.
  if (header_length > int64_t{INT_MAX} - data_length) {
    LOG(ERROR) << "total_length overflow";
    return false;
  }
  if (total_length < header_length + data_length) {
    LOG(ERROR) << "PGM string too short";
    return false;
  }
  return true;
}

const char* DecodePGM(FILE* file, WImageBufferC<uint8_t, 1>* image) {
  if (fseek(file, 0, SEEK_END) != 0) return "Seek failed";
  const long file_size = ftell(file);
  if (file_size < 0) return "Seek failed";
  if (fseek(file, 0, SEEK_SET) != 0) return "Seek failed";

  // The extra byte holds the NUL that stops the header parser. With a short header the buffer also
  // picks up pixel bytes, which are read again later.
  char header[kMaxHeaderBytes + 1];
  const size_t got = fread(header, 1, kMaxHeaderBytes, file);
  if (got == 0) return "Unable to read header";
  header[got] = '\0';

  int width = 0, height = 0, max_value = 0;
  const char* pixels = DecodePGMHeader(header, &width, &height, &max_value);
  if (pixels == nullptr) return "Bad header or longer than max supported 4K bytes";
  if (max_value > 255) return "Not 8-bit image";
  const int64_t header_length = pixels - header;
  int row_length = 0;
  if (!ValidatePGMSizes(width, height, 1, header_length, file_size, &row_length)) {
    return "Invalid header";
  }
  // Both tests above and this one come before the allocation, so a small file claiming a huge
  // picture costs no memory.
  if (int64_t{width} * height > FLAGS_maximum_image_size) return "Image too large";
  if (!image->TryAllocate(width, height)) return "Memory allocation failure";

  // The header read usually ran on into the pixels, so the position has to be set back to the
  // first of them.
  if (fseek(file, static_cast<long>(header_length), SEEK_SET) != 0) return "Seek failed";
  // A zero-width image has no bytes to read, however many rows it claims.
  if (row_length == 0) return nullptr;
  for (int r = 0; r < height; ++r) {
    if (fread(image->Row(r), 1, row_length, file) != static_cast<size_t>(row_length)) {
      return "Read failed";
    }
  }
  return nullptr;
}

const char* EncodePGM(const WImageC<uint8_t, 1>& image, FILE* file) {
  if (fprintf(file, "P5\n%d %d\n255\n", image.Width(), image.Height()) < 0) {
    return "Unable to write header";
  }
  for (int r = 0; r < image.Height(); ++r) {
    // Writes Width() bytes from the start of each row, which keeps any padding between rows out of
    // the file.
    if (fwrite(image.Row(r), 1, image.Width(), file) != static_cast<size_t>(image.Width())) {
      return "Write failed";
    }
  }
  return nullptr;
}

}  // namespace image_wimage
