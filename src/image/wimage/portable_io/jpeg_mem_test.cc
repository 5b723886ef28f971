/*
 * Tests the JPEG codec by encoding synthetic pictures in memory and looking at the result from two
 * sides. Structural tests walk the marker segments of the encoded bytes and check header fields,
 * while round-trip tests decode the bytes again and compare pixels by signal-to-noise ratio or
 * within a tolerance, since JPEG is lossy. CMYK input is built with libjpeg directly because the
 * class has no CMYK source format. The remaining tests feed cut, corrupted, empty or oversized
 * input and expect a clean false or null. Tests that change a global flag save the old value first
 * and put it back at the end.
 */
#include "image/wimage/portable_io/jpeg_mem.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image/codec/image_flags.h"
#include "base/testing/log_capture.h"

namespace {

using testing_util::LogCapture;

// A smooth picture with some detail, `channels` interleaved samples per pixel.
std::vector<uint8_t> MakePicture(int width, int height, int channels) {
  // The leading size_t makes the whole product 64-bit on 64-bit platforms, so large pictures do
  // not overflow int.
  std::vector<uint8_t> pixels(size_t{1} * width * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The two waves add at most 110 to either side of 128, so samples stay between 18 and 238
        // and are never 0; the sample at the origin of channel 0 is 128 + 0 + 20 = 148. The
        // frequency depends on c, so channels differ and a swapped channel order shows up as a
        // large error.
        const double v = 128 + 90 * std::sin(0.07 * x * (c + 1) + 0.05 * y) +
                         20 * std::cos(0.3 * (x + 2 * y + 5 * c));
        pixels[(size_t{1} * y * width + x) * channels + c] =
            static_cast<uint8_t>(std::max(0.0, std::min(255.0, v)));
      }
    }
  }
  return pixels;
}

// Peak signal-to-noise ratio in decibels over n samples; higher is closer. A mean squared error of
// 1 gives about 48 dB, and 30 dB corresponds to a mean squared error of about 65.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
  // Identical input would divide by zero below, so it gets a fixed high score instead.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / n));
}

// One marker segment: `marker` is the second marker byte (0xE0 for FF E0), and `payload` leaves
// out both the marker and the two length bytes.
struct Segment {
  int marker;
  std::string payload;
};

// The marker segments before the first scan.
std::vector<Segment> HeaderSegments(const std::string& jpeg) {
  std::vector<Segment> out;
  // Skips the two-byte start-of-image marker, which has no length field. The walk trusts the
  // lengths it reads, so it expects a well-formed file.
  size_t p = 2;
  while (p + 4 <= jpeg.size()) {
    const int marker = static_cast<uint8_t>(jpeg[p + 1]);
    // The big-endian length counts its own two bytes but not the marker. With length 16 the
    // payload is 14 bytes and the next marker starts 18 bytes further on. The casts stop a signed
    // char from being sign-extended.
    const size_t length = (static_cast<uint8_t>(jpeg[p + 2]) << 8) | static_cast<uint8_t>(jpeg[p + 3]);
    out.push_back({marker, jpeg.substr(p + 4, length - 2)});
    // Entropy-coded data without a length follows the SOS segment, so the walk cannot go on. SOS
    // itself is already in the list, which the cut-file test needs to find the start of the scan.
    if (marker == 0xDA) break;
    p += 2 + length;
  }
  return out;
}

int CountMarker(const std::vector<Segment>& segments, int marker) {
  int n = 0;
  for (const Segment& s : segments) n += s.marker == marker;
  return n;
}

// Returns the first match, or null when there is none. The pointer refers into `segments`, so that
// vector must outlive its use.
const Segment* FindMarker(const std::vector<Segment>& segments, int marker) {
  for (const Segment& s : segments) {
    if (s.marker == marker) return &s;
  }
  return nullptr;
}

std::string CompressRGB(const std::vector<uint8_t>& rgb, int width, int height, int quality,
                        const std::string& xmp = "") {
  std::string jpeg;
  // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
  // caller still gets whatever string was left.
  EXPECT_TRUE(JPEGMem::Compress(rgb.data(), width, height, width * 3, JPEGMem::FORMAT_RGB,
                                quality, false, xmp, &jpeg));
  return jpeg;
}

// Owns an array from Uncompress and releases it with delete[], as that function requires. It must
// not be given a buffer that the caller supplied.
struct Decoded {
  std::unique_ptr<uint8_t[]> pixels;
  int width = 0;
  int height = 0;
};

