// The movie box ("moov"): the movie header, the tracks and the other movie
// children. It has no payload of its own.
//
//   dioptra::AtomTRAK* video = moov->GetFirstVideoTrack();
#ifndef ATOMS_ATOM_MOOV_H_
#define ATOMS_ATOM_MOOV_H_

#include <cstdint>
#include <string>
#include <vector>

#include "atoms/atom.h"

namespace dioptra {

class AtomTRAK;

class AtomMOOV : public Atom {
 public:
  static constexpr char kType[] = "moov";

  AtomMOOV();
  AtomMOOV(uint64_t header_size, uint64_t data_size, const std::string& type);

  // The direct "trak" children, in order.
  std::vector<AtomTRAK*> tracks() const;
  // The first track with a "vide" handler, or null.
  AtomTRAK* GetFirstVideoTrack() const;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_MOOV_H_
