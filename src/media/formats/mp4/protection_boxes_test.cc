/*
 * Feeds hand-built boxes to the protection records and checks both the values read and the inputs
 * refused. Writer, Box and FullBox assemble the bytes, ParseBox runs a record's Parse on them, and
 * tables of cases pair inputs with the expected outcome. Many refusals come from counts that
 * promise more than the box holds, so counts are written apart from the data they describe.
 */
#include "media/formats/mp4/protection_boxes.h"

#include <memory>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace {

using test::Box;
using test::ParseBox;
using test::Bytes;
using test::Concat;
using test::FullBox;
using test::Writer;

// Distinct fill bytes make a mix-up of system id and key ids show up in the comparisons.
const Bytes kSystemId(16, 0x5A);
const Bytes kKid1(16, 0x11);
const Bytes kKid2(16, 0x22);

// kid_count_field is written as given, whatever kids holds, so a test can announce more ids than
// it supplies. Versions other than 1 ignore both.
Bytes Pssh(uint8_t version, uint32_t flags, const std::vector<Bytes>& kids, const Bytes& data,
           uint32_t kid_count_field) {
  Writer body;
  body.Append(kSystemId);
  if (version == 1) {
    body.U32(kid_count_field);
    for (const Bytes& kid : kids) body.Append(kid);
  }
  body.U32(static_cast<uint32_t>(data.size())).Append(data);
  return FullBox("pssh", version, flags, body.bytes());
}

TEST(PsshTest, ShortFormKeepsTheWholeBox) {
  // Version 7 and flags 3 would fail the full form; the short form checks neither and keeps them
  // as bytes.
  const Bytes box = FullBox("pssh", 7, 3, Bytes{1, 2, 3});
  ProtectionSystemSpecificHeader pssh;
  ASSERT_TRUE(ParseBox(box, &pssh));
  EXPECT_EQ(pssh.raw_box, box);
}

TEST(PsshTest, FullForm) {
  // Version1KidsShort announces 2 ids, 32 bytes, but just 20 follow: one id and the 4-byte data
  // size. DataShort announces 4 bytes and has 3.
  struct Case {
    const char* name;
    Bytes box;
    bool ok;
    size_t kids;
  } cases[] = {
      {"Version0", Pssh(0, 0, {}, {9, 8}, 0), true, 0},
      {"Version1TwoKids", Pssh(1, 0, {kKid1, kKid2}, {7}, 2), true, 2},
      {"Version1KidsShort", Pssh(1, 0, {kKid1}, {}, 2), false, 0},
      {"Version1HugeKidCount", Pssh(1, 0, {kKid1}, {}, 0xFFFFFFFF), false, 0},
      {"Version2", Pssh(2, 0, {}, {}, 0), false, 0},
      {"NonZeroFlags", Pssh(0, 1, {}, {}, 0), false, 0},
      {"DataShort", FullBox("pssh", 0, 0, Concat({kSystemId, Writer().U32(4).U8(1).U8(2).U8(3).bytes()})),
       false, 0},
  };
  for (const Case& c : cases) {
    FullProtectionSystemSpecificHeader pssh;
    EXPECT_EQ(ParseBox(c.box, &pssh), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(pssh.system_id, kSystemId) << c.name;
      EXPECT_EQ(pssh.key_ids.size(), c.kids) << c.name;
    }
  }
  FullProtectionSystemSpecificHeader two;
  ASSERT_TRUE(ParseBox(Pssh(1, 0, {kKid1, kKid2}, {7}, 2), &two));
  EXPECT_EQ(two.key_ids[1], kKid2);
  EXPECT_EQ(two.data, Bytes({7}));
}

TEST(PsshTest, FullFormChecksTheBoxType) {
  const Bytes box = FullBox("pssh", 0, 0, Concat({kSystemId, Writer().U32(0).bytes()}));
  Bytes renamed = box;
  // Byte 4 is the first letter of the type, after the 4-byte size, so pssh becomes qssh.
  renamed[4] = 'q';
  std::unique_ptr<BoxReader> reader(
      BoxReader::ReadConcatentatedBoxes(renamed.data(), static_cast<int>(renamed.size())));
  ASSERT_TRUE(reader->ScanChildren());
  // AnyType claims the type qssh so that ReadChild finds the box and calls the inherited Parse,
  // whose own type check must then refuse it.
  struct AnyType : FullProtectionSystemSpecificHeader {
    FourCC BoxType() const override { return static_cast<FourCC>(0x71737368); }  // qssh
  } pssh;
  EXPECT_FALSE(reader->ReadChild(&pssh));
}

