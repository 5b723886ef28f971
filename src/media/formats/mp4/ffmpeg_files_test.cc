// Reads MP4 and MOV files that ffmpeg makes in the test, with ffprobe's trace
// of the box tree as the independent oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "media/formats/mp4/protection_boxes.h"

namespace media {
namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kKidHex[] = "0123456789abcdef0123456789abcdef";

using test::ReadFile;
using test::RunAndCapture;

using FfmpegFilesTest = test::FfmpegFilesFixture;

struct TopLevelBox {
  std::string type;
  uint64_t size;
  int64_t offset;  // -1 where the oracle gives none
  bool operator==(const TopLevelBox& o) const {
    return type == o.type && size == o.size && (offset < 0 || o.offset < 0 || offset == o.offset);
  }
};

std::ostream& operator<<(std::ostream& os, const TopLevelBox& b) {
  return os << b.type << " size " << b.size << " at " << b.offset;
}

// ffprobe prints "type:'moov' parent:'root' sz: <size> <offset + 8> <parent size>"
// for each top-level box; the offset is meaningful only while the parent size
// is the file size (fragments are traced relative to themselves).
std::vector<TopLevelBox> ProbeTopLevel(const std::string& path, uint64_t file_size) {
  const std::string trace = RunAndCapture("ffprobe -v trace '" + path + "' 2>&1");
  std::vector<TopLevelBox> boxes;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("type:'");
    if (at == std::string::npos || line.compare(at + 10, 16, "' parent:'root' ") != 0) continue;
    unsigned long long size, data_offset, parent;
    if (sscanf(line.c_str() + at + 26, "sz: %llu %llu %llu", &size, &data_offset, &parent) != 3) {
      continue;
    }
    boxes.push_back({line.substr(at + 6, 4), size,
                     parent == file_size ? static_cast<int64_t>(data_offset) - 8 : -1});
  }
  return boxes;
}

// Walks the top level the way a caller that loads only headers does: at most
// 32 bytes per box.
std::vector<TopLevelBox> WalkTopLevel(const Bytes& file) {
  std::vector<TopLevelBox> boxes;
  auto log = std::make_shared<MediaLog>();
  uint64_t offset = 0;
  while (offset < file.size()) {
    const int available = static_cast<int>(std::min<uint64_t>(32, file.size() - offset));
    FourCC type;
    uint64_t size;
    bool err = false;
    if (!BoxReader::StartTopLevelBox(file.data() + offset, available, log, &type, &size, &err)) {
      ADD_FAILURE() << "header at " << offset << (err ? " invalid" : " short");
      break;
    }
    boxes.push_back({FourCCToString(type), size, static_cast<int64_t>(offset)});
    offset += size;
  }
  EXPECT_EQ(offset, file.size());
  return boxes;
}

