#include "atoms/atom_mshp.h"

#include "atoms/atom_registry.h"

namespace vr_pelton {

using dioptra::FormatStatus;

namespace {
// Size, FourCC, version and flags of the encoder's own box header.
constexpr size_t kEncoderHeader = 12;
}  // namespace

AtomMSHP::AtomMSHP(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

std::unique_ptr<AtomMSHP> AtomMSHP::FromEncodedBox(const std::vector<uint8_t>& encoded_box) {
  if (encoded_box.size() < kEncoderHeader) return nullptr;
  auto box = std::make_unique<AtomMSHP>(0, 0, kType);
  box->payload_.assign(encoded_box.begin() + kEncoderHeader, encoded_box.end());
  box->Update();
  return box;
}

FormatStatus AtomMSHP::WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  return writer->PutString(payload_);
}

FormatStatus AtomMSHP::ReadDataWithoutChildren(dioptra::BinaryReader* reader) {
  if (data_size() <= 4) {
    return FormatStatus(dioptra::FORMAT_FILE_FORMAT_ERROR,
                        "Invalid payload size in during read of MSHP atom");
  }
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  return reader->ReadString(&payload_, data_size() - 4);
}

DIOPTRA_REGISTER_ATOM(AtomMSHP, AtomMSHP::kType);

}  // namespace vr_pelton