Bytes Tenc(uint8_t encrypted, uint8_t iv_size) {
  return FullBox("tenc", 0, 0, Writer().U16(0).U8(encrypted).U8(iv_size).Append(kKid1).bytes());
}

TEST(TencTest, IvSizeMustSuitTheEncryptionFlag) {
  // The row {2, 8} shows that a flag other than 1 also means encrypted, and {1, 12} that a length
  // between the two permitted ones is refused.
  struct Case {
    uint8_t encrypted, iv_size;
    bool ok;
  } cases[] = {{1, 8, true}, {1, 16, true}, {2, 8, true}, {1, 0, false},
               {1, 12, false}, {0, 0, true}, {0, 8, false}};
  for (const Case& c : cases) {
    TrackEncryption tenc;
    EXPECT_EQ(ParseBox(Tenc(c.encrypted, c.iv_size), &tenc), c.ok)
        << int(c.encrypted) << " " << int(c.iv_size);
    if (c.ok) {
      EXPECT_EQ(tenc.is_encrypted, c.encrypted != 0);
      EXPECT_EQ(tenc.default_kid, kKid1);
    }
  }
  // Just 4 of the 16 key id bytes are there.
  TrackEncryption short_kid;
  EXPECT_FALSE(ParseBox(FullBox("tenc", 0, 0, Writer().U16(0).U8(1).U8(8).U32(0).bytes()), &short_kid));
}

TEST(SinfTest, SchemeInfoIsRequiredOnlyForCenc) {
  const Bytes frma = Box("frma", Writer().Type("avc1").bytes());
  auto schm = [](const char* type) {
    return FullBox("schm", 0, 0, Writer().Type(type).U32(0x10000).bytes());
  };
  const Bytes schi = Box("schi", Tenc(1, 16));
  // CencWithoutSchi and OtherSchemeWithoutSchi differ only in the scheme, which isolates the rule.
  struct Case {
    const char* name;
    Bytes children;
    bool ok;
  } cases[] = {
      {"Cenc", Concat({frma, schm("cenc"), schi}), true},
      {"CencWithoutSchi", Concat({frma, schm("cenc")}), false},
      {"OtherSchemeWithoutSchi", Concat({frma, schm("cbcs")}), true},
      {"NoFrma", Concat({schm("cenc"), schi}), false},
      {"NoSchm", Concat({frma, schi}), false},
      {"SchiWithoutTenc", Concat({frma, schm("cenc"), Box("schi", Bytes{})}), false},
  };
  for (const Case& c : cases) {
    ProtectionSchemeInfo sinf;
    EXPECT_EQ(ParseBox(Box("sinf", c.children), &sinf), c.ok) << c.name;
  }
  // Parses the first case again, since the loop checks just the results.
  ProtectionSchemeInfo sinf;
  ASSERT_TRUE(ParseBox(Box("sinf", cases[0].children), &sinf));
  EXPECT_EQ(sinf.format.format, FOURCC_AVC1);
  EXPECT_EQ(sinf.type.type, FOURCC_CENC);
  EXPECT_EQ(sinf.info.track_encryption.default_iv_size, 16);
}

TEST(SaioTest, ReadsOffsetsAfterCheckingTheirRoom) {
  SampleAuxiliaryInformationOffset v1;
  // 1 << 40 does not fit in 32 bits, so version 1 has to read 8-byte entries.
  ASSERT_TRUE(ParseBox(FullBox("saio", 1, 0, Writer().U32(3).U64(1).U64(1ull << 40).U64(3).bytes()), &v1));
  EXPECT_EQ(v1.offsets, std::vector<uint64_t>({1, 1ull << 40, 3}));

  SampleAuxiliaryInformationOffset v0_with_type;
  // Flags bit 0 puts 8 bytes before the count; if they were not skipped, the type would be taken
  // for the count.
  ASSERT_TRUE(ParseBox(FullBox("saio", 0, 1, Writer().Type("cenc").U32(0).U32(1).U32(77).bytes()),
                       &v0_with_type));
  EXPECT_EQ(v0_with_type.offsets, std::vector<uint64_t>({77}));

  SampleAuxiliaryInformationOffset too_many;
  // 3 entries need 24 bytes and 16 are there.
  EXPECT_FALSE(ParseBox(FullBox("saio", 1, 0, Writer().U32(3).U64(1).U64(2).bytes()), &too_many));
  SampleAuxiliaryInformationOffset huge;
  EXPECT_FALSE(ParseBox(FullBox("saio", 1, 0, Writer().U32(0xFFFFFFFF).U64(1).bytes()), &huge));
  // Empty offsets show that the count was refused before the vector was sized.
  EXPECT_TRUE(huge.offsets.empty());
}

