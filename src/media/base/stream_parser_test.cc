/*
 * Checks the small value types that pass between stream parsers and their callers: tracks,
 * buffers, merged buffer queues, chunk tables, text track settings and ranges. Two helpers build
 * one-byte buffers and queues of them, so a merge test names only decode times and a stream type.
 * A third helper turns a range set into a vector of pairs, which gtest can compare and print. Each
 * test builds its own objects, so the tests can run in any order.
 */
#include "media/base/stream_parser.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "media/base/ranges.h"
#include "media/base/stream_parser_buffer.h"

namespace media {
namespace {

// Makes a key frame whose presentation and decode times are both `dts`. The type is passed again
// as the last argument.
std::shared_ptr<StreamParserBuffer> BufferAt(DecodeTimestamp dts, StreamParserBuffer::Type type) {
  const uint8_t byte = 0xAB;
  auto buffer = StreamParserBuffer::CopyFrom(&byte, 1, true, type, type);
  buffer->set_timestamp(dts);
  buffer->SetDecodeTimestamp(dts);
  return buffer;
}

// Keeps the order given, so callers here list their times ascending, as a queue in decode order
// would be.
BufferQueue Queue(std::initializer_list<DecodeTimestamp> times, StreamParserBuffer::Type type) {
  BufferQueue queue;
  for (DecodeTimestamp t : times) queue.push_back(BufferAt(t, type));
  return queue;
}

TEST(MediaTracksTest, UnknownIdGivesOneSharedInvalidConfig) {
  MediaTracks tracks;
  tracks.AddAudioTrack(AudioDecoderConfig(AUDIO_CODEC_AAC, SAMPLE_FORMAT_S16,
                                          CHANNEL_LAYOUT_STEREO, 48000, {}, Unencrypted()),
                       "2", "main", "", "eng");
  const VideoDecoderConfig& a = tracks.getVideoConfig("7");
  EXPECT_FALSE(a.IsValidConfig());
  // Addresses are compared, not values: an unknown id and a missing first track must all lead to
  // the same fallback object.
  EXPECT_EQ(&a, &tracks.getVideoConfig("8"));
  EXPECT_EQ(&a, &tracks.getFirstVideoConfig());
  EXPECT_TRUE(tracks.getFirstAudioConfig().IsValidConfig());
  EXPECT_EQ(tracks.getFirstAudioConfig().samples_per_second(), 48000);
  ASSERT_EQ(tracks.tracks().size(), 1u);
  EXPECT_EQ(tracks.tracks()[0]->language(), "eng");
}

TEST(StreamParserBufferTest, DataIsAlignedAndZeroPadded) {
  const uint8_t data[] = {1, 2, 3};
  const uint8_t side[] = {9};
  auto buffer =
      StreamParserBuffer::CopyFrom(data, 3, side, 1, false, StreamParserBuffer::AUDIO, 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data()) % 32, 0u);
  // Reads 32 bytes past the 3 copied, so the expected vector has 35 entries and the buffer must
  // own that much zeroed room.
  EXPECT_EQ(std::vector<uint8_t>(buffer->data(), buffer->data() + 3 + 32),
            std::vector<uint8_t>({1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(buffer->side_data()[0], 9);
  EXPECT_EQ(buffer->side_data_size(), 1u);
}

TEST(StreamParserBufferTest, DecodeTimestampFallsBackToPresentation) {
  const uint8_t byte = 0;
  auto buffer = StreamParserBuffer::CopyFrom(&byte, 1, true, StreamParserBuffer::VIDEO, 1);
  buffer->set_timestamp(1234);
  // No decode time has been set yet, so the presentation time is what comes back; setting one must
  // then win over it.
  EXPECT_EQ(buffer->GetDecodeTimestamp(), 1234);
  buffer->SetDecodeTimestamp(1000);
  EXPECT_EQ(buffer->GetDecodeTimestamp(), 1000);
}

TEST(StreamParserBufferTest, PrintsItself) {
  EXPECT_EQ(StreamParserBuffer::CreateEOSBuffer()->AsHumanReadableString(), "end of stream");
  EXPECT_EQ(StreamParserBuffer::CreateEOSBuffer()->duration(), 0);
  const uint8_t data[] = {1, 2};
  auto buffer = StreamParserBuffer::CopyFrom(data, 2, true, StreamParserBuffer::VIDEO, 1);
  buffer->set_timestamp(40000);
  buffer->SetDecodeTimestamp(20000);
  buffer->set_duration(33000);
  // Microseconds, printed as whole milliseconds with the rest cut off: 2500 gives 2 and 7999 gives
  // 7.
  buffer->set_discard_padding({2500, 7999});
  EXPECT_EQ(buffer->AsHumanReadableString(),
            "type video timestamp: 40000 decode_timestamp 20000 duration: 33000 data_size: 2 "
            "side_data_size: 0 is_key_frame: 1 encrypted: 0 discard_padding (ms): (2, 7)");
  buffer->set_decrypt_config(
      std::make_unique<DecryptConfig>("k", "", std::vector<SubsampleEntry>{}));
  // Only the start of the decrypt part is pinned; the text after "decrypt:" may change without
  // breaking this test.
  EXPECT_NE(buffer->AsHumanReadableString().find(
                "encrypted: 1 discard_padding (ms): (2, 7) decrypt:"),
            std::string::npos);
}

// Both queues hold a buffer at time 0; the audio one must come out first, and the rest interleave
// by decode time.
TEST(MergeBufferQueuesTest, MergesInDecodeOrderAudioFirstOnTies) {
  BufferQueue merged;
  ASSERT_TRUE(MergeBufferQueues(Queue({0, 20, 40}, StreamParserBuffer::AUDIO),
                                Queue({0, 33}, StreamParserBuffer::VIDEO), {}, &merged));
  std::vector<std::pair<DecodeTimestamp, int>> got;
  for (const auto& b : merged) got.emplace_back(b->GetDecodeTimestamp(), b->type());
  EXPECT_EQ(got, (std::vector<std::pair<DecodeTimestamp, int>>{
                     {0, 1}, {0, 2}, {20, 1}, {33, 2}, {40, 1}}));
}

TEST(MergeBufferQueuesTest, TextQueuesFollowInTrackOrder) {
  BufferQueue merged;
  StreamParser::TextBufferQueueMap text;
  // Track 5 is inserted before track 2 to show that the order of ids decides, not the order of
  // insertion.
  text[5] = Queue({10}, StreamParserBuffer::TEXT);
  text[2] = Queue({10}, StreamParserBuffer::TEXT);
  // BufferAt makes key frames, so clearing the flag marks the buffer of track 2 and lets it be
  // told apart from that of track 5.
  text[2].front()->set_is_key_frame(false);
  ASSERT_TRUE(MergeBufferQueues({}, Queue({10}, StreamParserBuffer::VIDEO), text, &merged));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]->type(), StreamParserBuffer::VIDEO);
  EXPECT_FALSE(merged[1]->is_key_frame());  // track 2 before track 5
  // Merging nothing succeeds and must leave the three buffers already merged alone.
  EXPECT_TRUE(MergeBufferQueues({}, {}, {}, &merged));
  EXPECT_EQ(merged.size(), 3u);
}

// The queue already ends at 50, so an input starting at 40 would break decode order. The refusal
// must append nothing, not even the buffer at 60.
TEST(MergeBufferQueuesTest, RefusesInputBeforeWhatIsMerged) {
  BufferQueue merged = Queue({50}, StreamParserBuffer::VIDEO);
  EXPECT_FALSE(MergeBufferQueues(Queue({40, 60}, StreamParserBuffer::AUDIO), {}, {}, &merged));
  EXPECT_EQ(merged.size(), 1u);
}

TEST(ChunkDataTest, FindsTheChunkOfATime) {
  // Each entry is offset, size and start time in microseconds, so the chunks start at 0, 10 and 20
  // seconds. A start time belongs to its own chunk (10000000 gives 1), times past the last start
  // stay in the last chunk, and negative times fall to chunk 0.
  ChunkData chunks({{100, 10, 0}, {200, 20, 10000000}, {300, 30, 20000000}});
  struct Case {
    TimeDelta t;
    uint64_t chunk;
  } cases[] = {{5000000, 0}, {10000000, 1}, {25000000, 2}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(chunks.ChunkForTimeDelta(c.t), c.chunk) << c.t;
  }
  EXPECT_EQ(chunks.OffsetForTimeDelta(15000000), 200u);
  // Time 0 gives offset 0, not the 100 of the first chunk, while 15 seconds gives the 200 of chunk
  // 1.
  EXPECT_EQ(chunks.OffsetForTimeDelta(0), 0u);
  EXPECT_EQ(chunks.SizeForChunk(2), 30u);
  // An index past the end and an empty table both answer 0.
  EXPECT_EQ(chunks.SizeForChunk(3), 0u);
  EXPECT_EQ(chunks.ChunkStartTime(1), 10000000);
  EXPECT_EQ(ChunkData().OffsetForTimeDelta(5), 0u);
}

TEST(TextTrackConfigTest, MatchesOnEveryField) {
  TextTrackConfig a(kTextSubtitles, "l", "en", "1");
  EXPECT_TRUE(a.Matches(TextTrackConfig(a)));
  EXPECT_FALSE(a.Matches(TextTrackConfig(kTextSubtitles, "l", "en", "2")));
  EXPECT_FALSE(a.Matches(TextTrackConfig(kTextCaptions, "l", "en", "1")));
  EXPECT_EQ(TextTrackConfig().kind(), kTextNone);
}

std::vector<std::pair<int, int>> Contents(const Ranges<int>& r) {
  std::vector<std::pair<int, int>> out;
  for (size_t i = 0; i < r.size(); ++i) out.emplace_back(r.start(i), r.end(i));
  return out;
}

TEST(RangesTest, AddMergesTouchingAndOverlappingRanges) {
  Ranges<int> r;
  // Add returns the number of ranges held afterwards, which shows at once whether a merge took
  // place.
  EXPECT_EQ(r.Add(10, 20), 1u);
  EXPECT_EQ(r.Add(20, 30), 1u);
  EXPECT_EQ(Contents(r), (std::vector<std::pair<int, int>>{{10, 30}}));
  EXPECT_EQ(r.Add(5, 8), 2u);
  EXPECT_EQ(Contents(r), (std::vector<std::pair<int, int>>{{5, 8}, {10, 30}}));
  EXPECT_EQ(r.Add(40, 50), 3u);
  // 7 lies in 5..8 and 45 in 40..50, so the new range bridges all three into 5..50.
  EXPECT_EQ(r.Add(7, 45), 1u);
  EXPECT_EQ(Contents(r), (std::vector<std::pair<int, int>>{{5, 50}}));
  // An empty range is not stored: 3 lies outside 5..50, so storing it would make the count 2.
  EXPECT_EQ(r.Add(3, 3), 1u);
  EXPECT_EQ(r.Add(0, 100), 1u);
  EXPECT_EQ(Contents(r), (std::vector<std::pair<int, int>>{{0, 100}}));
}

TEST(RangesTest, Intersection) {
  Ranges<int> a, b;
  a.Add(0, 10);
  a.Add(20, 30);
  b.Add(5, 25);
  EXPECT_EQ(Contents(a.IntersectionWith(b)), (std::vector<std::pair<int, int>>{{5, 10}, {20, 25}}));
  EXPECT_EQ(a.IntersectionWith(Ranges<int>()).size(), 0u);
  Ranges<TimeDelta> times;
  times.Add(1, 2);
  EXPECT_EQ(times.size(), 1u);
}

}  // namespace
}  // namespace media
