// JPEG photos and their XMP come from users' files. Whatever the bytes, the
// section reader and the XMP reader must fail cleanly; sections read from a
// file write back to bytes that read as the same sections, and XMP that was
// read writes into a JPEG and reads back. The in-memory readers (views into
// the bytes) must find exactly what the stream readers find.
//
// The first input byte picks how the rest is used: as a whole JPEG file, as
// the standard XMP packet of a small JPEG, or split into a standard packet
// and an extended packet that it points at (so the XML readers are reached
// without the fuzzer having to discover JPEG framing first).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_assert.h"
#include "jpeg_segment.h"
#include "xmpmeta/gimage.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/jpeg_io.h"
#include "xmpmeta/xmp_io.h"

namespace {

using xmpmeta::Section;

const char kGuid[] = "00112233445566778899aabbccddeeff";

std::string Frame() { return Segment(0xC0, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9)); }
std::string Scan() { return std::string("\xFF\xDA\x00\x02\x12\x34\xFF\xD9", 8); }

std::string BuildJpeg(uint8_t mode, const std::string& rest) {
  if (mode % 3 == 0) return rest;
  const std::string standard_signature = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  if (mode % 3 == 1) {
    return "\xFF\xD8" + Segment(0xE1, standard_signature + rest.substr(0, 65000)) + Frame() + Scan();
  }
  const size_t cut = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) * rest.size() / 256;
  const std::string standard =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" +
      std::string(kGuid) + "'>" + rest.substr(0, std::min<size_t>(cut, 60000)) +
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  std::string jpeg = "\xFF\xD8" + Segment(0xE1, standard_signature + standard);
  const std::string extended = rest.substr(cut);
  const std::string chunk_signature =
      std::string("http://ns.adobe.com/xmp/extension/") + '\0' + kGuid + std::string(8, '\0');
  for (size_t offset = 0; offset < extended.size() || offset == 0; offset += 60000) {
    jpeg += Segment(0xE1, chunk_signature + extended.substr(offset, 60000));
    if (extended.size() <= 60000) break;
  }
  return jpeg + Frame() + Scan();
}

void CheckSectionsRoundTrip(const std::string& jpeg) {
  std::istringstream in(jpeg);
  const std::vector<Section> sections = xmpmeta::Parse(xmpmeta::ParseOptions(), &in);
  std::ostringstream out;
  if (!xmpmeta::WriteSections(sections, &out)) return;
  std::istringstream again(out.str());
  const std::vector<Section> back = xmpmeta::Parse(xmpmeta::ParseOptions(), &again);
  if (sections.empty()) return;
  FUZZ_ASSERT(back.size() == sections.size());
  for (size_t i = 0; i < back.size(); ++i) {
    FUZZ_ASSERT(back[i].marker == sections[i].marker);
    FUZZ_ASSERT(back[i].data == sections[i].data);
  }
}

void CheckInPlaceParse(const std::string& jpeg) {
  for (int variant = 0; variant < 4; ++variant) {
    xmpmeta::ParseOptions options;
    options.read_meta_only = variant == 1;
    if (variant >= 2) options.section_header = "http://ns.adobe.com/xap/1.0/";
    options.section_header_return_first = variant == 3;
    std::istringstream in(jpeg);
    const std::vector<Section> copied = xmpmeta::Parse(options, &in);
    const std::vector<xmpmeta::SectionView> viewed = xmpmeta::ParseInPlace(options, jpeg);
    FUZZ_ASSERT(copied.size() == viewed.size());
    for (size_t i = 0; i < copied.size(); ++i) {
      FUZZ_ASSERT(copied[i].marker == viewed[i].marker);
      FUZZ_ASSERT(copied[i].data == viewed[i].data);
    }
  }
}

// What the in-memory reader reads: whether the file reads, whether its XMP
// parses, and the pano it holds, as the stream reader's.
void CheckInPlaceXmp(const std::string& jpeg, const xmpmeta::XmpIo::ReadOptions& options,
                     bool read, const xmpmeta::XmpIo& io) {
  xmpmeta::JpegXmpReader reader;
  FUZZ_ASSERT(reader.ReadJpeg(jpeg, options) == read);
  if (!read) return;
  xmpmeta::XmpData from_stream;
  xmpmeta::XmpData in_place;
  const bool parsed = io.GetXmpData(&from_stream);
  FUZZ_ASSERT(reader.GetXmpData(&in_place) == parsed);
  if (!parsed) return;
  FUZZ_ASSERT(in_place.HasExtendedSection() == from_stream.HasExtendedSection());
  const std::unique_ptr<xmpmeta::GPano> a = xmpmeta::GPano::FromXmp(from_stream);
  const std::unique_ptr<xmpmeta::GPano> b = xmpmeta::GPano::FromXmp(in_place);
  FUZZ_ASSERT((a == nullptr) == (b == nullptr));
  const std::unique_ptr<xmpmeta::GImage> c = xmpmeta::GImage::FromXmp(from_stream);
  const std::unique_ptr<xmpmeta::GImage> d = xmpmeta::GImage::FromXmp(in_place);
  FUZZ_ASSERT((c == nullptr) == (d == nullptr));
  if (c != nullptr) FUZZ_ASSERT(c->GetData() == d->GetData());
}

void CheckXmp(const std::string& jpeg) {
  for (int variant = 0; variant < 3; ++variant) {
    xmpmeta::XmpIo io;
    xmpmeta::XmpIo::ReadOptions options;
    options.read_meta_only = variant == 1;
    options.skip_extended = variant == 2;
    std::istringstream in(jpeg);
    const bool read = io.ReadJpeg(&in, options);
    CheckInPlaceXmp(jpeg, options, read, io);
    if (!read) continue;
    int width = 0;
    int height = 0;
    io.GetWidthHeight(&width, &height);
    std::string exif;
    io.GetExifData(&exif);
    xmpmeta::XmpData xmp;
    if (!io.GetXmpData(&xmp)) continue;
    const bool has_pano = xmpmeta::GPano::FromXmp(xmp) != nullptr;
    xmpmeta::GPano::HasAnyPanoMetaData(xmp);
    xmpmeta::GImage::FromXmp(xmp);
    xmpmeta::GAudio::FromXmp(xmp);
    if (variant != 0) continue;

    // What was read writes into a JPEG and reads back.
    xmpmeta::XmpIo target;
    std::istringstream plain("\xFF\xD8" + Frame() + Scan());
    FUZZ_ASSERT(target.ReadJpeg(&plain, xmpmeta::XmpIo::ReadOptions()));
    if (!target.SetXmpData(xmp, false)) continue;
    std::ostringstream written;
    if (!target.WriteJpeg(&written)) continue;
    xmpmeta::XmpIo reread;
    std::istringstream written_in(written.str());
    FUZZ_ASSERT(reread.ReadJpeg(&written_in, xmpmeta::XmpIo::ReadOptions()));
    xmpmeta::XmpData back;
    FUZZ_ASSERT(reread.GetXmpData(&back));
    FUZZ_ASSERT((xmpmeta::GPano::FromXmp(back) != nullptr) == has_pano);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string jpeg = BuildJpeg(data[0], rest);
  CheckSectionsRoundTrip(jpeg);
  CheckInPlaceParse(jpeg);
  CheckXmp(jpeg);
  return 0;
}
