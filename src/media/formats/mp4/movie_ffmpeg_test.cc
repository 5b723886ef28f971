// Parses the movie box of files that ffmpeg makes in the test and checks every
// track and every sample against ffprobe's reading of the same file, and the
// ADTS and Annex B conversions against ffmpeg's own muxer and bitstream filter.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "media/filters/h264_parser.h"
#include "media/formats/mp4/avc.h"
#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/es_descriptor.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "media/formats/mp4/mp4_decoder_config.h"

namespace media {
namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;
using google::protobuf::Struct;
using google::protobuf::Value;

using test::ReadFile;
using test::RunAndCapture;

// Finds the top-level `moov` box of a whole file and parses it.
bool ParseMoov(const Bytes& file, Movie* movie) {
  auto log = std::make_shared<MediaLog>();
  size_t pos = 0;
  // Walks the top-level boxes by their headers. The movie box often follows the media data, so
  // other boxes are skipped by size; running past the end without a match gives false.
  while (pos < file.size()) {
    FourCC type;
    uint64_t size;
    bool err = false;
    // Box sizes left are passed as int, so the test files have to stay below 2 GiB.
    const int left = static_cast<int>(file.size() - pos);
    if (!BoxReader::StartTopLevelBox(file.data() + pos, left, log, &type, &size, &err)) {
      return false;
    }
    if (type == FOURCC_MOOV) {
      std::unique_ptr<BoxReader> reader(
          BoxReader::ReadTopLevelBox(file.data() + pos, left, log, &err));
      // A null reader stands for a box that could not be read, so err needs no test of its own
      // here.
      return reader && movie->Parse(reader.get());
    }
    // A zero size would leave pos where it is and the loop would not end.
    if (size == 0) return false;
    pos += size;
  }
  return false;
}

// The common form in which our reading and ffprobe's are compared. Offsets count from the start of
// the file, and times are in the track's own timescale. Both sides fill it by position, so the
// field order matters.
struct Sample {
  uint64_t offset;
  uint64_t size;
  int64_t dts;
  int64_t pts;
  bool key;
  bool operator==(const Sample& o) const {
    return offset == o.offset && size == o.size && dts == o.dts && pts == o.pts && key == o.key;
  }
};

// GoogleTest uses this operator to print samples when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << "{pos " << s.offset << " size " << s.size << " dts " << s.dts << " pts " << s.pts
            << " key " << s.key << "}";
}