TEST_F(FfmpegFilesTest, TopLevelWalkMatchesFfprobe) {
  struct Case {
    const char* name;
    const char* options;
  } cases[] = {
      {"plain.mp4", "-c:v libx264 -c:a aac"},
      {"faststart.mp4", "-c:v libx264 -c:a aac -movflags +faststart"},
      {"plain.mov", "-c:v libx264 -c:a aac"},
      {"dnxhr.mov", "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -s 256x144 -an"},
      {"fragmented.mp4", "-c:v libx264 -g 3 -an -movflags frag_keyframe+empty_moov+global_sidx"},
      {"cenc.mp4",
       "-c:v libx264 -an -encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff "
       "-encryption_kid 0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.options);
    const Bytes file = ReadFile(path);
    ASSERT_FALSE(file.empty());
    const std::vector<TopLevelBox> probed = ProbeTopLevel(path, file.size());
    ASSERT_GE(probed.size(), 3u) << "ffprobe printed no trace";
    EXPECT_EQ(WalkTopLevel(file), probed);
  }
}

TEST_F(FfmpegFilesTest, ReadsTheMovieBoxWholeAndItsFirstLevelChildren) {
  const Bytes file = ReadFile(Make("movie.mp4", "-c:v libx264 -c:a aac"));
  auto log = std::make_shared<MediaLog>();
  uint64_t offset = 0;
  std::unique_ptr<BoxReader> moov;
  while (offset < file.size() && !moov) {
    FourCC type;
    uint64_t size;
    bool err;
    ASSERT_TRUE(BoxReader::StartTopLevelBox(file.data() + offset, 32, log, &type, &size, &err));
    if (type == FOURCC_MOOV) {
      // Too few bytes first: a request for more data, not an error.
      EXPECT_EQ(BoxReader::ReadTopLevelBox(file.data() + offset, 32, log, &err), nullptr);
      EXPECT_FALSE(err);
      moov.reset(BoxReader::ReadTopLevelBox(file.data() + offset, static_cast<int>(size), log, &err));
    }
    offset += size;
  }
  ASSERT_TRUE(moov);
  ASSERT_TRUE(moov->ScanChildren());
  struct Trak : Box {
    bool Parse(BoxReader* r) override { return r->ScanChildren(); }
    FourCC BoxType() const override { return FOURCC_TRAK; }
  };
  std::vector<Trak> tracks;
  ASSERT_TRUE(moov->MaybeReadChildren(&tracks));
  EXPECT_EQ(tracks.size(), 2u);  // video and audio
}

// ---------------------------------------------------------------------------
// Common encryption as ffmpeg writes it.

// A record that hands its reader to a function, to descend into a box tree.
struct Visit : Box {
  Visit(FourCC type, std::function<bool(BoxReader*)> fn) : type(type), fn(std::move(fn)) {}
  bool Parse(BoxReader* reader) override { return fn(reader); }
  FourCC BoxType() const override { return type; }
  FourCC type;
  std::function<bool(BoxReader*)> fn;
};

// Scans `reader` and hands the reader of the box at `path` (one type per
// level) to `fn`.
bool Descend(BoxReader* reader, const std::vector<FourCC>& path, size_t depth,
             const std::function<bool(BoxReader*)>& fn) {
  if (depth == path.size()) return fn(reader);
  Visit child(path[depth], [&](BoxReader* r) { return Descend(r, path, depth + 1, fn); });
  return reader->ScanChildren() && reader->ReadChild(&child);
}

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST_F(FfmpegFilesTest, ParsesCommonEncryptionBoxes) {
  const std::string path =
      Make("protected.mp4", std::string("-c:v libx264 -an -encryption_scheme cenc-aes-ctr ") +
                                "-encryption_key " + kKeyHex + " -encryption_kid " + kKidHex);
  const Bytes file = ReadFile(path);
  // The oracle for sample sizes: ffprobe's packet list.
  std::vector<uint64_t> packet_sizes;
  {
    std::istringstream sizes(RunAndCapture("ffprobe -v error -select_streams v -show_entries "
                                           "packet=size -of csv=p=0 '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(sizes, line);) {
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
        packet_sizes.push_back(std::stoull(line));
      }
    }
  }
  ASSERT_EQ(packet_sizes.size(), 10u);

  auto log = std::make_shared<MediaLog>();
  uint64_t offset = 0, moov_offset = 0, moov_size = 0;
  while (offset < file.size()) {
    FourCC type;
    uint64_t size;
    bool err;
    ASSERT_TRUE(BoxReader::StartTopLevelBox(file.data() + offset, 32, log, &type, &size, &err));
    if (type == FOURCC_MOOV) moov_offset = offset, moov_size = size;
    offset += size;
  }
  bool err;
  std::unique_ptr<BoxReader> moov(BoxReader::ReadTopLevelBox(
      file.data() + moov_offset, static_cast<int>(moov_size), log, &err));
  ASSERT_TRUE(moov);

  ProtectionSchemeInfo sinf;
  SampleEncryption senc;
  SampleAuxiliaryInformationSize saiz;
  SampleAuxiliaryInformationOffset saio;
  uint64_t senc_file_offset = 0;
  ASSERT_TRUE(Descend(moov.get(), {FOURCC_TRAK, FOURCC_MDIA, FOURCC_MINF, FOURCC_STBL}, 0,
                      [&](BoxReader* stbl) {
    if (!stbl->ScanChildren()) return false;
    Visit stsd(FOURCC_STSD, [&](BoxReader* r) {
      // Full box, entry count, then one visual sample entry: 78 bytes of
      // fields before its child boxes.
      uint32_t count;
      struct Encv : Box {
        bool Parse(BoxReader* r) override {
          return r->SkipBytes(78) && r->ScanChildren() && r->ReadChild(sinf);
        }
        FourCC BoxType() const override { return FOURCC_ENCV; }
        ProtectionSchemeInfo* sinf = nullptr;
      };
      if (!r->ReadFullBoxHeader() || !r->Read4(&count) || count != 1) return false;
      Encv encv;
      encv.sinf = &sinf;
      return r->ScanChildren() && r->ReadChild(&encv);
    });
    Visit senc_visit(FOURCC_SENC, [&](BoxReader* r) {
      senc_file_offset = (r->buffer() - file.data()) + r->pos();
      return senc.Parse(r);
    });
    return stbl->ReadChild(&stsd) && stbl->ReadChild(&senc_visit) && stbl->ReadChild(&saiz) &&
           stbl->ReadChild(&saio);
  }));

  EXPECT_EQ(sinf.format.format, FOURCC_AVC1);
  EXPECT_EQ(sinf.type.type, FOURCC_CENC);
  EXPECT_EQ(sinf.type.version, 0x10000u);
  const TrackEncryption& tenc = sinf.info.track_encryption;
  EXPECT_TRUE(tenc.is_encrypted);
  EXPECT_EQ(tenc.default_kid, Hex(kKidHex));
  ASSERT_TRUE(tenc.default_iv_size == 8 || tenc.default_iv_size == 16);

  // The senc data: sample count, then one entry per sample whose subsamples
  // cover the whole sample.
  EXPECT_TRUE(senc.use_subsample_encryption);
  BufferReader entries(senc.sample_encryption_data.data(),
                       static_cast<int>(senc.sample_encryption_data.size()));
  uint32_t sample_count;
  ASSERT_TRUE(entries.Read4(&sample_count));
  ASSERT_EQ(sample_count, packet_sizes.size());
  ASSERT_EQ(saiz.sample_count, sample_count);
  ASSERT_EQ(saiz.default_sample_info_size, 0);
  ASSERT_EQ(saiz.sample_info_sizes.size(), sample_count);
  Bytes first_iv;
  for (uint32_t i = 0; i < sample_count; ++i) {
    SampleEncryptionEntry entry;
    ASSERT_TRUE(entry.Parse(&entries, tenc.default_iv_size, senc.use_subsample_encryption)) << i;
    uint64_t total = 0;
    ASSERT_TRUE(entry.GetTotalSizeOfSubsamples(&total));
    EXPECT_EQ(total, packet_sizes[i]) << i;
    EXPECT_EQ(saiz.sample_info_sizes[i], tenc.default_iv_size + 2 + 6 * entry.subsamples.size());
    if (i == 0) first_iv.assign(entry.initialization_vector, entry.initialization_vector + 16);
  }
  EXPECT_EQ(entries.pos(), entries.size());

  // saio points at the first entry's IV in the file: past the senc version,
  // flags and sample count.
  ASSERT_EQ(saio.offsets.size(), 1u);
  EXPECT_EQ(saio.offsets[0], senc_file_offset + 8);
  ASSERT_LT(saio.offsets[0] + tenc.default_iv_size, file.size());
  EXPECT_EQ(Bytes(file.begin() + saio.offsets[0], file.begin() + saio.offsets[0] + tenc.default_iv_size),
            Bytes(first_iv.begin(), first_iv.begin() + tenc.default_iv_size));
}

}  // namespace
}  // namespace mp4
}  // namespace media
