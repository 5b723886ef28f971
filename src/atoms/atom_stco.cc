/*
 * Holds the chunk offsets as read and, apart from them, what is to be written: one shared shift,
 * or a relocated list that replaces it. Adjusting and relocating leave the offsets read untouched,
 * then review the box type and refresh the sizes. The type alone decides the entry width for
 * reading, sizing and writing, so one class serves both registered types.
 */
#include "atoms/atom_stco.h"

#include <algorithm>

#include "atoms/atom_registry.h"
#include "base/stringprintf.h"

namespace dioptra {

AtomSTCO::AtomSTCO() : FullAtom(0, 0, kType32) { Update(); }

AtomSTCO::AtomSTCO(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

uint64_t AtomSTCO::GetDataSizeWithoutChildren() const {
  // Version and flags plus the count take 8 bytes, so three chunks need 20 bytes as stco and 32 as
  // co64.
  return 8 + OffsetWidth() * chunk_offsets_.size();
}

bool AtomSTCO::CheckNumberOfChunks(uint32_t n) const {
  // The product is 64-bit and cannot wrap for a 32-bit n. A 24-byte stco payload passes for 4
  // offsets (8 + 16) and fails for 5.
  return data_size() >= 8 + OffsetWidth() * n;
}

void AtomSTCO::AdjustChunkOffsets(int64_t delta) {
  if (relocated_.empty()) {
    offset_delta_ += delta;
  } else {
    // Unsigned addition wraps, so a negative delta subtracts: 1000 with a delta of -200 becomes
    // 800.
    for (uint64_t& offset : relocated_) offset += static_cast<uint64_t>(delta);
  }
  ReviewAtomType();
  Update();
}

void AtomSTCO::RelocateChunkOffsets(const std::function<uint64_t(uint64_t)>& relocate) {
  relocated_.clear();
  relocated_.reserve(chunk_offsets_.size());
  for (uint64_t offset : chunk_offsets_) relocated_.push_back(relocate(offset));
  offset_delta_ = 0;
  ReviewAtomType();
  Update();
}

void AtomSTCO::ReviewAtomType() {
  // Only 32-bit tables switch; their offsets stay far from the 64-bit limits.
  if (atom_type() != kType32) return;
  // A largest offset of 4294967000 with a shift of 1000 gives 4294968000, past 2^32 (4294967296),
  // so the table switches.
  int64_t largest = static_cast<int64_t>(max_chunk_offset_) + offset_delta_;
  if (!relocated_.empty()) {
    largest = static_cast<int64_t>(*std::max_element(relocated_.begin(), relocated_.end()));
  }
  if (largest >= (int64_t{1} << 32)) {
    set_atom_type(kType64);
    Update();
  }
}

FormatStatus AtomSTCO::WriteDataWithoutChildren(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(chunk_offsets_.size())));
  const bool narrow = atom_type() == kType32;
  for (size_t i = 0; i < chunk_offsets_.size(); ++i) {
    const uint64_t shifted = relocated_.empty()
                                 ? chunk_offsets_[i] + static_cast<uint64_t>(offset_delta_)
                                 : relocated_[i];
    if (narrow) {
      DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(shifted)));
    } else {
      DIOPTRA_RETURN_IF_ERROR(writer->PutUInt64(shifted));
    }
  }
  return FormatOk();
}

FormatStatus AtomSTCO::ReadDataWithoutChildren(BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  uint32_t count = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&count));
  // Checked before the reserve below, so a count the payload cannot hold never sizes an
  // allocation.
  if (!CheckNumberOfChunks(count)) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Number of chunks is not consistent with atom size (%u) "
                                     "reading STCO atom",
                                     count));
  }
  chunk_offsets_.clear();
  relocated_.clear();
  chunk_offsets_.reserve(count);
  const bool narrow = atom_type() == kType32;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset = 0;
    if (narrow) {
      uint32_t value = 0;
      DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&value));
      offset = value;
    } else {
      DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt64(&offset));
    }
    chunk_offsets_.push_back(offset);
  }
  if (!chunk_offsets_.empty()) {
    max_chunk_offset_ = *std::max_element(chunk_offsets_.begin(), chunk_offsets_.end());
  }
  return FormatOk();
}

DIOPTRA_REGISTER_ATOM(AtomSTCO, AtomSTCO::kType32);
DIOPTRA_REGISTER_ATOM(AtomSTCO, AtomSTCO::kType64);

}  // namespace dioptra