// Every sample of a track, from its sample table and edit list. Raw audio of
// constant sample size comes in packets of up to 1024 samples of one chunk,
// as ffmpeg's demuxer hands it out.
std::vector<Sample> Samples(const Movie& movie, const Track& track) {
  const SampleTable& t = track.media.information.sample_table;
  // The edit list shifts the whole track, so this offset is added to decoding and presentation
  // times alike.
  const int64_t pts_offset =
      track.edit.list.ComputePtsOffset(movie.header.timescale, track.media.header.timescale);
  // Raw audio is recognised by a fixed sample size together with a duration of one tick per
  // sample. An AAC track with 1024 ticks per sample does not match and takes the sample-by-sample
  // path.
  const bool per_chunk = t.sample_size.sample_size != 0 && !t.time_to_sample.entries.empty() &&
                         t.time_to_sample.entries[0].sample_delta == 1;

  std::vector<int64_t> dts;
  int64_t running = 0;
  // Unrolls the run-length table into one decoding time per sample: a run of 3 samples with delta
  // 512 gives 0, 512 and 1024.
  for (const auto& e : t.time_to_sample.entries) {
    for (uint32_t i = 0; i < e.sample_count; ++i) {
      dts.push_back(running);
      running += e.sample_delta;
    }
  }
  // Starts at zero, so a track without composition offsets gets equal decoding and presentation
  // times. The bound on n ignores entries beyond the last timed sample.
  std::vector<int64_t> cts(dts.size(), 0);
  size_t n = 0;
  for (const auto& e : t.composition_time_to_sample.entries) {
    for (uint32_t i = 0; i < e.sample_count && n < cts.size(); ++i) cts[n++] = e.sample_offset;
  }

  std::vector<Sample> samples;
  uint32_t sample = 0;
  const auto& stsc = t.sample_to_chunk.entries;
  for (size_t chunk = 0; chunk < t.chunk_offset.offsets.size(); ++chunk) {
    uint32_t per = 0;
    // first_chunk counts from 1 while chunk counts from 0. The entries ascend, so the last match
    // wins: with runs starting at chunk 1 (3 samples) and chunk 4 (2 samples), indexes 0 to 2 get
    // 3 and index 3 gets 2.
    for (const auto& e : stsc) {
      if (e.first_chunk <= chunk + 1) per = e.samples_per_chunk;
    }
    uint64_t offset = t.chunk_offset.offsets[chunk];
    if (per_chunk) {
      // A chunk of 2500 two-byte samples becomes packets of 1024, 1024 and 452 samples, that is
      // 2048, 2048 and 904 bytes. Packets do not cross a chunk border, since done restarts with
      // the chunk.
      for (uint32_t done = 0; done < per;) {
        const uint32_t n = std::min<uint32_t>(1024, per - done);
        const uint64_t size = uint64_t{n} * t.sample_size.sample_size;
        // A packet takes the time of its first raw sample. This needs the time table to cover
        // every sample the chunks name, as dts is indexed unchecked.
        const int64_t time = dts[sample] + pts_offset;
        samples.push_back({offset, size, time, time, true});
        offset += size;
        sample += n;
        done += n;
      }
      continue;
    }
    // sample runs on from chunk to chunk, while offset restarts at the chunk's own position. The
    // test against count() stops when the chunk table promises more samples than the size table
    // has.
    for (uint32_t i = 0; i < per && sample < t.sample_size.count(); ++i, ++sample) {
      const uint32_t size = t.sample_size.size_at(sample);
      // With no sync entries every sample is a key sample. Otherwise the table lists sample
      // numbers from 1, so an entry of 1 marks index 0.
      bool key = t.sync_sample.entries.empty();
      for (uint32_t s : t.sync_sample.entries) key |= (s == sample + 1);
      samples.push_back({offset, size, dts[sample] + pts_offset,
                         dts[sample] + cts[sample] + pts_offset, key});
      offset += size;
    }
  }
  return samples;
}

int64_t AsInt(const Value& v) {
  // ffprobe writes some integers as JSON strings, such as pos and size, and others as numbers. A
  // protobuf Value holds numbers as doubles, which are exact for integers up to 2^53.
  return v.has_string_value() ? std::stoll(v.string_value())
                              : static_cast<int64_t>(v.number_value());
}

const std::string& Str(const Struct& s, const std::string& key) {
  // The function returns a reference, so the fallback for a missing key must outlive the call. A
  // value that is not a string also reads as empty.
  static const std::string kEmpty;
  auto it = s.fields().find(key);
  return it == s.fields().end() ? kEmpty : it->second.string_value();
}

// Adds the ffprobe side to the file-making fixture. The tests below mostly make one file and hand
// its path to CompareWithProbe.
class MovieFfmpegTest : public test::FfmpegFilesFixture {
 protected:
  static Struct Probe(const std::string& path) {
    Struct probe;
    const std::string json =
        RunAndCapture("ffprobe -v error -show_streams -show_packets -of json '" + path + "'");
    // This is EXPECT because GoogleTest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &probe).ok());
    return probe;
  }

