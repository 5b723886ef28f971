// Reading a movie file for a rewrite of its movie box: its top-level boxes,
// where its samples lie, and its boxes serialised back.
#include "atoms/modify_moov_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atoms/atom_stbl.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_trak.h"
#include "atoms/chunk_ranges.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace moov_rewrite {

namespace {

int GetAtomIndex(const std::vector<std::unique_ptr<Atom>>& atoms, const char* type) {
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i]->atom_type() == type) return static_cast<int>(i);
  }
  return -1;
}

// The payload of a box (from a full box's version and flags on), however
// the box is held.
std::string PayloadOf(const Atom& atom) {
  MemoryBinaryWriter writer(atom.total_size());
  if (!WriteAtom(atom, &writer).ok()) return std::string();
  std::string bytes = writer.TakeContents();
  bytes.erase(0, atom.header_size());
  return bytes;
}

const Atom* ChildOfType(const Atom& parent, const char* type) {
  for (const auto& child : parent.children()) {
    if (child->atom_type() == type) return child.get();
  }
  return nullptr;
}

}  // namespace

std::string U32Bytes(uint32_t value) {
  MemoryBinaryWriter writer;
  writer.PutUInt32(value);
  return writer.TakeContents();
}

std::string FreeSpaceHeader(uint64_t size) {
  MemoryBinaryWriter writer;
  WriteFreeSpace(size, &writer);
  return writer.GetContents();
}

bool ForEachSampleRange(AtomMOOV& moov,
                        const std::function<void(uint64_t offset, uint64_t length)>& range,
                        std::string* why) {
  int number = 0;
  for (AtomTRAK* track : moov.tracks()) {
    ++number;
    const std::string name = "track " + std::to_string(number);
    AtomSTBL* stbl = track->atom_stbl();
    const AtomSTCO* stco = stbl == nullptr ? nullptr : FindChild<AtomSTCO>(*stbl);
    const Atom* stsz = stbl == nullptr ? nullptr : ChildOfType(*stbl, "stsz");
    const Atom* stsc = stbl == nullptr ? nullptr : ChildOfType(*stbl, "stsc");
    if (stco == nullptr || stsz == nullptr || stsc == nullptr) {
      *why = name + " has no readable sample table (stco or co64, stsz, stsc)";
      return false;
    }
    std::string fault;
    if (!ForEachChunk(PayloadOf(*stsz), PayloadOf(*stsc), stco->chunk_offsets(), range, &fault)) {
      *why = name + "'s sample table cannot be read: " + fault;
      return false;
    }
  }
  return true;
}

namespace {

// Empty `why` when every sample of every track ends at or before `end`;
// otherwise what is beyond it, or why that cannot be told.
void SamplesEndBefore(AtomMOOV& moov, uint64_t end, std::string* why) {
  uint64_t beyond = 0;
  uint64_t first_beyond = 0;
  if (!ForEachSampleRange(moov,
                          [&](uint64_t offset, uint64_t length) {
                            if (offset > end || length > end - offset) {
                              if (beyond++ == 0) first_beyond = offset;
                            }
                          },
                          why)) {
    return;
  }
  if (beyond > 0) {
    *why = StringPrintf("%llu chunks of samples lie beyond them (the first at offset %llu)",
                        static_cast<ull>(beyond), static_cast<ull>(first_beyond));
  }
}

}  // namespace

FormatStatus CannotRead(const std::string& path, const std::string& cause) {
  return FormatStatus(FORMAT_FILE_READ_ERROR,
                      StringPrintf("Cannot read video file: %s: %s", path.c_str(), cause.c_str()));
}

FormatStatus CannotWrite(const std::string& path, const std::string& cause) {
  return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                      StringPrintf("Cannot write video file: %s: %s", path.c_str(), cause.c_str()));
}

