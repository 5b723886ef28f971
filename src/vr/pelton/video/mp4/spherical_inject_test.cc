/*
 * Checks that spherical metadata can be written into MP4 and MOV files without disturbing their
 * audio and video. The fixture tests build short clips with ffmpeg once per suite, copy one into a
 * directory of their own, inject into it, and read the result back through ffprobe, exiftool, the
 * box tree or the metadata parsers. Packet checksums taken before and after injection show whether
 * the chunk offsets still lead to the same bytes, so the first reading has to come before an
 * in-place run overwrites its input. Refusal cases also check the exact message and that no output
 * was left behind. The remaining tests use no clips and drive option checks, the version-1 XML and
 * the box encoders directly. The ffmpeg, ffprobe and exiftool commands must be on the path.
 */
#include "vr/pelton/video/mp4/spherical_inject.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "atoms/atom_equi.h"
#include "atoms/atom_hdlr.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_st3d.h"
#include "atoms/atom_stbl.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_test_util.h"
#include "atoms/atom_sv3d.h"
#include "atoms/atom_trak.h"
#include "atoms/atom_uuid.h"
#include "atoms/modify_moov.h"
#include "atoms/visual_sample_entry.h"
#include "gtest/gtest.h"
#include "vr/pelton/proto/errors.pb.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/box_bytes.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"
#include "vr/tessaly/geometry/test_meshes.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"

namespace vr_pelton {
namespace {

using dioptra::testing::ReadFile;
using dioptra::testing::WriteFile;

// Standard output of a shell command (paths in it are test-made temp paths).
std::string RunCommand(const std::string& command) {
  // The command goes through the shell, so callers put single quotes around paths. The exit status
  // is not looked at: a command that fails shows up as short or empty output.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  // fread returns 0 at the end of the output as well as on an error, so the loop ends either way,
  // and a short read still appends exactly the bytes that arrived.
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Timestamps, sizes and checksums of every packet, read by ffmpeg. Packet
// side data (", S=..."), where the new spherical metadata shows up on the
// first video packet, is left out.
std::string FrameMd5(const std::string& path) {
  // With -c copy the packets are hashed as stored, without decoding. The demuxer finds them
  // through the chunk offsets, so an offset that is wrong by even one byte changes a checksum.
  std::istringstream lines(
      RunCommand("ffmpeg -v error -i '" + path + "' -map 0 -c copy -f framemd5 - 2>/dev/null"));
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    // Lines starting with # are the framemd5 header, which describes the streams rather than the
    // packets.
    if (line.empty() || line[0] == '#') continue;
    // When a line has no side data, find gives npos and substr keeps the whole line.
    out += line.substr(0, line.find(", S=")) + "\n";
  }
  return out;
}

// The top-level boxes of a file, for looking into the result.
struct ParsedFile {
  // Owns the boxes. The moov pointer below borrows from this list and is valid only as long as the
  // ParsedFile lives.
  dioptra::TopLevelAtoms top;
  // Stays null when the file has no movie box, so a test on an unknown file has to check it before
  // use.
  dioptra::AtomMOOV* moov = nullptr;
};

// Gives null when the boxes do not make up a whole file, which lets callers assert on the pointer
// before looking inside. The reader is local: the result is used after it is gone.
std::unique_ptr<ParsedFile> Parse(const std::string& path) {
  auto parsed = std::make_unique<ParsedFile>();
  dioptra::FileBinaryReader reader(path);
  dioptra::ReadTopLevelAtoms(&reader, &parsed->top);
  if (!parsed->top.whole()) return nullptr;
  for (auto& atom : parsed->top.atoms) {
    // The type string is what justifies the static_cast. If there were several movie boxes, the
    // last one would win.
    if (atom->atom_type() == "moov") parsed->moov = static_cast<dioptra::AtomMOOV*>(atom.get());
  }
  return parsed;
}

// Joins the types of the direct children in file order, such as "prhd equi", so that one string
// comparison checks presence, order and the absence of extra boxes. Grandchildren are not listed.
std::string Types(const dioptra::Atom& parent) {
  std::string types;
  for (const auto& child : parent.children()) {
    if (!types.empty()) types += " ";
    types += child->atom_type();
  }
  return types;
}

// Does the same as Types for the top level, which is a list of boxes and not a parent box. The
// layout test compares this string with its expected layouts.
std::string TopTypes(const ParsedFile& parsed) {
  std::string types;
  for (const auto& atom : parsed.top.atoms) {
    if (!types.empty()) types += " ";
    types += atom->atom_type();
  }
  return types;
}

// The integer after "key": in JSON text, or -1.
int JsonInt(const std::string& json, const std::string& key) {
  // The colon and one space must match ffprobe's JSON formatting. Only the first occurrence
  // counts, whichever stream it belongs to.
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  // The 4 covers the two quotes, the colon and the space around the key. atoi then stops at the
  // comma or line end after the number.
  return std::atoi(json.c_str() + at + key.size() + 4);
}

// exiftool's tags of a file, keyed "Group:Tag Name" (first value of each).
std::map<std::string, std::string> ExifTags(const std::string& path) {
  // -G1 prints the specific group in brackets, such as [Track1], and -a keeps tags that occur more
  // than once, so the same tag name in two groups stays apart.
  std::istringstream lines(RunCommand("exiftool -G1 -a '" + path + "'"));
  std::map<std::string, std::string> tags;
  std::string line;
  while (std::getline(lines, line)) {
    const size_t close = line.find(']');
    // The search starts at the closing bracket, so a colon inside the group name is not mistaken
    // for the separator. Values may contain ": " themselves, since the first match ends the name.
    const size_t colon = line.find(": ", close);
    if (line.empty() || line[0] != '[' || close == std::string::npos ||
        colon == std::string::npos) {
      continue;
    }
    std::string name = line.substr(close + 1, colon - close - 1);
    // exiftool pads the names into a column, so spaces are cut from both ends: "Pose Yaw Degrees
    // " becomes "Pose Yaw Degrees".
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // emplace does not overwrite an existing key, which is what keeps the first value of a
    // repeated tag.
    tags.emplace(line.substr(1, close - 1) + ":" + name, line.substr(colon + 2));
  }
  return tags;
}

// Code numbers mean something only within their error space, so a status from another space gives
// -1. Comparing the result with a PeltonError value therefore checks the space and the code
// together.
int PeltonCode(const util::Status& status) {
  return status.error_space() == PeltonErrorSpace::Get() ? status.code() : -1;
}

// Clips made once for the whole suite with ffmpeg: 1 s of 320x160 video at
// 30 fps with a sine tone.
class SphericalInjectTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. ASSERT stops this function at the first failed
  // command, and the message then shows the arguments of that command.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/spherical_inject_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Must be set before the command list below is built, because Fixture() dereferences it.
    fixtures_ = new std::string(tmpl);
    const std::string inputs =
        "-f lavfi -i testsrc=duration=1:size=320x160:rate=30 -f lavfi -i sine=duration=1 ";
    const std::string x264 = "-c:v libx264 -pix_fmt yuv420p -c:a aac ";
    const std::string x265 =
        "-c:v libx265 -x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p -c:a aac ";
    // The clips differ in what matters to injection: codec (avc1 or hvc1 sample entry), container,
    // and the place of the movie box. ffmpeg writes that box after the media data unless
    // +faststart moves it to the front. The last clip has sound only, for the refusal tests.
    const std::string commands[] = {
        inputs + x264 + "'" + Fixture("moov_last.mp4") + "'",
        inputs + x264 + "-movflags +faststart '" + Fixture("moov_first.mp4") + "'",
        inputs + x265 + "'" + Fixture("hvc1.mov") + "'",
        inputs + x265 + "-movflags +faststart '" + Fixture("hvc1_first.mp4") + "'",
        "-f lavfi -i sine=duration=1 -c:a aac '" + Fixture("audio.mp4") + "'",
    };
    for (const std::string& args : commands) {
      // -nostdin keeps ffmpeg from reading the test's own input, and -y overwrites without asking,
      // so the command cannot stop to wait for an answer.
      ASSERT_EQ(system(("ffmpeg -nostdin -v error -y " + args).c_str()), 0) << args;
    }
  }