  // Compares every track of the file's movie box with ffprobe's streams and
  // packets (ffmpeg writes stream i as track i + 1).
  static void CompareWithProbe(const std::string& path, size_t want_tracks) {
    Movie movie;
    ASSERT_TRUE(ParseMoov(ReadFile(path), &movie)) << path;
    // The track count is fixed here, and the stream count below, before stream indexes are used on
    // movie.tracks.
    ASSERT_EQ(movie.tracks.size(), want_tracks);
    const Struct probe = Probe(path);
    const auto& streams = probe.fields().at("streams").list_value().values();
    const auto& packets = probe.fields().at("packets").list_value().values();
    ASSERT_EQ(static_cast<size_t>(streams.size()), want_tracks);

    for (const Value& stream_value : streams) {
      const Struct& stream = stream_value.struct_value();
      const int index = static_cast<int>(stream.fields().at("index").number_value());
      SCOPED_TRACE(path + " stream " + std::to_string(index));
      const Track& track = movie.tracks[index];
      const MediaHeader& mdhd = track.media.header;
      const std::string& codec_type = Str(stream, "codec_type");
      EXPECT_EQ(track.media.handler.type, codec_type == "video" ? kVideo : kAudio);
      // ffprobe prints the time base as a fraction, for example 1/12800 for a timescale of 12800.
      EXPECT_EQ("1/" + std::to_string(mdhd.timescale), Str(stream, "time_base"));
      const Struct& tags = stream.fields().at("tags").struct_value();
      EXPECT_EQ(track.media.handler.name, Str(tags, "handler_name"));
      // A missing language tag is taken as the undetermined code, which is what the media header
      // then has to yield.
      const std::string language = Str(tags, "language");
      EXPECT_EQ(mdhd.language(), language.empty() ? "und" : language);

      // A single edit gives the presented duration; otherwise the media's.
      uint64_t duration = mdhd.duration;
      const auto& edits = track.edit.list.edits;
      if (edits.size() == 1) {
        // Converts from the movie's timescale to the track's. Multiplying first keeps the
        // fraction: 1500 at 1000 per second becomes 19200 at 12800, while dividing first would
        // give 12800.
        duration = edits[0].segment_duration * mdhd.timescale / movie.header.timescale;
      }
      EXPECT_EQ(static_cast<int64_t>(duration), AsInt(stream.fields().at("duration_ts")));

      const auto& d = track.media.information.sample_table.description;
      if (codec_type == "video") {
        ASSERT_EQ(d.video_entries.size(), 1u);
        EXPECT_EQ(d.video_entries[0].width, stream.fields().at("width").number_value());
        EXPECT_EQ(d.video_entries[0].height, stream.fields().at("height").number_value());
        EXPECT_EQ(FourCCToString(d.video_entries[0].format), Str(stream, "codec_tag_string"));
        EXPECT_EQ(track.header.width, d.video_entries[0].width);
      } else {
        ASSERT_EQ(d.audio_entries.size(), 1u);
        EXPECT_EQ(d.audio_entries[0].samplerate,
                  static_cast<uint32_t>(std::stoi(Str(stream, "sample_rate"))));
        // An MP4 audio entry always says two channels; AAC carries the real count.
        const AudioSampleEntry& entry = d.audio_entries[0];
        // The AAC channel configuration equals the channel count for values 1 to 6 only; 7 means
        // eight channels. A test file with more channels would need a mapping here.
        const int channels = ESDescriptor::IsAAC(entry.esds.object_type)
                                 ? entry.esds.aac.channel_config()
                                 : entry.channelcount;
        EXPECT_EQ(channels, stream.fields().at("channels").number_value());
      }

      std::vector<Sample> want;
      for (const Value& p : packets) {
        const Struct& packet = p.struct_value();
        // Packets of different streams are interleaved in one list. Filtering by index leaves this
        // track's packets in their listed order, which the comparison below relies on.
        if (packet.fields().at("stream_index").number_value() != index) continue;
        want.push_back({static_cast<uint64_t>(AsInt(packet.fields().at("pos"))),
                        static_cast<uint64_t>(AsInt(packet.fields().at("size"))),
                        AsInt(packet.fields().at("dts")), AsInt(packet.fields().at("pts")),
                        Str(packet, "flags")[0] == 'K'});
      }
      // Vector equality covers the number of samples, their order and all five fields.
      EXPECT_EQ(Samples(movie, track), want);
    }
  }

};

TEST_F(MovieFfmpegTest, H264AndAacMp4) {
  // The option -g 4 puts key frames at most four frames apart, so the sync sample table has to
  // tell key samples from others.
  CompareWithProbe(Make("h264_aac.mp4", "-c:v libx264 -g 4 -pix_fmt yuv420p -c:a aac"), 2);
}

TEST_F(MovieFfmpegTest, H264AndPcmMov) {
  // Uncompressed audio exercises the branch of Samples that splits chunks into packets.
  CompareWithProbe(Make("h264_pcm.mov", "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le"), 2);
}

TEST_F(MovieFfmpegTest, HevcHvc1) {
  // The tag option asks for hvc1, as ffmpeg otherwise writes HEVC in MP4 as hev1. Mapping just the
  // video leaves one track.
  CompareWithProbe(
      Make("hevc.mp4", "-map 0:v -c:v libx265 -tag:v hvc1 -x265-params log-level=none"), 1);
}

