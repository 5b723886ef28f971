/*
 * Reads the encryption-related boxes into plain records. Container records scan their children and
 * let the nested records parse themselves, so reading a ProtectionSchemeInfo can reach down to
 * TrackEncryption. A false result passes straight up and may leave a record partly filled, so its
 * fields count only after true. SampleEncryption just stores its bytes;
 * SampleEncryptionEntry::Parse reads entries from such data later, for a caller that supplies the
 * IV size.
 */
#include "media/formats/mp4/protection_boxes.h"

#include <cstring>

namespace media {
namespace mp4 {
namespace {

constexpr int kKeyIdSize = 16;
constexpr uint64_t kMaxTableBytes = 2147483646;

}  // namespace

bool ProtectionSystemSpecificHeader::Parse(BoxReader* reader) {
  // The reader starts at its header, so its whole range is the box.
  return reader->CopyWholeBuffer(&raw_box);
}

bool FullProtectionSystemSpecificHeader::Parse(BoxReader* reader) {
  // A derived record can override BoxType() and so be matched to another box, which is why the
  // type is checked again here.
  if (reader->type() != FOURCC_PSSH) return false;
  if (!reader->ReadFullBoxHeader() || reader->version() > 1 || reader->flags() != 0) {
    return false;
  }
  if (!reader->ReadVec(&system_id, kKeyIdSize)) return false;

  key_ids.clear();
  if (reader->version() == 1) {
    uint32_t kid_count;
    if (!reader->Read4(&kid_count)) return false;
    // The 64-bit product matters: 0x10000000 ids of 16 bytes make 2^32, which would wrap to 0 in
    // 32 bits and pass. Checking before resize keeps a false count from allocating.
    if (!reader->HasBytes(static_cast<uint64_t>(kid_count) * kKeyIdSize)) return false;
    key_ids.resize(kid_count);
    for (std::vector<uint8_t>& key_id : key_ids) {
      if (!reader->ReadVec(&key_id, kKeyIdSize)) return false;
    }
  }

  uint32_t data_size;
  return reader->Read4(&data_size) && reader->ReadVec(&data, data_size);
}

bool OriginalFormat::Parse(BoxReader* reader) { return reader->ReadFourCC(&format); }

bool SchemeType::Parse(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->ReadFourCC(&type) && reader->Read4(&version);
}

bool TrackEncryption::Parse(BoxReader* reader) {
  uint8_t flag;
  if (!reader->ReadFullBoxHeader() || !reader->SkipBytes(2) || !reader->Read1(&flag) ||
      !reader->Read1(&default_iv_size) || !reader->ReadVec(&default_kid, kKeyIdSize)) {
    return false;
  }
  // Any non-zero flag counts as encrypted and then needs an IV of 8 or 16 bytes; a clear track
  // must state 0.
  is_encrypted = flag != 0;
  if (is_encrypted) return default_iv_size == 8 || default_iv_size == 16;
  return default_iv_size == 0;
}

bool SchemeInfo::Parse(BoxReader* reader) {
  return reader->ScanChildren() && reader->ReadChild(&track_encryption);
}

bool ProtectionSchemeInfo::Parse(BoxReader* reader) {
  if (!reader->ScanChildren() || !reader->ReadChild(&format) || !reader->ReadChild(&type)) {
    return false;
  }
  // For other schemes the schi box is not read, present or not, and info stays as it was.
  if (type.type == FOURCC_CENC) return reader->ReadChild(&info);
  return true;
}

bool SampleAuxiliaryInformationOffset::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  // Flags bit 0 announces two 4-byte fields, a type and its parameter, ahead of the count; they
  // are skipped, not kept.
  if ((reader->flags() & 1) && !reader->SkipBytes(8)) return false;

  uint32_t count;
  if (!reader->Read4(&count)) return false;
  const uint64_t entry_size = reader->version() == 1 ? 8 : 4;
  const uint64_t table_bytes = count * entry_size;  // at most 2^35: no overflow
  if (table_bytes > kMaxTableBytes || !reader->HasBytes(table_bytes)) return false;

  offsets.resize(count);
  for (uint64_t& offset : offsets) {
    if (reader->version() == 1) {
      if (!reader->Read8(&offset)) return false;
    } else if (!reader->Read4Into8(&offset)) {
      return false;
    }
  }
  return true;
}

bool SampleAuxiliaryInformationSize::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  if ((reader->flags() & 1) && !reader->SkipBytes(8)) return false;
  if (!reader->Read1(&default_sample_info_size) || !reader->Read4(&sample_count)) return false;
  // The table has one byte per sample. With a non-zero default it is not read and
  // sample_info_sizes stays as it was.
  if (default_sample_info_size == 0) return reader->ReadVec(&sample_info_sizes, sample_count);
  return true;
}

bool SampleEncryption::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  use_subsample_encryption = (reader->flags() & 0x2) != 0;
  return reader->CopyRemainingBytesInBuffer(&sample_encryption_data);
}

bool SampleEncryptionEntry::Parse(BufferReader* reader, uint8_t iv_size, bool has_subsamples) {
  if (iv_size != 8 && iv_size != 16) return false;
  // Clearing first leaves bytes 8 to 15 zero after an 8-byte IV.
  memset(initialization_vector, 0, sizeof(initialization_vector));
  for (uint8_t i = 0; i < iv_size; ++i) {
    if (!reader->Read1(&initialization_vector[i])) return false;
  }

  if (!has_subsamples) {
    subsamples.clear();
    return true;
  }

  uint16_t subsample_count;
  if (!reader->Read2(&subsample_count) || subsample_count == 0) return false;
  // Six bytes per entry; refuse a count the data cannot hold before sizing.
  if (!reader->HasBytes(static_cast<uint64_t>(subsample_count) * 6)) return false;
  subsamples.resize(subsample_count);
  for (SubsampleEntry& subsample : subsamples) {
    uint16_t clear_bytes;
    uint32_t cypher_bytes;
    if (!reader->Read2(&clear_bytes) || !reader->Read4(&cypher_bytes)) return false;
    subsample.clear_bytes = clear_bytes;
    subsample.cypher_bytes = cypher_bytes;
  }
  return true;
}

bool SampleEncryptionEntry::GetTotalSizeOfSubsamples(uint64_t* total_size) const {
  uint64_t size = 0;
  for (const SubsampleEntry& subsample : subsamples) {
    for (uint64_t part : {uint64_t{subsample.clear_bytes}, uint64_t{subsample.cypher_bytes}}) {
      // Compares before adding, since the sum itself would wrap: with size at UINT64_MAX - 4, a
      // part of 4 fits and 5 fails.
      if (size > UINT64_MAX - part) return false;
      size += part;
    }
  }
  *total_size = size;
  return true;
}

}  // namespace mp4
}  // namespace media
