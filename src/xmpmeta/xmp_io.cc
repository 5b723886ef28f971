/*
 * Reads a JPEG as a list of sections, extracts the XMP documents from them, puts changed XMP or
 * EXIF back and writes the list out again. XmpIo keeps copies that can be edited in place, while
 * JpegXmpReader keeps views into the caller's bytes and assembles its output from a temporary
 * list; templates serve both. A read has to come first, since getting or setting XMP fails on an
 * empty list. Packets reach libxml2 through ParseXmpPacket, and the resulting documents belong to
 * the XmpData they are stored in.
 */
#include "xmpmeta/xmp_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <libxml/parser.h>
#include <libxml/threads.h>
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/md5.h"
#include "xmpmeta/multi_picture_index.h"
#include "xmpmeta/xml/deserializer_impl.h"
#include "xmpmeta/xml/utils.h"
#include "xmpmeta/xmp_const.h"

namespace xmpmeta {
namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The size test comes first so that memcmp stays inside data shorter than the prefix.
bool StartsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Appends the NUL that ends the signature in the file; it has to be added as a character because a
// C string drops it.
std::string StandardSignature() { return std::string(XmpConst::Header()) + '\0'; }

// Writes the highest byte first, as JPEG does: 65383 (0xFF67) becomes 00 00 FF 67.
void WriteIntTo4Bytes(uint32_t value, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The document as packet text: the formatted dump without the XML
// declaration, beginning with the line feed that ended it.
void SerializeMeta(xmlDocPtr doc, std::string* out) {
  // On failure out is left as it was. Callers pass in an empty string and take an empty one
  // afterwards as the failure.
  if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
    XMP_LOG(WARNING) << "Nothing to serialize, either XML doc is null or it has no elements";
    return;
  }
  const std::string dump = xml::XmlDocToString(doc);
  // In "<?xml ...?>\n<x:xmpmeta" the first '<' opens the declaration and the second the root
  // element, so the cut one character before the second keeps the line feed.
  const size_t first = dump.find('<');
  const size_t second = first == std::string::npos ? first : dump.find('<', first + 1);
  if (second == std::string::npos || second == 0) {
    XMP_LOG(WARNING) << "Nothing to serialize, either XML doc is null or it has no elements";
    return;
  }
  *out = dump.substr(second - 1);
}

// The payload of the standard XMP section that carries `xmp`'s standard
// packet; empty where it cannot be made or is too long for one section.
std::string StandardXmpPayload(const XmpData& xmp) {
  std::string standard_text;
  SerializeMeta(xmp.StandardSection(), &standard_text);
  if (standard_text.empty()) return std::string();
  // The limit applies to the packet text; the signature is added on top of it below.
  if (standard_text.size() > static_cast<size_t>(XmpConst::MaxBufferSize())) {
    XMP_LOG(WARNING) << "The standard XMP section (at size " << standard_text.size()
                     << ") cannot have a size larger than " << XmpConst::MaxBufferSize()
                     << " bytes";
    XMP_LOG(WARNING) << "Could not find a valid index for inserting the standard sections";
    return std::string();
  }
  return StandardSignature() + standard_text;
}

constexpr int kApp1Marker = 0xE1;

// Where the standard XMP section goes: in place of the first one, else
// after a leading APP1 (EXIF), else first. Sets `*replaces`.
template <typename SectionType>
size_t StandardXmpIndex(const std::vector<SectionType>& sections, bool* replaces) {
  const std::string_view header(XmpConst::Header());
  // APP1 also carries EXIF, so the marker alone does not identify XMP and the data must begin with
  // the header too. The first match wins.
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].marker == kApp1Marker && StartsWith(sections[i].data, header)) {
      *replaces = true;
      return i;
    }
  }
  *replaces = false;
  // Looks at the front section alone: a list that starts with APP1 gives 1, one that starts with
  // another marker, or an empty one, gives 0.
  return !sections.empty() && sections.front().marker == kApp1Marker ? 1 : 0;
}

// A document type declaration is the only way to declare entities; packets
// never carry one, so the parse stops at the first.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  // libxml2 passes its parser context as the handler's context. _private serves as a flag here:
  // ParseXmpPacket tests it for null after the parse, so the stored value itself has no meaning.
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  parser->_private = parser;
  xmlStopParser(parser);
}

