// The mesh projection box ("mshp"): the CRC, the encoding ("raw " or "dfl8")
// and the encoded projection meshes, kept as one opaque payload. The mesh
// codec produces and reads the payload; this record only carries it.
//
//   auto mshp = std::make_unique<vr_pelton::AtomMSHP>(left_mesh, right_mesh);
//   if (!mshp->encode_status().ok()) ...;  // meshes the codec refused
#ifndef ATOMS_ATOM_MSHP_H_
#define ATOMS_ATOM_MSHP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "atoms/atom.h"
#include "util/task/status.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace vr_pelton {

class AtomMSHP : public dioptra::FullAtom {
 public:
  static constexpr char kType[] = "mshp";

  // The box of a monoscopic video: one mesh, stored without compression.
  explicit AtomMSHP(const tessaly::Mesh& mesh);
  // The box of a stereoscopic video: the left eye's mesh, then the right
  // eye's, DEFLATEd when that is smaller.
  AtomMSHP(const tessaly::Mesh& left, const tessaly::Mesh& right);
  AtomMSHP(uint64_t header_size, uint64_t data_size, const std::string& type);

  // Writing fails with code 1 when the meshes could not be encoded.
  dioptra::FormatStatus WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const override;
  dioptra::FormatStatus ReadDataWithoutChildren(dioptra::BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 4 + payload_.size(); }

  const std::string& payload() const { return payload_; }
  // Why the mesh codec refused the meshes; OK for boxes read from a file.
  const util::Status& encode_status() const { return encode_status_; }

 private:
  void SetEncodedBox(const std::vector<uint8_t>* encoded_box, const util::Status& status);

  std::string payload_;
  util::Status encode_status_;
};

}  // namespace vr_pelton

#endif  // ATOMS_ATOM_MSHP_H_