TEST_F(MovieFfmpegTest, Vp9Mp4) {
  CompareWithProbe(
      Make("vp9.mp4", "-map 0:v -c:v libvpx-vp9 -deadline realtime -pix_fmt yuv420p"), 1);
}

TEST_F(MovieFfmpegTest, MoovFirstWithFaststart) {
  // With faststart the movie box lies ahead of the media data, so ParseMoov meets it early and the
  // chunk offsets have to account for its size.
  CompareWithProbe(
      Make("faststart.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart"), 2);
}

TEST_F(MovieFfmpegTest, DecoderConfigurations) {
  const std::string mp4 = Make("configs.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac");
  Movie movie;
  ASSERT_TRUE(ParseMoov(ReadFile(mp4), &movie));
  const Track& video = movie.tracks[0];
  VideoDecoderConfig video_config;
  // No log is passed: the parser writes to it just when it refuses a format, and this entry is
  // expected to be accepted.
  ASSERT_TRUE(MP4DecoderConfig::ParseVideoDecoderConfig(
      video.media.information.sample_table.description.video_entries[0], video, nullptr,
      &video_config));
  EXPECT_EQ(video_config.codec(), VIDEO_CODEC_H264);
  // The encoder options set neither size nor sample rate nor channels, so 160 × 120 here and 44100
  // Hz mono below follow from the input that Make encodes.
  EXPECT_EQ(video_config.coded_size(), VideoDecoderConfig::Size(160, 120));
  EXPECT_EQ(video_config.spherical_metadata().type, VideoDecoderConfig::SphericalMetadata::NONE);
  const Track& audio = movie.tracks[1];
  AudioDecoderConfig audio_config;
  ASSERT_TRUE(MP4DecoderConfig::ParseAudioDecoderConfig(
      audio.media.information.sample_table.description.audio_entries[0], false, nullptr,
      &audio_config));
  EXPECT_EQ(audio_config.codec(), AUDIO_CODEC_AAC);
  EXPECT_EQ(audio_config.samples_per_second(), 44100);
  EXPECT_EQ(audio_config.channel_layout(), CHANNEL_LAYOUT_MONO);

  const std::string vp9 = Make("config_vp9.mp4",
                               "-map 0:v -c:v libvpx-vp9 -deadline realtime -pix_fmt yuv420p");
  Movie vp9_movie;
  ASSERT_TRUE(ParseMoov(ReadFile(vp9), &vp9_movie));
  const VideoSampleEntry& vp9_entry =
      vp9_movie.tracks[0].media.information.sample_table.description.video_entries[0];
  // For VP9 the codec, profile and pixel format are checked on the sample entry itself, where the
  // box parser puts them and ParseVideoDecoderConfig picks them up.
  EXPECT_EQ(vp9_entry.video_codec, VIDEO_CODEC_VP9);
  EXPECT_EQ(vp9_entry.video_codec_profile, VP9PROFILE_PROFILE0);
  EXPECT_EQ(vp9_entry.pixel_format, PIXEL_FORMAT_I420);

  // 4:4:4 VP9 is refused, and with its sample entry the whole movie.
  const std::string vp9_444 = Make("config_vp9_444.mp4",
                                   "-map 0:v -c:v libvpx-vp9 -deadline realtime -pix_fmt yuv444p");
  Movie vp9_444_movie;
  EXPECT_FALSE(ParseMoov(ReadFile(vp9_444), &vp9_444_movie));
}

// Reads the bytes of every sample of a track.
std::vector<Bytes> SampleBytes(const Bytes& file, const Movie& movie, const Track& track) {
  std::vector<Bytes> out;
  for (const Sample& s : Samples(movie, track)) {
    // Offsets are absolute and used unchecked, so file must be the same bytes the movie was parsed
    // from. The result has the order of Samples, which lets callers pair both by index.
    out.emplace_back(file.begin() + s.offset, file.begin() + s.offset + s.size);
  }
  return out;
}

