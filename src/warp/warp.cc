/*
 * Routes warp calls to a kernel built for the running processor. A public function asks for its
 * kernel's cached choice; on the first call that choice is resolved from the best instruction-set
 * level, preferring a hand-written form and falling back to a generated variant. A generated
 * variant then decides per call between interpolating map rows first and reading texels per pixel.
 * The tables are indexed by the numeric values of the enums in the header, so their order and the
 * enums must change together. Kernel errors go through a handler installed at static
 * initialization, which logs them and keeps the last message per thread.
 */
#include "warp/warp.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "glog/logging.h"
#include "warp/warp_image_halide_avx2_fma_rows.h"
#include "warp/warp_image_halide_avx2_fma_texels.h"
#include "warp/warp_image_halide_avx512_rows.h"
#include "warp/warp_image_halide_avx512_texels.h"
#include "warp/warp_image_halide_avx_rows.h"
#include "warp/warp_image_halide_avx_texels.h"
#include "warp/warp_image_halide_generic_rows.h"
#include "warp/warp_image_halide_generic_texels.h"
#include "warp/warp_image_halide_sse41_rows.h"
#include "warp/warp_image_halide_sse41_texels.h"
#include "warp/warp_image_halide_with_feathering_avx2_fma_rows.h"
#include "warp/warp_image_halide_with_feathering_avx2_fma_texels.h"
#include "warp/warp_image_halide_with_feathering_avx512_rows.h"
#include "warp/warp_image_halide_with_feathering_avx512_texels.h"
#include "warp/warp_image_halide_with_feathering_avx_rows.h"
#include "warp/warp_image_halide_with_feathering_avx_texels.h"
#include "warp/warp_image_halide_with_feathering_generic_rows.h"
#include "warp/warp_image_halide_with_feathering_generic_texels.h"
#include "warp/warp_image_halide_with_feathering_sse41_rows.h"
#include "warp/warp_image_halide_with_feathering_sse41_texels.h"
#include "warp/warp_image_halide_with_uv_feathering_avx2_fma_rows.h"
#include "warp/warp_image_halide_with_uv_feathering_avx2_fma_texels.h"
#include "warp/warp_image_halide_with_uv_feathering_avx512_rows.h"
#include "warp/warp_image_halide_with_uv_feathering_avx512_texels.h"
#include "warp/warp_image_halide_with_uv_feathering_avx_rows.h"
#include "warp/warp_image_halide_with_uv_feathering_avx_texels.h"
#include "warp/warp_image_halide_with_uv_feathering_generic_rows.h"
#include "warp/warp_image_halide_with_uv_feathering_generic_texels.h"
#include "warp/warp_image_halide_with_uv_feathering_sse41_rows.h"
#include "warp/warp_image_halide_with_uv_feathering_sse41_texels.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_avx2_fma_rows.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_avx2_fma_texels.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_avx512_rows.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_avx512_texels.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_avx_rows.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_avx_texels.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_generic_rows.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_generic_texels.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_sse41_rows.h"
#include "warp/warp_image_halide_with_y_studio_swing_feathering_sse41_texels.h"

