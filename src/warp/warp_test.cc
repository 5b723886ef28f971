/*
 * Checks the warp kernels against WarpReference and against values worked out by hand. The
 * comparison tests build a WarpCall, let ReferenceOutput compute the expected pixels into a copy,
 * run a kernel into the call's own result, and count differing bytes with a tolerance that depends
 * on the instruction set. Other tests pin down exact samples, rejected arguments, bounds queries,
 * metadata and the choice of a level. Process-wide state ties the tests together: the Halide error
 * handler, installed before the first test, keeps the last message, and the processor query is
 * swapped by one test and put back at its end.
 */
#include "warp/warp.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HalideBuffer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "warp/warp_reference.h"

namespace warp {
namespace {

using Halide::Runtime::Buffer;
using ::testing::HasSubstr;

// Infinity marks a map texel as unseen, while NaN stands for a corrupt one. Both make the position
// or weight interpolated from them not finite.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The parameter lists and most kernel loops draw on this array. A new kernel also needs an entry
// in the name tables of VariantName and SimdName, which are indexed by the enum's value and hold
// four strings.
constexpr WarpKernel kAllKernels[] = {WarpKernel::kFeathering, WarpKernel::kUvFeathering,
                                      WarpKernel::kYStudioSwingFeathering, WarpKernel::kPlain};
// Tests that run code at these levels first ask ProcessorSupports, since an unsupported
// instruction would end the process. Tests that merely compare function pointers go through the
// whole list on any processor.
constexpr IsaLevel kAllLevels[] = {IsaLevel::kAvx512, IsaLevel::kAvx2Fma, IsaLevel::kAvx,
                                   IsaLevel::kSse41, IsaLevel::kGeneric};

// Floats per map texel: U and V give the input position, and the feathering kernels read a fade
// weight W as the third. The count must match the kernel, because a map with another channel count
// is rejected.
int MapChannels(WarpKernel kernel) { return Feathers(kernel) ? 3 : 2; }

// The halide runtime reports errors through a process-wide handler; the
// tests keep the last message to check which argument it names.
std::string& LastError() {
  // Built on first use, so the handler can write to it whenever it is called. A successful call
  // leaves the old text in place, which is why tests that look for a message mostly clear it
  // before their call.
  static std::string message;
  return message;
}
// Halide's default handler aborts the process. This one returns, so the kernel goes on to return
// its error code and a test can check code and message together.
void RecordError(void*, const char* msg) { LastError() = msg; }

// GoogleTest runs this SetUp before the first test, so even the dispatcher's first call already
// reports its errors through RecordError.
class WarpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halide_set_error_handler(RecordError); }
};
// The variable exists for its initialiser: it registers the environment before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WarpEnvironment);

// The layouts differ in their strides. For three channels, neighbouring pixels lie 1 byte apart
// when planar, 3 when interleaved and 6 when padded, and neighbouring channels lie a whole plane,
// 1 and 2 bytes apart.
enum class Layout { kPlanar, kInterleaved, kPadded };

// An 8-bit image with the given window, laid out as asked. kPadded keeps the
// pixels of a channel 2 bytes apart and rows padded, so neither the planar
// nor the interleaved code path applies.
Buffer<uint8_t> MakeImage(Layout layout, int x0, int y0, int c0, int w, int h, int c) {
  Buffer<uint8_t> image;
  switch (layout) {
    case Layout::kPlanar:
      image = Buffer<uint8_t>(w, h, c);
      break;
    case Layout::kInterleaved:
      image = Buffer<uint8_t>::make_interleaved(w, h, c);
      break;
    case Layout::kPadded:
      // Allocates twice the channels, then crops to the wanted window, which keeps the larger
      // strides. With c = 3 a pixel takes 6 bytes and its channels sit at bytes 0, 2 and 4 once
      // the stride is doubled, so the last channel still falls inside its own pixel.
      image =
          Buffer<uint8_t>::make_interleaved(w + 3, h + 1, 2 * c).cropped({{0, w}, {0, h}, {0, c}});
      // Every other channel slot only: stride.2 becomes 2.
      image.raw_buffer()->dim[2].stride = 2;
      break;
  }
  // Moves the coordinates and not the data: the first byte now answers to (x0, y0, c0). It comes
  // last because the crop above counts from zero.
  image.set_min(x0, y0, c0);
  return image;
}

// A float map with `channels` adjacent floats per texel.
Buffer<float> MakeMap(int x0, int y0, int w, int h, int channels, bool padded_rows) {
  // With padded rows, two more texels are allocated per row and then cropped away. The row stride
  // stays (w + 2) * channels, so a kernel that takes the width for the stride reads the wrong
  // texels from the second row on.
  Buffer<float> map = Buffer<float>::make_interleaved(w + (padded_rows ? 2 : 0), h, channels);
  if (padded_rows) map.crop(0, 0, w);
  map.set_min(x0, y0, 0);
  return map;
}

// Visits the pixels of the window and leaves padding bytes alone. The runtime chooses the order of
// the visit, so equal seeds need not give equal images in different layouts; tests that need the
// same image copy it by coordinates instead.
void FillImage(Buffer<uint8_t>& image, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  image.for_each_value([&](uint8_t& v) { v = static_cast<uint8_t>(byte(rng)); });
}

// The arguments of one warp. Halide buffers are counted handles, so copying a WarpCall shares its
// pixels. A test that runs several kernels on one call therefore gives each run its own copy of
// `result`.
struct WarpCall {
  Buffer<uint8_t> input;
  Buffer<float> uv;
  float xy_scale = 1;
  float uv_scale = 1;
  float pixel_aspect_ratio = 1;
  Buffer<uint8_t> result;
};

// Random images and maps: coordinates reach beyond every edge of the input,
// weights cover [0, 1] with exact ends, a few texels are unseen (infinite)
// or corrupt (NaN), and mins are non-zero.
WarpCall RandomCall(WarpKernel kernel, uint32_t seed) {
  // All choices come from this one generator, so a seed names a reproducible call. Adding,
  // dropping or reordering a draw changes everything drawn after it, and with it the cases that
  // the fixed seeds cover.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  const Layout layouts[] = {Layout::kPlanar, Layout::kInterleaved, Layout::kPadded};
  const Layout layout = layouts[pick(0, 2)];
  // Interleaved and padded calls keep three channels on both sides. Planar calls draw the two
  // counts independently, so an output may have channels that the input lacks.
  const int in_channels = layout == Layout::kPlanar ? pick(1, 3) : 3;
  const int out_channels = layout == Layout::kPlanar ? pick(1, 3) : 3;

  WarpCall call;
  const float xy_scales[] = {1.0f, 2.0f, 3.5f, 4.0f, 8.0f};
  const float uv_scales[] = {0.5f, 1.0f, 2.0f, 0.75f};
  call.xy_scale = xy_scales[pick(0, 4)];
  call.uv_scale = uv_scales[pick(0, 3)];
  call.pixel_aspect_ratio = pick(0, 1) ? 1.0f : 2.0f;

  const int in_w = pick(1, 40), in_h = pick(1, 30);
  // A planar input with one or two channels starts at channel 1 half the time. Output channels
  // start at 0, so the input then lacks the first output channel rather than a later one.
  const int in_c0 = (in_channels < 3 && pick(0, 1)) ? 1 : 0;
  call.input = MakeImage(layout, pick(-6, 6), pick(-6, 6), in_c0, in_w, in_h, in_channels);
  FillImage(call.input, rng);

  // 16 by 8 is the smallest output the kernels accept; the validation cases show 15 columns and 7
  // rows being refused.
  const int out_w = pick(16, 70), out_h = pick(8, 40);
  const int out_x0 = pick(-20, 20), out_y0 = pick(-10, 10);
  call.result = MakeImage(layout, out_x0, out_y0, 0, out_w, out_h, out_channels);
  // A recognisable fill: a pixel the kernel fails to write keeps 0xA5 and will most likely differ
  // from the reference.
  call.result.fill(0xA5);

  // The map roughly covers the output, sometimes less, so that output pixels
  // also fall beyond its edges.
  const float rows_per_texel = call.xy_scale * call.pixel_aspect_ratio;
  // An output column divided by xy_scale gives its map column. With out_x0 = 20 and xy_scale = 4
  // the first column sits at 5; if the draw adds 2, the map starts at 7 and output columns 20 to
  // 27 lie left of it and must take its edge.
  const int map_x0 = static_cast<int>(out_x0 / call.xy_scale) + pick(-1, 2);
  const int map_y0 = static_cast<int>(out_y0 / rows_per_texel) + pick(-1, 2);
  // The shrinking draw can use up a small map: 16 columns at 8 per texel give 2, and a draw of -2
  // leaves 0. At least one texel is kept, as an empty map is an error.
  const int map_w = std::max(1, static_cast<int>(out_w / call.xy_scale) + pick(-2, 2));
  const int map_h = std::max(1, static_cast<int>(out_h / rows_per_texel) + pick(-2, 2));
  const int channels = MapChannels(kernel);
  call.uv = MakeMap(map_x0, map_y0, map_w, map_h, channels, pick(0, 1));
  // Map values are input positions divided by uv_scale, and rows also by the aspect ratio; the
  // kernels undo this with (u + 0.5) * uv_scale - 0.5. For an input starting at 0 and uv_scale
  // 0.5, lo_x is -6, which lands at -3.25, about three pixels outside the edge.
  const float lo_x = (call.input.dim(0).min() - 3) / call.uv_scale;
  const float hi_x = (call.input.dim(0).max() + 3) / call.uv_scale;
  const float lo_y = (call.input.dim(1).min() - 3) / (call.uv_scale * call.pixel_aspect_ratio);
  const float hi_y = (call.input.dim(1).max() + 3) / (call.uv_scale * call.pixel_aspect_ratio);
  for (int j = call.uv.dim(1).min(); j <= call.uv.dim(1).max(); ++j) {
    for (int i = call.uv.dim(0).min(); i <= call.uv.dim(0).max(); ++i) {
      // MakeMap puts a texel's channels next to each other, so one pointer reaches U, V and W as
      // texel[0] to texel[2].
      float* texel = &call.uv(i, j, 0);
      texel[0] = real(lo_x, hi_x);
      texel[1] = real(lo_y, hi_y);
      if (channels == 3) {
        // One weight in ten is exactly 0 and another exactly 1, the ends where a fade must keep
        // the whole sample or give the plain background; a uniform draw would hardly hit them.
        const int kind = pick(0, 9);
        texel[2] = kind == 0 ? 0.0f : kind == 1 ? 1.0f : real(0.0f, 1.0f);
      }
      // Of forty texels, about one is unseen, one corrupt and one at whole numbers. That is rare
      // enough to leave ordinary pixels between them, yet interpolation spreads a value that is
      // not finite to the pixels around its texel.
      const int special = pick(0, 39);
      if (special == 0) {
        texel[0] = texel[1] = kInf;
        if (channels == 3) texel[2] = 1.0f;
      } else if (special == 1) {
        // The NaN goes into one component, so a kernel has to check U, V and W separately; testing
        // a single one would miss some of these texels.
        texel[pick(0, channels - 1)] = kNaN;
      } else if (special == 2) {
        // An integer position: taps exactly on pixel centres.
        texel[0] = std::round(texel[0]);
        texel[1] = std::round(texel[1]);
      }
    }
  }
  return call;
}