Decoded Decode(const std::string& jpeg, int ratio, int components) {
  Decoded d;
  // Stride 0 asks for packed rows and the null destination makes Uncompress allocate, so the
  // result can be handed to the unique_ptr. A failed decode leaves `pixels` null.
  d.pixels.reset(JPEGMem::Uncompress(jpeg.data(), static_cast<int>(jpeg.size()), ratio,
                                     components, &d.width, &d.height, 0, nullptr, nullptr));
  return d;
}

TEST(JPEGMemTest, WritesBaseline420JfifAt300DpiWithXmp) {
  const std::vector<uint8_t> rgba = MakePicture(2, 2, 4);
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  std::string jpeg;
  ASSERT_TRUE(JPEGMem::Compress(rgba.data(), 2, 2, 8, JPEGMem::FORMAT_RGBA, 90, false, xmp, &jpeg));
  const std::vector<Segment> segments = HeaderSegments(jpeg);

  ASSERT_EQ(CountMarker(segments, 0xE0), 1);
  const std::string& jfif = FindMarker(segments, 0xE0)->payload;
  // Bytes up to index 11 are read below: five for the identifier, two for the version, one for the
  // density unit, then two each for the horizontal and vertical density.
  ASSERT_GE(jfif.size(), 12u);
  // The explicit length keeps the terminating zero, which is part of the identifier. The plain
  // literal would stop before it.
  EXPECT_EQ(jfif.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(jfif[7], 1);  // dots per inch
  EXPECT_EQ(((uint8_t)jfif[8] << 8) | (uint8_t)jfif[9], 300);
  EXPECT_EQ(((uint8_t)jfif[10] << 8) | (uint8_t)jfif[11], 300);

  ASSERT_EQ(CountMarker(segments, 0xE1), 1);
  // The packet is preceded by a 29-byte identifier: 28 characters and a terminating zero.
  EXPECT_EQ(FindMarker(segments, 0xE1)->payload,
            std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
  // APP1 right after the JFIF header.
  EXPECT_EQ(segments[0].marker, 0xE0);
  EXPECT_EQ(segments[1].marker, 0xE1);

  // Baseline frame, luma sampled 2x2 and both chroma components 1x1.
  ASSERT_EQ(CountMarker(segments, 0xC0), 1);
  // The frame payload holds precision (1 byte), height (2), width (2) and the component count at
  // index 5. Three bytes per component follow, the middle one packing horizontal and vertical
  // sampling into its two nibbles, hence indexes 7, 10 and 13.
  const std::string& sof = FindMarker(segments, 0xC0)->payload;
  ASSERT_EQ(sof[5], 3);
  EXPECT_EQ(static_cast<uint8_t>(sof[7]), 0x22);
  EXPECT_EQ(static_cast<uint8_t>(sof[10]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(sof[13]), 0x11);
}

// A zero width or height is an ordinary failure, unlike null pointers or too narrow strides, which
// stop the process. The pointers here are therefore real and each stride is exactly one row wide.
TEST(JPEGMemTest, EmptyPicturesAreRefused) {
  const uint8_t pixel[4] = {};
  std::string jpeg;
  EXPECT_FALSE(JPEGMem::Compress(pixel, 0, 0, 0, JPEGMem::FORMAT_RGB, 90, false, "", &jpeg));
  EXPECT_FALSE(JPEGMem::Compress(pixel, 1, 0, 3, JPEGMem::FORMAT_RGB, 90, false, "", &jpeg));
  EXPECT_FALSE(JPEGMem::CompressYUV420(pixel, 0, 4, 0, pixel, pixel, 0, 90, &jpeg));
}

TEST(JPEGMemTest, NoXmpMeansNoApp1) {
  const std::vector<uint8_t> rgb = MakePicture(16, 16, 3);
  EXPECT_EQ(CountMarker(HeaderSegments(CompressRGB(rgb, 16, 16, 80)), 0xE1), 0);
}

// exiftool is an independent reader of the file structure.
TEST(JPEGMemTest, ExiftoolSeesBaseline420At300DpiAndXmp) {
  if (system("command -v exiftool > /dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool missing";
  const std::vector<uint8_t> rgb = MakePicture(64, 32, 3);
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" GPano:ProjectionType="
      "\"equirectangular\"/></rdf:RDF></x:xmpmeta>";
  const std::string jpeg = CompressRGB(rgb, 64, 32, 90, xmp);
  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/jpeg_mem_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
  close(fd);
  const std::string command =
      std::string("exiftool -S -EncodingProcess -YCbCrSubSampling -XResolution -YResolution "
                  "-ResolutionUnit -JFIFVersion -XMP-GPano:ProjectionType ") +
      path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  pclose(pipe);
  unlink(path);
  EXPECT_THAT(out, testing::HasSubstr("EncodingProcess: Baseline DCT, Huffman coding"));
  EXPECT_THAT(out, testing::HasSubstr("YCbCrSubSampling: YCbCr4:2:0 (2 2)"));
  EXPECT_THAT(out, testing::HasSubstr("XResolution: 300"));
  EXPECT_THAT(out, testing::HasSubstr("YResolution: 300"));
  EXPECT_THAT(out, testing::HasSubstr("ResolutionUnit: inches"));
  EXPECT_THAT(out, testing::HasSubstr("JFIFVersion: 1.01"));
  EXPECT_THAT(out, testing::HasSubstr("ProjectionType: equirectangular"));
}

TEST(JPEGMemTest, XmpLongerThanOneSegmentFails) {
  const std::vector<uint8_t> rgb = MakePicture(8, 8, 3);
  // Filled beforehand so that the check after the failed call proves the output was cleared and
  // not merely left alone.
  std::string jpeg = "untouched";
  EXPECT_FALSE(JPEGMem::Compress(rgb.data(), 8, 8, 24, JPEGMem::FORMAT_RGB, 90, false,
                                 std::string(65505, 'x'), &jpeg));
  EXPECT_TRUE(jpeg.empty());
  // The largest packet that fits: a segment length is at most 65535, minus 2 for the length field
  // and 29 for the identifier leaves 65504. The payload is then 65504 + 29 = 65533 bytes.
  ASSERT_TRUE(JPEGMem::Compress(rgb.data(), 8, 8, 24, JPEGMem::FORMAT_RGB, 90, false,
                                std::string(65504, 'x'), &jpeg));
  EXPECT_EQ(FindMarker(HeaderSegments(jpeg), 0xE1)->payload.size(), 65533u);
}

// Every source layout decodes back to the same RGB picture.
TEST(JPEGMemTest, EverySourceFormatRoundTrips) {
  const int w = 64, h = 48;
  const std::vector<uint8_t> rgb = MakePicture(w, h, 3);
  struct Case {
    JPEGMem::Format format;
    int bpp;
  };
  for (const Case& c : {Case{JPEGMem::FORMAT_RGB, 3}, Case{JPEGMem::FORMAT_RGBA, 4},
                        Case{JPEGMem::FORMAT_ABGR, 4}}) {
    SCOPED_TRACE(c.format);
    // Rows padded by 5 bytes to exercise the stride.
    const int stride = w * c.bpp + 5;
    // The padding keeps the value 0xEE, which differs from the picture, so an encoder that ignored
    // the stride would read it as pixels and drift by 5 bytes per row.
    std::vector<uint8_t> src(size_t{1} * stride * h, 0xEE);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &rgb[(y * w + x) * 3];
        uint8_t* q = &src[y * stride + x * c.bpp];
        if (c.format == JPEGMem::FORMAT_ABGR) {
          // Alpha comes first and the colours are reversed, so blue (p[2]) lands in q[1]. The
          // alpha values 7 here and 9 below are far from opaque, so mistaking alpha for a colour
          // would spoil the comparison.
          q[0] = 7, q[1] = p[2], q[2] = p[1], q[3] = p[0];
        } else {
          for (int k = 0; k < 3; ++k) q[k] = p[k];
          if (c.bpp == 4) q[3] = 9;
        }
      }
    }
    std::string jpeg;
    ASSERT_TRUE(JPEGMem::Compress(src.data(), w, h, stride, c.format, 95, false, "", &jpeg));
    Decoded d = Decode(jpeg, 1, 3);
    ASSERT_NE(d.pixels, nullptr);
    ASSERT_EQ(d.width, w);
    ASSERT_EQ(d.height, h);
    EXPECT_GT(Psnr(d.pixels.get(), rgb.data(), rgb.size()), 30.0);
  }
}

TEST(JPEGMemTest, GrayscaleRoundTripsAsOneComponent) {
  const std::vector<uint8_t> gray = MakePicture(40, 30, 1);
  std::string jpeg;
  ASSERT_TRUE(JPEGMem::Compress(gray.data(), 40, 30, 40, JPEGMem::FORMAT_GRAYSCALE, 90, false, "",
                                &jpeg));
  int w, h, comps;
  ASSERT_TRUE(JPEGMem::GetImageSize(jpeg.data(), jpeg.size(), &w, &h, &comps));
  EXPECT_EQ(comps, 1);
  Decoded d = Decode(jpeg, 1, 1);
  ASSERT_NE(d.pixels, nullptr);
  // A gray file has no subsampled chroma to lose detail in, so it can meet a higher bar than the
  // 30 dB used for colour.
  EXPECT_GT(Psnr(d.pixels.get(), gray.data(), gray.size()), 35.0);
}

TEST(JPEGMemTest, ProgressiveFileDecodes) {
  const std::vector<uint8_t> rgb = MakePicture(50, 40, 3);
  std::string jpeg;
  ASSERT_TRUE(JPEGMem::Compress(rgb.data(), 50, 40, 150, JPEGMem::FORMAT_RGB, 90, true, "", &jpeg));
  // 0xC2 marks a progressive frame, where baseline files have 0xC0.
  EXPECT_EQ(CountMarker(HeaderSegments(jpeg), 0xC2), 1);
  Decoded d = Decode(jpeg, 1, 3);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_GT(Psnr(d.pixels.get(), rgb.data(), rgb.size()), 30.0);
}

TEST(JPEGMemTest, ScratchBufferIsCappedAtOneMebibyte) {
  struct Case {
    int width, height;
    JPEGMem::Format format;
    const char* line;
  };
  const int old_v = FLAGS_v;
  // Turns on glog's level 1 verbose messages, since the buffer size can only be observed through
  // the log.
  FLAGS_v = 1;
  // The first picture needs 100 * 100 * 1 = 10000 bytes and stays under the cap. The second has
  // 2000 * 1000 * 3 = 6000000 bytes of pixels and is held to 1024 * 1024 = 1048576.
  for (const Case& c : {Case{100, 100, JPEGMem::FORMAT_GRAYSCALE, "Initializing buffer=10000 bytes"},
                        Case{2000, 1000, JPEGMem::FORMAT_RGB, "Initializing buffer=1048576 bytes"}}) {
    const int bpp = c.format & 0xFF;
    const std::vector<uint8_t> src = MakePicture(c.width, c.height, bpp);
    LogCapture log;
    std::string jpeg;
    ASSERT_TRUE(JPEGMem::Compress(src.data(), c.width, c.height, c.width * bpp, c.format, 98,
                                  false, "", &jpeg));
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_TRUE(log.Contains("Total size= " + std::to_string(jpeg.size())));
  }
  FLAGS_v = old_v;
}

TEST(JPEGMemTest, DecodesAtEveryScale) {
  const std::string jpeg = CompressRGB(MakePicture(101, 51, 3), 101, 51, 90);
  struct Case {
    int ratio, width, height;
  };
  // Scaled sizes round up: 101 / 4 = 25.25 becomes 26, and 51 / 8 = 6.375 becomes 7.
  for (const Case& c : {Case{1, 101, 51}, Case{2, 51, 26}, Case{4, 26, 13}, Case{8, 13, 7}}) {
    Decoded d = Decode(jpeg, c.ratio, 3);
    ASSERT_NE(d.pixels, nullptr) << c.ratio;
    EXPECT_EQ(d.width, c.width) << c.ratio;
    EXPECT_EQ(d.height, c.height) << c.ratio;
  }
  // Ratios outside 1, 2, 4 and 8 make the call fail with null; they do not stop the process.
  for (int bad_ratio : {0, 3, 16}) {
    Decoded d = Decode(jpeg, bad_ratio, 3);
    EXPECT_EQ(d.pixels, nullptr);
    EXPECT_EQ(d.width, 0);
  }
}

TEST(JPEGMemTest, FourComponentsAddOpaqueAlphaAndKeepRowGaps) {
  const int w = 20, h = 10, stride = 4 * w + 7;
  const std::vector<uint8_t> rgb = MakePicture(w, h, 3);
  const std::string jpeg = CompressRGB(rgb, w, h, 95);
  // The three-component decode of the same file is the reference, so the colours can be compared
  // exactly, without any allowance for JPEG loss.
  Decoded three = Decode(jpeg, 1, 3);
  std::vector<uint8_t> dst(size_t{1} * stride * h, 0xAB);
  int dw, dh;
  // On success the caller's own pointer comes back. It belongs to the vector, so it is not wrapped
  // in a Decoded, which would free it a second time.
  ASSERT_EQ(JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 1, 4, &dw, &dh, stride, nullptr,
                                dst.data()),
            dst.data());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(dst[y * stride + 4 * x + c], three.pixels[(y * w + x) * 3 + c]);
      }
      ASSERT_EQ(dst[y * stride + 4 * x + 3], 255);
    }
    // The 7 bytes after each row must keep their 0xAB fill, including those after the last row.
    for (int g = 4 * w; g < stride; ++g) ASSERT_EQ(dst[y * stride + g], 0xAB);
  }
}

