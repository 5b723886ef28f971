// Box records of ISO Common Encryption: the protection system header (`pssh`),
// the protection scheme information of an encrypted sample entry (`sinf`
// with `frma`, `schm`, `schi`, `tenc`), and the per-sample auxiliary
// information (`saio`, `saiz`) and sample encryption data (`senc`).
//
// The engine never decrypts; these records let it recognise protected tracks
// and keep their parameters. Every counted table is checked against the bytes
// left in its box before anything is allocated.
#ifndef MEDIA_FORMATS_MP4_PROTECTION_BOXES_H_
#define MEDIA_FORMATS_MP4_PROTECTION_BOXES_H_

#include <cstdint>
#include <vector>

#include "media/base/subsample_entry.h"
#include "media/formats/mp4/box_reader.h"

namespace media {
namespace mp4 {

// The short form of `pssh`: the whole box, header included, kept as found.
struct ProtectionSystemSpecificHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_PSSH; }

  std::vector<uint8_t> raw_box;
};

// The full form of `pssh` (version 0 or 1, flags 0).
struct FullProtectionSystemSpecificHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_PSSH; }

  std::vector<uint8_t> system_id;
  std::vector<std::vector<uint8_t>> key_ids;
  std::vector<uint8_t> data;
};

struct OriginalFormat : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_FRMA; }

  // The sample entry's coding before encryption (for example `avc1`).
  FourCC format = FOURCC_NULL;
};

struct SchemeType : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SCHM; }

  FourCC type = FOURCC_NULL;
  uint32_t version = 0;
};

struct TrackEncryption : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TENC; }

  bool is_encrypted = false;
  uint8_t default_iv_size = 0;
  std::vector<uint8_t> default_kid;
};

struct SchemeInfo : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SCHI; }

  TrackEncryption track_encryption;
};

struct ProtectionSchemeInfo : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SINF; }

  OriginalFormat format;
  SchemeType type;
  // Read only for the `cenc` scheme.
  SchemeInfo info;
};

struct SampleAuxiliaryInformationOffset : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SAIO; }

  std::vector<uint64_t> offsets;
};

struct SampleAuxiliaryInformationSize : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SAIZ; }

  uint8_t default_sample_info_size = 0;
  uint32_t sample_count = 0;
  // One size per sample, only when the default size is 0.
  std::vector<uint8_t> sample_info_sizes;
};

struct SampleEncryption : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SENC; }

  // Flags bit 0x2: every entry carries a subsample list.
  bool use_subsample_encryption = false;
  // The rest of the box, starting with the sample count; the entries are read
  // later with SampleEncryptionEntry::Parse.
  std::vector<uint8_t> sample_encryption_data;
};

// One entry of the `senc` data.
struct SampleEncryptionEntry {
  // `iv_size` must be 8 or 16; a shorter IV fills the front of the 16 bytes.
  bool Parse(BufferReader* reader, uint8_t iv_size, bool has_subsamples);
  // Sum of clear and cipher bytes; false (target untouched) on overflow.
  bool GetTotalSizeOfSubsamples(uint64_t* total_size) const;

  uint8_t initialization_vector[16] = {};
  std::vector<SubsampleEntry> subsamples;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_PROTECTION_BOXES_H_