// Computes into a deep copy with the same window, so call.result still holds its fill when the
// kernel under test runs afterwards.
Buffer<uint8_t> ReferenceOutput(WarpKernel kernel, const WarpCall& call) {
  Buffer<uint8_t> expected = call.result.copy();
  WarpReference(kernel, *call.input.raw_buffer(), *call.uv.raw_buffer(), call.xy_scale,
                call.uv_scale, call.pixel_aspect_ratio, expected.raw_buffer());
  return expected;
}

// Writes into call.result in place and returns Halide's error code, where 0 means success.
int RunWarp(WarpFunction fn, WarpCall& call) {
  return fn(call.input.raw_buffer(), call.uv.raw_buffer(), call.xy_scale, call.uv_scale,
            call.pixel_aspect_ratio, call.result.raw_buffer());
}

// How far a level's bytes may lie from the reference's. The levels with
// FMA are built with relaxed floating point (fused and reassociated
// arithmetic), which moves a truncated result by at most 1; the others are
// built strict and give the reference's bytes.
int Tolerance(IsaLevel level) {
  return level == IsaLevel::kAvx512 || level == IsaLevel::kAvx2Fma ? 1 : 0;
}

// Counts pixels that differ by more than `tolerance` and describes the first
// few.
int CountMismatches(const Buffer<uint8_t>& got, const Buffer<uint8_t>& want, std::string* report,
                    int tolerance = 0) {
  // Walks the coordinates of `want`, so `got` must cover the same window. Bytes widen to int
  // before the subtraction, so the difference keeps its sign until abs. The report is appended to,
  // not cleared.
  int mismatches = 0;
  want.for_each_element([&](int x, int y, int c) {
    if (std::abs(got(x, y, c) - want(x, y, c)) > tolerance) {
      // The text stops after five pixels but the count goes on, so the number in a failure message
      // is the full one.
      if (++mismatches <= 5) {
        *report += "(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(c) +
                   "): got " + std::to_string(got(x, y, c)) + " want " +
                   std::to_string(want(x, y, c)) + "\n";
      }
    }
  });
  return mismatches;
}

// Defined first so that it runs first: the threads race on the dispatcher's
// first call.
TEST(WarpDispatchTest, DispatcherRunsTheBestVariantFromManyThreads) {
  // The eight threads share this input and map, which are read and not written; each one writes
  // into a result of its own.
  WarpCall call = RandomCall(WarpKernel::kUvFeathering, 77);
  const Buffer<uint8_t> expected = ReferenceOutput(WarpKernel::kUvFeathering, call);
  std::vector<Buffer<uint8_t>> outputs(8);
  // Starting at -1 tells a thread that stored no code apart from a call that succeeded with 0.
  std::vector<int> codes(8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    outputs[t] = call.result.copy();
    // `t` is captured by value because the loop changes it while threads are still starting;
    // everything else is shared by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      codes[t] = warp_image_halide_with_uv_feathering(
          call.input.raw_buffer(), call.uv.raw_buffer(), call.xy_scale, call.uv_scale,
          call.pixel_aspect_ratio, outputs[t].raw_buffer());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(codes[t], 0);
    std::string report;
    // The dispatcher chose the level, so the tolerance is that of the best level on this
    // processor.
    EXPECT_EQ(CountMismatches(outputs[t], expected, &report, Tolerance(BestIsaLevel())), 0)
        << report;
  }
}

// The two forms in which VariantFunction offers a generated kernel. Both must give the reference's
// pixels, so the tests of generated kernels run them side by side.
constexpr MapForm kBothForms[] = {MapForm::kTexels, MapForm::kRows};
const char* FormName(MapForm form) { return form == MapForm::kRows ? "rows" : "texels"; }

struct VariantParam {
  WarpKernel kernel;
  IsaLevel level;
  MapForm form;
};

// GoogleTest finds this overload through the parameter's namespace and uses it in failure
// messages; without it a parameter would be printed as raw bytes.
void PrintTo(const VariantParam& p, std::ostream* os) {
  *os << "kernel " << static_cast<int>(p.kernel) << " " << IsaLevelName(p.level) << " "
      << FormName(p.form);
}

// Builds the suffix of a test's name. GoogleTest demands unique names of letters, digits and
// underscores, so the strings from IsaLevelName and FormName must keep to these too. The table
// follows the numeric values of WarpKernel, not the order of kAllKernels.
std::string VariantName(const ::testing::TestParamInfo<VariantParam>& info) {
  const char* kernels[] = {"Feathering", "UvFeathering", "YStudioSwingFeathering", "Plain"};
  return std::string(kernels[static_cast<int>(info.param.kernel)]) + "_" +
         IsaLevelName(info.param.level) + "_" + FormName(info.param.form);
}

// Four kernels, five levels and two forms make 40 parameters. Levels that the processor lacks are
// listed as well and show up as skipped rather than missing.
std::vector<VariantParam> AllVariants() {
  std::vector<VariantParam> params;
  for (WarpKernel kernel : kAllKernels) {
    for (IsaLevel level : kAllLevels) {
      for (MapForm form : kBothForms) params.push_back({kernel, level, form});
    }
  }
  return params;
}

// Runs one generated kernel, picked by kernel, level and map form, without going through the
// dispatcher. Lower levels are thus tested on a processor that would choose a higher one.
class WarpVariantTest : public ::testing::TestWithParam<VariantParam> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no instruction of an unsupported level
    // is reached.
    if (!ProcessorSupports(GetParam().level)) {
      GTEST_SKIP() << "this processor lacks " << IsaLevelName(GetParam().level);
    }
  }
  WarpFunction fn() const {
    return VariantFunction(GetParam().kernel, GetParam().level, GetParam().form);
  }
};

// Runs `fn` on the calls `make` gives for seeds 1 to `seeds` and compares
// each with the reference.
void ExpectReferenceOnRandomCalls(WarpKernel kernel, WarpFunction fn, int tolerance,
                                  uint32_t seeds, WarpCall (*make)(WarpKernel, uint32_t)) {
  // A call that returns an error ends the loop, since ASSERT leaves this function; wrong pixels
  // are noted and the next seed still runs. `make` is a plain function pointer, so a generator
  // passed here can't capture state.
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    WarpCall call = make(kernel, seed);
    const Buffer<uint8_t> expected = ReferenceOutput(kernel, call);
    ASSERT_EQ(RunWarp(fn, call), 0) << "seed " << seed << ": " << LastError();
    std::string report;
    EXPECT_EQ(CountMismatches(call.result, expected, &report, tolerance), 0) << "seed " << seed
                                                                             << "\n"
                                                                             << report;
  }
}

