// "dioptra_lathe_encoder": the process in which the engine runs one video
// encoder or one video decoder of a conversion, away from the host's memory
// (see encoder_process_protocol.h for why and for the wire; the first
// message says which). The engine starts it with the socket on descriptor 3,
// the frame ring on descriptor 4 and its own process id as the one argument;
// it is of no use started any other way.
//
// It ends with the engine: the kernel kills it when the engine's thread that
// started it ends, and it leaves as soon as the socket reaches its end.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_log_line.h"

namespace vr_pelton {
namespace encoder_ipc {
namespace {

// Messages come from the main thread and, for log lines, from the encoder's
// own threads: one writer at a time.
std::mutex send_mutex;

bool Send(MessageType type, const std::string& body) {
  std::lock_guard<std::mutex> lock(send_mutex);
  std::string error;
  return SendMessage(kSocketFd, type, body, &error);
}

// Lines of libav*'s log go to the engine's log.
void ForwardLog(void* context, int level, const char* format, va_list args) {
  std::string line;
  if (!GatherFfmpegLogLine(context, level, format, args, &line)) return;
  Writer out;
  out.I32(level);
  out.String(line);
  Send(MessageType::kLog, out.data());
}

void SendFailure(FailedStep step, int error) {
  Writer out;
  out.I32(static_cast<int32_t>(step));
  out.I32(error);
  Send(MessageType::kFailed, out.data());
}

// Tells the engine the protocol version and that the codec could not open.
void SendOpenFailed(int result) {
  Writer out;
  out.U32(kProtocolVersion);
  out.I32(result);
  Send(MessageType::kOpenFailed, out.data());
}

// Reads the configuration's protocol version: false, after telling an
// engine of another build so, unless it is this build's.
bool AcceptVersion(Reader* in) {
  const uint32_t version = in->U32();
  if (!in->ok()) return false;
  if (version != kProtocolVersion) {
    SendOpenFailed(0);
    return false;
  }
  return true;
}

// Reads the engine's messages until the socket ends: 0 when it ended in
// order, 1 on a broken wire or a message `handle` refuses.
int Serve(const std::function<bool(const Message&)>& handle) {
  for (;;) {
    Message message;
    std::string error;
    const int got = ReceiveMessage(kSocketFd, &message, &error);
    if (got == 0) return 0;
    if (got < 0) return 1;
    if (!handle(message)) {
      SendFailure(FailedStep::kProtocol, 0);
      return 1;
    }
  }
}

// The ring of frame slots the engine made, mapped here.
struct Ring {
  SlotLayout layout;
  int slots = 0;
  size_t slot_bytes = 0;
  size_t bytes = 0;
  uint8_t* base = nullptr;

  ~Ring() {
    if (base != nullptr) munmap(base, bytes);
  }

  // False when the layout has no slots or the engine's file is smaller
  // than it says.
  bool Map(const SlotLayout& slot_layout, int count, int protection) {
    layout = slot_layout;
    slots = count;
    slot_bytes = layout.SlotBytes();
    bytes = slot_bytes * static_cast<size_t>(slots);
    struct stat ring_stat;
    if (slots < 1 || slot_bytes == 0 || fstat(kRingFd, &ring_stat) != 0 ||
        static_cast<size_t>(ring_stat.st_size) < bytes) {
      return false;
    }
    void* mapped = mmap(nullptr, bytes, protection, MAP_SHARED | MAP_POPULATE, kRingFd, 0);
    if (mapped == MAP_FAILED) return false;
    base = static_cast<uint8_t*>(mapped);
    close(kRingFd);
    return true;
  }

  uint8_t* Slot(int index) const { return base + slot_bytes * static_cast<size_t>(index); }
};

struct SlotRef {
  int slot;
};

// The encoder is done with a frame's pixels: its slot may take the next one.
void ReleaseSlot(void* opaque, uint8_t*) {
  SlotRef* ref = static_cast<SlotRef*>(opaque);
  Writer out;
  out.I32(ref->slot);
  Send(MessageType::kSlotFree, out.data());
  delete ref;
}

class HelperEncoder {
 public:
  ~HelperEncoder() { avcodec_free_context(&context_); }

  // 0 when the engine closed the socket in order, 1 on a broken wire.
  int Run(const std::string& configuration) {
    if (!Open(configuration)) return 1;
    return Serve([this](const Message& message) {
      switch (message.type) {
        case MessageType::kFrame:
          return Encode(message.body);
        case MessageType::kFlush:
          return Flush();
        default:
          return false;
      }
    });
  }

