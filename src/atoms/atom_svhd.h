// The spherical video header ("svhd"): the name of the tool that wrote the
// spherical metadata, NUL-terminated.
#ifndef ATOMS_ATOM_SVHD_H_
#define ATOMS_ATOM_SVHD_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace vr_pelton {

class AtomSVHD : public dioptra::FullAtom {
 public:
  static constexpr char kType[] = "svhd";

  // An empty source: a 13-byte box.
  AtomSVHD();
  AtomSVHD(uint64_t header_size, uint64_t data_size, const std::string& type);

  dioptra::FormatStatus WriteDataWithoutChildren(dioptra::BinaryWriter* writer) const override;
  dioptra::FormatStatus ReadDataWithoutChildren(dioptra::BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 5 + metadata_source_.size(); }

  const std::string& metadata_source() const { return metadata_source_; }
  void set_metadata_source(const std::string& source);

 private:
  std::string metadata_source_;
};

}  // namespace vr_pelton

#endif  // ATOMS_ATOM_SVHD_H_