// Every level gives the reference's bytes, within its tolerance.
TEST_P(WarpVariantTest, MatchesReferenceOnRandomMaps) {
  ExpectReferenceOnRandomCalls(GetParam().kernel, fn(), Tolerance(GetParam().level), 150,
                               RandomCall);
}

// One 4:2:0-sized chroma plane and one luma plane as the stitcher passes them.
TEST_P(WarpVariantTest, MatchesReferenceOnStitcherSizedPlanes) {
  const WarpKernel kernel = GetParam().kernel;
  for (const float aspect : {1.0f, 2.0f}) {
    // Gives a well-formed call to start from; all six of its fields are replaced below.
    WarpCall call = RandomCall(kernel, 7);
    std::mt19937 rng(99);
    call.input = MakeImage(Layout::kPlanar, 0, 0, 0, 200, 100, 1);
    FillImage(call.input, rng);
    call.result = MakeImage(Layout::kPlanar, 0, 0, 0, 333, 77, 1);
    call.xy_scale = 2.5f;
    call.uv_scale = 0.5f;
    call.pixel_aspect_ratio = aspect;
    const int channels = MapChannels(kernel);
    // Large enough to cover the whole output: the last column, 332, sits at 332 / 2.5 = 132.8 and
    // needs texels 132 and 133 of 140. The last row sits at 30.4 of 40, or at 15.2 with an aspect
    // ratio of 2.
    call.uv = MakeMap(0, 0, 140, 40, channels, false);
    // With uv_scale 0.5 these values land between about -10 and 210, some ten pixels beyond both
    // sides of the 200 columns. The input has 100 rows, so many positions fall below it.
    // Neighbouring texels are unrelated, which scatters the taps of a vector.
    std::uniform_real_distribution<float> pos(-20.0f, 420.0f);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    call.uv.for_each_element(
        [&](int i, int j, int k) { call.uv(i, j, k) = k == 2 ? weight(rng) : pos(rng); });
    const Buffer<uint8_t> expected = ReferenceOutput(kernel, call);
    ASSERT_EQ(RunWarp(fn(), call), 0) << LastError();
    std::string report;
    EXPECT_EQ(CountMismatches(call.result, expected, &report, Tolerance(GetParam().level)), 0)
        << report;
  }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, WarpVariantTest, ::testing::ValuesIn(AllVariants()),
                         VariantName);

// The hand-written kernels serve planar calls: their bytes must be the
// reference's (within the fixed-point bound below), both where a vector's
// taps lie close together (read through windows of the plane's rows) and
// where they scatter (read one by one), at every edge of the input and the
// map.
constexpr IsaLevel kSimdLevels[] = {IsaLevel::kAvx512, IsaLevel::kAvx2Fma};

// A planar call with a smooth map: an affine reprojection with a gentle
// wave, reaching `margin` input pixels beyond every edge, with a fade
// toward the edges (up to `max_weight`) and an unseen band (the first
// `unseen_texels` map columns of every third map row), like the stitcher's.
WarpCall SmoothCall(WarpKernel kernel, uint32_t seed, int in_w, int in_h, int out_w, int out_h,
                    float xy_scale, float uv_scale, float aspect, float slope_x, float margin,
                    float tilt = 0.0f, float max_weight = 1.0f, int unseen_texels = 1) {
  std::mt19937 rng(seed);
  WarpCall call;
  call.xy_scale = xy_scale;
  call.uv_scale = uv_scale;
  call.pixel_aspect_ratio = aspect;
  // The minimum of (3, -2) catches a kernel that takes coordinates for offsets into the plane. The
  // map's range below is built on the same two numbers, so they have to change together.
  call.input = MakeImage(Layout::kPlanar, 3, -2, 0, in_w, in_h, 1);
  FillImage(call.input, rng);
  call.result = MakeImage(Layout::kPlanar, -5, 4, 0, out_w, out_h, 1);
  call.result.fill(0xA5);
  const int channels = MapChannels(kernel);
  // The three extra columns allow for the start at -1 and for the second tap at the right end.
  // With 333 columns at 12 per texel the map has 27 + 3 = 30 columns, -1 to 28; the last output
  // column, 327, sits at 27.25 and reads texels 27 and 28.
  const int map_w = static_cast<int>(out_w / xy_scale) + 3;
  const int map_h = static_cast<int>(out_h / (xy_scale * aspect)) + 3;
  // Even seeds pad the map's rows and odd seeds pack them, so a test that uses seeds 1 and 2
  // covers both row strides.
  call.uv = MakeMap(-1, 0, map_w, map_h, channels, seed % 2 == 0);
  // Map units are input pixels / uv_scale; span the input plus the margin.
  const float x_lo = (3 - margin) / uv_scale, x_hi = (3 + in_w + margin) / uv_scale;
  const float y_lo = (-2 - margin) / (uv_scale * aspect);
  const float y_hi = (-2 + in_h + margin) / (uv_scale * aspect);
  for (int j = call.uv.dim(1).min(); j <= call.uv.dim(1).max(); ++j) {
    for (int i = call.uv.dim(0).min(); i <= call.uv.dim(0).max(); ++i) {
      // `a` and `c` run from 0 to 1 across the map. Rows start at 0, so j needs no offset. The
      // sizes above are at least 3, which keeps both divisors above zero.
      const float a = static_cast<float>(i - call.uv.dim(0).min()) / (map_w - 1);
      const float c = static_cast<float>(j) / (map_h - 1);
      float* texel = &call.uv(i, j, 0);
      // The sign of slope_x sets the direction and its size the share of the input covered: -1
      // walks the columns from right to left, and 0.5 ends halfway through the range. The sine
      // then shifts whole rows sideways by at most 0.7 map units.
      const float ax = slope_x >= 0 ? a : 1.0f - a;
      texel[0] = x_lo + (x_hi - x_lo) * ax * std::fabs(slope_x) + 0.7f * std::sin(c * 5.0f);
      // `tilt`: input rows per output column.
      texel[1] = y_lo + (y_hi - y_lo) * c + 0.6f * std::cos(a * 7.0f) +
                 tilt * a * (map_w - 1) * xy_scale / (uv_scale * aspect);
      // The weight is 0 in the middle column and grows to 0.75 * max_weight at both sides. With
      // max_weight 3 it reaches 2.25, where 1 - w * w is about -4.06, so the fade overshoots and
      // the stored bytes wrap.
      if (channels == 3) {
        texel[2] = std::min(max_weight, std::fabs(a - 0.5f) * 1.5f * max_weight);
      }
      // Overwrites the first texels of every third row after the smooth values are set.
      // Interpolation with a finite neighbour gives infinity, or NaN where the weight is 0, so the
      // band also reaches the output pixels between it and the next texel.
      if (i < call.uv.dim(0).min() + unseen_texels && j % 3 == 0) {
        texel[0] = texel[1] = kInf;
        if (channels == 3) texel[2] = 1.0f;
      }
    }
  }
  return call;
}

// Planar random calls the hand-written kernels serve: inputs at least two
// wide, one to three channels (output channels beyond the input's too).
WarpCall PlanarRandomCall(WarpKernel kernel, uint32_t seed) {
  // Retries with seeds 1000 apart until a call fits: seed 1 goes on to 1001, 2001 and so on.
  // Callers pass seeds up to 150, so two of them can't end up on the same call.
  for (uint32_t s = seed;; s += 1000) {
    WarpCall call = RandomCall(kernel, s);
    // A column stride of 1 picks out the planar layout, as interleaved and padded images have
    // strides of 3 and 6. Inputs one column wide are dropped too, because the hand-written rows
    // read blocks two bytes wide.
    if (call.input.dim(0).stride() == 1 && call.result.dim(0).stride() == 1 &&
        call.input.dim(0).extent() >= 2) {
      return call;
    }
  }
}

// Like VariantParam without the map form, since SimdFunction takes just a kernel and a level.
struct SimdParam {
  WarpKernel kernel;
  IsaLevel level;
};

std::string SimdName(const ::testing::TestParamInfo<SimdParam>& info) {
  const char* kernels[] = {"Feathering", "UvFeathering", "YStudioSwingFeathering", "Plain"};
  return std::string(kernels[static_cast<int>(info.param.kernel)]) + "_" +
         IsaLevelName(info.param.level);
}

