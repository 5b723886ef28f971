/*
 * Compresses and decompresses JPEG images held in memory by driving libjpeg with its own source,
 * destination and error handlers. The JPEGMem methods check arguments, pack them into a plain job
 * struct and call a Run function, which sets the jump target, creates the codec and does the work.
 * Results travel back through the job, which lives in the caller's frame and so survives a jump.
 * Encoded bytes pass through a scratch buffer into the output string. A codec that is created is
 * destroyed on each return path, by the Run function, by StartReading or by the error exit.
 */
#include "image/wimage/portable_io/jpeg_mem.h"

#include <csetjmp>
#include <cstring>
#include <new>

#include <algorithm>

#include "glog/logging.h"
#include "image/codec/image_flags.h"

// libjpeg reports errors by calling error_exit, which must not return; ours
// longjmps back into the routine that drives the codec. A longjmp skips
// destructors, so the routines below that call setjmp hold only plain C
// objects, and every buffer they need comes from the codec's own pools
// (released by jpeg_destroy) or is owned by a caller frame outside them.

namespace {

// Upper limit for the scratch buffer; a longer stream is moved to the output string in several
// pieces.
constexpr int kMaxScratchBytes = 1 << 20;

// The 28-character XMP namespace URI and its terminating zero, which mark an
// APP1 segment as XMP.
constexpr char kXmpIdentifier[] = "http://ns.adobe.com/xap/1.0/";
constexpr unsigned kXmpIdentifierSize = sizeof(kXmpIdentifier);  // 29
// Counts the identifier as well, so the XMP text itself may have at most 65533 - 29 = 65504 bytes.
constexpr unsigned kMaxMarkerPayload = 65533;

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf return_point;
};

// Must run before the codec is created, because creation can already report errors. libjpeg keeps
// `err` and `client_data` while it clears the rest of the struct. `err` must live as long as the
// codec, since the codec holds pointers into it.
void InstallErrorExit(j_common_ptr cinfo, JpegErrorManager* err) {
  cinfo->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jpeg_catch_error;
  cinfo->client_data = &err->return_point;
}

// `pub` has to stay the first member: libjpeg knows only the jpeg_destination_mgr pointer, and the
// callbacks cast it back to this type.
struct MemDestMgr {
  jpeg_destination_mgr pub;
  JOCTET* buffer;
  int bufsize;
  int datacount;
  std::string* dest;
};

void MemInitDestination(j_compress_ptr cinfo) {
  MemDestMgr* dest = reinterpret_cast<MemDestMgr*>(cinfo->dest);
  VLOG(1) << "Initializing buffer=" << dest->bufsize << " bytes";
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->bufsize;
  dest->datacount = 0;
  // Whatever the string held is dropped when compression starts, so output replaces and does not
  // append.
  dest->dest->clear();
}

boolean MemEmptyOutputBuffer(j_compress_ptr cinfo) {
  MemDestMgr* dest = reinterpret_cast<MemDestMgr*>(cinfo->dest);
  VLOG(1) << "Writing " << dest->bufsize << " bytes";
  // libjpeg calls this when the buffer is full and expects the whole of it to be written, whatever
  // free_in_buffer says at that moment. Hence the full bufsize and the reset of both fields.
  dest->dest->append(reinterpret_cast<const char*>(dest->buffer), dest->bufsize);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->bufsize;
  return TRUE;
}

void MemTermDestination(j_compress_ptr cinfo) {
  MemDestMgr* dest = reinterpret_cast<MemDestMgr*>(cinfo->dest);
  // The last piece is usually partial: with a buffer of 1000 bytes and 300 still free, 700 are
  // appended.
  dest->datacount = dest->bufsize - static_cast<int>(dest->pub.free_in_buffer);
  VLOG(1) << "Writing " << dest->datacount << " bytes";
  dest->dest->append(reinterpret_cast<const char*>(dest->buffer), dest->datacount);
  VLOG(1) << "Total size= " << dest->dest->size();
}

// As in MemDestMgr, `pub` must come first for the casts in the callbacks. The data is referenced,
// not copied, and must outlive the codec.
struct MemSourceMgr {
  jpeg_source_mgr pub;
  const JOCTET* data;
  unsigned long datasize;
};

void MemInitSource(j_decompress_ptr cinfo) {
  MemSourceMgr* src = reinterpret_cast<MemSourceMgr*>(cinfo->src);
  src->pub.next_input_byte = src->data;
  src->pub.bytes_in_buffer = src->datasize;
}