// Makes a flat CMYK (or YCCK) JPEG with libjpeg directly, the way other
// programs write them.
std::string MakeCmykJpeg(const uint8_t cmyk[4], J_COLOR_SPACE stored, bool adobe_marker) {
  const int w = 16, h = 16;
  std::vector<uint8_t> pixels(w * h * 4);
  for (int i = 0; i < w * h; ++i) std::copy(cmyk, cmyk + 4, &pixels[i * 4]);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // A null buffer with size 0 makes jpeg_mem_dest allocate one with malloc. The memory stays with
  // the caller after the codec object is destroyed, hence the copy and the free() at the end.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // jpeg_set_defaults picks its settings from in_color_space, so the input fields must be set
  // before it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, stored);
  // Must come after jpeg_set_colorspace, which switches this flag on for CMYK and YCCK and would
  // overwrite the choice.
  cinfo.write_Adobe_marker = adobe_marker;
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // The library advances next_scanline with each row written, so the loop needs no counter of its
  // own.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &pixels[cinfo.next_scanline * w * 4];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string jpeg(reinterpret_cast<char*>(out), out_size);
  free(out);
  return jpeg;
}

TEST(JPEGMemTest, CmykFilesDecodeToRgb) {
  struct Case {
    uint8_t cmyk[4];
    J_COLOR_SPACE stored;
    bool adobe;
    uint8_t rgb[3];
  };
  // With plain ink amounts a channel is (255 - ink) * (255 - K) / 255: ink 200 with K 0 gives 55,
  // and ink 0 with K 51 gives 204. Inverted samples multiply directly, sample * K / 255, so 200
  // with K 255 stays 200 and all zeros is black. YCCK must give the same colours as CMYK.
  const Case cases[] = {
      // Without an Adobe marker the samples are ink amounts.
      {{0, 0, 0, 0}, JCS_CMYK, false, {255, 255, 255}},
      {{200, 100, 50, 0}, JCS_CMYK, false, {55, 155, 205}},
      {{0, 0, 0, 51}, JCS_CMYK, false, {204, 204, 204}},
      // Adobe stores them inverted.
      {{0, 0, 0, 0}, JCS_CMYK, true, {0, 0, 0}},
      {{200, 100, 50, 255}, JCS_CMYK, true, {200, 100, 50}},
      {{200, 100, 50, 255}, JCS_YCCK, true, {200, 100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.cmyk[0]) << "," << int(c.cmyk[1]) << ","
                                    << int(c.cmyk[2]) << "," << int(c.cmyk[3])
                                    << " adobe=" << c.adobe << " ycck=" << (c.stored == JCS_YCCK));
    const std::string jpeg = MakeCmykJpeg(c.cmyk, c.stored, c.adobe);
    int w, h, comps;
    ASSERT_TRUE(JPEGMem::GetImageSize(jpeg.data(), jpeg.size(), &w, &h, &comps));
    // The header query reports the file's own four components, although decoding gives RGB or
    // RGBA.
    EXPECT_EQ(comps, 4);
    for (int components : {3, 4}) {
      Decoded d = Decode(jpeg, 1, components);
      ASSERT_NE(d.pixels, nullptr);
      for (int i = 0; i < d.width * d.height; ++i) {
        for (int k = 0; k < 3; ++k) {
          // The tolerance of 2 covers rounding in the transform and the colour conversions.
          ASSERT_NEAR(d.pixels[i * components + k], c.rgb[k], 2) << "channel " << k;
        }
        if (components == 4) {
          ASSERT_EQ(d.pixels[i * 4 + 3], 255);
        }
      }
    }
  }
}