TEST_F(MovieFfmpegTest, AdtsFramesEqualFfmpegAdtsMuxer) {
  // Mapping the audio alone makes it track 0, and -ac 2 gives a stereo stream.
  const std::string path = Make("adts.mp4", "-map 1:a -c:a aac -ac 2");
  const Bytes file = ReadFile(path);
  Movie movie;
  ASSERT_TRUE(ParseMoov(file, &movie));
  const Track& track = movie.tracks[0];
  const AAC& aac =
      track.media.information.sample_table.description.audio_entries[0].esds.aac;
  Bytes ours;
  // The loop takes a copy because the conversion rewrites the frame in place. The joined frames
  // then form a whole ADTS stream that can be compared byte for byte.
  for (Bytes frame : SampleBytes(file, movie, track)) {
    ASSERT_TRUE(aac.ConvertEsdsToADTS(&frame));
    ours.insert(ours.end(), frame.begin(), frame.end());
  }
  const std::string theirs =
      RunAndCapture("ffmpeg -nostdin -v error -i '" + path + "' -c copy -f adts -");
  // An empty result means that the ffmpeg command produced nothing; stopping here avoids a
  // misleading mismatch below.
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, Bytes(theirs.begin(), theirs.end()));
}

// The NAL units of an Annex B stream.
std::vector<Bytes> Units(const Bytes& stream) {
  H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
  std::vector<Bytes> units;
  H264NALU nalu;
  // Units are collected without their start codes, so streams that differ just in three-byte or
  // four-byte start codes compare equal. The loop ends at the first result other than kOk, be it
  // the end of the stream or an error.
  while (parser.AdvanceToNextNALU(&nalu) == H264Parser::kOk) {
    units.emplace_back(nalu.data, nalu.data + nalu.size);
  }
  return units;
}

TEST_F(MovieFfmpegTest, AnnexBEqualsFfmpegBitstreamFilter) {
  const std::string path = Make("annexb.mp4", "-map 0:v -c:v libx264 -g 4 -pix_fmt yuv420p");
  const Bytes file = ReadFile(path);
  Movie movie;
  ASSERT_TRUE(ParseMoov(file, &movie));
  const Track& track = movie.tracks[0];
  const VideoSampleEntry& entry =
      track.media.information.sample_table.description.video_entries[0];
  // The converter is called through this pointer for each frame, so a missing one has to end the
  // test here.
  ASSERT_NE(entry.frame_bitstream_converter, nullptr);
  Bytes ours;
  const std::vector<Sample> samples = Samples(movie, track);
  const std::vector<Bytes> frames = SampleBytes(file, movie, track);
  for (size_t i = 0; i < frames.size(); ++i) {
    Bytes frame = frames[i];
    // The key flag decides whether parameter sets are inserted. The null subsample list goes with
    // frames that are not encrypted.
    ASSERT_TRUE(entry.frame_bitstream_converter->ConvertFrame(&frame, samples[i].key, nullptr));
    EXPECT_TRUE(AVC::IsValidAnnexB(frame, {})) << i;
    ours.insert(ours.end(), frame.begin(), frame.end());
  }
  const std::string theirs = RunAndCapture(
      "ffmpeg -nostdin -v error -i '" + path + "' -c copy -bsf:v h264_mp4toannexb -f h264 -");
  ASSERT_FALSE(theirs.empty());
  // ffmpeg puts the parameter sets right before the IDR slice and we put them
  // at the front of the frame, so SEI units are compared on their own.
  auto split = [](const std::vector<Bytes>& units, bool sei) {
    std::vector<Bytes> out;
    for (const Bytes& u : units) {
      // The low five bits of the first byte are the H.264 unit type, and 6 is SEI: 0x06 matches,
      // while 0x65 gives 5, an IDR slice. The byte is read unchecked, so units must not be empty.
      if (((u[0] & 0x1F) == 6) == sei) out.push_back(u);
    }
    return out;
  };
  const std::vector<Bytes> our_units = Units(ours);
  const std::vector<Bytes> their_units = Units(Bytes(theirs.begin(), theirs.end()));
  // Together the two comparisons cover all units and the order within either group. What they
  // leave open is where SEI units stand among the others.
  EXPECT_EQ(split(our_units, false), split(their_units, false));
  EXPECT_EQ(split(our_units, true), split(their_units, true));
  // One unit per frame plus a single pair of parameter sets would give exactly frames.size() + 2.
  // A larger count needs further units, such as sets repeated at later key frames.
  EXPECT_GT(our_units.size(), frames.size() + 2);
}

}  // namespace
}  // namespace mp4
}  // namespace media