 private:
  // Maps the ring and opens the encoder. False ends the process: the wire
  // or the ring is not what the engine promised.
  bool Open(const std::string& body) {
    Reader in(body);
    if (!AcceptVersion(&in)) return false;
    const std::string encoder_name = in.String();
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name.c_str());
    context_ = avcodec_alloc_context3(codec);
    if (codec == nullptr || context_ == nullptr) {
      SendOpenFailed(AVERROR_ENCODER_NOT_FOUND);
      return false;
    }
    if (!ReadEncoderSettings(&in, context_)) return false;
    AVDictionary* options = nullptr;
    const int32_t count = in.I32();
    for (int32_t i = 0; in.ok() && i < count; ++i) {
      const std::string key = in.String();
      const std::string value = in.String();
      av_dict_set(&options, key.c_str(), value.c_str(), 0);
    }
    SlotLayout layout;
    layout.format = in.Enum<AVPixelFormat>(AV_PIX_FMT_NONE, AV_PIX_FMT_NB);
    layout.width = in.I32();
    layout.height = in.I32();
    const int32_t slots = in.I32();
    if (!in.AtEnd() || !ring_.Map(layout, slots, PROT_READ)) {
      av_dict_free(&options);
      return false;
    }

    const int result = avcodec_open2(context_, codec, &options);
    av_dict_free(&options);
    if (result < 0) {
      SendOpenFailed(result);
      return false;
    }
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    if (parameters == nullptr || avcodec_parameters_from_context(parameters, context_) < 0) {
      avcodec_parameters_free(&parameters);
      return false;
    }
    Writer out;
    out.U32(kProtocolVersion);
    out.Rational(context_->time_base);
    WriteCodecParameters(parameters, &out);
    avcodec_parameters_free(&parameters);
    return Send(MessageType::kOpened, out.data());
  }

  bool Encode(const std::string& body) {
    Reader in(body);
    const int32_t slot = in.I32();
    if (!in.ok() || slot < 0 || slot >= ring_.slots) return false;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return false;
    frame->format = ring_.layout.format;
    frame->width = ring_.layout.width;
    frame->height = ring_.layout.height;
    uint8_t* base = ring_.Slot(slot);
    SlotRef* ref = new SlotRef{slot};
    frame->buf[0] = av_buffer_create(base, ring_.slot_bytes, ReleaseSlot, ref, AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) {
      delete ref;
      av_frame_free(&frame);
      return false;
    }
    if (!ReadFrameProperties(&in, frame) || !in.AtEnd() ||
        !ring_.layout.Fill(base, frame->data, frame->linesize)) {
      av_frame_free(&frame);
      return false;
    }
    int result;
    for (;;) {
      result = avcodec_send_frame(context_, frame);
      if (result != AVERROR(EAGAIN)) break;
      // The encoder holds as many frames as it takes: its packets first.
      if (!Drain(false)) break;
    }
    av_frame_free(&frame);
    if (result < 0) {
      SendFailure(FailedStep::kSendFrame, result);
      return true;
    }
    Drain(false);
    return true;
  }

  // Sends the packets the encoder has ready; after a flush, all of them.
  // False when nothing came out or receiving failed.
  bool Drain(bool to_end) {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return false;
    bool any = false;
    for (;;) {
      const int result = avcodec_receive_packet(context_, packet);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
      if (result < 0) {
        SendFailure(FailedStep::kReceivePacket, result);
        av_packet_free(&packet);
        return false;
      }
      Writer out;
      WritePacket(packet, &out);
      av_packet_unref(packet);
      if (!Send(MessageType::kPacket, out.data())) {
        av_packet_free(&packet);
        return false;
      }
      any = true;
    }
    av_packet_free(&packet);
    return any || to_end;
  }

  bool Flush() {
    const int result = avcodec_send_frame(context_, nullptr);
    if (result < 0 && result != AVERROR_EOF) {
      SendFailure(FailedStep::kFlush, result);
    } else {
      Drain(true);
    }
    return Send(MessageType::kEnd, std::string());
  }

  AVCodecContext* context_ = nullptr;
  Ring ring_;
};

class HelperDecoder {
 public:
  ~HelperDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  // 0 when the engine closed the socket in order, 1 on a broken wire.
  int Run(const std::string& configuration) {
    if (!Open(configuration)) return 1;
    return Serve([this](const Message& message) {
      switch (message.type) {
        case MessageType::kDecodePacket:
          return Decode(message.body);
        case MessageType::kFlushBuffers:
          avcodec_flush_buffers(context_);
          return message.body.empty() && Done(0, AVERROR(EAGAIN));
        case MessageType::kReturnSlot:
          return ReturnSlot(message.body);
        default:
          return false;
      }
    });
  }

