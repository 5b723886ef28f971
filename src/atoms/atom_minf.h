// The media information box ("minf"): media headers, data information and the sample table, as children.
#ifndef ATOMS_ATOM_MINF_H_
#define ATOMS_ATOM_MINF_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomMINF : public Atom {
 public:
  static constexpr char kType[] = "minf";

  AtomMINF();
  AtomMINF(uint64_t header_size, uint64_t data_size, const std::string& type);
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_MINF_H_
