/*
 * Runs the split, merge, convert and photo info operations on small JPEGs built in memory and
 * written to temporary files, then reads the results back through the XMP and JPEG decoders. Split
 * and merge are judged by comparing compressed scan data, conversions by comparing pixels within a
 * tolerance, and strip encoding by exact pixels or bytes. Failing inputs are checked for their
 * error code or message, and in several tests for leaving the output path as it was. The fixture
 * hands out the file paths and removes them afterwards, while the free helpers build photos and
 * measure differences.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/editor/photos/box_half_size.h"
#include "vr/pelton/editor/photos/convert_stereo_photo.h"
#include "vr/pelton/editor/photos/jpeg_strips.h"
#include "vr/pelton/editor/photos/merge_stereo_photo.h"
#include "vr/pelton/editor/photos/photo_info.h"
#include "vr/pelton/editor/photos/split_stereo_photo.h"
#include "vr/pelton/editor/proto/metadata_file.pb.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "xmpmeta/gimage.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/test_jpeg.h"
#include "xmpmeta/vr_photo_writer.h"
#include "xmpmeta/xmp_io.h"
#include "xmpmeta/xmp_writer.h"
#include "xmpmeta/xmp_parser.h"

namespace vr_pelton {
namespace lathe {
namespace {

using xmpmeta::testing_jpeg::MakeJpeg;
using xmpmeta::testing_jpeg::ReadFile;
using xmpmeta::testing_jpeg::TempPath;
using xmpmeta::testing_jpeg::WriteFile;

// Takes the full panorama's size, the crop's size and the crop's offset, in that order. The pose
// fields keep their defaults; tests that need a heading set it on the result.
xmpmeta::PanoMetaData Crop(int full_w, int full_h, int w, int h, int left, int top) {
  xmpmeta::PanoMetaData m;
  m.full_width = full_w;
  m.full_height = full_h;
  m.cropped_width = w;
  m.cropped_height = h;
  m.cropped_left = left;
  m.cropped_top = top;
  return m;
}

// A stereo photo with the given eyes, crop and (optional) EXIF block.
std::string StereoPhoto(const std::string& left, const std::string& right,
                        const xmpmeta::PanoMetaData& meta, const std::string& exif = "") {
  // The left eye is the outer JPEG and the right eye travels inside its XMP as a GImage. Only the
  // left one is parsed here, so a test can embed a right eye that is no JPEG at all. The checks
  // are EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string.
  auto xmp = xmpmeta::XmpData::Create(false);
  EXPECT_TRUE(xmpmeta::WriteVrPhotoMetaToXmp(*xmpmeta::GPano::CreateFromData(meta),
                                             xmpmeta::GImage::CreateFromData(right, "image/jpeg").get(),
                                             nullptr, xmp.get()));
  xmpmeta::XmpIo io;
  std::istringstream in(left);
  EXPECT_TRUE(io.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions()));
  if (!exif.empty()) io.SetExifData(exif);
  EXPECT_TRUE(io.SetXmpData(*xmp, false));
  std::ostringstream out;
  EXPECT_TRUE(io.WriteJpeg(&out));
  return out.str();
}

// The scan section (entropy-coded data and all after it) of a JPEG.
std::string ScanData(const std::string& jpeg) {
  // Leaves out the metadata segments before the scan, so two files compare equal when their
  // compressed pixels do, even if their XMP or EXIF differ. An unreadable JPEG gives an empty
  // string.
  xmpmeta::XmpIo io;
  std::istringstream in(jpeg);
  if (!io.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) return "";
  return io.sections().back().data;
}

// Gives 0 for OK and -1 for an error of another error space, so that a foreign error whose number
// happens to equal a PeltonError code does not pass for it.
int Code(const util::Status& status) {
  if (status.ok()) return 0;
  return status.error_space() == PeltonErrorSpace::Get() ? status.code() : -1;
}

// Keeps the list of paths a test has asked for, so that TearDown can remove the files even after a
// failed ASSERT has ended the test body early.
class PhotoTest : public ::testing::Test {
 protected:
  // Removes whatever is at the path before returning it, so a file left by an earlier run or loop
  // round cannot be taken for a fresh output. Asking again for a name gives the same path, which
  // the tests use to build expected messages, but it also deletes a file already written there.
  std::string Path(const std::string& name) {
    paths_.push_back(TempPath(name));
    std::remove(paths_.back().c_str());
    return paths_.back();
  }
  void TearDown() override {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

// Takes a photo apart and puts it together again, checking the parts in between. Equal scan data
// shows that neither operation recompressed the pixels.
TEST_F(PhotoTest, SplitThenMergeKeepsScanDataCropAndExif) {
  const std::string left = MakeJpeg(64, 32);
  // The noise makes the right eye's picture differ from the left one's, so swapped eyes would fail
  // the scan data checks.
  const std::string right = MakeJpeg(64, 32, /*noise=*/true);
  // The explicit length of 10 keeps the embedded zero bytes; built from the bare literal, the
  // string would end after "Exif".
  const std::string exif = std::string("Exif\0\0MM\0*", 10);
  const std::string photo = Path("photo.jpg");
  WriteFile(photo, StereoPhoto(left, right, Crop(256, 128, 64, 32, 100, 40), exif));

  SplitStereoPhotoOptions split{photo, Path("left.jpg"), Path("right.jpg"), Path("side.meta")};
  ASSERT_TRUE(SplitStereoPhoto(split).ok());
  EXPECT_EQ(ScanData(ReadFile(split.left_eye_output_file)), ScanData(left));
  EXPECT_EQ(ScanData(ReadFile(split.right_eye_output_file)), ScanData(right));
  MetadataFile side;
  ASSERT_TRUE(side.ParseFromString(ReadFile(split.metadata_output_file)));
  EXPECT_EQ(side.gpano_metadata().full_width(), 256);
  EXPECT_EQ(side.gpano_metadata().cropped_left(), 100);
  EXPECT_EQ(side.exif_metadata().exif_data(), exif);
  // Each eye carries the photo's GPano and no second eye.
  for (const std::string& eye : {split.left_eye_output_file, split.right_eye_output_file}) {
    xmpmeta::XmpData xmp;
    ASSERT_TRUE(xmpmeta::ReadXmpHeader(eye, false, &xmp));
    EXPECT_FALSE(xmp.HasExtendedSection());
    auto gpano = xmpmeta::GPano::FromXmp(xmp);
    ASSERT_NE(gpano, nullptr);
    EXPECT_EQ(gpano->GetPanoMetaData().cropped_top, 40);
    EXPECT_EQ(xmpmeta::GImage::FromXmp(xmp), nullptr);
  }

  // Merges the files the split has just written, so this half of the test depends on the first one
  // having succeeded.
  MergeStereoPhotoOptions merge{split.left_eye_output_file, split.right_eye_output_file,
                                split.metadata_output_file, Path("merged.jpg")};
  ASSERT_TRUE(MergeStereoPhoto(merge).ok());
  const std::string merged = ReadFile(merge.output_file);
  // The left eye must be the outer image again; the right one is looked for in the GImage further
  // down.
  EXPECT_EQ(ScanData(merged), ScanData(left));
  xmpmeta::XmpData xmp;
  ASSERT_TRUE(xmpmeta::ReadXmpFromMemory(merged, false, &xmp));
  auto gpano = xmpmeta::GPano::FromXmp(xmp);
  ASSERT_NE(gpano, nullptr);
  EXPECT_EQ(gpano->GetPanoMetaData().full_width, 256);
  EXPECT_EQ(gpano->GetPanoMetaData().cropped_left, 100);
  EXPECT_EQ(gpano->GetPanoMetaData().cropped_top, 40);
  auto image = xmpmeta::GImage::FromXmp(xmp);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ScanData(image->GetData()), ScanData(right));
  // EXIF sits in a segment of its own beside the XMP, so it is read through XmpIo and not from the
  // parsed XmpData.
  xmpmeta::XmpIo io;
  std::istringstream in(merged);
  ASSERT_TRUE(io.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions()));
  std::string got_exif;
  ASSERT_TRUE(io.GetExifData(&got_exif));
  EXPECT_EQ(got_exif, exif);
}