// All data was handed over at once: asking for more means it has ended.
// Suspending (rather than inventing an end marker) makes the decoder stop
// where the data stops, so a cut file is seen as cut.
boolean MemFillInputBuffer(j_decompress_ptr) { return FALSE; }

void MemSkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  // A segment length in the file may point past the end of the data. Without the limit,
  // bytes_in_buffer, which is unsigned, would wrap round to a huge value. A skip that is cut short
  // leaves 0 bytes, so the next read suspends.
  const size_t skip = std::min(static_cast<size_t>(num_bytes), src->bytes_in_buffer);
  src->next_input_byte += skip;
  src->bytes_in_buffer -= skip;
}

void MemTermSource(j_decompress_ptr) {}

// ---------------------------------------------------------------------------
// Routines under the error exit.

struct CompressJob {
  const uint8_t* src;
  int width;
  int height;
  int stride;
  JPEGMem::Format format;
  int quality;
  bool progressive;
  const char* xmp;
  size_t xmp_size;
  std::string* output;
};

bool RunCompress(const CompressJob& job) {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  InstallErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), &err);
  // setjmp returns 0 when first called and 1 when the error exit jumps back here.
  if (setjmp(err.return_point)) return false;  // the codec is already destroyed

  jpeg_create_compress(&cinfo);
  // The low byte of a Format value is its number of bytes per pixel.
  const int bpp = job.format & 0xFF;
  // The product is formed in 64 bits and capped before it is narrowed to int. A 100 x 100 RGB
  // image gets 30000 bytes, a 1000 x 1000 one gets the 1048576 of the cap.
  const int bufsize = static_cast<int>(
      std::min<int64_t>(int64_t{job.width} * job.height * bpp, kMaxScratchBytes));
  JOCTET* buffer = static_cast<JOCTET*>((*cinfo.mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, bufsize));
  JPEGMemDest(&cinfo, buffer, bufsize, job.output);

  cinfo.image_width = job.width;
  cinfo.image_height = job.height;
  // libjpeg-turbo reads RGBA and ABGR pixels directly, so no row is copied.
  switch (job.format) {
    case JPEGMem::FORMAT_GRAYSCALE:
      cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
    case JPEGMem::FORMAT_RGB:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
    case JPEGMem::FORMAT_RGBA:
      cinfo.input_components = 4;
      // The fourth byte of each pixel is skipped, so alpha has no influence on the result.
      cinfo.in_color_space = JCS_EXT_RGBX;
      break;
    case JPEGMem::FORMAT_ABGR:
      cinfo.input_components = 4;
      // Here the unused byte comes first, followed by blue, green and red.
      cinfo.in_color_space = JCS_EXT_XBGR;
      break;
  }
  // Needs in_color_space to be set already, and resets the other parameters, so density, quality
  // and progression have to follow it.
  jpeg_set_defaults(&cinfo);
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = 300;
  cinfo.Y_density = 300;
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  if (job.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);

  // Application markers can only be written after jpeg_start_compress and before the first
  // scanline.
  if (job.xmp_size > 0) {
    // Computed as size_t and clamped to 65534 before the cast to unsigned, so that a huge XMP
    // string cannot wrap to a small, acceptable length. 65534 is one above the limit and triggers
    // the library's error exit.
    const size_t total = kXmpIdentifierSize + job.xmp_size;
    // Anything longer than a marker can hold is refused by the library.
    jpeg_write_m_header(&cinfo, JPEG_APP0 + 1,
                        total > kMaxMarkerPayload + 1 ? kMaxMarkerPayload + 1
                                                      : static_cast<unsigned>(total));
    // Includes the terminating zero, which separates the identifier from the XMP text.
    for (unsigned i = 0; i < kXmpIdentifierSize; ++i) jpeg_write_m_byte(&cinfo, kXmpIdentifier[i]);
    for (size_t i = 0; i < job.xmp_size; ++i) jpeg_write_m_byte(&cinfo, job.xmp[i]);
  }

  while (cinfo.next_scanline < cinfo.image_height) {
    // The offset is formed in 64 bits, as stride times row can exceed an int. The cast only
    // satisfies the library's type; compression reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(job.src + int64_t{job.stride} * cinfo.next_scanline);
    // The destination never suspends, because MemEmptyOutputBuffer returns TRUE, so one row in
    // means one row taken.
    CHECK(jpeg_write_scanlines(&cinfo, &row, 1) == 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Three separate planes, with the two chroma planes at half size in both directions and sharing
// one stride.
struct CompressYUVJob {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int width;
  int height;
  int ystride;
  int uvstride;
  int quality;
  std::string* output;
};

// Copies `count` bytes into `row` and repeats the last one to `row_size`.
inline void FillStagingRow(JSAMPROW row, const uint8_t* src, int count, int row_size) {
  // Needs 1 <= count <= row_size, as row[count - 1] is read. Repeating the edge sample avoids an
  // artificial step at the border of the last block.
  std::memcpy(row, src, count);
  std::memset(row + count, row[count - 1], row_size - count);
}

bool RunCompressYUV420(const CompressYUVJob& job) {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  InstallErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), &err);
  if (setjmp(err.return_point)) return false;

  jpeg_create_compress(&cinfo);
  const int bufsize = static_cast<int>(
      std::min<int64_t>(int64_t{job.width} * job.height * 3, kMaxScratchBytes));
  JOCTET* buffer = static_cast<JOCTET*>((*cinfo.mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, bufsize));
  JPEGMemDest(&cinfo, buffer, bufsize, job.output);

  cinfo.image_width = job.width;
  cinfo.image_height = job.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  // Luma is sampled at twice the chroma rate in both directions, which is the 4:2:0 layout the
  // planes already have.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  // The planes are handed over as they are, so the library does no colour conversion or
  // downsampling. In exchange the caller must deliver complete blocks, which is what the staging
  // rows are for.
  cinfo.raw_data_in = TRUE;
  cinfo.optimize_coding = TRUE;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);

  // Row lengths are rounded up to whole 8-sample blocks, and the block counts are known only after
  // jpeg_start_compress. For a width of 17, luma needs 3 blocks or 24 samples, and chroma 2 blocks
  // or 16.
  const int luma_row = static_cast<int>(cinfo.comp_info[0].width_in_blocks) * DCTSIZE;
  const int chroma_row = static_cast<int>(cinfo.comp_info[1].width_in_blocks) * DCTSIZE;
  j_common_ptr common = reinterpret_cast<j_common_ptr>(&cinfo);
  // Pool memory, so the error exit frees it along with the codec. One batch is 16 luma rows and 8
  // rows of each chroma plane.
  JSAMPARRAY ystage = (*cinfo.mem->alloc_sarray)(common, JPOOL_IMAGE, luma_row, 2 * DCTSIZE);
  JSAMPARRAY ustage = (*cinfo.mem->alloc_sarray)(common, JPOOL_IMAGE, chroma_row, DCTSIZE);
  JSAMPARRAY vstage = (*cinfo.mem->alloc_sarray)(common, JPOOL_IMAGE, chroma_row, DCTSIZE);
  JSAMPARRAY planes[3] = {ystage, ustage, vstage};

  // A one-pixel-wide or one-row frame still has one chroma sample per line.
  const int chroma_width = std::max(1, job.width / 2);
  const int last_chroma_row = std::max(0, job.height / 2 - 1);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int n = static_cast<int>(cinfo.next_scanline);
    for (int i = 0; i < 2 * DCTSIZE; ++i) {
      // Rows below the picture repeat its last row. With height 20, the second batch starts at n =
      // 16, takes rows 16 to 19 and then row 19 twelve more times.
      const int r = std::min(n + i, job.height - 1);
      FillStagingRow(ystage[i], job.y + int64_t{r} * job.ystride, job.width, luma_row);
    }
    for (int i = 0; i < DCTSIZE; ++i) {
      // For the same batch, n / 2 = 8 and last_chroma_row = 9, so row 8 is followed by row 9 seven
      // times.
      const int r = std::min(n / 2 + i, last_chroma_row);
      FillStagingRow(ustage[i], job.u + int64_t{r} * job.uvstride, chroma_width, chroma_row);
      FillStagingRow(vstage[i], job.v + int64_t{r} * job.uvstride, chroma_width, chroma_row);
    }
    // Raw data is accepted only in full batches of 16 lines. next_scanline advances by 16 even
    // past the image height, which ends the loop.
    CHECK(jpeg_write_raw_data(&cinfo, planes, 2 * 8) == 2 * 8);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Inputs first, then results that RunUncompress fills in as it goes. Because the struct sits
