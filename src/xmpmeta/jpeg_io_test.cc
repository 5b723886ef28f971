/*
 * These tests build small JPEG files as byte strings and check how they are split into sections,
 * filtered by options and written back. Segment and the k constants supply the pieces, and
 * SampleFile joins them into one complete file. Most tests go through ParseString, which runs the
 * stream reader and the in-memory reader on the same bytes and demands equal sections and equal
 * warnings, so a case added there covers both. Write turns sections back into bytes, so a test can
 * compare a whole file before and after.
 */
#include "xmpmeta/jpeg_io.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace xmpmeta {
namespace {

// Builds one section: 0xFF, the marker, a big-endian two-byte length and the payload. The length
// counts its own two bytes, so "JFIF" gets 00 06. Payloads must stay within 65533 bytes, since
// higher bits of the length would be cut off.
std::string Segment(int marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  const size_t length = payload.size() + 2;
  s += static_cast<char>(length >> 8);
  s += static_cast<char>(length & 0xFF);
  return s + payload;
}

const std::string kSoi = "\xFF\xD8";
// The explicit length 6 keeps the two NUL bytes; without it the string would end after "Exif".
const std::string kExif = std::string("Exif\0\0", 6) + "II*";
const std::string kXmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>";
// The header's length 00 08 covers itself and the six bytes after it. The explicit count of 10 is
// needed because the literal contains NUL bytes.
const std::string kScan = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) +
                          "\x12\x34\xFF\x00\x56" + "\xFF\xD9" + "trailing bytes";

// APP0, APP1 EXIF, APP1 XMP, DQT, SOF0, DHT, SOS (+ scan data, EOI, trailer).
std::string SampleFile() {
  return kSoi + Segment(0xE0, "JFIF") + Segment(0xE1, kExif) + Segment(0xE1, kXmp) +
         Segment(0xDB, "dqt") + Segment(0xC0, std::string("\x08\x00\x10\x00\x20\x01", 6)) +
         Segment(0xC4, "dht") + kScan;
}

// The log's text without the "file.cc:123 " that starts each line.
std::string WithoutSourceLines(const std::string& log) {
  // Drops everything up to the first space of a line, so "a.cc:12 bad" becomes "bad". This lets
  // two readers that log from different places be compared. A line without a space is kept whole,
  // and a last line without a newline gains one.
  std::string text;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const size_t space = log.find(' ', at);
    text += log.substr(space < end ? space + 1 : at, end - (space < end ? space + 1 : at)) + "\n";
    at = end + 1;
  }
  return text;
}

// Parses with the stream reader, and checks that the in-memory reader finds
// the same sections with the same warnings.
std::vector<Section> ParseString(const std::string& bytes, const ParseOptions& options,
                                 std::string* log = nullptr) {
  std::istringstream in(bytes);
  // GoogleTest allows one stderr capture at a time, so the first is closed before the second
  // opens, and callers must not hold one open around ParseString.
  testing::internal::CaptureStderr();
  std::vector<Section> sections = Parse(options, &in);
  const std::string captured = testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = captured;
  testing::internal::CaptureStderr();
  const std::vector<SectionView> views = ParseInPlace(options, bytes);
  EXPECT_EQ(WithoutSourceLines(testing::internal::GetCapturedStderr()),
            WithoutSourceLines(captured));
  EXPECT_EQ(views.size(), sections.size());
  // EXPECT_EQ does not stop the function when the counts differ, so the loop runs to the smaller
  // count to keep both indexes in range.
  for (size_t i = 0; i < std::min(views.size(), sections.size()); ++i) {
    EXPECT_EQ(views[i].marker, sections[i].marker) << i;
    EXPECT_EQ(views[i].data, sections[i].data) << i;
    // Equal contents would also pass for a copy; comparing pointers proves that the view refers to
    // the caller's bytes.
    EXPECT_TRUE(views[i].data.data() >= bytes.data() &&
                views[i].data.data() + views[i].data.size() <= bytes.data() + bytes.size())
        << "section " << i << " is not a view into the bytes";
  }
  return sections;
}

std::string Write(const std::vector<Section>& sections) {
  // EXPECT_TRUE is used because GoogleTest's ASSERT macros need a function that returns void.
  std::ostringstream out;
  EXPECT_TRUE(WriteSections(sections, &out));
  return out.str();
}

TEST(JpegSectionsTest, RoundTripIsByteExact) {
  const std::string file = SampleFile();
  std::vector<Section> sections = ParseString(file, ParseOptions());
  // ASSERT ends the test here on a wrong count, before the indexing below could run past the
  // vector.
  ASSERT_EQ(sections.size(), 7u);
  const int markers[] = {0xE0, 0xE1, 0xE1, 0xDB, 0xC0, 0xC4, 0xDA};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(sections[i].marker, markers[i]);
  EXPECT_EQ(sections[6].data, kScan.substr(2));  // everything after the marker
  EXPECT_EQ(Write(sections), file);
}

