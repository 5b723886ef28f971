#include "media/formats/mp4/avc.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/box_test_util.h"
#include "media/formats/mp4/es_descriptor.h"
#include "media/formats/mp4/hevc.h"

namespace media {
namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;
using Subsamples = std::vector<SubsampleEntry>;

AVCDecoderConfigurationRecord Record() {
  AVCDecoderConfigurationRecord record;
  record.length_size = 4;
  record.sps_list = {{0x67, 0x64, 0x00, 0x1F, 0xAC}};
  record.pps_list = {{0x68, 0xEE}};
  return record;
}

TEST(AVCTest, ConvertsLengthPrefixedUnitsToAnnexB) {
  struct Case {
    const char* name;
    int length_size;
    Bytes in;
    bool ok;
    Bytes out;
  } cases[] = {
      {"4-byte", 4, {0, 0, 0, 2, 0xAA, 0xBB}, true, {0, 0, 0, 1, 0xAA, 0xBB}},
      {"4-byte two units", 4, {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}, true,
       {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}},
      {"4-byte overrun", 4, {0, 0, 0, 3, 0xAA, 0xBB}, false, {}},
      {"4-byte zero length", 4, {0, 0, 0, 0, 0xAA}, false, {}},
      {"2-byte", 2, {0, 2, 0xAA, 0xBB, 0, 1, 0xCC}, true,
       {0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}},
      {"1-byte", 1, {1, 0x65}, true, {0, 0, 0, 1, 0x65}},
      {"2-byte overrun", 2, {0, 5, 0xAA}, false, {}},
      {"1-byte zero", 1, {0, 0x65}, false, {}},
      {"length size 3", 3, {0, 0, 1, 0x65}, false, {}},
      {"empty", 4, {}, true, {}},
  };
  for (const Case& c : cases) {
    Bytes buffer = c.in;
    EXPECT_EQ(AVC::ConvertFrameToAnnexB(c.length_size, &buffer, nullptr), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(buffer, c.out) << c.name;
    }
  }
}

TEST(AVCTest, GrowingStartCodesWidenTheClearBytes) {
  Bytes buffer = {0, 10};
  buffer.resize(12, 0x77);
  Subsamples subsamples = {{2, 10}};
  ASSERT_TRUE(AVC::ConvertFrameToAnnexB(2, &buffer, &subsamples));
  EXPECT_EQ(buffer.size(), 14u);
  EXPECT_EQ(subsamples[0].clear_bytes, 4u);
  EXPECT_EQ(subsamples[0].cypher_bytes, 10u);
}

TEST(AVCTest, SubsamplesThatDoNotCoverTheSampleAreRefused) {
  Bytes buffer = {0, 2, 0xAA, 0xBB};
  Subsamples subsamples = {{1, 1}};
  EXPECT_FALSE(AVC::ConvertFrameToAnnexB(2, &buffer, &subsamples));
}

TEST(AVCTest, ParameterSetsGoAfterAnAccessUnitDelimiter) {
  Bytes param_sets;
  ASSERT_TRUE(AVC::ConvertConfigToAnnexB(Record(), &param_sets));
  EXPECT_EQ(param_sets, Bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE}));

  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88};
  Bytes buffer = test::Concat({aud, idr});
  Subsamples subsamples = {{11, 1}};
  ASSERT_TRUE(AVC::InsertParamSetsAnnexB(Record(), &buffer, &subsamples));
  EXPECT_EQ(buffer, test::Concat({aud, param_sets, idr}));
  EXPECT_EQ(subsamples[0].clear_bytes, 11u + param_sets.size());

  buffer = idr;
  ASSERT_TRUE(AVC::InsertParamSetsAnnexB(Record(), &buffer, nullptr));
  EXPECT_EQ(buffer, test::Concat({param_sets, idr}));

  // A lone delimiter: the parameter sets go at the end, in the last subsample.
  buffer = aud;
  subsamples = {{4, 0}, {2, 0}};
  ASSERT_TRUE(AVC::InsertParamSetsAnnexB(Record(), &buffer, &subsamples));
  EXPECT_EQ(buffer, test::Concat({aud, param_sets}));
  EXPECT_EQ(subsamples[1].clear_bytes, 2u + param_sets.size());

  Bytes not_annex_b = {0x65, 0x88};
  EXPECT_FALSE(AVC::InsertParamSetsAnnexB(Record(), &not_annex_b, nullptr));
}