FormatStatus OpenMovieFile(const std::string& path, FileByteStream::Mode mode, MovieFile* in) {
  in->path = path;
  struct stat st;
  // The request's own file (its link followed, as ffmpeg would), looked at
  // before it is opened.
  if (stat(path.c_str(), &st) != 0) return CannotRead(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return CannotRead(path, std::strerror(EISDIR));
  // Opened here, so that the file read is known by its identity: a rewrite
  // in place writes only that file (moov_in_place.cc).
  const int flags = O_CLOEXEC | (mode == FileByteStream::kRead        ? O_RDONLY
                                 : mode == FileByteStream::kReadWrite ? O_RDWR
                                                                      : O_RDWR | O_CREAT | O_TRUNC);
  int fd;
  do {
    fd = open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  struct stat opened;
  if (fd >= 0 && fstat(fd, &opened) == 0) {
    in->device = opened.st_dev;
    in->inode = opened.st_ino;
  }
  // Where it cannot be opened, the stream's own open says why.
  in->stream = fd >= 0 ? FileByteStream::FromDescriptor(fd) : FileByteStream::Open(path, mode);
  // A rewrite of an output's hidden file tells it what it writes.
  if (fd >= 0 && mode != FileByteStream::kRead) in->stream->KeepWrittenIn(WrittenBlocksAt(path));
  if (!in->stream->is_open()) {
    LOG(ERROR) << "Cannot open " << PathsForUser(path) << ": " << in->stream->error();
    // A file opened to be rewritten that can be read: what is refused is
    // the write.
    if (mode != FileByteStream::kRead && faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) {
      return CannotWrite(path, in->stream->error());
    }
    return CannotRead(path, in->stream->error());
  }
  in->reader = std::make_unique<BinaryReaderImpl>(in->stream);
  ReadTopLevelAtoms(in->reader.get(), &in->top);
  const TopLevelAtoms& top = in->top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  in->moov_index = GetAtomIndex(atoms, kMoovType);
  in->mdat_index = GetAtomIndex(atoms, kMdatType);
  in->fragmented = GetAtomIndex(atoms, kMoofType) >= 0 || GetAtomIndex(atoms, kMfraType) >= 0;
  if (!top.whole()) {
    // Bytes after the last whole box are what a power cut leaves of an
    // append, or what is left of a box cut short. Only the first may be
    // passed over: every sample must lie before them.
    auto unreadable = [&]() {
      return FormatStatus(
          FORMAT_FILE_FORMAT_ERROR,
          StringPrintf("Unreadable box at offset %llu of %llu bytes in %s",
                       static_cast<ull>(top.end), static_cast<ull>(top.stream_size), path.c_str()));
    };
    if (in->moov_index < 0 || in->mdat_index < 0) return unreadable();
    std::string why;
    if (in->fragmented) {
      why = "the samples of movie fragments are not checked";
    } else {
      SamplesEndBefore(*static_cast<AtomMOOV*>(atoms[in->moov_index].get()), top.end, &why);
    }
    if (!why.empty()) {
      LOG(ERROR) << PathsForUser(path) << " ends in " << (top.stream_size - top.end)
                 << " bytes that form no box, and " << why;
      return unreadable();
    }
    LOG(WARNING) << "Passing over the last " << (top.stream_size - top.end) << " bytes of "
                 << PathsForUser(path)
                 << " (from offset " << top.end
                 << "): they form no box and hold none of the movie's samples";
  }
  if (in->moov_index < 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "Invalid video file: no movie box (moov) in " + path);
  }
  // The box tree passes over what it does not know, zeros included: a movie
  // box that holds them where its boxes should be (bytes a sparse file never
  // had written) is no movie, whatever else the file lacks.
  const FormatStatus structure =
      CheckBoxStructure(in->stream.get(), top.positions[in->moov_index], top.stream_size);
  if (!structure.ok()) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, structure.message_text() + " in " + path);
  }
  if (in->mdat_index < 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "Invalid video file: no media data box (mdat) in " + path);
  }
  return FormatOk();
}

AtomMOOV* MovieBox(const MovieFile& in) {
  return static_cast<AtomMOOV*>(in.top.atoms[in.moov_index].get());
}

FormatStatus SerializeAtoms(const std::vector<std::unique_ptr<Atom>>& atoms, int first, int end,
                            std::shared_ptr<StringByteStream>* bytes) {
  uint64_t total = 0;
  for (int i = first; i < end; ++i) {
    if (atoms[i]->atom_type() == kMdatType) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Should not copy mdat");
    }
    total += atoms[i]->total_size();
  }
  *bytes = std::make_shared<StringByteStream>();
  (*bytes)->Reserve(total);
  BinaryWriterImpl writer(*bytes);
  for (int i = first; i < end; ++i) DIOPTRA_RETURN_IF_ERROR(WriteAtom(*atoms[i], &writer));
  return FormatOk();
}

FormatStatus TakeIfReadsBack(const std::shared_ptr<StringByteStream>& bytes, int count,
                             std::string* out) {
  {
    BinaryReaderImpl reader(bytes);
    TopLevelAtoms parsed;
    ReadTopLevelAtoms(&reader, &parsed);
    if (!parsed.whole() || static_cast<int>(parsed.atoms.size()) != count) {
      return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Invalid number of atoms to write");
    }
  }
  *out = bytes->TakeContents();
  return FormatOk();
}

bool IsFreeSpace(const Atom& atom) {
  return atom.atom_type() == kFreeType || atom.atom_type() == std::string(4, '\0');
}

}  // namespace moov_rewrite
}  // namespace dioptra