 private:
  bool Open(const std::string& body) {
    Reader in(body);
    if (!AcceptVersion(&in)) return false;
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    DecoderSettings settings;
    if (parameters == nullptr || !ReadDecoderSettings(&in, parameters, &settings) ||
        !in.AtEnd() || settings.slots < 1) {
      avcodec_parameters_free(&parameters);
      return false;
    }
    if (!ring_.Map(SlotLayout{settings.slot_format, settings.slot_width, settings.slot_height},
                   settings.slots, PROT_READ | PROT_WRITE)) {
      avcodec_parameters_free(&parameters);
      return false;
    }
    for (int i = ring_.slots - 1; i >= 0; --i) free_slots_.push_back(i);

    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (codec == nullptr || context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
      avcodec_parameters_free(&parameters);
      SendOpenFailed(codec == nullptr ? AVERROR_DECODER_NOT_FOUND : AVERROR(ENOMEM));
      return false;
    }
    int result = avcodec_parameters_to_context(context_, parameters);
    avcodec_parameters_free(&parameters);
    // As the engine opens its own decoders.
    context_->thread_count = settings.thread_count;
    context_->thread_type = settings.thread_type;
    context_->pkt_timebase = settings.packet_time_base;
    if (result >= 0) result = avcodec_open2(context_, codec, nullptr);
    if (result < 0) {
      SendOpenFailed(result);
      return false;
    }
    parameters = avcodec_parameters_alloc();
    if (parameters == nullptr || avcodec_parameters_from_context(parameters, context_) < 0) {
      avcodec_parameters_free(&parameters);
      return false;
    }
    Writer out;
    out.U32(kProtocolVersion);
    WriteCodecParameters(parameters, &out);
    avcodec_parameters_free(&parameters);
    return Send(MessageType::kOpened, out.data());
  }

  bool Decode(const std::string& body) {
    Reader in(body);
    const int32_t has_packet = in.I32();
    if (!in.ok()) return false;
    if (has_packet != 0) {
      const int64_t position = in.I64();
      if (!ReadPacket(&in, packet_) || !in.AtEnd()) return false;
      packet_->pos = position;
    } else if (!in.AtEnd()) {
      return false;
    }
    const int sent = avcodec_send_packet(context_, has_packet != 0 ? packet_ : nullptr);
    av_packet_unref(packet_);
    // Every frame the packet completes, as the engine would receive them
    // before reading the next packet.
    int received;
    while ((received = avcodec_receive_frame(context_, frame_)) == 0) {
      const bool handed = HandOver(frame_);
      av_frame_unref(frame_);
      if (!handed) return false;
    }
    return Done(sent, received);
  }

  bool Done(int sent, int received) {
    Writer out;
    out.I32(sent);
    out.I32(received);
    return Send(MessageType::kPacketDone, out.data());
  }

  // Copies a frame into a free slot (waiting for the engine to return one)
  // or, when it does not fit one, into the message.
  bool HandOver(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const SlotLayout layout{format, frame->width, frame->height};
    const size_t bytes = layout.SlotBytes();
    Writer out;
    if (bytes == 0 || bytes > ring_.slot_bytes) {
      WriteDecodedFrame(frame, -1, &out);
      return Send(MessageType::kDecodedFrame, out.data());
    }
    while (free_slots_.empty()) {
      Message message;
      std::string error;
      if (ReceiveMessage(kSocketFd, &message, &error) != 1 ||
          message.type != MessageType::kReturnSlot || !ReturnSlot(message.body)) {
        return false;
      }
    }
    const int slot = free_slots_.back();
    free_slots_.pop_back();
    uint8_t* data[4];
    int linesize[4];
    if (!layout.Fill(ring_.Slot(slot), data, linesize)) return false;
    av_image_copy(data, linesize, const_cast<const uint8_t**>(frame->data), frame->linesize,
                  format, frame->width, frame->height);
    WriteDecodedFrame(frame, slot, &out);
    return Send(MessageType::kDecodedFrame, out.data());
  }

  bool ReturnSlot(const std::string& body) {
    Reader in(body);
    const int32_t slot = in.I32();
    if (!in.AtEnd() || slot < 0 || slot >= ring_.slots) return false;
    for (int free_slot : free_slots_) {
      if (free_slot == slot) return false;
    }
    free_slots_.push_back(slot);
    return true;
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  Ring ring_;
  std::vector<int> free_slots_;
};

}  // namespace
}  // namespace encoder_ipc
}  // namespace vr_pelton

int main(int argc, char** argv) {
  using namespace vr_pelton::encoder_ipc;  // NOLINT: one file's entry point
  const int attached = AttachToEngine(argc, argv, kHelperFileName);
  if (attached != 0) return attached;
  av_log_set_callback(ForwardLog);
  Message first;
  std::string error;
  int code = 1;
  // The codec is left as it is at the end: nothing is left to tell anyone,
  // and its threads need no orderly end.
  if (ReceiveMessage(kSocketFd, &first, &error) == 1) {
    if (first.type == MessageType::kConfigure) {
      code = (new HelperEncoder)->Run(first.body);
    } else if (first.type == MessageType::kConfigureDecoder) {
      code = (new HelperDecoder)->Run(first.body);
    }
  }
  std::fflush(stderr);
  _exit(code);
}
