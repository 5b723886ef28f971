// The sample description ("stsd"): an entry count, then the sample entries as
// children.
//
// A description read from a file writes back the count it read, whatever its
// children: muxers write counts their entries do not bear out (ffmpeg writes
// one entry with no body for a data track whose codec it does not know), and
// readers take that box as it was written but refuse others, such as a count
// of 0. A description built here writes the number of its children.
#ifndef ATOMS_ATOM_STSD_H_
#define ATOMS_ATOM_STSD_H_

#include <cstdint>
#include <string>

#include "absl/types/optional.h"
#include "atoms/atom.h"

namespace dioptra {

class AtomSTSD : public FullAtom {
 public:
  static constexpr char kType[] = "stsd";

  AtomSTSD();
  AtomSTSD(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 8; }

  // The count written: the one read, else the number of children.
  uint32_t entry_count() const;

 private:
  absl::optional<uint32_t> read_entry_count_;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_STSD_H_
