/*
 * Turns a stream of boxes into a tree of atoms and back, and checks box structure without building
 * atoms. Reading recurses: a header is bounded by the end of its parent, the registry makes the
 * atom, the atom reads its own payload, and the bytes left are read as children. All of this
 * shares one reader, whose position must end up exactly at the box's end. Writing recurses the
 * same way, with sizes taken from the atoms. CheckBoxStructure stands apart: it reads headers by
 * offset from a ByteStream, so it can run before any atom is loaded.
 */
#include "atoms/atom_reader.h"

#include <algorithm>
#include <limits>
#include <string>

#include "atoms/atom_registry.h"
#include "base/stringprintf.h"
#include "glog/logging.h"

namespace dioptra {
namespace {

// The first total that a 32-bit size field cannot hold.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Reads the size and type, then the 64-bit size that follows the type when the 32-bit one calls
// for it. The caller must make sure that start is not past limit. On success atom_size lies
// between header_size and limit - start, so the caller can add and subtract with it without
// wrapping.
FormatStatus ReadHeader(BinaryReader* reader, uint64_t start, uint64_t limit,
                        uint64_t* header_size, uint64_t* atom_size, std::string* type) {
  *header_size = 8;
  uint32_t size32 = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&size32));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(type, Atom::kAtomTypeSize));
  *atom_size = size32;
  // The size counts the header too. A box that runs to the end is taken up to limit: one at 100 in
  // a parent ending at 500 gets 400 bytes.
  if (size32 == Atom::kIndicateSizeIs64) {
    *header_size = 16;
    DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt64(atom_size));
  } else if (size32 == Atom::kIndicateSizeIsToEndOfFile) {
    *atom_size = limit - start;
  }
  // Catches a 32-bit size such as 5 or a 64-bit size such as 12. The payload size is atom_size -
  // header_size, which would wrap to a huge number.
  if (*atom_size < *header_size) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Atom structure is broken: atom_size=%llu is less than "
                                     "header_size=%d",
                                     static_cast<unsigned long long>(*atom_size),
                                     static_cast<int>(*header_size)));
  }
  if (*atom_size > limit - start) {
    return FormatStatus(
        FORMAT_FILE_FORMAT_ERROR,
        StringPrintf("Atom [%s] of %llu bytes extends beyond its container (%llu bytes left)",
                     type->c_str(), static_cast<unsigned long long>(*atom_size),
                     static_cast<unsigned long long>(limit - start)));
  }
  return FormatOk();
}

