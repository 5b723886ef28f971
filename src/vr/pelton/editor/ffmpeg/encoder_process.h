// One video encoder run in a process of its own ("dioptra_lathe_encoder",
// installed beside the engine's module), so that its memory is not the
// host's. The engine lives inside the desktop shell's Node process and every
// child that process starts begins as a fork of it: with x264's buffers
// (over a gigabyte at 3840x3840) in the host, each fork copied and
// write-protected them and a conversion ran many times slower while the
// shell started processes. The engine keeps everything else of the output
// (muxing, copied streams, metadata); this class hands frames over and
// takes encoded packets back, with the calls of libavcodec's encoder
// interface.
//
//   auto process = EncoderProcess::Start(context, codec, options);  // configured, not opened
//   process->SendFrame(frame);                 // copies into a shared slot
//   while (process->ReceivePacket(packet) == 0) Mux(packet);
//   process->Flush();                          // then ReceivePacket to AVERROR_EOF
//
// The process ends with its object, with the engine (the kernel's parent
// death signal; it also leaves when the socket reaches its end), and a
// process that dies or is killed mid-job fails the next call with the
// cause (helper_process.h). One thread uses an object; the object's own
// thread reads what the process sends.
#ifndef VR_PELTON_EDITOR_FFMPEG_ENCODER_PROCESS_H_
#define VR_PELTON_EDITOR_FFMPEG_ENCODER_PROCESS_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/helper_process.h"

namespace vr_pelton {

class EncoderProcess : public HelperProcess {
 public:
  // Starts the process and opens in it the encoder `codec` with the
  // settings of `context` (configured as for avcodec_open2, not opened) and
  // `options`. Frames given later must have the context's pixel format and
  // size. Fails with an UnavailableError when the process cannot serve
  // (its executable is missing, it cannot start, it ends or stays silent
  // before it answers, it belongs to another build): the caller may then
  // encode in its own process. A refusal of the encoder itself fails as
  // avcodec_open2 would ("Failed to open encoder for codec_id %d: %s").
  static util::StatusOr<std::unique_ptr<EncoderProcess>> Start(const AVCodecContext* context,
                                                               const AVCodec* codec,
                                                               const AVDictionary* options);

  // Ends the process: it sees the end of its socket and leaves; one that
  // does not within a few seconds is killed. Waits for it.
  ~EncoderProcess() override;

  // The opened encoder's stream description (extradata, profile, level,
  // delay) and time base, for the muxer.
  const AVCodecParameters* parameters() const { return parameters_; }
  AVRational time_base() const { return time_base_; }

  // Copies `frame` into a free slot of the shared ring, waiting for one, and
  // passes it with its properties and side data to the encoder. Errors of
  // the encoder come back through a later call, as they surface.
  util::Status SendFrame(const AVFrame* frame);

  // No more frames: the encoder gives out what it holds.
  util::Status Flush();

  // As avcodec_receive_packet: 0 with a packet, AVERROR(EAGAIN) when none
  // is ready, AVERROR_EOF once all are out after Flush. After Flush it waits
  // for the encoder rather than answer AVERROR(EAGAIN). AVERROR_EXTERNAL
  // when the encoder or its process failed; status() says how.
  int ReceivePacket(AVPacket* packet);

 private:
  EncoderProcess() : HelperProcess("video encoder") {}
  util::Status Configure(const AVCodecContext* context, const AVCodec* codec,
                         const AVDictionary* options);
  bool Handle(encoder_ipc::MessageType type, const uint8_t* body, size_t length) override;
  util::Status StepFailure(encoder_ipc::FailedStep step, int error) override;

  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  int width_ = 0;
  int height_ = 0;
  AVCodecParameters* parameters_ = nullptr;
  AVRational time_base_{0, 1};
  bool flushed_ = false;

  // Guarded by mutex_.
  std::vector<int> free_slots_;
  std::deque<AVPacket*> packets_;
  bool ended_ = false;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_ENCODER_PROCESS_H_
