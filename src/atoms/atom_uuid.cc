/*
 * Writes and reads a box made of a 16-byte type followed by opaque bytes, whose length is not
 * stored but follows from the box's data size.
 */
#include "atoms/atom_uuid.h"

#include "absl/strings/str_cat.h"
#include "atoms/atom_registry.h"

namespace dioptra {

AtomUUID::AtomUUID() : Atom(0, 0, kType) { Update(); }

AtomUUID::AtomUUID(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

FormatStatus AtomUUID::WriteDataWithoutChildren(BinaryWriter* writer) const {
  // Checked before the first write, because a type of another length would move the point where
  // the reader splits off the payload.
  if (user_type.size() != static_cast<size_t>(kUserTypeSize)) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        absl::StrCat("UUID must be ", "16", " bytes in UUID atom, but was: ",
                                     user_type.size()));
  }
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(user_type));
  return writer->PutString(payload);
}

FormatStatus AtomUUID::ReadDataWithoutChildren(BinaryReader* reader) {
  // Keeps the unsigned subtraction below from wrapping. A data size of 16 gives an empty payload,
  // one of 20 a payload of 4 bytes.
  if (data_size() < static_cast<uint64_t>(kUserTypeSize)) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "UUID atom too small for its user type");
  }
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&user_type, kUserTypeSize));
  return reader->ReadString(&payload, data_size() - kUserTypeSize);
}

DIOPTRA_REGISTER_ATOM(AtomUUID, AtomUUID::kType);

}  // namespace dioptra