// `limit` is the end of the enclosing box (or of the stream).
std::unique_ptr<Atom> ReadAtomImpl(BinaryReader* reader, uint64_t limit, int depth) {
  const uint64_t start = reader->Tell();
  // The outermost box has depth 0, so depth 64 is still read and 65 is refused. This bounds the
  // recursion however a file nests its boxes.
  if (depth > kMaxAtomDepth) {
    LOG(ERROR) << "Failed to read atom header: boxes nested deeper than " << kMaxAtomDepth;
    return nullptr;
  }
  // start > limit has to be tested first, as limit - start would wrap otherwise.
  if (start > limit || limit - start < static_cast<uint64_t>(Atom::kMinSizeofAtomHeader)) {
    LOG(ERROR) << "Failed to read atom header: fewer than 8 bytes left";
    return nullptr;
  }
  uint64_t header_size = 0;
  uint64_t atom_size = 0;
  std::string type;
  FormatStatus header = ReadHeader(reader, start, limit, &header_size, &atom_size, &type);
  if (!header.ok()) {
    LOG(ERROR) << "Failed to read atom header: " << header.message_text();
    return nullptr;
  }
  const uint64_t expected_end = start + atom_size;  // <= limit, so no overflow

  // An unregistered type gets a raw atom that skips its payload and counts all of it as its own
  // data, so the child loop below does not run for it.
  std::unique_ptr<Atom> node = AtomRegistry::CreateAtom(header_size, atom_size - header_size, type);
  FormatStatus payload = node->ReadDataWithoutChildren(reader);
  if (!payload.ok()) {
    LOG(ERROR) << "Failed to read atom [" << type << "] payload: " << payload.message_text();
    return nullptr;
  }
  // The reader is not confined to the box, so a record whose fields need more bytes than the box
  // has would take them from whatever follows.
  if (reader->Tell() > expected_end) {
    LOG(ERROR) << "Failed to read atom [" << type << "] payload: it runs past the box's end";
    return nullptr;
  }

  // Children are counted by the bytes they occupied, which a narrowed 64-bit
  // header would otherwise misstate.
  const uint64_t own = node->GetDataSizeWithoutChildren();
  // Zero when the record's own fields come to more than the box has, where the subtraction would
  // wrap.
  const uint64_t room = node->data_size() > own ? node->data_size() - own : 0;
  uint64_t consumed = 0;
  // Fewer bytes than a header cannot be a child. With 20 bytes of room and a first child of 16,
  // the loop stops because 16 + 8 > 20, and 4 bytes are left for the terminator.
  while (consumed + Atom::kMinSizeofAtomHeader <= room) {
    const uint64_t child_start = reader->Tell();
    std::unique_ptr<Atom> child = ReadAtomImpl(reader, expected_end, depth + 1);
    if (child == nullptr) {
      LOG(ERROR) << "Failed to read child atoms for [" << type << "]";
      return nullptr;
    }
    consumed += reader->Tell() - child_start;
    node->AddChild(std::move(child));
  }

  // Exactly 4 bytes left count as a terminator whatever their value, and WriteAtom puts back a
  // zero. The first comparison keeps the unsigned subtraction from wrapping. A failed read is just
  // logged, and the position check below still applies.
  if (expected_end >= reader->Tell() && expected_end - reader->Tell() == 4) {
    VLOG(1) << "Found null terminator for atom [" << type << "]";
    node->set_has_null_terminator(true);
    uint32_t terminator = 0;
    FormatStatus read = reader->ReadUInt32(&terminator);
    if (!read.ok()) {
      LOG(WARNING) << "Failed to read null terminator during atom read: " << read.message_text();
    }
  }

  // A leftover of another length, such as 3 bytes, refuses the box, and with it the boxes around
  // it, since a null child fails its parent.
  if (reader->Tell() != expected_end) {
    LOG(WARNING) << "Atom [" << type << "] structure is broken: ReadAtom consumed "
                 << (reader->Tell() - start) << " bytes, but expected to consume " << atom_size;
    return nullptr;
  }
  return node;
}

// The boxes whose payload is nothing but boxes, as the movie's readers take
// them apart.
bool IsListOfBoxes(const std::string& type) {
  // stsd is not listed: its entries come after a count, so its payload does not start with a box.
  for (const char* list : {"moov", "trak", "mdia", "minf", "stbl", "edts", "mvex", "dinf"}) {
    if (type == list) return true;
  }
  return false;
}

// A box type as a message shows it: its four letters, or its number where
// they are not all printable.
std::string TypeForMessage(const std::string& type) {
  // Bytes from 0x80 up are negative where char is signed and above 0x7e where it is not, so one of
  // the two tests catches them. The type 00 00 00 01 is shown as 0x00000001.
  for (const char c : type) {
    if (c < 0x20 || c > 0x7e) {
      uint32_t value = 0;
      for (const char b : type) value = (value << 8) | static_cast<unsigned char>(b);
      return StringPrintf("0x%08x", value);
    }
  }
  return type;
}

// Needs 4 readable bytes at p. The cast keeps a byte such as 0xff from being sign-extended over
// the bytes already shifted in: 00 00 01 ff gives 511.
uint32_t BigEndian32(const char* p) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// The box being checked, for the messages.
struct Checked {
  // Borrowed, so it must outlive the check.
  ByteStream* stream;
  uint64_t stream_size;
  std::string type;
  uint64_t at;
  // As the header claims it, which may reach past stream_size.
  uint64_t size;
};

