/*
 * Reads and writes a five-byte payload, version and flags and then one mode byte, and registers
 * the record at load time.
 */
#include "atoms/atom_st3d.h"

#include "atoms/atom_registry.h"

namespace dioptra {

AtomST3D::AtomST3D() : FullAtom(0, 0, kType) { Update(); }

AtomST3D::AtomST3D(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

FormatStatus AtomST3D::WriteDataWithoutChildren(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  return writer->PutUInt8(static_cast<uint8_t>(stereo_mode & 0xff));
}

FormatStatus AtomST3D::ReadDataWithoutChildren(BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  uint8_t mode = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt8(&mode));
  // The byte is cast unchecked, so a value above 2 is kept and written back unchanged.
  stereo_mode = static_cast<StereoMode>(mode);
  return FormatOk();
}

DIOPTRA_REGISTER_ATOM(AtomST3D, AtomST3D::kType);

}  // namespace dioptra
