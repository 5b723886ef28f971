/*
 * Turns a byte buffer into nested views of ISO BMFF boxes by moving a cursor, pos_, towards a
 * limit, size_. ReadHeader must come first on a box: it trims size_ to the box, so later reads
 * stop at the box's end. ScanChildren then stores one reader per child in an index, and ReadChild
 * finds the entry for a record, lets the record parse it and drops it. is_EOS_ passes from parent
 * to child and decides whether a short header is bad input or a request for more bytes.
 */
#include "media/formats/mp4/box_reader.h"

#include <cstring>
#include <limits>

namespace media {
namespace mp4 {
namespace {

// Stands in for a null pointer with an empty range, so that an empty byte
// vector's data() can be handed to a reader.
const uint8_t kEmptyBuffer[1] = {0};

// Reads and buffers are handed around as int counts; a box that does not fit
// one can never be held in memory whole.
constexpr uint64_t kMaxInMemoryBoxSize = std::numeric_limits<int32_t>::max();

}  // namespace

// Takes the bytes from the highest down, so 0x6D6F6F76 gives "moov". One byte outside 0x20 to 0x7E
// turns the whole code into unpadded hex: 0x00000001 gives "0x1". The range test holds whether
// char is signed or not, since a byte of 0x80 or more is either negative or above 0x7E.
std::string FourCCToString(FourCC code) {
  const uint32_t value = code;
  char chars[4];
  for (int i = 0; i < 4; ++i) {
    chars[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    if (chars[i] < 0x20 || chars[i] > 0x7E) {
      char hex[16];
      snprintf(hex, sizeof(hex), "0x%x", value);
      return hex;
    }
  }
  return std::string(chars, 4);
}

Box::~Box() = default;

UUID Box::BoxUUID() const {
  const uint32_t type = BoxType();
  return UUID{static_cast<uint8_t>(type >> 24),
              static_cast<uint8_t>(type >> 16),
              static_cast<uint8_t>(type >> 8),
              static_cast<uint8_t>(type),
              0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}

GenericBoxContents::GenericBoxContents(FourCC box_type) : box_type_(box_type) {}

GenericBoxContents::GenericBoxContents(const UUID& uuid) : box_type_(FOURCC_UUID), uuid_(uuid) {}

// Takes what follows the position, which is the body without its header once ReadHeader has run.
// An empty body succeeds with empty data.
bool GenericBoxContents::Parse(BoxReader* reader) {
  return reader->ReadRemainingBytesInBuffer(&data_);
}

FourCC GenericBoxContents::BoxType() const { return box_type_; }

UUID GenericBoxContents::BoxUUID() const {
  return box_type_ == FOURCC_UUID ? uuid_ : Box::BoxUUID();
}

// ---------------------------------------------------------------------------

BufferReader::BufferReader(const uint8_t* buf, int size)
    : buf_(buf != nullptr ? buf : kEmptyBuffer),
      size_(size > 0 ? static_cast<uint64_t>(size) : 0) {
  // Tests the parameter, because buf_ already points at kEmptyBuffer when buf is null.
  if (size_ > 0) {
    MEDIA_CHECK(buf);
  }
}

bool BufferReader::Read1(uint8_t* v) {
  if (!HasBytes(1)) return false;
  *v = buf_[pos_++];
  return true;
}

bool BufferReader::ReadFourCC(FourCC* v) {
  uint32_t value;
  if (!Read4(&value)) return false;
  *v = static_cast<FourCC>(value);
  return true;
}

bool BufferReader::Read4Into8(uint64_t* v) {
  uint32_t value;
  if (!Read4(&value)) return false;
  *v = value;
  return true;
}

// Sign-extends: the bytes FF FF FF FF give -1 here, but 4294967295 through Read4Into8.
bool BufferReader::Read4sInto8s(int64_t* v) {
  int32_t value;
  if (!Read4s(&value)) return false;
  *v = value;
  return true;
}

bool BufferReader::ReadUUID(UUID* uuid) {
  if (!HasBytes(uuid->size())) return false;
  memcpy(uuid->data(), buf_ + pos_, uuid->size());
  pos_ += uuid->size();
  return true;
}

bool BufferReader::ReadVec(std::vector<uint8_t>* out, uint64_t count) {
  // HasBytes compares against the bytes left instead of adding count to pos_, so a huge count
  // cannot wrap around.
  if (count >= kMaxInMemoryBoxSize || !HasBytes(count)) return false;
  out->assign(buf_ + pos_, buf_ + pos_ + count);
  pos_ += count;
  return true;
}

bool BufferReader::SkipBytes(uint64_t count) {
  if (count >= kMaxInMemoryBoxSize || !HasBytes(count)) return false;
  pos_ += count;
  return true;
}

bool BufferReader::ReadUTF8String(std::string* out) {
  if (pos_ >= size_) return false;
  // The search is bounded by the box, so a string whose zero byte is missing fails with the
  // position unmoved. For "abc" and its zero byte, length is 3 and the position moves by 4; the
  // bytes are not checked to be valid UTF-8.
  const void* zero = memchr(buf_ + pos_, 0, size_ - pos_);
  if (zero == nullptr) return false;
  const uint64_t length = static_cast<const uint8_t*>(zero) - (buf_ + pos_);
  out->assign(reinterpret_cast<const char*>(buf_ + pos_), length);
  pos_ += length + 1;
  return true;
}

bool BufferReader::ReadRemainingBytesInBuffer(std::vector<uint8_t>* out) {
  if (pos_ > size_) return false;
  return ReadVec(out, size_ - pos_);
}

bool BufferReader::CopyWholeBuffer(std::vector<uint8_t>* out) const {
  // Starts at buf_, not at the position, so header bytes that were already read are included.
  out->assign(buf_, buf_ + size_);
  return true;
}

bool BufferReader::CopyRemainingBytesInBuffer(std::vector<uint8_t>* out) const {
  if (pos_ > size_) return false;
  out->assign(buf_ + pos_, buf_ + size_);
  return true;
}

// ---------------------------------------------------------------------------

BoxReader::BoxReader(const uint8_t* buf, int buf_size, const std::shared_ptr<MediaLog>& media_log,
                     bool end_of_stream_mode)
    : BufferReader(buf, buf_size),
      media_log_(media_log),
      children_(new ChildMap),
      is_EOS_(end_of_stream_mode) {}

// The index is cloned, so reading a child out of the copy leaves the original's entry in place.
// The bytes behind buf_ are shared, not copied.
BoxReader::BoxReader(const BoxReader& other)
    : BufferReader(other),
      media_log_(other.media_log_),
      type_(other.type_),
      usertype_(other.usertype_),
      version_(other.version_),
      flags_(other.flags_),
      children_(new ChildMap(*other.children_)),
      scanned_(other.scanned_),
      is_EOS_(other.is_EOS_),
      box_size_(other.box_size_) {}

BoxReader& BoxReader::operator=(const BoxReader& other) {
  if (this != &other) {
    BufferReader::operator=(other);
    media_log_ = other.media_log_;
    type_ = other.type_;
    usertype_ = other.usertype_;
    version_ = other.version_;
    flags_ = other.flags_;
    children_.reset(new ChildMap(*other.children_));
    scanned_ = other.scanned_;
    is_EOS_ = other.is_EOS_;
    box_size_ = other.box_size_;
  }
  return *this;
}

BoxReader::~BoxReader() = default;

BoxReader* BoxReader::ReadTopLevelBox(const uint8_t* buf, int buf_size,
                                      const std::shared_ptr<MediaLog>& media_log, bool* err) {
  std::unique_ptr<BoxReader> reader(new BoxReader(buf, buf_size, media_log, false));
  if (!reader->ReadHeader(err)) return nullptr;
  // The type is checked before the size, so an unknown box is refused as soon as its header is in,
  // without waiting for its body.
  if (!IsValidTopLevelBox(reader->type(), media_log)) {
    *err = true;
    return nullptr;
  }
  // Must precede the buffer check below; otherwise a box too large to be held would keep asking
  // for more bytes.
  if (reader->box_size() > kMaxInMemoryBoxSize) {
    MEDIA_LOG(INFO, media_log) << "ISO BMFF box of " << reader->box_size()
                               << " bytes is too large to be read into memory";
    *err = true;
    return nullptr;
  }
  // ReadHeader left *err false, which tells the caller to come back with more data.
  if (reader->box_size() > static_cast<uint64_t>(buf_size > 0 ? buf_size : 0)) return nullptr;
  return reader.release();
}

bool BoxReader::StartTopLevelBox(const uint8_t* buf, int buf_size,
                                 const std::shared_ptr<MediaLog>& media_log, FourCC* type,
                                 uint64_t* box_size, bool* err) {
  // Outside end-of-stream mode ReadHeader accepts a size beyond the buffer, so 16 bytes are enough
  // to report a 5 GB `mdat` with a 64-bit size. *type and *box_size stay untouched on failure.
  BoxReader reader(buf, buf_size, media_log, false);
  if (!reader.ReadHeader(err)) return false;
  if (!IsValidTopLevelBox(reader.type(), media_log)) {
    *err = true;
    return false;
  }
  *type = reader.type();
  *box_size = reader.box_size();
  return true;
}

// No header is read here, so type() stays FOURCC_NULL and the position stays 0, ready for
// ScanChildren or one of the ReadAllChildren templates.
BoxReader* BoxReader::ReadConcatentatedBoxes(const uint8_t* buf, int buf_size) {
  return new BoxReader(buf, buf_size, std::make_shared<MediaLog>(), true);
}

bool BoxReader::IsValidTopLevelBox(const FourCC& type,
                                   const std::shared_ptr<MediaLog>& media_log) {
  switch (static_cast<uint32_t>(type)) {
    case FOURCC_BLOC:
    case FOURCC_EMSG:
    case FOURCC_FREE:
    case FOURCC_FTYP:
    case FOURCC_MDAT:
    case FOURCC_MECO:
    case FOURCC_META:
    case FOURCC_MFRA:
    case FOURCC_MOOF:
    case FOURCC_MOOV:
    case FOURCC_PDIN:
    case FOURCC_PRFT:
    case FOURCC_SIDX:
    case FOURCC_SKIP:
    case FOURCC_SSIX:
    case FOURCC_STYP:
    case FOURCC_UUID:
    case FOURCC_WIDE:
      return true;
    default:
      MEDIA_LOG(INFO, media_log) << "Unrecognized top-level box type " << FourCCToString(type);
      return false;
  }
}

// The child starts at its own position 0 and does not move the parent, so the caller must advance
// pos_ by the child's box size.
BoxReader BoxReader::MakeChildReader() const {
  // size_ never exceeds the int-sized buffer this reader was made over.
  return BoxReader(buf_ + pos_, static_cast<int>(size_ - pos_), media_log_, is_EOS_);
}

bool BoxReader::ScanChildren(bool allow_zero_terminator) {
  scanned_ = true;
  const uint64_t start = pos_;
  bool err = false;
  while (pos_ < size_) {
    // Four bytes are too few for a box header, which needs at least 8, so they can be taken as the
    // terminator without ambiguity.
    if (allow_zero_terminator && size_ - pos_ == 4) {
      uint32_t terminator;
      Read4(&terminator);
      if (terminator != 0) err = true;
      break;
    }
    BoxReader child = MakeChildReader();
    if (!child.ReadHeader(&err)) break;
    // A child that runs past its parent makes the scan fail as a whole.
    if (child.box_size() > size_ - pos_) {
      err = true;
      break;
    }
    const uint64_t child_size = child.box_size();
    // BoxReader declares a copy constructor and no move constructor, so this stores a copy, index
    // included.
    children_->emplace(child.type(), std::move(child));
    // ReadHeader refuses a size smaller than the header, so each step is at least 8 bytes and the
    // loop ends.
    pos_ += child_size;
  }

  // The position test also catches a partial header outside end-of-stream mode, where ReadHeader
  // fails but leaves err false.
  if (err || pos_ != size_) {
    pos_ = start;
    scanned_ = false;
    children_->clear();
    return false;
  }
  return true;
}

// Entries with equal keys keep their insertion order, so the first match in the file wins. `uuid`
// boxes share one key and are told apart by their extended type.
BoxReader::ChildMap::iterator BoxReader::FindChildReader(Box* child) {
  const FourCC child_type = child->BoxType();
  auto range = children_->equal_range(child_type);
  if (child_type != FOURCC_UUID) {
    return range.first != range.second ? range.first : children_->end();
  }
  const UUID uuid = child->BoxUUID();
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.usertype() == uuid) return it;
  }
  return children_->end();
}

bool BoxReader::HasChild(Box* child) { return FindChildReader(child) != children_->end(); }

// The record parses the stored reader itself, so the entry is erased only afterwards. With
// duplicates, each successful call consumes the next one in file order; a failed parse leaves the
// entry in the index.
bool BoxReader::ReadChild(Box* child) {
  auto it = FindChildReader(child);
  if (it == children_->end()) return false;
  if (!child->Parse(&it->second)) return false;
  children_->erase(it);
  return true;
}

bool BoxReader::MaybeReadChild(Box* child) {
  if (!HasChild(child)) return true;
  return ReadChild(child);
}

bool BoxReader::ReadFullBoxHeader() {
  uint32_t vflags;
  // The top byte is the version and the low 24 bits are the flags: 0x01000003 gives version 1 and
  // flags 3.
  if (!Read4(&vflags)) return false;
  version_ = static_cast<uint8_t>(vflags >> 24);
  flags_ = vflags & 0xFFFFFF;
  return true;
}

bool BoxReader::ReadHeader(bool* err) {
  *err = false;
  // A short header is an error when no more bytes can come, else a request
  // for more data.
  const bool short_result = is_EOS_;

  uint64_t size = 0;
  uint32_t size32;
  if (!HasBytes(8)) {
    *err = short_result;
    return false;
  }
  // The check for 8 bytes above covers both reads, so their results need no test.
  Read4(&size32);
  ReadFourCC(&type_);
  size = size32;

  // A 32-bit size of 1 means that the real size follows the type as 64 bits. The extended type of
  // a `uuid` box comes after that, so this order of reads matters.
  if (size == 1) {
    if (!Read8(&size)) {
      *err = short_result;
      return false;
    }
  } else if (size == 0) {
    if (!is_EOS_) {
      MEDIA_LOG(INFO, media_log_) << "ISO BMFF boxes that run to EOS are not supported";
      *err = true;
      return false;
    }
    size = size_;
  }

  if (type_ == FOURCC_UUID) {
    if (!ReadUUID(&usertype_)) {
      *err = short_result;
      return false;
    }
  }

  // pos_ is now the header's length: 8, 16, 24 or 32 bytes. A 64-bit size of 12, for example,
  // fails against a header of 16.
  if (size < pos_) {
    MEDIA_LOG(INFO, media_log_) << "ISO BMFF box's size is smaller than its header";
    *err = true;
    return false;
  }

  // The header starts at position 0, so the box lies inside the buffer
  // exactly when its size does not exceed the buffer.
  if (is_EOS_ && size > size_) {
    *err = true;
    return false;
  }

  box_size_ = size;
  // With 100 bytes in the buffer and a box of 40, size_ becomes 40 and an 8-byte header leaves 32
  // readable. A box larger than the buffer keeps size_ as it is, and box_size() tells the caller
  // about the difference.
  if (size < size_) size_ = size;
  return true;
}

}  // namespace mp4
}  // namespace media
