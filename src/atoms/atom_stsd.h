// The sample description ("stsd"): an entry count, then the sample entries as
// children. Writing emits the number of children as the count.
#ifndef ATOMS_ATOM_STSD_H_
#define ATOMS_ATOM_STSD_H_

#include <cstdint>
#include <string>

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
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_STSD_H_
