/*
 * Finds a track's handler type, sample table and first visual sample entry by walking down from
 * the track box through its nested children. Each accessor repeats the whole walk before it
 * returns, so a caller that has changed the tree should ask again instead of keeping an earlier
 * pointer.
 */
#include "atoms/atom_trak.h"

#include "atoms/atom_hdlr.h"
#include "atoms/atom_mdia.h"
#include "atoms/atom_minf.h"
#include "atoms/atom_registry.h"
#include "atoms/atom_stbl.h"
#include "atoms/atom_stsd.h"
#include "atoms/visual_sample_entry.h"
#include "glog/logging.h"

namespace dioptra {

AtomTRAK::AtomTRAK() : Atom(0, 0, kType) { Update(); }

AtomTRAK::AtomTRAK(uint64_t header_size, uint64_t data_size, const std::string& type)
    : Atom(header_size, data_size, type) {}

uint32_t AtomTRAK::track_type() {
  FindNamedChildren();
  return track_type_;
}

VisualSampleEntry* AtomTRAK::visual_sample_entry() {
  FindNamedChildren();
  return visual_sample_entry_;
}

AtomSTBL* AtomTRAK::atom_stbl() {
  FindNamedChildren();
  return atom_stbl_;
}

// What was found before a missing box stays set: without a media-information box, track_type()
// still gives the handler's type while the other two accessors give null.
void AtomTRAK::FindNamedChildren() {
  // Look-ups start afresh so that no cache outlives a box removed from the
  // tree.
  track_type_ = 0;
  visual_sample_entry_ = nullptr;
  atom_stbl_ = nullptr;
  AtomMDIA* mdia = FindChild<AtomMDIA>(*this);
  if (mdia == nullptr) {
    LOG(ERROR) << "Atom TRAK does not contain a MDIA child";
    return;
  }
  // A missing handler box is not logged; the type just stays 0 and the walk goes on.
  if (AtomHDLR* hdlr = FindChild<AtomHDLR>(*mdia)) track_type_ = hdlr->GetTrackMediaType();
  AtomMINF* minf = FindChild<AtomMINF>(*mdia);
  if (minf == nullptr) {
    LOG(ERROR) << "Atom MDIA does not contain a MINF child";
    return;
  }
  atom_stbl_ = FindChild<AtomSTBL>(*minf);
  if (atom_stbl_ == nullptr) {
    LOG(ERROR) << "Atom MINF does not contain a STBL child";
    return;
  }
  // A missing sample description, or one without a visual entry, is not logged either and leaves
  // the pointer null.
  if (AtomSTSD* stsd = FindChild<AtomSTSD>(*atom_stbl_)) {
    visual_sample_entry_ = FindChild<VisualSampleEntry>(*stsd);
  }
}

DIOPTRA_REGISTER_ATOM(AtomTRAK, AtomTRAK::kType);

}  // namespace dioptra