// outside the function that calls setjmp, values stored before an error can still be read after
// it.
struct UncompressJob {
  const void* src;
  int size;
  int ratio;
  int components;
  int stride;
  uint8_t* dstdata;  // caller's buffer, or null
  // Results.
  uint8_t* owned;  // array allocated here; freed by the caller frame on failure
  uint8_t* pixels;
  int width;
  int height;
  int64_t warnings;
};

// Creates the decompressor over the data and reads the header; false (with
// the codec destroyed) when the data ends inside it. Called under the
// caller's error exit.
bool StartReading(jpeg_decompress_struct* cinfo, const void* src, int size) {
  jpeg_create_decompress(cinfo);
  JPEGMemSrc(cinfo, src, static_cast<unsigned long>(size));
  // The source never supplies more data, so a header that is cut short makes the library report
  // suspension here and not an error.
  if (jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK) return true;
  LOG(ERROR) << "Premature end of JPEG data inside the header";
  jpeg_destroy_decompress(cinfo);
  return false;
}

// Uses the full size from the header, not the reduced one, so asking for a smaller output does not
// get a picture under the limit.
bool TooLarge(const jpeg_decompress_struct& cinfo) {
  const int64_t pixels = int64_t{cinfo.image_width} * cinfo.image_height;
  if (pixels <= FLAGS_maximum_image_size) return false;
  LOG(ERROR) << "JPEG image of " << cinfo.image_width << "x" << cinfo.image_height
             << " exceeds the maximum image size of " << FLAGS_maximum_image_size << " pixels";
  return true;
}

