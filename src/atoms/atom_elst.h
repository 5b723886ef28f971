// The edit list ("elst"): segments of the media timeline mapped onto the
// movie timeline. Version 1 holds 64-bit durations and media times.
#ifndef ATOMS_ATOM_ELST_H_
#define ATOMS_ATOM_ELST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "atoms/atom.h"

namespace dioptra {

class AtomELST : public FullAtom {
 public:
  static constexpr char kType[] = "elst";

  struct Entry {
    uint64_t segment_duration = 0;
    // Negative marks an empty edit.
    int64_t media_time = 0;
    int16_t media_rate_integer = 0;
    int16_t media_rate_fraction = 0;
  };

  // An empty version-0 list.
  AtomELST();
  AtomELST(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override;

  // Appends an entry, raising the version to 1 when it needs 64 bits.
  void AddEntry(const Entry& entry);
  // 20 bytes in version 1, else 12.
  uint64_t EntrySize() const { return version() == 1 ? 20 : 12; }
  // True when the data size holds n entries; logs a warning otherwise.
  bool CheckNumEntries(uint32_t n) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_ELST_H_
