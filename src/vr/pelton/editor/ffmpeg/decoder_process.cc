/*
 * Engine-side end of a decoder that runs in a helper process: calls become messages, and the
 * answers become queued frames and result codes. Start checks that the stream fits the ring,
 * launches the process, and keeps the stream description it replies with. After that, each
 * SendPacket or FlushBuffers goes through Ask, which blocks while the reading thread runs Handle:
 * decoded frames join frames_, and a closing kPacketDone sets done_ and both results. ReceiveFrame
 * then drains the queue without messaging the process. What the two threads share is guarded by
 * mutex_, with changed_ to wake the waiting caller.
 */
#include "vr/pelton/editor/ffmpeg/decoder_process.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include "base/stringprintf.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

using encoder_ipc::FailedStep;
using encoder_ipc::MessageType;

namespace {

// One slot being filled by the process while the engine copies out the
// other: the engine copies each frame as it arrives, so more would only
// hold memory.
constexpr int kSlots = 2;

}  // namespace

util::StatusOr<std::unique_ptr<DecoderProcess>> DecoderProcess::Start(
    const AVCodecParameters* parameters, AVRational packet_time_base, int thread_count,
    AllocateFrame allocate) {
  const auto format = static_cast<AVPixelFormat>(parameters->format);
  const encoder_ipc::SlotLayout layout{format, parameters->width, parameters->height};
  const size_t slot_bytes = layout.SlotBytes();
  // Zero slot bytes means the layout has no size for this format and picture, so the refusal comes
  // before a process is launched.
  if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || slot_bytes == 0) {
    return util::UnavailableError(
        StringPrintf("Frames of pixel format %d and size %dx%d cannot be shared with the "
                     "video decoder process",
                     parameters->format, parameters->width, parameters->height));
  }
  std::unique_ptr<DecoderProcess> process(new DecoderProcess(std::move(allocate)));
  util::Status status = process->Launch(slot_bytes, kSlots);
  if (!status.ok()) return status;

  encoder_ipc::DecoderSettings settings;
  settings.packet_time_base = packet_time_base;
  settings.thread_count = thread_count;
  settings.thread_type = FF_THREAD_FRAME;
  settings.slot_format = format;
  settings.slot_width = parameters->width;
  settings.slot_height = parameters->height;
  settings.slots = kSlots;
  // Reader and writer must agree on the field order, so the protocol version goes ahead of the
  // settings.
  encoder_ipc::Writer out;
  out.U32(encoder_ipc::kProtocolVersion);
  encoder_ipc::WriteDecoderSettings(parameters, settings, &out);
  std::string reply;
  status = process->Handshake(
      MessageType::kConfigureDecoder, out.data(),
      StringPrintf("Failed to open decoder for codec_id %d: ",
                   static_cast<int>(parameters->codec_id)),
      &reply);
  if (!status.ok()) return status;
  encoder_ipc::Reader in(reply);
  // The object owns this description from here on, so an early return on a malformed reply still
  // frees it through the destructor.
  process->parameters_ = avcodec_parameters_alloc();
  if (process->parameters_ == nullptr ||
      !encoder_ipc::ReadCodecParameters(&in, process->parameters_) || !in.AtEnd()) {
    return util::UnavailableError(
        StringPrintf("The video decoder process \"%s\" answered with a malformed message",
                     process->path().c_str()));
  }
  return process;
}

DecoderProcess::~DecoderProcess() {
  // Stops first, because Handle runs on the reading thread and pushes to the queue that the next
  // line walks. parameters_ may still be null if Start failed early, which the free accepts.
  Stop();
  for (AVFrame* frame : frames_) av_frame_free(&frame);
  avcodec_parameters_free(&parameters_);
}

util::Status DecoderProcess::StepFailure(FailedStep, int) {
  // The decoder's own errors come back as the answers to the calls; the
  // process reports a failure only when it could not read the engine.
  return util::InternalError("The video decoder process refused a message of the engine");
}

bool DecoderProcess::Handle(MessageType type, const uint8_t* body, size_t length) {
  switch (type) {
    case MessageType::kDecodedFrame:
      return TakeFrame(body, length);
    case MessageType::kPacketDone: {
      encoder_ipc::Reader in(body, length);
      const int32_t sent = in.I32();
      const int32_t received = in.I32();
      // A received value of 0 would make ReceiveFrame report a frame with none delivered, so it is
      // refused; so is a second answer to the same request.
      if (!in.AtEnd() || received == 0) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return false;
        done_ = true;
        send_result_ = sent;
        receive_result_ = received;
      }
      changed_.notify_all();
      return true;
    }
    default:
      return false;
  }
}