  static void TearDownTestSuite() {
    RunCommand("rm -rf '" + *fixtures_ + "'");
    delete fixtures_;
  }

  // Each test gets an empty directory. The checks that out.mp4 does not exist after a refusal
  // depend on that.
  void SetUp() override {
    char tmpl[] = "/tmp/spherical_inject_case.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { RunCommand("rm -rf '" + dir_ + "'"); }

  // Path of a shared clip. Tests must not write to it, since the others read the same file; CopyOf
  // gives one that may be changed.
  static std::string Fixture(const std::string& name) { return *fixtures_ + "/" + name; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A private copy of a fixture.
  std::string CopyOf(const std::string& name) {
    // Calling this again with the same name writes the original bytes back, so a loop may inject
    // in place into one clip and start the next case from a fresh copy.
    const std::string path = Path(name);
    WriteFile(path, ReadFile(Fixture(name)));
    return path;
  }

  // Sets only the fields that the plain equirectangular cases need. Tests that want version 1 or
  // meshes change the returned options, and equal input and output paths ask for an in-place run.
  static InjectSphericalMetadataOptions Options(const std::string& in, const std::string& out,
                                                dioptra::StereoMode mode, double fov_x,
                                                double fov_y) {
    InjectSphericalMetadataOptions options;
    options.input_path = in;
    options.output_path = out;
    options.stereo_mode = mode;
    options.fov_x = fov_x;
    options.fov_y = fov_y;
    return options;
  }

  // Directory of the shared clips, created and deleted by the suite-level functions. It is static
  // because those run without a test object.
  static std::string* fixtures_;
  // Directory of the running test, removed again in TearDown.
  std::string dir_;
};

std::string* SphericalInjectTest::fixtures_ = nullptr;

// Reads each clip into boxes and writes them out again, expecting the same bytes. Injection
// rewrites the movie through this tree, so a field lost or reordered here would also be damaged in
// files that users inject into.
TEST_F(SphericalInjectTest, RealFilesRoundTripThroughTheBoxTree) {
  for (const char* name : {"moov_last.mp4", "moov_first.mp4", "hvc1.mov", "hvc1_first.mp4",
                           "audio.mp4"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<ParsedFile> parsed = Parse(Fixture(name));
    ASSERT_NE(parsed, nullptr);
    ASSERT_NE(parsed->moov, nullptr);
    dioptra::MemoryBinaryWriter writer;
    for (const auto& atom : parsed->top.atoms) {
      ASSERT_TRUE(dioptra::WriteAtom(*atom, &writer).ok());
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files.
    EXPECT_TRUE(writer.GetContents() == ReadFile(Fixture(name)));
  }
}

TEST_F(SphericalInjectTest, EquirectangularInjectionIsReadByFfprobe) {
  // The bounds are fractions of the panorama cut off on a side, in 0.32 fixed point. A 180-degree
  // width out of 360 leaves (1 - 0.5) / 2 = 0.25 on the left and on the right, and 0.25 * 2^32 is
  // 0x40000000. A 90-degree height out of 180 gives the same value at the top, and a full 360 by
  // 180 gives 0.
  struct Case {
    const char* fixture;
    bool in_place;
    dioptra::StereoMode mode;
    double fov_x;
    double fov_y;
    const char* stereo_type;
    uint32_t left_right_bound;
    uint32_t top_bottom_bound;
  } cases[] = {
      {"moov_last.mp4", true, dioptra::kLeftRight, 180, 180, "side by side", 0x40000000, 0},
      {"moov_last.mp4", false, dioptra::kTopBottom, 180, 180, "top and bottom", 0x40000000, 0},
      {"moov_first.mp4", true, dioptra::kTopBottom, 360, 180, "top and bottom", 0, 0},
      {"moov_first.mp4", false, dioptra::kLeftRight, 180, 90, "side by side", 0x40000000,
       0x40000000},
      {"hvc1.mov", true, dioptra::kLeftRight, 180, 180, "side by side", 0x40000000, 0},
      {"hvc1.mov", false, dioptra::kMono, 360, 180, "2D", 0, 0},
      {"hvc1_first.mp4", true, dioptra::kLeftRight, 180, 180, "side by side", 0x40000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.in_place ? " in place" : " copy") + " " +
                 c.stereo_type);
    const std::string in = CopyOf(c.fixture);
    const std::string out = c.in_place ? in : Path("out_" + std::string(c.fixture));
    // Has to be read before the injection: in the in-place cases the input is overwritten by it.
    const std::string want_frames = FrameMd5(in);
    util::Status status = InjectSphericalMetadata(Options(in, out, c.mode, c.fov_x, c.fov_y));
    ASSERT_TRUE(status.ok()) << status;

    // The independent reader: ffprobe's stream side data.
    const std::string probe = RunCommand("ffprobe -v error -show_streams -of json '" + out + "'");
    EXPECT_NE(probe.find("\"side_data_type\": \"Stereo 3D\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("\"type\": \"" + std::string(c.stereo_type) + "\""), std::string::npos)
        << probe;
    EXPECT_NE(probe.find("\"side_data_type\": \"Spherical Mapping\""), std::string::npos);
    // ffprobe names the projection "tiled equirectangular" as soon as one bound is not zero, and
    // plain "equirectangular" for a full sphere.
    const bool tiled = c.left_right_bound != 0 || c.top_bottom_bound != 0;
    EXPECT_NE(probe.find(tiled ? "\"projection\": \"tiled equirectangular\""
                               : "\"projection\": \"equirectangular\""),
              std::string::npos)
        << probe;
    if (c.left_right_bound != 0) {
      // A 320-pixel frame that is the middle half of a 640-pixel panorama:
      // ffprobe's pixel arithmetic rounds the two sides apart (161 + 159).
      const int left = JsonInt(probe, "bound_left");
      const int right = JsonInt(probe, "bound_right");
      EXPECT_EQ(left + right, 320) << probe;
      // The tolerance of 1 admits the 161 that the rounding yields, while the sum above still pins
      // the two sides together.
      EXPECT_NEAR(left, 160, 1);
    }

    // The exact 0.32 bounds, and the sample entry's new last children.
    std::unique_ptr<ParsedFile> parsed = Parse(out);
    ASSERT_NE(parsed, nullptr);
    dioptra::VisualSampleEntry* entry = parsed->moov->GetFirstVideoTrack()->visual_sample_entry();
    ASSERT_NE(entry, nullptr);
    // The new boxes go after the codec's own configuration boxes, so they are addressed from the
    // end: st3d second to last, sv3d last.
    const int n = entry->num_children();
    ASSERT_GE(n, 2);
    EXPECT_EQ(entry->child(n - 2)->atom_type(), "st3d");
    EXPECT_EQ(static_cast<dioptra::AtomST3D*>(entry->child(n - 2))->stereo_mode, c.mode);
    dioptra::Atom* sv3d = entry->child(n - 1);
    EXPECT_EQ(Types(*sv3d), "svhd proj");
    EXPECT_EQ(Types(*sv3d->child(1)), "prhd equi");
    // The two type strings checked above are what make this cast valid: proj is the second child
    // of sv3d, and equi the second child of proj.
    auto* equi = static_cast<AtomEQUI*>(sv3d->child(1)->child(1));
    // Encoded again before comparing, so the check is on the exact 32 bits of the file and not on
    // a rounded floating-point value.
    EXPECT_EQ(AtomEQUI::EncodeBound(equi->bounds_left), c.left_right_bound);
    EXPECT_EQ(AtomEQUI::EncodeBound(equi->bounds_right), c.left_right_bound);
    EXPECT_EQ(AtomEQUI::EncodeBound(equi->bounds_top), c.top_bottom_bound);
    // Output to another file puts the movie box ahead of the media data, even for moov_last.mp4
    // where it came last. The media data then sits at a new position, so the checksum comparison
    // below also tests that the offsets were shifted.
    if (!c.in_place) {
      EXPECT_LT(TopTypes(*parsed).find("moov"), TopTypes(*parsed).find("mdat"));
    }

    // Every chunk offset still points at its sample.
    EXPECT_EQ(FrameMd5(out), want_frames);
  }
}

// Re-lays a movie-first file with a free box of `free_size` bytes after the
// movie box (ffmpeg leaves 8), shifting the chunk offsets to match.
std::string WithFreeAfterMoov(const std::string& path, uint32_t free_size) {
  // The fixture is read from disk here and changed only in memory. The caller writes the returned
  // bytes to its own path.
  std::unique_ptr<ParsedFile> parsed = Parse(path);
  dioptra::MemoryBinaryWriter writer;
  for (const auto& atom : parsed->top.atoms) {
    // The free box that ffmpeg left is dropped, because a new one of the requested size is written
    // right after the movie box.
    if (atom->atom_type() == "free") continue;
    if (atom->atom_type() == "moov") {
      for (dioptra::AtomTRAK* track : parsed->moov->tracks()) {
        // Chunk offsets count from the start of the file, so they move by the difference to the 8
        // bytes dropped: a free box of 94 bytes adds 86, one of 300 adds 292, and one of 8 adds
        // nothing. This has to happen before the movie box is written below.
        dioptra::FindChild<dioptra::AtomSTCO>(*track->atom_stbl())
            ->AdjustChunkOffsets(static_cast<int64_t>(free_size) - 8);
      }
      dioptra::WriteAtom(*atom, &writer);
      // The size of a box includes its own 8 header bytes, so free_size must be at least 8. With
      // exactly 8 the box has no payload.
      writer.PutUInt32(free_size);
      writer.PutString("free");
      writer.PutString(std::string(free_size - 8, '\0'));
      continue;
    }
    dioptra::WriteAtom(*atom, &writer);
  }
  return writer.GetContents();
}

// Runs in-place injection over files with different amounts of free space behind the movie box,
// and expects the same strategy each time: existing boxes stay where they are and a new movie box
// goes at the end.
TEST_F(SphericalInjectTest, EveryInPlaceLayoutKeepsTheSamples) {
  // An equirectangular injection adds st3d (13 bytes) and sv3d (81 bytes).
  constexpr uint32_t kGrowth = 94;
  // In "ftyp free free mdat moov" the first free is the old movie box, retyped where it stood, and
  // the second is the free box that followed it. In "ftyp free mdat free moov" the first free was
  // already in ffmpeg's file, and the second is the old movie box behind the media data.
  struct Case {
    const char* name;
    uint32_t free_size;  // 0: the movie-last fixture
    std::string layout;
  } cases[] = {
      // The new movie box is always appended and the old one freed: a crash
      // then leaves one of them whole.
      {"media data first", 0, "ftyp free mdat free moov"},
      {"free box that the growth would fill", kGrowth, "ftyp free free mdat moov"},
      {"free box too small", 8, "ftyp free free mdat moov"},
      {"free box larger than the growth", 300, "ftyp free free mdat moov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("clip.mp4");
    if (c.free_size == 0) {
      WriteFile(path, ReadFile(Fixture("moov_last.mp4")));
    } else {
      WriteFile(path, WithFreeAfterMoov(Fixture("moov_first.mp4"), c.free_size));
    }
    // Both readings are taken from the file as it is before the injection, which writes to the
    // same path.
    const std::string before = ReadFile(path);
    const std::string want_frames = FrameMd5(path);
    ASSERT_TRUE(
        InjectSphericalMetadata(Options(path, path, dioptra::kLeftRight, 180, 180)).ok());
    std::unique_ptr<ParsedFile> parsed = Parse(path);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(TopTypes(*parsed), c.layout);
    EXPECT_EQ(FrameMd5(path), want_frames);
    // The media data never moved.
    const std::string after = ReadFile(path);
    // find lands on the type field, and the 4-byte size comes just before it. The same position is
    // used for both files, so the comparison also fails when the box has moved.
    const size_t mdat = before.find("mdat") - 4;
    EXPECT_EQ(after.substr(mdat, 14430), before.substr(mdat, 14430));
  }
}

// Version 1 stores the crop in pixels, which is why the options need a frame size in addition to
// the field of view. The result is read by exiftool first and then by this library's own parser.
TEST_F(SphericalInjectTest, VersionOneXmlIsWrittenAndReadBack) {
  const std::string in = CopyOf("moov_first.mp4");
  const std::string out = Path("v1.mp4");
  InjectSphericalMetadataOptions options = Options(in, out, dioptra::kLeftRight, 180, 180);
  options.inject_v1 = true;
  options.width = 320;
  options.height = 160;
  ASSERT_TRUE(InjectSphericalMetadata(options).ok());

  // exiftool reads the version-1 XML and the version-2 boxes.
  const std::map<std::string, std::string> tags = ExifTags(out);
  // The 320-pixel width covers 180 of 360 degrees, so the full panorama is 640 wide and the crop
  // starts at (640 - 320) / 2 = 160. The height covers the full 180 degrees, so it stays at 160.
  // The version-2 bounds give the same crop as fractions: 160 / 640 = 0.25.
  const std::pair<const char*, const char*> wants[] = {
      {"XMP-GSpherical:Projection Type", "equirectangular"},
      {"XMP-GSpherical:Stereo Mode", "left-right"},
      {"XMP-GSpherical:Stitching Software", "DIOPTRA Lathe"},
      {"XMP-GSpherical:Cropped Area Left Pixels", "160"},
      {"XMP-GSpherical:Cropped Area Image Width Pixels", "320"},
      {"XMP-GSpherical:Full Pano Width Pixels", "640"},
      {"XMP-GSpherical:Full Pano Height Pixels", "160"},
      {"Track1:Stereoscopic 3D", "Stereoscopic Left-Right"},
      {"Track1:Pose Yaw Degrees", "0"},
      {"Track1:Projection Bounds Left", "0.25"},
      {"Track1:Projection Bounds Right", "0.25"},
      {"Track1:Projection Bounds Top", "0"},
  };
  for (const auto& want : wants) {
    auto it = tags.find(want.first);
    // Checked with ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(it, tags.end()) << want.first;
    EXPECT_EQ(it->second, want.second) << want.first;
  }

  absl::optional<PanoCrop> crop;
  dioptra::StereoMode mode = dioptra::kMono;
  ASSERT_TRUE(ParseSphericalMetadataV1FromFile(out, &crop, &mode).ok());
  EXPECT_EQ(mode, dioptra::kLeftRight);
  ASSERT_TRUE(crop.has_value());
  EXPECT_EQ(crop->full_width, 640);
  EXPECT_EQ(crop->crop_width, 320);
  // The left edge at pixel 160 of 640 lies 90 degrees into the panorama, which starts at -180,
  // hence -90. The crop starts at the top row, so the pitch stays at -90.
  EXPECT_EQ(crop->yaw_start, -90);
  EXPECT_EQ(crop->pitch_start, -90);
  EXPECT_EQ(FrameMd5(out), FrameMd5(in));
}

// Injects three times into one file, first twice with version 2 only and then with version 1 as
// well. Repeating it must not pile up boxes.
TEST_F(SphericalInjectTest, ExistingSphericalBoxesAreReplacedNotDuplicated) {
  const std::string path = CopyOf("moov_last.mp4");
  // Two foreign user-type boxes in the video track first.
  ASSERT_TRUE(dioptra::ModifyMoov(
                  [](dioptra::AtomMOOV* moov) {
                    for (int i = 0; i < 2; ++i) {
                      auto uuid = std::make_unique<dioptra::AtomUUID>();
                      // A user type is 16 bytes long. Repeating one letter gives the two boxes
                      // types that differ from each other and from the spherical one.
                      uuid->user_type = std::string(16, static_cast<char>('a' + i));
                      uuid->Update();
                      moov->GetFirstVideoTrack()->AddChild(std::move(uuid));
                    }
                    return dioptra::FormatOk();
                  },
                  path, path)
                  .ok());
  // Parses the file again on each call, because the injections rewrite it. The children of the
  // track and of its sample entry are counted together: uuid boxes sit in the track, st3d and sv3d
  // in the sample entry.
  auto count = [&](const char* type) {
    std::unique_ptr<ParsedFile> parsed = Parse(path);
    dioptra::AtomTRAK* track = parsed->moov->GetFirstVideoTrack();
    const std::string types = Types(*track) + " " + Types(*track->visual_sample_entry());
    int n = 0;
    for (size_t at = types.find(type); at != std::string::npos; at = types.find(type, at + 1)) {
      ++n;
    }
    return n;
  };

  InjectSphericalMetadataOptions options = Options(path, path, dioptra::kLeftRight, 180, 180);
  ASSERT_TRUE(InjectSphericalMetadata(options).ok());
  // The second run finds the boxes of the first one in place. The counts of 1 below show that it
  // replaced them.
  ASSERT_TRUE(InjectSphericalMetadata(options).ok());
  EXPECT_EQ(count("st3d"), 1);
  EXPECT_EQ(count("sv3d"), 1);
  EXPECT_EQ(count("uuid"), 2);  // kept without version 1

  // A foreign user-type box first makes the file's version-1 lookup fail.
  absl::optional<PanoCrop> crop;
  dioptra::StereoMode mode = dioptra::kMono;
  EXPECT_EQ(ParseSphericalMetadataV1FromFile(path, &crop, &mode).message(),
            "No valid v1 spherical metadata found");

  // With version 1 the track keeps a single user-type box: the two foreign ones go and the new one
  // is added, so the count falls from 2 to 1.
  options.inject_v1 = true;
  options.width = 320;
  options.height = 160;
  ASSERT_TRUE(InjectSphericalMetadata(options).ok());
  EXPECT_EQ(count("uuid"), 1);
  std::unique_ptr<ParsedFile> parsed = Parse(path);
  dioptra::AtomTRAK* track = parsed->moov->GetFirstVideoTrack();
  // The new box is expected as the last child of the track. dynamic_cast gives null when some
  // other type is there, and the ASSERT reports it.
  auto* last = dynamic_cast<dioptra::AtomUUID*>(track->child(track->num_children() - 1));
  ASSERT_NE(last, nullptr);
  // Built with an explicit length, because the identifier is 16 raw bytes and not a terminated
  // string.
  EXPECT_EQ(last->user_type, std::string(kSphericalV1UiidId, 16));
  EXPECT_TRUE(ParseSphericalMetadataV1FromFile(path, &crop, &mode).ok());
}

// Goes through the ways an input can be unusable and checks three things: which kind of error is
// reported, its exact text, and that neither the input nor the output path was written to.
TEST_F(SphericalInjectTest, FilesWithoutVideoAreRefusedAndLeftUnchanged) {
  const std::string audio = CopyOf("audio.mp4");
  const std::string before = ReadFile(audio);
  // The same request in place and to another file. The error must not depend on which way the
  // result would have been written.
  for (const std::string& out : {audio, Path("out.mp4")}) {
    util::Status status =
        InjectSphericalMetadata(Options(audio, out, dioptra::kLeftRight, 180, 180));
    EXPECT_EQ(PeltonCode(status), PeltonError::FILE_FORMAT_ERROR);
    EXPECT_EQ(status.message(), "File has no video track during spherical injection");
    EXPECT_EQ(ReadFile(audio), before);
  }
  // access returns nonzero when the path does not exist, so this checks that no empty or partial
  // output was created.
  EXPECT_NE(access(Path("out.mp4").c_str(), F_OK), 0);

  // A version-1 request without a frame size: the file's own problem is
  // what the user needs to hear, and a readable file gets the options
  // error.
  struct V1Case {
    std::string path;
    int code;  // kOptions: an INVALID_ARGUMENT status
    std::string message;
  };
  // Only a marker for the branch in the loop below. It differs from the -1 that PeltonCode gives
  // for statuses of other error spaces.
  constexpr int kOptions = -2;
  const V1Case v1_cases[] = {
      {audio, PeltonError::FILE_FORMAT_ERROR, "File has no video track: " + audio},
      {Path("gone.mp4"), PeltonError::FILE_READ_ERROR,
       "Cannot read video file: " + Path("gone.mp4") + ": No such file or directory"},
      {CopyOf("moov_first.mp4"), kOptions,
       "Video dimensions must be set for v1 metadata injection"},
  };
  for (const V1Case& c : v1_cases) {
    InjectSphericalMetadataOptions options =
        Options(c.path, Path("out.mp4"), dioptra::kLeftRight, 180, 180);
    // Width and height are deliberately left unset here. A missing size is an options error only
    // once the file has proved readable and has a video track.
    options.inject_v1 = true;
    util::Status status = InjectSphericalMetadata(options);
    EXPECT_EQ(status.message(), c.message);
    if (c.code == kOptions) {
      EXPECT_TRUE(util::IsInvalidArgument(status));
    } else {
      EXPECT_EQ(PeltonCode(status), c.code);
    }
  }
  EXPECT_NE(access(Path("out.mp4").c_str(), F_OK), 0);

  // A file that cannot be opened is a read error naming it and the cause,
  // in place or not; one that is read but holds no video, a format error.
  mkdir(Path("folder.mp4").c_str(), 0755);
  // On Linux a directory can be opened for reading and fails only at the read, so the second entry
  // covers an error that comes after a successful open.
  const std::pair<std::string, std::string> unreadable[] = {
      {Path("gone.mp4"), "No such file or directory"}, {Path("folder.mp4"), "Is a directory"}};
  for (const auto& [path, cause] : unreadable) {
    for (const std::string& out : {path, Path("out.mp4")}) {
      util::Status status = InjectSphericalMetadata(Options(path, out, dioptra::kMono, 360, 180));
      EXPECT_EQ(PeltonCode(status), PeltonError::FILE_READ_ERROR) << status;
      EXPECT_EQ(status.message(), "Cannot read video file: " + path + ": " + cause);
    }
  }
  rmdir(Path("folder.mp4").c_str());
  EXPECT_NE(access(Path("out.mp4").c_str(), F_OK), 0);

  // Unlike the two paths above, this file can be read; its content is just not made of boxes. That
  // moves the result from a read error to a format error.
  const std::string text = Path("notes.mp4");
  WriteFile(text, "not a video at all");
  EXPECT_EQ(PeltonCode(InjectSphericalMetadata(Options(text, text, dioptra::kMono, 360, 180))),
            PeltonError::FILE_FORMAT_ERROR);
  EXPECT_EQ(ReadFile(text), "not a video at all");

  absl::optional<PanoCrop> crop;
  dioptra::StereoMode mode = dioptra::kMono;
  EXPECT_EQ(ParseSphericalMetadataV1FromFile(text, &crop, &mode).message(),
            "No moov atom found in video");
  // The same file as before, but now the null argument is reported and not the missing movie box,
  // so the arguments are checked first.
  EXPECT_EQ(ParseSphericalMetadataV1FromFile(text, nullptr, &mode).message(),
            "crop and stereo_mode must not be null");
}

// Where the box reached by `path` starts in `file`, npos when there is
// none. Each step is a box type; "trak" followed by a digit picks that track
// (0 first), "entry" the first sample entry of a sample description, and
// "avcC" is looked for after a visual sample entry's own fields.
size_t BoxOffset(const std::string& file, const std::vector<std::string>& path) {
  // begin and end bound the bytes searched for the next step. Each step narrows them to the inside
  // of the box it found.
  size_t begin = 0;
  size_t end = file.size();
  size_t start = std::string::npos;
  for (const std::string& step : path) {
    std::vector<box_bytes::Box> level;
    box_bytes::Children(file, begin, end, &level);
    // "trak1" gives 1, meaning that one matching track is passed over. "entry" also has five
    // letters but does not start with "trak", so it gives 0, as do the four-letter types.
    int skip = step.size() == 5 && step.compare(0, 4, "trak") == 0 ? step[4] - '0' : 0;
    const box_bytes::Box* box = nullptr;
    for (const box_bytes::Box& b : level) {
      // The decrement comes after the type test, so only boxes of the wanted type use up the skip
      // count. For "entry" any type matches, and the first box is taken.
      if ((step == "entry" || b.type == step.substr(0, 4)) && skip-- == 0) {
        box = &b;
        break;
      }
    }
    if (box == nullptr) return std::string::npos;
    start = box->start;
    begin = box->payload;
    // These two boxes hold 4 bytes of version and flags and a 4-byte entry count before their
    // children.
    if (box->type == "stsd" || box->type == "dref") begin += 8;
    // A visual sample entry has 78 bytes of fixed fields, 8 common to sample entries and 70 for
    // video, before boxes such as avcC. The step therefore suits video tracks only.
    if (step == "entry") begin += 78;
    end = box->end;
  }
  return start;
}

// Sets the size field of one box at a time to zero and expects an error that names this box and
// its offset. Boxes whose inside the metadata reader skips must not cause an error.
TEST_F(SphericalInjectTest, ABoxOfSizeZeroInsideTheMovieIsNamed) {
  // ffmpeg's movie: mvhd, the video track, the audio track, udta.
  struct Case {
    // Steps for BoxOffset, from the top level down. A path of one step means a top-level box,
    // which also selects the wording of the expected message.
    std::vector<std::string> path;
    std::string named;  // "": no fault
    std::string file = "moov_first.mp4";
  } cases[] = {
      // The last box may run to the end of the file, but the movie's reader
      // does not take a movie box so.
      {{"moov"}, "The movie box (moov)", "moov_last.mp4"},
      {{"moov", "trak0", "mdia", "minf", "stbl"}, "The sample table (stbl)"},
      {{"moov", "trak1", "mdia", "minf", "stbl"}, "The sample table (stbl)"},
      {{"moov", "trak0", "mdia", "minf", "stbl", "stsz"}, "The sample-size table (stsz)"},
      {{"moov", "trak0", "mdia", "minf", "stbl", "stsd", "entry"}, "The sample entry (avc1)"},
      {{"moov", "trak0", "mdia", "minf", "stbl", "stsd", "entry", "avcC"}, "The H.264 configuration (avcC)"},
      {{"moov", "trak0", "edts", "elst"}, "The edit list (elst)"},
      {{"moov", "trak0", "mdia"}, "The media box (mdia)"},
      {{"moov", "trak0", "mdia", "minf", "dinf"}, "The data information box (dinf)"},
      {{"moov", "trak1"}, "The track box (trak)"},
      {{"moov", "udta"}, "The box (udta)"},
      // The reader does not look into user data or data references.
      {{"moov", "udta", "meta"}, ""},
      {{"moov", "trak0", "mdia", "minf", "dinf", "dref"}, ""},
      {{"moov", "trak0", "mdia", "minf", "dinf", "dref", "url "}, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& step : c.path) trace += "/" + step;
    SCOPED_TRACE(trace);
    const std::string clip = ReadFile(Fixture(c.file));
    const size_t at = BoxOffset(clip, c.path);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = clip;
    // A box starts with its 4-byte size, so this clears only the size. The type and the payload
    // stay, and the file keeps its length.
    damaged.replace(at, 4, std::string(4, '\0'));
    const std::string path = Path("damaged.mp4");
    WriteFile(path, damaged);
    // The named box is the one the metadata reader stumbles over.
    EXPECT_EQ(ParsePeltonVideoMetadata(path) == nullptr, !c.named.empty());
    // Without a frame size (what a caller that cannot read the movie
    // passes) and with one.
    for (int size : {0, 320}) {
      // size 0 gives 0 by 0, which counts as unset, and 320 gives 320 by 160, the real size of the
      // clips. For a damaged box both must lead to the same message, so the file's fault is found
      // before the missing size.
      InjectSphericalMetadataOptions options =
          Options(path, Path("out.mp4"), dioptra::kLeftRight, 180, 180);
      options.inject_v1 = true;
      options.width = size;
      options.height = size / 2;
      util::Status status = InjectSphericalMetadata(options);
      // These files are still readable, so the outcome depends on the options alone: without a
      // size the options error, with one a successful injection.
      if (c.named.empty()) {
        if (size == 0) {
          EXPECT_EQ(status.message(), "Video dimensions must be set for v1 metadata injection");
        } else {
          EXPECT_TRUE(status.ok()) << status;
        }
        // The directory is shared by the whole loop. Without this, the output of a successful case
        // would make the later checks for an absent out.mp4 fail.
        unlink(Path("out.mp4").c_str());
        continue;
      }
      EXPECT_EQ(PeltonCode(status), PeltonError::FILE_FORMAT_ERROR) << status;
      // For the stbl path the text reads "The sample table (stbl) at offset N has a size of 0,
      // which only the last box of a file may have in" and the path. The single-step moov path
      // gets the other wording, as it really is the last box of its file.
      EXPECT_EQ(status.message(),
                c.named + " at offset " + std::to_string(at) + " has a size of 0" +
                    (c.path.size() == 1 ? " (to the end of the file), which is not supported"
                                        : ", which only the last box of a file may have") +
                    " in " + path);
      EXPECT_EQ(ReadFile(path), damaged);
      EXPECT_NE(access(Path("out.mp4").c_str(), F_OK), 0);
    }
  }
}

// The paths do not exist, so a check made after opening the file would give a read error. Getting
// the options message shows that the options were looked at first.
TEST(SphericalInjectOptionsTest, RefusesBadOptionsBeforeTouchingFiles) {
  // A comparison with NaN is false, so a range check that only asks whether a value is too small
  // or too large would accept it. The NaN rows guard against that form.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const std::string kEqui =
      "When injecting EQUI proj data, fov_x must be in range (0,360] and fov_y in range (0,180]";
  // 360 and 180 themselves are allowed, so the rows go just past them with 360.01 and 180.5. The
  // 1e-300 row passes the range check, but 320 pixels across so small an angle imply a panorama
  // about 1.15e305 pixels wide, which is refused when the XML is made.
  struct Case {
    double fov_x;
    double fov_y;
    bool v1;
    int32_t width;
    int32_t height;
    bool invalid_argument;
    std::string message;
  } cases[] = {
      {0, 180, false, 0, 0, true, kEqui},
      {360, 180.5, false, 0, 0, true, kEqui},
      {360.01, 90, false, 0, 0, true, kEqui},
      {kNaN, 90, false, 0, 0, true, kEqui},
      {180, kNaN, false, 0, 0, true, kEqui},
      {kInf, 90, false, 0, 0, true, kEqui},
      {180, 180, true, -320, 160, false, "Invalid v1 metadata settings."},
      {1e-300, 180, true, 320, 160, false, "Invalid panorama size for GetSphericalMetadataXML"},
  };
  for (const Case& c : cases) {
    InjectSphericalMetadataOptions options;
    options.input_path = options.output_path = "/nonexistent/never-read.mp4";
    options.fov_x = c.fov_x;
    options.fov_y = c.fov_y;
    options.inject_v1 = c.v1;
    options.width = c.width;
    options.height = c.height;
    const util::Status status = InjectSphericalMetadata(options);
    EXPECT_EQ(status.message(), c.message) << c.fov_x << " " << c.fov_y;
    // Bad fields of view are the caller's invalid argument. Version-1 settings that cannot be
    // turned into XML come back as an unexpected error in the Pelton error space instead.
    if (c.invalid_argument) {
      EXPECT_TRUE(util::IsInvalidArgument(status));
    } else {
      EXPECT_EQ(PeltonCode(status), PeltonError::UNEXPECTED_ERROR);
    }
  }
}

TEST(SphericalV1XmlTest, WritesTheCropOfTheVideo) {
  // The values are full width and height, crop width and height, then start yaw and pitch.
  // CenterCrop replaces the start given here: (7680 - 3840) / 2 = 1920 pixels from the left is 90
  // degrees, so the yaw becomes -90. The crop has the full height and stays at row 0.
  PanoCrop crop{7680, 1920, 3840, 1920, -180, -90};
  util::StatusOr<std::string> xml =
      GetSphericalMetadataXML(PanoCrop::CenterCrop(crop), dioptra::kLeftRight);
  ASSERT_TRUE(xml.ok());
  for (const char* want : {"<GSpherical:StereoMode>left-right</GSpherical:StereoMode>",
                           "<GSpherical:CroppedAreaLeftPixels>1920<",
                           "<GSpherical:CroppedAreaTopPixels>0<",
                           "<GSpherical:CroppedAreaImageWidthPixels>3840<",
                           "<GSpherical:CroppedAreaImageHeightPixels>1920<",
                           "<GSpherical:FullPanoWidthPixels>7680<",
                           "<GSpherical:FullPanoHeightPixels>1920<"}) {
    EXPECT_NE(xml.value().find(want), std::string::npos) << want;
  }

  // Reading the text back closes the loop: the pixel positions must turn into the same angles that
  // the centred crop had.
  absl::optional<PanoCrop> parsed;
  dioptra::StereoMode mode = dioptra::kMono;
  ASSERT_TRUE(ParseSphericalMetadataXML(xml.value(), &parsed, &mode).ok());
  EXPECT_EQ(mode, dioptra::kLeftRight);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->full_width, 7680);
  EXPECT_EQ(parsed->crop_width, 3840);
  EXPECT_EQ(parsed->yaw_start, -90);
  EXPECT_EQ(parsed->pitch_start, -90);

  // Without a crop the elements for the panorama size and the cropped area are left out
  // altogether.
  util::StatusOr<std::string> no_crop = GetSphericalMetadataXML(absl::nullopt, dioptra::kMono);
  ASSERT_TRUE(no_crop.ok());
  // Compared as a whole, so the leading line break, the indentation and the order of the elements
  // are fixed as well.
  EXPECT_EQ(no_crop.value(),
            "\n"
            "<rdf:SphericalVideo xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
            "                    xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">\n"
            "  <GSpherical:Spherical>true</GSpherical:Spherical>\n"
            "  <GSpherical:Stitched>true</GSpherical:Stitched>\n"
            "  <GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>\n"
            "  <GSpherical:StitchingSoftware>DIOPTRA Lathe</GSpherical:StitchingSoftware>\n"
            "  <GSpherical:SourceCount>2</GSpherical:SourceCount>\n"
            "  <GSpherical:StereoMode>mono</GSpherical:StereoMode>\n"
            "</rdf:SphericalVideo>\n");
}

// Each row breaks one value and leaves the others usable: a yaw above 180, a pitch that is NaN, an
// unknown stereo mode, and panorama sizes too large or infinite.
TEST(SphericalV1XmlTest, RefusesWhatItCannotWrite) {
  struct Case {
    PanoCrop crop;
    // Kept as an int so that 3, which the writer has no name for, can be listed here and cast at
    // the call.
    int mode;
    std::string message;
  } cases[] = {
      {{7680, 1920, 3840, 1920, 190, -90}, 2, "Invalid start tilt/yaw for GetSphericalMetadataXML"},
      {{7680, 1920, 3840, 1920, 0, std::nan("")}, 2,
       "Invalid start tilt/yaw for GetSphericalMetadataXML"},
      {{7680, 1920, 3840, 1920, 0, 0}, 3, "Invalid stereo mode for GetSphericalMetadataXML: 3"},
      {{1e300, 1920, 3840, 1920, 0, 0}, 0, "Invalid panorama size for GetSphericalMetadataXML"},
      {{7680, INFINITY, 3840, 1920, 0, 0}, 0,
       "Invalid panorama size for GetSphericalMetadataXML"},
  };
  for (const Case& c : cases) {
    util::StatusOr<std::string> xml =
        GetSphericalMetadataXML(c.crop, static_cast<dioptra::StereoMode>(c.mode));
    EXPECT_TRUE(util::IsInvalidArgument(xml.status()));
    EXPECT_EQ(xml.status().message(), c.message);
  }
  // The limits belong to the accepted range: a start yaw of 180 and a pitch of 90 are still
  // written.
  EXPECT_TRUE(GetSphericalMetadataXML(PanoCrop{7680, 1920, 3840, 1920, 180, 90}, dioptra::kMono)
                  .ok());
}

// The prefix varies but the namespace address does not, so documents made with different prefixes
// mean the same to a reader that resolves namespaces.
std::string V1Document(const std::string& prefix, const std::string& elements) {
  return "<rdf:SphericalVideo xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns:" + prefix + "=\"http://ns.google.com/videos/1.0/spherical/\">" +
         elements + "</rdf:SphericalVideo>";
}

std::string V1Element(const std::string& prefix, const std::string& name,
                      const std::string& text) {
  // The text goes in as it is, without escaping, so callers must not pass characters that are
  // special in XML.
  return "<" + prefix + ":" + name + ">" + text + "</" + prefix + ":" + name + ">";
}

TEST(SphericalV1XmlTest, ParsesWhatOtherWritersPut) {
  // The published prefix, and the one this engine once wrote: the reader
  // goes by the namespace, whatever the prefix.
  for (const std::string prefix : {"GSpherical", "OSpherical"}) {
    SCOPED_TRACE(prefix);
    const auto V1Xml = [&](const std::string& elements) { return V1Document(prefix, elements); };
    const auto Element = [&](const std::string& name, const std::string& text) {
      return V1Element(prefix, name, text);
    };
    // The capital letter and the white space are intended: the reader has to ignore case and trim
    // the text before comparing.
    const std::string equi = Element("ProjectionType", " Equirectangular\n");
    // Both sizes together, since a panorama width without a height is treated as no crop at all.
    const std::string full = Element("FullPanoWidthPixels", "4000") +
                             Element("FullPanoHeightPixels", "2000");
    // In the centred crop, 1000 of 4000 pixels cover 90 degrees and start at -45, and 500 of 2000
    // cover 45 degrees and start at -22.5. In the placed crop, left 0 is yaw -180, and top 1500 of
    // 2000 is 135 degrees down from -90, which is pitch 45. Sizes that cannot be used drop the
    // crop but do not fail the parse.
    struct Case {
      const char* name;
      std::string xml;
      bool ok;
      std::string message;
      dioptra::StereoMode mode;
      bool has_crop;
      PanoCrop crop;
    } cases[] = {
        {"minimal", V1Xml(equi), true, "", dioptra::kMono, false, {}},
        {"upper-case stereo", V1Xml(equi + Element("StereoMode", "TOP-BOTTOM")), true, "",
         dioptra::kTopBottom, false, {}},
        {"width without height", V1Xml(equi + Element("FullPanoWidthPixels", "4000")), true, "",
         dioptra::kMono, false, {}},
        {"centred crop",
         V1Xml(equi + full + Element("CroppedAreaImageWidthPixels", "1000") +
               Element("CroppedAreaImageHeightPixels", "500")),
         true, "", dioptra::kMono, true, {4000, 2000, 1000, 500, -45, -22.5}},
        {"placed crop",
         V1Xml(equi + full + Element("CroppedAreaImageWidthPixels", "1000") +
               Element("CroppedAreaLeftPixels", "0") +
               Element("CroppedAreaImageHeightPixels", "500") +
               Element("CroppedAreaTopPixels", "1500")),
         true, "", dioptra::kMono, true, {4000, 2000, 1000, 500, -180, 45}},
        {"crop larger than the panorama",
         V1Xml(equi + full + Element("CroppedAreaImageWidthPixels", "5000")), true, "",
         dioptra::kMono, false, {}},
        {"zero panorama",
         V1Xml(equi + Element("FullPanoWidthPixels", "0") + Element("FullPanoHeightPixels", "0")),
         true, "", dioptra::kMono, false, {}},
        {"numbers that are not int32",
         V1Xml(equi + Element("FullPanoWidthPixels", "99999999999") +
               Element("FullPanoHeightPixels", "2000")),
         true, "", dioptra::kMono, false, {}},
        {"other projection", V1Xml(Element("ProjectionType", "cubemap")), false,
         "ParseSphericalMetadataXML: metadata projection is not equirectangular"},
        {"no projection", V1Xml(""), false,
         "ParseSphericalMetadataXML: does not contain: //OSpherical:ProjectionType"},
        {"bad stereo mode", V1Xml(equi + Element("StereoMode", "sideways")), false,
         "ParseSphericalMetadataXML: metadata contains invalid stereo mode: sideways"},
        {"not xml", "<rdf:", false, "Failed to initialize xpath parser for xml spherical metadata"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Starts with a value, so that a case without a crop shows that the parser cleared it. The
      // mode starts as left-right for the same reason: a mono result must have been written.
      absl::optional<PanoCrop> crop = PanoCrop{};
      dioptra::StereoMode mode = dioptra::kLeftRight;
      util::Status status = ParseSphericalMetadataXML(c.xml, &crop, &mode);
      ASSERT_EQ(status.ok(), c.ok) << status;
      if (!c.ok) {
        // The message for a missing projection names the OSpherical prefix in both rounds of the
        // outer loop, whichever prefix the document uses.
        EXPECT_EQ(status.message(), c.message);
        EXPECT_EQ(mode, dioptra::kLeftRight);  // untouched
        continue;
      }
      EXPECT_EQ(mode, c.mode);
      // An ASSERT, because the comparisons below dereference the optional.
      ASSERT_EQ(crop.has_value(), c.has_crop);
      if (c.has_crop) {
        EXPECT_EQ(crop->full_width, c.crop.full_width);
        EXPECT_EQ(crop->crop_width, c.crop.crop_width);
        EXPECT_EQ(crop->crop_height, c.crop.crop_height);
        EXPECT_DOUBLE_EQ(crop->yaw_start, c.crop.yaw_start);
        EXPECT_DOUBLE_EQ(crop->pitch_start, c.crop.pitch_start);
      }
    }
  }
}

TEST(SphericalBoxEncodersTest, EncodeStandaloneBoxes) {
  std::string st3d;
  ASSERT_TRUE(EncodeAtomST3D(dioptra::kLeftRight, &st3d).ok());
  // 8 bytes of header, 4 of version and flags, and 1 for the stereo mode make 13. The length is
  // passed explicitly because the text starts with zero bytes and would otherwise end at once.
  EXPECT_EQ(st3d, std::string("\0\0\0\x0dst3d\0\0\0\0\x02", 13));

  std::string equi_bytes;
  AtomEQUI equi;
  dioptra::MemoryBinaryWriter writer;
  // The encoder takes the projection as a finished box, so an equirectangular one is written out
  // first.
  ASSERT_TRUE(dioptra::WriteAtom(equi, &writer).ok());
  std::string sv3d;
  ASSERT_TRUE(EncodeAtomSV3D(writer.GetContents(), "", &sv3d).ok());
  // The same 81 bytes that the in-place layout test counts for its growth.
  EXPECT_EQ(sv3d.size(), 81u);
  // Holds a known value to show that a refused projection leaves the output string alone.
  std::string unchanged = "x";
  EXPECT_FALSE(EncodeAtomSV3D("garbage", "", &unchanged).ok());
  EXPECT_EQ(unchanged, "x");

  // The movie has no tracks at all, so the messages below show the order of the checks: an
  // unreadable sv3d box, a bad stereo mode and a zero field of view are reported before the
  // missing track.
  dioptra::AtomMOOV empty_moov;
  EXPECT_EQ(dioptra::InjectProjectionMetadataToMoov(dioptra::kMono, "junk", &empty_moov)
                .message_text(),
            "Cannot parse the Sv3d Atom");
  EXPECT_EQ(dioptra::InjectProjectionMetadataToMoov(dioptra::kMono, sv3d, &empty_moov)
                .message_text(),
            "File has no video track during spherical injection");
  EXPECT_EQ(dioptra::InjectSphericalV1MetadataToMoov("tool", static_cast<dioptra::StereoMode>(7),
                                                     100, 100, 180, 180, &empty_moov)
                .message_text(),
            "Invalid stereo mode: 7");
  EXPECT_EQ(dioptra::InjectSphericalV1MetadataToMoov("tool", dioptra::kMono, 100, 100, 0, 180,
                                                     &empty_moov)
                .message_text(),
            "Invalid v1 metadata settings.");
}

// Injects meshes in place of an equirectangular projection and checks that the file carries the
// same bytes the mesh encoder makes, in the right order for the two eyes.
TEST_F(SphericalInjectTest, MeshProjectionsCarryTheEncodedMeshes) {
  const tessaly::Mesh left = tessaly::testing::MakeQuad();
  tessaly::Mesh right = left;
  // Marks the right eye. After decoding, this value tells the two otherwise equal meshes apart.
  right.mutable_vertices(0)->mutable_texture_coordinate()->set_u(0.5f);
  struct Case {
    const char* name;
    dioptra::StereoMode mode;
    std::vector<tessaly::Mesh> meshes;
    bool v1;
  } cases[] = {
      {"mono", dioptra::kMono, {left}, false},
      {"stereo with version 1", dioptra::kLeftRight, {left, right}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = CopyOf("moov_first.mp4");
    const std::string out = Path("mesh.mp4");
    // The field of view stays 0 because, without version 1, meshes and a field of view exclude
    // each other.
    InjectSphericalMetadataOptions options = Options(in, out, c.mode, 0, 0);
    options.meshes = c.meshes;
    if (c.v1) {
      options.inject_v1 = true;
      // Version 1 describes the picture by its angles and knows no meshes, so this case has to
      // give a field of view as well.
      options.fov_x = options.fov_y = 180;
      options.width = 320;
      options.height = 160;
    }
    util::Status status = InjectSphericalMetadata(options);
    ASSERT_TRUE(status.ok()) << status;

    std::unique_ptr<ParsedFile> parsed = Parse(out);
    ASSERT_NE(parsed, nullptr);
    dioptra::VisualSampleEntry* entry = parsed->moov->GetFirstVideoTrack()->visual_sample_entry();
    // sv3d is the last child of the sample entry, and proj is its second child after svhd.
    dioptra::Atom* proj = entry->child(entry->num_children() - 1)->child(1);
    EXPECT_EQ(Types(*proj), "prhd mshp");
    // The box carries the mesh codec's own encoding behind its header.
    std::string want;
    if (c.meshes.size() == 1) {
      ASSERT_TRUE(EncodeAtomMSHP(c.meshes[0], &want).ok());
    } else {
      ASSERT_TRUE(EncodeAtomMSHP(c.meshes[0], c.meshes[1], &want).ok());
    }
    dioptra::MemoryBinaryWriter writer;
    ASSERT_TRUE(dioptra::WriteAtom(*proj->child(1), &writer).ok());
    const std::string box = writer.GetContents();
    EXPECT_EQ(box, want);
    // The encoding name follows 8 bytes of box header, 4 of version and flags, and 4 of checksum,
    // so it starts at byte 16.
    if (c.meshes.size() == 1) EXPECT_EQ(box.substr(16, 4), "raw ");
    // The mesh decoder reads the eyes back in order (the right eye's first
    // vertex has u = 0.5).
    std::vector<tessaly::MeshCollection> decoded;
    tessaly::MeshDecoderSink::Decode(reinterpret_cast<const uint8_t*>(box.data()), box.size(),
                                     &decoded);
    ASSERT_EQ(decoded.size(), c.meshes.size());
    for (size_t eye = 0; eye < decoded.size(); ++eye) {
      ASSERT_EQ(decoded[eye].meshes.size(), 1u);
      bool has_half_u = false;
      for (const auto& vertex : decoded[eye].meshes[0]->vertices()) {
        // Collected over the vertices, since only the first vertex of the right mesh carries the
        // mark.
        has_half_u |= vertex.texture_coordinate().u() == 0.5f;
      }
      // Must be true for the second eye and false for the first, so swapped eyes fail as surely as
      // a lost mark.
      EXPECT_EQ(has_half_u, eye == 1) << eye;
    }

    absl::optional<PanoCrop> crop;
    dioptra::StereoMode mode = dioptra::kMono;
    // The version-1 lookup succeeds only where version 1 was asked for. Meshes alone leave nothing
    // for it to find.
    EXPECT_EQ(ParseSphericalMetadataV1FromFile(out, &crop, &mode).ok(), c.v1);
    EXPECT_EQ(FrameMd5(out), FrameMd5(in));
  }
}

// Mono takes exactly one mesh and the stereo modes exactly two, so the rows try one too few and
// too many. As in the field-of-view test, the paths do not exist, and the options must be refused
// before a file is opened.
TEST(SphericalInjectOptionsTest, MeshCountsMustMatchTheStereoMode) {
  const tessaly::Mesh mesh = tessaly::testing::MakeQuad();
  const std::string kMono = "When injecting MSHP proj data, you must specify 1 mesh for mono";
  const std::string kStereo = "When injecting MSHP proj data, you must specify 2 meshes for stereo";
  struct Case {
    dioptra::StereoMode mode;
    int meshes;
    // Used for both angles. NaN counts as set, so it is refused next to meshes just like 180,
    // while 0 means that no angle was given.
    double fov;
    bool v1;
    bool invalid_argument;
    std::string message;
  } cases[] = {
      {dioptra::kTopBottom, 1, 0, false, true, kStereo},
      {dioptra::kMono, 2, 0, false, true, kMono},
      {dioptra::kMono, 3, 0, false, true, kMono},
      {dioptra::kLeftRight, 3, 0, false, true, kStereo},
      {dioptra::kLeftRight, 2, 180, false, true,
       "Both meshes and fov parameters may not be set in InjectSphericalMetadataOptions "
       "without inject_v1"},
      {dioptra::kLeftRight, 2, std::nan(""), false, true,
       "Both meshes and fov parameters may not be set in InjectSphericalMetadataOptions "
       "without inject_v1"},
      {dioptra::kLeftRight, 2, 0, true, false, "Invalid v1 metadata settings."},
  };
  for (const Case& c : cases) {
    InjectSphericalMetadataOptions options;
    options.input_path = options.output_path = "/nonexistent/never-read.mp4";
    options.stereo_mode = c.mode;
    // Fills the list with copies of one mesh, since only the number matters here.
    options.meshes.assign(c.meshes, mesh);
    options.fov_x = options.fov_y = c.fov;
    options.inject_v1 = c.v1;
    options.width = 320;
    options.height = 160;
    const util::Status status = InjectSphericalMetadata(options);
    EXPECT_EQ(status.message(), c.message) << c.meshes;
    if (c.invalid_argument) {
      EXPECT_TRUE(util::IsInvalidArgument(status));
    } else {
      EXPECT_EQ(PeltonCode(status), PeltonError::UNEXPECTED_ERROR);
    }
  }
}

// A mesh without any content cannot be encoded. The failure comes back as a status, and the
// caller's string keeps its old value.
TEST(SphericalBoxEncodersTest, MeshesTheCodecRefusesAreNotWritten) {
  tessaly::Mesh empty;
  std::string out = "unchanged";
  dioptra::FormatStatus status = EncodeAtomMSHP(empty, &out);
  EXPECT_EQ(status.code(), dioptra::FORMAT_UNEXPECTED_ERROR);
  // rfind with position 0 can match only at the very start, so this tests the beginning of the
  // message and leaves the detail after it open.
  EXPECT_EQ(status.message_text().rfind("Unable to create projection atom", 0), 0u);
  EXPECT_EQ(out, "unchanged");
}

}  // namespace
}  // namespace vr_pelton
