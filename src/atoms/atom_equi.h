// The equirectangular projection box ("equi"): the fractions of the frame
// cut away at each edge, stored as unsigned 0.32 fixed-point numbers.
//
//   auto equi = std::make_unique<vr_pelton::AtomEQUI>();
//   equi->bounds_left = equi->bounds_right = 0.25;  // 180 of 360 degrees
#ifndef ATOMS_ATOM_EQUI_H_
#define ATOMS_ATOM_EQUI_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace vr_pelton {

class AtomEQUI : public dioptra::FullAtom {
 public:
  static constexpr char kType[] = "equi";

  AtomEQUI();
  AtomEQUI(uint64_t header_size, uint64_t data_size, const std::string& type);

  dioptra::FormatStatus WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const override;
  dioptra::FormatStatus ReadDataWithoutChildren(dioptra::BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 20; }

  // The 0.32 word of a bound: 0 above 1.0 (and for non-numbers or negative
  // values), else round(b * 2^32) capped at 2^32 - 1.
  static uint32_t EncodeBound(double bound);

  double bounds_top = 0;
  double bounds_bottom = 0;
  double bounds_left = 0;
  double bounds_right = 0;
};

}  // namespace vr_pelton

#endif  // ATOMS_ATOM_EQUI_H_