// The metadata file describes eyes of 300 x 150, and the merge is given eyes of other sizes. The
// panorama and crop offsets must follow the eyes' scale, while eyes whose aspect ratio is too far
// from the crop's are refused.
TEST_F(PhotoTest, MergeScalesTheCropWithTheEyes) {
  struct Case {
    int width;
    int height;
    int code;
    xmpmeta::PanoMetaData want;
  };
  // At 150 x 75 the scale is 0.5, so left 50 becomes 25 and top 25 becomes 12.5, rounded to 13. At
  // 301 x 150 the width ratio 301/300 applies to heights too: 200 becomes 200.67, rounded to 201,
  // although the eye's own height has not changed. An aspect of 2.0133 differs from 2.0 by more
  // than 0.01 and fails.
  const Case cases[] = {
      {300, 150, 0, Crop(400, 200, 300, 150, 50, 25)},
      {150, 75, 0, Crop(200, 100, 150, 75, 25, 13)},   // 12.5 rounds away from zero
      {301, 150, 0, Crop(401, 201, 301, 150, 50, 25)},  // aspect 2.0067 within 0.01
      {302, 150, PeltonError::FILE_FORMAT_ERROR, {}},   // aspect 2.0133
      {160, 75, PeltonError::FILE_FORMAT_ERROR, {}},   // aspect 2.133
  };
  MetadataFile side;
  side.mutable_gpano_metadata()->set_full_width(400);
  side.mutable_gpano_metadata()->set_full_height(200);
  side.mutable_gpano_metadata()->set_cropped_width(300);
  side.mutable_gpano_metadata()->set_cropped_height(150);
  side.mutable_gpano_metadata()->set_cropped_left(50);
  side.mutable_gpano_metadata()->set_cropped_top(25);
  const std::string side_path = Path("scale.meta");
  WriteFile(side_path, side.SerializeAsString());
  for (const Case& c : cases) {
    // One file serves as both eyes, so their sizes agree and only the fit with the metadata is
    // tested.
    const std::string eye = Path("eye.jpg");
    WriteFile(eye, MakeJpeg(c.width, c.height));
    // Asked for anew in each round, which deletes the previous case's output; otherwise the check
    // for no output on failure would find that file.
    const std::string out = Path("scaled.jpg");
    const util::Status status = MergeStereoPhoto({eye, eye, side_path, out});
    EXPECT_EQ(Code(status), c.code) << c.width << ": " << status;
    if (!status.ok()) {
      EXPECT_EQ(ReadFile(out), "") << "no output on failure";
      continue;
    }
    auto gpano = xmpmeta::GPano::FromJpegFile(out);
    ASSERT_NE(gpano, nullptr);
    const xmpmeta::PanoMetaData& m = gpano->GetPanoMetaData();
    EXPECT_EQ(m.full_width, c.want.full_width) << c.width;
    EXPECT_EQ(m.full_height, c.want.full_height) << c.width;
    EXPECT_EQ(m.cropped_width, c.want.cropped_width) << c.width;
    EXPECT_EQ(m.cropped_height, c.want.cropped_height) << c.width;
    EXPECT_EQ(m.cropped_left, c.want.cropped_left) << c.width;
    EXPECT_EQ(m.cropped_top, c.want.cropped_top) << c.width;
  }
}