// Four kernels at two levels make eight parameters. Skipping is again left to the fixture, so the
// list is the same on any processor.
std::vector<SimdParam> AllSimd() {
  std::vector<SimdParam> params;
  for (WarpKernel kernel : kAllKernels) {
    for (IsaLevel level : kSimdLevels) params.push_back({kernel, level});
  }
  return params;
}

// Runs the hand-written kernels directly and judges their output with ExpectNearReference, which
// is stricter than Tolerance: exact bytes for AVX2, and for AVX-512 a limit on how many bytes may
// be off by one.
class WarpSimdTest : public ::testing::TestWithParam<SimdParam> {
 protected:
  void SetUp() override {
    if (!ProcessorSupports(GetParam().level)) {
      GTEST_SKIP() << "this processor lacks " << IsaLevelName(GetParam().level);
    }
  }
  WarpFunction fn() const { return SimdFunction(GetParam().kernel, GetParam().level); }

  // The AVX2 rows keep the reference's arithmetic. The AVX-512 rows blend
  // in fixed point where a block's taps all lie inside the plane: there a
  // sample lies within a twentieth of a level of the reference's, so its
  // truncated byte moves by at most 1, and only where the reference's sample
  // sits that close to a whole level.
  void ExpectNearReference(const Buffer<uint8_t>& got, const Buffer<uint8_t>& want,
                           const std::string& what) const {
    const bool fixed_point = GetParam().level == IsaLevel::kAvx512;
    std::string report;
    EXPECT_EQ(CountMismatches(got, want, &report, fixed_point ? 1 : 0), 0) << what << "\n"
                                                                            << report;
    if (fixed_point) {
      std::string ignored;
      // Counts again with no tolerance and allows one byte in twenty to differ. The first check
      // alone would accept an image that is off by one throughout, such as from a constant
      // rounding error. The smallest output, 16 by 8, may have 128 / 20 = 6 differing bytes.
      const int differing = CountMismatches(got, want, &ignored);
      EXPECT_LE(differing, want.number_of_elements() / 20) << what;
    }
  }
};

TEST_P(WarpSimdTest, MatchesReferenceOnPlanarRandomMaps) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    // Takes seeds 1 to 150 through the planar filter, so these calls stay within what the
    // hand-written rows serve themselves.
    WarpCall call = PlanarRandomCall(GetParam().kernel, seed);
    const Buffer<uint8_t> expected = ReferenceOutput(GetParam().kernel, call);
    ASSERT_EQ(RunWarp(fn(), call), 0) << "seed " << seed << ": " << LastError();
    ExpectNearReference(call.result, expected, "seed " + std::to_string(seed));
  }
}

TEST_P(WarpSimdTest, MatchesReferenceOnSmoothMaps) {
  struct Case {
    const char* name;
    int in_w, in_h, out_w, out_h;
    float xy_scale, uv_scale, aspect, slope_x, margin;
    // `tilt` is in input rows per output column. At 0.07, sixteen lanes drift by about one row,
    // which the row windows can still hold; at 0.3 even eight lanes drift by 2.1 rows, more than
    // the two starting rows a window read allows, so blocks are read one by one.
    float tilt = 0.0f, max_weight = 1.0f;
    int unseen_texels = 1;
  };
  // Each entry steers the rows into a particular path. In the minified case 908 input columns
  // spread over 28 steps of 5 output columns, about 6.5 per output pixel, which pulls a vector's
  // taps apart. The one-row input makes the 2x2 block shrink to a single row.
  const Case cases[] = {
      {"luma-like, one to one", 301, 157, 333, 161, 12.0f, 1.0f, 1.0f, 1.0f, 3.0f},
      {"chroma 4:2:0", 150, 80, 167, 83, 6.0f, 0.5f, 1.0f, 1.0f, 2.0f},
      {"chroma 4:2:2 (aspect 2)", 150, 160, 167, 161, 6.0f, 0.5f, 2.0f, 1.0f, 2.0f},
      {"magnified", 60, 40, 257, 130, 8.0f, 1.0f, 1.0f, 1.0f, 1.5f},
      {"minified: taps too far apart for a window", 900, 300, 131, 64, 5.0f, 1.0f, 1.0f, 1.0f,
       4.0f},
      {"mirrored columns", 200, 90, 211, 97, 9.0f, 1.0f, 1.0f, -1.0f, 2.0f},
      {"half the input", 200, 90, 211, 97, 9.0f, 1.0f, 1.0f, 0.5f, 0.0f},
      {"narrow input, two columns", 2, 50, 64, 40, 4.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {"one input row", 70, 1, 80, 16, 4.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {"odd widths", 97, 61, 101, 59, 3.5f, 1.0f, 1.0f, 1.0f, 2.5f},
      {"rows tilted across a vector", 301, 157, 333, 161, 12.0f, 1.0f, 1.0f, 1.0f, 3.0f, 0.07f},
      {"rows steeper than a window", 301, 157, 333, 161, 12.0f, 1.0f, 1.0f, 1.0f, 3.0f, 0.3f},
      {"weights beyond one", 301, 157, 333, 161, 12.0f, 1.0f, 1.0f, 1.0f, 3.0f, 0.0f, 3.0f},
      {"wide unseen bands", 301, 157, 333, 161, 12.0f, 1.0f, 1.0f, 1.0f, 3.0f, 0.0f, 1.0f, 9},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An odd and an even seed, so that each case meets a packed and a padded map as well as two
    // different images.
    for (uint32_t seed : {1u, 2u}) {
      WarpCall call = SmoothCall(GetParam().kernel, seed, tc.in_w, tc.in_h, tc.out_w, tc.out_h,
                                 tc.xy_scale, tc.uv_scale, tc.aspect, tc.slope_x, tc.margin,
                                 tc.tilt, tc.max_weight, tc.unseen_texels);
      const Buffer<uint8_t> expected = ReferenceOutput(GetParam().kernel, call);
      ASSERT_EQ(RunWarp(fn(), call), 0) << LastError();
      ExpectNearReference(call.result, expected, "seed " + std::to_string(seed));
    }
  }
}

// Calls from many threads at once, of different widths (each thread's
// scratch rows grow as it meets wider outputs), each give their own bytes.
TEST_P(WarpSimdTest, ConcurrentCallsOfDifferentWidths) {
  constexpr int kThreads = 8;
  std::vector<WarpCall> calls;
  std::vector<Buffer<uint8_t>> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Input widths grow from 60 to 340 and output widths from 64 to 414 across the threads. All
    // calls and their expected pixels are ready before the first thread starts, so the vectors do
    // not move while threads use them.
    calls.push_back(SmoothCall(GetParam().kernel, t + 1, 60 + 40 * t, 50, 64 + 50 * t, 40, 5.0f,
                               1.0f, 1.0f, 1.0f, 2.0f));
    expected.push_back(ReferenceOutput(GetParam().kernel, calls.back()));
  }
  std::vector<int> codes(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Repeating the call lets the threads overlap for longer. Each repeat writes the same result
      // buffer, so the pixels compared below are those of the last one.
      for (int repeat = 0; repeat < 5; ++repeat) {
        codes[t] = RunWarp(fn(), calls[t]);
        // Leaves at the first error, as a later success would overwrite its code.
        if (codes[t] != 0) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[t], 0);
    ExpectNearReference(calls[t].result, expected[t], "thread " + std::to_string(t));
  }
}

// Calls outside the planar form (and invalid ones) go to the generated
// kernel of the same level: its bytes within its tolerance, its errors.
TEST_P(WarpSimdTest, HandsOtherLayoutsToTheGeneratedKernel) {
  const WarpKernel kernel = GetParam().kernel;
  // RandomCall yields all three layouts and one-column inputs, so these seeds mix calls that the
  // hand-written kernel serves with calls it passes on. The wider tolerance of the level has to
  // hold for both.
  ExpectReferenceOnRandomCalls(kernel, fn(), Tolerance(GetParam().level), 60, RandomCall);
  WarpCall call = PlanarRandomCall(kernel, 5);
  // Changes the descriptor and not the memory: the result now claims 15 columns, one fewer than
  // the kernels need.
  call.result.raw_buffer()->dim[0].extent = 15;
  // Copied after the change, so both images are 15 wide and the comparison below stays within the
  // window the failed call was given.
  const Buffer<uint8_t> before = call.result.copy();
  LastError().clear();
  EXPECT_EQ(RunWarp(fn(), call), halide_error_code_access_out_of_bounds);
  EXPECT_THAT(LastError(), HasSubstr("result"));
  std::string report;
  EXPECT_EQ(CountMismatches(call.result, before, &report), 0) << report;
}

INSTANTIATE_TEST_SUITE_P(HandWritten, WarpSimdTest, ::testing::ValuesIn(AllSimd()), SimdName);

TEST(WarpSimdDispatchTest, HandWrittenFormsOnlyWhereTheProcessorHasThem) {
  for (WarpKernel kernel : kAllKernels) {
    for (IsaLevel level : kAllLevels) {
      // These are the two levels with hand-written rows. Nothing is executed in this test, only
      // pointers are compared, so it needs no check of the processor.
      const bool hand_written = level == IsaLevel::kAvx512 || level == IsaLevel::kAvx2Fma;
      EXPECT_EQ(SimdFunction(kernel, level) != nullptr, hand_written) << IsaLevelName(level);
      EXPECT_EQ(DispatchedFunction(kernel, level),
                hand_written ? SimdFunction(kernel, level) : VariantFunction(kernel, level))
          << IsaLevelName(level);
    }
  }
}

// The same logical image warped in each layout gives the same pixels.
TEST(WarpLayoutTest, PlanarInterleavedAndStridedAgree) {
  for (WarpKernel kernel : kAllKernels) {
    // Supplies the scales and the map that all layouts share; the input and the output are
    // replaced to have three channels and a known window.
    WarpCall base = RandomCall(kernel, 1234);
    base.input = MakeImage(Layout::kPlanar, 2, -3, 0, 31, 17, 3);
    std::mt19937 rng(5);
    FillImage(base.input, rng);
    std::vector<Buffer<uint8_t>> outputs;
    for (Layout layout : {Layout::kPlanar, Layout::kInterleaved, Layout::kPadded}) {
      WarpCall call = base;
      call.input = MakeImage(layout, 2, -3, 0, 31, 17, 3);
      // Copies by coordinates, whatever the strides of the two images, so the three inputs are the
      // same picture in different memory orders.
      call.input.copy_from(base.input);
      call.result = MakeImage(layout, -4, 5, 0, 45, 19, 3);
      ASSERT_EQ(RunWarp(KernelFunction(kernel), call), 0) << LastError();
      outputs.push_back(call.result);
    }
    // The planar output is the yardstick for the other two. They may come from different code, as
    // the hand-written rows take the planar call alone, hence the tolerance.
    for (size_t i = 1; i < outputs.size(); ++i) {
      std::string report;
      EXPECT_EQ(CountMismatches(outputs[i], outputs[0], &report, Tolerance(BestIsaLevel())), 0)
          << report;
    }
  }
}

// Bytes placed flush against an inaccessible page, before or after them, so
// that a kernel reading one byte beyond its input faults.
class GuardedBytes {
 public:
  GuardedBytes(size_t size, bool guard_after) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages and adds one more. With 4096-byte pages, 91 bytes give two
    // data pages and a mapping of four; the data starts at offset 4096 for a guard before it, or
    // at 12288 - 91 = 12197 for a guard after it.
    const size_t data_pages = (size + page - 1) / page + 1;
    length_ = (data_pages + 2) * page;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<uint8_t*>(map);
    // The first and the last page lose all access. The pages between them stay readable, including
    // the slack beside the data, where a stray read goes unnoticed.
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + (data_pages + 1) * page, page, PROT_NONE);
    data_ = guard_after ? base_ + (data_pages + 1) * page - size : base_ + page;
  }
  ~GuardedBytes() { munmap(base_, length_); }
  // A copy would unmap the same range a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Inputs whose layout the code paths above do not cover, packed tightly