TEST(JPEGMemTest, CutFileIsRejectedAndCallerBufferSurvives) {
  const int w = 64, h = 64;
  const std::string jpeg = CompressRGB(MakePicture(w, h, 3), w, h, 90);
  const std::vector<Segment> segments = HeaderSegments(jpeg);
  // Start of the scan data: after the SOS segment.
  const size_t sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // Adds the marker (2 bytes), the length field (2) and the payload to the SOS position. A
  // three-component baseline scan has a 10-byte payload, so its data starts 14 bytes after the
  // marker. Cutting halfway through that data keeps every header intact.
  const size_t scan_start = sos + 2 + FindMarker(segments, 0xDA)->payload.size() + 2;
  const std::string cut = jpeg.substr(0, scan_start + (jpeg.size() - scan_start) / 2);

  LogCapture log;
  // Allocated on the heap and zeroed: if the failed call freed the buffer, the later read and
  // delete would be caught under ASan, and a nonzero first sample proves that rows were written.
  auto* caller = new std::vector<uint8_t>(w * h * 3, 0);
  int dw, dh;
  EXPECT_EQ(JPEGMem::Uncompress(cut.data(), cut.size(), 1, 3, &dw, &dh, 0, nullptr,
                                caller->data()),
            nullptr);
  EXPECT_TRUE(log.Contains("Premature end of JPEG data. Stopped at line ", google::GLOG_ERROR));
  // The rows decoded before the cut are there; the buffer is still ours.
  EXPECT_NE((*caller)[0], 0);
  delete caller;

  // Without a caller buffer nothing leaks (checked under ASan).
  Decoded d = Decode(cut, 1, 3);
  EXPECT_EQ(d.pixels, nullptr);
  Decoded prog;
  std::string progressive;
  const std::vector<uint8_t> rgb = MakePicture(w, h, 3);
  ASSERT_TRUE(JPEGMem::Compress(rgb.data(), w, h, w * 3, JPEGMem::FORMAT_RGB, 90, true, "",
                                &progressive));
  // The missing half of a progressive file holds later scans that refine the picture, not simply
  // its lower rows. Such a file has to be rejected as well.
  EXPECT_EQ(Decode(progressive.substr(0, progressive.size() / 2), 1, 3).pixels, nullptr);
}

