/*
 * Keeps the ownership links and the stored sizes of a box tree in step. Adding or removing a child
 * changes the child list and the parent link, then recomputes sizes from this node up to the root.
 * Derived records supply their payload size through GetDataSizeWithoutChildren; after a payload
 * change, Update has to run before the stored sizes reflect it.
 */
#include "atoms/atom.h"

#include <utility>

#include "glog/logging.h"

namespace dioptra {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

uint64_t HeaderSizeFor(uint64_t data_size) {
  // The sum counts the 8-byte header itself: 4294967287 data bytes total 4294967295 and keep 8,
  // one byte more gives 16.
  return data_size + 8 >= kFourGiB ? 16 : 8;
}

}  // namespace

Atom::Atom(uint64_t header_size, uint64_t data_size, const std::string& type)
    : type_(type), header_size_(header_size), data_size_(data_size) {
  if (header_size_ == 0 && data_size_ != 0) header_size_ = HeaderSizeFor(data_size_);
}

Atom::~Atom() = default;

FormatStatus Atom::WriteDataWithoutChildren(BinaryWriter* writer) const { return FormatOk(); }

FormatStatus Atom::ReadDataWithoutChildren(BinaryReader* reader) { return FormatOk(); }

uint64_t Atom::GetDataSizeWithoutChildren() const { return 0; }

uint64_t Atom::ComputeHeaderSize() {
  header_size_ = HeaderSizeFor(data_size_);
  return header_size_;
}

void Atom::UpdateSize() {
  uint64_t size = GetDataSizeWithoutChildren();
  for (const auto& child : children_) size += child->total_size();
  // The terminator takes 4 bytes of the payload, although it is not a child.
  if (has_null_terminator_) size += 4;
  data_size_ = size;
  ComputeHeaderSize();
}

void Atom::Update() {
  // Goes from the bottom up because each parent adds up the stored totals of its children, which
  // must already be current.
  for (Atom* node = this; node != nullptr; node = node->parent_) node->UpdateSize();
}

void Atom::AddChild(std::unique_ptr<Atom> child) { AddChildAt(std::move(child), num_children()); }

void Atom::AddChildAt(std::unique_ptr<Atom> child, int index) {
  if (child == nullptr) {
    LOG(ERROR) << "Null child added to atom [" << type_ << "]";
    return;
  }
  if (index < 0 || index > num_children()) {
    LOG(ERROR) << "Index out of bounds: " << index << ", size: " << num_children();
    return;
  }
  child->parent_ = this;
  children_.insert(children_.begin() + index, std::move(child));
  Update();
}

std::unique_ptr<Atom> Atom::DeleteChild(int index) {
  if (index < 0 || index >= num_children()) {
    LOG(ERROR) << "Index out of bounds: " << index << ", size: " << num_children();
    return nullptr;
  }
  // Ownership moves out first, so erasing the emptied slot does not destroy the child.
  std::unique_ptr<Atom> child = std::move(children_[index]);
  children_.erase(children_.begin() + index);
  // A detached child must not reach back into this tree when it is updated
  // after this node is gone.
  child->parent_ = nullptr;
  Update();
  return child;
}

void Atom::set_has_null_terminator(bool value) {
  if (has_null_terminator_ == value) return;
  has_null_terminator_ = value;
  Update();
}

FormatStatus FullAtom::VersionAndFlags(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt8(version_));
  return writer->PutUInt24(flags_);
}

FormatStatus FullAtom::ReadVersionAndFlags(BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt8(&version_));
  return reader->ReadUInt24(&flags_);
}

}  // namespace dioptra
