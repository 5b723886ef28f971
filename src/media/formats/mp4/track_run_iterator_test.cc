/*
 * Exercises TrackRunIterator on movies and fragments that are mostly built as plain structs; one
 * test parses a byte-built fragment instead. Small builders supply a two-track movie and bare
 * runs, and each test then fills in only the fields it is about, so whatever it leaves out has to
 * come from the defaults. Data goes from the builders through Init(), after which a test reads the
 * accessors, walks samples and runs, or looks at the recorded log. The iterator keeps a pointer to
 * the movie, so a test edits the movie before Init() and keeps it alive while iterating.
 */
#include "media/formats/mp4/track_run_iterator.h"

#include <chrono>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace {

constexpr uint32_t kVideoId = 1;
constexpr uint32_t kAudioId = 2;

// Gives the two tracks different time scales, default sizes and durations, so a value taken from
// the wrong track shows up in the results. The two video entries differ in width only to let a
// test tell which one was chosen.
Movie MakeMovie() {
  Movie moov;
  moov.header.timescale = 1000;

  Track video;
  video.header.track_id = kVideoId;
  video.media.header.timescale = 90000;
  video.media.handler.type = kVideo;
  video.media.information.sample_table.description.type = kVideo;
  video.media.information.sample_table.description.video_entries.resize(2);
  video.media.information.sample_table.description.video_entries[0].width = 100;
  video.media.information.sample_table.description.video_entries[1].width = 200;

  Track audio;
  audio.header.track_id = kAudioId;
  audio.media.header.timescale = 44100;
  audio.media.handler.type = kAudio;
  audio.media.information.sample_table.description.type = kAudio;
  audio.media.information.sample_table.description.audio_entries.resize(1);

  moov.tracks.push_back(video);
  moov.tracks.push_back(audio);

  TrackExtends trex_video;
  trex_video.track_id = kVideoId;
  // Description indexes count from 1, so this selects the entry of width 100. The audio defaults
  // are copied from this struct and keep the same index, which selects the only audio entry.
  trex_video.default_sample_description_index = 1;
  trex_video.default_sample_duration = 3000;
  trex_video.default_sample_size = 50;
  TrackExtends trex_audio = trex_video;
  trex_audio.track_id = kAudioId;
  trex_audio.default_sample_duration = 1024;
  trex_audio.default_sample_size = 10;
  moov.extends.tracks = {trex_video, trex_audio};
  return moov;
}

// Leaves the per-sample sizes, durations and flags empty, so samples of such a run take the
// fragment's or the movie's defaults until a test sets them.
TrackFragmentRun TRun(uint32_t count, uint32_t data_offset) {
  TrackFragmentRun trun;
  trun.sample_count = count;
  trun.data_offset = data_offset;
  return trun;
}

TrackFragment Traf(uint32_t track_id, std::vector<TrackFragmentRun> runs) {
  TrackFragment traf;
  traf.header.track_id = track_id;
  traf.decode_time.decode_time = 0;
  traf.runs = std::move(runs);
  return traf;
}

MovieFragment Moof(std::vector<TrackFragment> trafs) {
  MovieFragment moof;
  moof.tracks = std::move(trafs);
  return moof;
}

// The movie is built anew for each test, so a test may change moov_ freely without affecting the
// others.
class TrackRunIteratorTest : public testing::Test {
 protected:
  std::shared_ptr<test::RecordingMediaLog> log_ = std::make_shared<test::RecordingMediaLog>();
  Movie moov_ = MakeMovie();
};

// The runs are listed in reverse order of their offsets. Sizes come from the video default of 50,
// so the run at 1000 yields 1000 and 1050, and the one at 5000 yields 5000 and 5050.
TEST_F(TrackRunIteratorTest, RunsAreVisitedInStreamOrder) {
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({Traf(kVideoId, {TRun(2, 5000), TRun(2, 1000)})})));
  std::vector<int64_t> offsets;
  for (; iter.IsRunValid(); iter.AdvanceRun()) {
    for (; iter.IsSampleValid(); iter.AdvanceSample()) offsets.push_back(iter.sample_offset());
  }
  EXPECT_EQ(offsets, (std::vector<int64_t>{1000, 1050, 5000, 5050}));
}

