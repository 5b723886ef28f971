// Reading ISO base media file format boxes (the MP4 and MOV box tree).
//
// `BufferReader` is a bounded big-endian cursor over bytes it does not own.
// `BoxReader` is a `BufferReader` over one box: it reads the box header,
// indexes the box's children by type, and lets a box record (`Box`) parse the
// children it knows. Walking a file's top level needs only each box's header:
//
//   FourCC type; uint64_t size; bool err;
//   if (BoxReader::StartTopLevelBox(header, n, log, &type, &size, &err)) ...
//
// and a record parses itself from its reader:
//
//   bool Projection::Parse(BoxReader* reader) {
//     return reader->ScanChildren() && reader->ReadChild(&header) && ...;
//   }
//
// Nothing here throws or aborts on input: every read checks that its bytes
// are inside the box and returns false otherwise, without moving. Readers are
// views: the caller keeps the bytes alive while any reader over them lives.
#ifndef MEDIA_FORMATS_MP4_BOX_READER_H_
#define MEDIA_FORMATS_MP4_BOX_READER_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/base/media_log.h"
#include "media/formats/mp4/fourccs.h"

namespace media {
namespace mp4 {

using UUID = std::array<uint8_t, 16>;

// `moov` for printable codes, else "0x" and the value in lower-case hex.
std::string FourCCToString(FourCC code);

class BoxReader;

// The interface of every box record. Records are values: default-constructed
// empty, filled by one `Parse`, copyable with their whole subtree.
class Box {
 public:
  virtual ~Box();
  // Fills the record from the box body; false on malformed or short input.
  virtual bool Parse(BoxReader* reader) = 0;
  // The type the parent's reader looks the record up by.
  virtual FourCC BoxType() const = 0;
  // The extended type matched when `BoxType()` is `uuid`. By default the ISO
  // base UUID of the type: its four bytes, then 00 11 00 10 80 00 00 AA 00 38 9B 71.
  virtual UUID BoxUUID() const;
};

// A box body kept unparsed (for example the `sv3d` body of a sample entry).
class GenericBoxContents : public Box {
 public:
  explicit GenericBoxContents(FourCC box_type);
  // For a `uuid` box with this extended type.
  explicit GenericBoxContents(const UUID& uuid);

  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override;
  UUID BoxUUID() const override;

  FourCC box_type() const { return box_type_; }
  const UUID& uuid() const { return uuid_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  FourCC box_type_;
  UUID uuid_{};
  std::vector<uint8_t> data_;
};

class BufferReader {
 public:
  // A negative `size` reads as empty. A null `buf` with a positive size is a
  // programming error.
  BufferReader(const uint8_t* buf, int size);

  // Whether `count` bytes remain after the position.
  bool HasBytes(uint64_t count) const { return size_ >= pos_ && size_ - pos_ >= count; }

  bool Read1(uint8_t* v);
  bool Read2(uint16_t* v) { return Read(v); }
  bool Read2s(int16_t* v) { return Read(v); }
  bool Read4(uint32_t* v) { return Read(v); }
  bool Read4s(int32_t* v) { return Read(v); }
  bool Read8(uint64_t* v) { return Read(v); }
  bool Read8s(int64_t* v) { return Read(v); }
  bool ReadFourCC(FourCC* v);
  bool Read4Into8(uint64_t* v);
  bool Read4sInto8s(int64_t* v);
  bool ReadUUID(UUID* uuid);

  // Reads `count` bytes into *out (replacing its content). Counts of
  // 2,147,483,647 or more are refused before any allocation.
  bool ReadVec(std::vector<uint8_t>* out, uint64_t count);
  // Same bound as `ReadVec`.
  bool SkipBytes(uint64_t count);
  // A NUL-terminated string; the position moves past the zero byte.
  bool ReadUTF8String(std::string* out);
  bool ReadRemainingBytesInBuffer(std::vector<uint8_t>* out);
  // Copies without moving the position.
  bool CopyWholeBuffer(std::vector<uint8_t>* out) const;
  bool CopyRemainingBytesInBuffer(std::vector<uint8_t>* out) const;

  const uint8_t* buffer() const { return buf_; }
  uint64_t size() const { return size_; }
  uint64_t pos() const { return pos_; }

 protected:
  template <typename T>
  bool Read(T* v);

  const uint8_t* buf_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

class BoxReader : public BufferReader {
 public:
  using ChildMap = std::multimap<FourCC, BoxReader>;

  // A reader positioned at a box header; nothing is read yet. In
  // end-of-stream mode the buffer holds everything there is: a partial header
  // is an error, a size of 0 means "to the end of the buffer", and a box must
  // lie inside the buffer.
  BoxReader(const uint8_t* buf, int buf_size, const std::shared_ptr<MediaLog>& media_log,
            bool end_of_stream_mode);
  BoxReader(const BoxReader& other);
  BoxReader& operator=(const BoxReader& other);
  ~BoxReader();

  // Reads a whole top-level box starting at `buf`. Returns a new reader (the
  // caller owns it) positioned after the header, or null with *err true for
  // an invalid box (bad header, unknown top-level type, a size above
  // INT32_MAX) and *err false when more bytes are needed.
  static BoxReader* ReadTopLevelBox(const uint8_t* buf, int buf_size,
                                    const std::shared_ptr<MediaLog>& media_log, bool* err);