// With skip_extended the parse is asked for just the first section that begins with the standard
// header. The list is then partial, which is why CheckSectionsRead leaves out its completeness
// test in that mode.
ParseOptions ParseOptionsFor(const XmpIo::ReadOptions& options) {
  ParseOptions parse;
  parse.read_meta_only = options.read_meta_only;
  if (options.skip_extended) {
    parse.section_header = XmpConst::Header();
    parse.section_header_return_first = true;
  }
  return parse;
}

constexpr int kSosMarker = 0xDA;

// The three excluded codes lie inside the frame header range but mark Huffman tables, a reserved
// code and arithmetic coding settings. Taking one for a frame header would yield a meaningless
// image size.
bool IsAnySofMarker(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// What reading keeps: Section (copies) or SectionView (views into the file).
template <typename SectionType>
bool CheckSectionsRead(const XmpIo::ReadOptions& options, std::vector<SectionType>* sections) {
  if (sections->empty()) return false;
  if (!options.read_meta_only && !options.skip_extended) {
    // Whole files are read to be written again: one without a frame header
    // or image data would be written as a broken JPEG.
    const bool has_sof = std::any_of(sections->begin(), sections->end(),
                                     [](const SectionType& s) { return IsAnySofMarker(s.marker); });
    // The image data is expected in a start-of-scan section at the very end of the list.
    if (!has_sof || sections->back().marker != kSosMarker) {
      XMP_LOG(ERROR) << (has_sof ? "JPEG has no image data (start of scan)"
                                 : "JPEG has no frame header (start of frame)");
      // Emptying the list makes later calls for XMP fail instead of working on a broken file.
      sections->clear();
      return false;
    }
  }
  return true;
}

// The first frame header's size.
template <typename SectionType>
bool ReadWidthHeight(const std::vector<SectionType>& sections, int* width, int* height) {
  for (const SectionType& section : sections) {
    // Byte 0 is the sample precision and bytes 1 to 4 hold height and width, so five bytes are
    // needed. For example 08 0B B8 0F A0 gives height 3000 and width 4000.
    if (!IsAnySofMarker(section.marker) || section.data.size() < 5) continue;
    const auto* d = reinterpret_cast<const unsigned char*>(section.data.data());
    *height = (d[1] << 8) | d[2];
    *width = (d[3] << 8) | d[4];
    return true;
  }
  return false;
}

// Fills xmp from the first standard section and, if its packet names a GUID, from the extended
// chunks with that GUID. Earlier documents in xmp are freed before the search, so a failure does
// not preserve them. When just the extended part fails to parse or is too large, the result is
// false but the standard document stays in xmp.
template <typename SectionType>
bool ReadXmpData(const std::vector<SectionType>& sections, XmpData* xmp) {
  if (xmp == nullptr || sections.empty()) return false;
  xmp->Reset();
  const std::string header = XmpConst::Header();
  const SectionType* standard = nullptr;
  for (const SectionType& section : sections) {
    if (StartsWith(section.data, header)) {
      standard = &section;
      break;
    }
  }
  if (standard != nullptr) {
    const std::string_view data = standard->data;
    // The content ends at the last element's '>', before any trailing
    // processing instruction (xpacket end) or padding.
    size_t end = 0;
    // Scans backwards with m one past the character tested. In "</x:xmpmeta><?xpacket end='w'?>"
    // the final '>' follows a '?' and is passed over, so the content ends after "</x:xmpmeta>".
    for (size_t m = data.size(); m >= 2; --m) {
      if (data[m - 1] == '>' && data[m - 2] != '?') {
        end = m;
        break;
      }
    }
    // Without such a '>' the whole section is tried, and the parser decides whether it is usable.
    if (end == 0) {
      XMP_LOG(WARNING) << "Failed to find the end of the XMP meta content.";
      end = data.size();
    }
    // The extra one steps over the NUL after the header.
    const size_t start = header.size() + 1;
    // Also catches a section holding just the 28-byte header: end is 28 and start is 29. The
    // signed casts make the log say -1 rather than a huge unsigned number.
    if (end <= start) {
      XMP_LOG(ERROR) << "Invalid content length: "
                     << static_cast<int32_t>(static_cast<int64_t>(end) - static_cast<int64_t>(start));
    } else if (end - start >= (size_t{1} << 31)) {
      XMP_LOG(ERROR) << "First XMP section too large, size: " << end - start;
    } else {
      *xmp->MutableStandardSection() = ParseXmpPacket(data.substr(start, end - start), false);
      if (!xmp->HasStandardSection()) {
        XMP_LOG(WARNING) << "Failed to parse standard section.";
      } else {
        std::string guid;
        xml::DeserializerImpl d(xml::GetFirstDescriptionElement(xmp->StandardSection()));
        // No GUID means that the file has no extended packet, so the standard document alone is a
        // complete result.
        if (!d.ParseString(XmpConst::HasExtensionPrefix(), XmpConst::HasExtension(), &guid)) {
          return true;
        }
        // With the GUID in the signature, chunks that belong to a different extended packet do not
        // match.
        const std::string signature = std::string(XmpConst::ExtensionHeader()) + '\0' + guid;
        const size_t header_length = signature.size() + XmpConst::ExtensionHeaderOffset();
        // Sized first: a packet above the limit is refused unparsed.
        size_t total = 0;
        bool too_large = false;
        bool short_section = false;
        for (const SectionType& section : sections) {
          if (!StartsWith(section.data, signature)) continue;
          if (section.data.size() < header_length) {
            short_section = true;
            break;
          }
          // Tested before adding, so total stays within the limit.
          if (total + (section.data.size() - header_length) > kMaxExtendedXmpSize) {
            too_large = true;
            break;
          }
          total += section.data.size() - header_length;
        }
        // The parser reads the chunks where they are: joining them first
        // would copy tens of megabytes of embedded image once more.
        std::vector<std::string_view> chunks;
        if (!short_section && !too_large) {
          // Pieces are collected in list order, with the signature, GUID and the 8 bytes of length
          // and offset cut off. They are views, so the sections must stay unchanged until the
          // parse is done.
          for (const SectionType& section : sections) {
            if (StartsWith(section.data, signature)) {
              chunks.push_back(std::string_view(section.data).substr(header_length));
            }
          }
        }
        if (too_large) {
          XMP_LOG(WARNING) << "Too many extended sections, size: more than " << kMaxExtendedXmpSize;
        } else if (short_section || total == 0) {
          // An extended packet that is cut short or absent does not spoil the read: the caller
          // gets the standard document and no extended one.
          return true;
        } else {
          *xmp->MutableExtendedSection() = ParseXmpPacket(chunks, true);
          if (xmp->HasExtendedSection()) return true;
          XMP_LOG(WARNING) << "Failed to parse extended sections.";
        }
        XMP_LOG(WARNING) << "Extended sections present, but could not be parsed.";
        return false;
      }
    }
  }
  XMP_LOG(WARNING) << "Could not parse first section.";
  return false;
}

// Hands the pieces of a packet to libxml2 in order, as one text.
struct PacketReader {
  // A reference, so the vector and the bytes its views point to must outlive the parse.
  const std::vector<std::string_view>& pieces;
  size_t piece = 0;
  size_t offset = 0;

  // Returns the number of bytes stored; 0 tells libxml2 that the input has ended. With pieces of 3
  // and 5 bytes and a length of 6, the first call takes 3 + 3, the second returns 2 and the third
  // 0.
  static int Read(void* context, char* buffer, int length) {
    auto* reader = static_cast<PacketReader*>(context);
    int done = 0;
    while (done < length && reader->piece < reader->pieces.size()) {
      const std::string_view rest = reader->pieces[reader->piece].substr(reader->offset);
      const size_t n = std::min(rest.size(), static_cast<size_t>(length - done));
      std::memcpy(buffer + done, rest.data(), n);
      done += static_cast<int>(n);
      reader->offset += n;
      // An empty piece gets here with offset 0 and size 0 and is stepped over in the same call, so
      // it neither stalls the loop nor looks like the end of the input.
      if (reader->offset == reader->pieces[reader->piece].size()) {
        ++reader->piece;
        reader->offset = 0;
      }
    }
    return done;
  }
};

}  // namespace

