#include "vr/pelton/editor/ffmpeg/codec_threads.h"

#include <algorithm>
#include <cstdint>

#include "thread/cpu_budget.h"

namespace vr_pelton {
namespace {

// ffmpeg's own ceiling for automatic frame threads.
constexpr int kMaxCodecThreads = 16;

}  // namespace

int DecoderThreads() {
  // Half the cores: the frames are read ahead of the warp, so the decoder
  // needs to keep pace with the encoder, not to finish each frame at once;
  // every frame thread more is one more picture in flight, with its buffers
  // and side tables to fault in, and one frame more before the first comes
  // out.
  return std::min(std::max(2, UsableCores() / 2), kMaxCodecThreads);
}

int ScaleThreads(int width, int height) {
  if (int64_t{width} * height < 640 * 480) return 1;
  return std::min(UsableCores(), kMaxCodecThreads);
}

int EncoderThreads() { return std::min(UsableCores(), kMaxCodecThreads); }

int WarpThreads() { return std::max(2, UsableCores() / 2); }

}  // namespace vr_pelton
