// The track box ("trak"): track header, edits, media and user-type boxes, as
// children. The accessors find the track's handler type, sample table and
// first visual sample entry, refreshing their cached look-ups on every call.
//
//   if (trak->track_type() == AtomHDLR::kVisualMediaType) {
//     VisualSampleEntry* entry = trak->visual_sample_entry();
//   }
#ifndef ATOMS_ATOM_TRAK_H_
#define ATOMS_ATOM_TRAK_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomSTBL;
class VisualSampleEntry;

class AtomTRAK : public Atom {
 public:
  static constexpr char kType[] = "trak";

  AtomTRAK();
  AtomTRAK(uint64_t header_size, uint64_t data_size, const std::string& type);

  // The handler's media type number (AtomHDLR::GetTrackMediaType), 0 until
  // found.
  uint32_t track_type();
  // The first visual sample entry of the sample description, or null.
  VisualSampleEntry* visual_sample_entry();
  // The sample table box, or null.
  AtomSTBL* atom_stbl();

  // Refreshes the three cached look-ups from the children; logs an error
  // when the media, media-information or sample-table box is missing.
  void FindNamedChildren();

 private:
  uint32_t track_type_ = 0;
  VisualSampleEntry* visual_sample_entry_ = nullptr;
  AtomSTBL* atom_stbl_ = nullptr;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_TRAK_H_
