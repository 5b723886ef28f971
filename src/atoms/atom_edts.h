// The edit box ("edts"), holding the edit list.
#ifndef ATOMS_ATOM_EDTS_H_
#define ATOMS_ATOM_EDTS_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomEDTS : public Atom {
 public:
  static constexpr char kType[] = "edts";

  AtomEDTS();
  AtomEDTS(uint64_t header_size, uint64_t data_size, const std::string& type);
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_EDTS_H_