// Each input is broken in one place, or in two where the test fixes which of them is reported
// first. Messages are matched by the part that names the cause.
TEST_F(PhotoTest, ErrorsNameTheCause) {
  const std::string plain = Path("plain.jpg");
  WriteFile(plain, MakeJpeg(32, 16));
  const std::string no_eye = Path("no_eye.jpg");
  {
    // A photo with GPano but no GImage: it gets past the XMP check and fails only when the second
    // eye is looked for.
    auto xmp = xmpmeta::XmpData::Create(false);
    xmpmeta::WritePanolithMetaToXmp(*xmpmeta::GPano::CreateFromData(Crop(64, 32, 32, 16, 0, 0)),
                                    xmp.get());
    xmpmeta::WriteLeftEyeAndXmpMeta(MakeJpeg(32, 16), no_eye, *xmp);
  }
  const std::string bogus_eye = Path("bogus_eye.jpg");
  WriteFile(bogus_eye, StereoPhoto(MakeJpeg(32, 16), "not a jpeg", Crop(64, 32, 32, 16, 0, 0)));
  // The first 300 bytes of a photo whose XMP is otherwise readable, so the file begins like a JPEG
  // but breaks off.
  const std::string truncated = Path("truncated.jpg");
  WriteFile(truncated, ReadFile(bogus_eye).substr(0, 300));
  const std::string text = Path("text.jpg");
  WriteFile(text, "hello");
  const std::string left_out = Path("l.jpg");

  struct SplitCase {
    SplitStereoPhotoOptions options;
    int code;
    std::string message;
  };
  // The options are input, left output, right output and metadata output. A metadata output alone
  // counts as no output. The case with the plain photo as its own output must report the clash of
  // paths although that photo also lacks XMP, and the one with the missing folder must report the
  // output although its photo also has no second eye.
  const SplitCase splits[] = {
      {{"", left_out, "", ""}, PeltonError::FILE_READ_ERROR, "No input filename given"},
      {{plain, "", "", "x.meta"}, PeltonError::FILE_WRITE_ERROR, "No output filenames given"},
      {{Path("missing.jpg"), left_out, "", ""}, PeltonError::FILE_READ_ERROR,
       "Cannot read input file: " + Path("missing.jpg") + ": No such file or directory"},
      {{text, left_out, "", ""}, PeltonError::FILE_FORMAT_ERROR, "Cannot read JPEG input file"},
      {{truncated, left_out, "", ""}, PeltonError::FILE_FORMAT_ERROR, "Cannot read JPEG input file"},
      {{plain, left_out, "", ""}, PeltonError::FILE_FORMAT_ERROR,
       "Invalid file format: Cannot read XMP data"},
      {{no_eye, left_out, "", ""}, PeltonError::FILE_FORMAT_ERROR,
       "Invalid file format: Cannot read XMP image"},
      {{bogus_eye, left_out, "", ""}, PeltonError::FILE_FORMAT_ERROR,
       "Invalid file format: Cannot parse XMP image"},
      {{plain, plain, "", ""}, PeltonError::INVALID_ARGUMENT_ERROR, "Output file is an input file"},
      {{no_eye, "/nonexistent/dir/l.jpg", "", ""}, PeltonError::FILE_WRITE_ERROR,
       "Cannot open output file"},
  };
  for (const SplitCase& c : splits) {
    const util::Status status = SplitStereoPhoto(c.options);
    EXPECT_EQ(Code(status), c.code) << status;
    EXPECT_NE(std::string(status.message()).find(c.message), std::string::npos) << status;
  }
  // The plain photo was named as input and output in one of the cases above, so its size shows
  // that the refusal came before anything was written.
  EXPECT_EQ(ReadFile(plain).size(), MakeJpeg(32, 16).size());  // never truncated

  // Only the full width is set, so the message parses but its other sizes read as 0.
  MetadataFile zero;
  zero.mutable_gpano_metadata()->set_full_width(64);
  const std::string zero_side = Path("zero.meta");
  WriteFile(zero_side, zero.SerializeAsString());
  const std::string garbage_side = Path("garbage.meta");
  // Each byte has the continuation bit of a protobuf varint set, so the first tag never ends and
  // parsing fails.
  WriteFile(garbage_side, "\xFF\xFF\xFF");
  struct MergeCase {
    MergeStereoPhotoOptions options;
    int code;
    std::string message;
  };
  // Shared by the failing merges below and asked for only once, so the check at the end of the
  // test covers them together.
  const std::string out = Path("m.jpg");
  // A missing metadata name is reported like a missing photo name. In the last case the metadata
  // is unusable as well, so the expected message shows that the paths are compared before the
  // metadata is judged.
  const MergeCase merges[] = {
      {{plain, plain, "", out}, PeltonError::INVALID_ARGUMENT_ERROR, "Input filenames missing"},
      {{plain, plain, zero_side, ""}, PeltonError::INVALID_ARGUMENT_ERROR, "No output filename given"},
      {{plain, plain, Path("none.meta"), out}, PeltonError::FILE_READ_ERROR,
       "Cannot open metadata input file: " + Path("none.meta") + ": No such file or directory"},
      {{plain, plain, garbage_side, out}, PeltonError::FILE_READ_ERROR,
       "Cannot read metadata input file"},
      {{plain, plain, zero_side, out}, PeltonError::FILE_FORMAT_ERROR, "no valid panorama size"},
      {{plain, plain, zero_side, plain}, PeltonError::INVALID_ARGUMENT_ERROR,
       "Output file is an input file"},
  };
  for (const MergeCase& c : merges) {
    const util::Status status = MergeStereoPhoto(c.options);
    EXPECT_EQ(Code(status), c.code) << status;
    EXPECT_NE(std::string(status.message()).find(c.message), std::string::npos) << status;
  }
  // Eyes that do not fit each other.
  MetadataFile side;
  // This metadata fits the 32 x 16 plain photo exactly, which leaves the eyes as the only possible
  // cause of failure.
  side.mutable_gpano_metadata()->set_full_width(64);
  side.mutable_gpano_metadata()->set_full_height(32);
  side.mutable_gpano_metadata()->set_cropped_width(32);
  side.mutable_gpano_metadata()->set_cropped_height(16);
  const std::string good_side = Path("good.meta");
  WriteFile(good_side, side.SerializeAsString());
  const std::string other = Path("other.jpg");
  // Twice the size of the plain photo with the same 2:1 aspect, so only a comparison of the eyes'
  // dimensions can refuse the pair.
  WriteFile(other, MakeJpeg(64, 32));
  struct EyeCase {
    std::string left;
    std::string right;
    std::string message;
  };
  // The unreadable file stands once on the left and once on the right, so that both eyes are known
  // to be checked.
  const EyeCase eyes[] = {
      {plain, other, "Left and right photo dimensions are different"},
      {text, plain, "Cannot read input file"},
      {plain, truncated, "Cannot read input file"},
      {Path("none.jpg"), plain,
       "Cannot open input file: " + Path("none.jpg") + ": No such file or directory"},
  };
  for (const EyeCase& c : eyes) {
    const util::Status status = MergeStereoPhoto({c.left, c.right, good_side, out});
    EXPECT_NE(std::string(status.message()).find(c.message), std::string::npos) << status;
  }
  // None of the failing merges that were given this path may have left a file there.
  EXPECT_EQ(ReadFile(out), "");
}

