// Binary graymaps ("P5", 8-bit) read from and written to open files.
//
// The header is "P5", then width, height and maximum grey value as decimal
// numbers separated by whitespace (space, tab, LF, CR), then exactly one
// whitespace character and the pixel rows. "#" starts a comment that runs to
// the next LF or CR; comments may also split a number ("3#x\n4" reads 34).
// Sample values are kept as stored, whatever the maximum grey value.
// Written files carry the header "P5\n<width> <height>\n255\n".
#ifndef IMAGE_WIMAGE_PGM_IO_H_
#define IMAGE_WIMAGE_PGM_IO_H_

#include <cstdint>
#include <cstdio>

#include "image/wimage/wimage.h"

namespace image_wimage {

// Parses the NUL-terminated header text. Returns a pointer to the first
// pixel byte, or null (with the reason logged at ERROR).
const char* DecodePGMHeader(const char* header, int* width, int* height, int* max_value);

// Checks that width x height samples of `bytes_per_pixel` bytes fit in 2^31-2
// bytes and, after `header_length` bytes of header, within `total_length`.
// Stores the row length in bytes. Logs the reason at ERROR on failure.
bool ValidatePGMSizes(int width, int height, int bytes_per_pixel, int64_t header_length,
                      int64_t total_length, int* row_length);

// Reads a whole PGM file into `image`. Returns null on success, else a
// constant error text. The header must end within the first 4097 bytes.
const char* DecodePGM(FILE* file, WImageBufferC<uint8_t, 1>* image);

// Writes `image` as PGM. Returns null on success, else a constant error text.
const char* EncodePGM(const WImageC<uint8_t, 1>& image, FILE* file);

}  // namespace image_wimage

#endif  // IMAGE_WIMAGE_PGM_IO_H_
