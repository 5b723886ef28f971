/*
 * Feeds hand-built boxes to the record parsers and checks the fields they leave behind, the inputs
 * they refuse and the damage they tolerate. The bytes come from the builder helpers. Whole movies
 * go through ParseMovie(), sample entries through ReadEntries(), which wraps them in an `stsd`,
 * and cases that inspect log messages through ParseWithLog(). Many tests walk a table of cases and
 * stream the case name into each check, so a failure says which row broke. Rows that expect a
 * refusal leave their remaining fields unset, and the loops check the parse result before they
 * look at any field.
 */
#include "media/formats/mp4/box_definitions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"
#include "media/formats/mp4/movie_test_util.h"

namespace media {
namespace mp4 {
namespace {

using namespace test;  // NOLINT: box builders
using test::Box;

// Parses a record from one box, with a recording media log.
template <typename Record>
bool ParseWithLog(const Bytes& box, Record* record, std::shared_ptr<RecordingMediaLog> log) {
  // The reader covers the box together with its header, so the box counts as a child:
  // ScanChildren() has to index it before ReadChild() can find it by the record's BoxType(). The
  // caller keeps its own reference to `log` and reads the messages after the parse.
  BoxReader reader(box.data(), static_cast<int>(box.size()), log, true);
  return reader.ScanChildren() && reader.ReadChild(record);
}

// `Box` here is the byte builder: the using-declaration above hides mp4::Box, the base of the
// records, inside this unnamed namespace.
Bytes Moov(const Bytes& children) { return Box("moov", children); }

// Takes the route an application takes: ReadTopLevelBox() consumes the `moov` header and
// Movie::Parse() runs on the reader it returns. A null reader counts as a failed parse, and `err`
// is not told apart from it.
bool ParseMovie(const Bytes& moov, Movie* movie) {
  bool err = false;
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      moov.data(), static_cast<int>(moov.size()), std::make_shared<MediaLog>(), &err));
  return reader && movie->Parse(reader.get());
}

// A good video sample table shared by the movie tests: one `avc1` entry and three samples, which
// the first test reads back as 100 bytes each.
const Bytes kVideoStbl = Stbl(VisualEntry("avc1", Avcc()), 3);

// Follows one video and one audio track from the `moov` down to their sample entries, so it covers
// the nesting of the container records rather than the odd forms of a single box.
TEST(MovieTest, ParsesTracksDownToTheSampleEntries) {
  Movie movie;
  ASSERT_TRUE(ParseMovie(Moov(Concat({Mvhd(0, 1000, 2000), Trak(1, "vide", kVideoStbl),
                                      Trak(2, "soun", Stbl(AudioEntry("mp4a", 2, 16, 44100,
                                                                      Esds(0x40)), 5))})),
                         &movie));
  // This movie has no `mvex`, and the field starts out false, so Parse() has to set it: true means
  // that no malformed `mvex` was met, not that one was found.
  EXPECT_TRUE(movie.extends_ok);
  EXPECT_EQ(movie.header.timescale, 1000u);
  ASSERT_EQ(movie.tracks.size(), 2u);
  const Track& video = movie.tracks[0];
  EXPECT_EQ(video.header.width, 320u);
  EXPECT_EQ(video.media.header.language(), "eng");
  EXPECT_EQ(video.media.handler.type, kVideo);
  EXPECT_EQ(video.media.handler.name, "n");
  const SampleTable& table = video.media.information.sample_table;
  ASSERT_EQ(table.description.video_entries.size(), 1u);
  const VideoSampleEntry& entry = table.description.video_entries[0];
  EXPECT_EQ(entry.format, FOURCC_AVC1);
  EXPECT_EQ(entry.video_codec, VIDEO_CODEC_H264);
  EXPECT_EQ(entry.video_codec_profile, H264PROFILE_MAIN);
  EXPECT_EQ(entry.extra_data.size(), 18u);
  EXPECT_NE(entry.frame_bitstream_converter, nullptr);
  EXPECT_EQ(table.sample_size.count(), 3u);
  // Index 2 is the last valid one, since size_at() counts from 0 and needs an index below count().
  EXPECT_EQ(table.sample_size.size_at(2), 100u);
  const Track& audio = movie.tracks[1];
  ASSERT_EQ(audio.media.information.sample_table.description.audio_entries.size(), 1u);
  const AudioSampleEntry& sound = audio.media.information.sample_table.description.audio_entries[0];
  EXPECT_EQ(sound.samplerate, 44100u);
  EXPECT_EQ(sound.esds.object_type, 0x40);
  // This rate comes from the AAC configuration inside the `esds`, while `samplerate` above is the
  // sample entry's own field. The two are stored separately in the file and happen to agree here.
  EXPECT_EQ(sound.esds.aac.frequency(), 44100);

  // Copies share the converter.
  Track copy = video;
  EXPECT_EQ(copy.media.information.sample_table.description.video_entries[0]
                .frame_bitstream_converter,
            entry.frame_bitstream_converter);
}

// A movie needs an `mvhd` with a time scale other than 0 and at least one `trak`. A `trak` that
// holds nothing but a `tkhd` fails the whole movie even beside a good one, whereas an `mvex`
// without a `trex` costs no more than extends_ok. An `mvhd` of version 2 is accepted and read in
// the 32-bit layout.
TEST(MovieTest, MovieLevelRules) {
  const Bytes trak = Trak(1, "vide", kVideoStbl);
  // Five 32-bit fields in the order of TrackExtends: track 1, sample description 1, then zero for
  // the default duration, size and flags.
  const Bytes trex = Table("trex", 0, {1, 1, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes moov;
    bool ok;
    bool extends_ok;
  } cases[] = {
      {"no trak", Moov(Mvhd(0, 1000, 0)), false, false},
      {"no mvhd", Moov(trak), false, false},
      {"mvhd version 2 reads as 32-bit", Moov(Concat({Mvhd(2, 1000, 0), trak})), true, true},
      {"mvhd version 1", Moov(Concat({Mvhd(1, 1000, 0), trak})), true, true},
      {"mvex with trex", Moov(Concat({Mvhd(0, 1000, 0), trak, Box("mvex", trex)})), true, true},
      {"mvex without trex", Moov(Concat({Mvhd(0, 1000, 0), trak, Box("mvex", Bytes())})), true,
       false},
      {"movie timescale 0", Moov(Concat({Mvhd(0, 0, 0), trak})), false, false},
      {"a malformed track", Moov(Concat({Mvhd(0, 1000, 0), trak, Box("trak", Tkhd(2, 0, 0))})),
       false, false},
      {"pssh is kept", Moov(Concat({Mvhd(0, 1000, 0), trak, FullBox("pssh", 0, 0, Bytes(20, 1))})),
       true, true},
  };
  for (const Case& c : cases) {
    Movie movie;
    EXPECT_EQ(ParseMovie(c.moov, &movie), c.ok) << c.name;
    // extends_ok is compared just for movies that parse; after a refusal it carries no verdict on
    // the `mvex`.
    if (c.ok) {
      EXPECT_EQ(movie.extends_ok, c.extends_ok) << c.name;
    }
  }
}

// A media time scale of 0 is replaced by 1, unlike the movie's, which is refused. Either way the
// field is never 0 after a successful parse, so callers may divide by it. The second parse reuses
// the record and has to overwrite the 1.
TEST(MediaHeaderTest, TimescaleZeroReadsAsOne) {
  MediaHeader header;
  ASSERT_TRUE(ParseBox(Mdhd(0, 100, 0x15C7), &header));
  EXPECT_EQ(header.timescale, 1u);
  ASSERT_TRUE(ParseBox(Mdhd(600, 100, 0x15C7), &header));
  EXPECT_EQ(header.timescale, 600u);
}

// One damaged audio track (a time scale of 0, a sound description this
// reader cannot read) leaves the movie and its video track readable.
TEST(MovieTest, ADamagedAudioTrackDoesNotHideTheVideo) {
  // An empty `wave` makes this sound entry unreadable. The entry is dropped and the track stays,
  // hence the expected count of 0 audio entries.
  const Bytes audio_stbl = Stbl(AudioEntry("mp4a", 2, 16, 44100, Box("wave", Bytes())), 5);
  // Spelled out box by box to give the `mdhd` a time scale of 0. The sample entry inside is good,
  // so one audio entry is expected to survive.
  const Bytes zero_scale_audio = Box(
      "trak", Concat({Tkhd(2, 0, 0),
                      Box("mdia", Concat({Mdhd(0, 1000, 0x15C7), Hdlr("soun", {'n', 0}),
                                          Box("minf", Stbl(AudioEntry("mp4a", 2, 16, 44100,
                                                                      Esds(0x40)), 5))}))}));
  struct Case {
    const char* name;
    Bytes audio_trak;
    size_t audio_entries;
  } cases[] = {
      {"unreadable audio sample entry", Trak(2, "soun", audio_stbl), 0},
      {"audio time scale 0", zero_scale_audio, 1},
  };
  for (const Case& c : cases) {
    Movie movie;
    ASSERT_TRUE(ParseMovie(Moov(Concat({Mvhd(0, 1000, 2000), Trak(1, "vide", kVideoStbl),
                                        c.audio_trak})),
                           &movie))
        << c.name;
    // The damaged track keeps its place in the list, so the video stays at index 0 and the audio
    // at index 1.
    ASSERT_EQ(movie.tracks.size(), 2u) << c.name;
    EXPECT_EQ(movie.tracks[0].media.information.sample_table.description.video_entries.size(), 1u)
        << c.name;
    EXPECT_EQ(movie.tracks[1].media.information.sample_table.description.audio_entries.size(),
              c.audio_entries)
        << c.name;
  }
}

// The code packs three letters of five bits each, with 1 for `a` to 26 for `z`. 0x15C7 splits into
// 5, 14 and 7, which gives "eng". A value outside 1 to 26 in any position turns the whole answer
// into "und": 0x3FF starts with 0, and the computed row starts with 27. The top bit is not part of
// the letters, so 0x95C7 reads as "eng" too.
TEST(MediaHeaderTest, Language) {
  struct Case {
    uint16_t code;
    const char* language;
  } cases[] = {{0x15C7, "eng"}, {0, "und"}, {0x7FFF, "und"}, {0x3FF, "und"},
               {(27 << 10) | (1 << 5) | 1, "und"}, {0x95C7, "eng"}};
  for (const Case& c : cases) {
    MediaHeader header;
    ASSERT_TRUE(ParseBox(Mdhd(600, 0, c.code), &header));
    EXPECT_EQ(header.language(), c.language) << c.code;
  }
}

// Sizes are 16.16 fixed point: 0x00018000 is exactly 1.5 and becomes 2, while 0x00017FFF lies just
// below 1.5 and becomes 1.
TEST(TrackHeaderTest, RoundsFixedPointSizeHalvesUp) {
  TrackHeader header;
  ASSERT_TRUE(ParseBox(Tkhd(7, 0x00018000, 0x00017FFF), &header));
  EXPECT_EQ(header.track_id, 7u);
  EXPECT_EQ(header.width, 2u);
  EXPECT_EQ(header.height, 1u);
  // Unlike the size, the volume is kept as stored, in 8.8 fixed point, where 0x100 is full volume.
  EXPECT_EQ(header.volume, 0x100);
  // Version 1 widens both times and the duration to 64 bits. The 52 zero bytes stand for the
  // reserved fields, layer, alternate group, volume and matrix that lie between duration and
  // width. A duration of 2^40 would be lost if it were read as 32 bits.
  const Bytes v1 = FullBox("tkhd", 1, 0, Writer().U64(1).U64(2).U32(9).U32(0).U64(1ull << 40)
                                             .Append(Bytes(52, 0)).U32(1920 << 16).U32(0)
                                             .bytes());
  ASSERT_TRUE(ParseBox(v1, &header));
  EXPECT_EQ(header.duration, 1ull << 40);
  EXPECT_EQ(header.width, 1920u);
}

// The name may be a NUL-terminated string or, as QuickTime writes it, a length byte followed by
// the text. A wrong length is survivable: 5 with two bytes left gives "ab" and a log message. An
// unknown handler such as `hint` also parses and yields kInvalid, so a track of a foreign kind
// does not fail here.
TEST(HandlerReferenceTest, NamesAndTrackTypes) {
  struct Case {
    const char* type;
    Bytes name_bytes;
    TrackType track_type;
    std::string name;
    bool logs;
  } cases[] = {
      {"vide", {'V', 'i', 'd', 0}, kVideo, "Vid", false},
      {"soun", {}, kAudio, "", false},
      {"meta", {3, 'a', 'b', 'c'}, kMetadata, "abc", false},
      {"sbtl", {5, 'a', 'b'}, kText, "ab", true},
      {"subt", {0}, kText, "", false},
      {"text", {'x', 0}, kText, "x", false},
      {"hint", {'h', 0}, kInvalid, "h", false},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<RecordingMediaLog>();
    HandlerReference handler;
    ASSERT_TRUE(ParseWithLog(Hdlr(c.type, c.name_bytes), &handler, log)) << c.type;
    EXPECT_EQ(handler.type, c.track_type) << c.type;
    EXPECT_EQ(handler.name, c.name) << c.type;
    // Checked in both directions: a well-formed name must leave the log empty.
    EXPECT_EQ(!log->entries.empty(), c.logs) << c.type;
    if (c.logs) {
      EXPECT_EQ(log->entries[0].second,
                "Handler name length does not match expected size. Expected 2, got 5");
    }
  }
}

// The first box declares two edits but holds the 12 bytes of one. The second declares 0x20000000
// edits and holds none; at 12 bytes each that is 0x180000000 bytes, more than 32 bits can express,
// so the size check needs wider arithmetic.
TEST(EditListTest, CountIsCheckedBeforeAnyEntry) {
  EditList list;
  EXPECT_FALSE(ParseBox(Table("elst", 0, {2, 100, 0, 0x00010000}), &list));
  EXPECT_FALSE(ParseBox(Table("elst", 0, {0x20000000}), &list));
  ASSERT_TRUE(ParseBox(Table("elst", 0, {1, 100, 0xFFFFFFFF, 0x00010000}), &list));
  ASSERT_EQ(list.edits.size(), 1u);
  // Version 0 stores the media time as a signed 32-bit value, so 0xFFFFFFFF must widen to -1, the
  // mark of an empty edit, and not to 4294967295.
  EXPECT_EQ(list.edits[0].media_time, -1);
  EXPECT_EQ(list.edits[0].media_rate_integer, 1);
  // Version 1 has a 64-bit duration and media time, while the rate stays two 16-bit halves. 2^33
  // shows that the upper half of the media time is kept.
  ASSERT_TRUE(ParseBox(FullBox("elst", 1, 0, Writer().U32(1).U64(5).U64(1ull << 33).U16(1).U16(0)
                                                  .bytes()),
                       &list));
  EXPECT_EQ(list.edits[0].media_time, int64_t{1} << 33);
}

// An empty edit delays the track and a normal edit's media time pulls it back. In the second row
// the delay of 300 movie units at 600 per second is 600 media units at 1200 per second; less the
// media time of 100, that leaves 500. The normal edit's own duration plays no part. A movie time
// scale of 0 has to give 0 instead of a division by zero.
TEST(EditListTest, PtsOffset) {
  // The fractional half of the rate keeps its default of 0, so `rate` is a whole number.
  auto entry = [](uint64_t duration, int64_t media_time, int16_t rate) {
    EditListEntry e;
    e.segment_duration = duration;
    e.media_time = media_time;
    e.media_rate_integer = rate;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<EditListEntry> edits;
    uint32_t movie_timescale;
    int64_t offset;
  } cases[] = {
      {"none", {}, 600, 0},
      {"empty then normal", {entry(300, -1, 1), entry(1000, 100, 1)}, 600, 500},
      {"two normal edits after the empty one",
       {entry(300, -1, 1), entry(1000, 100, 1), entry(1000, 100, 1)}, 600, 0},
      {"normal only", {entry(1000, 1024, 1)}, 600, -1024},
      {"rate 2", {entry(1000, 0, 2)}, 600, 0},
      {"movie timescale 0", {entry(300, -1, 1)}, 0, 0},
  };
  for (const Case& c : cases) {
    EditList list;
    list.edits = c.edits;
    EXPECT_EQ(list.ComputePtsOffset(c.movie_timescale, 1200), c.offset) << c.name;
  }
}

// `stco` is preferred to `co64` even when it comes later in the box, and `stz2` steps in when
// `stsz` is malformed. One form of each pair has to be readable. `stss` and `ctts` are optional: a
// damaged one is passed over and the table still parses.
TEST(SampleTableTest, ChunkOffsetAndSampleSizeForms) {
  // `stsd`, `stts` and `stsc` have no entries here but must be present, as the "no stts" row
  // shows.
  const Bytes stsd = FullBox("stsd", 0, 0, Writer().U32(0).bytes());
  const Bytes stts = Table("stts", 0, {0});
  const Bytes stsc = Table("stsc", 0, {0});
  const Bytes stco = Table("stco", 0, {1, 77});
  const Bytes co64 = FullBox("co64", 0, 0, Writer().U32(1).U64(1ull << 40).bytes());
  const Bytes stsz = Table("stsz", 0, {0, 2, 10, 20});
  // Declares three sizes and holds one, so the count check refuses it.
  const Bytes bad_stsz = Table("stsz", 0, {0, 3, 10});
  // After three zero bytes come the field size of 4 bits and the count of 3. The nibbles of 0x12
  // 0x30 are the sizes 1, 2 and 3, and the last nibble is padding.
  const Bytes stz2 = FullBox("stz2", 0, 0, Writer().U8(0).U8(0).U8(0).U8(4).U32(3).U8(0x12)
                                               .U8(0x30).bytes());
  struct Case {
    const char* name;
    Bytes children;
    bool ok;
    uint64_t first_offset;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {"stco", Concat({stsd, stts, stsc, stco, stsz}), true, 77, {10, 20}},
      {"co64 only", Concat({stsd, stts, stsc, co64, stsz}), true, 1ull << 40, {10, 20}},
      {"stco wins over co64", Concat({stsd, stts, stsc, co64, stco, stsz}), true, 77, {10, 20}},
      {"stz2 after a bad stsz", Concat({stsd, stts, stsc, stco, bad_stsz, stz2}), true, 77,
       {1, 2, 3}},
      {"bad stsz alone", Concat({stsd, stts, stsc, stco, bad_stsz}), false, 0, {}},
      {"no chunk offsets", Concat({stsd, stts, stsc, stsz}), false, 0, {}},
      {"no stts", Concat({stsd, stsc, stco, stsz}), false, 0, {}},
      {"bad stss is ignored", Concat({stsd, stts, stsc, stco, stsz, Table("stss", 0, {5, 1})}),
       true, 77, {10, 20}},
      {"bad ctts is ignored", Concat({stsd, stts, stsc, stco, stsz, Table("ctts", 2, {0})}), true,
       77, {10, 20}},
  };
  for (const Case& c : cases) {
    SampleTable table;
    ASSERT_EQ(ParseBox(Box("stbl", c.children), &table), c.ok) << c.name;
    // A refused table may have no offsets at all, so the reads below must not be reached.
    if (!c.ok) continue;
    EXPECT_EQ(table.chunk_offset.offsets[0], c.first_offset) << c.name;
    std::vector<uint32_t> sizes;
    // Going through size_at() rather than the vector keeps the check valid for a constant size as
    // well, where `sizes` is empty.
    for (uint32_t i = 0; i < table.sample_size.count(); ++i) {
      sizes.push_back(table.sample_size.size_at(i));
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(SampleSizeTest, ConstantSizeIsKeptWithoutExpanding) {
  SampleSize sizes;
  // The first number is the constant size and the second the count. With a size of 0 the same box
  // would have to carry one size per sample.
  ASSERT_TRUE(ParseBox(Table("stsz", 0, {1000, 4}), &sizes));
  EXPECT_EQ(sizes.count(), 4u);
  EXPECT_EQ(sizes.size_at(3), 1000u);
  EXPECT_TRUE(sizes.sizes.empty());
  // Four billion samples declared in a twenty-byte box.
  ASSERT_TRUE(ParseBox(Table("stsz", 0, {7, 0xFFFFFFFF}), &sizes));
  // The count cannot be checked against the bytes left, since no table follows it. Written out at
  // four bytes per sample it would need about 16 GiB, which is why the pair is kept as it is.
  // 0xFFFFFFFE is the last valid index.
  EXPECT_EQ(sizes.count(), 0xFFFFFFFFu);
  EXPECT_EQ(sizes.size_at(0xFFFFFFFE), 7u);
  EXPECT_TRUE(sizes.sizes.empty());
}

// Four-bit sizes are packed high nibble first, so 0xAB 0xC0 gives 0xA, 0xB and 0xC. Three of them
// need 12 bits, rounded up to two bytes; with a count of 4 the final nibble is a real size of 0.
// Sixteen-bit sizes are big-endian, so 1, 0 is 256. Three bytes are too short for two of those,
// and a width of 12 is not supported.
TEST(SampleSizeTest, CompactForms) {
  struct Case {
    uint8_t field_size;
    uint32_t count;
    Bytes data;
    bool ok;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {4, 3, {0xAB, 0xC0}, true, {0xA, 0xB, 0xC}},
      {4, 4, {0xAB, 0xC0}, true, {0xA, 0xB, 0xC, 0}},
      {8, 2, {7, 9}, true, {7, 9}},
      {16, 2, {1, 0, 0, 2}, true, {256, 2}},
      {16, 2, {1, 0, 0}, false, {}},
      {12, 1, {1, 2}, false, {}},
  };
  for (const Case& c : cases) {
    SampleSize sizes;
    // BoxType() answers `stz2` only while this flag is set, so it has to be in place before
    // parsing for the record to match its box.
    sizes.is_compact = true;
    const Bytes box = FullBox("stz2", 0, 0, Writer().U8(0).U8(0).U8(0).U8(c.field_size)
                                                .U32(c.count).Append(c.data).bytes());
    // The braces turn the uint8_t into an int, so a failure prints the field size as a number and
    // not as a character.
    ASSERT_EQ(ParseBox(box, &sizes), c.ok) << int{c.field_size};
    if (c.ok) {
      EXPECT_EQ(sizes.sizes, c.sizes);
    }
  }
}

// `stts` accepts version 0 with flags 0 and nothing else tried here. The short tables each declare
// more than they hold: three entries with the bytes of one, or one `stsc` entry with 8 of its 12
// bytes.
TEST(SampleTablesTest, VersionsFlagsAndCounts) {
  TimeToSample stts;
  EXPECT_FALSE(ParseBox(Table("stts", 1, {0}), &stts));
  EXPECT_FALSE(ParseBox(Table("stts", 0, {3, 1, 1}), &stts));
  EXPECT_FALSE(ParseBox(FullBox("stts", 0, 1, Writer().U32(0).bytes()), &stts));
  SampleToChunk stsc;
  EXPECT_FALSE(ParseBox(Table("stsc", 0, {1, 1, 1}), &stsc));
  SyncSample stss;
  ASSERT_TRUE(ParseBox(Table("stss", 0, {2, 1, 31}), &stss));
  EXPECT_EQ(stss.entries, (std::vector<uint32_t>{1, 31}));
  ChunkOffset stco;
  // 0x40000000 offsets of four bytes make 2^32 bytes, which wraps to 0 in 32-bit arithmetic. A
  // check done that way would pass and lead to a huge allocation, so the comparison must not wrap.
  EXPECT_FALSE(ParseBox(Table("stco", 0, {0x40000000, 1}), &stco));

  CompositionTimeToSample ctts;
  EXPECT_FALSE(ParseBox(Table("ctts", 2, {0}), &ctts));
  // The same four bytes mean 4294967295 in version 0, where offsets are unsigned, and -1 in
  // version 1, where they are signed. Holding both ranges is what makes sample_offset 64 bits
  // wide.
  ASSERT_TRUE(ParseBox(Table("ctts", 0, {1, 3, 0xFFFFFFFF}), &ctts));
  EXPECT_EQ(ctts.entries[0].sample_offset, 4294967295);
  ASSERT_TRUE(ParseBox(Table("ctts", 1, {1, 3, 0xFFFFFFFF}), &ctts));
  EXPECT_EQ(ctts.entries[0].sample_offset, -1);
}

// One `seig` description of 20 bytes: two zero bytes, the encrypted flag, the IV size and a
// 16-byte key id. The length fields in the cases below refer to this total.
Bytes SeigEntry(uint8_t encrypted, uint8_t iv_size) {
  return Writer().U16(0).U8(encrypted).U8(iv_size).Append(Bytes(16, 0x11)).bytes();
}

// Version 1 puts a default entry length before the count. A length of 10 cannot hold the 20-byte
// entry and is refused; a length of 0 means that each entry is preceded by its own. The IV size
// must agree with the flag: encrypted entries need one, clear entries must have 0. For other
// grouping types the entries are left unread, so `roll` passes with a count of 99 and no data
// behind it.
TEST(SampleGroupDescriptionTest, SeigEntries) {
  struct Case {
    const char* name;
    Bytes box;
    bool ok;
    size_t entries;
  } cases[] = {
      {"version 1 default length 10",
       FullBox("sgpd", 1, 0, Writer().Type("seig").U32(10).U32(1).Append(SeigEntry(1, 8)).bytes()),
       false, 0},
      {"version 1 per-entry length 20",
       FullBox("sgpd", 1, 0, Writer().Type("seig").U32(0).U32(1).U32(20).Append(SeigEntry(1, 16))
                                 .bytes()),
       true, 1},
      {"encrypted with IV size 0",
       FullBox("sgpd", 0, 0, Writer().Type("seig").U32(1).Append(SeigEntry(1, 0)).bytes()), false,
       0},
      {"clear with IV size 8",
       FullBox("sgpd", 0, 0, Writer().Type("seig").U32(1).Append(SeigEntry(0, 8)).bytes()), false,
       0},
      {"count beyond the box",
       FullBox("sgpd", 0, 0, Writer().Type("seig").U32(1000000).Append(SeigEntry(0, 0)).bytes()),
       false, 0},
      {"other grouping type", FullBox("sgpd", 0, 0, Writer().Type("roll").U32(99).bytes()), true,
       0},
  };
  for (const Case& c : cases) {
    SampleGroupDescription sgpd;
    ASSERT_EQ(ParseBox(c.box, &sgpd), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(sgpd.entries.size(), c.entries) << c.name;
    }
  }
}

// SampleTable has room for one group description. With a `roll` box placed first, taking the first
// `sgpd` found would lose the encryption settings, so the `seig` one has to win.
TEST(SampleGroupDescriptionTest, TableKeepsTheSeigDescription) {
  const Bytes roll = FullBox("sgpd", 0, 0, Writer().Type("roll").U32(1).U16(1).bytes());
  const Bytes seig =
      FullBox("sgpd", 0, 0, Writer().Type("seig").U32(1).Append(SeigEntry(1, 8)).bytes());
  SampleTable table;
  ASSERT_TRUE(ParseBox(Box("stbl", Concat({FullBox("stsd", 0, 0, Writer().U32(0).bytes()),
                                           Table("stts", 0, {0}), Table("stsc", 0, {0}),
                                           Table("stco", 0, {0}), Table("stsz", 0, {0, 0}), roll,
                                           seig})),
                       &table));
  EXPECT_EQ(table.sample_group_description.grouping_type, FOURCC_SEIG);
  ASSERT_EQ(table.sample_group_description.entries.size(), 1u);
  EXPECT_TRUE(table.sample_group_description.entries[0].is_encrypted);
}

// Version 1 has a parameter between the grouping type and the count, here 4. The `roll` box ends
// right after its type: it still parses because nothing further is read for other types, and the
// entry left by the first parse must be gone.
TEST(SampleToGroupTest, ReadsSeigOnly) {
  SampleToGroup sbgp;
  ASSERT_TRUE(ParseBox(FullBox("sbgp", 1, 0, Writer().Type("seig").U32(4).U32(1).U32(10).U32(1)
                                                 .bytes()),
                       &sbgp));
  EXPECT_EQ(sbgp.grouping_type_parameter, 4u);
  ASSERT_EQ(sbgp.entries.size(), 1u);
  EXPECT_EQ(sbgp.entries[0].sample_count, 10u);
  ASSERT_TRUE(ParseBox(FullBox("sbgp", 0, 0, Writer().Type("roll").bytes()), &sbgp));
  EXPECT_TRUE(sbgp.entries.empty());
}

// Reads `entry` as the only child of an `stsd` of the given track type.
SampleDescription ReadEntries(TrackType type, const Bytes& entries, bool* ok) {
  SampleDescription description;
  // Has to be set before parsing, because SampleDescription::Parse() picks the kind of entry from
  // it. The `stsd` below declares 5 entries whatever it contains, so the tests that pass also show
  // that reading stops at the end of the box and not at the count.
  description.type = type;
  *ok = ParseBox(FullBox("stsd", 0, 0, Concat({Writer().U32(5).bytes(), entries})), &description);
  return description;
}

TEST(SampleDescriptionTest, EntriesByTrackType) {
  bool ok;
  SampleDescription d = ReadEntries(
      kAudio, Concat({AudioEntry("mp4a", 2, 16, 48000, {}), AudioEntry("sowt", 1, 16, 8000, {})}),
      &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(d.audio_entries.size(), 2u);
  EXPECT_EQ(d.audio_entries[1].format, FOURCC_SOWT);
  EXPECT_EQ(d.audio_entries[1].samplerate, 8000u);

  d = ReadEntries(kVideo, VisualEntry("avc1", Avcc()), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(d.video_entries.size(), 1u);

  // An unfamiliar metadata entry such as `mett` is skipped without an error, leaving the one
  // `camm` entry, whose reference index follows six reserved bytes.
  d = ReadEntries(kMetadata, Concat({Box("camm", Writer().Append(Bytes(6, 0)).U16(3).bytes()),
                                     Box("mett", Bytes(8, 0))}),
                  &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(d.camm_entries.size(), 1u);
  EXPECT_EQ(d.camm_entries[0].data_reference_index, 3);

  // Text entries are not read at all, so a body of three zero bytes does no harm.
  d = ReadEntries(kText, Box("tx3g", Bytes(3, 0)), &ok);
  EXPECT_TRUE(ok);
  // The entry claims 100 bytes and only 8 are there. For video an entry that overruns its `stsd`
  // fails the description.
  ReadEntries(kVideo, Writer().U32(100).Type("avc1").bytes(), &ok);
  EXPECT_FALSE(ok);
}

// `body` starts after the version and flags, and its layout depends on the version: version 1
// gives primaries, transfer and matrix a byte each, version 0 packs its color fields more tightly.
Bytes Vpcc(uint8_t version, const Bytes& body) { return FullBox("vpcC", version, 0, body); }

// In a version 1 `vpcC` the third byte packs four bits of depth, three of chroma and the
// full-range flag: 0x82 is 8-bit, 0xA2 is 10-bit, 0x86 is 4:4:4 and 0x83 is 0x82 with full range.
// In `avcC` the low two bits of the fifth byte are the length size less one, so 0xFE means 3 and
// is refused. An unknown format such as `hvc1` still reads, with an unknown codec. Four zero bytes
// may end the children, but three stray bytes may not.
TEST(VideoSampleEntryTest, CodecSettings) {
  struct Case {
    const char* name;
    Bytes entry;
    bool ok;
    VideoCodec codec;
    VideoCodecProfile profile;
    ColorSpace color_space;
    VideoPixelFormat pixel_format;
  } cases[] = {
      {"avc1", VisualEntry("avc1", Avcc()), true, VIDEO_CODEC_H264, H264PROFILE_MAIN, 2,
       PIXEL_FORMAT_YV12},
      {"avc1 without avcC", VisualEntry("avc1", {}), false},
      {"avcC version 0",
       VisualEntry("avc1", Box("avcC", Writer().U8(0).U8(0x64).U8(0).U8(0x1F).U8(0xFF).U8(0)
                                           .U8(0).bytes())),
       false},
      {"length size 3",
       VisualEntry("avc1", Box("avcC", Writer().U8(1).U8(0x64).U8(0).U8(0x1F).U8(0xFE).U8(0)
                                           .U8(0).bytes())),
       false},
      {"SPS of 4 bytes",
       VisualEntry("avc1", Box("avcC", Writer().U8(1).U8(0x64).U8(0).U8(0x1F).U8(0xFF).U8(0xE1)
                                           .U16(4).Append({0x67, 0x64, 0, 0x1F}).U8(0).bytes())),
       false},
      {"vp09 8-bit", VisualEntry("vp09", Vpcc(1, {0, 10, 0x82, 1, 1, 1, 0, 0})), true,
       VIDEO_CODEC_VP9, VP9PROFILE_PROFILE0, 2, PIXEL_FORMAT_I420},
      {"vp09 10-bit", VisualEntry("vp09", Vpcc(1, {2, 10, 0xA2, 1, 1, 1, 0, 0})), false},
      {"vp09 primaries 9", VisualEntry("vp09", Vpcc(1, {0, 10, 0x82, 9, 1, 9, 0, 0})), true,
       VIDEO_CODEC_VP9, VP9PROFILE_PROFILE0, 0, PIXEL_FORMAT_I420},
      {"vp09 BT.601 full range", VisualEntry("vp09", Vpcc(1, {1, 10, 0x83, 6, 1, 6, 0, 0})), true,
       VIDEO_CODEC_VP9, VP9PROFILE_PROFILE1, 1, PIXEL_FORMAT_I420},
      {"vp09 profile 4", VisualEntry("vp09", Vpcc(1, {4, 10, 0x82, 1, 1, 1, 0, 0})), false},
      {"vp09 transfer 16", VisualEntry("vp09", Vpcc(1, {0, 10, 0x82, 1, 16, 1, 0, 0})), false},
      {"vp09 chroma 4:4:4", VisualEntry("vp09", Vpcc(1, {0, 10, 0x86, 1, 1, 1, 0, 0})), false},
      {"vp09 without vpcC", VisualEntry("vp09", {}), false},
      {"vpcC version 0 code 2", VisualEntry("vp09", Vpcc(0, {0, 10, 0x82, 0x10, 0, 0})), true,
       VIDEO_CODEC_VP9, VP9PROFILE_PROFILE0, 2, PIXEL_FORMAT_I420},
      {"vpcC version 0 code 8", VisualEntry("vp09", Vpcc(0, {0, 10, 0x88, 0x10, 0, 0})), false},
      {"vpcC version 2", VisualEntry("vp09", Vpcc(2, {0, 10, 0x82, 1, 1, 1, 0, 0})), false},
      {"hvc1 is an unknown format", VisualEntry("hvc1", Box("hvcC", Bytes(3, 0))), true,
       VIDEO_CODEC_UNKNOWN, VIDEO_CODEC_PROFILE_UNKNOWN, 0, PIXEL_FORMAT_UNKNOWN},
      {"zero terminator after children", VisualEntry("avc1", Concat({Avcc(), Bytes(4, 0)})), true,
       VIDEO_CODEC_H264, H264PROFILE_MAIN, 2, PIXEL_FORMAT_YV12},
      {"stray tail", VisualEntry("avc1", Concat({Avcc(), Bytes(3, 0)})), false},
      {"bad st3d", VisualEntry("avc1", Concat({Avcc(), Box("st3d", Bytes(2, 0))})), false},
  };
  for (const Case& c : cases) {
    bool ok;
    SampleDescription d = ReadEntries(kVideo, c.entry, &ok);
    ASSERT_EQ(ok, c.ok) << c.name;
    // Rows that expect a refusal list no codec values, and the description may hold no entry to
    // look at.
    if (!c.ok) continue;
    const VideoSampleEntry& e = d.video_entries[0];
    EXPECT_EQ(e.video_codec, c.codec) << c.name;
    EXPECT_EQ(e.video_codec_profile, c.profile) << c.name;
    EXPECT_EQ(e.color_space, c.color_space) << c.name;
    EXPECT_EQ(e.pixel_format, c.pixel_format) << c.name;
  }
}

TEST(VideoSampleEntryTest, KeepsSphericalBoxesAndAspect) {
  const Bytes sv3d_body = Box("svhd", Bytes(5, 0));
  bool ok;
  SampleDescription d = ReadEntries(
      kVideo,
      VisualEntry("avc1", Concat({Avcc(), FullBox("st3d", 0, 0, {2}), Box("sv3d", sv3d_body),
                                  Box("pasp", Writer().U32(4).U32(3).bytes())})),
      &ok);
  ASSERT_TRUE(ok);
  const VideoSampleEntry& e = d.video_entries[0];
  EXPECT_EQ(e.stereoscopic3d.stereo_mode, 2);
  // The kept bytes are the `sv3d` body without its own header, so they begin with the `svhd`
  // child.
  EXPECT_EQ(e.sv3d.data(), sv3d_body);
  EXPECT_EQ(e.pixel_aspect.h_spacing, 4u);
  EXPECT_EQ(e.width, 320);

  // Without the optional boxes the fields keep their defaults: mono, no `sv3d` bytes and a 1:1
  // aspect. `e` refers into the entries this assignment replaces, so it must not be used from here
  // on.
  d = ReadEntries(kVideo, VisualEntry("avc1", Avcc()), &ok);
  EXPECT_EQ(d.video_entries[0].stereoscopic3d.stereo_mode, 0);
  EXPECT_TRUE(d.video_entries[0].sv3d.data().empty());
  EXPECT_EQ(d.video_entries[0].pixel_aspect.v_spacing, 1u);
}

// Protection boxes for an encrypted entry: `frma` names the format before encryption, `schm` the
// scheme, and `tenc` marks the track as encrypted with 8-byte IVs and a 16-byte key id.
Bytes Sinf(const char* original, const char* scheme) {
  return Box("sinf", Concat({Box("frma", Writer().Type(original).bytes()),
                             FullBox("schm", 0, 0, Writer().Type(scheme).U32(0x10000).bytes()),
                             Box("schi", FullBox("tenc", 0, 0, Writer().U16(0).U8(1).U8(8)
                                                                    .Append(Bytes(16, 0xAB))
                                                                    .bytes()))}));
}

// A scheme other than `cenc` makes the entry fail. An encrypted format the engine does not handle
// is milder: the entry reads, and IsFormatValid() reports false because it looks at the format
// named in `frma`, not at `encv`.
TEST(VideoSampleEntryTest, EncryptedEntriesNeedTheCencScheme) {
  bool ok;
  SampleDescription d =
      ReadEntries(kVideo, VisualEntry("encv", Concat({Avcc(), Sinf("avc1", "cenc")})), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(d.video_entries[0].IsFormatValid());
  EXPECT_EQ(d.video_entries[0].video_codec, VIDEO_CODEC_H264);
  EXPECT_TRUE(d.video_entries[0].sinf.info.track_encryption.is_encrypted);

  ReadEntries(kVideo, VisualEntry("encv", Concat({Avcc(), Sinf("avc1", "cbcs")})), &ok);
  EXPECT_FALSE(ok);
  d = ReadEntries(kVideo, VisualEntry("encv", Concat({Avcc(), Sinf("hvc1", "cenc")})), &ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(d.video_entries[0].IsFormatValid());
}

// Builds a QuickTime version 2 sound entry. The older fields still come first but hold fixed
// values, including 16 bits and a rate of 1; the real rate is the 64-bit float after the structure
// size of 72, and the real sample size is the 24 further on. Reading the older fields would give
// the wrong format.
Bytes AudioV2Entry(double rate, uint32_t format_flags) {
  uint64_t bits;
  // Copies the bits of the double unchanged, so U64() can write them as the file stores a float.
  memcpy(&bits, &rate, sizeof(bits));
  Writer w;
  w.Append(Bytes(6, 0)).U16(1).U16(2).Append(Bytes(6, 0)).U16(3).U16(16).U32(0).U32(0x00010000)
      .U32(72).U64(bits).U32(2).U32(0x7F000000).U32(24).U32(format_flags).U32(3).U32(1);
  return Box("lpcm", w.bytes());
}

// The version 2 rate is a float that must fit a uint32_t, so NaN, -1 and 5e9, which exceeds
// 4294967295, are refused before any conversion. The `esds` may sit directly in the entry or
// inside `wave`, and may be missing, leaving an object type of 0. `enca` without a `sinf` is
// refused. A descriptor that is not AAC is still accepted and keeps its object type.
TEST(AudioSampleEntryTest, Forms) {
  struct Case {
    const char* name;
    Bytes entry;
    bool ok;
    uint32_t rate;
    uint16_t sample_size;
    uint8_t object_type;
  } cases[] = {
      {"QuickTime version 2 lpcm", AudioV2Entry(48000.0, 4), true, 48000, 24,
       0},
      // As ffmpeg writes 96 kHz PCM: signed integer, packed (0x0C), and float
      // (0x09).
      {"version 2 format flags 0x0C", AudioV2Entry(96000.0, 0x0C), true, 96000, 24, 0},
      {"version 2 format flags 0x09", AudioV2Entry(96000.0, 0x09), true, 96000, 24, 0},
      {"version 2 rate not a number", AudioV2Entry(std::nan(""), 4), false},
      {"version 2 negative rate", AudioV2Entry(-1.0, 4), false},
      {"version 2 rate too large", AudioV2Entry(5e9, 4), false},
      {"esds inside wave",
       AudioEntry("mp4a", 2, 16, 44100, Box("wave", Concat({Box("frma", {'m', 'p', '4', 'a'}),
                                                            Esds(0x40)}))),
       true, 44100, 16, 0x40},
      {"no descriptor", AudioEntry("mp4a", 2, 16, 44100, {}), true, 44100, 16, 0},
      {"bad wave", AudioEntry("mp4a", 2, 16, 44100, Box("wave", Bytes())), false},
      {"enca with cenc",
       AudioEntry("enca", 2, 16, 44100, Concat({Esds(0x40), Sinf("mp4a", "cenc")})), true, 44100,
       16, 0x40},
      {"enca without sinf", AudioEntry("enca", 2, 16, 44100, Esds(0x40)), false},
      {"non-AAC esds", AudioEntry("mp4a", 2, 16, 44100, Esds(0x6B)), true, 44100, 16, 0x6B},
  };
  for (const Case& c : cases) {
    bool ok;
    SampleDescription d = ReadEntries(kAudio, c.entry, &ok);
    // An entry that does not read is left out; the description still reads.
    ASSERT_TRUE(ok) << c.name;
    ASSERT_EQ(d.audio_entries.size(), c.ok ? 1u : 0u) << c.name;
    if (!c.ok) continue;
    const AudioSampleEntry& e = d.audio_entries[0];
    EXPECT_EQ(e.samplerate, c.rate) << c.name;
    EXPECT_EQ(e.samplesize, c.sample_size) << c.name;
    EXPECT_EQ(e.esds.object_type, c.object_type) << c.name;
  }
}

// Version 1 adds 16 bytes between the fixed fields and the child boxes. Here each is 0x01, so
// taking them for a box header would give a size of 0x01010101, far beyond the entry. The rate is
// 16.16 fixed point, and 44100 needs the unsigned suffix because the shifted value does not fit an
// int.
TEST(AudioSampleEntryTest, VersionOneExtensionIsSkipped) {
  Writer w;
  w.Append(Bytes(6, 0)).U16(1).U16(1).Append(Bytes(6, 0)).U16(2).U16(16).U32(0).U32(44100u << 16)
      .Append(Bytes(16, 0x01)).Append(Esds(0x40));
  bool ok;
  SampleDescription d = ReadEntries(kAudio, Box("mp4a", w.bytes()), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(d.audio_entries[0].esds.object_type, 0x40);
}

TEST(AVCDecoderConfigurationRecordTest, LogsTheProfileOfEachSps) {
  auto log = std::make_shared<RecordingMediaLog>();
  AVCDecoderConfigurationRecord record;
  ASSERT_TRUE(ParseWithLog(Avcc(), &record, log));
  EXPECT_EQ(record.length_size, 4);
  ASSERT_EQ(log->entries.size(), 1u);
  // The digits are the profile 0x64, the compatibility byte 0x00 and the level 0x1F in
  // hexadecimal.
  EXPECT_EQ(log->entries[0].second, "Video codec: avc1.64001F");
  const Bytes avcc = Avcc();
  // Drops the 8-byte box header, size and type, because the overload for bare memory expects the
  // record body alone. avcc_bytes must then equal that input byte for byte.
  const Bytes body(avcc.begin() + 8, avcc.end());
  AVCDecoderConfigurationRecord bare;
  ASSERT_TRUE(bare.Parse(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(bare.pps_list, (std::vector<Bytes>{{0x68, 0xEE}}));
  EXPECT_EQ(bare.avcc_bytes, body);
}

}  // namespace
}  // namespace mp4
}  // namespace media