xmlDocPtr ParseXmpPacket(std::string_view text, bool huge) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return ParseXmpPacket(std::vector<std::string_view>{text}, huge);
}

// Returns a document that the caller must free, or null. The pieces are read as one continuous
// text, so a tag or character may be split between two of them.
xmlDocPtr ParseXmpPacket(const std::vector<std::string_view>& pieces, bool huge) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return nullptr;
  // Replaces just these two callbacks; the others keep building the tree.
  parser->sax->internalSubset = RefuseDocumentType;
  parser->sax->externalSubset = RefuseDocumentType;
  // Bars network access and keeps libxml2 from printing its own messages, as failures are reported
  // through the return value and the log here.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // Lifts libxml2's built-in size limits, which a large embedded image in an extended packet can
  // exceed.
  if (huge) options |= XML_PARSE_HUGE;
  // Read as from a file, a few kilobytes at a time: libxml2 copies a memory
  // buffer whole before parsing it, and parses its own copy more slowly.
  PacketReader reader{pieces};
  // The close callback is null because the reader lives on this stack frame and has nothing to
  // release.
  xmlDocPtr doc = xmlCtxtReadIO(parser, PacketReader::Read, nullptr, &reader, nullptr, nullptr,
                                options);
  // Has to be read before the context is freed. The document is separate from the context and
  // survives it.
  const bool refused = parser->_private != nullptr;
  xmlFreeParserCtxt(parser);
  if (refused && doc != nullptr) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  if (refused) XMP_LOG(WARNING) << "XMP packet with a document type declaration refused";
  return doc;
}

