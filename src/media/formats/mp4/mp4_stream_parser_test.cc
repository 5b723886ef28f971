/*
 * Runs MP4StreamParser over files that ffmpeg makes during the test and holds the result against
 * what ffprobe reads from them; small hand-built boxes cover index arithmetic and partial input. A
 * typical file test makes the input, attaches a Collector, whose callbacks gather what the parser
 * emits, pushes the bytes through Feed and compares the samples with ProbePackets. Attach has to
 * come before the first Parse call, since it hands the callbacks to Init. A parser and its
 * Collector serve one stream, so a new input or piece size gets a fresh pair.
 */
#include "media/formats/mp4/mp4_stream_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"
#include "media/formats/mp4/ffmpeg_test_util.h"

namespace media {
namespace mp4 {
namespace {

using test::Bytes;

// One packet as ffprobe reads it.
struct Packet {
  char type;  // 'a' or 'v'
  int64_t pts_us;
  int64_t dts_us;
  int64_t pos;
  int64_t size;
  bool key;
};

// ffprobe's packets of the first audio and video streams, in file order.
std::vector<Packet> ProbePackets(const std::string& path) {
  const std::string out = test::RunAndCapture(
      "ffprobe -v error -show_entries packet=codec_type,pts_time,dts_time,pos,size,flags "
      "-of csv=p=0 '" + path + "'");
  std::vector<Packet> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    if (f.size() < 6) continue;
    Packet p;
    p.type = f[0] == "audio" ? 'a' : 'v';
    // std::stod throws on text such as N/A, so a packet needs both times. Rounding is needed
    // because the product can land just below the whole microsecond.
    p.pts_us = std::llround(std::stod(f[1]) * 1e6);
    p.dts_us = std::llround(std::stod(f[2]) * 1e6);
    // Size comes before position although the command names pos first: ffprobe prints the fields
    // in its own order, not in the order asked for.
    p.size = std::stoll(f[3]);
    p.pos = std::stoll(f[4]);
    p.key = f[5].find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

// Collects what the parser hands out.
struct Collector {
  std::vector<std::shared_ptr<StreamParserBuffer>> audio, video;
  std::shared_ptr<MediaTracks> tracks;
  std::vector<StreamParser::InitParameters> inits;
  std::vector<std::vector<uint8_t>> init_data;
  int segments = 0, segment_ends = 0;

  // The callbacks capture this, so the Collector must stay alive and in place while the parser can
  // call them. Buffers are appended across calls, so a test sees the whole stream however it was
  // cut up.
  void Attach(MP4StreamParser* parser, std::shared_ptr<MediaLog> log) {
    parser->Init(
        [this](const StreamParser::InitParameters& p) { inits.push_back(p); },
        [this](std::shared_ptr<MediaTracks> t, const StreamParser::TextTrackConfigMap&) {
          tracks = std::move(t);
          return true;
        },
        [this](const BufferQueue& a, const BufferQueue& v, const StreamParser::TextBufferQueueMap&) {
          audio.insert(audio.end(), a.begin(), a.end());
          video.insert(video.end(), v.begin(), v.end());
          return true;
        },
        false,
        [this](EmeInitDataType, const std::vector<uint8_t>& d) { init_data.push_back(d); },
        [this] { ++segments; }, [this] { ++segment_ends; }, std::move(log));
  }
};

class MP4StreamParserFiles : public test::FfmpegFilesFixture {
 protected:
  // Feeds `file` in pieces of `piece` bytes; false when a Parse call fails.
  static bool Feed(MP4StreamParser* parser, const Bytes& file, size_t piece) {
    // The last piece may be shorter: 10 bytes in pieces of 4 go in as 4, 4 and 2. A piece of 0
    // would never advance.
    for (size_t pos = 0; pos < file.size(); pos += piece) {
      const size_t n = std::min(piece, file.size() - pos);
      if (!parser->Parse(file.data() + pos, static_cast<int>(n))) return false;
    }
    return true;
  }

  // Every emitted sample equals ffprobe's packet: bytes at its file position,
  // times, key flag.
  static void ExpectSamplesMatchProbe(const std::string& path, const Collector& got,
                                      const std::string& label) {
    const Bytes file = test::ReadFile(path);
    std::vector<Packet> audio, video;
    for (const Packet& p : ProbePackets(path)) (p.type == 'a' ? audio : video).push_back(p);
    // An empty probe would let the loops below pass without comparing anything. The count checks
    // come first because check indexes the parser's buffers by packet number.
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(got.video.size(), video.size()) << label;
    ASSERT_EQ(got.audio.size(), audio.size()) << label;
    // A failed ASSERT inside the lambda leaves just the lambda, so a bad video sample ends the
    // video loop and the audio is still checked.
    auto check = [&](const std::vector<std::shared_ptr<StreamParserBuffer>>& bufs,
                     const std::vector<Packet>& packets, const char* kind) {
      for (size_t i = 0; i < packets.size(); ++i) {
        const StreamParserBuffer& b = *bufs[i];
        const Packet& p = packets[i];
        SCOPED_TRACE(label + " " + kind + " sample " + std::to_string(i));
        ASSERT_EQ(static_cast<int64_t>(b.data_size()), p.size);
        // This range check must precede std::equal, which reads the file at p.pos and has no
        // bounds check of its own.
        ASSERT_LE(p.pos + p.size, static_cast<int64_t>(file.size()));
        EXPECT_TRUE(std::equal(b.data(), b.data() + b.data_size(), file.begin() + p.pos));
        // One microsecond of slack covers rounding: a time in timescale units need not be a whole
        // number of microseconds, for example 1/30 s is 33333.3.
        EXPECT_NEAR(b.timestamp(), p.pts_us, 1);
        EXPECT_NEAR(b.GetDecodeTimestamp(), p.dts_us, 1);
        EXPECT_EQ(b.is_key_frame(), p.key);
      }
    };
    check(got.video, video, "video");
    check(got.audio, audio, "audio");
  }
};

// Cutting the same file at different places must not change the samples. Pieces of 1 byte split
// every box header, 7 does not line up with the 8-byte headers, and the file size gives everything
// in a single Parse call.
TEST_F(MP4StreamParserFiles, SamplesEqualFfprobeForEveryPieceSize) {
  struct Input {
    const char* name;
    const char* options;
  };
  // empty_moov puts a movie box without samples at the front, and default_base_moof makes data
  // offsets count from the moof. -bf 2 allows B-frames, so decode and presentation times can
  // differ and both get tested.
  const Input inputs[] = {
      {"frag.mp4",
       "-c:v libx264 -g 5 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof"},
      {"frag_bframes.mp4",
       "-c:v libx264 -bf 2 -g 10 -an -movflags frag_keyframe+empty_moov+default_base_moof"},
      {"frag_audio_only.mp4", "-vn -c:a aac -frag_duration 200000 "
                              "-movflags empty_moov+default_base_moof"},
  };
  for (const Input& input : inputs) {
    const std::string path = Make(input.name, input.options);
    const Bytes file = test::ReadFile(path);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{188}, size_t{4096}, file.size()}) {
      MP4StreamParser parser(false, false, false);
      Collector got;
      got.Attach(&parser, std::make_shared<MediaLog>());
      const std::string label = std::string(input.name) + " in pieces of " + std::to_string(piece);
      ASSERT_TRUE(Feed(&parser, file, piece)) << label;
      // ExpectSamplesMatchProbe insists on video, so the audio-only input gets just these checks
      // here; AudioOnlyStreamMatchesFfprobe compares its bytes.
      if (std::string(input.name) == "frag_audio_only.mp4") {
        ASSERT_TRUE(got.video.empty());
        EXPECT_FALSE(got.audio.empty());
        continue;
      }
      ExpectSamplesMatchProbe(path, got, label);
      ASSERT_EQ(got.inits.size(), 1u) << label;
      EXPECT_GE(got.segments, 1);
      EXPECT_EQ(got.segments, got.segment_ends);
    }
  }
}

TEST_F(MP4StreamParserFiles, AudioOnlyStreamMatchesFfprobe) {
  const std::string path =
      Make("audio.mp4", "-vn -c:a aac -frag_duration 200000 -movflags empty_moov+default_base_moof");
  const Bytes file = test::ReadFile(path);
  MP4StreamParser parser(false, false, false);
  Collector got;
  got.Attach(&parser, std::make_shared<MediaLog>());
  ASSERT_TRUE(Feed(&parser, file, 333));
  std::vector<Packet> audio = ProbePackets(path);
  ASSERT_EQ(got.audio.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(got.audio[i]->data_size()), audio[i].size);
    EXPECT_TRUE(std::equal(got.audio[i]->data(), got.audio[i]->data() + audio[i].size,
                           file.begin() + audio[i].pos));
  }
}

// Both parsers get the same bytes and differ only in the second constructor argument, which turns
// on the ADTS headers; the plain output serves as the reference.
TEST_F(MP4StreamParserFiles, AacToAdtsAddsSevenBytes) {
  const std::string path =
      Make("adts.mp4", "-vn -c:a aac -frag_duration 200000 -movflags empty_moov+default_base_moof");
  const Bytes file = test::ReadFile(path);
  MP4StreamParser plain(false, false, false), adts(false, true, false);
  Collector a, b;
  a.Attach(&plain, std::make_shared<MediaLog>());
  b.Attach(&adts, std::make_shared<MediaLog>());
  ASSERT_TRUE(Feed(&plain, file, file.size()));
  ASSERT_TRUE(Feed(&adts, file, file.size()));
  ASSERT_EQ(a.audio.size(), b.audio.size());
  ASSERT_FALSE(a.audio.empty());
  for (size_t i = 0; i < a.audio.size(); ++i) {
    // An ADTS header without a checksum is 7 bytes long, so a 200-byte AAC frame becomes 207
    // bytes. A wrong size stops the test here, before the comparison at offset 7 could read past
    // the buffer.
    ASSERT_EQ(b.audio[i]->data_size(), a.audio[i]->data_size() + 7);
    EXPECT_EQ(b.audio[i]->data()[0], 0xFF) << "ADTS sync word";
    EXPECT_TRUE(std::equal(a.audio[i]->data(), a.audio[i]->data() + a.audio[i]->data_size(),
                           b.audio[i]->data() + 7));
  }
}

// Three steps build the input: encode a clear file, let ffmpeg encrypt it once as fragments and
// once as a plain file, then let the script join the two. The commands must run in this order.
TEST_F(MP4StreamParserFiles, EncryptedFragmentsCarrySubsamples) {
  const std::string clear =
      Make("clear.mp4", "-c:v libx264 -g 5 -an -movflags frag_keyframe+empty_moov+default_base_moof");
  const std::string kid = "00112233445566778899aabbccddeeff";
  const std::string encrypt = " -c copy -encryption_scheme cenc-aes-ctr "
                              "-encryption_key 0123456789abcdef0123456789abcdef -encryption_kid " +
                              kid;
  const std::string fragmented = *dir_ + "/cenc_fragments.mp4";
  const std::string plain = *dir_ + "/cenc_plain.mp4";
  const std::string path = *dir_ + "/cenc.mp4";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + clear + "'" + encrypt +
                         " -movflags frag_keyframe+empty_moov+default_base_moof '" + fragmented +
                         "'").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + clear + "'" + encrypt + " '" +
                         plain + "'").c_str()), 0);
  // ffmpeg writes the per-sample encryption entries only into non-fragmented
  // files; the script copies ffmpeg's entries into the fragments.
  const std::string script = std::string(LATHE_MP4_TESTDATA_DIR) + "/add_fragment_senc.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + fragmented + "' '" + plain +
                         "' '" + path + "'").c_str()), 0);
  const Bytes file = test::ReadFile(path);
  MP4StreamParser parser(false, false, false);
  Collector got;
  got.Attach(&parser, std::make_shared<MediaLog>());
  ASSERT_TRUE(Feed(&parser, file, 1000));
  // Encryption keeps every packet's size: ffprobe reads them from the clear file.
  const std::vector<Packet> packets = ProbePackets(clear);
  ASSERT_EQ(got.video.size(), packets.size());
  ASSERT_FALSE(got.video.empty());
  // Two hex digits make one byte, so the 32 digits of kid become 16 bytes. push_back also keeps
  // the zero byte from "00", which would end a C string.
  std::string kid_bytes;
  for (size_t i = 0; i < kid.size(); i += 2) {
    kid_bytes.push_back(static_cast<char>(std::stoi(kid.substr(i, 2), nullptr, 16)));
  }
  std::set<std::string> ivs;
  for (size_t i = 0; i < got.video.size(); ++i) {
    const DecryptConfig* config = got.video[i]->decrypt_config();
    ASSERT_NE(config, nullptr) << i;
    EXPECT_EQ(config->key_id(), kid_bytes);
    ASSERT_FALSE(config->subsamples().empty()) << i;
    uint64_t total = 0;
    for (const SubsampleEntry& s : config->subsamples()) total += s.clear_bytes + s.cypher_bytes;
    EXPECT_EQ(total, got.video[i]->data_size()) << i;
    EXPECT_EQ(static_cast<int64_t>(got.video[i]->data_size()), packets[i].size);
    // The set drops duplicates, so its size equals the sample count only if no two samples share
    // an IV.
    ivs.insert(config->iv());
  }
  EXPECT_EQ(ivs.size(), got.video.size()) << "each sample has its own IV";
}

