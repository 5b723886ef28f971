// The conversion loop: one decoder per input file, at most one frame
// processor, one encoder and muxer. Each step reads one decoded video frame
// from every input, lets the processor turn them into one output frame and
// encodes it, while the raw packets (audio and other streams) of one input,
// the first that has audio, are copied through as they come. The encoder
// takes frames and packets in that order on a thread of its own, a couple of
// frames behind, and the inputs are read on another a couple of frames
// ahead, so that decoding, processing and encoding overlap. The loop ends with the shortest input and closes
// the encoder.
//
//   FfmpegTranscoder transcoder;
//   transcoder.AddDecoder(decoder_options);
//   transcoder.AddProcessor(processor.get());      // not owned
//   transcoder.InitEncoder(encoder_options);
//   util::Status s = transcoder.Process([&] { return gate.Check(); });
//
// Process runs on one thread; GetProgress may be called from others.
#ifndef VR_PELTON_EDITOR_FFMPEG_FFMPEG_TRANSCODER_H_
#define VR_PELTON_EDITOR_FFMPEG_FFMPEG_TRANSCODER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_encoder.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

class FrameReadAhead;

class FfmpegTranscoder {
 public:
  // Wall time of Process's own thread in each stage, to see where a
  // conversion's time goes. Decoders and encoders run threads of their own:
  // decode and encode count only what this thread waits for them.
  struct StageTimes {
    int64_t frames = 0;
    // Opening the inputs, the processor's Init and the output's header.
    int64_t init_ns = 0;
    // Waiting for the next frame of every input (read on a thread of its
    // own, ahead of this one), copied packets included.
    int64_t decode_ns = 0;
    // The reading thread's time in the decoders; it overlaps the others.
    int64_t read_ns = 0;
    int64_t process_ns = 0;
    // The encoder thread's time in the encoder (frames, copied packets, the
    // final drain); it overlaps the stages above.
    int64_t encode_ns = 0;
    // What this thread waits for the encoder thread: for room in its queue
    // and for the last frames at the end.
    int64_t encode_wait_ns = 0;
    // When frames were handed to the encoder, from the start of Process:
    // shows how the pace settles after the first frames. Kept for the frames
    // 0, stride, 2 x stride, ... (frame i's at [i / frame_done_stride]); the
    // stride doubles whenever kFrameDoneTimes are kept, so that a long job
    // holds a bounded record.
    static constexpr size_t kFrameDoneTimes = 1024;
    std::vector<int64_t> frame_done_ns;
    int64_t frame_done_stride = 1;
  };

  FfmpegTranscoder() = default;
  FfmpegTranscoder(const FfmpegTranscoder&) = delete;
  FfmpegTranscoder& operator=(const FfmpegTranscoder&) = delete;

  util::Status AddDecoder(const FfmpegDecoder::Options& options);
  // Not owned: keep it alive until the transcoder is done. Null adds nothing.
  util::Status AddProcessor(FrameProcessor* processor);
  util::Status InitEncoder(const FfmpegEncoder::Options& options);

  // Runs the whole conversion once. `step`, when set, is called before each
  // frame; its failure (a cancellation) ends the conversion with it. After a
  // failure or cancellation the file written so far is finished with its
  // trailer and closed before Process returns, unless no video frame
  // reached it: then the file is removed. An input without a video
  // stream, or whose video yields no frame, fails with FILE_FORMAT_ERROR
  // naming the file.
  util::Status Process(const std::function<util::Status()>& step);

  util::StatusOr<VideoInfo> GetOutputVideoInfo() const;
  // The mean of the decoders' progress; 0 without decoders.
  double GetProgress() const;
  util::StatusOr<std::vector<VideoInfo>> GetDecoderVideoInfos() const;
  util::StatusOr<std::vector<const AVFormatContext*>> GetDecoderContexts() const;
  // The decoder whose streams the output mirrors (chosen by Process).
  int audio_source_index() const { return audio_source_index_; }
  // Read once Process has returned.
  const StageTimes& stage_times() const { return stage_times_; }

 private:
  class EncodeWorker;

  util::Status Run(const std::function<util::Status()>& step);
  // Opens the decoders and the processor and prepares the encoder (Run
  // opens it); `output` receives the format of the frames it will take.
  util::Status Initialize(VideoInfo* output);
  // Finishes and closes the output, if it was started.
  util::Status CloseOutput();
  std::string InputPaths() const;
  // Records the time the latest frame was handed to the encoder.
  void NoteFrameDone(int64_t done_ns);
  util::Status ReadNextSynchronizedFramesAndWritePackets(FrameReadAhead* ahead,
                                                         const std::vector<AVDatagram*>& inputs,
                                                         EncodeWorker* encode);

  std::atomic<bool> process_called_{false};
  absl::optional<VideoInfo> output_video_info_;
  std::vector<std::unique_ptr<FfmpegDecoder>> decoders_;
  std::vector<FrameProcessor*> processors_;
  std::unique_ptr<FfmpegEncoder> encoder_;
  FfmpegEncoder::Options encoder_options_;
  int audio_source_index_ = 0;
  StageTimes stage_times_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FFMPEG_TRANSCODER_H_
