// The sample table box ("stbl"): sample description, time and chunk tables, as children.
#ifndef ATOMS_ATOM_STBL_H_
#define ATOMS_ATOM_STBL_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomSTBL : public Atom {
 public:
  static constexpr char kType[] = "stbl";

  AtomSTBL();
  AtomSTBL(uint64_t header_size, uint64_t data_size, const std::string& type);
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_STBL_H_