// Gives both the outermost box and the offset of the bytes that failed, so a fault deep in the
// tree can be tied to the box the caller asked about.
FormatStatus NoBoxAt(const Checked& top, uint64_t at, const std::string& cause) {
  return FormatStatus(
      FORMAT_FILE_FORMAT_ERROR,
      StringPrintf("The %s box at offset %llu claims %llu bytes of the file's %llu, but what it "
                   "holds at offset %llu is no box: %s",
                   TypeForMessage(top.type).c_str(), static_cast<unsigned long long>(top.at),
                   static_cast<unsigned long long>(top.size),
                   static_cast<unsigned long long>(top.stream_size),
                   static_cast<unsigned long long>(at), cause.c_str()));
}

// The children of the box of `type` in [begin, end).
FormatStatus CheckChildren(const Checked& top, const std::string& type, uint64_t begin,
                           uint64_t end, int depth) {
  if (depth > kMaxAtomDepth) {
    return NoBoxAt(top, begin, StringPrintf("boxes nested deeper than %d", kMaxAtomDepth));
  }
  uint64_t at = begin;
  // Fewer than 8 bytes left are a terminator or padding, as readers take
  // them.
  while (at < end && end - at >= 8 && at <= top.stream_size && top.stream_size - at >= 8) {
    char header[16];
    // Reading 16 bytes at once saves a second read for a 64-bit size. Near an end just 8 are read
    // and the rest of the array stays unset, so it may be used only when wide_fits holds.
    const bool wide_fits = end - at >= 16 && top.stream_size - at >= 16;
    if (!top.stream->ReadAt(at, header, wide_fits ? 16 : 8)) {
      return FormatStatus(FORMAT_FILE_UNEXPECTED_EOF,
                          StringPrintf("Cannot read the box at offset %llu: %s",
                                       static_cast<unsigned long long>(at),
                                       top.stream->error().c_str()));
    }
    const std::string child(header + 4, 4);
    const uint32_t size32 = BigEndian32(header);
    uint64_t size = size32;
    uint64_t header_size = 8;
    if (size32 == static_cast<uint32_t>(Atom::kIndicateSizeIs64)) {
      // A header the stream's end cuts is not looked at; one its parent's
      // end cuts is no box.
      if (!wide_fits && top.stream_size - at < 16) break;
      if (!wide_fits) return NoBoxAt(top, at, "a 64-bit size cut short by its parent's end");
      size = (uint64_t{BigEndian32(header + 8)} << 32) | BigEndian32(header + 12);
      header_size = 16;
    }
    if (size32 == 0) {
      // What bytes never written read as. A named box of size 0 is taken
      // to the end of its parent, as lenient readers take it: the readers
      // that refuse it name it themselves.
      if (BigEndian32(header + 4) == 0) {
        return NoBoxAt(top, at, "8 bytes of zeros (as bytes never written read)");
      }
      size = end - at;
    }
    if (size < header_size) {
      return NoBoxAt(top, at,
                     StringPrintf("a box (%s) of %llu bytes, less than its header",
                                  TypeForMessage(child).c_str(),
                                  static_cast<unsigned long long>(size)));
    }
    if (size > end - at) {
      return NoBoxAt(top, at,
                     StringPrintf("a box (%s) of %llu bytes, more than the %llu left in its "
                                  "parent (%s)",
                                  TypeForMessage(child).c_str(),
                                  static_cast<unsigned long long>(size),
                                  static_cast<unsigned long long>(end - at),
                                  TypeForMessage(type).c_str()));
    }
    // Other boxes are stepped over by their size without a look inside. top is passed on unchanged
    // so that messages keep naming the outermost box.
    if (IsListOfBoxes(child)) {
      DIOPTRA_RETURN_IF_ERROR(CheckChildren(top, child, at + header_size, at + size, depth + 1));
    }
    // size is at least header_size and at most end - at, so at moves forward every time and never
    // passes end.
    at += size;
  }
  return FormatOk();
}

}  // namespace