// A failed write leaves what was at the output path, and no stray file
// beside it; a successful one replaces the file and keeps its permissions.
TEST_F(PhotoTest, OutputsReplaceExistingFilesOnlyWhenComplete) {
  // A folder of its own, so that its listing holds this test's files and no others, and a stray
  // temporary file would show up.
  char dir_template[] = "/tmp/photo_outputs_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string left = dir + "/left.jpg";
  const std::string right = dir + "/right.jpg";
  WriteFile(left, MakeJpeg(32, 16));
  WriteFile(right, MakeJpeg(32, 16, /*noise=*/true));
  MetadataFile side;
  side.mutable_gpano_metadata()->set_full_width(64);
  side.mutable_gpano_metadata()->set_full_height(32);
  side.mutable_gpano_metadata()->set_cropped_width(32);
  side.mutable_gpano_metadata()->set_cropped_height(16);
  const std::string fits = dir + "/fits.meta";
  WriteFile(fits, side.SerializeAsString());
  // EXIF one byte beyond what a JPEG segment holds.
  side.mutable_exif_metadata()->set_exif_data("Exif" + std::string(65530, 'x'));
  // The EXIF set above is 4 + 65530 = 65534 bytes. A JPEG segment's length field has 16 bits and
  // counts its own two bytes, which leaves at most 65533 for the contents. The merge can therefore
  // read its inputs and fails only when it writes.
  const std::string too_big = dir + "/too_big.meta";
  WriteFile(too_big, side.SerializeAsString());
  const std::string out = dir + "/out.jpg";
  WriteFile(out, "precious");
  // A mode that a newly created file does not get under the common umask of 022, which gives 0644,
  // so finding it afterwards shows that it was carried over.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  auto listing = [&dir] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  // Taken while the output already exists, so the failed and the successful merge must both leave
  // exactly this set of names.
  const std::set<std::string> before = listing();

  util::Status status = MergeStereoPhoto({left, right, too_big, out});
  EXPECT_EQ(Code(status), PeltonError::FILE_WRITE_ERROR) << status;
  EXPECT_NE(std::string(status.message()).find("Cannot write stereo photo to file"),
            std::string::npos) << status;
  EXPECT_EQ(ReadFile(out), "precious");
  EXPECT_EQ(listing(), before) << "no temporary file is left behind";

  ASSERT_TRUE(MergeStereoPhoto({left, right, fits, out}).ok());
  // New contents prove the replacement; the left eye's scan data is expected because the left eye
  // is the outer image.
  EXPECT_EQ(ScanData(ReadFile(out)), ScanData(MakeJpeg(32, 16)));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(listing(), before);

  std::filesystem::remove_all(dir);
}

// Each output is told the moment it holds its new file, by the path the
// operation was given, once: what tells a caller that the call completed
// whatever becomes of its process afterwards.
TEST_F(PhotoTest, EachOutputIsToldOnceItHoldsItsNewFile) {
  const std::string photo = Path("told.jpg");
  WriteFile(photo, StereoPhoto(MakeJpeg(32, 16), MakeJpeg(32, 16, /*noise=*/true),
                               Crop(64, 32, 32, 16, 0, 0)));
  // Holds each reported path with the contents found there during the callback, because reading
  // only after the call could not tell an early report from a timely one.
  std::vector<std::pair<std::string, std::string>> told;
  const auto on_placed = [&told](const std::string& output) {
    told.emplace_back(output, ReadFile(output));
  };
  SplitStereoPhotoOptions split{photo, Path("told_l.jpg"), Path("told_r.jpg"), Path("told.meta")};
  split.on_placed = on_placed;
  // The merge reads what the split writes, so the split has to run before it in the table below.
  MergeStereoPhotoOptions merge{split.left_eye_output_file, split.right_eye_output_file,
                                split.metadata_output_file, Path("told_merged.jpg")};
  merge.on_placed = on_placed;
  ConvertStereoPhotoOptions convert;
  convert.input_file = photo;
  convert.output_file = Path("told_over_under.jpg");
  convert.on_placed = on_placed;
  // The split's outputs are listed as left, right, metadata, and the reports must come in that
  // same order.
  const struct {
    const char* name;
    std::function<util::Status()> run;
    std::vector<std::string> outputs;
  } cases[] = {
      {"split", [&] { return SplitStereoPhoto(split); },
       {split.left_eye_output_file, split.right_eye_output_file, split.metadata_output_file}},
      {"merge", [&] { return MergeStereoPhoto(merge); }, {merge.output_file}},
      {"convert", [&] { return ConvertStereoPhoto(convert); }, {convert.output_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filling each output with a known text first makes a report that comes before the replacement
    // visible: the callback would read "earlier".
    for (const std::string& output : c.outputs) WriteFile(output, "earlier");
    told.clear();
    ASSERT_TRUE(c.run().ok());
    // An ASSERT, because the loop below indexes both lists by the same counter and must not run
    // past the shorter one.
    ASSERT_EQ(told.size(), c.outputs.size());
    for (size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].first, c.outputs[i]);
      EXPECT_NE(told[i].second, "earlier") << c.outputs[i] << " held its new file when told";
      // The contents seen in the callback must be the final ones, so nothing may be written to the
      // output after its report.
      EXPECT_EQ(told[i].second, ReadFile(c.outputs[i]));
    }
  }
}

// Halves a single row of three RGB pixels, so both the missing second row and the odd last column
// need edge handling. The size of the output view decides whether the odd column is used: 2 pixels
// round the width up, 1 pixel rounds it down.
TEST(BoxHalfSizeTest, TruncatedMeanWithEdgeRepeat) {
  uint8_t pixels[9] = {10, 20, 30, 13, 20, 30, 200, 100, 7};  // 3 x 1
  WImageViewC<uint8_t, 3> image(pixels, 3, 1);
  uint8_t out[6] = {};
  WImageViewC<uint8_t, 3> half(out, 2, 1);
  vision::image::BoxHalfSizeNoAlloc(image, &half);
  // The only row counts twice: 10 + 13 + 10 + 13 = 46, and 46 / 4 = 11.5 is cut to 11.
  EXPECT_EQ(out[0], (10 + 13 + 10 + 13) >> 2);  // 11: truncated
  EXPECT_EQ(out[1], 20);
  EXPECT_EQ(out[3], 200);  // the last pixel four times
  EXPECT_EQ(out[5], 7);
  // With one output pixel the third column is dropped, so the result is the same mean of the first
  // two.
  uint8_t floor_out[3] = {};
  WImageViewC<uint8_t, 3> floor_half(floor_out, 1, 1);
  vision::image::BoxHalfSizeNoAlloc(image, &floor_half);
  EXPECT_EQ(floor_out[0], 11);
}