// The video samples start at 5000, after the audio samples at 1000, but their auxiliary data lies
// at 800. A reader going forward through the stream needs that data first, so the video run has to
// lead.
TEST_F(TrackRunIteratorTest, AuxiliaryDataCountsForTheOrder) {
  TrackFragment with_aux = Traf(kVideoId, {TRun(1, 5000)});
  with_aux.auxiliary_offset.offsets = {800};
  with_aux.auxiliary_size.default_sample_info_size = 8;
  with_aux.auxiliary_size.sample_count = 1;
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({Traf(kAudioId, {TRun(1, 1000)}), with_aux})));
  EXPECT_EQ(iter.track_id(), kVideoId);
  EXPECT_EQ(iter.aux_info_offset(), 800);
  EXPECT_EQ(iter.aux_info_size(), 8);
  iter.AdvanceRun();
  EXPECT_EQ(iter.track_id(), kAudioId);
}

TEST_F(TrackRunIteratorTest, SampleDescriptionIndex) {
  struct Case {
    uint32_t trex_index;
    bool ok;
    uint16_t width;
  };
  // Index 2 picks the second entry. Index 3 is past the two entries and is expected to fall back
  // to the first, of width 100, while 0 is refused because the indexes start at 1.
  for (const Case& c : {Case{2, true, 200}, Case{3, true, 100}, Case{0, false, 0}}) {
    moov_.extends.tracks[0].default_sample_description_index = c.trex_index;
    TrackRunIterator iter(&moov_, log_);
    ASSERT_EQ(iter.Init(Moof({Traf(kVideoId, {TRun(1, 0)})})), c.ok) << c.trex_index;
    if (c.ok) {
      EXPECT_EQ(iter.video_description().width, c.width) << c.trex_index;
    }
  }
}

TEST_F(TrackRunIteratorTest, SizeAndDurationDefaults) {
  TrackFragment traf = Traf(kVideoId, {TRun(2, 0)});
  // The header's 1500 takes precedence over the movie's 3000: 1500 / 90000 s is 16666.67
  // microseconds, hence 16667 below. Likewise the sizes listed in the run win over the default of
  // 50.
  traf.header.default_sample_duration = 1500;
  traf.runs[0].sample_sizes = {7, 9};
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({traf})));
  EXPECT_EQ(iter.sample_size(), 7);
  EXPECT_EQ(iter.duration(), 16667) << "rounded to the nearest microsecond";

  // A header default of 0 falls through to the track-extends default.
  traf = Traf(kVideoId, {TRun(1, 0)});
  // The same iterator is initialised again, so nothing of the previous fragment's runs may remain.
  // The duration is now 3000 / 90000 s, or 33333.3 microseconds.
  ASSERT_TRUE(iter.Init(Moof({traf})));
  EXPECT_EQ(iter.sample_size(), 50);
  EXPECT_EQ(iter.duration(), 33333);
}

TEST_F(TrackRunIteratorTest, KeyFramesFromSampleFlags) {
  struct Case {
    uint32_t track;
    uint32_t flags;
    bool ok;
    bool keyframe;
  };
  // In sample flags, bits 24 and 25 tell whether the sample depends on others (1 yes, 2 no, 3
  // reserved) and bit 16 marks a sample that is not a sync sample. Video follows the dependency
  // value, so 0x01000000 is no key frame although bit 16 is clear. Audio goes by bit 16 alone.
  const Case cases[] = {
      {kVideoId, 0x01010000, true, false},  // depends on others, not a sync sample
      {kVideoId, 0x02000000, true, true},
      {kVideoId, 0x01000000, true, false},
      {kVideoId, 0x03000000, false, false},  // reserved
      {kAudioId, 0x01000000, true, true},
      {kAudioId, 0x00010000, true, false},
  };
  for (const Case& c : cases) {
    TrackFragment traf = Traf(c.track, {TRun(1, 0)});
    traf.runs[0].sample_flags = {c.flags};
    TrackRunIterator iter(&moov_, log_);
    ASSERT_EQ(iter.Init(Moof({traf})), c.ok) << std::hex << c.flags;
    if (c.ok) {
      EXPECT_EQ(iter.is_keyframe(), c.keyframe) << std::hex << c.flags;
    }
  }
  // The two audio cases run after the reserved one, so finding this message last also shows that
  // they logged nothing different.
  ASSERT_FALSE(log_->entries.empty());
  EXPECT_EQ(log_->entries.back().second, "Reserved value used in sample dependency info.");
}