TEST(AVCTest, ConverterAddsParameterSetsOnlyToKeyFrames) {
  AVCBitstreamConverter converter(std::make_unique<AVCDecoderConfigurationRecord>(Record()));
  Bytes key = {0, 0, 0, 2, 0x65, 0x88};
  ASSERT_TRUE(converter.ConvertFrame(&key, true, nullptr));
  EXPECT_EQ(key.size(), 6u + 15u);
  Bytes delta = {0, 0, 0, 2, 0x41, 0x9A};
  ASSERT_TRUE(converter.ConvertFrame(&delta, false, nullptr));
  EXPECT_EQ(delta, Bytes({0, 0, 0, 1, 0x41, 0x9A}));
  Bytes broken = {0, 0, 0, 9, 0x41};
  EXPECT_FALSE(converter.ConvertFrame(&broken, true, nullptr));
}

TEST(AVCTest, ValidAnnexBFollowsUnitOrder) {
  auto unit = [](uint8_t header) { return Bytes({0, 0, 1, header, 0x80}); };
  const Bytes aud = unit(0x09), sps = unit(0x67), sps_ext = unit(0x6D), pps = unit(0x68),
              idr = unit(0x65), slice = unit(0x41), filler = unit(0x0C), eoseq = unit(0x0A),
              eos = unit(0x0B);
  struct Case {
    const char* name;
    Bytes stream;
    bool valid;
  } cases[] = {
      {"aud sps pps idr", test::Concat({aud, sps, pps, idr}), true},
      {"sps after slice", test::Concat({idr, sps}), false},
      {"only sps", sps, false},
      {"empty", {}, true},
      {"second aud", test::Concat({aud, aud, idr}), false},
      {"sps extension after sps", test::Concat({sps, sps_ext, pps, idr}), true},
      {"sps extension after pps", test::Concat({sps, pps, sps_ext, idr}), false},
      {"filler before slice", test::Concat({filler, idr}), false},
      {"slices, filler, end of sequence, end of stream",
       test::Concat({idr, slice, filler, eoseq, eos}), true},
      {"slice after end of sequence", test::Concat({idr, eoseq, slice}), false},
      {"forbidden bit", test::Concat({idr, unit(0xE5)}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AVC::IsValidAnnexB(c.stream, {}), c.valid) << c.name;
  }
}

TEST(ESDescriptorTest, ReadsObjectTypeAndDecoderSpecificInfo) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    uint8_t object_type;
    Bytes info;
  } cases[] = {
      {"plain",
       {3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x12, 0x10, 6,
        1, 2},
       true, 0x40, {0x12, 0x10}},
      {"four continued size bytes",
       {3, 0x80, 0x80, 0x80, 0x80, 0, 1, 0, 4, 0x80, 0x80, 0x80, 0x11, 0x67, 0x15, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 5, 0x80, 0x80, 0x80, 1, 0x11},
       true, 0x67, {0x11}},
      {"dependency and OCR ids", {3, 5, 0, 1, 0xA0, 0, 9, 0, 8, 4, 2, 0x6B, 0x15, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 5, 0}, true, 0x6B, {}},
      {"URL flag", {3, 5, 0, 1, 0x40, 4}, false, 0, {}},
      {"wrong tag", {4, 5, 0, 1, 0}, false, 0, {}},
      {"info longer than the bytes", {3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 5, 0x7F, 0x12}, false, 0x40, {}},
  };
  for (const Case& c : cases) {
    ESDescriptor es;
    EXPECT_EQ(es.Parse(c.bytes), c.ok) << c.name;
    EXPECT_EQ(es.object_type(), c.object_type) << c.name;
    if (c.ok) {
      EXPECT_EQ(es.decoder_specific_info(), c.info) << c.name;
    }
  }
  EXPECT_TRUE(ESDescriptor::IsAAC(0x40));
  EXPECT_TRUE(ESDescriptor::IsAAC(0x67));
  EXPECT_FALSE(ESDescriptor::IsAAC(0x6B));
}