TEST_F(PhotoTest, PhotoInfoReportsSizeValidityAndThumbnail) {
  struct Case {
    std::string name;
    int width;
    int height;
    int thumbnail_size;
    bool stereo;
    int crop_width;
    int want_side;
    bool valid;
  };
  // The target is 192. A side of 385 is halved once, as its half of 193 is still above the target,
  // while 384 stays because its half is exactly 192. A side of 50 is never enlarged. A wrong crop
  // or a missing second eye changes only the validity, and the thumbnail is made all the same.
  const Case cases[] = {
      {"stereo 3000x1500", 3000, 1500, 192, true, 3000, 375, true},
      {"385 square", 385, 385, 192, true, 385, 193, true},
      {"384 square", 384, 384, 192, true, 384, 384, true},
      {"100x50", 100, 50, 192, true, 100, 50, true},
      {"crop one pixel off", 100, 50, 192, true, 99, 50, false},
      {"no second eye", 100, 50, 192, false, 100, 50, false},
      {"no thumbnail", 100, 50, 0, true, 100, 0, true},
  };
  for (const Case& c : cases) {
    const std::string path = Path("info.jpg");
    // The panorama is twice as wide as the photo, so the photo's size can match only the cropped
    // size and not the full one.
    const xmpmeta::PanoMetaData meta = Crop(2 * c.width, c.height, c.crop_width, c.height, 0, 0);
    if (c.stereo) {
      // The 8 x 8 right eye is enough, since photo info reports that there is a second eye without
      // comparing its size.
      WriteFile(path, StereoPhoto(MakeJpeg(c.width, c.height), MakeJpeg(8, 8), meta));
    } else {
      auto xmp = xmpmeta::XmpData::Create(false);
      xmpmeta::WritePanolithMetaToXmp(*xmpmeta::GPano::CreateFromData(meta), xmp.get());
      xmpmeta::WriteLeftEyeAndXmpMeta(MakeJpeg(c.width, c.height), path, *xmp);
    }
    GetPhotoInfoResponse_PhotoInfo info;
    ASSERT_TRUE(GetPhotoInfo({path, c.thumbnail_size}, &info).ok()) << c.name;
    EXPECT_EQ(info.file_path(), path);
    EXPECT_EQ(info.width(), c.width) << c.name;
    EXPECT_EQ(info.height(), c.height) << c.name;
    EXPECT_EQ(info.gpano_has_second_eye(), c.stereo) << c.name;
    EXPECT_EQ(info.is_valid_vr_photo(), c.valid) << c.name;
    EXPECT_EQ(info.gpano_info().cropped_width(), c.crop_width) << c.name;
    // The thumbnail field is expected even in the case that asks for none, where its sides are 0.
    ASSERT_TRUE(info.has_thumbnail()) << c.name;
    EXPECT_EQ(info.thumbnail().width(), c.want_side) << c.name;
    if (c.want_side == 0) continue;
    std::string jpeg;
    ASSERT_TRUE(absl::Base64Unescape(info.thumbnail().jpeg_data(), &jpeg));
    int w = 0, h = 0;
    // The decoded header is checked as well, so the reported size cannot drift from that of the
    // actual JPEG.
    ASSERT_TRUE(WImageIO::DecodeJPEGHeader(jpeg, &w, &h, nullptr));
    EXPECT_EQ(w, c.want_side) << c.name;
    EXPECT_EQ(h, c.want_side) << c.name;
  }
  // The thumbnail shows the centre square: a 100 x 50 image dark left and
  // right of columns 25 to 74 gives a bright thumbnail.
  WImageBufferC<uint8_t, 3> image(100, 50);
  // The crop starts at (100 - 50) / 2 = 25, so the bright columns are exactly those the thumbnail
  // should take.
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 100; ++x) {
      const uint8_t v = (x >= 25 && x < 75) ? 250 : 0;
      for (int c = 0; c < 3; ++c) image(x, y)[c] = v;
    }
  }
  std::string bytes;
  ASSERT_TRUE(WImageIO::EncodeJPEG(image, 95, &bytes));
  const std::string centre = Path("centre.jpg");
  WriteFile(centre, StereoPhoto(bytes, MakeJpeg(8, 8), Crop(200, 50, 100, 50, 0, 0)));
  GetPhotoInfoResponse_PhotoInfo info;
  ASSERT_TRUE(GetPhotoInfo({centre, 192}, &info).ok());
  std::string jpeg;
  ASSERT_TRUE(absl::Base64Unescape(info.thumbnail().jpeg_data(), &jpeg));
  WImageBufferC<uint8_t, 3> thumb;
  ASSERT_TRUE(WImageIO::DecodeJPEG(jpeg, &thumb));
  // Thumbnail columns 0 and 49 are image columns 25 and 74, the outermost bright ones. A crop
  // shifted to either side would bring a dark column in at one of them. The limit of 200 instead
  // of 250 leaves room for the loss of two JPEG encodings.
  EXPECT_GT(thumb(0, 25)[0], 200);
  EXPECT_GT(thumb(49, 25)[0], 200);

  struct Bad {
    std::string path;
    int code;
  };
  const std::string text = Path("text.jpg");
  WriteFile(text, "hello");
  const Bad bad[] = {{"", PeltonError::FILE_READ_ERROR},
                     {Path("missing.jpg"), PeltonError::FILE_READ_ERROR},
                     {text, PeltonError::FILE_FORMAT_ERROR}};
  for (const Bad& b : bad) {
    GetPhotoInfoResponse_PhotoInfo ignored;
    EXPECT_EQ(Code(GetPhotoInfo({b.path, 192}, &ignored)), b.code) << b.path;
  }
  // Compares the whole message: photo info says "Cannot open" where splitting the same kind of
  // missing file says "Cannot read".
  GetPhotoInfoResponse_PhotoInfo ignored;
  EXPECT_EQ(GetPhotoInfo({Path("missing.jpg"), 192}, &ignored).message(),
            "Cannot open input file: " + Path("missing.jpg") + ": No such file or directory");
}

// An RGB image whose every column has its own colour, so shifts show.
std::string ColumnsJpeg(int width, int height, int seed) {
  // Red rises from 0 to 255 across the columns and blue down the rows, while green is the seed
  // everywhere and so tells one eye from the other. Both sides must be at least 2, because the
  // ramps divide by the side minus 1.
  WImageBufferC<uint8_t, 3> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image(x, y)[0] = static_cast<uint8_t>((x * 255) / (width - 1));
      image(x, y)[1] = static_cast<uint8_t>(seed);
      image(x, y)[2] = static_cast<uint8_t>((y * 255) / (height - 1));
    }
  }
  std::string bytes;
  EXPECT_TRUE(WImageIO::EncodeJPEG(image, 100, &bytes));
  return bytes;
}

// A failed decode is recorded but does not stop the caller, which goes on with the image as the
// decoder left it.
WImageBufferC<uint8_t, 3> Decode(const std::string& bytes) {
  WImageBufferC<uint8_t, 3> image;
  EXPECT_TRUE(WImageIO::DecodeJPEG(bytes, &image));
  return image;
}