FormatStatus CheckBoxStructure(ByteStream* stream, uint64_t at, uint64_t stream_size) {
  char header[16];
  // The order matters: the first test keeps the subtraction from wrapping, and the read is tried
  // only when 8 bytes are there.
  if (at > stream_size || stream_size - at < 8 || !stream->ReadAt(at, header, 8)) {
    return FormatStatus(FORMAT_FILE_UNEXPECTED_EOF,
                        StringPrintf("No box header at offset %llu",
                                     static_cast<unsigned long long>(at)));
  }
  Checked top{stream, stream_size, std::string(header + 4, 4), at, BigEndian32(header)};
  uint64_t header_size = 8;
  if (top.size == static_cast<uint64_t>(Atom::kIndicateSizeIs64)) {
    if (stream_size - at < 16 || !stream->ReadAt(at + 8, header + 8, 8)) {
      return FormatStatus(FORMAT_FILE_UNEXPECTED_EOF,
                          StringPrintf("The 64-bit size of the box at offset %llu is cut short",
                                       static_cast<unsigned long long>(at)));
    }
    top.size = (uint64_t{BigEndian32(header + 8)} << 32) | BigEndian32(header + 12);
    header_size = 16;
  } else if (top.size == 0) {
    top.size = stream_size - at;
  }
  // Both cases pass without a look at any children. The size test also keeps begin from lying past
  // end in CheckChildren.
  if (top.size < header_size || !IsListOfBoxes(top.type)) return FormatOk();
  // The box's own end, which may lie past the stream's: its children are
  // judged against it, and only those whose headers the stream holds.
  const uint64_t end = top.size > std::numeric_limits<uint64_t>::max() - at
                           ? std::numeric_limits<uint64_t>::max()
                           : at + top.size;
  return CheckChildren(top, top.type, at + header_size, end, 0);
}

// The stream's end stands in for the parent's end, and nesting is counted from 0.
std::unique_ptr<Atom> ReadAtom(BinaryReader* reader) {
  return ReadAtomImpl(reader, reader->Size(), 0);
}

FormatStatus WriteAtom(const Atom& atom, BinaryWriter* writer) {
  // Taken from the sizes the atom holds, not from what gets written, so they must be up to date
  // before this call, for example through Update().
  const uint64_t total = atom.header_size() + atom.data_size();
  // header_size picks the header's form. A box too big for the short form is refused, not widened:
  // 8 + 4294967288 makes 2^32, one more than fits.
  if (atom.header_size() == static_cast<uint64_t>(Atom::kAtomTypeSize + Atom::kSizeOf32bitSize)) {
    if (total >= kFourGiB) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                          StringPrintf("Atom (%s) of %llu bytes does not fit its 32-bit header",
                                       atom.atom_type().c_str(),
                                       static_cast<unsigned long long>(total)));
    }
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(total)));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(atom.atom_type()));
  } else if (atom.header_size() ==
             static_cast<uint64_t>(Atom::kAtomTypeSize + Atom::kSizeOf64bitSize)) {
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(Atom::kIndicateSizeIs64));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(atom.atom_type()));
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt64(total));
  } else {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Incorrect header_size of atom (%s) writing atom header",
                                     atom.atom_type().c_str()));
  }
  DIOPTRA_RETURN_IF_ERROR(atom.WriteDataWithoutChildren(writer));
  for (const auto& child : atom.children()) DIOPTRA_RETURN_IF_ERROR(WriteAtom(*child, writer));
  if (atom.has_null_terminator()) DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(0));
  return FormatOk();
}

// Appends to out without clearing its lists, so out should start empty. A box that is read adds
// one element to each of the three vectors, so the same index refers to the same box.
void ReadTopLevelAtoms(BinaryReader* reader, TopLevelAtoms* out) {
  const uint64_t size = reader->Size();
  out->stream_size = size;
  while (reader->Tell() < size) {
    const uint64_t start = reader->Tell();
    std::unique_ptr<Atom> atom = ReadAtom(reader);
    if (atom == nullptr) {
      out->end = start;
      return;
    }
    out->positions.push_back(start);
    out->stored_sizes.push_back(reader->Tell() - start);
    out->atoms.push_back(std::move(atom));
  }
  out->end = reader->Tell();
}

}  // namespace dioptra