bool DecoderProcess::TakeFrame(const uint8_t* body, size_t length) {
  encoder_ipc::Reader in(body, length);
  AVFrame* frame = av_frame_alloc();
  encoder_ipc::DecodedFrameHeader header;
  if (frame == nullptr || !encoder_ipc::ReadDecodedFrame(&in, frame, &header) || !in.AtEnd() ||
      header.slot >= slots()) {
    av_frame_free(&frame);
    return false;
  }
  const auto format = static_cast<AVPixelFormat>(frame->format);
  uint8_t* source[4] = {};
  int source_linesize[4] = {};
  bool placed;
  // The layout comes from the frame's own format and size, which may differ from those at Start,
  // so it must still fit the slot. A negative slot means the pixels came inside the message,
  // packed with alignment 1: a yuv420p row 1918 wide takes 1918 luma bytes and 959 in each chroma
  // plane.
  if (header.slot >= 0) {
    const encoder_ipc::SlotLayout layout{format, frame->width, frame->height};
    const size_t bytes = layout.SlotBytes();
    placed = bytes > 0 && bytes <= slot_bytes() &&
             layout.Fill(Slot(header.slot), source, source_linesize);
  } else {
    placed = av_image_fill_arrays(source, source_linesize, header.pixels, format, frame->width,
                                  frame->height, 1) >= 0;
  }
  if (!placed) {
    av_frame_free(&frame);
    return false;
  }
  // Runs without mutex_, so allocating and copying do not hold up a caller in ReceiveFrame.
  const int allocated = allocate_(frame);
  if (allocated >= 0) {
    av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t**>(source),
                  source_linesize, format, frame->width, frame->height);
  }
  // Only after the copy, since the process may refill a returned slot at once. A failed allocation
  // returns it too, or one of the two slots would be lost.
  if (header.slot >= 0) {
    encoder_ipc::Writer out;
    out.I32(header.slot);
    std::string error;
    // A process that is gone shows in the reading, which ends next.
    Send(MessageType::kReturnSlot, out.data(), &error);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (allocated < 0) {
      av_frame_free(&frame);
      if (failure_.ok()) {
        failure_ = util::InternalError("Failed to allocate a decoded frame: " +
                                       AVErrorToStr(allocated));
      }
    } else {
      frames_.push_back(frame);
    }
  }
  changed_.notify_all();
  return true;
}

int DecoderProcess::Ask(MessageType type, const std::string& body) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!FailureLocked(&lock).ok()) return AVERROR_EXTERNAL;
    // Cleared before sending: the answer can arrive on the other thread before Send returns, and
    // clearing it later would leave the wait below without an end.
    done_ = false;
  }
  std::string error;
  if (!Send(type, body, &error)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.ok()) {
      failure_ = util::InternalError("Failed to hand a packet to the video decoder process: " +
                                     error);
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // If one packet completes two frames, both are queued before done_ is set, so the caller then
  // gets 0, 0 and AVERROR(EAGAIN) from ReceiveFrame.
  changed_.wait(lock, [this] { return done_ || gone_ || !failure_.ok(); });
  if (!done_) {
    // The process's exit names the cause better than a broken write.
    FailureLocked(&lock);
    return AVERROR_EXTERNAL;
  }
  return send_result_;
}

int DecoderProcess::SendPacket(const AVPacket* packet) {
  encoder_ipc::Writer out;
  out.I32(packet != nullptr ? 1 : 0);
  if (packet != nullptr) {
    out.I64(packet->pos);
    encoder_ipc::WritePacket(packet, &out);
  }
  return Ask(MessageType::kDecodePacket, out.data());
}

int DecoderProcess::ReceiveFrame(AVFrame* frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Queued frames go out even after a failure; the error shows once the queue is empty.
  if (!frames_.empty()) {
    AVFrame* next = frames_.front();
    frames_.pop_front();
    // av_frame_move_ref overwrites its target without releasing it, so the caller's old buffers
    // must be dropped first.
    av_frame_unref(frame);
    av_frame_move_ref(frame, next);
    av_frame_free(&next);
    return 0;
  }
  if (!FailureLocked(&lock).ok()) return AVERROR_EXTERNAL;
  const int result = receive_result_;
  // A decoding error is told once, as libavcodec tells it.
  if (result != AVERROR_EOF) receive_result_ = AVERROR(EAGAIN);
  return result;
}

int DecoderProcess::FlushBuffers() {
  // Waits for the answer before clearing, so frames that arrive ahead of it are dropped as well.
  // Resetting receive_result_ also ends a lasting AVERROR_EOF.
  const int result = Ask(MessageType::kFlushBuffers, std::string());
  std::lock_guard<std::mutex> lock(mutex_);
  for (AVFrame* frame : frames_) av_frame_free(&frame);
  frames_.clear();
  receive_result_ = AVERROR(EAGAIN);
  return result;
}

}  // namespace vr_pelton
