/*
 * Builds a minf container, sized at once as an empty 8-byte box, and registers its type code.
 */
#include "atoms/atom_minf.h"

#include "atoms/atom_registry.h"

namespace dioptra {

AtomMINF::AtomMINF() : Atom(0, 0, kType) { Update(); }

AtomMINF::AtomMINF(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

DIOPTRA_REGISTER_ATOM(AtomMINF, AtomMINF::kType);

}  // namespace dioptra
