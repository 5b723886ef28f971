/*
 * Opens a video encoder in a helper process, moves frames out through shared memory and takes
 * packets back as messages. The caller's thread takes a slot number from free_slots_, fills that
 * slot and sends only the number with the frame's properties. Handle, called for what the process
 * sends, puts the number back once the encoder lets go of the pixels, and queues packets in
 * packets_ for ReceivePacket. The two sides meet at mutex_ and changed_. Flush closes the input;
 * after it ReceivePacket waits for the remaining packets and the end.
 */
#include "vr/pelton/editor/ffmpeg/encoder_process.h"

#include <algorithm>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "base/fork_excluded_memory.h"
#include "base/stringprintf.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

using encoder_ipc::FailedStep;
using encoder_ipc::MessageType;

namespace {

// The ring holds three frames (one being copied in, one being encoded, one
// spare); two for very large frames, whose memory counts more.
constexpr size_t kLargeSlotBytes = size_t{64} << 20;

// Encoded packets wait in the engine until the muxer takes them; their
// memory, written anew for every frame, is kept out of the host's forks
// like the frames'. Sizes are rounded up to whole megabytes so that freed
// blocks serve the next packets.
AVBufferRef* ForkExcludedPacketBuffer(size_t size) {
  // A size up to kForkExcludedMinimumBytes gives one unit of that size; one byte more gives two.
  return AllocateFrameMemory((std::max(size, kForkExcludedMinimumBytes) +
                              kForkExcludedMinimumBytes - 1) /
                             kForkExcludedMinimumBytes * kForkExcludedMinimumBytes);
}

}  // namespace

util::StatusOr<std::unique_ptr<EncoderProcess>> EncoderProcess::Start(
    const AVCodecContext* context, const AVCodec* codec, const AVDictionary* options) {
  std::unique_ptr<EncoderProcess> process(new EncoderProcess());
  process->format_ = context->pix_fmt;
  process->width_ = context->width;
  process->height_ = context->height;
  const encoder_ipc::SlotLayout layout{context->pix_fmt, context->width, context->height};
  const size_t slot_bytes = layout.SlotBytes();
  if (slot_bytes == 0) {
    return util::UnavailableError(
        StringPrintf("Frames of pixel format %d and size %dx%d cannot be shared with the "
                     "video encoder process",
                     static_cast<int>(context->pix_fmt), context->width, context->height));
  }
  // A slot of exactly 64 MiB still gets three.
  const int slots = slot_bytes > kLargeSlotBytes ? 2 : 3;
  // Pushed from the highest down, so that back() gives out slot 0 first. The list is full before
  // Launch, so no message can name a slot that is not yet accounted for.
  for (int i = slots - 1; i >= 0; --i) process->free_slots_.push_back(i);
  util::Status status = process->Launch(slot_bytes, slots);
  if (!status.ok()) return status;
  status = process->Configure(context, codec, options);
  if (!status.ok()) return status;
  return process;
}

// The fields must go out in the order in which HelperEncoder::Open reads them. It refuses a body
// with bytes left over, so a field added here has to be read there too.
util::Status EncoderProcess::Configure(const AVCodecContext* context, const AVCodec* codec,
                                       const AVDictionary* options) {
  encoder_ipc::Writer out;
  out.U32(encoder_ipc::kProtocolVersion);
  out.String(codec->name);
  encoder_ipc::WriteEncoderSettings(context, &out);
  out.I32(av_dict_count(options));
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    out.String(entry->key);
    out.String(entry->value);
  }
  out.I32(context->pix_fmt);
  out.I32(context->width);
  out.I32(context->height);
  out.I32(slots());
  std::string reply;
  util::Status status = Handshake(
      MessageType::kConfigure, out.data(),
      StringPrintf("Failed to open encoder for codec_id %d: ", static_cast<int>(codec->id)),
      &reply);
  if (!status.ok()) return status;
  // Reading starts at the time base: the protocol version, which the process writes first in
  // kOpened, must already be gone from the reply.
  encoder_ipc::Reader in(reply);
  time_base_ = in.Rational();
  parameters_ = avcodec_parameters_alloc();
  if (parameters_ == nullptr || !encoder_ipc::ReadCodecParameters(&in, parameters_) ||
      !in.AtEnd()) {
    return util::UnavailableError(StringPrintf(
        "The video encoder process \"%s\" answered with a malformed message", path().c_str()));
  }
  return util::OkStatus();
}

EncoderProcess::~EncoderProcess() {
  // Must come first: until the process is stopped, Handle may still add to packets_, which is
  // freed below without the lock.
  Stop();
  for (AVPacket* packet : packets_) av_packet_free(&packet);
  avcodec_parameters_free(&parameters_);
}