// against a guard page on either side: every kernel reads only the input
// and gives the reference's bytes.
TEST(WarpLayoutTest, UnusualInputLayoutsStayInsideAndMatchTheReference) {
  struct Case {
    const char* name;
    int width, height;
    bool mirror_columns, mirror_rows, shared_column;
  };
  const Case cases[] = {
      {"one column", 1, 9, false, false, false},
      {"one row", 12, 1, false, false, false},
      {"one pixel", 1, 1, false, false, false},
      {"two by two", 2, 2, false, false, false},
      {"mirrored columns", 13, 7, true, false, false},
      {"mirrored rows", 13, 7, false, true, false},
      {"mirrored both", 13, 7, true, true, false},
      {"columns share one byte", 13, 7, false, false, true},
  };
  for (const Case& tc : cases) {
    for (bool guard_after : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (guard_after ? ", guard after" : ", guard before"));
      // With a column stride of 0 all the columns of a row read one byte, so a row takes one byte
      // whatever its width.
      const int row_bytes = tc.shared_column ? 1 : tc.width;
      GuardedBytes bytes(static_cast<size_t>(row_bytes) * tc.height, guard_after);
      std::mt19937 rng(7);
      for (int i = 0; i < row_bytes * tc.height; ++i) bytes.data()[i] = static_cast<uint8_t>(rng());
      halide_dimension_t dims[3] = {{3, tc.width, tc.shared_column ? 0 : 1},
                                    {-2, tc.height, row_bytes},
                                    {0, 1, row_bytes * tc.height}};
      uint8_t* host = bytes.data();
      // The host pointer belongs to the smallest coordinates, which in a mirrored image lie at the
      // far end of the memory. For 13 by 7, mirrored columns start at byte 12, mirrored rows at
      // 78, and both together at 90, the last of the 91 bytes.
      if (tc.mirror_columns) {
        host += tc.width - 1;
        dims[0].stride = -1;
      }
      if (tc.mirror_rows) {
        host += (tc.height - 1) * row_bytes;
        dims[1].stride = -row_bytes;
      }
      // Wraps the guarded bytes without copying them, so the kernels read right beside the
      // inaccessible page.
      Buffer<uint8_t> input(host, 3, dims);
      for (WarpKernel kernel : kAllKernels) {
        WarpCall call = RandomCall(kernel, 99);
        call.input = input;
        // Positions over the input and one pixel beyond each edge.
        for (int j = call.uv.dim(1).min(); j <= call.uv.dim(1).max(); ++j) {
          for (int i = call.uv.dim(0).min(); i <= call.uv.dim(0).max(); ++i) {
            // Replaces positions only. The weights of the random call stay, including its exact 0
            // and 1 and any NaN, while its infinite positions are gone.
            call.uv(i, j, 0) = std::uniform_real_distribution<float>(1.0f, tc.width + 4.0f)(rng) /
                               call.uv_scale;
            call.uv(i, j, 1) =
                std::uniform_real_distribution<float>(-4.0f, tc.height + 1.0f)(rng) /
                (call.uv_scale * call.pixel_aspect_ratio);
          }
        }
        const Buffer<uint8_t> expected = ReferenceOutput(kernel, call);
        for (IsaLevel level : kAllLevels) {
          if (!ProcessorSupports(level)) continue;
          for (MapForm form : kBothForms) {
            WarpCall run = call;
            // The copied call still shares its pixels with `call`; without a result of its own, a
            // variant that writes nothing could pass on the bytes of the one before it.
            run.result = call.result.copy();
            ASSERT_EQ(RunWarp(VariantFunction(kernel, level, form), run), 0) << LastError();
            std::string report;
            EXPECT_EQ(CountMismatches(run.result, expected, &report, Tolerance(level)), 0)
                << IsaLevelName(level) << " " << FormName(form) << "\n"
                << report;
          }
          // SimdFunction gives null for levels without hand-written rows. Of the cases above, the
          // single row and the two-by-two image count as planar here; the one-column and one-pixel
          // inputs are too narrow.
          if (const WarpFunction simd = SimdFunction(kernel, level)) {
            // Planar layouts are the hand-written kernel's own: exact.
            const bool planar = !tc.mirror_columns && !tc.mirror_rows && !tc.shared_column &&
                                tc.width >= 2;
            WarpCall run = call;
            run.result = call.result.copy();
            ASSERT_EQ(RunWarp(simd, run), 0) << LastError();
            std::string report;
            EXPECT_EQ(
                CountMismatches(run.result, expected, &report, planar ? 0 : Tolerance(level)), 0)
                << IsaLevelName(level) << " hand-written\n"
                << report;
          }
        }
      }
    }
  }
}

// Smooth maps over inputs flush against a guard page: the row windows near
// the plane's first and last bytes never reach beyond them.
TEST_P(WarpSimdTest, RowWindowsStayInsideThePlane) {
  for (bool guard_after : {false, true}) {
    // Five columns are fewer than a row window holds, so reads near the plane's last byte must go
    // through a zero-filled copy; 40 and 200 columns also let windows be read straight from the
    // plane.
    for (const int width : {5, 40, 200}) {
      SCOPED_TRACE(std::to_string(width) + (guard_after ? " wide, guard after" : " wide, guard before"));
      WarpCall call = SmoothCall(GetParam().kernel, 3, width, 9, 220, 24, 4.0f, 1.0f, 1.0f, 1.0f,
                                 1.5f);
      GuardedBytes bytes(static_cast<size_t>(width) * 9, guard_after);
      // The minimum of (3, -2) repeats that of SmoothCall's input. copy_from copies where the two
      // windows overlap, so with other values part of the guarded image would stay unset.
      halide_dimension_t dims[3] = {{3, width, 1}, {-2, 9, width}, {0, 1, width * 9}};
      Buffer<uint8_t> input(bytes.data(), 3, dims);
      input.copy_from(call.input);
      call.input = input;
      const Buffer<uint8_t> expected = ReferenceOutput(GetParam().kernel, call);
      ASSERT_EQ(RunWarp(fn(), call), 0) << LastError();
      ExpectNearReference(call.result, expected, "");
    }
  }
}

