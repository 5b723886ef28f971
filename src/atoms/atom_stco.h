// The chunk-offset table ("stco", 32-bit offsets, or "co64"): where each
// chunk of a track's samples starts in the file. When the media data moves,
// AdjustChunkOffsets shifts every offset on writing, switching to 64-bit
// offsets when a shifted offset no longer fits 32 bits.
//
//   stco->AdjustChunkOffsets(new_moov_size);  // sizes of all ancestors follow
#ifndef ATOMS_ATOM_STCO_H_
#define ATOMS_ATOM_STCO_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "atoms/atom.h"

namespace dioptra {

class AtomSTCO : public FullAtom {
 public:
  static constexpr char kType32[] = "stco";
  static constexpr char kType64[] = "co64";

  // An empty "stco".
  AtomSTCO();
  AtomSTCO(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override;

  // Adds `delta` to the shift applied on writing, then switches to "co64"
  // when needed and updates the sizes.
  void AdjustChunkOffsets(int64_t delta);
  // Gives each offset read its own new value (replacing any shift), for
  // media data whose boxes move by different amounts; switches to "co64"
  // when a new value reaches 2^32. Each call starts again from the offsets
  // read.
  void RelocateChunkOffsets(const std::function<uint64_t(uint64_t)>& relocate);
  // Switches to "co64" when the largest offset to be written reaches 2^32.
  // Never switches back.
  void ReviewAtomType();
  // True when the data size holds n offsets of this record's width.
  bool CheckNumberOfChunks(uint32_t n) const;

  const std::vector<uint64_t>& chunk_offsets() const { return chunk_offsets_; }
  int64_t offset_delta() const { return offset_delta_; }
  uint64_t max_chunk_offset() const { return max_chunk_offset_; }

 private:
  uint64_t OffsetWidth() const { return atom_type() == kType32 ? 4 : 8; }

  std::vector<uint64_t> chunk_offsets_;
  int64_t offset_delta_ = 0;
  // When not empty, the offsets written instead of the shifted ones.
  std::vector<uint64_t> relocated_;
  uint64_t max_chunk_offset_ = 0;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_STCO_H_