bool RunUncompress(UncompressJob* job) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  InstallErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), &err);
  if (setjmp(err.return_point)) return false;

  if (!StartReading(&cinfo, job->src, job->size)) return false;
  if (TooLarge(cinfo)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  // libjpeg can turn YCCK into CMYK but neither of them into RGB, so such files are decoded to
  // CMYK and converted row by row below.
  const bool cmyk = job->components != 1 &&
                    (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK);
  if (job->components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else {
    cinfo.out_color_space = job->components == 3 ? JCS_RGB : JCS_EXT_RGBX;
  }
  cinfo.do_fancy_upsampling = TRUE;
  cinfo.scale_num = 1;
  // Output sizes are rounded up: a width of 17 with ratio 8 gives 3 pixels.
  cinfo.scale_denom = job->ratio;
  if (!jpeg_start_decompress(&cinfo)) {
    // A multi-scan file is read whole here; running out means it was cut.
    LOG(ERROR) << "Premature end of JPEG data. Stopped at line 0/" << cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The row sizes and the conversion below rest on this number of bytes per decoded pixel.
  CHECK_EQ(cinfo.output_components, cmyk ? 4 : (job->components == 1 ? 1 : job->components));

  const int64_t min_stride = int64_t{job->components} * cinfo.output_width;
  // A stride of 0 asks for rows without padding. 300 output pixels with 3 components then give 900
  // bytes per row; a smaller non-zero stride is fatal.
  const int64_t stride = job->stride == 0 ? min_stride : job->stride;
  if (stride < min_stride) {
    LOG(FATAL) << "Incompatible stride: " << stride << " < " << min_stride;
  }
  job->width = static_cast<int>(cinfo.output_width);
  job->height = static_cast<int>(cinfo.output_height);
  // A caller's buffer must have room for stride times output height bytes; its size is not passed
  // in and cannot be checked here.
  uint8_t* dest = job->dstdata;
  if (dest == nullptr) {
    dest = new (std::nothrow) uint8_t[static_cast<size_t>(stride * cinfo.output_height)];
    if (dest == nullptr) {
      LOG(ERROR) << "Out of memory for a " << job->width << "x" << job->height << " JPEG image";
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    // Recorded at once: if a later library call jumps out, this pointer is the only way for
    // Uncompress to free the array.
    job->owned = dest;
  }

  JSAMPROW cmyk_row = nullptr;
  if (cmyk) {
    // CMYK rows have 4 bytes per pixel even when the output has 3, so they cannot be decoded
    // straight into the destination.
    cmyk_row = static_cast<JSAMPROW>((*cinfo.mem->alloc_large)(
        reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, size_t{4} * cinfo.output_width));
  }
  // Adobe writes CMYK inverted (0 = full ink).
  const bool inverted = cinfo.saw_Adobe_marker;
  bool complete = true;
  uint8_t* row = dest;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW target = cmyk ? cmyk_row : row;
    // A result of 0 means the source has run dry in the middle of the picture. Rows already
    // written stay in the buffer, but the call as a whole fails.
    if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) {
      complete = false;
      LOG(ERROR) << "Premature end of JPEG data. Stopped at line " << cinfo.output_scanline << "/"
                 << cinfo.output_height;
      break;
    }
    if (cmyk) {
      const int out_bpp = job->components;
      const uint8_t* in = cmyk_row;
      uint8_t* out = row;
      for (JDIMENSION x = 0; x < cinfo.output_width; ++x, in += 4, out += out_bpp) {
        const int c = in[0], m = in[1], y = in[2], k = in[3];
        if (inverted) {
          // An inverted sample is the light left over, so colour and black multiply directly: c =
          // 200 and k = 128 give 25600 / 255 = 100. In the plain form the same colour is c = 55
          // and k = 127, which the other branch turns into 200 and 128 before multiplying.
          out[0] = static_cast<uint8_t>(c * k / 255);
          out[1] = static_cast<uint8_t>(m * k / 255);
          out[2] = static_cast<uint8_t>(y * k / 255);
        } else {
          out[0] = static_cast<uint8_t>((255 - c) * (255 - k) / 255);
          out[1] = static_cast<uint8_t>((255 - m) * (255 - k) / 255);
          out[2] = static_cast<uint8_t>((255 - y) * (255 - k) / 255);
        }
        // CMYK has no alpha, so the fourth byte is set to opaque.
        if (out_bpp == 4) out[3] = 255;
      }
    }
    row += stride;
  }
  // Read before the codec is torn down and stored for cut pictures too. After a jump through the
  // error exit the count stays 0.
  job->warnings = cinfo.err->num_warnings;
  if (complete) {
    // The return value is not used: once all rows are out, missing data after them does not fail
    // the decode.
    jpeg_finish_decompress(&cinfo);
  } else {
    jpeg_abort_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  if (!complete) return false;
  job->pixels = dest;
  return true;
}

struct HeaderJob {
  const void* src;
  int size;
  int width;
  int height;
  int components;
};

// Follows the same pattern as RunUncompress but stops after the header, and applies no limit on
// the picture size.
bool RunGetImageSize(HeaderJob* job) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  InstallErrorExit(reinterpret_cast<j_common_ptr>(&cinfo), &err);
  if (setjmp(err.return_point)) return false;

  if (!StartReading(&cinfo, job->src, job->size)) return false;
  // The output geometry with the file's default settings, without decoding
  // any scan.
  jpeg_calc_output_dimensions(&cinfo);
  job->width = static_cast<int>(cinfo.output_width);
  job->height = static_cast<int>(cinfo.output_height);
  // Channels the decoder would produce by default, which for a colour file stored as YCbCr is 3
  // for RGB.
  job->components = cinfo.output_components;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

// Serves compression and decompression alike. client_data must point to a jmp_buf whose setjmp
// caller is still running. The codec is destroyed before the jump, so the code that is jumped to
// must not touch it again.
void jpeg_catch_error(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  jmp_buf* return_point = static_cast<jmp_buf*>(cinfo->client_data);
  jpeg_destroy(cinfo);
  longjmp(*return_point, 1);
}

void JPEGMemDest(j_compress_ptr cinfo, JOCTET* buffer, int bufsize, std::string* destination) {
  // The manager comes from the permanent pool and is reused if the codec already has one. An
  // existing manager must therefore be one set up by this function, since it is treated as a
  // MemDestMgr.
  if (cinfo->dest == nullptr) {
    cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemDestMgr)));
  }
  MemDestMgr* dest = reinterpret_cast<MemDestMgr*>(cinfo->dest);
  dest->buffer = buffer;
  dest->bufsize = bufsize;
  dest->datacount = 0;
  dest->dest = destination;
  dest->pub.init_destination = MemInitDestination;
  dest->pub.empty_output_buffer = MemEmptyOutputBuffer;
  dest->pub.term_destination = MemTermDestination;
}

