// A JPEG file as the start-of-image marker and a list of marker sections,
// read from a stream and written back without decoding any pixel.
//
//   std::vector<Section> sections = Parse(ParseOptions(), &in);
//   sections.insert(sections.begin() + 1, exif_section);
//   if (!WriteSections(sections, &out)) { /* a section is too long */ }
//
// The start-of-scan section is never cut at its length field: its data run to
// the end of the stream (scan data, end-of-image marker, trailing bytes), so
// reading with default options and writing back reproduces the file, except
// that runs of 0xFF fill bytes before a marker are not kept.
#ifndef XMPMETA_JPEG_IO_H_
#define XMPMETA_JPEG_IO_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace xmpmeta {

// The origin of a section made in memory rather than read from a file.
constexpr size_t kNoOrigin = static_cast<size_t>(-1);

// One marker section: the marker byte and the payload without marker and
// length field (for start of scan: everything after the marker).
struct Section {
  int marker = 0;
  std::string data;
  // Where `data` began in the JPEG it was read from, counted from its
  // start-of-image marker; kNoOrigin for a section made or changed here. A
  // multi-picture index (APP2 "MPF") locates images by file position, so
  // the writer needs to know where they were to say where they are.
  size_t origin = kNoOrigin;

  void SetApp0Data(const char* bytes, int length);
  void SetApp0Data(const std::string& bytes);
  void SetApp1Data(const char* bytes, int length);
  void SetApp1Data(const std::string& bytes);

  bool IsMarkerApp0() const;
  bool IsMarkerApp1() const;
  bool IsMarkerApp2() const;
  bool IsMarkerSos() const;
  // Any start-of-frame marker (not DHT 0xC4, JPG 0xC8 or DAC 0xCC).
  bool IsMarkerAnySof() const;
  bool IsStandardXmp() const;
  bool IsExtendedXmp() const;
  bool IsExifData() const;
};

// A section of a JPEG held in memory: `data` points into the caller's bytes.
struct SectionView {
  int marker = 0;
  std::string_view data;
};

struct ParseOptions {
  // Stop at the start of scan without reading image data, keep APP1 only.
  bool read_meta_only = false;
  // Return once the first section that passes `section_header` is stored.
  bool section_header_return_first = false;
  // When not empty, keep only sections whose payload begins with these bytes.
  std::string section_header;
};

// The largest payload a non-scan section can carry (16-bit length field
// counting itself).
constexpr size_t kMaxSectionPayload = 65533;

// Reads from the stream's current position. Damage ends the list: the
// sections read before it are returned (empty when the signature is wrong).
std::vector<Section> Parse(const ParseOptions& options, std::istream* stream);
// The sections Parse reads from a stream of `bytes`, as views into them: no
// section is copied, so a photo of tens of megabytes is walked, not moved.
std::vector<SectionView> ParseInPlace(const ParseOptions& options, std::string_view bytes);

// Writes 0xFF 0xD8 and every section. A non-scan section longer than its
// length field can express is refused before anything is written: false,
// with the stream's failbit set.
bool WriteSections(const std::vector<Section>& sections, std::ostream* stream);
// The same for sections whose data lie elsewhere.
bool WriteSections(const std::vector<SectionView>& sections, std::ostream* stream);
// The same into `*out` (replaced), sized once.
bool WriteSections(const std::vector<SectionView>& sections, std::string* out);

}  // namespace xmpmeta

#endif  // XMPMETA_JPEG_IO_H_
