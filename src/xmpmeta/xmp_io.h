// Moves XMP and EXIF between a JPEG file's sections and the rest of the
// engine: reads the standard and extended XMP packets into an XmpData,
// writes one back as a standard APP1 section plus as many extended chunks as
// its extended packet needs, replaces EXIF, and writes the file.
//
//   XmpIo io;
//   if (!io.ReadJpeg(&in, XmpIo::ReadOptions())) return error;
//   io.RemoveAllXmpData();
//   io.SetXmpData(*xmp, /*skip_extended=*/false);
//   io.WriteJpeg(&out);
//
// Reading a whole JPEG (no option set) refuses one without a frame header or
// image data. An extended packet is bounded in size and parsed without
// network access and without document type declarations (so no entity can
// expand).
#ifndef XMPMETA_XMP_IO_H_
#define XMPMETA_XMP_IO_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "xmpmeta/jpeg_io.h"
#include "xmpmeta/xmp_data.h"

namespace xmpmeta {

// The largest reassembled extended packet read from a file, far above the
// Base64 of any real second eye.
constexpr size_t kMaxExtendedXmpSize = size_t{256} << 20;

class XmpIo {
 public:
  struct ReadOptions {
    // Only APP1 sections, stop at the image data.
    bool read_meta_only = false;
    // Only the first standard XMP section: no extended XMP is read.
    bool skip_extended = false;
  };

  bool ReadJpeg(const std::string& filename, const ReadOptions& options);
  // True when at least one section was kept (and, reading everything, the
  // file has a frame header and image data).
  bool ReadJpeg(std::istream* stream, const ReadOptions& options);
  bool GetXmpData(XmpData* xmp) const;
  // Replaces the standard XMP section (or inserts one) and adds the extended
  // chunks after it. Sets the standard packet's extended-XMP pointer.
  bool SetXmpData(const XmpData& xmp, bool skip_extended);
  bool GetExifData(std::string* exif) const;
  bool SetExifData(const std::string& exif);
  bool RemoveAllXmpData();
  bool RemoveExtendedXmpData();
  bool RemoveExifData();
  bool WriteJpeg(const std::string& filename) const;
  // False (writing nothing) when a section is too long for a JPEG. A
  // multi-picture index is rewritten for where the images it locates now
  // lie, without the entries whose images are not there, or left out when
  // it locates none (multi_picture_index.h).
  bool WriteJpeg(std::ostream* stream) const;
  bool GetWidthHeight(int* width, int* height) const;
  void Reset() { sections_.clear(); }
  void PrintJpegSections() const;

  const std::vector<Section>& sections() const { return sections_; }

 private:
  std::vector<Section> sections_;
};

// Reads the XMP of a JPEG held in memory, as XmpIo reads it from a stream
// of the same bytes, but without copying a section: the sections are views
// into the caller's bytes, which must outlive the reader.
class JpegXmpReader {
 public:
  // As XmpIo::ReadJpeg.
  bool ReadJpeg(std::string_view bytes, const XmpIo::ReadOptions& options);
  // As XmpIo::GetXmpData.
  bool GetXmpData(XmpData* xmp) const;
  // The JPEG read, with `xmp`'s standard packet as its standard XMP section
  // and nothing else changed, into `*out`: byte for byte what XmpIo's
  // SetXmpData(xmp, /*skip_extended=*/true) and WriteJpeg write of the same
  // bytes, with the image data copied once. False (`*out` unspecified)
  // where the packet cannot be written, a section is too long, or the JPEG
  // holds a multi-picture index, which only XmpIo relocates.
  bool WriteJpegWithXmp(const XmpData& xmp, std::string* out) const;
  // As XmpIo::GetWidthHeight.
  bool GetWidthHeight(int* width, int* height) const;
  void Reset() { sections_.clear(); }

  const std::vector<SectionView>& sections() const { return sections_; }

 private:
  std::vector<SectionView> sections_;
};

// Parses one XMP packet text: no network, no document type declaration.
// `huge` lifts libxml2's size limits (for bounded extended packets only).
// Null on failure.
xmlDocPtr ParseXmpPacket(std::string_view text, bool huge);
// The same for a packet given in pieces (the chunks of an extended packet),
// read where they are.
xmlDocPtr ParseXmpPacket(const std::vector<std::string_view>& pieces, bool huge);

// Whether libxml2 can work on the calling thread. It makes its state for a
// thread at that thread's first use, and where that allocation fails it
// goes on through a null pointer: the process crashes. Made here first, so
// that a caller can answer the failure instead.
bool XmlStateReady();

}  // namespace xmpmeta

#endif  // XMPMETA_XMP_IO_H_
