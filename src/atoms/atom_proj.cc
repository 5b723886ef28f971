/*
 * Registers the proj box, which has no fields of its own and holds just its child boxes.
 */
#include "atoms/atom_proj.h"

#include "atoms/atom_registry.h"

namespace vr_pelton {

AtomPROJ::AtomPROJ() : Atom(0, 0, kType) { Update(); }

AtomPROJ::AtomPROJ(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

DIOPTRA_REGISTER_ATOM(AtomPROJ, AtomPROJ::kType);

}  // namespace vr_pelton