// Mean absolute difference of `a` (at column offset `shift`, wrapping) and
// the rectangle of `b` at (bx, by).
double MeanDifference(const WImageC<uint8_t, 3>& a, int ay, const WImageC<uint8_t, 3>& b, int width,
                      int height, int shift = 0) {
  // Reads `b` from its top-left corner and `a` from row `ay` down, so one eye of an over-under
  // image can be compared with its source.
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The % operator keeps the sign of its left side, so the width is added and the remainder
      // taken again: x = 0 with a shift of -16 and a width of 64 gives -16, then 48.
      const int ax = ((x + shift) % a.Width() + a.Width()) % a.Width();
      for (int c = 0; c < 3; ++c) sum += std::abs(a(ax, ay + y)[c] - b(x, y)[c]);
    }
  }
  return sum / (width * height * 3.0);
}

// Starts with a full panorama, then a half one, then a turned one, reusing one options object.
// Each step therefore inherits the settings of the one before unless it changes them.
TEST_F(PhotoTest, ConvertPlacesEachEyeInItsHalf) {
  const std::string left = ColumnsJpeg(64, 32, 40);
  const std::string right = ColumnsJpeg(64, 32, 200);
  const std::string full = Path("full.jpg");
  WriteFile(full, StereoPhoto(left, right, Crop(64, 32, 64, 32, 0, 0)));
  ConvertStereoPhotoOptions options;
  options.input_file = full;
  options.output_file = Path("full_out.jpg");
  options.jpeg_quality = 100;
  ASSERT_TRUE(ConvertStereoPhoto(options).ok());
  WImageBufferC<uint8_t, 3> out = Decode(ReadFile(options.output_file));
  ASSERT_EQ(out.Width(), 64);
  ASSERT_EQ(out.Height(), 64);
  // Allows for JPEG loss only. The eyes' green values are 160 apart, so swapped halves would
  // differ by more than 50 on average.
  EXPECT_LT(MeanDifference(out, 0, Decode(left), 64, 32), 3.0);
  EXPECT_LT(MeanDifference(out, 32, Decode(right), 64, 32), 3.0);

  // A 180-degree photo: the middle half of each eye's panorama, black around.
  const std::string half = Path("half.jpg");
  WriteFile(half, StereoPhoto(ColumnsJpeg(32, 32, 40), ColumnsJpeg(32, 32, 200),
                              Crop(64, 32, 32, 32, 16, 0)));
  options.input_file = half;
  options.output_file = Path("half_out.jpg");
  ASSERT_TRUE(ConvertStereoPhoto(options).ok());
  out = Decode(ReadFile(options.output_file));
  ASSERT_EQ(out.Width(), 64);
  ASSERT_EQ(out.Height(), 64);
  // Rows 5 and 20 lie in the left eye's half, 40 and 60 in the right eye's, which starts at row
  // 32. The crop covers columns 16 to 47, so columns 4 and 59 are outside it. Green is 40 or 200
  // within the photo, which puts both eyes above the limit of 30.
  for (int y : {5, 20, 40, 60}) {
    EXPECT_LT(out(4, y)[1], 10) << y;      // left quarter black
    EXPECT_LT(out(59, y)[1], 10) << y;     // right quarter black
    EXPECT_GT(out(32, y)[1], 30) << y;     // the photo in the middle
  }

  // Heading 90 degrees, stabilised, moves the panorama by a quarter width.
  xmpmeta::PanoMetaData posed = Crop(64, 32, 64, 32, 0, 0);
  posed.pose_heading_degrees = 90;
  const std::string turned = Path("turned.jpg");
  WriteFile(turned, StereoPhoto(left, right, posed));
  options.input_file = turned;
  options.output_file = Path("turned_out.jpg");
  // Converted first without stabilising, to show that a stored heading alone does not turn the
  // output.
  options.stabilize_heading = false;
  ASSERT_TRUE(ConvertStereoPhoto(options).ok());
  EXPECT_LT(MeanDifference(Decode(ReadFile(options.output_file)), 0, Decode(left), 64, 32), 3.0)
      << "the pose is applied only when asked";
  options.stabilize_heading = true;
  ASSERT_TRUE(ConvertStereoPhoto(options).ok());
  out = Decode(ReadFile(options.output_file));
  // Undoing a heading of +90 degrees (a turn to the right) moves the scene
  // right: the photo's column x lands at x + W/4.
  const double right_shift = MeanDifference(out, 0, Decode(left), 64, 32, 16);
  // Measures the opposite direction too. For a scene moved the wrong way the red ramps lie 32
  // columns apart, about 130 levels in one of three channels, so the two results are far apart and
  // the sign of the turn is pinned down.
  const double left_shift = MeanDifference(out, 0, Decode(left), 64, 32, -16);
  EXPECT_LT(right_shift, 4.0);
  EXPECT_GT(left_shift, 20.0);

  // The optional GPano packet describes the whole output, read back by
  // exiftool: initial view 0 and no pose, although the photo had one.
  options.write_gpano_metadata = true;
  // Switched off again, so the packet is checked on an output that was not turned although its
  // photo has a heading.
  options.stabilize_heading = false;
  ASSERT_TRUE(ConvertStereoPhoto(options).ok());
  // Skipping marks the whole test as skipped, so this comes last, after the checks that need no
  // outside tool have run.
  if (!xmpmeta::testing_jpeg::HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  // The height expected is 32, that of one eye's panorama, although the file itself has 64 rows.
  // The comparison covers every GPano tag, so an added one, such as a pose, fails as well.
  EXPECT_EQ(xmpmeta::testing_jpeg::RunCommand("exiftool -s -s -XMP-GPano:all '" +
                                              options.output_file + "'"),
            "CroppedAreaLeftPixels: 0\n"
            "CroppedAreaTopPixels: 0\n"
            "CroppedAreaImageWidthPixels: 64\n"
            "CroppedAreaImageHeightPixels: 32\n"
            "FullPanoWidthPixels: 64\n"
            "FullPanoHeightPixels: 32\n"
            "InitialViewHeadingDegrees: 0\n"
            "InitialViewPitchDegrees: 0\n"
            "InitialViewRollDegrees: 0\n"
            "ProjectionType: equirectangular\n");
}

// Detail in every block, so that every strip's data differ.
WImageBufferC<uint8_t, 3> Textured(int width, int height, int seed = 0) {
  // The sum is cut to 8 bits after the XOR with x * y, which keeps the pattern from simply
  // repeating. A different seed gives an eye of its own.
  WImageBufferC<uint8_t, 3> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        image(x, y)[c] = static_cast<uint8_t>((x * 7 + y * 13 + c * 50 + seed) ^ (x * y));
      }
    }
  }
  return image;
}

