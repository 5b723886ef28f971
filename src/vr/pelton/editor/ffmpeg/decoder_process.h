// One video decoder run in a process of its own ("dioptra_lathe_encoder",
// the engine's codec process), so that the decoder's memory is not the
// host's. The engine lives inside the desktop shell's Node process and
// every child that process starts begins as a fork of it; libavcodec's
// H.264 decoder allocates its per-picture tables itself, where the engine
// cannot keep them out of those forks, and each fork made every later write
// of them a copy. The engine keeps demuxing; this class hands packets over
// and takes decoded frames back, with the calls of libavcodec's decoder
// interface, in the same order and with the same results as a decoder
// opened in the engine.
//
//   auto process = DecoderProcess::Start(stream->codecpar, stream->time_base,
//                                        DecoderThreads(), allocate);
//   int sent = process->SendPacket(packet);            // null: the end
//   while (process->ReceiveFrame(frame) == 0) Use(frame);
//
// A frame comes back through a slot of the shared ring and is copied at
// once into a buffer `allocate` gives it (the engine's pooled, fork-excluded
// frames), so that frames the engine holds never keep the process waiting.
// The process's start, end and failures are helper_process.h's. One thread
// uses an object; the object's own thread reads what the process sends.
#ifndef VR_PELTON_EDITOR_FFMPEG_DECODER_PROCESS_H_
#define VR_PELTON_EDITOR_FFMPEG_DECODER_PROCESS_H_

#include <deque>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/helper_process.h"

namespace vr_pelton {

class DecoderProcess : public HelperProcess {
 public:
  // Gives a frame whose format, width and height are set its buffers, as
  // av_frame_get_buffer does; a negative AVERROR on failure. Called on the
  // object's own thread.
  using AllocateFrame = std::function<int(AVFrame*)>;

  // Starts the process and opens in it the decoder of the stream described
  // by `parameters` (extradata included), with `thread_count` frame threads
  // and packets in `packet_time_base`. UnavailableError when the process
  // cannot serve (see EncoderProcess::Start), or when the stream's frames
  // have no shape the ring can hold: the caller may decode in its own
  // process. A refusal of the decoder fails as avcodec_open2 would ("Failed
  // to open decoder for codec_id %d: %s").
  static util::StatusOr<std::unique_ptr<DecoderProcess>> Start(
      const AVCodecParameters* parameters, AVRational packet_time_base, int thread_count,
      AllocateFrame allocate);

  ~DecoderProcess() override;

  // The opened decoder's stream description (its size and pixel format).
  const AVCodecParameters* parameters() const { return parameters_; }

  // As avcodec_send_packet (null: no more packets), answered once the
  // decoder has given out every frame the packet completes.
  // AVERROR_EXTERNAL when the process failed; status() says how.
  int SendPacket(const AVPacket* packet);

  // As avcodec_receive_frame: 0 with a frame, or what the decoder answered
  // after its last frame (AVERROR(EAGAIN), AVERROR_EOF or its error).
  int ReceiveFrame(AVFrame* frame);

  // As avcodec_flush_buffers: frames not yet received are dropped.
  int FlushBuffers();

 private:
  explicit DecoderProcess(AllocateFrame allocate)
      : HelperProcess("video decoder"), allocate_(std::move(allocate)) {}
  bool Handle(encoder_ipc::MessageType type, const uint8_t* body, size_t length) override;
  util::Status StepFailure(encoder_ipc::FailedStep step, int error) override;
  bool TakeFrame(const uint8_t* body, size_t length);
  // Sends a request and waits for its kPacketDone: the decoder's answer to
  // the sending, or AVERROR_EXTERNAL.
  int Ask(encoder_ipc::MessageType type, const std::string& body);

  const AllocateFrame allocate_;
  AVCodecParameters* parameters_ = nullptr;

  // Guarded by mutex_.
  std::deque<AVFrame*> frames_;
  bool done_ = false;
  int send_result_ = 0;
  int receive_result_ = AVERROR(EAGAIN);
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_DECODER_PROCESS_H_