// Runs libxml2's global setup, then makes sure that the calling thread has its own library state;
// false means that this state could not be made.
bool XmlStateReady() {
  xmlInitParser();
  if (xmlIsMainThread()) return true;
  // A failed first try reports itself through the state, which libxml2
  // then tries to make once more: that second one may have been made.
  return xmlGetGlobalState() != nullptr || xmlGetGlobalState() != nullptr;
}

bool XmpIo::ReadJpeg(const std::string& filename, const ReadOptions& options) {
  // Binary mode prevents newline translation, which would corrupt image bytes on some platforms.
  std::ifstream file(filename, std::ios::binary);
  if (!file.is_open()) {
    XMP_LOG(ERROR) << "Cannot open file: " << filename;
    return false;
  }
  const bool read = ReadJpeg(&file, options);
  file.close();
  if (!read || !file.good()) {
    XMP_LOG(ERROR) << "Error reading from file: " << filename;
    return false;
  }
  return true;
}

// Replaces the previous list, so edits not yet written are lost.
bool XmpIo::ReadJpeg(std::istream* stream, const ReadOptions& options) {
  sections_ = Parse(ParseOptionsFor(options), stream);
  return CheckSectionsRead(options, &sections_);
}

// The sections are views into bytes, so the caller must keep that memory alive and unchanged while
// this reader is used.
bool JpegXmpReader::ReadJpeg(std::string_view bytes, const XmpIo::ReadOptions& options) {
  sections_ = ParseInPlace(ParseOptionsFor(options), bytes);
  return CheckSectionsRead(options, &sections_);
}

bool XmpIo::GetXmpData(XmpData* xmp) const { return ReadXmpData(sections_, xmp); }

bool JpegXmpReader::GetXmpData(XmpData* xmp) const { return ReadXmpData(sections_, xmp); }

// Writes the file with its standard packet exchanged; an extended document in xmp is not written,
// and extended sections already in the file are passed on. A false result also covers files with a
// multi-picture index, which this path does not relocate, unlike XmpIo::WriteJpeg.
bool JpegXmpReader::WriteJpegWithXmp(const XmpData& xmp, std::string* out) const {
  if (sections_.empty() || !xmp.HasStandardSection()) return false;
  for (const SectionView& section : sections_) {
    if (IsMultiPictureIndex(section.marker, section.data)) return false;
  }
  const std::string payload = StandardXmpPayload(xmp);
  if (payload.empty()) return false;
  // Copies the views, not the image bytes, so the reader's own list stays as read and can be used
  // again.
  std::vector<SectionView> sections = sections_;
  bool replaces = false;
  const size_t index = StandardXmpIndex(sections, &replaces);
  // This view points into payload, which therefore has to live until WriteSections returns.
  const SectionView standard{kApp1Marker, payload};
  if (replaces) {
    sections[index] = standard;
  } else {
    sections.insert(sections.begin() + index, standard);
  }
  return WriteSections(sections, out);
}

