// Absolute file offsets inside the boxes of a fragmented MP4 file: the base
// data offsets of the track fragment headers ("tfhd") of a movie fragment
// ("moof") and the fragment positions of the random-access index ("tfra" in
// "mfra"). When a rewrite moves fragments, these must move with them or the
// file no longer plays or seeks.
//
//   std::string moof = ...whole top-level box...;
//   bool changed = false;
//   FormatStatus s = dioptra::RelocateFragmentOffsets(
//       [](uint64_t old) { return old + 100; }, &moof, &changed);
#ifndef ATOMS_FRAGMENT_OFFSETS_H_
#define ATOMS_FRAGMENT_OFFSETS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "atoms/format_status.h"

namespace dioptra {

// Maps an offset of the old file to the same byte's offset in the new one.
using OffsetRelocation = std::function<uint64_t(uint64_t)>;

// Rewrites, in `box` (the bytes of one whole "moof" or "mfra" box, header
// included), every absolute offset through `relocate`. Boxes of other types
// are left alone. Sizes never change: code 2 when a box is malformed or a
// relocated 32-bit index entry no longer fits 32 bits; `box` is then left
// unchanged. *changed says whether any byte changed.
FormatStatus RelocateFragmentOffsets(const OffsetRelocation& relocate, std::string* box,
                                     bool* changed);

}  // namespace dioptra

#endif  // ATOMS_FRAGMENT_OFFSETS_H_
