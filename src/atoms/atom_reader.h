// Reading and writing whole boxes with their children.
//
//   dioptra::FileBinaryReader reader(path);
//   dioptra::TopLevelAtoms top;
//   dioptra::ReadTopLevelAtoms(&reader, &top);
//   if (!top.whole()) LOG(WARNING) << "bytes after offset " << top.end << " are no box";
//   dioptra::FileBinaryWriter writer(copy_path);
//   for (const auto& box : top.atoms) DIOPTRA_RETURN_IF_ERROR(WriteAtom(*box, &writer));
//
// Reading checks every size against its parent and the stream, caps nesting,
// and never loads the payload of a box without a record.
#ifndef ATOMS_ATOM_READER_H_
#define ATOMS_ATOM_READER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "atoms/atom.h"
#include "atoms/binary_stream.h"
#include "atoms/format_status.h"

namespace dioptra {

// Boxes nested deeper than this are refused; real files nest about ten deep.
constexpr int kMaxAtomDepth = 64;

// Reads one complete box, with all its children, from the reader's position.
// Null on any failure (the reason is logged); the reader's position is then
// unspecified.
std::unique_ptr<Atom> ReadAtom(BinaryReader* reader);

// Writes the box with its header, own payload, children and terminator at the
// writer's position. Stops at the first failure; what was written stays.
FormatStatus WriteAtom(const Atom& atom, BinaryWriter* writer);

// The top-level boxes of a stream, with where each one lies in it.
struct TopLevelAtoms {
  std::vector<std::unique_ptr<Atom>> atoms;
  // Offset of each box in the stream and the bytes it occupies there (which
  // may differ from its total_size() when a 64-bit header was narrowed).
  std::vector<uint64_t> positions;
  std::vector<uint64_t> stored_sizes;
  // Where the boxes read end: the start of the first box that could not be
  // read, or the end of the stream.
  uint64_t end = 0;
  // The stream's length.
  uint64_t stream_size = 0;

  // Whether the boxes read fill the stream to its end.
  bool whole() const { return end == stream_size; }
};

// Reads boxes from the reader's position to the end of the stream, and stops
// at the first box that cannot be read (a box cut short, bytes a power cut
// left after the last box, padding): the boxes before it are the list, and
// `end` says where they end. Whether the bytes after them matter is for the
// caller to judge.
void ReadTopLevelAtoms(BinaryReader* reader, TopLevelAtoms* out);

// Checks the box at `at` in `stream` (of `stream_size` bytes) before any of
// it is loaded: as far as its kind is a list of boxes (the movie box and
// the containers of its tracks down to their sample tables), each child's
// header is read, a few bytes each, and a child of 8 zero bytes (no size,
// no type), shorter than its header or longer than what is left of its
// parent is refused, naming the box, its claimed size and the stream's
// size. The bytes a sparse file never had written read as zeros, so a box
// claiming gigabytes of them is refused at its first child, without reading
// the rest. A named child of size 0 runs to its parent's end, as lenient
// readers take it. Children whose headers lie past the stream's end (a box
// cut short) are not looked at. The top box's own size is the caller's to
// judge against the stream.
FormatStatus CheckBoxStructure(ByteStream* stream, uint64_t at, uint64_t stream_size);

}  // namespace dioptra

#endif  // ATOMS_ATOM_READER_H_