TEST(SaizTest, KeepsPerSampleSizesOnlyWithoutADefault) {
  SampleAuxiliaryInformationSize with_default;
  // The 1000 samples share the default of 16 bytes, so the box needs no table.
  ASSERT_TRUE(ParseBox(FullBox("saiz", 0, 0, Writer().U8(16).U32(1000).bytes()), &with_default));
  EXPECT_EQ(with_default.sample_count, 1000u);
  EXPECT_TRUE(with_default.sample_info_sizes.empty());

  SampleAuxiliaryInformationSize per_sample;
  ASSERT_TRUE(ParseBox(FullBox("saiz", 0, 1, Writer().U64(0).U8(0).U32(3).U8(16).U8(22).U8(28).bytes()),
                       &per_sample));
  EXPECT_EQ(per_sample.sample_info_sizes, Bytes({16, 22, 28}));

  SampleAuxiliaryInformationSize short_table;
  EXPECT_FALSE(ParseBox(FullBox("saiz", 0, 0, Writer().U8(0).U32(0xFFFFFFFF).U8(16).bytes()), &short_table));
}

TEST(SencTest, KeepsEntriesUnparsed) {
  // The sample count at the front belongs to the stored data too, so the whole body must come
  // back.
  const Bytes data = Writer().U32(1).U64(0x0102030405060708ull).U16(1).U16(5).U32(100).bytes();
  SampleEncryption senc;
  ASSERT_TRUE(ParseBox(FullBox("senc", 0, 2, data), &senc));
  EXPECT_TRUE(senc.use_subsample_encryption);
  EXPECT_EQ(senc.sample_encryption_data, data);

  SampleEncryption plain;
  ASSERT_TRUE(ParseBox(FullBox("senc", 0, 0, Bytes{}), &plain));
  EXPECT_FALSE(plain.use_subsample_encryption);
}

TEST(SampleEncryptionEntryTest, ReadsIvAndSubsamples) {
  // Iv12 supplies 16 bytes, so it fails for the length 12 itself and not for want of data.
  // SubsamplesShort announces 2 entries, 12 bytes, and holds 6.
  struct Case {
    const char* name;
    Bytes data;
    uint8_t iv_size;
    bool subsamples;
    bool ok;
    size_t count;
  } cases[] = {
      {"Iv8WithSubsamples", Writer().U64(0x0102030405060708ull).U16(2).U16(5).U32(100).U16(7).U32(0).bytes(), 8, true, true, 2},
      {"Iv16NoSubsamples", Bytes(16, 0xAB), 16, false, true, 0},
      {"Iv12", Bytes(16, 0), 12, false, false, 0},
      {"ZeroSubsamples", Writer().U64(0).U16(0).bytes(), 8, true, false, 0},
      {"SubsamplesShort", Writer().U64(0).U16(2).U16(5).U32(100).bytes(), 8, true, false, 0},
      {"IvShort", Bytes(7, 0), 8, false, false, 0},
  };
  for (const Case& c : cases) {
    BufferReader reader(c.data.data(), static_cast<int>(c.data.size()));
    SampleEncryptionEntry entry;
    EXPECT_EQ(entry.Parse(&reader, c.iv_size, c.subsamples), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(entry.subsamples.size(), c.count) << c.name;
    }
  }

  const Bytes data = cases[0].data;
  BufferReader reader(data.data(), static_cast<int>(data.size()));
  SampleEncryptionEntry entry;
  ASSERT_TRUE(entry.Parse(&reader, 8, true));
  EXPECT_EQ(Bytes(entry.initialization_vector, entry.initialization_vector + 16),
            Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entry.subsamples[0].clear_bytes, 5u);
  EXPECT_EQ(entry.subsamples[0].cypher_bytes, 100u);
  uint64_t total = 0;
  ASSERT_TRUE(entry.GetTotalSizeOfSubsamples(&total));
  // 5 + 100 from the first entry and 7 + 0 from the second.
  EXPECT_EQ(total, 112u);
}

}  // namespace
}  // namespace mp4
}  // namespace media
