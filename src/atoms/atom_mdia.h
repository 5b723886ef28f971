// The media box ("mdia"): media header, handler and media information, as children.
#ifndef ATOMS_ATOM_MDIA_H_
#define ATOMS_ATOM_MDIA_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomMDIA : public Atom {
 public:
  static constexpr char kType[] = "mdia";

  AtomMDIA();
  AtomMDIA(uint64_t header_size, uint64_t data_size, const std::string& type);
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_MDIA_H_
