/*
 * Checks that XMP and EXIF survive being put into and taken out of JPEG bytes. Small helpers
 * assemble JPEGs from a metadata string, a one-component frame and a dummy scan, so that section
 * counts and byte offsets can be stated exactly. The tests feed those bytes to the copying XmpIo
 * and the in-place JpegXmpReader, then compare sections, packet text or output. Later tests go
 * through the file and stream functions, and the last two exchange files with exiftool where it is
 * installed. Tests that expect a logged failure capture stderr around the call.
 */
#include "xmpmeta/xmp_io.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"
#include "xmpmeta/gimage.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/md5.h"
#include "xmpmeta/test_jpeg.h"
#include "xmpmeta/vr_photo_writer.h"
#include "xmpmeta/xml/serializer_impl.h"
#include "xmpmeta/xml/utils.h"
#include "xmpmeta/xmp_const.h"
#include "xmpmeta/xmp_parser.h"
#include "xmpmeta/xmp_writer.h"

namespace xmpmeta {
namespace {

using testing_jpeg::MakeJpeg;
using testing_jpeg::ReadFile;
using testing_jpeg::RunCommand;
using testing_jpeg::TempPath;
using testing_jpeg::WriteFile;

// The terminating NUL belongs to the signature in the file and must be appended explicitly,
// because converting a C string stops before it. With it the standard signature is 29 bytes and
// the extension signature 35, which the size and offset checks below count on.
const std::string kStandardSignature = std::string(XmpConst::Header()) + '\0';
const std::string kExtensionSignature = std::string(XmpConst::ExtensionHeader()) + '\0';

// Builds marker, length and payload. The big-endian length counts its own two bytes but not the
// marker, so "JFIF" is stored with length 6. The payload must stay within 65533 bytes, since a
// larger sum no longer fits in the two length bytes.
std::string Segment(int marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  return s + payload;
}

// The height comes before the width: 0x0BB8 is 3000 and 0x0FA0 is 4000, the values GetWidthHeight
// must return below. The explicit length 9 keeps the trailing zero byte.
const std::string kFrame = Segment(0xC0, std::string("\x08\x0B\xB8\x0F\xA0\x01\x01\x11\x00", 9));
// The length field holds 2, so the scan header is empty and "scan" stands for the coded data,
// closed by the end-of-image marker. The count of 10 is needed because the literal contains a zero
// byte.
const std::string kScan = std::string("\xFF\xDA\x00\x02scan\xFF\xD9", 10);

// Without metadata this reads as exactly two sections, frame and scan, which is the base for every
// section count in the tests.
std::string Jpeg(const std::string& metadata) { return "\xFF\xD8" + metadata + kFrame + kScan; }

// Lays out the 75 bytes that precede a chunk's payload: signature (35), GUID (32), total packet
// size (4) and offset (4), the numbers big-endian. The total and offset are taken as given and not
// checked against the payload, so a test can store wrong ones.
std::string ExtendedChunk(const std::string& guid, uint32_t total, uint32_t offset,
                          const std::string& payload) {
  std::string data = kExtensionSignature + guid;
  for (uint32_t v : {total, offset}) {
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((v >> shift) & 0xFF);
  }
  return Segment(0xE1, data + payload);
}

// The local stream may go away on return because XmpIo keeps copies of the sections. EXPECT is
// used since ASSERT cannot return from a function with a result, so a failed read still hands back
// an XmpIo.
XmpIo Read(const std::string& bytes, XmpIo::ReadOptions options = XmpIo::ReadOptions()) {
  XmpIo io;
  std::istringstream in(bytes);
  EXPECT_TRUE(io.ReadJpeg(&in, options));
  return io;
}

// The packet text the writer stores for `doc` (dump without the declaration).
std::string PacketText(xmlDocPtr doc) {
  const std::string dump = xml::XmlDocToString(doc);
  // Searching from index 1 skips the declaration's own '<' and finds the root element. Stepping
  // back one keeps the character in front of it, which therefore counts towards the packet's size
  // and its MD5. A dump with no second '<' would make substr throw.
  return dump.substr(dump.find('<', 1) - 1);
}

// Sets T:P on the first rdf:Description. A failed ASSERT here only leaves this helper; the calling
// test goes on.
void WriteTestProperty(xmlDocPtr doc, const std::string& value) {
  std::unordered_map<std::string, xmlNsPtr> ns;
  PopulateNamespaceMap({{"T", "urn:test"}}, &ns);
  auto s = xml::SerializerImpl::FromDataAndSerializeNamespaces(ns, xml::GetFirstDescriptionElement(doc));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WriteProperty("T", "P", value));
}

// Pads the packet's test property so the packet text is exactly `size` bytes.
void PadPacketTo(xmlDocPtr doc, size_t size) {
  // The empty property is written first so that the measured base already includes the attribute's
  // name, its quotes and the namespace. Each 'a' then adds one byte, as it needs no escaping: with
  // a base of 250, a target of 300 takes fifty of them. The second write replaces the first, which
  // the final size check confirms.
  WriteTestProperty(doc, "");
  const size_t base = PacketText(doc).size();
  ASSERT_LE(base, size);
  WriteTestProperty(doc, std::string(size - base, 'a'));
  ASSERT_EQ(PacketText(doc).size(), size);
}

// The largest standard packet is 65502 bytes: with the 29-byte signature that is 65531 bytes of
// data, and 65533 in the length field, still within its 65535. One byte more must be refused.
TEST(XmpIoTest, StandardPacketSizeLimit) {
  for (size_t size : {size_t{65502}, size_t{65503}}) {
    auto xmp = XmpData::Create(false);
    PadPacketTo(xmp->StandardSection(), size);
    XmpIo io = Read(Jpeg(""));
    testing::internal::CaptureStderr();
    const bool set = io.SetXmpData(*xmp, false);
    // Read before branching because the capture has to end on both paths; googletest allows only
    // one stderr capture at a time, and the loop starts another.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(set, size == 65502) << size;
    if (set) {
      ASSERT_EQ(io.sections().size(), 3u);
      EXPECT_EQ(io.sections()[0].data.size(), 29 + size);
    } else {
      // A refused packet leaves the sections as they were read, frame and scan only.
      EXPECT_EQ(io.sections().size(), 2u);
      EXPECT_NE(log.find("The standard XMP section (at size 65503) cannot have a size larger than "
                         "65502 bytes"),
                std::string::npos);
      EXPECT_NE(log.find("Could not find a valid index for inserting the standard sections"),
                std::string::npos);
    }
  }
}

// A chunk carries at most 65383 packet bytes, which with the 75 bytes before them makes 65458.
TEST(XmpIoTest, ExtendedPacketChunkBoundaries) {
  struct Case {
    size_t size;
    std::vector<size_t> payloads;
  };
  // The number of chunks is size / 65383 + 1, so an exact multiple ends with an empty chunk: 65383
  // gives {65383, 0}. 2 * 65383 + 5 gives two full chunks and one of 5.
  const Case cases[] = {{300, {300}}, {65383, {65383, 0}}, {65384, {65383, 1}},
                        {2 * 65383 + 5, {65383, 65383, 5}}};
  for (const Case& c : cases) {
    auto xmp = XmpData::Create(true);
    PadPacketTo(xmp->ExtendedSection(), c.size);
    const std::string text = PacketText(xmp->ExtendedSection());
    const std::string guid = MD5Hash(text);
    XmpIo io = Read(Jpeg(Segment(0xE0, "JFIF")));
    ASSERT_TRUE(io.SetXmpData(*xmp, false));
    const std::vector<Section>& sections = io.sections();
    // The four others are the standard XMP, the APP0, the frame and the scan. The chunks lie
    // directly after the standard section, hence the index 1 + k.
    ASSERT_EQ(sections.size(), 4 + c.payloads.size()) << c.size;
    EXPECT_TRUE(sections[0].IsStandardXmp());  // before the APP0
    std::string joined;
    for (size_t k = 0; k < c.payloads.size(); ++k) {
      const std::string& data = sections[1 + k].data;
      ASSERT_TRUE(sections[1 + k].IsExtendedXmp());
      ASSERT_EQ(data.size(), 75 + c.payloads[k]) << c.size << " chunk " << k;
      EXPECT_LE(data.size(), 65458u);
      EXPECT_EQ(data.substr(35, 32), guid);
      // The casts through uint8_t keep bytes of 0x80 and above from being sign-extended where char
      // is signed, which would spoil the upper bits of the result.
      auto be32 = [&data](size_t at) {
        return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
               (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
      };
      EXPECT_EQ(be32(67), c.size);
      // Offsets count packet bytes only, not the 75 bytes in front of each payload, so the third
      // chunk says 130766.
      EXPECT_EQ(be32(71), k * 65383);
      joined += data.substr(75);
    }
    EXPECT_EQ(joined, text);
    // The standard packet points at the extended one, and both read back.
    XmpData back;
    ASSERT_TRUE(io.GetXmpData(&back));
    ASSERT_TRUE(back.HasExtendedSection()) << c.size;
    EXPECT_EQ(PacketText(back.ExtendedSection()), text);
  }
}

// Where a new standard section goes depends on what leads the file: behind a leading EXIF section,
// otherwise at the very front, even before an APP0. An existing standard section keeps its
// position and only its content changes.
TEST(XmpIoTest, StandardSectionPlacement) {
  auto xmp = XmpData::Create(false);
  WriteTestProperty(xmp->StandardSection(), "v");
  // The explicit length keeps the two NULs that belong to the EXIF signature; without it the
  // literal would end at "Exif".
  const std::string exif = Segment(0xE1, std::string("Exif\0\0MM", 8));
  const std::string old_xmp = Segment(0xE1, kStandardSignature + "<old/>");
  struct Case {
    std::string name;
    std::string metadata;
    size_t index;
    size_t count;
  };
  const Case cases[] = {
      {"after leading exif", exif + Segment(0xE0, "JFIF"), 1, 5},
      {"before leading app0", Segment(0xE0, "JFIF") + exif, 0, 5},
      {"replaces in place", Segment(0xE0, "JFIF") + Segment(0xDB, "q") + old_xmp, 2, 5},
  };
  for (const Case& c : cases) {
    XmpIo io = Read(Jpeg(c.metadata));
    ASSERT_TRUE(io.SetXmpData(*xmp, false));
    ASSERT_EQ(io.sections().size(), c.count) << c.name;
    EXPECT_TRUE(io.sections()[c.index].IsStandardXmp()) << c.name;
    // Finding the new property shows that the section holds the new packet and not the "<old/>"
    // one.
    EXPECT_NE(io.sections()[c.index].data.find("T:P=\"v\""), std::string::npos) << c.name;
  }
  // Extended chunks follow the replaced standard section.
  auto stereo = XmpData::Create(true);
  WriteTestProperty(stereo->ExtendedSection(), "x");
  XmpIo io = Read(Jpeg(Segment(0xE0, "JFIF") + Segment(0xDB, "q") + old_xmp));
  ASSERT_TRUE(io.SetXmpData(*stereo, false));
  EXPECT_TRUE(io.sections()[2].IsStandardXmp());
  EXPECT_TRUE(io.sections()[3].IsExtendedXmp());
  // With skip_extended nothing of the extended packet is written.
  XmpIo skipped = Read(Jpeg(""));
  // A separate XmpData is used because a SetXmpData call that writes chunks also sets the pointer
  // in the standard packet, and the check below needs a packet without one.
  auto fresh = XmpData::Create(true);
  WriteTestProperty(fresh->ExtendedSection(), "x");
  ASSERT_TRUE(skipped.SetXmpData(*fresh, true));
  EXPECT_EQ(skipped.sections().size(), 3u);
  // A pointer left behind would send readers looking for chunks that were not written.
  EXPECT_EQ(skipped.sections()[0].data.find("HasExtendedXMP"), std::string::npos);
}

// Writing through the in-place reader gives, byte for byte, what XmpIo
// writes from a copy of the same file; where it cannot (a multi-picture
// index to relocate, a packet too long), it writes nothing and says so.
TEST(XmpIoTest, TheInPlaceWriterWritesWhatXmpIoWrites) {
  // Has an extended packet on purpose: the in-place writer stores only the standard one, so the
  // comparison also covers leaving the rest out.
  auto xmp = XmpData::Create(true);
  WriteTestProperty(xmp->StandardSection(), "v");
  WriteTestProperty(xmp->ExtendedSection(), "x");
  auto too_long = XmpData::Create(false);
  // One byte over the limit, so the failure comes from the packet's size alone.
  PadPacketTo(too_long->StandardSection(), XmpConst::MaxBufferSize() + 1);
  const std::string exif = Segment(0xE1, std::string("Exif\0\0MM", 8));
  const std::string old_xmp = Segment(0xE1, kStandardSignature + "<old/>");
  // Only the index's signature and the eight-byte header after it, with no image entries. Its
  // presence is enough to make the in-place writer decline.
  const std::string mpf = Segment(0xE2, std::string("MPF\0II*\0\x08\0\0\0", 12));
  const struct Case {
    std::string name;
    std::string jpeg;
    const XmpData* xmp;
    bool written;
  } cases[] = {
      {"an encoder's own file", MakeJpeg(64, 32), xmp.get(), true},
      {"no metadata", Jpeg(""), xmp.get(), true},
      {"after leading exif", Jpeg(exif + Segment(0xE0, "JFIF")), xmp.get(), true},
      {"before leading app0", Jpeg(Segment(0xE0, "JFIF") + exif), xmp.get(), true},
      {"replaces in place", Jpeg(Segment(0xE0, "JFIF") + Segment(0xDB, "q") + old_xmp), xmp.get(),
       true},
      {"a multi-picture index", Jpeg(Segment(0xE0, "JFIF") + mpf), xmp.get(), false},
      {"a packet too long", Jpeg(""), too_long.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegXmpReader reader;
    ASSERT_TRUE(reader.ReadJpeg(c.jpeg, XmpIo::ReadOptions()));
    int width = 0, height = 0;
    ASSERT_TRUE(reader.GetWidthHeight(&width, &height));
    // Starting values differ from those of width and height, so two calls that set nothing could
    // not pass as equal.
    int copied_width = -1, copied_height = -1;
    XmpIo copied = Read(c.jpeg);
    ASSERT_TRUE(copied.GetWidthHeight(&copied_width, &copied_height));
    EXPECT_EQ(width, copied_width);
    EXPECT_EQ(height, copied_height);
    // Starts non-empty so that a writer which appended to the output instead of replacing it would
    // fail the comparison.
    std::string written = "left over";
    EXPECT_EQ(reader.WriteJpegWithXmp(*c.xmp, &written), c.written);
    // After a failure the content of the output string is unspecified, so only the return value is
    // checked.
    if (!c.written) continue;
    // skip_extended has to be true here to match what WriteJpegWithXmp does.
    ASSERT_TRUE(copied.SetXmpData(*c.xmp, true));
    std::ostringstream expected;
    ASSERT_TRUE(copied.WriteJpeg(&expected));
    EXPECT_EQ(written, expected.str());
  }
}

// Gives the signature and a minimal packet whose description carries the given attributes. Both
// the xmpNote and T prefixes are declared, so callers can pass a pointer, a plain property or
// both.
std::string StandardPacket(const std::string& description_attributes) {
  return kStandardSignature +
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
         "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmlns:T='urn:test' " +
         description_attributes + "/></rdf:RDF></x:xmpmeta>";
}

const std::string kExtendedText =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:T='urn:test' T:E='extended'/></rdf:RDF></x:xmpmeta>";
// A fixed value rather than a digest of the packet. The cases below still read back, so a chunk is
// matched by its GUID equalling the pointer, not by hashing its content.
const std::string kGuid = "0123456789abcdef0123456789abcdef";

std::string ReadExtendedValue(const XmpData& xmp) {
  xmlChar* v = xmlGetNsProp(xml::GetFirstDescriptionElement(xmp.ExtendedSection()),
                            reinterpret_cast<const xmlChar*>("E"),
                            reinterpret_cast<const xmlChar*>("urn:test"));
  std::string s = v ? reinterpret_cast<const char*>(v) : "<none>";
  xmlFree(v);
  return s;
}

// Cuts the text into chunks that each state the whole text's size and their own offset. With 20
// bytes and a size of 7 the offsets are 0, 7 and 14, and the last chunk holds 6 bytes. A size of 0
// would never end.
std::string SmallChunks(const std::string& text, size_t size) {
  std::string chunks;
  for (size_t at = 0; at < text.size(); at += size) {
    chunks += ExtendedChunk(kGuid, text.size(), at, text.substr(at, size));
  }
  return chunks;
}

// The stream reader (sections copied) and the in-memory reader (sections
// viewed in place) read every file alike.
TEST(XmpIoTest, ReadsPacketsAsStoredInFiles) {
  const std::string pointer = "xmpNote:HasExtendedXMP='" + kGuid + "'";
  const size_t half = kExtendedText.size() / 2;
  const std::string first = kExtendedText.substr(0, half);
  const std::string second = kExtendedText.substr(half);
  // `ok` is the result of GetXmpData, and `extended` tells whether an extended section was loaded.
  // They differ when a pointer names a packet whose chunks are not in the file: reading succeeds
  // with the standard packet alone.
  struct Case {
    std::string name;
    std::string metadata;
    bool ok;
    bool extended;
  };
  // In the second case the first half claims offset 999 and the second half 0, yet they are joined
  // as stored. In the long case the comment takes 20007 bytes, so with chunks of 6001 the root
  // element starts in the fourth, at offset 18003, and parsing has to carry on across pieces.
  const Case cases[] = {
      {"xpacket trailer and padding",
       Segment(0xE1, StandardPacket("T:S='s'") + "\n<?xpacket end='w'?>" + std::string(50, ' ')),
       true, false},
      {"chunks in file order whatever their offsets",
       Segment(0xE1, StandardPacket(pointer)) +
           ExtendedChunk(kGuid, kExtendedText.size(), 999, first) +
           ExtendedChunk(kGuid, kExtendedText.size(), 0, second),
       true, true},
      {"many small chunks", Segment(0xE1, StandardPacket(pointer)) + SmallChunks(kExtendedText, 7),
       true, true},
      {"packet longer than the parser reads at a time",
       Segment(0xE1, StandardPacket(pointer)) +
           SmallChunks("<!--" + std::string(20000, 'x') + "-->" + kExtendedText, 6001),
       true, true},
      {"chunks of another packet are ignored",
       Segment(0xE1, StandardPacket(pointer)) +
           ExtendedChunk("ffffffffffffffffffffffffffffffff", kExtendedText.size(), 0,
                         kExtendedText),
       true, false},
      {"pointer as an element",
       Segment(0xE1, kStandardSignature +
                         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                         "<rdf:Description xmlns:xmpNote='http://ns.adobe.com/xmp/note/'>"
                         "<xmpNote:HasExtendedXMP>" + kGuid +
                         "</xmpNote:HasExtendedXMP></rdf:Description></rdf:RDF></x:xmpmeta>") +
           ExtendedChunk(kGuid, kExtendedText.size(), 0, kExtendedText),
       true, true},
      {"broken extended packet",
       Segment(0xE1, StandardPacket(pointer)) + ExtendedChunk(kGuid, 5, 0, "<x:xm"), false, false},
      {"broken standard packet", Segment(0xE1, kStandardSignature + "<x:xmpmeta>"), false, false},
      {"empty standard packet", Segment(0xE1, kStandardSignature + ">"), false, false},
      {"no xmp", Segment(0xE0, "JFIF"), false, false},
  };
  for (const Case& c : cases) {
    // Must outlive `reader`, whose sections are views into this string.
    const std::string bytes = Jpeg(c.metadata);
    XmpIo io = Read(bytes);
    JpegXmpReader reader;
    EXPECT_TRUE(reader.ReadJpeg(bytes, XmpIo::ReadOptions())) << c.name;
    for (bool in_place : {false, true}) {
      // A fresh XmpData for each reader, so that sections loaded by the first cannot make the
      // second look right.
      XmpData xmp;
      testing::internal::CaptureStderr();
      EXPECT_EQ(in_place ? reader.GetXmpData(&xmp) : io.GetXmpData(&xmp), c.ok) << c.name;
      // Ends the capture and drops the messages the broken cases log; the next round could not
      // start a capture otherwise.
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(xmp.HasExtendedSection(), c.extended) << c.name;
      if (c.extended) EXPECT_EQ(ReadExtendedValue(xmp), "extended") << c.name;
    }
  }
}

TEST(XmpIoTest, DocumentTypeDeclarationsAreRefused) {
  // Entity expansion ("billion laughs") needs a DTD; packets never have one.
  std::string bomb = "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaaaa'>";
  // Each entity refers ten times to the one before it. 'a' is 10 characters, 'b' 100, and so on up
  // to 'j' with 10^10, all from a packet of a few hundred bytes.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string("<!ENTITY ") + c + " '";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + static_cast<char>(c - 1) + ";";
    bomb += "'>";
  }
  bomb += "]><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
          "xmlns:T='urn:test' T:E='&j;'/></rdf:RDF></x:xmpmeta>";
  // Declares no entities and only names an outside file, so it shows that the declaration itself
  // is refused, not just entity use.
  const std::string external =
      "<!DOCTYPE x SYSTEM 'http://127.0.0.1:9/evil.dtd'><x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParseXmpPacket(bomb, true), nullptr);
  EXPECT_EQ(ParseXmpPacket(external, false), nullptr);
  // The control: a packet without a declaration must still parse in the same mode. The caller owns
  // the returned document and frees it.
  xmlDocPtr plain = ParseXmpPacket(kExtendedText, true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(plain, nullptr);
  xmlFreeDoc(plain);
  EXPECT_NE(log.find("document type declaration refused"), std::string::npos);

  const std::string pointer = "xmpNote:HasExtendedXMP='" + kGuid + "'";
  // The same packet arriving through a file's extended chunk has to be refused as well, not only
  // in a direct call.
  XmpIo io = Read(Jpeg(Segment(0xE1, StandardPacket(pointer)) +
                       ExtendedChunk(kGuid, bomb.size(), 0, bomb)));
  XmpData xmp;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(io.GetXmpData(&xmp));
  testing::internal::GetCapturedStderr();
  // A false result does not mean an empty XmpData: the standard packet was parsed first and stays,
  // so callers have to go by the return value.
  EXPECT_TRUE(xmp.HasStandardSection());
  EXPECT_FALSE(xmp.HasExtendedSection());
}

TEST(XmpIoTest, WholeFileReadsNeedFrameHeaderAndImageData) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  const std::string app0 = Segment(0xE0, "JFIF");
  // The second case has a 0xC4 segment, a Huffman table, whose marker lies among the frame header
  // markers but is not one. Taking the whole range as frames would wrongly accept it.
  const Case cases[] = {
      {"complete", "\xFF\xD8" + app0 + kFrame + kScan, true},
      {"no frame header", "\xFF\xD8" + app0 + Segment(0xC4, "dht") + kScan, false},
      {"no scan", "\xFF\xD8" + app0 + kFrame, false},
      {"signature only", "\xFF\xD8", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    XmpIo io;
    JpegXmpReader reader;
    std::istringstream in(c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(io.ReadJpeg(&in, XmpIo::ReadOptions()), c.ok) << c.name;
    EXPECT_EQ(reader.ReadJpeg(c.bytes, XmpIo::ReadOptions()), c.ok) << c.name;
    testing::internal::GetCapturedStderr();
    // A failed read leaves no partial sections behind, even when some were parsed before the fault
    // was found.
    if (!c.ok) EXPECT_TRUE(io.sections().empty()) << c.name;
    if (!c.ok) EXPECT_TRUE(reader.sections().empty()) << c.name;
  }
  // Metadata-only reads stop before the image data and need neither.
  XmpIo io;
  // The stream ends right after the EXIF section, with neither frame nor scan.
  std::istringstream in("\xFF\xD8" + Segment(0xE1, std::string("Exif\0\0", 6)));
  XmpIo::ReadOptions meta;
  meta.read_meta_only = true;
  EXPECT_TRUE(io.ReadJpeg(&in, meta));
}

TEST(XmpIoTest, ExifSizeAndRemoval) {
  XmpIo io = Read(Jpeg(Segment(0xE0, "JFIF")));
  // A failed GetExifData must leave the caller's string alone, which the marker text shows.
  std::string exif = "untouched";
  EXPECT_FALSE(io.GetExifData(&exif));
  EXPECT_EQ(exif, "untouched");
  ASSERT_TRUE(io.SetExifData(std::string("Exif\0\0one", 9)));
  EXPECT_TRUE(io.sections()[1].IsExifData());  // right after the APP0
  // The second call replaces the first section instead of adding another, so the count stays at
  // four: APP0, EXIF, frame and scan.
  ASSERT_TRUE(io.SetExifData(std::string("Exif\0\0two", 9)));
  ASSERT_TRUE(io.GetExifData(&exif));
  EXPECT_EQ(exif, std::string("Exif\0\0two", 9));
  EXPECT_EQ(io.sections().size(), 4u);
  int width = 0;
  int height = 0;
  ASSERT_TRUE(io.GetWidthHeight(&width, &height));
  EXPECT_EQ(width, 4000);
  EXPECT_EQ(height, 3000);

  auto xmp = XmpData::Create(true);
  WriteTestProperty(xmp->ExtendedSection(), "x");
  ASSERT_TRUE(io.SetXmpData(*xmp, false));
  // The four sections from before plus the standard XMP and one extended chunk, which is enough
  // for so short a packet.
  EXPECT_EQ(io.sections().size(), 6u);
  io.RemoveExtendedXmpData();
  EXPECT_EQ(io.sections().size(), 5u);
  io.RemoveAllXmpData();
  io.RemoveExifData();
  // Left are the APP0, the frame and the scan, so each removal took only its own kind of section.
  ASSERT_EQ(io.sections().size(), 3u);
  EXPECT_TRUE(io.sections()[0].IsMarkerApp0());

  XmpIo no_frame;
  std::istringstream in("\xFF\xD8" + Segment(0xC4, "dht"));
  XmpIo::ReadOptions meta;
  meta.read_meta_only = true;
  // The result is not checked. A metadata-only read keeps just APP1 sections, so the table segment
  // is dropped and there is no frame to take a size from.
  no_frame.ReadJpeg(&in, meta);
  EXPECT_FALSE(no_frame.GetWidthHeight(&width, &height));

  testing::internal::CaptureStderr();
  io.PrintJpegSections();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("APP0 (0xe0), 4 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("SOF (0xc0), 9 bytes"), std::string::npos) << log;
  // The scan's count includes its two length bytes: 2 + "scan" + the end marker make 8. The
  // frame's 9 bytes are the payload alone.
  EXPECT_NE(log.find("SOS (0xda), 8 bytes, image data"), std::string::npos) << log;
}

TEST(XmpParserTest, FileNamesAndStreams) {
  // Not a real JPEG: the image data is carried as plain bytes and has to come back unchanged.
  const std::string right = "right eye";
  auto stereo = XmpData::Create(false);
  PanoMetaData meta;
  meta.full_width = 8;
  meta.full_height = 4;
  meta.cropped_width = 4;
  meta.cropped_height = 4;
  ASSERT_TRUE(WriteVrPhotoMetaToXmp(*GPano::CreateFromData(meta),
                                    GImage::CreateFromData(right, "image/jpeg").get(), nullptr,
                                    stereo.get()));
  const std::string upper = TempPath("photo.JPG");
  ASSERT_TRUE(WriteLeftEyeAndXmpMeta(Jpeg(""), upper, *stereo));
  const std::string jpeg = ReadFile(upper);

  struct Case {
    std::string name;
    bool ok;
  };
  // Every copy holds the same bytes, so differing results can only come from the file name.
  const std::string renamed[] = {TempPath("photo.Jpeg"), TempPath("photo.png"),
                                 TempPath("photo.jpg.bak")};
  for (const std::string& path : renamed) WriteFile(path, jpeg);
  // The extension is compared without regard to case, and only the last one counts: ".JPG" and
  // ".Jpeg" pass, while "photo.jpg.bak" does not.
  const Case cases[] = {{upper, true}, {renamed[0], true}, {renamed[1], false},
                        {renamed[2], false}, {TempPath("missing.jpg"), false}};
  for (const Case& c : cases) {
    XmpData xmp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadXmpHeader(c.name, false, &xmp), c.ok) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.name.find(".png") != std::string::npos) {
      EXPECT_NE(log.find("XMP parse: only JPEG file is supported"), std::string::npos);
    }
  }
  auto image = GImage::FromJpegFile(upper);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetData(), right);
  EXPECT_TRUE(GImage::IsPresent(upper));
  EXPECT_FALSE(GAudio::IsPresent(upper));
  ASSERT_NE(GPano::FromJpegFile(upper), nullptr);
  EXPECT_EQ(GPano::FromJpegFile(upper)->GetPanoMetaData().full_width, 8);

  XmpData skipped;
  // The file does hold an extended packet, as the full read below shows; the flag alone keeps it
  // from being loaded.
  ASSERT_TRUE(ReadXmpFromMemory(jpeg, true, &skipped));
  EXPECT_TRUE(skipped.HasStandardSection());
  EXPECT_FALSE(skipped.HasExtendedSection());
  XmpData full;
  ASSERT_TRUE(ReadXmpFromMemory(jpeg, false, &full));
  EXPECT_TRUE(full.HasExtendedSection());

  const std::string not_written = TempPath("never.jpg");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteLeftEyeAndXmpMeta("not a jpeg", not_written, *stereo));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error reading JPEG from in-memory data"),
            std::string::npos);
  // An input that cannot be read must leave no output content under the target name.
  EXPECT_EQ(ReadFile(not_written), "");
  std::istringstream in(Jpeg(""));
  std::ostringstream out;
  ASSERT_TRUE(AddXmpMetaToJpegStream(&in, *stereo, &out));
  XmpData again;
  ASSERT_TRUE(ReadXmpFromMemory(out.str(), false, &again));
  EXPECT_EQ(GImage::FromXmp(again)->GetData(), right);
  for (const std::string& path : renamed) std::remove(path.c_str());
  std::remove(upper.c_str());
}

