/*
 * Checks how the MP4 sample tables turn into sample positions, sizes, times and sync flags. The
 * first tests cover the conversion of timescale counts to microseconds, the next build position
 * and timestamp tables straight from short hand-written entries, and the last put both kinds of
 * table together in a track made by MakeTrack. Chunk and sync-sample numbers in the entries start
 * at 1, while the lookups take indexes that start at 0. Expected times are in microseconds, but
 * durations and offsets in the entries count units of the timescale.
 */
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "media/formats/mp4/box_definitions.h"
#include "vr/pelton/video/mp4/mp4_sample_table.h"
#include "vr/pelton/video/mp4/mp4_timestamp.h"
#include "vr/pelton/video/mp4/mp4_timestamp_table.h"
#include "vr/pelton/video/mp4/mp4_track.h"
#include "vr/pelton/video/mp4/time.h"

namespace vr_pelton {
namespace {

using media::mp4::CompositionTimeToSampleEntry;
using media::mp4::EditListEntry;
using media::mp4::SampleToChunkEntry;
using media::mp4::TimeToSampleEntry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The result is count * 1000000 / timescale. Two thirds of a second is 666666.67 and becomes
// 666667; 1/2000000 s is exactly half a microsecond and becomes 1, or -1 when negative. A
// timescale of 0 gives 0 instead of a division by zero.
TEST(MP4TimestampTest, RoundsHalvesAwayFromZero) {
  struct Case {
    int64_t count;
    uint32_t timescale;
    int64_t want_us;
  } cases[] = {
      {1, 3, 333333},
      {2, 3, 666667},
      {-2, 3, -666667},
      {1, 2000000, 1},
      {-1, 2000000, -1},
      {12345, 0, 0},
      {2002, 30000, 66733},
      // Clamped so that the product with one million cannot wrap.
      {std::numeric_limits<int64_t>::max(), 1, 9223372036854000000LL},
      {std::numeric_limits<int64_t>::min(), 1, -9223372036854000000LL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MP4Timestamp(c.count, c.timescale).ToMicroseconds(), c.want_us)
        << c.count << "/" << c.timescale;
  }
}

TEST(TimeTest, PrintsBareCountsAndEstimatesFrameRate) {
  std::ostringstream os;
  os << Duration(1500000) << " " << Timestamp(-3) << " " << Ticks(7);
  EXPECT_EQ(os.str(), "1500000 -3 7");
  EXPECT_EQ(Timestamp(10) - Timestamp(4), Duration(6));
  // Three timestamps enclose two intervals over 0.1 s, which makes 20 frames per second. A single
  // timestamp encloses none, so the estimate is 0.
  EXPECT_DOUBLE_EQ(
      EstimateFramesPerSecond({Timestamp(0), Timestamp(50000), Timestamp(100000)}), 20.0);
  EXPECT_DOUBLE_EQ(EstimateFramesPerSecond({Timestamp(5)}), 0.0);
  // Two statements: the order in which one expression's operands run is unspecified.
  const Ticks earlier = Ticks::Now();
  const Ticks later = Ticks::Now();
  // Two quick readings may be equal, so the test asks only that the clock does not step back.
  EXPECT_LE(earlier.count(), later.count());
}

struct Sample {
  uint64_t position;
  uint32_t size;
  uint64_t chunk_position;
  uint64_t chunk_size;
};

// Calls the four lookups for each index below sample_count(), so it also serves as a bounds probe
// for tables whose lists disagree.
std::vector<Sample> AllSamples(const MP4SampleTable& table) {
  std::vector<Sample> out;
  for (uint32_t i = 0; i < table.sample_count(); ++i) {
    out.push_back({table.GetPosition(i), table.GetSize(i), table.GetChunkPosition(i),
                   table.GetChunkSize(i)});
  }
  return out;
}

MATCHER_P4(IsSample, position, size, chunk_position, chunk_size, "") {
  return arg.position == position && arg.size == size && arg.chunk_position == chunk_position &&
         arg.chunk_size == chunk_size;
}

TEST(MP4SampleTableTest, SamplesOfOneChunk) {
  // A position is the chunk offset plus the sizes of the samples before it in that chunk: the
  // third sample sits at 1000 + 10 + 20 = 1030. Each sample reports the size of its whole chunk,
  // 10 + 20 + 30 = 60.
  MP4SampleTable table({10, 20, 30}, {1000}, {{1, 3, 1}});
  EXPECT_THAT(AllSamples(table),
              ElementsAre(IsSample(1000, 10, 1000, 60), IsSample(1010, 20, 1000, 60),
                          IsSample(1030, 30, 1000, 60)));
}

TEST(MP4SampleTableTest, ChunkRunsFollowTheSampleToChunkEntries) {
  // An entry holds until the first chunk of the next one, and the last entry holds to the end.
  // Chunks 1 and 2 therefore take two samples each, and chunks 3 and 4 take one each.
  MP4SampleTable table({1, 2, 3, 4, 5, 6}, {100, 200, 300, 400}, {{1, 2, 1}, {3, 1, 1}});
  EXPECT_THAT(AllSamples(table),
              ElementsAre(IsSample(100, 1, 100, 3), IsSample(101, 2, 100, 3),
                          IsSample(200, 3, 200, 7), IsSample(203, 4, 200, 7),
                          IsSample(300, 5, 300, 5), IsSample(400, 6, 400, 6)));
}

TEST(MP4SampleTableTest, ConstantSizeSamplesAreComputedNotStored) {
  // Five samples of 8 bytes at three per chunk leave two for the second chunk, so its size is 16
  // and not 24.
  MP4SampleTable table(8, 5, {0, 1000}, {{1, 3, 1}});
  EXPECT_THAT(AllSamples(table),
              ElementsAre(IsSample(0, 8, 0, 24), IsSample(8, 8, 0, 24), IsSample(16, 8, 0, 24),
                          IsSample(1000, 8, 1000, 16), IsSample(1008, 8, 1000, 16)));
}

// Tables that disagree are clipped to the samples they describe; no lookup
// can leave the lists.
TEST(MP4SampleTableTest, InconsistentTablesAreClipped) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> offsets;
    std::vector<SampleToChunkEntry> stsc;
    // A sample has to end within this many bytes; kMax sets no practical limit.
    uint64_t data_size;
    // Samples are kept from the front until one does not fit. With data of 9 bytes, the sample at
    // 6 would end at 10, so one remains. From kMax - 5, the first 4-byte sample ends at kMax - 1
    // and the second would wrap.
    uint32_t want_count;
  } cases[] = {
      {"more chunk samples than sizes", {5, 5}, {0, 100}, {{1, 4, 1}}, kMax, 2},
      {"sizes beyond the chunks", {5, 5, 5, 5}, {0}, {{1, 3, 1}}, kMax, 3},
      {"no sample-to-chunk entries", {5, 5}, {0}, {}, kMax, 0},
      {"no chunk offsets", {5, 5}, {}, {{1, 1, 1}}, kMax, 0},
      {"empty chunks are skipped", {5, 5}, {0, 10, 20}, {{1, 1, 1}, {2, 0, 1}, {3, 1, 1}},
       kMax, 2},
      {"first-chunk numbers going back", {1, 1, 1}, {0, 10, 20}, {{1, 1, 1}, {1, 2, 1}}, kMax,
       3},
      {"a sample wrapping past 2^64", {4, 4}, {kMax - 5}, {{1, 2, 1}}, kMax, 1},
      {"a sample past the data", {4, 4, 4}, {0, 6}, {{1, 1, 1}}, 9, 1},
  };
  for (const Case& c : cases) {
    MP4SampleTable table(c.sizes, c.offsets, c.stsc, c.data_size);
    EXPECT_EQ(table.sample_count(), c.want_count) << c.name;
    AllSamples(table);  // every lookup below the count stays inside the lists
  }
  // A constant size of billions of samples is bounded by the data length.
  MP4SampleTable huge(1, 0xffffffffu, {0}, {{1, 0xffffffffu, 1}}, 1000);
  EXPECT_EQ(huge.sample_count(), 1000u);
  // From kMax - 40, samples of 16 bytes end at kMax - 24 and kMax - 8; the third would pass 2^64,
  // which leaves two.
  MP4SampleTable wrap(16, 10, {kMax - 40}, {{1, 10, 1}});
  EXPECT_EQ(wrap.sample_count(), 2u);
}