void JPEGMemSrc(j_decompress_ptr cinfo, const void* data, unsigned long size) {
  MemSourceMgr* src = static_cast<MemSourceMgr*>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemSourceMgr)));
  cinfo->src = &src->pub;
  src->pub.init_source = MemInitSource;
  src->pub.fill_input_buffer = MemFillInputBuffer;
  src->pub.skip_input_data = MemSkipInputData;
  // The library's standard recovery for damaged restart markers.
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = MemTermSource;
  // Left empty on purpose: MemInitSource fills in the position when the library begins to read the
  // header.
  src->pub.next_input_byte = nullptr;
  src->pub.bytes_in_buffer = 0;
  src->data = static_cast<const JOCTET*>(data);
  src->datasize = size;
}

bool JPEGMem::Compress(const void* srcdata, int width, int height, int stride, Format format,
                       int quality, bool progressive, std::string xmp, std::string* output) {
  const int bpp = format & 0xFF;
  // Compared in 64 bits so that a large width cannot overflow. For RGB, a width of 100 needs a
  // stride of at least 300.
  if (int64_t{stride} < int64_t{width} * bpp) LOG(FATAL) << "Incompatible input stride";
  CHECK(srcdata);
  CHECK(output);
  if (format != FORMAT_GRAYSCALE && format != FORMAT_RGB && format != FORMAT_RGBA &&
      format != FORMAT_ABGR) {
    LOG(FATAL) << " Invalid components value " << bpp;
  }
  if (width <= 0 || height <= 0) {
    LOG(ERROR) << "Cannot compress an empty image of " << width << "x" << height;
    return false;
  }
  const CompressJob job{static_cast<const uint8_t*>(srcdata), width, height, stride, format,
                        quality, progressive, xmp.data(), xmp.size(), output};
  if (RunCompress(job)) return true;
  // Pieces of an unfinished stream may already have been appended, so a failure leaves an empty
  // string.
  output->clear();
  return false;
}