// A single-texel map makes every output pixel sample the same source point:
// U, V and W are exactly the texel's values.
struct PointCase {
  // The calls use uv_scale 1 and aspect ratio 1, where (u + 0.5) * 1 - 0.5 = u, so u and v are
  // input coordinates as they stand.
  const char* name;
  WarpKernel kernel;
  float u, v, w;
  uint8_t want;
};

// Positions truncate toward zero and the fraction is clamped to [0, 1], which explains the left
// edge. At -0.3 the left tap is column 0 with fraction 0, giving its value 10; at -1.2 it is
// column -1, outside the input, giving the background. For half weight, (1 - 0.25) * (30 - 128) +
// 128 = 54.5 is cut to 54.
TEST(WarpExactTest, SinglePointSamples) {
  // Columns hold 10, 20, 30, 40; rows are equal. min.0 = 0.
  const PointCase cases[] = {
      {"weight one gives black", WarpKernel::kFeathering, 1.0f, 1.0f, 1.0f, 0},
      {"weight one gives neutral chroma", WarpKernel::kUvFeathering, 1.0f, 1.0f, 1.0f, 128},
      {"weight one gives studio black", WarpKernel::kYStudioSwingFeathering, 1.0f, 1.0f, 1.0f, 16},
      {"weight zero keeps the sample", WarpKernel::kFeathering, 1.5f, 1.0f, 0.0f, 25},
      {"half weight fades", WarpKernel::kUvFeathering, 2.0f, 1.0f, 0.5f, 54},  // 54.5
      {"left of column 0 within one pixel shows column 0", WarpKernel::kFeathering, -0.3f, 1.0f,
       0.0f, 10},
      {"one pixel left of column 0 is background", WarpKernel::kUvFeathering, -1.2f, 1.0f, 0.0f,
       128},
      {"half a pixel beyond the last column blends with background",
       WarpKernel::kYStudioSwingFeathering, 3.5f, 1.0f, 0.0f, 28},  // (40+16)/2
      {"plain kernel clamps beyond the last column", WarpKernel::kPlain, 7.0f, 1.0f, 0.0f, 40},
      {"plain kernel clamps left of column 0", WarpKernel::kPlain, -5.0f, 1.0f, 0.0f, 10},
      {"above row 0 is background", WarpKernel::kFeathering, 1.0f, -1.5f, 0.0f, 0},
      {"below the last row blends with background", WarpKernel::kUvFeathering, 0.0f, 2.5f, 0.0f,
       69},  // (10+128)/2
      {"unseen texel is background", WarpKernel::kFeathering, kInf, kInf, 1.0f, 0},
      {"unseen texel with zero weight is still background", WarpKernel::kUvFeathering, kInf, kInf,
       0.0f, 128},
      {"NaN position is background", WarpKernel::kYStudioSwingFeathering, kNaN, 1.0f, 0.0f, 16},
      {"NaN weight is background", WarpKernel::kUvFeathering, 1.0f, 1.0f, kNaN, 128},
      {"infinite weight is background", WarpKernel::kFeathering, 1.0f, 1.0f, kInf, 0},
      {"plain kernel takes column 0 for an unseen texel", WarpKernel::kPlain, kInf, kInf, 0.0f, 10},
      // (1 - 1.69) * 30 = -20.7, truncated to -20, stored as 236.
      {"weight above one wraps below zero", WarpKernel::kFeathering, 2.0f, 1.0f, 1.3f, 236},
  };
  for (const PointCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Buffer<uint8_t> input(4, 3, 1);
    input.for_each_element([&](int x, int y, int c) { input(x, y, c) = 10 * (x + 1); });
    const int channels = MapChannels(tc.kernel);
    // With a single texel all four map taps are clamped onto it, so interpolation returns its
    // values for each output pixel, whatever xy_scale is.
    Buffer<float> uv = MakeMap(0, 0, 1, 1, channels, false);
    uv(0, 0, 0) = tc.u;
    uv(0, 0, 1) = tc.v;
    if (channels == 3) uv(0, 0, 2) = tc.w;
    for (IsaLevel level : kAllLevels) {
      if (!ProcessorSupports(level)) continue;
      for (MapForm form : kBothForms) {
        Buffer<uint8_t> out(16, 8, 1);
        out.fill(0xA5);
        ASSERT_EQ(VariantFunction(tc.kernel, level, form)(input.raw_buffer(), uv.raw_buffer(), 4.0f,
                                                          1.0f, 1.0f, out.raw_buffer()),
                  0)
            << LastError();
        // Demands the exact byte at levels with relaxed arithmetic too, so a new case needs a
        // result that stays clear of a whole number unless it is computed without rounding.
        EXPECT_TRUE(out.all_equal(tc.want))
            << IsaLevelName(level) << " " << FormName(form) << " gave " << int(out(0, 0, 0));
      }
      // Holds the reference to the same table, so that it can't drift along with the kernels it is
      // used to judge.
      Buffer<uint8_t> ref(16, 8, 1);
      WarpReference(tc.kernel, *input.raw_buffer(), *uv.raw_buffer(), 4.0f, 1.0f, 1.0f,
                    ref.raw_buffer());
      EXPECT_TRUE(ref.all_equal(tc.want)) << "reference gave " << int(ref(0, 0, 0));
    }
  }
}

// Fades whose result leaves [0, 255] (weights beyond [-1, 1]) store the low
// 8 bits of the truncation; nothing saturates.
TEST(WarpExactTest, OutOfRangeResultsKeepLowBits) {
  // The stored byte is the truncated result modulo 256: 288 - 256 = 32 and -253 + 256 = 3.
  // Saturating would give 255 and 0 instead.
  struct Case {
    float w;
    uint8_t value;
    uint8_t want;
  } cases[] = {
      {1.5f, 0, 32},   // (1 - 2.25) * (0 - 128) + 128 = 288
      {2.0f, 255, 3},  // (1 - 4) * (255 - 128) + 128 = -253
  };
  for (const Case& tc : cases) {
    Buffer<uint8_t> input(4, 4, 1);
    input.fill(tc.value);
    Buffer<float> uv = MakeMap(0, 0, 1, 1, 3, false);
    uv(0, 0, 0) = 1.0f;
    uv(0, 0, 1) = 1.0f;
    uv(0, 0, 2) = tc.w;
    Buffer<uint8_t> out(16, 8, 1);
    ASSERT_EQ(warp_image_halide_with_uv_feathering(input.raw_buffer(), uv.raw_buffer(), 1.0f, 1.0f,
                                                   1.0f, out.raw_buffer()),
              0);
    EXPECT_TRUE(out.all_equal(tc.want)) << "w " << tc.w << " gave " << int(out(0, 0, 0));
  }
}

// Output channels the input lacks show the background, or channel 0's
// pixels when taps are clamped.
TEST(WarpExactTest, ChannelsBeyondTheInput) {
  for (WarpKernel kernel : kAllKernels) {
    Buffer<uint8_t> input(8, 8, 1);
    input.fill(77);
    Buffer<float> uv = MakeMap(0, 0, 4, 2, MapChannels(kernel), false);
    // The position (3, 3) lies well inside the 8 by 8 input and the weight is 0, so neither edges
    // nor fading play a part and only the missing channels can change a value.
    uv.for_each_element([&](int i, int j, int k) { uv(i, j, k) = k == 2 ? 0.0f : 3.0f; });
    Buffer<uint8_t> out(16, 8, 3);
    ASSERT_EQ(KernelFunction(kernel)(input.raw_buffer(), uv.raw_buffer(), 4.0f, 1.0f, 1.0f,
                                     out.raw_buffer()),
              0);
    const uint8_t beyond = Feathers(kernel) ? BackgroundLevel(kernel) : 77;
    EXPECT_TRUE(out.sliced(2, 0).all_equal(77));
    EXPECT_TRUE(out.sliced(2, 1).all_equal(beyond));
    EXPECT_TRUE(out.sliced(2, 2).all_equal(beyond));
  }
}

