/*
 * Pins down wire format and schema details of the object recognition messages: field numbers, wire
 * types, a default, required fields and import order. Messages are serialized, or parsed from
 * hand-written bytes, and several are compared byte for byte. DecodeRaw adds a reading that does
 * not go through the generated classes by running the protoc command, so the tests that call it
 * need protoc on the PATH and a writable /tmp.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "vision/objectrec/proto/geo_location.pb.h"
#include "vision/objectrec/proto/image_match.pb.h"
#include "vision/objectrec/proto/image_template.pb.h"

namespace vision_objectrec {
namespace {

// `protoc --decode_raw`: an independent reading of the wire bytes.
std::string DecodeRaw(const std::string& bytes) {
  char path[] = "/tmp/objectrec_wire_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  close(fd);
  // mkstemp only serves to create a unique file, which is reopened here by name. The temporary
  // stream is destroyed at the end of the statement, so the bytes are flushed before protoc reads
  // them.
  std::ofstream(path, std::ios::binary) << bytes;
  std::string out;
  // 2>&1 puts error messages into the returned text, so a failed protoc run shows up in what the
  // tests compare.
  if (FILE* pipe = popen((std::string("protoc --decode_raw < ") + path + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  std::remove(path);
  return out;
}

TEST(ObjectRecognitionSchemasTest, SubsetIsAGroup) {
  ImageTemplate t;
  t.set_image_id(5);
  t.add_subset()->set_descriptor_type(2);
  const std::string bytes = t.SerializeAsString();
  // A tag is the field number times 8 plus the wire type: 0x13 opens group 2, 0x18 0x02 is field 3
  // with value 2, and 0x14 closes the group.
  EXPECT_EQ(bytes, std::string("\x08\x05\x13\x18\x02\x14", 6));
  EXPECT_EQ(DecodeRaw(bytes), "1: 5\n2 {\n  3: 2\n}\n");

  // Field 2 arriving length-delimited is not a subset and is kept as unknown.
  ImageTemplate other;
  ASSERT_TRUE(other.ParsePartialFromString(std::string("\x08\x05\x12\x02\x18\x02", 6)));
  EXPECT_EQ(other.subset_size(), 0);
  EXPECT_EQ(other.SerializeAsString(), std::string("\x08\x05\x12\x02\x18\x02", 6));

  const google::protobuf::FieldDescriptor* field =
      ImageTemplate::descriptor()->FindFieldByName("subset");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(field->message_type()->full_name(), "vision_objectrec.ImageTemplate.SubSet");
  EXPECT_TRUE(ImageTemplate::descriptor()->FindFieldByName("info")->options().deprecated());
}

TEST(ObjectRecognitionSchemasTest, CoverageFractionDefault) {
  QueryResult r;
  EXPECT_FLOAT_EQ(r.coverage_fraction(), 1.0f);
  EXPECT_FALSE(r.has_coverage_fraction());
  r.set_coverage_fraction(0.5f);
  // Clear() goes back to the declared default of 1, not to 0.
  r.Clear();
  EXPECT_FLOAT_EQ(r.coverage_fraction(), 1.0f);
}

TEST(ObjectRecognitionSchemasTest, RepeatedIndexIsNotPacked) {
  MatchGroup g;
  g.add_index(1);
  g.add_index(2);
  // The tag 0x08 is repeated before each element.
  EXPECT_EQ(g.SerializeAsString(), std::string("\x08\x01\x08\x02", 4));
  MatchGroup packed;
  // 0x0A is the same field 1 in packed form, two bytes long; the parser has to accept it although
  // the writer does not produce it.
  ASSERT_TRUE(packed.ParseFromString(std::string("\x0A\x02\x01\x02", 4)));
  ASSERT_EQ(packed.index_size(), 2);
  EXPECT_EQ(packed.index(1), 2);
}

TEST(ObjectRecognitionSchemasTest, ExtensionRangeFieldsRoundTrip) {
  ImageMatch m;
  m.set_ref_image_id(3);
  // Field 1000 as a varint 7: tag (1000 << 3) = 8000 = 0xC0 0x3E.
  const std::string bytes = std::string("\x08\x03\xC0\x3E\x07", 5);
  ImageMatch parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // Field 1000 must survive parsing and come out again byte for byte.
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  EXPECT_NE(DecodeRaw(bytes).find("1000: 7"), std::string::npos);
}

TEST(ObjectRecognitionSchemasTest, WritesByFieldNumber) {
  GeoLocation g;
  g.set_lat(1);
  g.set_lon(2);
  g.set_country_code("ch");
  g.set_altitude_meters(3);
  g.set_from_gps(true);
  g.set_lat_error_bound(4);
  g.set_lon_error_bound(5);
  const std::string raw = DecodeRaw(g.SerializeAsString());
  std::vector<int> numbers;
  size_t pos = 0;
  while (pos < raw.size()) {
    // stoi stops at the first non-digit, so it picks up the field number that starts the line. 3
    // is absent from the expected list because no field set above has that number.
    numbers.push_back(std::stoi(raw.substr(pos)));
    pos = raw.find('\n', pos);
    if (pos == std::string::npos) break;
    ++pos;
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5, 6, 7, 8}));
}

TEST(ObjectRecognitionSchemasTest, RequiredFields) {
  GeoLocation g;
  g.set_lat(1);
  EXPECT_FALSE(g.IsInitialized());

  PointMatch p;
  p.set_descriptor_type(1);
  p.mutable_query()->set_x(1);
  p.mutable_query()->set_y(1);
  p.mutable_reference()->set_x(1);
  p.mutable_reference()->set_y(1);
  p.mutable_reference()->set_scale(1);
  // IsInitialized() also looks into submessages, so one missing scale makes the whole match
  // incomplete.
  EXPECT_FALSE(p.IsInitialized()) << "query lacks scale";
  p.mutable_query()->set_scale(1);
  EXPECT_TRUE(p.IsInitialized());

  ImageTemplate t;
  t.set_image_id(1);
  t.add_subset();
  // An empty subset is enough to make the template incomplete, even with its image id set.
  EXPECT_FALSE(t.IsInitialized());
}

TEST(ObjectRecognitionSchemasTest, FilesAreRegisteredInImportOrder) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The generated pool finds a file by its import path and returns null if it is not linked into
  // the test.
  const auto* match = pool->FindFileByName("vision/objectrec/proto/image_match.proto");
  ASSERT_NE(match, nullptr);
  ASSERT_EQ(match->dependency_count(), 1);
  EXPECT_EQ(match->dependency(0)->name(), "vision/objectrec/proto/image_template.proto");
  EXPECT_EQ(match->dependency(0)->dependency(0)->name(), "vision/objectrec/proto/geo_location.proto");
  EXPECT_EQ(match->package(), "vision_objectrec");
}

}  // namespace
}  // namespace vision_objectrec
