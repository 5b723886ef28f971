// Feeds arbitrary bytes to the fragmented-MP4 push parser in pieces whose size
// the first input byte picks, with a flush and a second pass over the same
// bytes, touching every sample handed out. Any crash, hang, sanitizer report
// or process exit is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "media/formats/mp4/fragment_boxes.h"
#include "media/formats/mp4/mp4_stream_parser.h"

namespace {

void FeedAll(media::mp4::MP4StreamParser* parser, const uint8_t* data, size_t size, size_t piece) {
  for (size_t pos = 0; pos < size; pos += piece) {
    const size_t n = size - pos < piece ? size - pos : piece;
    if (!parser->Parse(data + pos, static_cast<int>(n))) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 17;
  ++data;
  --size;

  for (int flags = 0; flags < 2; ++flags) {
    media::mp4::MP4StreamParser parser(flags == 1, flags == 1, flags == 1);
    size_t total = 0;
    parser.Init([](const media::StreamParser::InitParameters&) {},
                [](std::shared_ptr<media::MediaTracks>,
                   const media::StreamParser::TextTrackConfigMap&) { return true; },
                [&total](const media::BufferQueue& a, const media::BufferQueue& v,
                         const media::StreamParser::TextBufferQueueMap&) {
                  for (const auto& b : a) total += b->data_size();
                  for (const auto& b : v) total += b->data_size();
                  return true;
                },
                false, [](media::EmeInitDataType, const std::vector<uint8_t>&) {}, [] {}, [] {},
                std::make_shared<media::MediaLog>());
    FeedAll(&parser, data, size, piece);
    parser.Flush();
    FeedAll(&parser, data, size, piece);
    if (total == SIZE_MAX) abort();  // keeps the sample sizes observed
  }
  return 0;
}