bool JPEGMem::CompressYUV420(const uint8_t* ydata, int width, int height, int ystride,
                             const uint8_t* udata, const uint8_t* vdata, int uvstride,
                             int quality, std::string* output) {
  // A missing plane or output is a programming error and fatal, while an empty size is reported by
  // the return value.
  CHECK(ydata != nullptr);
  CHECK(udata != nullptr);
  CHECK(vdata != nullptr);
  CHECK(output != nullptr);
  if (width <= 0 || height <= 0) {
    LOG(ERROR) << "Cannot compress an empty image of " << width << "x" << height;
    return false;
  }
  const CompressYUVJob job{ydata, udata, vdata, width, height, ystride, uvstride, quality, output};
  if (RunCompressYUV420(job)) return true;
  output->clear();
  return false;
}

uint8_t* JPEGMem::Uncompress(const void* srcdata, int datasize, int ratio, int components,
                             int* width, int* height, int stride, int64_t* nwarn,
                             uint8_t* dstdata) {
  CHECK(width != nullptr);
  CHECK(height != nullptr);
  *width = 0;
  *height = 0;
  if (nwarn != nullptr) *nwarn = 0;
  // The accepted ratios are the reductions 1, 1/2, 1/4 and 1/8. Other ratios and empty data give
  // null without a log line, with the sizes already set to 0.
  if ((ratio != 1 && ratio != 2 && ratio != 4 && ratio != 8) || srcdata == nullptr ||
      datasize <= 0) {
    return nullptr;
  }
  if (components != 1 && components != 3 && components != 4) {
    LOG(FATAL) << " Invalid components value " << components;
  }
  UncompressJob job{srcdata, datasize, ratio, components, stride, dstdata,
                    nullptr, nullptr, 0, 0, 0};
  // Width and height are copied out even on failure. A picture cut in the middle therefore reports
  // its size together with a null result.
  const bool ok = RunUncompress(&job);
  *width = job.width;
  *height = job.height;
  if (nwarn != nullptr) *nwarn = job.warnings;
  if (!ok) {
    // `owned` is null when the caller supplied the buffer, so only an array allocated here is
    // freed and the caller's memory is left alone.
    delete[] job.owned;
    return nullptr;
  }
  // Either dstdata or a new array, which the caller must release with delete[].
  return job.pixels;
}

bool JPEGMem::GetImageSize(const void* srcdata, int datasize, int* width, int* height,
                           int* components) {
  if (width == nullptr || height == nullptr || components == nullptr) {
    LOG(ERROR) << "&width, &height, &components not all input!";
    return false;
  }
  *width = 0;
  *height = 0;
  *components = 0;
  // The outputs are zeroed before this point, so each later failure leaves zeros and not old
  // values.
  if (srcdata == nullptr || datasize <= 0) return false;
  HeaderJob job{srcdata, datasize, 0, 0, 0};
  if (!RunGetImageSize(&job)) return false;
  *width = job.width;
  *height = job.height;
  *components = job.components;
  return true;
}
