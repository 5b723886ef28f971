// Reads the inputs of a conversion on a thread of its own, a few steps ahead
// of the thread that processes them, so that decoding the next frames
// overlaps with processing and encoding the last. A step is one decoded
// video frame of every input, in decoder order, paired by presentation time
// (FramePairing: an input that lost a picture shows its last one again
// instead of running ahead of the others), with the raw packets of the
// copy-through input read on the way (in file order; the other inputs' raw
// packets are dropped).
//
//   FrameReadAhead ahead(decoders, audio_source_index, 2);
//   for (;;) {
//     std::unique_ptr<FrameReadAhead::Step> step = ahead.Next();
//     for (auto& packet : step->packets) Write(packet);
//     if (!step->status.ok()) return step->status;    // end of input included
//     Process(step->frames);
//   }
//
// The decoders belong to the caller and are touched only by the reading
// thread until the object is destroyed, which stops and joins that thread;
// their GetProgress stays callable from anywhere.
#ifndef VR_PELTON_EDITOR_FFMPEG_FRAME_READ_AHEAD_H_
#define VR_PELTON_EDITOR_FFMPEG_FRAME_READ_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/ffmpeg/frame_pairing.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

class FrameReadAhead {
 public:
  struct Step {
    // Raw packets of the copy-through input, in the order read.
    std::vector<std::unique_ptr<AVDatagram>> packets;
    // One decoded frame per decoder when `status` is OK.
    std::vector<std::unique_ptr<AVDatagram>> frames;
    // How reading ended, after `packets`: the first decoder failure, end of
    // input included. Nothing is read after a step that failed.
    util::Status status;
  };

  // Starts reading at once. `packet_source` is the index of the decoder
  // whose raw packets are kept; `depth` (at least 1) the number of steps
  // read ahead of the consumer. Where the system refuses the reading thread,
  // the first step fails with that cause (RESOURCE_EXHAUSTED).
  FrameReadAhead(std::vector<FfmpegDecoder*> decoders, int packet_source, size_t depth);
  ~FrameReadAhead();
  FrameReadAhead(const FrameReadAhead&) = delete;
  FrameReadAhead& operator=(const FrameReadAhead&) = delete;

  // Waits for the next step. After a failed step, every call answers with
  // that step's status and no frames.
  std::unique_ptr<Step> Next();

  // Nanoseconds the reading thread spent in the decoders, for the stage
  // times; read once the last step was taken.
  int64_t busy_ns() const;

 private:
  void Run();
  std::unique_ptr<Step> ReadStep();

  const std::vector<FfmpegDecoder*> decoders_;
  const int packet_source_;
  const size_t depth_;
  // Used by the reading thread only.
  FramePairing pairing_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Step>> queue_;
  bool stop_ = false;
  util::Status last_;
  bool ended_ = false;
  int64_t busy_ns_ = 0;
  // Started once everything above is in place.
  std::thread thread_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FRAME_READ_AHEAD_H_