TEST_F(TrackRunIteratorTest, DependencyFromSdtpWhenFlagsSayNothing) {
  TrackFragment traf = Traf(kVideoId, {TRun(2, 0)});
  // The run carries no flags of its own, so the dependency has to be taken from these entries, one
  // per sample.
  traf.sdtp.sample_depends_on_ = {kSampleDependsOnNoOther, kSampleDependsOnOthers};
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({traf})));
  EXPECT_TRUE(iter.is_keyframe());
  iter.AdvanceSample();
  EXPECT_FALSE(iter.is_keyframe());
}

TEST_F(TrackRunIteratorTest, SdtpCountsSamplesAcrossTheFragmentsRuns) {
  // The second run must continue at the third entry. If it started over at the first, the result
  // would be true, false, true, false instead of the expected true, false, false, true.
  TrackFragment traf = Traf(kVideoId, {TRun(2, 0), TRun(2, 100)});
  traf.sdtp.sample_depends_on_ = {kSampleDependsOnNoOther, kSampleDependsOnOthers,
                                  kSampleDependsOnOthers, kSampleDependsOnNoOther};
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({traf})));
  std::vector<bool> keys;
  for (; iter.IsRunValid(); iter.AdvanceRun()) {
    for (; iter.IsSampleValid(); iter.AdvanceSample()) keys.push_back(iter.is_keyframe());
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true}));
}