// The output is encoded in strips on all cores; a decoder must see exactly
// the pixels of a one-piece encoding, whatever the size (odd widths, heights
// that end inside an MCU row or a strip).
TEST(JpegStripsTest, DecodesToTheOnePieceEncoding) {
  // The heights include 513, one row past 512, and 768, an exact multiple of 256. The last size is
  // low enough to be encoded in one piece, and 37 and 1001 are the odd widths.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{
           {37, 600}, {640, 513}, {1001, 768}, {16, 100}}) {
    const WImageBufferC<uint8_t, 3> image = Textured(width, height);
    std::string strips;
    std::string whole;
    ASSERT_TRUE(EncodeJpegInStrips(image, 90, &strips)) << width << "x" << height;
    ASSERT_TRUE(WImageIO::EncodeJPEG(image, 90, &whole));
    // 0xFFDD is JPEG's marker that defines the restart interval. Entropy-coded data cannot contain
    // that pair, because a 0xFF there is followed by a zero byte or a restart marker.
    EXPECT_EQ(strips.find("\xFF\xDD") != std::string::npos, height > 256)
        << width << "x" << height << ": restart markers exactly when there are strips";
    const WImageBufferC<uint8_t, 3> a = Decode(strips);
    const WImageBufferC<uint8_t, 3> b = Decode(whole);
    ASSERT_EQ(a.Width(), width);
    ASSERT_EQ(a.Height(), height);
    int differing = 0;
    // Compared row by row, since an image's rows may be padded in memory and the padding says
    // nothing about the pixels.
    for (int y = 0; y < height; ++y) {
      differing += std::memcmp(a.Row(y), b.Row(y), width * 3) != 0;
    }
    EXPECT_EQ(differing, 0) << width << "x" << height;
  }
}

// Strips rendered one by one just before being compressed make the bytes
// that the whole image, rendered first, makes.
TEST(JpegStripsTest, RenderedStripsMakeTheWholeImagesBytes) {
  for (const auto& size : std::vector<std::pair<int, int>>{{37, 600}, {640, 513}}) {
    // Plain variables instead of structured bindings, because the lambda below captures them and
    // C++17 does not allow a binding to be captured.
    const int width = size.first;
    const int height = size.second;
    const WImageBufferC<uint8_t, 3> image = Textured(width, height);
    std::string whole;
    ASSERT_TRUE(EncodeJpegInStrips(image, 90, &whole));
    std::string rendered;
    // The callback gets the strip's first row within the whole image, the number of rows, the
    // buffer for the strip and the distance in bytes between its rows. It must fill rows counted
    // from 0 in that buffer, so the image row is `first + y` while the target is `y * step`.
    const StripEncoding result = EncodeRenderedJpegInStrips(
        width, height, 90,
        [&](int first, int rows, int, uint8_t* pixels, int step) {
          for (int y = 0; y < rows; ++y) std::memcpy(pixels + y * step, image.Row(first + y), width * 3);
          return true;
        },
        &rendered);
    ASSERT_EQ(result, StripEncoding::kDone) << width << "x" << height;
    // EXPECT_TRUE on the comparison keeps a failure from printing two whole JPEGs.
    EXPECT_TRUE(rendered == whole) << width << "x" << height;
  }
  std::string bytes;
  auto fill = [](int, int, int, uint8_t*, int) { return true; };
  // 256 rows is the greatest height that is not cut. The caller is told so by a result of its own,
  // distinct from a failed rendering.
  EXPECT_EQ(EncodeRenderedJpegInStrips(64, 256, 90, fill, &bytes), StripEncoding::kNotCut);
  int calls = 0;
  // The first three calls report failure and later ones success, so the result must be a failure
  // even if other strips render well.
  EXPECT_EQ(EncodeRenderedJpegInStrips(64, 4096, 90,
                                       [&](int, int, int, uint8_t*, int) { return ++calls > 3; },
                                       &bytes),
            StripEncoding::kRenderFailed);
}

// A conversion that can render its output strip by strip (no pitch or roll)
// writes the bytes that rendering the whole output first gives, including
// where an eye's part of a strip is shorter than the kernels' 8 rows (the
// last rows of the top eye, the first rows of the bottom one).
TEST_F(PhotoTest, ConvertInStripsMatchesTheWholeRendering) {
  // The outputs are twice as high as the eyes: 260, 520 and 600 rows, all above the 256 up to
  // which nothing is cut. The headings cover a turn to each side and none.
  for (const auto& [width, height, heading] :
       std::vector<std::tuple<int, int, float>>{{300, 130, 90}, {200, 260, -35}, {64, 300, 0}}) {
    const WImageBufferC<uint8_t, 3> left = Textured(width, height, 1);
    const WImageBufferC<uint8_t, 3> right = Textured(width, height, 2);
    std::string left_jpeg;
    std::string right_jpeg;
    ASSERT_TRUE(WImageIO::EncodeJPEG(left, 95, &left_jpeg));
    ASSERT_TRUE(WImageIO::EncodeJPEG(right, 95, &right_jpeg));
    xmpmeta::PanoMetaData meta = Crop(width, height, width, height, 0, 0);
    meta.pose_heading_degrees = heading;
    ConvertStereoPhotoOptions options;
    options.input_file = Path("strips_in.jpg");
    options.output_file = Path("strips_out.jpg");
    // Without this the conversion would ignore the heading, while the reference rendering below
    // applies it.
    options.stabilize_heading = true;
    options.jpeg_quality = 90;
    WriteFile(options.input_file, StereoPhoto(left_jpeg, right_jpeg, meta));
    ASSERT_TRUE(ConvertStereoPhoto(options).ok()) << width << "x" << height;

    // The reference starts from the decoded JPEGs and not from the textures, so that both ways
    // begin with the same loss from encoding the eyes. The pose is stored in degrees, but the
    // renderer is given radians.
    WImageBufferC<uint8_t, 3> out(width, 2 * height);
    ASSERT_TRUE(RenderOverUnder(Decode(left_jpeg), Decode(right_jpeg), meta,
                                heading * M_PI / 180, 0, 0, &out)
                    .ok());
    std::string whole;
    // The quality has to equal `options.jpeg_quality`, or the bytes differ for a reason that has
    // nothing to do with strips.
    ASSERT_TRUE(EncodeJpegInStrips(out, 90, &whole));
    EXPECT_TRUE(ReadFile(options.output_file) == whole) << width << "x" << height;
  }
}

