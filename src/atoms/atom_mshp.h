// The mesh projection box ("mshp"): the CRC, the encoding ("raw " or "dfl8")
// and the encoded projection meshes, kept as one opaque payload. The mesh
// codec produces and reads the payload; this record only carries it.
#ifndef ATOMS_ATOM_MSHP_H_
#define ATOMS_ATOM_MSHP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "atoms/atom.h"

namespace vr_pelton {

class AtomMSHP : public dioptra::FullAtom {
 public:
  static constexpr char kType[] = "mshp";

  AtomMSHP(uint64_t header_size, uint64_t data_size, const std::string& type);
  // A box carrying the payload of a whole mesh-projection box as the mesh
  // encoder returns it (its 12 bytes of size, type, version and flags are
  // dropped). Null when `encoded_box` is shorter than that header.
  static std::unique_ptr<AtomMSHP> FromEncodedBox(const std::vector<uint8_t>& encoded_box);

  dioptra::FormatStatus WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const override;
  dioptra::FormatStatus ReadDataWithoutChildren(dioptra::BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 4 + payload_.size(); }

  const std::string& payload() const { return payload_; }

 private:
  std::string payload_;
};

}  // namespace vr_pelton

#endif  // ATOMS_ATOM_MSHP_H_
