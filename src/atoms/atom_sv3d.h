// The spherical video box ("sv3d") of a visual sample entry: a header (svhd) and a projection (proj), as children.
#ifndef ATOMS_ATOM_SV3D_H_
#define ATOMS_ATOM_SV3D_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomSV3D : public Atom {
 public:
  static constexpr char kType[] = "sv3d";

  AtomSV3D();
  AtomSV3D(uint64_t header_size, uint64_t data_size, const std::string& type);
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_SV3D_H_