// Stores xmp in the section list, split into chunks where the extended packet needs it. The
// parameter is const, yet its standard document is modified: the GUID has to be in there before
// that document is serialized. The list itself is touched only once the standard payload is ready,
// so the failures above that point leave it unchanged.
bool XmpIo::SetXmpData(const XmpData& xmp, bool skip_extended) {
  if (sections_.empty() || !xmp.HasStandardSection()) return false;
  std::string extended_text;
  std::string guid;
  if (!skip_extended && xmp.HasExtendedSection()) {
    SerializeMeta(xmp.ExtendedSection(), &extended_text);
    if (extended_text.empty()) return false;
    if (extended_text.size() > kMaxExtendedXmpSize) {
      XMP_LOG(ERROR) << "The extended XMP section (at size " << extended_text.size()
                     << ") cannot have a size larger than " << kMaxExtendedXmpSize << " bytes";
      return false;
    }
    // The hash covers exactly the text that is cut into chunks below, its leading line feed
    // included. The text must not change in between, or the GUID would no longer describe it.
    guid = MD5Hash(extended_text);
    xmlNodePtr description = xml::GetFirstDescriptionElement(xmp.StandardSection());
    if (description == nullptr) return false;
    // A record written before already declares xmpNote: reuse that
    // declaration (pointing it at the note namespace) and update the GUID.
    xmlNsPtr note = nullptr;
    for (xmlNsPtr d = description->nsDef; d != nullptr; d = d->next) {
      if (d->prefix != nullptr && xmlStrEqual(d->prefix, X(XmpConst::HasExtensionPrefix()))) {
        note = d;
        break;
      }
    }
    if (note == nullptr) {
      note = xmlNewNs(description, X(XmpConst::NoteNamespace()), X(XmpConst::HasExtensionPrefix()));
    } else if (note->href == nullptr || !xmlStrEqual(note->href, X(XmpConst::NoteNamespace()))) {
      // The node's document owns the URI string, so it is released with xmlFree and replaced by a
      // copy from libxml2's allocator, which the document can free later.
      if (note->href != nullptr) xmlFree(const_cast<xmlChar*>(note->href));
      note->href = xmlStrdup(X(XmpConst::NoteNamespace()));
    }
    if (note == nullptr) return false;
    xmlSetNsProp(description, note, X(XmpConst::HasExtension()), X(guid.c_str()));
    // Removes an attribute of this name without namespace. The one just set is in the note
    // namespace and is not affected.
    xmlUnsetProp(description, X(XmpConst::HasExtension()));
  }

  const std::string payload = StandardXmpPayload(xmp);
  if (payload.empty()) return false;
  Section standard;
  standard.SetApp1Data(payload);
  bool replaces = false;
  const size_t index = StandardXmpIndex(sections_, &replaces);
  if (replaces) {
    sections_[index] = standard;
  } else {
    sections_.insert(sections_.begin() + index, standard);
  }
  if (extended_text.empty()) return true;

  const std::string signature = std::string(XmpConst::ExtensionHeader()) + '\0' + guid;
  const size_t header_length = signature.size() + XmpConst::ExtensionHeaderOffset();
  // Room for text in one chunk: with a 32-character GUID the header takes 34 + 1 + 32 + 8 = 75
  // bytes, which leaves 65458 - 75 = 65383.
  const size_t capacity = XmpConst::ExtendedMaxBufferSize() - header_length;
  const size_t total = extended_text.size();
  std::vector<Section> chunks;
  // For that capacity, 100000 bytes give chunks of 65383 and 34617. An exact multiple ends with a
  // chunk that has a header and no text; ReadXmpData accepts it, since its size equals the header
  // length.
  for (size_t k = 0; k <= total / capacity; ++k) {
    const size_t offset = k * capacity;
    std::string data = signature;
    WriteIntTo4Bytes(static_cast<uint32_t>(total), &data);
    WriteIntTo4Bytes(static_cast<uint32_t>(offset), &data);
    data.append(extended_text, offset, std::min(capacity, total - offset));
    Section chunk;
    chunk.SetApp1Data(data);
    chunks.push_back(std::move(chunk));
  }
  // Keeps the chunks in ascending offset order right after the standard section. ReadXmpData joins
  // them in list order, so this order must hold.
  sections_.insert(sections_.begin() + index + 1, chunks.begin(), chunks.end());
  return true;
}

