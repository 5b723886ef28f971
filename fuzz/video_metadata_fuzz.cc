// Video metadata reading over arbitrary bytes, two ways chosen by the first
// byte:
//  - sample tables: the bytes fill a track's time-to-sample, sample-to-chunk,
//    sample-size, chunk-offset, sync-sample, composition-offset and edit-list
//    entries directly, and the track cursor walks every sample and seeks;
//  - files: the bytes become a file that the metadata reader reads whole
//    (movie-box search, box records, timestamps, camera motion and the
//    sample-offset check).
// Any crash, hang, sanitizer report or check failure is a bug.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "media/formats/mp4/box_definitions.h"
#include "vr/pelton/video/mp4/mp4_track.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"

namespace {

template <typename T, typename Fill>
std::vector<T> Entries(FuzzedDataProvider* in, Fill fill) {
  std::vector<T> out(in->ConsumeIntegralInRange<size_t>(0, 16));
  for (T& e : out) fill(&e);
  return out;
}

void SampleTables(FuzzedDataProvider* in) {
  media::mp4::Track track;
  track.media.header.timescale = in->ConsumeIntegral<uint32_t>();
  track.media.header.duration = in->ConsumeIntegral<uint64_t>();
  auto& stbl = track.media.information.sample_table;
  stbl.time_to_sample.entries = Entries<media::mp4::TimeToSampleEntry>(in, [in](auto* e) {
    e->sample_count = in->ConsumeIntegral<uint32_t>();
    e->sample_delta = in->ConsumeIntegral<uint32_t>();
  });
  stbl.sample_to_chunk.entries = Entries<media::mp4::SampleToChunkEntry>(in, [in](auto* e) {
    e->first_chunk = in->ConsumeIntegral<uint32_t>();
    e->samples_per_chunk = in->ConsumeIntegral<uint32_t>();
    e->sample_description_index = 1;
  });
  stbl.chunk_offset.offsets = Entries<uint64_t>(in, [in](auto* e) { *e = in->ConsumeIntegral<uint64_t>(); });
  stbl.sync_sample.entries = Entries<uint32_t>(in, [in](auto* e) { *e = in->ConsumeIntegral<uint32_t>(); });
  stbl.composition_time_to_sample.entries =
      Entries<media::mp4::CompositionTimeToSampleEntry>(in, [in](auto* e) {
        e->sample_count = in->ConsumeIntegral<uint32_t>();
        e->sample_offset = in->ConsumeIntegral<int64_t>();
      });
  track.edit.list.edits = Entries<media::mp4::EditListEntry>(in, [in](auto* e) {
    e->segment_duration = in->ConsumeIntegral<uint64_t>();
    e->media_time = in->ConsumeIntegral<int64_t>();
    e->media_rate_integer = in->ConsumeIntegral<int16_t>();
    e->media_rate_fraction = in->ConsumeIntegral<int16_t>();
  });
  if (in->ConsumeBool()) {
    // One constant size, as a file may declare for billions of samples.
    stbl.sample_size.sample_size = in->ConsumeIntegral<uint32_t>();
    stbl.sample_size.sample_count = in->ConsumeIntegral<uint32_t>();
  } else {
    stbl.sample_size.sizes =
        Entries<uint32_t>(in, [in](auto* e) { *e = in->ConsumeIntegral<uint32_t>(); });
    stbl.sample_size.sample_count = static_cast<uint32_t>(stbl.sample_size.sizes.size());
  }
  // The length of the file the offsets point into bounds the walk.
  const uint64_t data_size = in->ConsumeIntegralInRange<uint64_t>(0, 1 << 12);

  vr_pelton::MP4Track cursor(track, data_size);
  uint64_t walked = 0;
  for (bool end = cursor.end_of_stream(); !end; end = cursor.AdvanceToNextSample()) {
    const vr_pelton::MP4Track::SampleInfo& s = cursor.GetCurrentSample();
    FUZZ_ASSERT(s.chunk_position <= s.position);
    FUZZ_ASSERT(s.position + s.size <= data_size);
    FUZZ_ASSERT(s.position - s.chunk_position + s.size <= s.chunk_size);
    ++walked;
  }
  FUZZ_ASSERT(walked == cursor.sample_count());
  cursor.Seek(vr_pelton::Timestamp(in->ConsumeIntegral<int64_t>()));
  if (walked > 0) FUZZ_ASSERT(!cursor.end_of_stream());
}

void WholeFile(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/video_metadata_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  vr_pelton::ParsePeltonVideoMetadataOptions options;
  options.validate_sample_offsets = true;
  vr_pelton::ParsePeltonVideoMetadata(path, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    SampleTables(&in);
  } else {
    WholeFile(data + 1, size - 1);
  }
  return 0;
}
