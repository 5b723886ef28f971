/*
 * Carries encoded projection meshes as an opaque payload. The mesh constructors run the encoder
 * and pass its result to SetEncodedBox, which keeps either the payload or the error. A constructor
 * returns no status, so a failure waits in encode_status_ until the caller asks or the box is
 * written.
 */
#include "atoms/atom_mshp.h"

#include "absl/strings/str_cat.h"
#include "atoms/atom_registry.h"
#include "vr/tessaly/projection_codec/projection_encoder.h"

namespace vr_pelton {

using dioptra::FormatStatus;

namespace {
// Size, FourCC, version and flags of the encoder's own box header.
constexpr size_t kEncoderHeader = 12;
}  // namespace

AtomMSHP::AtomMSHP(const tessaly::Mesh& mesh) : FullAtom(0, 0, kType) {
  auto box = tessaly::ProjectionEncoder::EncodeSingleMeshProto(
      mesh, tessaly::ProjectionEncoder::kRaw);
  // The value is touched only on success; otherwise a null pointer travels with the error.
  SetEncodedBox(box.ok() ? box.value().get() : nullptr, box.status());
}

AtomMSHP::AtomMSHP(const tessaly::Mesh& left, const tessaly::Mesh& right)
    : FullAtom(0, 0, kType) {
  auto box = tessaly::ProjectionEncoder::EncodeMultiMeshProto({{&left}, {&right}},
                                                              tessaly::ProjectionEncoder::kDeflate);
  SetEncodedBox(box.ok() ? box.value().get() : nullptr, box.status());
}

AtomMSHP::AtomMSHP(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

void AtomMSHP::SetEncodedBox(const std::vector<uint8_t>* encoded_box,
                             const util::Status& status) {
  encode_status_ = status;
  if (status.ok() && (encoded_box == nullptr || encoded_box->size() < kEncoderHeader)) {
    encode_status_ = util::InternalError("The mesh encoder returned no projection box");
  }
  // Drops the encoder's header because this class writes its own: a 112-byte encoded box leaves
  // 100 payload bytes, plus 4 for version and flags. The bytes are copied, so the encoder's buffer
  // may go afterwards.
  if (encode_status_.ok()) payload_.assign(encoded_box->begin() + kEncoderHeader, encoded_box->end());
  Update();
}

FormatStatus AtomMSHP::WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const {
  if (!encode_status_.ok()) {
    return FormatStatus(dioptra::FORMAT_UNEXPECTED_ERROR,
                        absl::StrCat("Unable to create projection atom: ",
                                     encode_status_.message()));
  }
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  return writer->PutString(payload_);
}

FormatStatus AtomMSHP::ReadDataWithoutChildren(dioptra::BinaryReader* reader) {
  // Requires at least one payload byte, which also keeps the unsigned subtraction below from
  // wrapping.
  if (data_size() <= 4) {
    return FormatStatus(dioptra::FORMAT_FILE_FORMAT_ERROR,
                        "Invalid payload size in during read of MSHP atom");
  }
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  return reader->ReadString(&payload_, data_size() - 4);
}

DIOPTRA_REGISTER_ATOM(AtomMSHP, AtomMSHP::kType);

}  // namespace vr_pelton