TEST_F(PhotoTest, ConvertRefusesBadPhotosAndArguments) {
  // Matches the 32 x 16 crop used by most of the cases below, so that each case spoils one thing
  // only.
  const std::string eye = ColumnsJpeg(32, 16, 9);
  // Eyes whose over-under output is encoded in strips.
  const std::string tall = MakeJpeg(64, 160);
  struct Case {
    std::string name;
    std::string photo;
    int quality;
    std::string message;
  };
  // The tall eyes give 320 output rows, enough for strips. A left offset of 33 ends the crop at 33
  // + 32 = 65, one past the width of 64. The offset of 2147483647 would overflow an int if the
  // crop width were added to it, and must still be found out of bounds. Where both the right eye
  // and the quality are bad, the eye is the one reported.
  const Case cases[] = {
      {"quality 101", StereoPhoto(eye, eye, Crop(64, 32, 32, 16, 0, 0)), 101, "Invalid JPEG quality"},
      {"quality -1", StereoPhoto(eye, eye, Crop(64, 32, 32, 16, 0, 0)), -1, "Invalid JPEG quality"},
      {"crop one pixel out", StereoPhoto(eye, eye, Crop(64, 32, 32, 16, 33, 0)), 90,
       "GPano metadata corrupt (crop out of bounds)"},
      {"negative left", StereoPhoto(eye, eye, Crop(64, 32, 32, 16, -1, 0)), 90,
       "GPano metadata corrupt (top/left < 0)"},
      {"eyes differ", StereoPhoto(eye, ColumnsJpeg(16, 16, 9), Crop(64, 32, 32, 16, 0, 0)), 90,
       "Left and right image resolution does not match"},
      {"size not the crop", StereoPhoto(eye, eye, Crop(64, 32, 30, 16, 0, 0)), 90,
       "Image resolution does not match metadata"},
      {"huge panorama", StereoPhoto(eye, eye, Crop(2000000000, 2000000000, 32, 16, 0, 0)), 90,
       "larger than the largest image supported"},
      {"overflowing crop", StereoPhoto(eye, eye, Crop(64, 32, 32, 16, 2147483647, 0)), 90,
       "GPano metadata corrupt (crop out of bounds)"},
      {"bogus GImage", StereoPhoto(eye, "not a jpeg", Crop(64, 32, 32, 16, 0, 0)), 90,
       "Error decoding right eye JPEG"},
      {"a right eye cut after its header, in strips",
       StereoPhoto(tall, tall.substr(0, tall.size() / 2), Crop(64, 160, 64, 160, 0, 0)), 90,
       "Error decoding right eye JPEG"},
      {"a right eye cut after its header, named before the quality",
       StereoPhoto(tall, tall.substr(0, tall.size() / 2), Crop(64, 160, 64, 160, 0, 0)), 101,
       "Error decoding right eye JPEG"},
      {"no XMP", eye, 90, "Invalid file format: Cannot read XMP data"},
      {"truncated", eye.substr(0, 100), 90, "Cannot parse JPEG input file"},
      {"empty file", "", 90, "Cannot parse JPEG input file"},
  };
  for (const Case& c : cases) {
    const std::string in = Path("bad_in.jpg");
    WriteFile(in, c.photo);
    ConvertStereoPhotoOptions options;
    options.input_file = in;
    // Asked for in each round, so an output from an earlier case cannot hide or cause a failure of
    // the check below.
    options.output_file = Path("bad_out.jpg");
    options.jpeg_quality = c.quality;
    const util::Status status = ConvertStereoPhoto(options);
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_NE(std::string(status.message()).find(c.message), std::string::npos)
        << c.name << ": " << status;
    EXPECT_EQ(ReadFile(options.output_file), "") << c.name;
  }
  // Inputs that cannot be read whole: missing, and a folder (which opens,
  // so it is refused by what it is).
  const std::string folder = std::filesystem::temp_directory_path().string();
  // The folder is not obtained through Path(), which would try to remove it.
  const std::pair<std::string, std::string> unreadables[] = {
      {Path("missing_in.jpg"),
       "Cannot read input file: " + Path("missing_in.jpg") + ": No such file or directory"},
      {folder, "Input photo is a directory, not a file: " + folder}};
  for (const auto& [unreadable, message] : unreadables) {
    ConvertStereoPhotoOptions options;
    options.input_file = unreadable;
    options.output_file = Path("unread_out.jpg");
    const util::Status status = ConvertStereoPhoto(options);
    EXPECT_EQ(Code(status), PeltonError::FILE_READ_ERROR) << unreadable;
    // Compares the whole message, so the path and the system's reason must be there as well as the
    // opening words.
    EXPECT_EQ(std::string(status.message()), message) << unreadable;
  }
  // A relative input whose working folder was removed while the call ran
  // (the host's lookup of the folder found it): named with the folder.
  {
    const std::string gone = Path("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    // Noted while the current folder still exists; once it is removed it can no longer be looked
    // up.
    const std::filesystem::path back = std::filesystem::current_path();
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    ConvertStereoPhotoOptions options;
    options.input_file = "in.jpg";
    options.output_file = Path("unread_out.jpg");
    const util::Status status = ConvertStereoPhoto(options);
    // Goes back before the checks, so that the later cases and tests run in a folder that exists
    // whatever the result was.
    std::filesystem::current_path(back);
    EXPECT_EQ(Code(status), PeltonError::FILE_READ_ERROR);
    EXPECT_EQ(std::string(status.message()),
              "Cannot read in.jpg: the working folder " + gone + " no longer exists");
  }
  ConvertStereoPhotoOptions same;
  same.input_file = Path("same.jpg");
  // A valid photo, so the only ground for refusing the call is that the output path is the input.
  WriteFile(same.input_file, StereoPhoto(eye, eye, Crop(64, 32, 32, 16, 0, 0)));
  same.output_file = same.input_file;
  EXPECT_EQ(Code(ConvertStereoPhoto(same)), PeltonError::INVALID_ARGUMENT_ERROR);
  EXPECT_FALSE(ConvertStereoPhoto(ConvertStereoPhotoOptions()).ok());
  // 0 and 100 are the ends of the accepted range, next to the refused -1 and 101. Reading the same
  // input again also shows that the refused call left it usable.
  for (int quality : {0, 100}) {
    same.output_file = Path("q.jpg");
    same.jpeg_quality = quality;
    EXPECT_TRUE(ConvertStereoPhoto(same).ok()) << quality;
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