std::vector<int64_t> DecodeTimes(const MP4TimestampTable& t, uint32_t n) {
  std::vector<int64_t> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(t.GetDecodeTimestamp(i).count());
  return out;
}

TEST(MP4TimestampTableTest, EditListsMoveTheFirstDecodeTime) {
  // Only the media time and the rate vary between cases. A media time of -1 marks an empty edit.
  auto edit = [](int64_t media_time, int16_t rate) {
    return EditListEntry{1000, media_time, rate, 0};
  };
  struct Case {
    const char* name;
    std::vector<EditListEntry> edits;
    // An edit that counts is subtracted from each decode time: 1024 / 48000 s is 21333 us, so the
    // first sample moves to -21333 and the second to 0. Where edits are ignored, the times match
    // those of the case without edits.
    std::vector<int64_t> want;
  } cases[] = {
      {"none", {}, {0, 21333, 42667}},
      {"one at rate 1", {edit(1024, 1)}, {-21333, 0, 21333}},
      {"rate 2 is ignored", {edit(1024, 2)}, {0, 21333, 42667}},
      {"a second normal edit is ignored", {edit(1024, 1), edit(0, 1)}, {0, 21333, 42667}},
      {"leading empty edit", {edit(-1, 1), edit(1024, 1)}, {-21333, 0, 21333}},
      {"single empty edit", {edit(-1, 1)}, {0, 21333, 42667}},
      {"two empty edits", {edit(-1, 1), edit(-1, 1)}, {0, 21333, 42667}},
  };
  for (const Case& c : cases) {
    MP4TimestampTable table(48000, 0, c.edits, {}, {{3, 1024}}, {});
    EXPECT_THAT(DecodeTimes(table, 3), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(MP4TimestampTableTest, CompositionOffsetsGivePresentationOrder) {
  // Sample 0 is decoded at 0 and shown 2002 units later, at 66733 us. Sample 1 is decoded at 1001
  // with no offset, so it is shown first, at 33367 us.
  MP4TimestampTable table(30000, 0, {}, {{1, 2002}, {1, 0}}, {{2, 1001}}, {});
  EXPECT_EQ(table.GetPresentationTimestamp(0).count(), 66733);
  EXPECT_EQ(table.GetPresentationTimestamp(1).count(), 33367);
}

TEST(MP4TimestampTableTest, LongRunsDoNotWrap) {
  // The first run lasts 100000 * 90000 = 9000000000 units, more than 32 bits hold. Index 100000 is
  // the one sample of the second run, so its time is that whole sum.
  MP4TimestampTable table(90000, 0, {}, {}, {{100000, 90000}, {1, 1}}, {});
  EXPECT_EQ(table.GetDecodeTimestamp(100000).count(), 9000000000LL / 90000 * 1000000);
  // Counts add up in 64 bits; products saturate.
  MP4TimestampTable big(1, 0, {}, {}, {{0xffffffffu, 0xffffffffu}, {0xffffffffu, 0xffffffffu}},
                        {});
  EXPECT_EQ(big.timestamp_count(), 2 * uint64_t{0xffffffffu});
  // The square of 0xffffffff is beyond int64_t; a product that wrapped could come out negative.
  EXPECT_GT(big.GetDecodeTimestamp(0xffffffffu).count(), 0);
}

TEST(MP4TimestampTableTest, SyncSamplesOutsideTheTrackAreIgnored) {
  // Samples are 100000 us apart. Sync numbers 0 and 99 name no sample of the six, which leaves
  // indexes 0 and 3, the latter at 300000 us. A target of 299999 therefore still falls back to
  // index 0.
  MP4TimestampTable table(1000, 0, {}, {}, {{6, 100}}, {0, 1, 4, 99});
  EXPECT_EQ(table.GetSyncSampleFromTimestamp(Timestamp(350000)), 3u);
  EXPECT_EQ(table.GetSyncSampleFromTimestamp(Timestamp(299999)), 0u);
  // Before the first sync sample: the first one.
  MP4TimestampTable late(1000, 0, {}, {}, {{6, 100}}, {3});
  EXPECT_EQ(late.GetSyncSampleFromTimestamp(Timestamp(0)), 2u);
  // Without a sync list each sample is a candidate. Sample 0 is shown at 200000 us and sample 1 at
  // 100000 us, so a target of 150000 picks sample 1.
  MP4TimestampTable all(1000, 0, {}, {{1, 200}, {1, 0}}, {{3, 100}}, {});
  EXPECT_EQ(all.GetSyncSampleFromTimestamp(Timestamp(150000)), 1u);
}

// Puts all samples into one chunk at offset 500. The timescale of 1000 makes a duration of 10
// equal to 10000 us.
media::mp4::Track MakeTrack(std::vector<uint32_t> sizes, std::vector<uint32_t> sync,
                            std::vector<TimeToSampleEntry> stts) {
  media::mp4::Track track;
  track.media.header.timescale = 1000;
  auto& stbl = track.media.information.sample_table;
  stbl.sample_size.sizes = sizes;
  stbl.sample_size.sample_count = static_cast<uint32_t>(sizes.size());
  stbl.chunk_offset.offsets = {500};
  stbl.sample_to_chunk.entries = {{1, static_cast<uint32_t>(sizes.size()), 1}};
  stbl.sync_sample.entries = sync;
  stbl.time_to_sample.entries = stts;
  return track;
}

TEST(MP4TrackTest, WalksSamplesWithSyncFlags) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> sync;
    std::vector<TimeToSampleEntry> stts;
    // The length of this list is also the expected number of samples: the track ends at the
    // shorter of its sizes and its timestamps. An empty sync list marks each sample as sync, but a
    // list holding only 0 marks none.
    std::vector<bool> want_sync;
  } cases[] = {
      {"no sync list", {1, 1, 1, 1}, {}, {{4, 10}}, {true, true, true, true}},
      {"sync list", {1, 1, 1, 1}, {1, 4}, {{4, 10}}, {true, false, false, true}},
      {"sync 0 names nothing", {1, 1}, {0}, {{2, 10}}, {false, false}},
      {"fewer timestamps than samples", {1, 1, 1}, {}, {{2, 10}}, {true, true}},
      {"fewer samples than timestamps", {1}, {}, {{5, 10}}, {true}},
      {"no sizes", {}, {}, {{5, 10}}, {}},
      {"empty runs", {1, 1}, {}, {{0, 10}}, {}},
  };
  for (const Case& c : cases) {
    MP4Track track(MakeTrack(c.sizes, c.sync, c.stts));
    std::vector<bool> sync;
    // end_of_stream() is asked before the first read because a track may hold no samples; after
    // that, AdvanceToNextSample() reports the end itself.
    for (bool end = track.end_of_stream(); !end; end = track.AdvanceToNextSample()) {
      sync.push_back(track.GetCurrentSample().is_sync);
    }
    EXPECT_EQ(sync, c.want_sync) << c.name;
    EXPECT_TRUE(track.end_of_stream());
  }
}

TEST(MP4TrackTest, SeekLandsOnASyncSample) {
  MP4Track track(MakeTrack({1, 2, 3, 4}, {1, 3}, {{4, 10}}));
  // Runs to the end first, so the test also shows that Seek clears the end-of-stream state.
  while (!track.AdvanceToNextSample()) {
  }
  track.Seek(Timestamp(35000));
  ASSERT_FALSE(track.end_of_stream());
  // 35000 us falls in the fourth sample, which is not a sync sample, so the seek goes back to
  // number 3, index 2. Its position is 500 + 1 + 2 = 503 and its time 2 * 10000 us.
  EXPECT_EQ(track.current_sample(), 2u);
  EXPECT_EQ(track.GetCurrentSample().position, 503u);
  EXPECT_EQ(track.GetCurrentSample().decode_timestamp, Timestamp(20000));
}

}  // namespace
}  // namespace vr_pelton
