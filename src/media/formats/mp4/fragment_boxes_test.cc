/*
 * Checks the fragment and segment box records against boxes built byte by byte in memory. Most
 * tests compose a box with Writer and FullBox, hand it to ParseBox and compare the fields, then
 * feed in a damaged or unsupported variant that must be refused. Several parse into the same
 * record repeatedly, which also shows that values from an earlier box do not leak into the next.
 * The later tests nest such boxes to cover `traf` and `moof` as containers.
 */
#include "media/formats/mp4/fragment_boxes.h"

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace {

using test::Box;
using test::Bytes;
using test::Concat;
using test::FullBox;
using test::ParseBox;
using test::Writer;

// Every header made here has track id 7. The optional fields in rest must match flags and follow
// in ascending order of their bits, as the parser reads them.
Bytes Tfhd(uint32_t flags, const Bytes& rest) {
  return FullBox("tfhd", 0, flags, Concat({Writer().U32(7).bytes(), rest}));
}
// Version 0, so the time takes 32 bits.
Bytes Tfdt(uint32_t time) { return FullBox("tfdt", 0, 0, Writer().U32(time).bytes()); }

TEST(TrackFragmentHeaderTest, FlagsSelectTheFieldsRead) {
  TrackFragmentHeader tfhd;
  EXPECT_FALSE(ParseBox(Tfhd(0x1, Writer().U64(100).bytes()), &tfhd))
      << "an explicit base data offset is refused";

  ASSERT_TRUE(ParseBox(Tfhd(0x20, Writer().U32(0x01010000).bytes()), &tfhd));
  EXPECT_TRUE(tfhd.has_default_sample_flags);
  EXPECT_EQ(tfhd.default_sample_flags, 0x01010000u);
  EXPECT_EQ(tfhd.track_id, 7u);

  // The three words belong to bits 0x2, 0x8 and 0x10 in that order. Bit 0x20 is now clear, so the
  // default flags set by the previous parse must be gone again.
  ASSERT_TRUE(ParseBox(Tfhd(0x2 | 0x8 | 0x10, Writer().U32(2).U32(512).U32(99).bytes()), &tfhd));
  EXPECT_EQ(tfhd.sample_description_index, 2u);
  EXPECT_EQ(tfhd.default_sample_duration, 512u);
  EXPECT_EQ(tfhd.default_sample_size, 99u);
  EXPECT_FALSE(tfhd.has_default_sample_flags);
  EXPECT_EQ(tfhd.default_sample_flags, 0u);
}

TEST(TrackFragmentRunTest, ReadsOffsetAndPresentFieldsPerSample) {
  TrackFragmentRun trun;
  // Flags 0x301 announce the data offset (0x1), durations (0x100) and sizes (0x200). After the
  // count and the offset the fields alternate per sample: 10 and 100 for the first, 20 and 200 for
  // the second.
  ASSERT_TRUE(ParseBox(
      FullBox("trun", 0, 0x301, Writer().U32(2).U32(1234).U32(10).U32(100).U32(20).U32(200).bytes()),
      &trun));
  EXPECT_EQ(trun.sample_count, 2u);
  EXPECT_EQ(trun.data_offset, 1234u);
  EXPECT_EQ(trun.sample_durations, (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(trun.sample_sizes, (std::vector<uint32_t>{100, 200}));
  EXPECT_TRUE(trun.sample_flags.empty());
  EXPECT_TRUE(trun.sample_composition_time_offsets.empty());
}

TEST(TrackFragmentRunTest, FirstSampleFlags) {
  TrackFragmentRun trun;
  // Only the first sample's flags: the list holds that one value.
  ASSERT_TRUE(ParseBox(FullBox("trun", 0, 0x4, Writer().U32(3).U32(0x02000000).bytes()), &trun));
  EXPECT_EQ(trun.sample_flags, (std::vector<uint32_t>{0x02000000}));

  // With per-sample flags too, the first entry is replaced.
  ASSERT_TRUE(ParseBox(
      FullBox("trun", 0, 0x404, Writer().U32(2).U32(0x02000000).U32(0x10000).U32(0x10000).bytes()),
      &trun));
  // Flags 0x404 store the first sample's flags ahead of the per-sample list, so 0x02000000
  // overrides only the first of the two 0x10000 entries.
  EXPECT_EQ(trun.sample_flags, (std::vector<uint32_t>{0x02000000, 0x10000}));
}

TEST(TrackFragmentRunTest, SignedCompositionOffsetsInEveryVersion) {
  TrackFragmentRun trun;
  // 0xFFFFFFFE read as a signed 32-bit number is -2. The box has version 0, and the parser does
  // not consult the version of a `trun`.
  ASSERT_TRUE(ParseBox(FullBox("trun", 0, 0x800, Writer().U32(1).U32(0xFFFFFFFE).bytes()), &trun));
  EXPECT_EQ(trun.sample_composition_time_offsets, (std::vector<int32_t>{-2}));
}

TEST(TrackFragmentRunTest, CountBeyondTheBoxFailsBeforeAllocating) {
  TrackFragmentRun trun;
  // Two fields for 1000000000 samples make 2000000000 words, which is under the fixed limit, so it
  // is the check against the 4 bytes left that refuses the box.
  EXPECT_FALSE(ParseBox(FullBox("trun", 0, 0x300, Writer().U32(1000000000).U32(1).bytes()), &trun));
  // Four fields for 0x7FFFFFFF samples make 8589934588 words, which already exceeds the fixed
  // limit.
  EXPECT_FALSE(ParseBox(FullBox("trun", 0, 0xF00, Writer().U32(0x7FFFFFFF).bytes()), &trun));
}

TEST(IndependentAndDisposableSamplesTest, ValuesAndReservedValue) {
  IndependentAndDisposableSamples sdtp;
  // Bits 4 and 5 of the three bytes give 2, 1 and 0.
  ASSERT_TRUE(ParseBox(FullBox("sdtp", 0, 0, Writer().U8(0x20).U8(0x10).U8(0x00).bytes()), &sdtp));
  EXPECT_EQ(sdtp.sample_depends_on(0), kSampleDependsOnNoOther);
  EXPECT_EQ(sdtp.sample_depends_on(1), kSampleDependsOnOthers);
  EXPECT_EQ(sdtp.sample_depends_on(2), kSampleDependsOnUnknown);
  EXPECT_EQ(sdtp.sample_depends_on(3), kSampleDependsOnUnknown) << "past the end";

  // 0x30 yields the value 3, which is refused; the next line is refused for its version, since its
  // byte is a valid one.
  EXPECT_FALSE(ParseBox(FullBox("sdtp", 0, 0, Writer().U8(0x30).bytes()), &sdtp));
  EXPECT_FALSE(ParseBox(FullBox("sdtp", 1, 0, Writer().U8(0x20).bytes()), &sdtp));
}

TEST(SegmentIndexTest, VersionsReferencesAndZeroTimescale) {
  SegmentIndex sidx;
  EXPECT_FALSE(ParseBox(
      FullBox("sidx", 0, 0, Writer().U32(1).U32(0).U32(0).U32(0).U16(0).U16(0).bytes()), &sidx));

  // Version 1 stores the time and the offset in 64 bits; both values lie above the 32-bit range,
  // so a narrow read would show. One reference of three words follows the count.
  ASSERT_TRUE(ParseBox(FullBox("sidx", 1, 0,
                               Writer()
                                   .U32(1)
                                   .U32(1000)
                                   .U64(0x100000000ull)
                                   .U64(0x200000000ull)
                                   .U16(0)
                                   .U16(1)
                                   .U32(0x80000010)
                                   .U32(5000)
                                   .U32(0xB0000123)
                                   .bytes()),
                       &sidx));
  EXPECT_EQ(sidx.earliest_presentation_time, 0x100000000ull);
  EXPECT_EQ(sidx.first_offset, 0x200000000ull);
  ASSERT_EQ(sidx.references.size(), 1u);
  EXPECT_TRUE(sidx.references[0].reference_type);
  // 0x80000010 without its top bit is 16.
  EXPECT_EQ(sidx.references[0].referenced_size, 16u);
  EXPECT_EQ(sidx.references[0].subsegment_duration, 5000u);
  EXPECT_TRUE(sidx.references[0].starts_with_sap);
  // The leading hex digit B is binary 1011: the top bit is starts_with_sap and the remaining 011
  // is type 3.
  EXPECT_EQ(sidx.references[0].sap_type, 3);
  EXPECT_EQ(sidx.references[0].sap_delta_time, 0x123u);

  // A reference count the box cannot hold.
  EXPECT_FALSE(ParseBox(
      FullBox("sidx", 0, 0, Writer().U32(1).U32(1000).U32(0).U32(0).U16(0).U16(500).bytes()),
      &sidx));
}

TEST(ProducerReferenceTimeTest, MediaTimeWidthFollowsVersion) {
  ProducerReferenceTime prft;
  ASSERT_TRUE(ParseBox(FullBox("prft", 0, 0, Writer().U32(1).U64(77).U32(5).bytes()), &prft));
  EXPECT_EQ(prft.ntp_timestamp, 77u);
  EXPECT_EQ(prft.media_time, 5u);
  // 1 << 40 does not fit in 32 bits, so the value survives only if version 1 reads all 64.
  ASSERT_TRUE(ParseBox(FullBox("prft", 1, 0, Writer().U32(1).U64(77).U64(1ull << 40).bytes()), &prft));
  EXPECT_EQ(prft.media_time, 1ull << 40);
  // The body is the valid one from the first case, so only the nonzero flags can cause the
  // refusal.
  EXPECT_FALSE(ParseBox(FullBox("prft", 0, 1, Writer().U32(1).U64(77).U32(5).bytes()), &prft));
}

TEST(EventMessageTest, FieldsAndRefusals) {
  EventMessage emsg;
  const Bytes body =
      Writer().CString("urn:x").CString("v").U32(90000).U32(10).U32(20).U32(3).U8(9).U8(8).bytes();
  ASSERT_TRUE(ParseBox(FullBox("emsg", 0, 0, body), &emsg));
  EXPECT_EQ(emsg.scheme_id_uri, "urn:x");
  EXPECT_EQ(emsg.value, "v");
  EXPECT_EQ(emsg.timescale, 90000u);
  EXPECT_EQ(emsg.id, 3u);
  // The two bytes after id are the whole message.
  EXPECT_EQ(emsg.message_data, (Bytes{9, 8}));
  // The same body under version 1 is refused, as only version 0 is read.
  EXPECT_FALSE(ParseBox(FullBox("emsg", 1, 0, body), &emsg));
  EXPECT_FALSE(ParseBox(FullBox("emsg", 0, 0, Writer().Type("abcd").bytes()), &emsg))
      << "a text without its zero byte";
}

TEST(FileTypeTest, SkipsWholeWordsOfBrands) {
  const Bytes box =
      Box("ftyp", Writer().Type("isom").U32(512).Type("iso2").Type("avc1").U8(1).U8(2).bytes());
  bool err = false;
  // The reader is made by hand because the test needs its position after the parse.
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      box.data(), static_cast<int>(box.size()), std::make_shared<MediaLog>(), &err));
  ASSERT_TRUE(reader);
  FileType ftyp;
  ASSERT_TRUE(ftyp.Parse(reader.get()));
  EXPECT_EQ(FourCCToString(ftyp.major_brand), "isom");
  EXPECT_EQ(ftyp.minor_version, 512u);
  // After the brand and the version 10 bytes remain: two brands, which are skipped, and the two
  // odd bytes.
  EXPECT_EQ(reader->size() - reader->pos(), 2u) << "1 to 3 trailing bytes stay unread";
}

TEST(FragmentTest, RequiredChildren) {
  // A run of zero samples still counts as a run below.
  const Bytes trun = FullBox("trun", 0, 0, Writer().U32(0).bytes());
  const Bytes traf = Box("traf", Concat({Tfhd(0, {}), Tfdt(5), trun}));
  const Bytes mfhd = FullBox("mfhd", 0, 0, Writer().U32(3).bytes());

  MovieFragment moof;
  ASSERT_TRUE(ParseBox(Box("moof", Concat({mfhd, traf})), &moof));
  EXPECT_EQ(moof.header.sequence_number, 3u);
  ASSERT_EQ(moof.tracks.size(), 1u);
  EXPECT_EQ(moof.tracks[0].decode_time.decode_time, 5u);
  EXPECT_EQ(moof.tracks[0].runs.size(), 1u);

  // moof still holds the track from the parse above, so this also requires that reading an absent
  // child list empties it.
  EXPECT_FALSE(ParseBox(Box("moof", mfhd), &moof)) << "no traf";
  EXPECT_FALSE(ParseBox(Box("moof", Concat({mfhd, Box("traf", Concat({Tfhd(0, {}), trun}))})),
                        &moof))
      << "traf without tfdt";
}

TEST(FragmentTest, SampleEncryptionIsRead) {
  const Bytes senc = FullBox("senc", 0, 0x2, Writer().U32(1).U64(1).U64(2).U16(1).U16(5).U32(95).bytes());
  TrackFragment traf;
  // There is no `trun` here, and the fragment still parses. The checks below cover the subsample
  // flag, taken from 0x2, and that the sample data is kept, not what it contains.
  ASSERT_TRUE(ParseBox(Box("traf", Concat({Tfhd(0, {}), Tfdt(0), senc})), &traf));
  EXPECT_TRUE(traf.sample_encryption.use_subsample_encryption);
  EXPECT_FALSE(traf.sample_encryption.sample_encryption_data.empty());
}

TEST(FragmentTest, OnlyTheSeigGroupIsKept) {
  const Bytes other_sbgp =
      FullBox("sbgp", 0, 0, Writer().Type("roll").U32(1).U32(4).U32(1).bytes());
  const Bytes seig_sbgp =
      FullBox("sbgp", 0, 0, Writer().Type("seig").U32(1).U32(3).U32(65537).bytes());
  TrackFragment traf;
  // The `roll` box comes first, so the parser has to drop its entry and go on to the `seig` box.
  ASSERT_TRUE(ParseBox(Box("traf", Concat({Tfhd(0, {}), Tfdt(0), other_sbgp, seig_sbgp})), &traf));
  ASSERT_EQ(traf.sample_to_group.entries.size(), 1u);
  EXPECT_EQ(traf.sample_to_group.entries[0].group_description_index, 65537u);

  // With only a `roll` box the parse succeeds with no entries, and the `seig` entry from the parse
  // above must not remain.
  ASSERT_TRUE(ParseBox(Box("traf", Concat({Tfhd(0, {}), Tfdt(0), other_sbgp})), &traf));
  EXPECT_TRUE(traf.sample_to_group.entries.empty());
}

}  // namespace
}  // namespace mp4
}  // namespace media
