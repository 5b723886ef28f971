/*
 * Writes a track header field by field and parses it back in the same fixed order. The version
 * decides whether creation time, modification time and duration take 32 or 64 bits, so the size,
 * the writer and the reader all go by wide() and have to change together. Reserved words are kept
 * as read and go out again unchanged.
 */
#include "atoms/atom_tkhd.h"

#include "atoms/atom_registry.h"

namespace dioptra {
namespace {

// The narrow form keeps only the low 32 bits, so a value above 4294967295 needs version 1.
FormatStatus PutTime(BinaryWriter* writer, bool wide, uint64_t value) {
  if (wide) return writer->PutUInt64(value);
  return writer->PutUInt32(static_cast<uint32_t>(value));
}

FormatStatus ReadTime(BinaryReader* reader, bool wide, uint64_t* value) {
  if (wide) return reader->ReadUInt64(value);
  uint32_t narrow = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&narrow));
  *value = narrow;
  return FormatOk();
}

}  // namespace

AtomTKHD::AtomTKHD() : FullAtom(0, 0, kType) { Update(); }

AtomTKHD::AtomTKHD(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

// The narrow layout is 4 bytes of version and flags, 12 for the two times and the duration, 8 for
// track_id and reserved1_, 8 for reserved2_, 8 for the four 16-bit fields, 36 for the matrix and 8
// for the size: 84. Version 1 adds 4 to each of three fields, which makes 96.
uint64_t AtomTKHD::GetDataSizeWithoutChildren() const { return wide() ? 96 : 84; }

FormatStatus AtomTKHD::WriteDataWithoutChildren(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  DIOPTRA_RETURN_IF_ERROR(PutTime(writer, wide(), creation_time));
  DIOPTRA_RETURN_IF_ERROR(PutTime(writer, wide(), modification_time));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(track_id));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(reserved1_));
  DIOPTRA_RETURN_IF_ERROR(PutTime(writer, wide(), duration));
  for (uint32_t word : reserved2_) DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(word));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(layer));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(alternate_group));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(volume));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(reserved3_));
  for (uint32_t word : matrix) DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(word));
  // Whole pixels fill the upper half of a 16.16 word, so 320 is written as 20971520; the value has
  // to stay below 65536 to fit.
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(width << 16));
  return writer->PutUInt32(height << 16);
}

FormatStatus AtomTKHD::ReadDataWithoutChildren(BinaryReader* reader) {
  // Has to come first, since wide() depends on the version when the times are read.
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  DIOPTRA_RETURN_IF_ERROR(ReadTime(reader, wide(), &creation_time));
  DIOPTRA_RETURN_IF_ERROR(ReadTime(reader, wide(), &modification_time));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&track_id));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&reserved1_));
  DIOPTRA_RETURN_IF_ERROR(ReadTime(reader, wide(), &duration));
  for (uint32_t& word : reserved2_) DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&word));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&layer));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&alternate_group));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&volume));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&reserved3_));
  for (uint32_t& word : matrix) DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&word));
  uint32_t fixed = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&fixed));
  width = fixed >> 16;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&fixed));
  height = fixed >> 16;
  return FormatOk();
}

DIOPTRA_REGISTER_ATOM(AtomTKHD, AtomTKHD::kType);

}  // namespace dioptra
