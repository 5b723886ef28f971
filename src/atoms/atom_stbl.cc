/*
 * Gives the sample table container its two constructors and registers the record for its type at
 * load time.
 */
#include "atoms/atom_stbl.h"

#include "atoms/atom_registry.h"

namespace dioptra {

AtomSTBL::AtomSTBL() : Atom(0, 0, kType) { Update(); }

AtomSTBL::AtomSTBL(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

DIOPTRA_REGISTER_ATOM(AtomSTBL, AtomSTBL::kType);

}  // namespace dioptra