bool XmpIo::GetExifData(std::string* exif) const {
  for (const Section& section : sections_) {
    if (section.IsExifData()) {
      *exif = section.data;
      return true;
    }
  }
  return false;
}

// Replaces the first EXIF section where it stands. Without one, a new section goes after a leading
// APP0, which JFIF wants directly behind the start of the image, or else to the front.
bool XmpIo::SetExifData(const std::string& exif) {
  for (Section& section : sections_) {
    if (section.IsExifData()) {
      section.data = exif;
      section.origin = kNoOrigin;
      return true;
    }
  }
  Section section;
  section.SetApp1Data(exif);
  const size_t index = !sections_.empty() && sections_.front().IsMarkerApp0() ? 1 : 0;
  sections_.insert(sections_.begin() + index, section);
  return true;
}

// Erases the matching sections and keeps the order of the rest. Finding none still counts as
// success.
bool XmpIo::RemoveAllXmpData() {
  sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                 [](const Section& s) {
                                   return s.IsStandardXmp() || s.IsExtendedXmp();
                                 }),
                  sections_.end());
  return true;
}

// The GUID in the standard packet stays. ReadXmpData then finds no chunks for it and still
// succeeds with the standard document alone.
bool XmpIo::RemoveExtendedXmpData() {
  sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                 [](const Section& s) { return s.IsExtendedXmp(); }),
                  sections_.end());
  return true;
}

bool XmpIo::RemoveExifData() {
  sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                 [](const Section& s) { return s.IsExifData(); }),
                  sections_.end());
  return true;
}

bool XmpIo::WriteJpeg(const std::string& filename) const {
  // Opening truncates an existing file, so its old content is gone even if writing fails later.
  std::ofstream file(filename, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    XMP_LOG(ERROR) << "Cannot open file: " << filename;
    return false;
  }
  WriteJpeg(&file);
  // Closing flushes buffered data, so the state is tested afterwards to include errors such as a
  // full disk.
  file.close();
  if (!file.good()) {
    XMP_LOG(ERROR) << "Error writing to file: " << filename;
    return false;
  }
  return true;
}

// Multi-picture indexes are adjusted in a separate list just before writing, because edits to
// sections_ can shift the positions they refer to; sections_ itself stays as it is.
bool XmpIo::WriteJpeg(std::ostream* stream) const {
  std::vector<std::string> payloads;
  return WriteSections(RelocateMultiPictureIndexes(sections_, &payloads), stream);
}

bool XmpIo::GetWidthHeight(int* width, int* height) const {
  return ReadWidthHeight(sections_, width, height);
}

bool JpegXmpReader::GetWidthHeight(int* width, int* height) const {
  return ReadWidthHeight(sections_, width, height);
}

// Logs one line for each section, such as "APP1 (0xe1), 1234 bytes, EXIF data".
void XmpIo::PrintJpegSections() const {
  for (const Section& section : sections_) {
    const char* name = section.IsMarkerApp0()     ? "APP0"
                       : section.IsMarkerApp1()   ? "APP1"
                       : section.IsMarkerApp2()   ? "APP2"
                       : section.IsMarkerSos()    ? "SOS"
                       : section.IsMarkerAnySof() ? "SOF"
                                                  : "???";
    std::ostringstream line;
    // std::dec switches the stream back after the marker; without it the size would print in
    // hexadecimal too.
    line << name << " (0x" << std::hex << section.marker << std::dec << "), "
         << section.data.size() << " bytes";
    if (section.IsExifData()) line << ", EXIF data";
    if (section.IsStandardXmp()) line << ", XMP standard";
    if (section.IsExtendedXmp()) line << ", XMP extended";
    if (section.IsMarkerSos()) line << ", image data";
    XMP_LOG(INFO) << line.str();
  }
}

}  // namespace xmpmeta