// Thousands of empty runs beside thousands of fragment-level group entries:
// copying the entries into every run took seconds and gigabytes.
TEST_F(TrackRunIteratorTest, ManyRunsShareTheFragmentsGroupEntries) {
  constexpr int kRuns = 5000;
  constexpr int kEntries = 5000;
  test::Writer runs;
  // Each run box takes 16 bytes: 8 of box header, 4 of version and flags, and a sample count of 0.
  for (int i = 0; i < kRuns; ++i) runs.Append(test::FullBox("trun", 0, 0, test::Writer().U32(0).bytes()));
  test::Writer entries;
  entries.Type("seig").U32(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    // One entry is 20 bytes: two zero bytes, the encrypted flag, the IV size and a 16-byte key id.
    // With 5000 entries and 5000 runs the fragment comes to about 180000 bytes, under the bound
    // asserted below, yet a copy per run would make 25 million entries.
    entries.U16(0).U8(1).U8(16);
    for (int b = 0; b < 16; ++b) entries.U8(static_cast<uint8_t>(i + b));
  }
  const test::Bytes moof_bytes = test::Box(
      "moof", test::Concat({test::FullBox("mfhd", 0, 0, test::Writer().U32(1).bytes()),
                            test::Box("traf", test::Concat({
                                                  test::FullBox("tfhd", 0, 0,
                                                                test::Writer().U32(kVideoId).bytes()),
                                                  test::FullBox("tfdt", 0, 0,
                                                                test::Writer().U32(0).bytes()),
                                                  runs.bytes(),
                                                  test::FullBox("sgpd", 0, 0, entries.bytes()),
                                              }))}));
  ASSERT_LT(moof_bytes.size(), 200000u);
  MovieFragment moof;
  ASSERT_TRUE(test::ParseBox(moof_bytes, &moof));
  ASSERT_EQ(moof.tracks.size(), 1u);
  ASSERT_EQ(moof.tracks[0].runs.size(), static_cast<size_t>(kRuns));
  ASSERT_EQ(moof.tracks[0].sample_group_description.entries.size(), static_cast<size_t>(kEntries));

  TrackRunIterator iter(&moov_, log_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(iter.Init(moof));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(iter.runs().size(), static_cast<size_t>(kRuns));
  // Far above the milliseconds one shared list takes, even under a
  // sanitizer; far below the seconds a copy per run takes.
  EXPECT_LT(seconds, 1.0);
  // Comparing the shared pointers checks that it is the same list, not merely equal contents.
  EXPECT_EQ(iter.runs().front().fragment_group_entries, iter.runs().back().fragment_group_entries)
      << "one list per fragment";
}

TEST_F(TrackRunIteratorTest, EditListOffsetShiftsCompositionTimes) {
  EditListEntry empty_edit;
  empty_edit.segment_duration = 200;  // movie units: 0.2 s
  empty_edit.media_time = -1;
  empty_edit.media_rate_integer = 1;
  EditListEntry edit;
  edit.segment_duration = 1000;
  edit.media_time = 0;
  edit.media_rate_integer = 1;
  moov_.tracks[0].edit.list.edits = {empty_edit, edit};
  // The expected shift is computed by the edit list itself, with the movie's and then the track's
  // time scale. It must not be 0, or an iterator that ignored edit lists would pass as well.
  const int64_t offset = moov_.tracks[0].edit.list.ComputePtsOffset(1000, 90000);
  ASSERT_NE(offset, 0);

  TrackFragment traf = Traf(kVideoId, {TRun(2, 0)});
  traf.runs[0].sample_composition_time_offsets = {0, 3000};
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({traf})));
  EXPECT_EQ(iter.runs()[0].samples[0].cts_offset, offset);
  EXPECT_EQ(iter.runs()[0].samples[1].cts_offset, 3000 + offset);
}

// Covers both index ranges: 1 and 2 name the track's entries, of which only the second is set up
// as encrypted, and 65537 names the fragment's first entry.
TEST_F(TrackRunIteratorTest, SampleGroups) {
  SampleGroupDescription& track_groups =
      moov_.tracks[0].media.information.sample_table.sample_group_description;
  track_groups.grouping_type = FOURCC_SEIG;
  track_groups.entries.resize(2);
  track_groups.entries[1].is_encrypted = true;
  track_groups.entries[1].iv_size = 8;
  track_groups.entries[1].key_id.assign(16, 2);

  // Each group is a pair of sample count and description index, applied to a single run of four
  // samples. The fragment's entries are all encrypted, with another key and IV size than the
  // track's.
  auto traf_with_groups = [](std::vector<SampleToGroupEntry> groups, size_t fragment_entries) {
    TrackFragment traf = Traf(kVideoId, {TRun(4, 0)});
    traf.sample_to_group.grouping_type = FOURCC_SEIG;
    traf.sample_to_group.entries = std::move(groups);
    traf.sample_group_description.grouping_type = FOURCC_SEIG;
    traf.sample_group_description.entries.resize(fragment_entries);
    for (auto& e : traf.sample_group_description.entries) {
      e.is_encrypted = true;
      e.iv_size = 16;
      e.key_id.assign(16, 1);
    }
    return traf;
  };

  TrackRunIterator iter(&moov_, log_);
  EXPECT_FALSE(iter.Init(Moof({traf_with_groups({{5, 0}}, 0)})))
      << "groups describe more samples than the fragment has";
  EXPECT_FALSE(iter.Init(Moof({traf_with_groups({{1, 3}}, 0)})))
      << "index 3 with two track-level entries";
  EXPECT_FALSE(iter.Init(Moof({traf_with_groups({{1, 65538}}, 1)})))
      << "second fragment entry of one";

  // The groups cover three of the four samples. The third has an explicit index of 0, and the
  // fourth gets 0 because the entries have run out.
  ASSERT_TRUE(iter.Init(Moof({traf_with_groups({{1, 65537}, {1, 2}, {1, 0}}, 1)})));
  const auto& samples = iter.runs()[0].samples;
  EXPECT_EQ(samples[0].group_description_index, 65537u);
  EXPECT_EQ(samples[1].group_description_index, 2u);
  EXPECT_EQ(samples[3].group_description_index, 0u) << "the fourth sample has no group";
  EXPECT_TRUE(iter.is_encrypted()) << "fragment-level entry";
  iter.AdvanceSample();
  EXPECT_TRUE(iter.is_encrypted()) << "second track-level entry";
  iter.AdvanceSample();
  EXPECT_FALSE(iter.is_encrypted()) << "no group: the track's clear default";
}

