/*
 * Converts the four edge bounds between doubles and 32-bit fractions, always in the order top,
 * bottom, left, right. Each word read is divided by 2^32, which a double holds exactly, so writing
 * it again gives the same word.
 */
#include "atoms/atom_equi.h"

#include <cmath>

#include "atoms/atom_registry.h"

namespace vr_pelton {

using dioptra::FormatStatus;

namespace {
constexpr double kTwoTo32 = 4294967296.0;
}  // namespace

AtomEQUI::AtomEQUI() : FullAtom(0, 0, kType) { Update(); }

AtomEQUI::AtomEQUI(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

uint32_t AtomEQUI::EncodeBound(double bound) {
  // Negative and non-numeric bounds mean nothing is cut away.
  if (!(bound > 0.0) || bound > 1.0) return 0;
  // A bound of 0.25 becomes 1073741824.
  const double scaled = std::round(bound * kTwoTo32);
  // 1.0 scales to 2^32, one more than the word can hold, so it is stored as 4294967295 and reads
  // back slightly below 1.0.
  if (scaled >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(scaled);
}

FormatStatus AtomEQUI::WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  for (double bound : {bounds_top, bounds_bottom, bounds_left, bounds_right}) {
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(EncodeBound(bound)));
  }
  return dioptra::FormatOk();
}

FormatStatus AtomEQUI::ReadDataWithoutChildren(dioptra::BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  for (double* bound : {&bounds_top, &bounds_bottom, &bounds_left, &bounds_right}) {
    uint32_t word = 0;
    DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&word));
    *bound = word / kTwoTo32;
  }
  return dioptra::FormatOk();
}

DIOPTRA_REGISTER_ATOM(AtomEQUI, AtomEQUI::kType);

}  // namespace vr_pelton
