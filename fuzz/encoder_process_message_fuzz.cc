// One message body from the codec or job process's socket, read as each kind
// of message is read at either end (the encoder's, the decoder's, the job's). The two processes are ours, but a damaged
// or half-written body must still be refused by the reader, never read past
// or turned into a huge allocation; a body that reads must write back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "fuzz_assert.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/util/job_process.h"

namespace ipc = vr_pelton::encoder_ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 7;
  // An exact-size copy, so that reading past the body is caught.
  const std::vector<uint8_t> body(data + 1, data + size);
  ipc::Reader in(body.data(), body.size());
  switch (kind) {
    case 0: {
      AVCodecContext* context = avcodec_alloc_context3(nullptr);
      ipc::ReadEncoderSettings(&in, context);
      avcodec_free_context(&context);
      break;
    }
    case 1: {
      AVCodecParameters* parameters = avcodec_parameters_alloc();
      ipc::ReadCodecParameters(&in, parameters);
      avcodec_parameters_free(&parameters);
      break;
    }
    case 2: {
      AVFrame* frame = av_frame_alloc();
      ipc::ReadFrameProperties(&in, frame);
      av_frame_free(&frame);
      break;
    }
    case 3: {
      AVPacket* packet = av_packet_alloc();
      if (ipc::ReadPacket(&in, packet) && in.AtEnd()) {
        ipc::Writer out;
        ipc::WritePacket(packet, &out);
        FUZZ_ASSERT(out.data().size() == body.size());
      }
      av_packet_free(&packet);
      break;
    }
    case 4: {
      AVCodecParameters* parameters = avcodec_parameters_alloc();
      ipc::DecoderSettings settings;
      if (ipc::ReadDecoderSettings(&in, parameters, &settings) && in.AtEnd()) {
        ipc::Writer out;
        ipc::WriteDecoderSettings(parameters, settings, &out);
        FUZZ_ASSERT(out.data().size() == body.size());
      }
      avcodec_parameters_free(&parameters);
      break;
    }
    case 5: {
      AVFrame* frame = av_frame_alloc();
      ipc::DecodedFrameHeader header;
      if (ipc::ReadDecodedFrame(&in, frame, &header) && in.AtEnd() && header.slot < 0) {
        // Inline pixels are exactly the frame's, so that the engine's copy
        // of them cannot read past the message.
        FUZZ_ASSERT(header.pixel_bytes ==
                    ipc::InlinePixelBytes(static_cast<AVPixelFormat>(frame->format), frame->width,
                                          frame->height));
      }
      av_frame_free(&frame);
      break;
    }
    case 6: {
      util::Status status;
      if (vr_pelton::lathe::ReadStatus(&in, &status) && in.AtEnd()) {
        // A status of a known space comes back as it went.
        ipc::Writer out;
        vr_pelton::lathe::WriteStatus(status, &out);
        util::Status again;
        ipc::Reader back(out.data());
        FUZZ_ASSERT(vr_pelton::lathe::ReadStatus(&back, &again) && again == status);
      }
      break;
    }
  }
  return 0;
}
