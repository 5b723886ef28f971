// The box tree of an MP4 or MOV file. Every box ("atom") is a node with a
// four-character type, a header, its own payload and owned children; typed
// records (moov, trak, stco, st3d, ...) derive from Atom and parse their
// payload, every other type is kept as a byte range of its source stream and
// copied when written, never loaded.
//
//   dioptra::FileBinaryReader reader(path);
//   std::unique_ptr<dioptra::Atom> box = dioptra::ReadAtom(&reader);
//   auto* moov = dynamic_cast<dioptra::AtomMOOV*>(box.get());
//   moov->AddChild(std::make_unique<dioptra::AtomTRAK>());  // sizes follow
//
// Sizes are kept current by every mutation: header_size + data_size is the
// number of bytes the box occupies when written, and the header grows to 16
// bytes exactly when the box no longer fits a 32-bit size. A tree belongs to
// one thread at a time.
#ifndef ATOMS_ATOM_H_
#define ATOMS_ATOM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "atoms/binary_stream.h"
#include "atoms/format_status.h"

namespace dioptra {

class Atom {
 public:
  static constexpr int32_t kIndicateSizeIsToEndOfFile = 0;
  static constexpr int32_t kIndicateSizeIs64 = 1;
  static constexpr int32_t kSizeOf32bitSize = 4;
  static constexpr int32_t kSizeOf64bitSize = 12;
  static constexpr int32_t kAtomTypeSize = 4;
  static constexpr int32_t kUserTypeSize = 16;
  static constexpr int32_t kMinSizeofAtomHeader = 8;
  static constexpr int32_t kMaxSizeofAtomHeader = 32;

  // Keeps the sizes as given. A header size of 0 with a non-zero data size
  // is derived from the data size; both 0 stay 0 until the first update.
  Atom(uint64_t header_size, uint64_t data_size, const std::string& type);
  virtual ~Atom();

  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;

  // The node's own payload, between its header and its first child.
  virtual FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const;
  virtual FormatStatus ReadDataWithoutChildren(BinaryReader* reader);
  virtual uint64_t GetDataSizeWithoutChildren() const;

  const std::string& atom_type() const { return type_; }
  uint64_t header_size() const { return header_size_; }
  uint64_t data_size() const { return data_size_; }
  // header_size + data_size.
  uint64_t total_size() const { return header_size_ + data_size_; }

  // 16 when data_size + 8 does not fit in 32 bits, else 8; stored and
  // returned.
  uint64_t ComputeHeaderSize();
  // Recomputes this node's sizes from its payload and children.
  void UpdateSize();
  // UpdateSize on this node and every ancestor.
  void Update();

  int num_children() const { return static_cast<int>(children_.size()); }
  Atom* child(int index) const { return children_[index].get(); }
  const std::vector<std::unique_ptr<Atom>>& children() const { return children_; }
  Atom* parent() const { return parent_; }

  // Appends a child; a null child is ignored.
  void AddChild(std::unique_ptr<Atom> child);
  // Inserts before the child at `index` (the count appends). An index out of
  // range logs an error and drops the child.
  void AddChildAt(std::unique_ptr<Atom> child, int index);
  // Removes and returns the child at `index` (its parent link is cleared), or
  // null with an error log for an index out of range.
  std::unique_ptr<Atom> DeleteChild(int index);

  bool has_null_terminator() const { return has_null_terminator_; }
  void set_has_null_terminator(bool value);

 protected:
  // For records that change their own type (stco to co64).
  void set_atom_type(const std::string& type) { type_ = type; }

 private:
  std::string type_;
  uint64_t header_size_;
  uint64_t data_size_;
  std::vector<std::unique_ptr<Atom>> children_;
  Atom* parent_ = nullptr;
  bool has_null_terminator_ = false;
};

// A box whose payload starts with a version byte and 24 bits of flags.
class FullAtom : public Atom {
 public:
  using Atom::Atom;

  uint8_t version() const { return version_; }
  void set_version(uint8_t version) { version_ = version; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags & 0xffffff; }

 protected:
  // Writes version (1 byte) then flags (3 bytes).
  FormatStatus VersionAndFlags(BinaryWriter* writer) const;
  FormatStatus ReadVersionAndFlags(BinaryReader* reader);

 private:
  uint8_t version_ = 0;
  uint32_t flags_ = 0;
};

// The first child whose dynamic class is exactly T, or null.
template <typename T>
T* FindChild(const Atom& parent) {
  for (const auto& child : parent.children()) {
    const Atom& node = *child;
    if (typeid(node) == typeid(T)) return static_cast<T*>(child.get());
  }
  return nullptr;
}

// Appends every child of exact class T, in order.
template <typename T>
void FindChildren(const Atom& parent, std::vector<T*>* out) {
  for (const auto& child : parent.children()) {
    const Atom& node = *child;
    if (typeid(node) == typeid(T)) out->push_back(static_cast<T*>(child.get()));
  }
}

// Removes and destroys every child of exact class T.
template <typename T>
void DeleteChildren(Atom* parent) {
  for (int i = parent->num_children() - 1; i >= 0; --i) {
    const Atom& child = *parent->child(i);
    if (typeid(child) == typeid(T)) parent->DeleteChild(i);
  }
}

}  // namespace dioptra

#endif  // ATOMS_ATOM_H_
