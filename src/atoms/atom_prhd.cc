/*
 * Reads and writes the prhd payload as version and flags followed by yaw, pitch and roll, and
 * registers the type so that CreateAtom builds this record for it.
 */
#include "atoms/atom_prhd.h"

#include "atoms/atom_registry.h"

namespace vr_pelton {

using dioptra::FormatStatus;

// A new box starts with sizes of 0, and Update() works them out: 16 data bytes, 24 with the
// header.
AtomPRHD::AtomPRHD() : FullAtom(0, 0, kType) { Update(); }

AtomPRHD::AtomPRHD(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

FormatStatus AtomPRHD::WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(yaw));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(pitch));
  return writer->PutUInt32(roll);
}

FormatStatus AtomPRHD::ReadDataWithoutChildren(dioptra::BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&yaw));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&pitch));
  return reader->ReadUInt32(&roll);
}

DIOPTRA_REGISTER_ATOM(AtomPRHD, AtomPRHD::kType);

}  // namespace vr_pelton
