// The projection header ("prhd"): the pose of the projection as three raw
// 32-bit words (yaw, pitch, roll in 16.16 fixed-point degrees).
#ifndef ATOMS_ATOM_PRHD_H_
#define ATOMS_ATOM_PRHD_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace vr_pelton {

class AtomPRHD : public dioptra::FullAtom {
 public:
  static constexpr char kType[] = "prhd";

  AtomPRHD();
  AtomPRHD(uint64_t header_size, uint64_t data_size, const std::string& type);

  dioptra::FormatStatus WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const override;
  dioptra::FormatStatus ReadDataWithoutChildren(dioptra::BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 16; }

  uint32_t yaw = 0;
  uint32_t pitch = 0;
  uint32_t roll = 0;
};

}  // namespace vr_pelton

#endif  // ATOMS_ATOM_PRHD_H_
