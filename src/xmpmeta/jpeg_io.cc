/*
 * Splits a JPEG into its marker sections and joins such sections into a JPEG again. One loop,
 * ParseFrom, serves both entry points through a source type: StreamSource copies payloads out of a
 * stream and notes their origins, ViewSource hands out views into memory. The loop compares each
 * length with what is left before it takes or skips a payload, and the sources rely on that.
 * Writing first checks with AllFit that the lengths can be expressed, then has WriteAll emit the
 * bytes to a stream or string.
 */
#include "xmpmeta/jpeg_io.h"

#include <cstring>
#include <istream>
#include <ostream>

#include "base/fault_in.h"
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xmp_const.h"

namespace xmpmeta {
namespace {

constexpr int kApp0 = 0xE0;
constexpr int kApp1 = 0xE1;
constexpr int kApp2 = 0xE2;
constexpr int kSos = 0xDA;
constexpr int kSoi = 0xD8;
// A plain array without a terminator, so sizeof is exactly the six signature bytes.
constexpr char kExifSignature[] = {'E', 'x', 'i', 'f', '\0', '\0'};

bool HasPrefix(std::string_view data, const char* prefix, size_t length) {
  if (length == 0) return true;
  return data.size() >= length && std::memcmp(data.data(), prefix, length) == 0;
}

// Measures by seeking to the end and back, so a successful call leaves the read position where it
// was. A stream that cannot seek reports 0, and ParseFrom then rejects any non-empty payload.
size_t BytesLeft(std::istream* stream) {
  const std::streampos position = stream->tellg();
  if (position == std::streampos(-1)) return 0;
  stream->seekg(0, std::ios::end);
  if (stream->fail()) return 0;
  const std::streampos end = stream->tellg();
  if (end == std::streampos(-1)) return 0;
  stream->seekg(position);
  return end > position ? static_cast<size_t>(end - position) : 0;
}

bool ReadByte(std::istream* stream, int* value) {
  char c;
  stream->read(&c, 1);
  // Reading the very last byte does not set eofbit; only an attempt past it does, so the last byte
  // is still delivered.
  if (!stream->good()) return false;
  *value = static_cast<unsigned char>(c);
  return true;
}

}  // namespace

void Section::SetApp0Data(const char* bytes, int length) {
  marker = kApp0;
  // A negative length gives an empty payload; cast directly to size_t it would become an enormous
  // count.
  data.assign(bytes, length > 0 ? static_cast<size_t>(length) : 0);
  // The new payload no longer corresponds to a position in the file the section may have been read
  // from.
  origin = kNoOrigin;
}
void Section::SetApp0Data(const std::string& bytes) {
  SetApp0Data(bytes.data(), static_cast<int>(bytes.size()));
}
void Section::SetApp1Data(const char* bytes, int length) {
  marker = kApp1;
  data.assign(bytes, length > 0 ? static_cast<size_t>(length) : 0);
  origin = kNoOrigin;
}
void Section::SetApp1Data(const std::string& bytes) {
  SetApp1Data(bytes.data(), static_cast<int>(bytes.size()));
}

bool Section::IsMarkerApp0() const { return marker == kApp0; }
bool Section::IsMarkerApp1() const { return marker == kApp1; }
bool Section::IsMarkerApp2() const { return marker == kApp2; }
bool Section::IsMarkerSos() const { return marker == kSos; }

bool Section::IsMarkerAnySof() const {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool Section::IsStandardXmp() const {
  // strlen leaves the terminating NUL out of the comparison.
  return IsMarkerApp1() && HasPrefix(data, XmpConst::Header(), std::strlen(XmpConst::Header()));
}

bool Section::IsExtendedXmp() const {
  return IsMarkerApp1() &&
         HasPrefix(data, XmpConst::ExtensionHeader(), std::strlen(XmpConst::ExtensionHeader()));
}

bool Section::IsExifData() const {
  // The signature contains NULs, so its length comes from sizeof; strlen would stop after the four
  // letters.
  return IsMarkerApp1() && data.size() > 5 &&
         HasPrefix(data, kExifSignature, sizeof(kExifSignature));
}

namespace {

// The sections read from a stream: copied out of it, each with the count of
// bytes read before it as its origin.
class StreamSource {
 public:
  using SectionType = Section;
  // The stream is borrowed and must outlive the source. Origins count from its position at this
  // moment, not from the start of the file.
  explicit StreamSource(std::istream* stream) : stream_(stream) {}
  bool Byte(int* value) {
    if (!ReadByte(stream_, value)) return false;
    ++read_;
    return true;
  }
  size_t Left() { return BytesLeft(stream_); }
  void Skip(size_t n) {
    stream_->seekg(static_cast<std::streamoff>(n), std::ios::cur);
    read_ += n;
  }
  // The next `n` bytes as the section's data; false when the stream fails.
  bool Take(size_t n, Section* section) {
    // Noted before the payload is read. A section directly after the start-of-image marker gets 6:
    // two bytes each for that marker, its own marker and its length.
    section->origin = read_;
    section->data.resize(n);
    stream_->read(&section->data[0], static_cast<std::streamsize>(n));
    read_ += n;
    return stream_->good();
  }
  // Everything left (the scan data and what follows it).
  bool TakeRest(Section* section) {
    section->origin = read_;
    // The string is sized by what is left, so the read below asks for exactly that much and does
    // not run into the end of the stream.
    section->data.resize(Left());
    stream_->read(&section->data[0], static_cast<std::streamsize>(section->data.size()));
    read_ += section->data.size();
    return !stream_->fail();
  }

 private:
  std::istream* stream_;
  size_t read_ = 0;
};

// The sections of bytes in memory: views into them.
class ViewSource {
 public:
  using SectionType = SectionView;
  // The views handed out point into these bytes, which must stay alive and unchanged while they
  // are used.
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}
  bool Byte(int* value) {
    if (at_ >= bytes_.size()) return false;
    *value = static_cast<unsigned char>(bytes_[at_++]);
    return true;
  }
  // The subtraction is unsigned and needs `at_` to stay within the bytes; ParseFrom ensures it by
  // checking a payload against Left() before Skip or Take.
  size_t Left() { return bytes_.size() - at_; }
  void Skip(size_t n) { at_ += n; }
  bool Take(size_t n, SectionView* section) {
    section->data = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool TakeRest(SectionView* section) { return Take(Left(), section); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// Each round reads 0xFF, a marker byte, a two-byte length and the payload. Whatever stops the
// loop, the sections gathered so far are returned.
template <typename Source>
std::vector<typename Source::SectionType> ParseFrom(const ParseOptions& options, Source* source) {
  using SectionType = typename Source::SectionType;
  std::vector<SectionType> sections;
  int first = 0;
  int second = 0;
  if (!source->Byte(&first) || !source->Byte(&second) || first != 0xFF || second != kSoi) {
    XMP_LOG(WARNING) << "The first two bytes do not match the JPEG signature (SOI marker)";
    return sections;
  }
  while (true) {
    int byte = 0;
    // Running out of bytes between two sections is an ordinary end, so it is not logged.
    if (!source->Byte(&byte)) return sections;
    if (byte != 0xFF) {
      XMP_LOG(WARNING) << "Read non-padding byte: " << byte;
      return sections;
    }
    // A marker may be preceded by extra 0xFF fill bytes: FF FF FF E1 is read as marker E1.
    int marker = 0xFF;
    while (marker == 0xFF) {
      if (!source->Byte(&marker)) {
        XMP_LOG(WARNING) << "No more bytes in file available to be read.";
        return sections;
      }
    }
    // Handled before the length is read, so the scan header's length bytes stay in the data and
    // WriteAll can put them back unchanged. The `section_header` filter is not applied to this
    // section either.
    if (marker == kSos) {
      if (options.read_meta_only) return sections;
      SectionType section;
      section.marker = kSos;
      if (source->TakeRest(&section)) sections.push_back(std::move(section));
      return sections;
    }
    int high = 0;
    int low = 0;
    if (!source->Byte(&high) || !source->Byte(&low)) {
      XMP_LOG(WARNING) << "No sections to read; section length is " << 0;
      return sections;
    }
    // Big-endian, and the count includes its own two bytes: 01 0A is 266, so 264 payload bytes
    // follow. Anything below 2 would make the subtraction negative.
    const int length = (high << 8) | low;
    if (length < 2) {
      XMP_LOG(WARNING) << "No sections to read; section length is " << length;
      return sections;
    }
    const size_t payload = static_cast<size_t>(length - 2);
    const size_t available = source->Left();
    if (payload > available) {
      XMP_LOG(WARNING) << "Invalid section length = " << length
                       << " total bytes available = " << available;
      return sections;
    }
    // Skipped before the header filter, so a section other than APP1 is dropped here even if its
    // payload would match.
    if (marker != kApp1 && options.read_meta_only) {
      source->Skip(payload);
      continue;
    }
    SectionType section;
    section.marker = marker;
    // A stream that failed while reading also fails the next Byte, so `continue` ends the loop
    // without storing the partial section.
    if (!source->Take(payload, &section)) continue;
    if (!options.section_header.empty() &&
        !HasPrefix(section.data, options.section_header.data(), options.section_header.size())) {
      continue;
    }
    sections.push_back(std::move(section));
    // With an empty `section_header` this returns after the first section stored, whatever it
    // holds.
    if (options.section_header_return_first) return sections;
  }
}

}  // namespace

std::vector<Section> Parse(const ParseOptions& options, std::istream* stream) {
  StreamSource source(stream);
  return ParseFrom(options, &source);
}

std::vector<SectionView> ParseInPlace(const ParseOptions& options, std::string_view bytes) {
  ViewSource source(bytes);
  return ParseFrom(options, &source);
}

namespace {

// Whether every section fits its length field; logs the first that does
// not.
template <typename SectionType>
bool AllFit(const std::vector<SectionType>& sections) {
  for (const SectionType& section : sections) {
    // The scan is exempt because it is written without a length of its own. For the others 65533 +
    // 2 = 65535 is the most that 16 bits can hold.
    if (section.marker != kSos && section.data.size() > kMaxSectionPayload) {
      XMP_LOG(ERROR) << "Section with marker " << section.marker << " holds "
                     << section.data.size() << " bytes, more than a JPEG section can hold ("
                     << kMaxSectionPayload << ")";
      return false;
    }
  }
  return true;
}

// Hands the file's bytes to `write(data, size)` in order.
template <typename SectionType, typename Write>
void WriteAll(const std::vector<SectionType>& sections, const Write& write) {
  // The start-of-image marker is not in the parsed list, so it is supplied here.
  const char soi[2] = {static_cast<char>(0xFF), static_cast<char>(kSoi)};
  write(soi, 2);
  for (const SectionType& section : sections) {
    const char head[2] = {static_cast<char>(0xFF), static_cast<char>(section.marker & 0xFF)};
    write(head, 2);
    if (section.marker != kSos) {
      // The reverse of the parsing step: 264 payload bytes give 266, written as 01 0A.
      const size_t length = section.data.size() + 2;
      const char size[2] = {static_cast<char>((length >> 8) & 0xFF),
                            static_cast<char>(length & 0xFF)};
      write(size, 2);
    }
    write(section.data.data(), section.data.size());
  }
}

template <typename SectionType>
bool WriteToStream(const std::vector<SectionType>& sections, std::ostream* stream) {
  // Checked before the first byte goes out, so a refused list leaves no half-written file.
  if (!AllFit(sections)) {
    stream->setstate(std::ios::failbit);
    return false;
  }
  WriteAll(sections, [stream](const char* data, size_t size) {
    stream->write(data, static_cast<std::streamsize>(size));
  });
  // Once a write fails the stream ignores later ones, so a single check at the end covers them.
  return stream->good();
}

}  // namespace

bool WriteSections(const std::vector<Section>& sections, std::ostream* stream) {
  return WriteToStream(sections, stream);
}

bool WriteSections(const std::vector<SectionView>& sections, std::ostream* stream) {
  return WriteToStream(sections, stream);
}

// The views must not point into `*out`, which is rewritten while they are read. When a section is
// too long, `*out` is left as it was.
bool WriteSections(const std::vector<SectionView>& sections, std::string* out) {
  if (!AllFit(sections)) return false;
  // Starts with the start-of-image marker. A 10-byte APP1 and a 100-byte scan then add 14 and 102,
  // for 118 in total. The sum has to follow the layout WriteAll uses.
  size_t total = 2;
  for (const SectionView& section : sections) {
    total += 2 + (section.marker != kSos ? 2 : 0) + section.data.size();
  }
  ReserveFaultedIn(total, out);
  WriteAll(sections, [out](const char* data, size_t size) { out->append(data, size); });
  return true;
}

}  // namespace xmpmeta