// Shared by both exiftool tests, so the numbers in their commands have to be changed along with
// these. The crop is centred: 2000 pixels wide from 1000 within 4000. 12.5 is exact in binary,
// which lets the heading be compared for equality.
PanoMetaData StereoMeta() {
  PanoMetaData meta;
  meta.full_width = 4000;
  meta.full_height = 2000;
  meta.cropped_width = 2000;
  meta.cropped_height = 2000;
  meta.cropped_left = 1000;
  meta.cropped_top = 0;
  meta.initial_heading_degrees = 180;
  meta.initial_pitch_degrees = 0;
  meta.pose_heading_degrees = 12.5f;
  return meta;
}

// exiftool is the independent reader: it must find our GPano values and take
// the right eye out of the two extended chunks byte for byte.
TEST(ExiftoolTest, ReadsWhatWeWrite) {
  if (!testing_jpeg::HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  const std::string left = MakeJpeg(320, 240);
  const std::string right = MakeJpeg(260, 260, /*noise=*/true, 95);
  // Base64 grows data by a third, so this estimates the encoded size. Anything above 65383 needs a
  // second chunk: 52501 bytes give 70001. The noise and high quality setting make so small a
  // picture large enough.
  ASSERT_GT(right.size() * 4 / 3, 70000u);
  auto xmp = XmpData::Create(false);
  ASSERT_TRUE(WriteVrPhotoMetaToXmp(*GPano::CreateFromData(StereoMeta()),
                                    GImage::CreateFromData(right, "image/jpeg").get(), nullptr,
                                    xmp.get()));
  const std::string path = TempPath("stereo.jpg");
  ASSERT_TRUE(WriteLeftEyeAndXmpMeta(left, path, *xmp));
  XmpIo io = Read(ReadFile(path));
  int chunks = 0;
  for (const Section& s : io.sections()) chunks += s.IsExtendedXmp();
  EXPECT_EQ(chunks, 2);

  // With -s3 exiftool prints bare values, one per line, here in the order the tags are asked for,
  // so the expected text depends on that order.
  EXPECT_EQ(RunCommand("exiftool -s3 -XMP-GPano:FullPanoWidthPixels -XMP-GPano:FullPanoHeightPixels "
                "-XMP-GPano:CroppedAreaLeftPixels -XMP-GPano:CroppedAreaTopPixels "
                "-XMP-GPano:CroppedAreaImageWidthPixels -XMP-GPano:CroppedAreaImageHeightPixels "
                "-XMP-GPano:InitialViewHeadingDegrees -XMP-GPano:PoseHeadingDegrees "
                "-XMP-GPano:ProjectionType -XMP-GImage:ImageMimeType '" + path + "'"),
            "4000\n2000\n1000\n0\n2000\n2000\n180\n12.500000\nequirectangular\nimage/jpeg\n");
  // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of binary
  // bytes.
  EXPECT_TRUE(RunCommand("exiftool -b -XMP-GImage:ImageData '" + path + "'") == right);
  std::remove(path.c_str());
}

TEST(ExiftoolTest, WeReadWhatExiftoolWrites) {
  if (!testing_jpeg::HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  const std::string path = TempPath("by_exiftool.jpg");
  const std::string right_path = TempPath("right.jpg");
  const std::string right = MakeJpeg(260, 260, /*noise=*/true, 95);
  WriteFile(path, MakeJpeg(320, 240));
  WriteFile(right_path, right);
  // "<=" makes exiftool take the tag's value from the named file, so the right eye has to be on
  // disk first. -overwrite_original keeps it from leaving a backup copy beside the photo.
  RunCommand("exiftool -q -overwrite_original -XMP-GPano:FullPanoWidthPixels=4000 "
      "-XMP-GPano:FullPanoHeightPixels=2000 -XMP-GPano:CroppedAreaLeftPixels=1000 "
      "-XMP-GPano:CroppedAreaTopPixels=0 -XMP-GPano:CroppedAreaImageWidthPixels=2000 "
      "-XMP-GPano:CroppedAreaImageHeightPixels=2000 -XMP-GPano:InitialViewHeadingDegrees=180 "
      "-XMP-GPano:InitialViewPitchDegrees=0 -XMP-GPano:PoseHeadingDegrees=12.5 "
      "-XMP-GPano:ProjectionType=equirectangular -XMP-GImage:ImageMimeType=image/jpeg "
      "'-XMP-GImage:ImageData<=" + right_path + "' '" + path + "'");
  XmpData xmp;
  ASSERT_TRUE(ReadXmpHeader(path, false, &xmp));
  auto gpano = GPano::FromXmp(xmp);
  ASSERT_NE(gpano, nullptr);
  const PanoMetaData& got = gpano->GetPanoMetaData();
  const PanoMetaData want = StereoMeta();
  EXPECT_EQ(got.full_width, want.full_width);
  EXPECT_EQ(got.full_height, want.full_height);
  EXPECT_EQ(got.cropped_left, want.cropped_left);
  EXPECT_EQ(got.cropped_top, want.cropped_top);
  EXPECT_EQ(got.cropped_width, want.cropped_width);
  EXPECT_EQ(got.cropped_height, want.cropped_height);
  EXPECT_EQ(got.initial_heading_degrees, want.initial_heading_degrees);
  EXPECT_EQ(got.initial_pitch_degrees, want.initial_pitch_degrees);
  EXPECT_EQ(got.pose_heading_degrees, want.pose_heading_degrees);
  // StereoMeta does not set the projection, so this compares the default with the equirectangular
  // value given to exiftool.
  EXPECT_EQ(got.projection_type, want.projection_type);
  EXPECT_TRUE(GPano::HasAnyPanoMetaData(xmp));
  auto image = GImage::FromXmp(xmp);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetMime(), "image/jpeg");
  EXPECT_TRUE(image->GetData() == right);
  std::remove(path.c_str());
  std::remove(right_path.c_str());
}

}  // namespace
}  // namespace xmpmeta