  // Reads only a top-level header (at most 32 bytes are needed). On success
  // stores the type and the declared total size, which may exceed the buffer
  // and the 32-bit range: the caller checks it before allocating.
  static bool StartTopLevelBox(const uint8_t* buf, int buf_size,
                               const std::shared_ptr<MediaLog>& media_log, FourCC* type,
                               uint64_t* box_size, bool* err);

  // A reader over boxes placed back to back without a parent header, in
  // end-of-stream mode with a media log of its own; the caller owns it.
  static BoxReader* ReadConcatentatedBoxes(const uint8_t* buf, int buf_size);

  static bool IsValidTopLevelBox(const FourCC& type, const std::shared_ptr<MediaLog>& media_log);

  // Indexes the children from the position to the end of the box. Fails, and
  // undoes itself, unless the children tile the rest of the box exactly;
  // `allow_zero_terminator` accepts four zero bytes after the last child.
  bool ScanChildren(bool allow_zero_terminator = false);

  bool HasChild(Box* child);
  // The matching child must exist and parse; it is then removed from the index.
  bool ReadChild(Box* child);
  // As `ReadChild`, but an absent child is fine (the record is untouched).
  bool MaybeReadChild(Box* child);
  ChildMap::iterator FindChildReader(Box* child);

  // Reads every child of T's type, in file order; none is not an error.
  template <typename T>
  bool MaybeReadChildren(std::vector<T>* children);

  // Reads the children one after another without a scan, each into a new T.
  // With `check_box_type` every child must have T's type.
  template <typename T>
  bool ReadAllChildrenInternal(std::vector<T>* children, bool check_box_type);

  // As ReadAllChildrenInternal without the type check, except that a child
  // whose header is sound but whose payload does not parse is left out (and
  // counted in *skipped) instead of failing the whole read.
  template <typename T>
  bool ReadAllChildrenSkippingUnreadable(std::vector<T>* children, int* skipped);

  // Reads the version-and-flags word of a full box.
  bool ReadFullBoxHeader();

  FourCC type() const { return type_; }
  const UUID& usertype() const { return usertype_; }
  uint8_t version() const { return version_; }
  uint32_t flags() const { return flags_; }
  bool scanned() const { return scanned_; }
  // The total size the header declares (0 before the header is read). The
  // readable `size()` never exceeds the bytes handed in, even when this does.
  uint64_t box_size() const { return box_size_; }
  const std::shared_ptr<MediaLog>& media_log() const { return media_log_; }

 private:
  // Reads the header of a fresh reader. False with *err true for an invalid
  // header, false with *err false when more bytes are needed.
  bool ReadHeader(bool* err);

  // A child reader over the rest of this box.
  BoxReader MakeChildReader() const;

  std::shared_ptr<MediaLog> media_log_;
  FourCC type_ = FOURCC_NULL;
  UUID usertype_{};
  uint8_t version_ = 0;
  uint32_t flags_ = 0;
  std::unique_ptr<ChildMap> children_;
  bool scanned_ = false;
  bool is_EOS_;
  uint64_t box_size_ = 0;
};

template <typename T>
bool BufferReader::Read(T* v) {
  if (!HasBytes(sizeof(T))) return false;
  using U = typename std::make_unsigned<T>::type;
  U value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<U>((value << 8) | buf_[pos_ + i]);
  *v = static_cast<T>(value);
  pos_ += sizeof(T);
  return true;
}

template <typename T>
bool BoxReader::MaybeReadChildren(std::vector<T>* children) {
  const FourCC child_type = T().BoxType();
  auto range = children_->equal_range(child_type);
  children->clear();
  if (range.first == range.second) return true;
  children->resize(std::distance(range.first, range.second));
  size_t i = 0;
  for (auto it = range.first; it != range.second; ++it, ++i) {
    if (!(*children)[i].Parse(&it->second)) return false;
  }
  children_->erase(range.first, range.second);
  return true;
}

template <typename T>
bool BoxReader::ReadAllChildrenInternal(std::vector<T>* children, bool check_box_type) {
  scanned_ = true;
  while (pos_ < size_) {
    BoxReader child_reader = MakeChildReader();
    bool err = false;
    if (!child_reader.ReadHeader(&err)) return !err;
    if (child_reader.box_size() > size_ - pos_) return false;
    T child;
    if (check_box_type && child_reader.type() != child.BoxType()) return false;
    if (!child.Parse(&child_reader)) return false;
    children->push_back(child);
    pos_ += child_reader.box_size();
  }
  return true;
}

template <typename T>
bool BoxReader::ReadAllChildrenSkippingUnreadable(std::vector<T>* children, int* skipped) {
  scanned_ = true;
  while (pos_ < size_) {
    BoxReader child_reader = MakeChildReader();
    bool err = false;
    if (!child_reader.ReadHeader(&err)) return !err;
    if (child_reader.box_size() > size_ - pos_) return false;
    T child;
    if (child.Parse(&child_reader)) {
      children->push_back(child);
    } else {
      ++*skipped;
    }
    pos_ += child_reader.box_size();
  }
  return true;
}

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_BOX_READER_H_