TEST(JpegSectionsTest, FillBytesAreAcceptedAndNotWritten) {
  // Three, one and two extra 0xFF bytes stand before the markers, so the rewritten file is six
  // bytes shorter than this one.
  const std::string with_fill = kSoi + "\xFF\xFF\xFF" + Segment(0xE0, "JFIF") + "\xFF" +
                                Segment(0xC0, "frame") + "\xFF\xFF" + kScan;
  std::vector<Section> sections = ParseString(with_fill, ParseOptions());
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(Write(sections), kSoi + Segment(0xE0, "JFIF") + Segment(0xC0, "frame") + kScan);
}

// Positions in the file read, fill bytes counted, so that what a section
// locates by file position can be found again after rewriting.
TEST(JpegSectionsTest, SectionsRememberWhereTheirDataWere) {
  const std::string app0 = Segment(0xE0, "JFIF");
  const std::string file = kSoi + "\xFF\xFF" + app0 + "\xFF" + Segment(0xC0, "frame") + kScan;
  std::vector<Section> sections = ParseString(file, ParseOptions());
  ASSERT_EQ(sections.size(), 3u);
  // An origin names the first payload byte, not the marker. Here that is 2 (signature) + 2 (fill)
  // + 2 (marker) + 2 (length) = 8.
  EXPECT_EQ(sections[0].origin, file.find("JFIF"));
  EXPECT_EQ(sections[1].origin, file.find("frame"));
  // The scan's data begin right after its marker, with the length bytes included, hence 2 and not
  // 4.
  EXPECT_EQ(sections[2].origin, file.find(kScan) + 2);
  ParseOptions meta;
  meta.read_meta_only = true;
  // APP0 is not returned in this mode, but its bytes must still count: 2 + 8 + 4 puts "Exif" at
  // 14.
  const std::string with_app1 = kSoi + app0 + Segment(0xE1, kExif) + kScan;
  std::vector<Section> app1 = ParseString(with_app1, meta);
  ASSERT_EQ(app1.size(), 1u);
  EXPECT_EQ(app1[0].origin, with_app1.find("Exif"));
  // Setting the very same bytes still clears the origin; it depends on where data came from, not
  // on what they are.
  app1[0].SetApp1Data(kExif);
  EXPECT_EQ(app1[0].origin, kNoOrigin) << "new data come from no file";
  EXPECT_EQ(Section().origin, kNoOrigin);
}

TEST(JpegSectionsTest, OptionsSelectSections) {
  const std::string file = SampleFile() ;
  ParseOptions meta;
  meta.read_meta_only = true;
  std::vector<Section> only_app1 = ParseString(file, meta);
  ASSERT_EQ(only_app1.size(), 2u);
  EXPECT_TRUE(only_app1[0].IsExifData());
  EXPECT_TRUE(only_app1[1].IsStandardXmp());

  // The digits after the two XMP payloads show which one was returned.
  const std::string two_xmp = kSoi + Segment(0xE1, kExif) + Segment(0xE1, kXmp + "1") +
                              Segment(0xE1, kXmp + "2") + kScan;
  ParseOptions first_xmp;
  first_xmp.section_header = "http://ns.adobe.com/xap/1.0/";
  first_xmp.section_header_return_first = true;
  std::vector<Section> xmp = ParseString(two_xmp, first_xmp);
  // With return_first set, the list ends at the match, and not even the scan section is added.
  ASSERT_EQ(xmp.size(), 1u);
  EXPECT_EQ(xmp[0].data, kXmp + "1");
  first_xmp.section_header_return_first = false;
  // The scan section is not a header-filtered section.
  EXPECT_EQ(ParseString(two_xmp, first_xmp).size(), 3u);
}