TEST_F(MP4StreamParserFiles, SegmentIndexGivesTheFragments) {
  const std::string path = Make("dash.mp4", "-c:v libx264 -g 5 -an -movflags dash+global_sidx");
  const Bytes file = test::ReadFile(path);
  MP4StreamParser parser(false, false, false);
  Collector got;
  got.Attach(&parser, std::make_shared<MediaLog>());
  ASSERT_TRUE(Feed(&parser, file, 4096));
  const auto& chunks = parser.chunk_data().chunks();
  ASSERT_GE(chunks.size(), 2u);
  // Starting at -1 lets a first chunk at time 0 pass the strict comparison; after that the start
  // times must rise.
  int64_t previous_start = -1;
  for (const ChunkData::Chunk& chunk : chunks) {
    // A box opens with a 4-byte size and a 4-byte type, so the type sits at offset + 4; this check
    // keeps that read inside the file.
    ASSERT_LT(chunk.offset + 8, file.size());
    // Each indexed chunk starts with a fragment (or its segment type box).
    const std::string type(file.begin() + chunk.offset + 4, file.begin() + chunk.offset + 8);
    EXPECT_TRUE(type == "moof" || type == "styp") << type;
    EXPECT_GT(chunk.start_time, previous_start);
    previous_start = chunk.start_time;
  }
  // The index covers the stream up to its end, or up to ffmpeg's closing `mfra`.
  const uint64_t end = chunks.back().offset + chunks.back().size;
  ASSERT_LE(end + 8, file.size() + 8);
  if (end != file.size()) {
    EXPECT_EQ(std::string(file.begin() + end + 4, file.begin() + end + 8), "mfra");
  }
  EXPECT_EQ(got.video.size(), ProbePackets(path).size());
}

