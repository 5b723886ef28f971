// Box records of the movie box (`moov`) of an MP4 or MOV file, down to the
// sample tables and sample entries: what the engine reads to find a file's
// tracks, their timing, where every sample lies, and the video track's
// spherical-video boxes.
//
//   std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(buf, size, log, &err));
//   Movie moov;
//   if (reader && reader->type() == FOURCC_MOOV && moov.Parse(reader.get())) {
//     for (const Track& track : moov.tracks) ...
//   }
//
// Each record parses itself from a reader positioned after its box header and
// returns false on malformed or short input. Counted tables are checked
// against the bytes left in their box before anything is allocated.
#ifndef MEDIA_FORMATS_MP4_BOX_DEFINITIONS_H_
#define MEDIA_FORMATS_MP4_BOX_DEFINITIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/base/video_codecs.h"
#include "media/base/video_decoder_config.h"
#include "media/base/video_types.h"
#include "media/formats/mp4/aac.h"
#include "media/formats/mp4/bitstream_converter.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/protection_boxes.h"
#include "media/formats/mp4/spherical_boxes.h"

namespace media {
namespace mp4 {

enum TrackType : int32_t {
  kInvalid = 0,
  kVideo = 1,
  kAudio = 2,
  kText = 3,
  kMetadata = 5,
};

// ---------------------------------------------------------------------------
// Decoder configuration boxes and sample entries.

struct AVCDecoderConfigurationRecord : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_AVCC; }
  // A bare record held in memory.
  bool Parse(const uint8_t* data, int data_size);

  uint8_t version = 0;
  uint8_t profile_indication = 0;
  uint8_t profile_compatibility = 0;
  uint8_t avc_level = 0;
  // Bytes of each NAL unit length prefix: 1, 2 or 4.
  uint8_t length_size = 0;
  std::vector<std::vector<uint8_t>> sps_list;
  std::vector<std::vector<uint8_t>> pps_list;
  // The whole record body as found in the file.
  std::vector<uint8_t> avcc_bytes;

 private:
  bool ParseInternal(BufferReader* reader, const std::shared_ptr<MediaLog>& media_log);
};

struct VPCodecConfigurationRecord : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_VPCC; }

  uint8_t profile = 0;
  uint8_t level = 0;
  uint8_t bit_depth = 0;
  uint8_t chroma_subsampling = 0;
  uint8_t video_full_range_flag = 0;
  uint8_t color_primaries = 0;
  uint8_t transfer_characteristics = 0;
  uint8_t matrix_coefficients = 0;
  std::vector<uint8_t> codec_initialization_data;
};

struct PixelAspectRatioBox : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_PASP; }

  uint32_t h_spacing = 1;
  uint32_t v_spacing = 1;
};

struct ElementaryStreamDescriptor : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_ESDS; }

  uint8_t object_type = 0;
  AAC aac;
};

// The QuickTime `wave` box that may hold an audio entry's `esds`.
struct SoundInformationDecompressionParameters : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_WAVE; }

  ElementaryStreamDescriptor esds;
};

struct VideoSampleEntry : Box {
  bool Parse(BoxReader* reader) override;
  // Entries are read by position in `stsd`, never looked up by type.
  FourCC BoxType() const override { return FOURCC_NULL; }

  // avc1, avc3 and vp09, also behind encv.
  bool IsFormatValid() const;

  FourCC format = FOURCC_NULL;
  uint16_t data_reference_index = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  Stereoscopic3d stereoscopic3d;
  // The body of the `sv3d` child, unparsed; empty when there is none.
  GenericBoxContents sv3d{FOURCC_SV3D};
  PixelAspectRatioBox pixel_aspect;
  ProtectionSchemeInfo sinf;

  VideoCodec video_codec = VIDEO_CODEC_UNKNOWN;
  VideoCodecProfile video_codec_profile = VIDEO_CODEC_PROFILE_UNKNOWN;
  ColorSpace color_space = 2;
  VideoPixelFormat pixel_format = PIXEL_FORMAT_YV12;
  std::vector<uint8_t> extra_data;
  // Shared by copies of the entry.
  std::shared_ptr<BitstreamConverter> frame_bitstream_converter;
};

struct AudioSampleEntry : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_NULL; }

  FourCC format = FOURCC_NULL;
  uint16_t data_reference_index = 0;
  // The QuickTime sound description version; 0 for ISO files.
  uint16_t version = 0;
  uint16_t channelcount = 0;
  uint16_t samplesize = 0;
  // Whole hertz.
  uint32_t samplerate = 0;
  ProtectionSchemeInfo sinf;
  ElementaryStreamDescriptor esds;
};

struct CameraMotionMetadataSampleEntry : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_CAMM; }

  uint16_t data_reference_index = 0;
};

// ---------------------------------------------------------------------------
// Sample tables.

struct SampleDescription : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_STSD; }

  // Set from the handler before parsing: which kind of entries to read.
  TrackType type = kInvalid;
  std::vector<VideoSampleEntry> video_entries;
  std::vector<AudioSampleEntry> audio_entries;
  std::vector<CameraMotionMetadataSampleEntry> camm_entries;
};

struct TimeToSampleEntry {
  uint32_t sample_count = 0;
  uint32_t sample_delta = 0;
};

struct TimeToSample : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_STTS; }

  std::vector<TimeToSampleEntry> entries;
};

