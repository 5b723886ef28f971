/*
 * Finds tracks among the movie box's direct children, searching them in file order for the first
 * video track.
 */
#include "atoms/atom_moov.h"

#include "atoms/atom_hdlr.h"
#include "atoms/atom_registry.h"
#include "atoms/atom_trak.h"

namespace dioptra {

AtomMOOV::AtomMOOV() : Atom(0, 0, kType) { Update(); }

AtomMOOV::AtomMOOV(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

std::vector<AtomTRAK*> AtomMOOV::tracks() const {
  std::vector<AtomTRAK*> out;
  // Collected anew on each call, so added or deleted tracks show up; the box still owns them.
  FindChildren<AtomTRAK>(*this, &out);
  return out;
}

AtomTRAK* AtomMOOV::GetFirstVideoTrack() const {
  for (AtomTRAK* track : tracks()) {
    if (track->track_type() == AtomHDLR::kVisualMediaType) return track;
  }
  return nullptr;
}

DIOPTRA_REGISTER_ATOM(AtomMOOV, AtomMOOV::kType);

}  // namespace dioptra