TEST(JpegSectionsTest, DamageEndsTheListWithAWarning) {
  struct Case {
    std::string name;
    std::string bytes;
    // How many sections were read before the damage; these must survive it.
    size_t sections;
    std::string warning;
  };
  const std::string app0 = Segment(0xE0, "JFIF");
  const Case cases[] = {
      {"not a jpeg", "GIF89a", 0, "do not match the JPEG signature"},
      {"one byte", "\xFF", 0, "do not match the JPEG signature"},
      {"signature only", kSoi, 0, ""},
      {"too long", kSoi + app0 + std::string("\xFF\xE1\x01\x00", 4) + "short", 1,
       "Invalid section length = 256 total bytes available = 5"},
      {"length 0", kSoi + app0 + std::string("\xFF\xE1\x00\x00", 4), 1,
       "No sections to read; section length is 0"},
      {"length 1", kSoi + app0 + std::string("\xFF\xE1\x00\x01", 4), 1,
       "No sections to read; section length is 1"},
      {"length cut", kSoi + app0 + "\xFF\xE1\x00", 1, "No sections to read; section length is 0"},
      {"no marker", kSoi + app0 + "\xFF\xFF", 1, "No more bytes in file available to be read."},
      {"stray byte", kSoi + app0 + "\x42", 1, "Read non-padding byte: 66"},
      {"no trailer", kSoi + app0, 1, ""},
  };
  // The numbers in the warnings come from the bytes: length 01 00 is 256 while "short" offers 5,
  // and the stray byte 0x42 is 66.
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(ParseString(c.bytes, ParseOptions(), &log).size(), c.sections) << c.name;
    // An empty warning demands an empty log, so a file that stops exactly between sections has to
    // be accepted silently.
    if (c.warning.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
    }
  }
}

TEST(JpegSectionsTest, MarkerAndSignatureTests) {
  struct Case {
    int marker;
    bool sof;
  };
  // The frame markers run from 0xC0 to 0xCF except 0xC4, 0xC8 and 0xCC; 0xBF and 0xD0 test the
  // values just outside that range.
  const Case sofs[] = {{0xC0, true},  {0xC2, true},  {0xC3, true},  {0xC4, false}, {0xC7, true},
                       {0xC8, false}, {0xCB, true},  {0xCC, false}, {0xCF, true},  {0xDA, false},
                       {0xBF, false}, {0xD0, false}};
  for (const Case& c : sofs) {
    Section s;
    s.marker = c.marker;
    EXPECT_EQ(s.IsMarkerAnySof(), c.sof) << std::hex << c.marker;
  }
  struct Signature {
    int marker;
    std::string data;
    bool exif;
    bool standard;
    bool extended;
  };
  // Near misses sit beside the matches: a signature one byte short, or the right bytes under
  // another marker, must fail, while a bare signature with nothing after it passes.
  const Signature signatures[] = {
      {0xE1, std::string("Exif\0\0", 6), true, false, false},
      {0xE1, std::string("Exif\0", 5), false, false, false},
      {0xE2, std::string("Exif\0\0x", 7), false, false, false},
      {0xE1, "http://ns.adobe.com/xap/1.0/", false, true, false},
      {0xE1, "http://ns.adobe.com/xap/1.0", false, false, false},
      {0xE0, "http://ns.adobe.com/xap/1.0/", false, false, false},
      {0xE1, "http://ns.adobe.com/xmp/extension/x", false, false, true},
  };
  for (const Signature& c : signatures) {
    Section s;
    s.marker = c.marker;
    s.data = c.data;
    EXPECT_EQ(s.IsExifData(), c.exif) << c.data;
    EXPECT_EQ(s.IsStandardXmp(), c.standard) << c.data;
    EXPECT_EQ(s.IsExtendedXmp(), c.extended) << c.data;
  }
  Section s;
  s.SetApp0Data(std::string("ab"));
  EXPECT_TRUE(s.IsMarkerApp0());
  // The second argument limits the copy to two bytes, and the call also replaces the APP0 marker
  // set above.
  s.SetApp1Data("xyz", 2);
  EXPECT_TRUE(s.IsMarkerApp1());
  EXPECT_EQ(s.data, "xy");
}

TEST(JpegSectionsTest, SectionTooLongForItsLengthFieldIsRefused) {
  Section fits;
  // The length field holds at most 65535 and counts itself, which leaves 65533 bytes of payload.
  fits.SetApp1Data(std::string(kMaxSectionPayload, 'a'));
  Section sos;
  sos.marker = 0xDA;
  sos.data = std::string(200000, 's');  // scan data has no length limit
  std::ostringstream ok;
  EXPECT_TRUE(WriteSections({fits, sos}, &ok));
  std::vector<Section> back = ParseString(ok.str(), ParseOptions());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].data, fits.data);

  Section too_long;
  too_long.SetApp1Data(std::string(kMaxSectionPayload + 1, 'a'));
  std::ostringstream refused;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteSections({too_long, sos}, &refused));
  testing::internal::GetCapturedStderr();
  // Refusal must come before any output, so that no partial file results, and must also set the
  // stream's fail state for callers that look only there.
  EXPECT_TRUE(refused.str().empty());
  EXPECT_TRUE(refused.fail());
}

}  // namespace
}  // namespace xmpmeta
