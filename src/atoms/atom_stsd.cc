/*
 * Handles the entry count that precedes the sample entries; the entries themselves are child
 * boxes, which neither method here touches.
 */
#include "atoms/atom_stsd.h"

#include "atoms/atom_registry.h"

namespace dioptra {

AtomSTSD::AtomSTSD() : FullAtom(0, 0, kType) { Update(); }

AtomSTSD::AtomSTSD(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

uint32_t AtomSTSD::entry_count() const {
  return read_entry_count_.has_value() ? *read_entry_count_
                                       : static_cast<uint32_t>(num_children());
}

FormatStatus AtomSTSD::WriteDataWithoutChildren(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  return writer->PutUInt32(entry_count());
}

FormatStatus AtomSTSD::ReadDataWithoutChildren(BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  uint32_t count = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&count));
  // Once set, this outranks the number of children. A count of 0 read from a file stays distinct
  // from no count read, and is written as 0.
  read_entry_count_ = count;
  return FormatOk();
}

DIOPTRA_REGISTER_ATOM(AtomSTSD, AtomSTSD::kType);

}  // namespace dioptra
