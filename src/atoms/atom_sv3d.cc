/*
 * Gives the spherical video container its two constructors and registers the record for its type
 * at load time.
 */
#include "atoms/atom_sv3d.h"

#include "atoms/atom_registry.h"

namespace dioptra {

AtomSV3D::AtomSV3D() : Atom(0, 0, kType) { Update(); }

AtomSV3D::AtomSV3D(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

DIOPTRA_REGISTER_ATOM(AtomSV3D, AtomSV3D::kType);

}  // namespace dioptra