TEST(JPEGMemTest, EveryPrefixAndCorruptionFailsCleanly) {
  const std::string jpeg = CompressRGB(MakePicture(24, 24, 3), 24, 24, 80);
  for (size_t n = 0; n < jpeg.size(); n += 7) {
    const std::string prefix = jpeg.substr(0, n);
    int w, h, comps;
    // The result is ignored on purpose: short prefixes fail, but once the whole header is present
    // the query may rightly succeed. Decoding must fail for each of these prefixes.
    JPEGMem::GetImageSize(prefix.data(), prefix.size(), &w, &h, &comps);
    EXPECT_EQ(Decode(prefix, 1, 3).pixels, nullptr) << n;
  }
  std::string bad = jpeg;
  // Starts after the 2-byte start marker and the 18-byte JFIF segment, so the file still looks
  // like a JPEG and the damage reaches the tables and scan data. XOR with a nonzero value changes
  // each byte it touches.
  for (size_t i = 20; i < bad.size(); i += 13) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
  Decode(bad, 1, 3);  // may succeed with warnings; must not crash
  EXPECT_EQ(Decode("not a jpeg at all", 1, 3).pixels, nullptr);
}

TEST(JPEGMemTest, HeaderSizeQuery) {
  // Nonzero starting values show that a failed query resets all three outputs to 0.
  int w = 7, h = 7, comps = 7;
  EXPECT_FALSE(JPEGMem::GetImageSize("", 0, &w, &h, &comps));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(comps, 0);
  LogCapture log;
  // A null output pointer is reported in the log and returns false here, without stopping the
  // process.
  EXPECT_FALSE(JPEGMem::GetImageSize("x", 1, &w, nullptr, &comps));
  EXPECT_TRUE(log.Contains("&width, &height, &components not all input!", google::GLOG_ERROR));

  const std::string jpeg = CompressRGB(MakePicture(33, 17, 3), 33, 17, 90);
  ASSERT_TRUE(JPEGMem::GetImageSize(jpeg.data(), jpeg.size(), &w, &h, &comps));
  EXPECT_EQ(w, 33);
  EXPECT_EQ(h, 17);
  EXPECT_EQ(comps, 3);
}