util::Status EncoderProcess::StepFailure(FailedStep step, int error) {
  switch (step) {
    case FailedStep::kSendFrame:
      return util::FailedPreconditionError("Failed to send frame to encoder: " +
                                           AVErrorToStr(error));
    case FailedStep::kReceivePacket:
      return util::FailedPreconditionError("Failed to get packet from encoder: " +
                                           AVErrorToStr(error));
    case FailedStep::kFlush:
      return util::FailedPreconditionError("Failed to flush one or more encoders: " +
                                           AVErrorToStr(error));
    // Covers kProtocol, which the process sends with error 0 when it refuses a message, so there
    // is no code to report.
    default:
      return util::InternalError("The video encoder process refused a message of the engine");
  }
}

bool EncoderProcess::Handle(MessageType type, const uint8_t* body, size_t length) {
  encoder_ipc::Reader in(body, length);
  switch (type) {
    case MessageType::kSlotFree: {
      const int32_t slot = in.I32();
      if (!in.AtEnd() || slot < 0 || slot >= slots()) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      // A slot listed twice would be given to two frames, and the second copy would overwrite
      // pixels the encoder may still be reading.
      for (int free_slot : free_slots_) {
        if (free_slot == slot) return false;
      }
      free_slots_.push_back(slot);
      break;
    }
    case MessageType::kPacket: {
      // The packet is built before the lock is taken, so copying its data does not hold up the
      // caller's thread.
      AVPacket* packet = av_packet_alloc();
      if (packet == nullptr || !encoder_ipc::ReadPacket(&in, packet, ForkExcludedPacketBuffer) ||
          !in.AtEnd()) {
        av_packet_free(&packet);
        return false;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(packet);
      break;
    }
    // The process sends kEnd after its last packet, so by now packets_ has received them all.
    case MessageType::kEnd: {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      break;
    }
    default:
      return false;
  }
  changed_.notify_all();
  return true;
}

util::Status EncoderProcess::SendFrame(const AVFrame* frame) {
  if (frame == nullptr) return util::InvalidArgumentError("SendFrame called with null");
  // Slots are sized once, in Start, for this format and size; a larger frame would be copied past
  // the end of its slot.
  if (frame->format != format_ || frame->width != width_ || frame->height != height_) {
    return util::InvalidArgumentError(StringPrintf(
        "A frame of format %d and size %dx%d does not match the encoder's %d and %dx%d",
        frame->format, frame->width, frame->height, static_cast<int>(format_), width_, height_));
  }
  if (flushed_) return util::FailedPreconditionError("SendFrame called after Flush");
  int slot;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also wakes on failure, as a dead process frees no more slots. The failure is checked before
    // back(), since the list may then be empty.
    changed_.wait(lock, [this] { return !free_slots_.empty() || gone_ || !failure_.ok(); });
    util::Status failure = FailureLocked(&lock);
    if (!failure.ok()) return failure;
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  uint8_t* data[4];
  int linesize[4];
  const encoder_ipc::SlotLayout layout{format_, width_, height_};
  // The slot is off the free list and belongs to this call alone, so the pixels are copied without
  // the lock.
  layout.Fill(Slot(slot), data, linesize);
  av_image_copy(data, linesize, const_cast<const uint8_t**>(frame->data), frame->linesize,
                format_, width_, height_);
  encoder_ipc::Writer out;
  out.I32(slot);
  encoder_ipc::WriteFrameProperties(frame, &out);
  std::string error;
  if (!Send(MessageType::kFrame, out.data(), &error)) {
    return FailureAfterBrokenSend("Failed to hand a frame to the video encoder process: " + error);
  }
  return util::OkStatus();
}

util::Status EncoderProcess::Flush() {
  util::Status failure = status();
  // A second Flush sends nothing and returns OK, unless the process has failed meanwhile.
  if (!failure.ok() || flushed_) return failure;
  flushed_ = true;
  std::string error;
  if (!Send(MessageType::kFlush, std::string(), &error)) {
    return FailureAfterBrokenSend("Failed to flush the video encoder process: " + error);
  }
  return util::OkStatus();
}

int EncoderProcess::ReceivePacket(AVPacket* packet) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (flushed_) {
    changed_.wait(lock, [this] { return !packets_.empty() || ended_ || gone_ || !failure_.ok(); });
  }
  // Queued packets go out before a failure or the end is reported, so what arrived before a crash
  // is still delivered.
  if (!packets_.empty()) {
    AVPacket* next = packets_.front();
    packets_.pop_front();
    // av_packet_move_ref overwrites its destination without freeing it, so the old contents are
    // released first.
    av_packet_unref(packet);
    av_packet_move_ref(packet, next);
    av_packet_free(&next);
    return 0;
  }
  // Checked before ended_, because the process sends kEnd even when its flush failed; the other
  // order would report that as a normal AVERROR_EOF.
  if (!FailureLocked(&lock).ok()) return AVERROR_EXTERNAL;
  return ended_ ? AVERROR_EOF : AVERROR(EAGAIN);
}

}  // namespace vr_pelton
