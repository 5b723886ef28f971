/*
 * Reads and writes the fixed 78-byte head of a video track's sample entry, and registers one class
 * for the many four-character codes that share this layout. The read and write methods go through
 * the same fields in the same order, so a change to one needs the same change in the other. Child
 * atoms are left out of both. Each step returns early on error, so a failed read can leave the
 * fields partly filled.
 */
#include "atoms/visual_sample_entry.h"

#include "atoms/atom_registry.h"

namespace dioptra {

// The bound must match the list: a missing name would leave a null pointer, which the registration
// loop would pass on.
const char* const VisualSampleEntry::kTypes[39] = {
    "AVDJ", "AVdh", "AVdn", "CFHD", "DIVX", "WMV1", "WMV2", "WMV3", "XVID", "ai12",
    "ai13", "ai15", "ai16", "ai1p", "ai1q", "ai52", "ai53", "ai55", "ai56", "ai5q",
    "ap4h", "ap4x", "apch", "apcn", "apco", "apcs", "av01", "avc1", "dmb1", "h263",
    "hev1", "hvc1", "jpeg", "mjp2", "mjpa", "mjpb", "mp4v", "s263", "vp09"};

VisualSampleEntry::VisualSampleEntry(const std::string& type) : Atom(0, 0, type) { Update(); }

VisualSampleEntry::VisualSampleEntry(uint64_t header_size, uint64_t data_size,
                                     const std::string& type)
    : Atom(header_size, data_size, type) {}

FormatStatus VisualSampleEntry::WriteDataWithoutChildren(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(reserved1_));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(reserved2_));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(data_reference_index));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(version));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(revision_level));
  // The fixed-width text fields always take their exact width on disk.
  std::string fixed_vendor = vendor;
  // Works on a copy, as the method is const: "ab" gains two zero bytes, a longer text is cut to
  // four. Any other width would shift the fields after it.
  fixed_vendor.resize(4, '\0');
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(fixed_vendor));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(temporal_quality));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(spatial_quality));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(width));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(height));
  // Stored as 16.16 fixed point: 72 becomes 0x00480000.
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(horizontal_resolution << 16));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(vertical_resolution << 16));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(data_size_field_));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(frame_count));
  // Written as stored, not derived from compressor_name, so code that changes the name sets both.
  // With the 31 bytes of text it fills 32.
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt8(compressor_name_length));
  std::string fixed_name = compressor_name;
  fixed_name.resize(31, '\0');
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(fixed_name));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(depth));
  return writer->PutUInt16(color_table_id);
}

FormatStatus VisualSampleEntry::ReadDataWithoutChildren(BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&reserved1_));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&reserved2_));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&data_reference_index));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&version));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&revision_level));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&vendor, 4));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&temporal_quality));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&spatial_quality));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&width));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&height));
  uint32_t fixed = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&fixed));
  // Keeps the whole part only: 72.5 (0x00488000) reads as 72 and is written back as 0x00480000.
  horizontal_resolution = fixed >> 16;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&fixed));
  vertical_resolution = fixed >> 16;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&data_size_field_));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&frame_count));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt8(&compressor_name_length));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&compressor_name, 31));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&depth));
  return reader->ReadUInt16(&color_table_id);
}

namespace {

// Exists for its initializer, which runs during static initialization. kTypes holds only
// constants, so it is ready by then.
const bool registered = [] {
  for (const char* type : VisualSampleEntry::kTypes) {
    AtomRegistry::RegisterAtom<VisualSampleEntry>(type);
  }
  return true;
}();

}  // namespace

}  // namespace dioptra
