// JPEG compression into a std::string and decompression from memory, on top
// of libjpeg-turbo. This is the codec behind preview frames (planar 4:2:0),
// converted stereo photos and thumbnails; most callers go through WImageIO.
//
//   std::string jpeg;
//   JPEGMem::Compress(rgb, w, h, 3 * w, JPEGMem::FORMAT_RGB, 90, false, "", &jpeg);
//   int dw, dh;
//   uint8_t* pixels = JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 1, 3, &dw, &dh,
//                                         0, nullptr, nullptr);   // delete[] later
//
// Every library error (corrupt or truncated data, a marker that is too long)
// makes the call fail: false or null. Impossible arguments (null pointers,
// strides narrower than a row, component counts other than 1, 3 or 4) are
// programming errors and stop the process. All functions are reentrant.
#ifndef IMAGE_WIMAGE_PORTABLE_IO_JPEG_MEM_H_
#define IMAGE_WIMAGE_PORTABLE_IO_JPEG_MEM_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include <jpeglib.h>

class JPEGMem {
 public:
  // Layout of the source pixels; the low byte is the bytes per pixel.
  enum Format {
    FORMAT_GRAYSCALE = 0x001,  // luminance
    FORMAT_RGB = 0x003,        // R, G, B
    FORMAT_RGBA = 0x004,       // R, G, B, A (A is dropped)
    FORMAT_ABGR = 0x104,       // A, B, G, R (A is dropped)
  };

  // Writes a baseline (or, with `progressive`, progressive) JFIF file at
  // 300 dpi; colour input becomes YCbCr 4:2:0. A non-empty `xmp` packet is
  // written as an APP1 segment right after the JFIF header; packets longer
  // than 65504 bytes do not fit a segment and make the call fail.
  static bool Compress(const void* srcdata, int width, int height, int stride, Format format,
                       int quality, bool progressive, std::string xmp, std::string* output);

  // Encodes planar Y (width x height), U = Cb and V = Cr (half width, half
  // height, rounded down) as a 4:2:0 JPEG with optimised Huffman tables.
  static bool CompressYUV420(const uint8_t* ydata, int width, int height, int ystride,
                             const uint8_t* udata, const uint8_t* vdata, int uvstride,
                             int quality, std::string* output);

  // Decodes at 1/ratio scale (ratio 1, 2, 4 or 8) into `components` (1 = gray,
  // 3 = RGB, 4 = RGBA with alpha 255) interleaved samples, rows `stride` bytes
  // apart (0 = packed). CMYK and YCCK files are converted to RGB. Returns
  // `dstdata` when given (it must hold stride * height bytes), else a new
  // array the caller frees with delete[]; null on failure. A file whose rows
  // do not all decode is rejected; a caller's buffer then holds the rows that
  // did. `nwarn`, when given, receives the library's warning count.
  static uint8_t* Uncompress(const void* srcdata, int datasize, int ratio, int components,
                             int* width, int* height, int stride, int64_t* nwarn,
                             uint8_t* dstdata);

  // Reads the header: the size and component count Uncompress would give at
  // full scale with the file's own colour space (4 for CMYK).
  static bool GetImageSize(const void* srcdata, int datasize, int* width, int* height,
                           int* components);
};

// Makes `cinfo` write into `buffer` (bufsize bytes, owned by the caller and
// alive until compression ends), appending to *destination each time it
// fills. *destination is cleared when compression starts.
void JPEGMemDest(j_compress_ptr cinfo, JOCTET* buffer, int bufsize, std::string* destination);

// Makes `cinfo` read `size` bytes at `data` (not owned). Reading past the end
// suspends the decoder instead of inventing data.
void JPEGMemSrc(j_decompress_ptr cinfo, const void* data, unsigned long size);

// Error exit installed in every codec object made here: prints the library's
// message, destroys the codec object and jumps back to the return point kept
// in the object's client_data (a jmp_buf*).
void jpeg_catch_error(j_common_ptr cinfo);

#endif  // IMAGE_WIMAGE_PORTABLE_IO_JPEG_MEM_H_