TEST(JPEGMemTest, RefusesPicturesAboveTheSizeLimit) {
  const std::string jpeg = CompressRGB(MakePicture(40, 30, 3), 40, 30, 90);
  const int32_t old_limit = FLAGS_maximum_image_size;
  // The limit counts pixels, not bytes, and is inclusive: a 40 x 30 picture has 1200, so 1199
  // refuses it and 1200 lets it through.
  FLAGS_maximum_image_size = 40 * 30 - 1;
  EXPECT_EQ(Decode(jpeg, 1, 3).pixels, nullptr);
  FLAGS_maximum_image_size = 40 * 30;
  EXPECT_NE(Decode(jpeg, 1, 3).pixels, nullptr);
  FLAGS_maximum_image_size = old_limit;
}

// Y, U and V planes of a picture by the JFIF (full-range BT.601) equations.
struct Planes {
  std::vector<uint8_t> y, u, v;
};

Planes ToYUV420(const std::vector<uint8_t>& rgb, int w, int h) {
  Planes p;
  p.y.resize(w * h);
  // Halves round down, matching the plane sizes CompressYUV420 expects; an odd last column or row
  // would add nothing to the chroma.
  const int cw = w / 2, ch = h / 2;
  p.u.resize(cw * ch);
  p.v.resize(cw * ch);
  auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::max(0.0, std::min(255.0, v)))); };
  // Chroma is kept in floating point at full size so that it is rounded once, after averaging.
  std::vector<double> cb(w * h), cr(w * h);
  for (int i = 0; i < w * h; ++i) {
    const double r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
    // The luma weights add up to 1, so white stays 255. The chroma weights add up to 0, so any
    // gray gives 128.
    p.y[i] = clamp(0.299 * r + 0.587 * g + 0.114 * b);
    cb[i] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
    cr[i] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      double su = 0, sv = 0;
      for (int k = 0; k < 4; ++k) {
        // k runs over the 2x2 block, with k / 2 as the row and k % 2 as the column. For w = 4, x =
        // 1, y = 0, k = 3 the index is (0 + 1) * 4 + 2 + 1 = 7.
        const int i = (2 * y + k / 2) * w + 2 * x + k % 2;
        su += cb[i];
        sv += cr[i];
      }
      p.u[y * cw + x] = clamp(su / 4);
      p.v[y * cw + x] = clamp(sv / 4);
    }
  }
  return p;
}

