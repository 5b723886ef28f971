/*
 * Builds an mdia container, sized at once as an empty 8-byte box, and registers its type code.
 */
#include "atoms/atom_mdia.h"

#include "atoms/atom_registry.h"

namespace dioptra {

AtomMDIA::AtomMDIA() : Atom(0, 0, kType) { Update(); }

AtomMDIA::AtomMDIA(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

DIOPTRA_REGISTER_ATOM(AtomMDIA, AtomMDIA::kType);

}  // namespace dioptra