// Output columns beyond the map's last texel use the last texel's values.
TEST(WarpExactTest, PixelsBeyondTheMapTakeItsEdge) {
  Buffer<uint8_t> input(8, 1, 1);
  // Column x holds 30 * x, so an output byte divided by 30 gives the input column that was
  // sampled.
  input.for_each_element([&](int x, int y, int c) { input(x, y, c) = 30 * x; });
  Buffer<float> uv = MakeMap(0, 0, 2, 1, 3, false);
  uv(0, 0, 0) = 1.0f;
  uv(1, 0, 0) = 5.0f;
  for (int i = 0; i < 2; ++i) uv(i, 0, 1) = 0.0f, uv(i, 0, 2) = 0.0f;
  Buffer<uint8_t> out(32, 8, 1);
  ASSERT_EQ(warp_image_halide_with_feathering(input.raw_buffer(), uv.raw_buffer(), 4.0f, 1.0f, 1.0f,
                                              out.raw_buffer()),
            0);
  // At xy_scale 4, output column 4 is map column 1, the last texel. From there on both taps clamp
  // to it and U stays 5, which gives 5 * 30 = 150. Column 2 lies halfway between the texels, at U
  // = 3.
  for (int x = 4; x < 32; ++x) EXPECT_EQ(out(x, 0, 0), 150) << x;  // column 5
  EXPECT_EQ(out(0, 0, 0), 30);
  EXPECT_EQ(out(2, 0, 0), 90);  // halfway: x = 3
}

// Every validation failure returns its code, names the argument and leaves
// the output untouched.
struct ValidationCase {
  // `spoil` damages one thing in an otherwise valid call, so the expected code and message can be
  // traced to it. It is a plain function pointer, which the lambdas below convert to as they
  // capture nothing.
  const char* name;
  WarpKernel kernel;
  int want_code;
  const char* want_message;  // a part of the runtime's message
  void (*spoil)(halide_buffer_t* input, halide_buffer_t* uv, halide_buffer_t* result);
};

TEST(WarpValidationTest, RejectsBadArgumentsWithoutWriting) {
  const ValidationCase cases[] = {
      {"output 15 wide", WarpKernel::kFeathering, halide_error_code_access_out_of_bounds, "result",
       [](halide_buffer_t*, halide_buffer_t*, halide_buffer_t* r) { r->dim[0].extent = 15; }},
      {"output 7 high", WarpKernel::kUvFeathering, halide_error_code_access_out_of_bounds, "result",
       [](halide_buffer_t*, halide_buffer_t*, halide_buffer_t* r) { r->dim[1].extent = 7; }},
      {"empty input", WarpKernel::kFeathering, halide_error_code_access_out_of_bounds, "input",
       [](halide_buffer_t* in, halide_buffer_t*, halide_buffer_t*) { in->dim[0].extent = 0; }},
      {"input without channels", WarpKernel::kPlain, halide_error_code_access_out_of_bounds,
       "input",
       [](halide_buffer_t* in, halide_buffer_t*, halide_buffer_t*) { in->dim[2].extent = 0; }},
      {"empty map", WarpKernel::kYStudioSwingFeathering, halide_error_code_access_out_of_bounds,
       "uv",
       [](halide_buffer_t*, halide_buffer_t* uv, halide_buffer_t*) { uv->dim[1].extent = 0; }},
      {"negative output channels", WarpKernel::kFeathering,
       halide_error_code_buffer_extents_negative, "result",
       [](halide_buffer_t*, halide_buffer_t*, halide_buffer_t* r) { r->dim[2].extent = -1; }},
      {"map of four floats per texel", WarpKernel::kFeathering,
       halide_error_code_constraint_violated, "uv.stride.0",
       [](halide_buffer_t*, halide_buffer_t* uv, halide_buffer_t*) { uv->dim[0].stride = 4; }},
      {"map of two channels", WarpKernel::kUvFeathering, halide_error_code_constraint_violated,
       "uv.extent.2",
       [](halide_buffer_t*, halide_buffer_t* uv, halide_buffer_t*) { uv->dim[2].extent = 2; }},
      {"three-channel map for the plain kernel", WarpKernel::kPlain,
       halide_error_code_constraint_violated, "uv.stride.0",
       [](halide_buffer_t*, halide_buffer_t* uv, halide_buffer_t*) {
         // The row stride grows along with the texel stride so that rows still don't overlap,
         // which leaves the texel stride as the thing to reject. The memory isn't that large, but
         // the call has to fail before reading it.
         uv->dim[0].stride = 3;
         uv->dim[1].stride = 3 * uv->dim[0].extent;
       }},
      {"16-bit input", WarpKernel::kFeathering, halide_error_code_bad_type, "input",
       [](halide_buffer_t* in, halide_buffer_t*, halide_buffer_t*) { in->type.bits = 16; }},
      {"signed output", WarpKernel::kUvFeathering, halide_error_code_bad_type, "result",
       [](halide_buffer_t*, halide_buffer_t*, halide_buffer_t* r) {
         r->type.code = halide_type_int;
       }},
      {"double map", WarpKernel::kPlain, halide_error_code_bad_type, "uv",
       [](halide_buffer_t*, halide_buffer_t* uv, halide_buffer_t*) { uv->type.bits = 64; }},
      {"row stride beyond 2^31", WarpKernel::kFeathering,
       halide_error_code_buffer_allocation_too_large, "input",
       [](halide_buffer_t* in, halide_buffer_t*, halide_buffer_t*) {
         // Ten rows at a stride of 2^30 span far more than 2^31 bytes, although the image itself
         // has just 200 pixels.
         in->dim[1].stride = 1 << 30;
       }},
      {"too many pixels", WarpKernel::kFeathering, halide_error_code_buffer_extents_too_large,
       "input",
       [](halide_buffer_t* in, halide_buffer_t*, halide_buffer_t*) {
         // 2^16 by 2^16 makes 2^32 pixels. Zero strides keep the address span tiny, so it is the
         // check on the pixel count that has to catch this and not the one on the allocation's
         // size.
         in->dim[0].extent = 1 << 16;
         in->dim[0].stride = 0;
         in->dim[1].extent = 1 << 16;
         in->dim[1].stride = 0;
         in->dim[2].stride = 0;
       }},
      {"device memory without host", WarpKernel::kFeathering, halide_error_code_host_is_null,
       "input",
       [](halide_buffer_t* in, halide_buffer_t*, halide_buffer_t*) {
         // A null host with no device memory would be a bounds query and succeed. The non-zero
         // device handle makes it a real image whose pixels the processor can't reach.
         in->host = nullptr;
         in->device = 1;
       }},
  };
  for (const ValidationCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (IsaLevel level : kAllLevels) {
      if (!ProcessorSupports(level)) continue;
      for (MapForm form : kBothForms) {
        SCOPED_TRACE(FormName(form));
        Buffer<uint8_t> input(20, 10, 1);
        input.fill(200);
        Buffer<float> uv = MakeMap(0, 0, 5, 3, MapChannels(tc.kernel), false);
        uv.fill(1.0f);
        Buffer<uint8_t> result(16, 8, 1);
        result.fill(0xA5);
        // Copying a descriptor copies its pointer to the dimensions, not the dimensions, so these
        // are copied separately below. Otherwise `spoil` would change the shape of `result`
        // itself, and the check for untouched pixels would look at the wrong window.
        halide_buffer_t in = *input.raw_buffer(), map = *uv.raw_buffer(),
                        out = *result.raw_buffer();
        halide_dimension_t in_dims[3], map_dims[3], out_dims[3];
        for (int d = 0; d < 3; ++d) {
          in_dims[d] = in.dim[d];
          map_dims[d] = map.dim[d];
          out_dims[d] = out.dim[d];
        }
        in.dim = in_dims;
        map.dim = map_dims;
        out.dim = out_dims;
        tc.spoil(&in, &map, &out);
        LastError().clear();
        EXPECT_EQ(VariantFunction(tc.kernel, level, form)(&in, &map, 4.0f, 1.0f, 1.0f, &out),
                  tc.want_code)
            << IsaLevelName(level) << ": " << LastError();
        EXPECT_THAT(LastError(), HasSubstr(tc.want_message));
        // `result` still has its full 16 by 8 window, so this also covers pixels that the spoiled
        // descriptor left out.
        EXPECT_TRUE(result.all_equal(0xA5)) << IsaLevelName(level);
      }
    }
  }
}

TEST(WarpValidationTest, NullBufferArguments) {
  Buffer<uint8_t> input(20, 10, 1);
  Buffer<float> uv = MakeMap(0, 0, 5, 3, 3, false);
  Buffer<uint8_t> result(16, 8, 1);
  // The other arguments are valid in each call, so the message has to name the null one.
  EXPECT_EQ(
      warp_image_halide_with_feathering(nullptr, uv.raw_buffer(), 1, 1, 1, result.raw_buffer()),
      halide_error_code_buffer_argument_is_null);
  EXPECT_THAT(LastError(), HasSubstr("input"));
  EXPECT_EQ(
      warp_image_halide_with_feathering(input.raw_buffer(), nullptr, 1, 1, 1, result.raw_buffer()),
      halide_error_code_buffer_argument_is_null);
  EXPECT_THAT(LastError(), HasSubstr("uv"));
  EXPECT_EQ(
      warp_image_halide_with_feathering(input.raw_buffer(), uv.raw_buffer(), 1, 1, 1, nullptr),
      halide_error_code_buffer_argument_is_null);
  EXPECT_THAT(LastError(), HasSubstr("result"));
}

