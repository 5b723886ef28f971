// In-memory JPEG coding of a 1920x1080 frame next to TurboJPEG's own API on
// the same pixels, quality and subsampling (4:2:0, baseline, no restart
// markers). Both sit on the same libjpeg-turbo, so the ratio shows the cost of
// the memory manager, the error exit and the row loop.
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "image/wimage/portable_io/jpeg_mem.h"

namespace {

// Times JPEGMem and TurboJPEG on identical pixels in four pairings by direction and input: RGB
// compression, RGB decompression, and compression from planar YUV. Frame builds the RGB image
// once, and FramePlanes derives the planes from it. Both decoders read the bytes EncodedFrame
// produces, so they do the same decoding work. The compressors also report the size of their last
// file, which shows whether a time difference comes with a size difference.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kQuality = 90;

// Built on the first call and never freed, so the returned reference stays valid until the process
// ends. Rows are packed interleaved RGB with no padding, hence the stride of 3 * kWidth passed to
// both libraries.
const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t>* frame = [] {
    auto* pixels = new std::vector<uint8_t>(size_t{3} * kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < 3; ++c) {
          // The two waves add at most 110 to either side of 128, so v stays between 18 and 238 and
          // the cast to a byte needs no clamp. The factor c + 1 gives each channel its own
          // horizontal frequency, so the image is not grey.
          const double v = 128 + 80 * std::sin(0.013 * x * (c + 1) + 0.021 * y) +
                           30 * std::cos(0.11 * (x - 3 * y + 17 * c));
          (*pixels)[(size_t{1} * y * kWidth + x) * 3 + c] = static_cast<uint8_t>(v);
        }
      }
    }
    return pixels;
  }();
  return *frame;
}

std::string EncodedFrame() {
  std::string jpeg;
  JPEGMem::Compress(Frame().data(), kWidth, kHeight, 3 * kWidth, JPEGMem::FORMAT_RGB, kQuality,
                    false, "", &jpeg);
  return jpeg;
}

void BM_JPEGMem_Compress(benchmark::State& state) {
  std::string jpeg;
  for (auto _ : state) {
    JPEGMem::Compress(Frame().data(), kWidth, kHeight, 3 * kWidth, JPEGMem::FORMAT_RGB, kQuality,
                      false, "", &jpeg);
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bytes"] = jpeg.size();
}
BENCHMARK(BM_JPEGMem_Compress)->Unit(benchmark::kMillisecond);

void BM_TurboJPEG_Compress(benchmark::State& state) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  for (auto _ : state) {
    // TurboJPEG takes the row stride before the height, the reverse of JPEGMem::Compress. With a
    // null buffer and no flags it allocates the output itself, and later iterations hand the same
    // buffer back with out_size. That memory belongs to the library's allocator, so it is released
    // with tjFree.
    tjCompress2(handle, Frame().data(), kWidth, 3 * kWidth, kHeight, TJPF_RGB, &out, &out_size,
                TJSAMP_420, kQuality, 0);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = out_size;
  tjFree(out);
  tjDestroy(handle);
}
BENCHMARK(BM_TurboJPEG_Compress)->Unit(benchmark::kMillisecond);

void BM_JPEGMem_Uncompress(benchmark::State& state) {
  const std::string jpeg = EncodedFrame();
  // Holds the whole decoded image at three bytes a pixel and is allocated before the timing, as in
  // the TurboJPEG run.
  std::vector<uint8_t> out(size_t{3} * kWidth * kHeight);
  int w, h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 1, 3, &w, &h, 0,
                                                 nullptr, out.data()));
  }
}
BENCHMARK(BM_JPEGMem_Uncompress)->Unit(benchmark::kMillisecond);

void BM_TurboJPEG_Decompress(benchmark::State& state) {
  const std::string jpeg = EncodedFrame();
  std::vector<uint8_t> out(size_t{3} * kWidth * kHeight);
  tjhandle handle = tjInitDecompress();
  for (auto _ : state) {
    tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                  out.data(), kWidth, 3 * kWidth, kHeight, TJPF_RGB, 0);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
}
BENCHMARK(BM_TurboJPEG_Decompress)->Unit(benchmark::kMillisecond);

// Preview frames: planar 4:2:0 straight from the decoder.
struct Planes {
  // Rows are unpadded. The u and v planes are half as wide and half as high as y, so 960 x 540 =
  // 518,400 bytes each; kWidth and kHeight must stay even for this.
  std::vector<uint8_t> y, u, v;
};

const Planes& FramePlanes() {
  static const Planes* planes = [] {
    auto* p = new Planes;
    p->y.resize(size_t{1} * kWidth * kHeight);
    p->u.resize(size_t{1} * kWidth / 2 * kHeight / 2);
    p->v.resize(p->u.size());
    const std::vector<uint8_t>& rgb = Frame();
    for (size_t i = 0; i < p->y.size(); ++i) {
      // The weights sum to 1, so luma stays within the range of the RGB samples and cannot
      // overflow a byte.
      p->y[i] = static_cast<uint8_t>(0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] +
                                     0.114 * rgb[3 * i + 2]);
    }
    for (size_t i = 0; i < p->u.size(); ++i) {
      // The chroma is synthetic, not the frame's real colour: sample i reuses luma byte i, which
      // lies in the first 270 rows, with some bits flipped. A luma of 128 gives u = 213 and v =
      // 179. Both encoders get the same planes, so the comparison holds.
      p->u[i] = static_cast<uint8_t>(p->y[i] ^ 0x55);
      p->v[i] = static_cast<uint8_t>(p->y[i] ^ 0x33);
    }
    return p;
  }();
  return *planes;
}

void BM_JPEGMem_CompressYUV420(benchmark::State& state) {
  const Planes& p = FramePlanes();
  std::string jpeg;
  for (auto _ : state) {
    JPEGMem::CompressYUV420(p.y.data(), kWidth, kHeight, kWidth, p.u.data(), p.v.data(),
                            kWidth / 2, kQuality, &jpeg);
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bytes"] = jpeg.size();
}
BENCHMARK(BM_JPEGMem_CompressYUV420)->Unit(benchmark::kMillisecond);

// TurboJPEG has no optimised-Huffman switch in this release, so its file is
// somewhat larger; the time still shows the planar path's overhead.
void BM_TurboJPEG_CompressFromYUVPlanes(benchmark::State& state) {
  const Planes& p = FramePlanes();
  const unsigned char* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
  // Strides follow the plane order Y, U, V and must match the unpadded rows of FramePlanes: 1920,
  // 960 and 960.
  const int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  for (auto _ : state) {
    tjCompressFromYUVPlanes(handle, planes, kWidth, strides, kHeight, TJSAMP_420, &out, &out_size,
                            kQuality, 0);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = out_size;
  tjFree(out);
  tjDestroy(handle);
}
BENCHMARK(BM_TurboJPEG_CompressFromYUVPlanes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