// An hvcC body: version 1, Main profile, two arrays (VPS, SPS) of one unit.
Bytes HvccBody(uint8_t version, bool truncate_last_unit) {
  test::Writer w;
  w.U8(version).U8(0x61).U32(0x60000000).U32(0x90000000).U16(0).U8(93).U16(0xF000).U8(0xFC)
      .U8(0xFD).U8(0xF8).U8(0xF8).U16(0).U8(0x0F).U8(2);
  w.U8(0xA0).U16(1).U16(3).U8(0x40).U8(0x01).U8(0x0C);
  w.U8(0xA1).U16(1).U16(4).U8(0x42).U8(0x01).U8(0x01);
  Bytes body = w.bytes();
  body.push_back(0x60);
  if (truncate_last_unit) body.pop_back();
  return body;
}

TEST(HEVCTest, ParsesDecoderConfigurationRecord) {
  HEVCDecoderConfigurationRecord record;
  const Bytes body = HvccBody(1, false);
  ASSERT_TRUE(record.Parse(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(record.general_profile_space, 1);
  EXPECT_EQ(record.general_tier_flag, 1);
  EXPECT_EQ(record.general_profile_idc, 1);
  EXPECT_EQ(record.general_constraint_indicator_flags, 0x900000000000u);
  EXPECT_EQ(record.general_level_idc, 93);
  EXPECT_EQ(record.chromaFormat, 1);
  EXPECT_EQ(record.lengthSizeMinusOne, 3);
  EXPECT_EQ(record.numTemporalLayers, 1);
  EXPECT_EQ(record.temporalIdNested, 1);
  ASSERT_EQ(record.arrays.size(), 2u);
  EXPECT_EQ(record.arrays[1].first_byte, 0xA1);
  EXPECT_EQ(record.raw, body);

  Bytes annex_b;
  ASSERT_TRUE(HEVC::ConvertConfigToAnnexB(record, &annex_b));
  EXPECT_EQ(annex_b, Bytes({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x60}));

  HEVCDecoderConfigurationRecord boxed;
  EXPECT_TRUE(test::ParseBox(test::Box("hvcC", body), &boxed));

  const Bytes v0 = HvccBody(0, false), cut = HvccBody(1, true);
  EXPECT_FALSE(HEVCDecoderConfigurationRecord().Parse(v0.data(), static_cast<int>(v0.size())));
  EXPECT_FALSE(HEVCDecoderConfigurationRecord().Parse(cut.data(), static_cast<int>(cut.size())));
}

TEST(HEVCTest, ConverterInsertsParameterSetsAfterTheDelimiter) {
  const Bytes body = HvccBody(1, false);
  auto record = std::make_unique<HEVCDecoderConfigurationRecord>();
  ASSERT_TRUE(record->Parse(body.data(), static_cast<int>(body.size())));
  Bytes param_sets;
  HEVC::ConvertConfigToAnnexB(*record, &param_sets);
  HEVCBitstreamConverter converter(std::move(record));

  // Delimiter (type 35) then an IDR slice (type 19), length-prefixed.
  Bytes frame = {0, 0, 0, 3, 0x46, 0x01, 0x50, 0, 0, 0, 3, 0x26, 0x01, 0xAF};
  Subsamples subsamples = {{12, 2}};
  ASSERT_TRUE(converter.ConvertFrame(&frame, true, &subsamples));
  EXPECT_EQ(frame, test::Concat({{0, 0, 0, 1, 0x46, 0x01, 0x50}, param_sets,
                                 {0, 0, 0, 1, 0x26, 0x01, 0xAF}}));
  EXPECT_EQ(subsamples[0].clear_bytes, 12u + param_sets.size());
  EXPECT_TRUE(HEVC::IsValidAnnexB(frame, {}));
}

}  // namespace
}  // namespace mp4
}  // namespace media