// A null output descriptor asks for the region the kernel would write; the
// call computes nothing.
TEST(WarpBoundsQueryTest, ProposesTheRegionsItTouches) {
  for (WarpKernel kernel : kAllKernels) {
    Buffer<uint8_t> input(20, 10, 1);
    input.set_min(-2, 3, 0);
    const int channels = MapChannels(kernel);
    Buffer<float> uv = MakeMap(0, 0, 30, 30, channels, false);
    // The fields are minimum, extent, stride and flags. The strides are left at 0 for the query to
    // fill in.
    halide_dimension_t out_dims[3] = {{5, 10, 0, 0}, {3, 4, 0, 0}, {0, 2, 0, 0}};
    // Zero-initialised, so host and device are both null, which is what makes this a bounds query.
    halide_buffer_t out = {};
    out.dimensions = 3;
    out.dim = out_dims;
    out.type = halide_type_t(halide_type_uint, 8);
    ASSERT_EQ(KernelFunction(kernel)(input.raw_buffer(), uv.raw_buffer(), 2.0f, 1.0f, 1.0f, &out),
              0)
        << LastError();
    EXPECT_EQ(out.host, nullptr);
    // The requested columns 5 to 14 are fewer than a vector of 16, so the region grows to the left
    // and still ends at 14. Rows 3 to 6 grow upwards to eight in the same way.
    EXPECT_EQ(out.dim[0].min, -1);  // min(5, 14 - 15)
    EXPECT_EQ(out.dim[0].extent, 16);
    EXPECT_EQ(out.dim[1].min, -1);  // min(3, 6 - 7)
    EXPECT_EQ(out.dim[1].extent, 8);
    EXPECT_EQ(out.dim[2].min, 0);
    EXPECT_EQ(out.dim[2].extent, 2);
    // The proposed layout is dense and planar: 1 byte per column, 16 per row and 16 * 8 = 128 per
    // channel.
    EXPECT_EQ(out.dim[0].stride, 1);
    EXPECT_EQ(out.dim[1].stride, 16);
    EXPECT_EQ(out.dim[2].stride, 128);

    // The map query: a null map next to a real output.
    Buffer<uint8_t> result(16, 8, 1);
    result.set_min(8, 4, 0);
    result.fill(0xA5);
    halide_dimension_t map_dims[3] = {{0, 1, 0, 0}, {0, 1, 0, 0}, {0, channels, 0, 0}};
    halide_buffer_t map = {};
    map.dimensions = 3;
    map.dim = map_dims;
    map.type = halide_type_t(halide_type_float, 32);
    // One buffer without memory turns the whole call into a query, so the real output must keep
    // its fill even though it could be written.
    ASSERT_EQ(
        KernelFunction(kernel)(input.raw_buffer(), &map, 2.0f, 1.0f, 1.0f, result.raw_buffer()), 0)
        << LastError();
    EXPECT_TRUE(result.all_equal(0xA5));
    EXPECT_EQ(map.dim[0].stride, channels);
    EXPECT_EQ(map.dim[2].extent, channels);
  }
}

// A fake processor: the runtime asks this instead of cpuid.
uint64_t g_fake_features[2];
// Says yes when all requested features are set in g_fake_features. Features are bits in 64-bit
// words, and the bound of two keeps the index inside the fake's array.
int FakeCanUse(int count, const uint64_t* features) {
  for (int i = 0; i < count && i < 2; ++i) {
    if ((features[i] & ~g_fake_features[i]) != 0) return 0;
  }
  return 1;
}

TEST(WarpDispatchTest, PicksTheBestLevelTheProcessorHas) {
  struct Case {
    const char* name;
    std::vector<halide_target_feature_t> features;
    IsaLevel want;
  } cases[] = {
      {"baseline", {}, IsaLevel::kGeneric},
      {"sse4.1", {halide_target_feature_sse41}, IsaLevel::kSse41},
      {"avx without avx2",
       {halide_target_feature_sse41, halide_target_feature_avx},
       IsaLevel::kAvx},
      {"avx2 without fma",
       {halide_target_feature_sse41, halide_target_feature_avx, halide_target_feature_avx2},
       IsaLevel::kAvx},
      {"avx2 and fma",
       {halide_target_feature_sse41, halide_target_feature_avx, halide_target_feature_avx2,
        halide_target_feature_fma},
       IsaLevel::kAvx2Fma},
      {"avx-512 without vbmi (skylake)",
       {halide_target_feature_sse41, halide_target_feature_avx, halide_target_feature_avx2,
        halide_target_feature_fma, halide_target_feature_f16c, halide_target_feature_avx512,
        halide_target_feature_avx512_skylake},
       IsaLevel::kAvx2Fma},
      {"avx-512 with bw, vl and vbmi",
       {halide_target_feature_sse41, halide_target_feature_avx, halide_target_feature_avx2,
        halide_target_feature_fma, halide_target_feature_f16c, halide_target_feature_avx512,
        halide_target_feature_avx512_skylake, halide_target_feature_avx512_cannonlake},
       IsaLevel::kAvx512},
  };
  // The query is process-wide, so the former one is kept and put back at the end. The checks in
  // between are EXPECT and not ASSERT, as an early return would leave the fake in place for later
  // tests.
  const halide_can_use_target_features_t previous =
      halide_set_custom_can_use_target_features(FakeCanUse);
  for (const Case& tc : cases) {
    // Cleared for each case, so features do not carry over. Feature f is bit f % 64 of word f /
    // 64; number 70, for example, is bit 6 of the second word.
    g_fake_features[0] = g_fake_features[1] = 0;
    for (halide_target_feature_t f : tc.features)
      g_fake_features[f / 64] |= uint64_t{1} << (f % 64);
    // Expects a fresh answer for each case, so BestIsaLevel must ask the runtime again and not
    // keep its first result.
    EXPECT_EQ(BestIsaLevel(), tc.want) << tc.name;
    // Without AVX2 and FMA the dispatcher falls back to the generated level.
    const bool hand_written = tc.want == IsaLevel::kAvx512 || tc.want == IsaLevel::kAvx2Fma;
    for (WarpKernel kernel : kAllKernels) {
      // Compares pointers without calling them: the fake may promise instructions that this
      // processor lacks.
      EXPECT_EQ(DispatchedFunction(kernel, BestIsaLevel()),
                hand_written ? SimdFunction(kernel, tc.want) : VariantFunction(kernel, tc.want))
          << tc.name;
    }
  }
  halide_set_custom_can_use_target_features(previous);
}

TEST(WarpEntryTest, ArgvAndMetadataDescribeTheSameCall) {
  WarpCall call = RandomCall(WarpKernel::kFeathering, 3);
  const Buffer<uint8_t> expected = ReferenceOutput(WarpKernel::kFeathering, call);
  // Entries follow the order of the C signature. Buffers are passed as descriptor pointers and
  // scalars by address, so `call` has to stay alive and in place during the call.
  void* args[6] = {call.input.raw_buffer(), call.uv.raw_buffer(),     &call.xy_scale,
                   &call.uv_scale,          &call.pixel_aspect_ratio, call.result.raw_buffer()};
  ASSERT_EQ(warp_image_halide_with_feathering_argv(args), 0);
  std::string report;
  EXPECT_EQ(CountMismatches(call.result, expected, &report, Tolerance(BestIsaLevel())), 0)
      << report;

  const halide_filter_metadata_t* md = warp_image_halide_with_feathering_metadata();
  // An ASSERT, because the loop below indexes six arguments and would read past a shorter table.
  ASSERT_EQ(md->num_arguments, 6);
  const char* names[] = {"input", "uv", "xy_scale", "uv_scale", "pixel_aspect_ratio", "result"};
  const int kinds[] = {halide_argument_kind_input_buffer, halide_argument_kind_input_buffer,
                       halide_argument_kind_input_scalar, halide_argument_kind_input_scalar,
                       halide_argument_kind_input_scalar, halide_argument_kind_output_buffer};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(md->arguments[i].name, names[i]);
    EXPECT_EQ(md->arguments[i].kind, kinds[i]);
  }
  // The metadata's name ends in the level, which shows that it comes from the variant that
  // BestIsaLevel picks.
  EXPECT_THAT(md->name, HasSubstr(std::string("warp_image_halide_with_feathering_") +
                                  IsaLevelName(BestIsaLevel())));
}

}  // namespace
}  // namespace warp