TEST(CreateChunkDataFromSidxBoxTest, OffsetsFollowTheBox) {
  // Timescale 1000, earliest 500, first offset 0, two references.
  const Bytes box = test::FullBox("sidx", 0, 0,
                                  test::Writer()
                                      .U32(1)
                                      .U32(1000)
                                      .U32(500)
                                      .U32(0)
                                      .U16(0)
                                      .U16(2)
                                      .U32(300)
                                      .U32(2000)
                                      .U32(0)
                                      .U32(400)
                                      .U32(3000)
                                      .U32(0)
                                      .bytes());
  bool err = false;
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      box.data(), static_cast<int>(box.size()), std::make_shared<MediaLog>(), &err));
  ASSERT_TRUE(reader);
  ChunkData chunks;
  // This 1000 is the position of the box in the file and has nothing to do with the timescale of
  // 1000 inside it.
  ASSERT_TRUE(CreateChunkDataFromSidxBox(reader.get(), 1000, &chunks));
  ASSERT_EQ(chunks.chunks().size(), 2u);
  // The first referenced byte follows the box.
  EXPECT_EQ(chunks.chunks()[0].offset, 1000 + box.size());
  EXPECT_EQ(chunks.chunks()[0].size, 300u);
  EXPECT_EQ(chunks.chunks()[0].start_time, 500000);
  EXPECT_EQ(chunks.chunks()[1].offset, 1300 + box.size());
  // The second chunk starts after the first one's duration: (500 + 2000) / 1000 s is 2.5 s. Its
  // offset likewise adds the first one's 300 bytes.
  EXPECT_EQ(chunks.chunks()[1].start_time, 2500000);
}