TEST(TimeDeltaFromRationalTest, RoundsToTheNearestMicrosecond) {
  struct Case {
    int64_t numer, denom, want;
  };
  // 2/3 s is 666666.67 microseconds and rounds up, while 1/3 s rounds down. INT64_MAX seconds does
  // not fit in 64 bits as microseconds, so the result is expected to stop at INT64_MAX rather than
  // wrap.
  for (const Case& c : {Case{3, 2, 1500000}, Case{1, 3, 333333}, Case{2, 3, 666667},
                        Case{90000, 90000, 1000000}, Case{-3, 2, -1499999},
                        Case{INT64_MAX, 1, INT64_MAX}}) {
    EXPECT_EQ(TimeDeltaFromRational(c.numer, c.denom), c.want) << c.numer << "/" << c.denom;
    EXPECT_EQ(DecodeTimestampFromRational(c.numer, c.denom), c.want);
  }
}

TEST_F(TrackRunIteratorTest, MaxClearOffset) {
  TrackRunIterator iter(&moov_, log_);
  // No track is encrypted here, so there is no auxiliary data to lower the result and the sample
  // offsets alone decide it.
  ASSERT_TRUE(iter.Init(Moof({Traf(kVideoId, {TRun(2, 100), TRun(1, 4000)})})));
  EXPECT_EQ(iter.GetMaxClearOffset(), 100);
  iter.AdvanceRun();
  EXPECT_EQ(iter.GetMaxClearOffset(), 4000) << "last sample of the last run";
  iter.AdvanceSample();
  EXPECT_EQ(iter.GetMaxClearOffset(), 0) << "past the last sample";
}

