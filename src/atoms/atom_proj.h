// The projection box ("proj") of sv3d: a projection header (prhd) and one
// projection (equi or mshp), as children.
#ifndef ATOMS_ATOM_PROJ_H_
#define ATOMS_ATOM_PROJ_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace vr_pelton {

class AtomPROJ : public dioptra::Atom {
 public:
  static constexpr char kType[] = "proj";

  AtomPROJ();
  AtomPROJ(uint64_t header_size, uint64_t data_size, const std::string& type);
};

}  // namespace vr_pelton

#endif  // ATOMS_ATOM_PROJ_H_