namespace warp {
namespace {

using MetadataFunction = const halide_filter_metadata_t* (*)();

// Output width x map rows up to which a call interpolates all map rows along
// x first (a scratch buffer of up to 24 MiB); larger calls read texels per
// pixel. The stitcher's maps have about 80 rows, so its calls stay below.
constexpr int64_t kMaxMapRowColumns = int64_t{1} << 21;

// The dimension count is tested before callers read dim[0] and dim[1]. A null host, as in a bounds
// query or an image held only on a device, counts as no pixels.
bool HoldsPixels(const halide_buffer_t* b) {
  return b != nullptr && b->dimensions == 3 && b->host != nullptr;
}

// Both forms compute the same bytes and validate the same way; bounds
// queries and anything unusual go to the per-texel form.
bool UseMapRows(const halide_buffer_t* input, const halide_buffer_t* uv,
                const halide_buffer_t* result) {
  // Must come first: the extents below are read through pointers that this check has shown to be
  // non-null.
  if (!HoldsPixels(input) || !HoldsPixels(uv) || !HoldsPixels(result)) return false;
  const int64_t map_rows = uv->dim[1].extent;
  const int64_t width = result->dim[0].extent, height = result->dim[1].extent;
  // Requires a non-empty map and output, and no more map rows than output rows, since otherwise
  // interpolating them all would be wasted work. For an output 4096 wide the limit allows 512 map
  // rows; 80 rows give 327680, well below 2097152. The operands are 64-bit, so the product of two
  // 32-bit extents cannot overflow.
  return map_rows >= 1 && width >= 1 && map_rows <= height && map_rows * width <= kMaxMapRowColumns;
}

// The two forms are template arguments rather than parameters, so an instantiation has the plain
// WarpFunction signature and its address can sit in the tables below.
template <WarpFunction kRows, WarpFunction kTexels>
int Variant(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale, float uv_scale,
            float pixel_aspect_ratio, halide_buffer_t* result) {
  if (UseMapRows(input, uv, result)) {
    const int err = kRows(input, uv, xy_scale, uv_scale, pixel_aspect_ratio, result);
    // Out of scratch memory: nothing was written, the other form needs none.
    if (err != halide_error_code_out_of_memory) return err;
  }
  // Reached both when the row form was not chosen and when it ran out of memory. Other errors from
  // the row form were returned above, so a failing call is not run twice.
  return kTexels(input, uv, xy_scale, uv_scale, pixel_aspect_ratio, result);
}

// Pastes names together: warp_image_halide with avx gives Variant<warp_image_halide_avx_rows,
// warp_image_halide_avx_texels>.
#define WARP_VARIANT(kernel, level) Variant<kernel##_##level##_rows, kernel##_##level##_texels>
// The position in this list is the IsaLevel value, from avx512 at 0 to generic at 4. A new level
// must be inserted at the same place here, in the enum and in the two lists below, or calls would
// run code for the wrong level.
#define WARP_LEVELS(kernel)                                                                  \
  {                                                                                          \
    WARP_VARIANT(kernel, avx512), WARP_VARIANT(kernel, avx2_fma), WARP_VARIANT(kernel, avx), \
        WARP_VARIANT(kernel, sse41), WARP_VARIANT(kernel, generic)                           \
  }
// The descriptions come from the texel forms; the row forms have the same signature.
#define WARP_METADATA(kernel)                                           \
  {                                                                     \
    kernel##_avx512_texels_metadata, kernel##_avx2_fma_texels_metadata, \
        kernel##_avx_texels_metadata, kernel##_sse41_texels_metadata,   \
        kernel##_generic_texels_metadata                                \
  }

// Indexed by WarpKernel, then IsaLevel.
constexpr WarpFunction kVariants[kNumWarpKernels][kNumIsaLevels] = {
    WARP_LEVELS(warp_image_halide_with_feathering),
    WARP_LEVELS(warp_image_halide_with_uv_feathering),
    WARP_LEVELS(warp_image_halide_with_y_studio_swing_feathering),
    WARP_LEVELS(warp_image_halide),
};
// Holds functions, not their results, so a description is fetched when Metadata calls the entry.
constexpr MetadataFunction kMetadata[kNumWarpKernels][kNumIsaLevels] = {
    WARP_METADATA(warp_image_halide_with_feathering),
    WARP_METADATA(warp_image_halide_with_uv_feathering),
    WARP_METADATA(warp_image_halide_with_y_studio_swing_feathering),
    WARP_METADATA(warp_image_halide),
};

// Texels come first because the lookup uses MapForm minus 1: kTexels (1) lands at index 0 and
// kRows (2) at index 1.
#define WARP_FORMS(kernel, level) \
  { kernel##_##level##_texels, kernel##_##level##_rows }
// Follows the same level order as the lists above.
#define WARP_LEVEL_FORMS(kernel)                                                       \
  {                                                                                    \
    WARP_FORMS(kernel, avx512), WARP_FORMS(kernel, avx2_fma), WARP_FORMS(kernel, avx), \
        WARP_FORMS(kernel, sse41), WARP_FORMS(kernel, generic)                         \
  }

// Indexed by WarpKernel, IsaLevel, then MapForm - 1.
constexpr WarpFunction kForms[kNumWarpKernels][kNumIsaLevels][2] = {
    WARP_LEVEL_FORMS(warp_image_halide_with_feathering),
    WARP_LEVEL_FORMS(warp_image_halide_with_uv_feathering),
    WARP_LEVEL_FORMS(warp_image_halide_with_y_studio_swing_feathering),
    WARP_LEVEL_FORMS(warp_image_halide),
};

#undef WARP_VARIANT
#undef WARP_LEVELS
#undef WARP_METADATA
#undef WARP_FORMS
#undef WARP_LEVEL_FORMS

// Rounds up to whole 64-bit words, so 65 features would need two.
constexpr int kFeatureWords = (halide_target_feature_end + 63) / 64;

// Answers whether all the listed features are usable together. A feature number selects a word and
// a bit: 70 would be bit 6 of word 1.
bool CanUse(std::initializer_list<halide_target_feature_t> features) {
  uint64_t mask[kFeatureWords] = {};
  // The one being shifted must be 64 bits wide, because the shift count goes up to 63.
  for (halide_target_feature_t f : features) mask[f / 64] |= uint64_t{1} << (f % 64);
  return halide_can_use_target_features(kFeatureWords, mask) != 0;
}

// One cached choice per kernel, written once by whichever thread calls first;
// racing first calls compute the same entry.
std::atomic<WarpFunction> g_chosen[kNumWarpKernels] = {};

// Resolves a kernel on first use and returns the cached function afterwards. Null marks an
// unresolved slot, which is how static storage starts out. No lock is needed, since threads that
// race here store the same pointer. Once a slot is filled, a feature test installed later no
// longer affects that kernel's calls.
WarpFunction Chosen(WarpKernel kernel) {
  std::atomic<WarpFunction>& slot = g_chosen[static_cast<int>(kernel)];
  WarpFunction fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = DispatchedFunction(kernel, BestIsaLevel());
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

// Entries 0, 1 and 5 are passed on as buffer descriptors, while entries 2 to 4 are dereferenced
// here, so those three must point to valid floats even for a bounds query.
int CallArgv(WarpKernel kernel, void** args) {
  return Chosen(kernel)(static_cast<halide_buffer_t*>(args[0]),
                        static_cast<halide_buffer_t*>(args[1]), *static_cast<float*>(args[2]),
                        *static_cast<float*>(args[3]), *static_cast<float*>(args[4]),
                        static_cast<halide_buffer_t*>(args[5]));
}

// A function-local variable is constructed on a thread's first use, so the handler can write to it
// without depending on the initialization order of globals.
std::string& ThreadLastError() {
  thread_local std::string message;
  return message;
}

// The Halide runtime's own handler ends the process on any error. Sizes and
// layouts reach the kernels from outside files, so an error is logged and
// its code returned instead; callers turn the code into a status.
void LogWarpError(void*, const char* msg) {
  // Copies the text, so the stored message does not depend on how long msg stays valid. It
  // replaces the previous one and is not cleared by a later successful call, so the return code,
  // not this string, tells whether a call failed.
  ThreadLastError() = msg;
  LOG(ERROR) << "warp kernel: " << msg;
}

// Installed once, before main; a caller may install its own handler later.
const bool g_error_handler_installed = [] {
  // The handler is shared by the whole Halide runtime, so errors from other pipelines linked to
  // the same runtime arrive in it too.
  halide_set_error_handler(LogWarpError);
  return true;
}();

// Unlike Chosen, this works out the level again on each call. It describes the generated kernel of
// that level, even where the dispatcher runs a hand-written form.
const halide_filter_metadata_t* Metadata(WarpKernel kernel) {
  return kMetadata[static_cast<int>(kernel)][static_cast<int>(BestIsaLevel())]();
}

}  // namespace

const char* IsaLevelName(IsaLevel level) {
  // With no default case, a compiler can warn when a new level is not handled. The return after
  // the switch covers values cast from outside the enum.
  switch (level) {
    case IsaLevel::kAvx512:
      return "avx512";
    case IsaLevel::kAvx2Fma:
      return "avx2_fma";
    case IsaLevel::kAvx:
      return "avx";
    case IsaLevel::kSse41:
      return "sse41";
    case IsaLevel::kGeneric:
      return "generic";
  }
  return "unknown";
}

bool ProcessorSupports(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512:
      // The list repeats the features of the lower levels, as the ones below do, so a level is
      // accepted only if the levels under it would be as well. BestIsaLevel relies on that when it
      // takes the first match from the top.
      return CanUse(
          {halide_target_feature_sse41, halide_target_feature_avx, halide_target_feature_avx2,
           halide_target_feature_fma, halide_target_feature_f16c, halide_target_feature_avx512,
           halide_target_feature_avx512_skylake, halide_target_feature_avx512_cannonlake});
    case IsaLevel::kAvx2Fma:
      return CanUse({halide_target_feature_sse41, halide_target_feature_avx,
                     halide_target_feature_avx2, halide_target_feature_fma});
    case IsaLevel::kAvx:
      return CanUse({halide_target_feature_sse41, halide_target_feature_avx});
    case IsaLevel::kSse41:
      return CanUse({halide_target_feature_sse41});
    case IsaLevel::kGeneric:
      return true;
  }
  return false;
}

IsaLevel BestIsaLevel() {
  // All tests run, cheapest first, so a custom feature test sees the same
  // sequence of questions on every processor.
  const bool sse41 = ProcessorSupports(IsaLevel::kSse41);
  const bool avx = ProcessorSupports(IsaLevel::kAvx);
  const bool avx2_fma = ProcessorSupports(IsaLevel::kAvx2Fma);
  const bool avx512 = ProcessorSupports(IsaLevel::kAvx512);
  // Best level first: a processor with AVX2 and FMA but no AVX-512 fails this test and stops at
  // the next.
  if (avx512) return IsaLevel::kAvx512;
  if (avx2_fma) return IsaLevel::kAvx2Fma;
  if (avx) return IsaLevel::kAvx;
  if (sse41) return IsaLevel::kSse41;
  return IsaLevel::kGeneric;
}

WarpFunction VariantFunction(WarpKernel kernel, IsaLevel level, MapForm form) {
  // kAuto has the value 0 and must leave here, because the lookup below would turn it into index
  // -1. Its entry is the wrapper that picks a form per call; the other table holds the bare forms,
  // without the size check or the retry after running out of memory.
  if (form == MapForm::kAuto) return kVariants[static_cast<int>(kernel)][static_cast<int>(level)];
  return kForms[static_cast<int>(kernel)][static_cast<int>(level)][static_cast<int>(form) - 1];
}

WarpFunction DispatchedFunction(WarpKernel kernel, IsaLevel level) {
  // A null result means the level has no hand-written form. The generated variant is then taken
  // with the default kAuto. Neither lookup checks that the processor supports the level, so the
  // caller must pass one that it does.
  const WarpFunction simd = SimdFunction(kernel, level);
  return simd != nullptr ? simd : VariantFunction(kernel, level);
}

WarpFunction KernelFunction(WarpKernel kernel) {
  // Returns the public entry points, not a resolved variant, so obtaining the pointer runs no
  // feature test; that waits for the first call through it.
  switch (kernel) {
    case WarpKernel::kFeathering:
      return warp_image_halide_with_feathering;
    case WarpKernel::kUvFeathering:
      return warp_image_halide_with_uv_feathering;
    case WarpKernel::kYStudioSwingFeathering:
      return warp_image_halide_with_y_studio_swing_feathering;
    case WarpKernel::kPlain:
      return warp_image_halide;
  }
  return nullptr;
}

// The value is on the 8-bit scale of the output. Since kFeathering and kPlain both give 0, use
// Feathers to tell whether a kernel fades at all.
int BackgroundLevel(WarpKernel kernel) {
  switch (kernel) {
    case WarpKernel::kFeathering:
      return 0;
    case WarpKernel::kUvFeathering:
      return 128;
    case WarpKernel::kYStudioSwingFeathering:
      return 16;
    case WarpKernel::kPlain:
      return 0;
  }
  return 0;
}

bool Feathers(WarpKernel kernel) { return kernel != WarpKernel::kPlain; }

// Returns a copy, so a later error on this thread does not change the caller's string. The cast to
// void counts as a use of the flag, which exists for the side effect of its initializer.
std::string LastErrorMessage() {
  (void)g_error_handler_installed;
  return ThreadLastError();
}

}  // namespace warp

using warp::WarpKernel;

// The entry points live outside the namespace but can still name warp::Chosen, because members of
// an unnamed namespace are visible through the enclosing one within this file.
int warp_image_halide_with_feathering(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale,
                                      float uv_scale, float pixel_aspect_ratio,
                                      halide_buffer_t* result) {
  return warp::Chosen(WarpKernel::kFeathering)(input, uv, xy_scale, uv_scale, pixel_aspect_ratio,
                                               result);
}

int warp_image_halide_with_uv_feathering(halide_buffer_t* input, halide_buffer_t* uv,
                                         float xy_scale, float uv_scale, float pixel_aspect_ratio,
                                         halide_buffer_t* result) {
  return warp::Chosen(WarpKernel::kUvFeathering)(input, uv, xy_scale, uv_scale, pixel_aspect_ratio,
                                                 result);
}

int warp_image_halide_with_y_studio_swing_feathering(halide_buffer_t* input, halide_buffer_t* uv,
                                                     float xy_scale, float uv_scale,
                                                     float pixel_aspect_ratio,
                                                     halide_buffer_t* result) {
  return warp::Chosen(WarpKernel::kYStudioSwingFeathering)(input, uv, xy_scale, uv_scale,
                                                           pixel_aspect_ratio, result);
}

// Has its own slot in the cache, so its first call resolves the level even if the feathering
// kernels have already run.
int warp_image_halide(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale, float uv_scale,
                      float pixel_aspect_ratio, halide_buffer_t* result) {
  return warp::Chosen(WarpKernel::kPlain)(input, uv, xy_scale, uv_scale, pixel_aspect_ratio,
                                          result);
}

// The array forms share the cached choice with the direct calls, so both run the same function for
// a given kernel.
int warp_image_halide_with_feathering_argv(void** args) {
  return warp::CallArgv(WarpKernel::kFeathering, args);
}
int warp_image_halide_with_uv_feathering_argv(void** args) {
  return warp::CallArgv(WarpKernel::kUvFeathering, args);
}
int warp_image_halide_with_y_studio_swing_feathering_argv(void** args) {
  return warp::CallArgv(WarpKernel::kYStudioSwingFeathering, args);
}
int warp_image_halide_argv(void** args) { return warp::CallArgv(WarpKernel::kPlain, args); }

// The metadata functions do not fill the cache, so they can be called before any warp without
// fixing the dispatcher's choice.
const halide_filter_metadata_t* warp_image_halide_with_feathering_metadata() {
  return warp::Metadata(WarpKernel::kFeathering);
}
const halide_filter_metadata_t* warp_image_halide_with_uv_feathering_metadata() {
  return warp::Metadata(WarpKernel::kUvFeathering);
}
const halide_filter_metadata_t* warp_image_halide_with_y_studio_swing_feathering_metadata() {
  return warp::Metadata(WarpKernel::kYStudioSwingFeathering);
}
const halide_filter_metadata_t* warp_image_halide_metadata() {
  return warp::Metadata(WarpKernel::kPlain);
}