TEST_F(TrackRunIteratorTest, SubsamplesMustCoverTheSample) {
  VideoSampleEntry& entry =
      moov_.tracks[0].media.information.sample_table.description.video_entries[0];
  entry.sinf.info.track_encryption.is_encrypted = true;
  entry.sinf.info.track_encryption.default_iv_size = 8;
  entry.sinf.info.track_encryption.default_kid.assign(16, 7);

  TrackFragment traf = Traf(kVideoId, {TRun(1, 0)});
  traf.runs[0].sample_sizes = {100};
  traf.sample_encryption.use_subsample_encryption = true;
  // One entry: an 8-byte IV and one subsample of 10 clear + 89 cipher bytes.
  traf.sample_encryption.sample_encryption_data =
      test::Writer().U32(1).U64(0x0102030405060708).U16(1).U16(10).U32(89).bytes();
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({traf})));
  ASSERT_TRUE(iter.is_encrypted());
  EXPECT_EQ(iter.GetDecryptConfig(), nullptr);
  EXPECT_EQ(log_->entries.back().second, "Incorrect CENC subsample size.");

  traf.sample_encryption.sample_encryption_data =
      test::Writer().U32(1).U64(0x0102030405060708).U16(1).U16(10).U32(90).bytes();
  // The changed bytes reach the iterator only through another Init(), which also returns it to the
  // first sample. Now 10 + 90 matches the sample size.
  ASSERT_TRUE(iter.Init(Moof({traf})));
  std::unique_ptr<DecryptConfig> config = iter.GetDecryptConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->key_id(), std::string(16, 7));
  EXPECT_EQ(config->iv().substr(0, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  ASSERT_EQ(config->subsamples().size(), 1u);
  EXPECT_EQ(config->subsamples()[0].cypher_bytes, 90u);
}

TEST_F(TrackRunIteratorTest, CachesAuxiliaryInformationFromTheStream) {
  VideoSampleEntry& entry =
      moov_.tracks[0].media.information.sample_table.description.video_entries[0];
  entry.sinf.info.track_encryption.is_encrypted = true;
  entry.sinf.info.track_encryption.default_iv_size = 8;
  entry.sinf.info.track_encryption.default_kid.assign(16, 7);
  TrackFragment traf = Traf(kVideoId, {TRun(2, 1000)});
  traf.auxiliary_offset.offsets = {500};
  traf.auxiliary_size.sample_count = 2;
  // Eight bytes per sample hold just the IV, with no subsamples. The two samples therefore need 16
  // bytes, starting at 500.
  traf.auxiliary_size.default_sample_info_size = 8;
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({traf})));
  ASSERT_TRUE(iter.AuxInfoNeedsToBeCached());
  // The auxiliary data at 500 precedes the first sample at 1000, so it must still be kept until it
  // has been cached.
  EXPECT_EQ(iter.GetMaxClearOffset(), 500);
  const test::Bytes aux = test::Writer().U64(1).U64(2).bytes();
  // One byte too few is refused, and the refusal must leave the run able to accept the full 16
  // bytes afterwards.
  EXPECT_FALSE(iter.CacheAuxInfo(aux.data(), 15)) << "short";
  ASSERT_TRUE(iter.CacheAuxInfo(aux.data(), 16));
  EXPECT_FALSE(iter.AuxInfoNeedsToBeCached());
  iter.AdvanceSample();
  std::unique_ptr<DecryptConfig> config = iter.GetDecryptConfig();
  ASSERT_NE(config, nullptr);
  // The IV is stored with its most significant byte first, so the second sample's value of 2 sits
  // in the eighth byte.
  EXPECT_EQ(static_cast<uint8_t>(config->iv()[7]), 2);
}

TEST_F(TrackRunIteratorTest, RefusesFragmentsTheMovieCannotDescribe) {
  TrackRunIterator iter(&moov_, log_);
  EXPECT_FALSE(iter.Init(Moof({Traf(99, {TRun(1, 0)})}))) << "unknown track";

  Movie no_trex = MakeMovie();
  no_trex.extends.tracks.clear();
  TrackRunIterator iter2(&no_trex, log_);
  EXPECT_FALSE(iter2.Init(Moof({Traf(kVideoId, {TRun(1, 0)})}))) << "no track extends";

  // A track whose time scale is 0 has no times to give.
  Movie zero_scale = MakeMovie();
  zero_scale.tracks[0].media.header.timescale = 0;
  TrackRunIterator iter3(&zero_scale, log_);
  EXPECT_FALSE(iter3.Init(Moof({Traf(kVideoId, {TRun(1, 0)})})));

  // A dozen bytes may claim billions of samples.
  EXPECT_FALSE(iter.Init(Moof({Traf(kVideoId, {TRun(0xFFFFFFFF, 0)})})));
}

TEST_F(TrackRunIteratorTest, OtherTrackTypesAreSkipped) {
  // Only the handler type changes and the sample description still says audio, so the handler has
  // to decide. The text run comes first in the fragment, and its presence must neither fail Init()
  // nor leave an empty run behind.
  moov_.tracks[1].media.handler.type = kText;
  TrackRunIterator iter(&moov_, log_);
  ASSERT_TRUE(iter.Init(Moof({Traf(kAudioId, {TRun(3, 0)}), Traf(kVideoId, {TRun(1, 10)})})));
  EXPECT_EQ(iter.runs().size(), 1u);
  EXPECT_EQ(iter.track_id(), kVideoId);
}

}  // namespace
}  // namespace mp4
}  // namespace media