TEST_F(MP4StreamParserFiles, ErrorsEndInTheErrorState) {
  const std::string path =
      Make("frag2.mp4", "-c:v libx264 -g 5 -an -movflags frag_keyframe+empty_moov+default_base_moof");
  const Bytes file = test::ReadFile(path);

  // Find the first fragment and feed it without the movie box.
  size_t pos = 0;
  // Walks the top-level boxes by their big-endian size: bytes 00 00 00 18 move pos on by 24. The
  // casts come before the shifts because a byte promoted to int could overflow when shifted by 24.
  // A size of 0 would not advance.
  while (pos + 8 <= file.size() && std::string(file.begin() + pos + 4, file.begin() + pos + 8) != "moof") {
    pos += (size_t{file[pos]} << 24) | (size_t{file[pos + 1]} << 16) | (size_t{file[pos + 2]} << 8) |
           file[pos + 3];
  }
  ASSERT_LT(pos, file.size());
  MP4StreamParser parser(false, false, false);
  Collector got;
  got.Attach(&parser, std::make_shared<MediaLog>());
  EXPECT_FALSE(parser.Parse(file.data() + pos, static_cast<int>(file.size() - pos)));
  EXPECT_EQ(parser.state(), MP4StreamParser::kParseError);
  // Eight bytes are too few for a whole ftyp, which a fresh parser would treat as a partial box,
  // so the failure comes from the stored error state.
  EXPECT_FALSE(parser.Parse(file.data(), 8)) << "every later call fails at once";

  // A movie without a movie-extends box is not a fragmented stream.
  const std::string plain = Make("plain.mp4", "-c:v libx264 -an -movflags +faststart");
  const Bytes plain_bytes = test::ReadFile(plain);
  MP4StreamParser plain_parser(false, false, false);
  Collector got2;
  got2.Attach(&plain_parser, std::make_shared<MediaLog>());
  EXPECT_FALSE(plain_parser.Parse(plain_bytes.data(), static_cast<int>(plain_bytes.size())));

  // An explicit base data offset (ffmpeg's default fragmenting) is refused.
  const std::string based = Make("based.mp4", "-c:v libx264 -g 5 -an -movflags frag_keyframe+empty_moov");
  const Bytes based_bytes = test::ReadFile(based);
  MP4StreamParser based_parser(false, false, false);
  Collector got3;
  got3.Attach(&based_parser, std::make_shared<MediaLog>());
  EXPECT_FALSE(based_parser.Parse(based_bytes.data(), static_cast<int>(based_bytes.size())));
}

TEST(MP4StreamParserTest, PartialBoxWaitsForMoreBytes) {
  // The box has 20 bytes: an 8-byte header, two brands and a 4-byte version. The first 10 stop
  // inside the major brand, which must count as waiting, not as an error.
  const Bytes ftyp = test::Box("ftyp", test::Writer().Type("isom").U32(0).Type("isom").bytes());
  MP4StreamParser parser(false, false, false);
  Collector got;
  got.Attach(&parser, std::make_shared<MediaLog>());
  EXPECT_TRUE(parser.Parse(ftyp.data(), 10));
  EXPECT_EQ(parser.state(), MP4StreamParser::kParsingTopLevelBoxes);
  // Just the remaining bytes are passed, so the parser must have kept the first 10 itself.
  EXPECT_TRUE(parser.Parse(ftyp.data() + 10, static_cast<int>(ftyp.size() - 10)));
  EXPECT_TRUE(got.inits.empty());
}

}  // namespace
}  // namespace mp4
}  // namespace media