struct SampleToChunkEntry {
  uint32_t first_chunk = 0;
  uint32_t samples_per_chunk = 0;
  uint32_t sample_description_index = 0;
};

struct SampleToChunk : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_STSC; }

  std::vector<SampleToChunkEntry> entries;
};

struct ChunkOffset : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return is_64bit ? FOURCC_CO64 : FOURCC_STCO; }

  bool is_64bit = false;
  std::vector<uint64_t> offsets;
};

// Sample sizes. A constant size is kept as (size, count): a file may declare
// billions of equal samples in a box of twenty bytes.
struct SampleSize : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return is_compact ? FOURCC_STZ2 : FOURCC_STSZ; }

  uint32_t count() const { return sample_count; }
  // The size of sample `index` (0-based); `index` must be below count().
  uint32_t size_at(uint32_t index) const {
    return sample_size != 0 ? sample_size : sizes[index];
  }

  // The constant size, or 0 when `sizes` holds one size per sample.
  uint32_t sample_size = 0;
  uint32_t sample_count = 0;
  // Bits per entry: 32 for `stsz`, 4, 8 or 16 for `stz2`.
  uint8_t field_size = 0;
  bool is_compact = false;
  std::vector<uint32_t> sizes;
};

struct SyncSample : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_STSS; }

  // 1-based sample numbers, as stored.
  std::vector<uint32_t> entries;
};

struct CompositionTimeToSampleEntry {
  uint32_t sample_count = 0;
  int64_t sample_offset = 0;
};

struct CompositionTimeToSample : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_CTTS; }

  std::vector<CompositionTimeToSampleEntry> entries;
};

struct CencSampleEncryptionInfoEntry {
  bool is_encrypted = false;
  uint8_t iv_size = 0;
  std::vector<uint8_t> key_id;
};

struct SampleGroupDescription : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SGPD; }

  uint32_t grouping_type = 0;
  std::vector<CencSampleEncryptionInfoEntry> entries;
};

struct SampleToGroupEntry {
  uint32_t sample_count = 0;
  uint32_t group_description_index = 0;
};

struct SampleToGroup : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SBGP; }

  uint32_t grouping_type = 0;
  uint32_t grouping_type_parameter = 0;
  std::vector<SampleToGroupEntry> entries;
};

struct SampleTable : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_STBL; }

  SampleDescription description;
  TimeToSample time_to_sample;
  SampleToChunk sample_to_chunk;
  ChunkOffset chunk_offset;
  SampleSize sample_size;
  SyncSample sync_sample;
  CompositionTimeToSample composition_time_to_sample;
  SampleGroupDescription sample_group_description;
};

// ---------------------------------------------------------------------------
// The movie box.

struct MovieHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MVHD; }

  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  // Never 0 after a successful parse.
  uint32_t timescale = 0;
  uint64_t duration = 0;
  int32_t rate = 0;
  int16_t volume = 0;
  uint32_t next_track_id = 0;
};

struct TrackHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TKHD; }

  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t track_id = 0;
  uint64_t duration = 0;
  // The full box's flags: 0x1 the track is enabled (shown).
  uint32_t flags = 0;
  int16_t layer = -1;
  int16_t alternate_group = -1;
  int16_t volume = -1;
  // Whole pixels (the file stores 16.16 fixed point).
  uint32_t width = 0;
  uint32_t height = 0;
};

struct EditListEntry {
  uint64_t segment_duration = 0;
  int64_t media_time = 0;
  int16_t media_rate_integer = 0;
  int16_t media_rate_fraction = 0;
};

struct EditList : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_ELST; }

  // The presentation-time offset, in media units, of an edit list made of an
  // optional empty edit and one normal edit at rate 1; 0 for other shapes.
  int64_t ComputePtsOffset(uint32_t movie_timescale, uint32_t media_timescale) const;

  std::vector<EditListEntry> edits;
};

struct Edit : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_EDTS; }

  EditList list;
};

struct HandlerReference : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_HDLR; }

  TrackType type = kInvalid;
  std::string name;
};

struct MediaHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MDHD; }

  // Three lower-case ISO 639-2/T letters, or "und".
  std::string language() const;

  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  // Never 0 after a successful parse.
  uint32_t timescale = 0;
  uint64_t duration = 0;
  uint16_t language_code = 0;
};

struct MediaInformation : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MINF; }

  SampleTable sample_table;
};

struct Media : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MDIA; }

  MediaHeader header;
  HandlerReference handler;
  MediaInformation information;
};

struct Track : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TRAK; }

  TrackHeader header;
  Media media;
  Edit edit;
  SphericalMetadataV1 spherical_metadata_v1;
};

struct MovieExtendsHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MEHD; }

  uint64_t fragment_duration = 0;
};

struct TrackExtends : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TREX; }

  uint32_t track_id = 0;
  uint32_t default_sample_description_index = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = 0;
};

struct MovieExtends : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MVEX; }

  MovieExtendsHeader header;
  std::vector<TrackExtends> tracks;
};

struct Movie : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MOOV; }

  // False when an `mvex` was present but malformed (the movie still parses).
  bool extends_ok = false;
  MovieHeader header;
  MovieExtends extends;
  std::vector<Track> tracks;
  std::vector<ProtectionSystemSpecificHeader> pssh;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_BOX_DEFINITIONS_H_
