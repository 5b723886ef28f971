/*
 * Reads and writes the metadata source as a string that fills the payload between the version and
 * flags and a final zero byte.
 */
#include "atoms/atom_svhd.h"

#include "atoms/atom_registry.h"

namespace vr_pelton {

using dioptra::FormatStatus;

AtomSVHD::AtomSVHD() : FullAtom(0, 0, kType) { Update(); }

AtomSVHD::AtomSVHD(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

void AtomSVHD::set_metadata_source(const std::string& source) {
  metadata_source_ = source;
  Update();
}

FormatStatus AtomSVHD::WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(metadata_source_));
  return writer->PutUInt8(0);
}

FormatStatus AtomSVHD::ReadDataWithoutChildren(dioptra::BinaryReader* reader) {
  // Five bytes are the version and flags plus the terminator. The check keeps the unsigned
  // subtraction below from wrapping; a 12-byte payload leaves 7 bytes for the string.
  if (data_size() < 5) {
    return FormatStatus(dioptra::FORMAT_FILE_FORMAT_ERROR,
                        "Invalid payload size reading SVHD atom");
  }
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&metadata_source_, data_size() - 5));
  uint8_t terminator = 0;
  return reader->ReadUInt8(&terminator);
}

DIOPTRA_REGISTER_ATOM(AtomSVHD, AtomSVHD::kType);

}  // namespace vr_pelton