TEST(JPEGMemTest, PlanarYuv420RoundTripsAsRgb) {
  struct Case {
    int w, h;
  };
  // Sizes that are and are not whole 16x16 blocks.
  for (const Case& c : {Case{640, 480}, Case{34, 18}, Case{2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const std::vector<uint8_t> rgb = MakePicture(c.w, c.h, 3);
    const Planes p = ToYUV420(rgb, c.w, c.h);
    std::string jpeg;
    ASSERT_TRUE(JPEGMem::CompressYUV420(p.y.data(), c.w, c.h, c.w, p.u.data(), p.v.data(),
                                        c.w / 2, 95, &jpeg));
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    ASSERT_EQ(CountMarker(segments, 0xC0), 1);
    EXPECT_EQ(static_cast<uint8_t>(FindMarker(segments, 0xC0)->payload[7]), 0x22);
    Decoded d = Decode(jpeg, 1, 3);
    ASSERT_NE(d.pixels, nullptr);
    ASSERT_EQ(d.width, c.w);
    ASSERT_EQ(d.height, c.h);
    // The 2x2 picture is checked for structure and size only; its quality is not measured.
    if (c.w >= 32) {
      EXPECT_GT(Psnr(d.pixels.get(), rgb.data(), rgb.size()), 28.0);
    }
  }
}

TEST(JPEGMemTest, PlanarYuv420OfOnePixel) {
  const uint8_t y = 200, u = 128, v = 128;
  std::string jpeg;
  // Half of one pixel rounds down to zero chroma samples, yet the file still needs chroma. The
  // planes passed here hold one neutral sample each, and decoding to one component reads back the
  // luma.
  ASSERT_TRUE(JPEGMem::CompressYUV420(&y, 1, 1, 1, &u, &v, 1, 95, &jpeg));
  Decoded d = Decode(jpeg, 1, 1);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_NEAR(d.pixels[0], 200, 2);
}

}  // namespace
