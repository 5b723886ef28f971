#include "media/formats/mp4/box_definitions.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "media/formats/mp4/avc.h"
#include "media/formats/mp4/es_descriptor.h"

namespace media {
namespace mp4 {
namespace {

constexpr uint32_t kSbtl = 0x7362746c;  // sbtl

// The version-0 `vpcC` colour-space code mapped to colour primaries.
const uint8_t kColorSpaceToPrimariesMap[] = {2, 5, 1, 6, 7, 9, 9, 1};

// Whether `count` entries of `entry_size` bytes fit in what is left of the
// box, so that a table is never sized from a count the box cannot hold.
bool CountFits(const BoxReader* reader, uint64_t count, uint64_t entry_size) {
  return count <= std::numeric_limits<uint64_t>::max() / entry_size &&
         reader->HasBytes(count * entry_size);
}

// The creation and modification times, timescale and duration of `mvhd` and
// `mdhd`: 64-bit times for version 1, 32-bit otherwise. A timescale of 0 is
// refused, as every time of the movie or track is divided by it (a track's
// header replaces it before that; see MediaHeader::Parse).
bool ReadTimesAndTimescale(BoxReader* reader, uint64_t* creation_time,
                           uint64_t* modification_time, uint32_t* timescale, uint64_t* duration,
                           bool allow_zero_timescale = false) {
  if (!reader->ReadFullBoxHeader()) return false;
  const bool ok = reader->version() == 1
                      ? reader->Read8(creation_time) && reader->Read8(modification_time) &&
                            reader->Read4(timescale) && reader->Read8(duration)
                      : reader->Read4Into8(creation_time) &&
                            reader->Read4Into8(modification_time) && reader->Read4(timescale) &&
                            reader->Read4Into8(duration);
  return ok && (*timescale != 0 || allow_zero_timescale);
}

bool ReadFullBoxWithZeroFlags(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->version() == 0 && reader->flags() == 0;
}

// Reads `sinf` children until one names the `cenc` scheme.
bool ReadCencProtectionScheme(BoxReader* reader, ProtectionSchemeInfo* sinf) {
  do {
    if (!reader->ReadChild(sinf)) return false;
  } while (sinf->type.type != FOURCC_CENC);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool AVCDecoderConfigurationRecord::Parse(BoxReader* reader) {
  return ParseInternal(reader, reader->media_log());
}

bool AVCDecoderConfigurationRecord::Parse(const uint8_t* data, int data_size) {
  BufferReader reader(data, data_size);
  return ParseInternal(&reader, std::make_shared<MediaLog>());
}

bool AVCDecoderConfigurationRecord::ParseInternal(BufferReader* reader,
                                                  const std::shared_ptr<MediaLog>& media_log) {
  if (!reader->CopyRemainingBytesInBuffer(&avcc_bytes)) return false;
  uint8_t length_size_minus_one;
  if (!reader->Read1(&version) || version != 1 || !reader->Read1(&profile_indication) ||
      !reader->Read1(&profile_compatibility) || !reader->Read1(&avc_level) ||
      !reader->Read1(&length_size_minus_one)) {
    return false;
  }
  length_size = (length_size_minus_one & 0x3) + 1;
  if (length_size == 3) return false;

  uint8_t num_sps;
  if (!reader->Read1(&num_sps)) return false;
  num_sps &= 0x1f;
  sps_list.resize(num_sps);
  for (int i = 0; i < num_sps; ++i) {
    uint16_t sps_length;
    if (!reader->Read2(&sps_length) || !reader->ReadVec(&sps_list[i], sps_length)) return false;
    if (sps_list[i].size() < 5) return false;
    if (media_log) {
      char profile[8];
      snprintf(profile, sizeof(profile), "%02X%02X%02X", sps_list[i][1], sps_list[i][2],
               sps_list[i][3]);
      MEDIA_LOG(INFO, media_log) << "Video codec: avc1." << profile;
    }
  }

  uint8_t num_pps;
  if (!reader->Read1(&num_pps)) return false;
  pps_list.resize(num_pps);
  for (int i = 0; i < num_pps; ++i) {
    uint16_t pps_length;
    if (!reader->Read2(&pps_length) || !reader->ReadVec(&pps_list[i], pps_length)) return false;
  }
  return true;
}

bool VPCodecConfigurationRecord::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader() || !reader->Read1(&profile) || !reader->Read1(&level)) {
    return false;
  }
  uint8_t byte;
  if (reader->version() == 1) {
    if (!reader->Read1(&byte)) return false;
    bit_depth = byte >> 4;
    chroma_subsampling = (byte >> 1) & 0x7;
    video_full_range_flag = byte & 1;
    if (!reader->Read1(&color_primaries) || !reader->Read1(&transfer_characteristics) ||
        !reader->Read1(&matrix_coefficients)) {
      return false;
    }
  } else if (reader->version() == 0) {
    if (!reader->Read1(&byte)) return false;
    bit_depth = byte >> 4;
    const uint8_t color_space = byte & 0xf;
    if (color_space > 7) return false;
    color_primaries = kColorSpaceToPrimariesMap[color_space];
    if (!reader->Read1(&byte)) return false;
    chroma_subsampling = byte >> 4;
    const uint8_t transfer = (byte >> 1) & 0x7;
    video_full_range_flag = byte & 1;
    if (transfer == 0) transfer_characteristics = 1;
    if (transfer == 1) transfer_characteristics = 16;
    if (transfer == 2) transfer_characteristics = 18;
    matrix_coefficients = 2;
  } else {
    return false;
  }
  uint16_t init_size;
  if (!reader->Read2(&init_size)) return false;
  if (init_size != 0 && !reader->ReadVec(&codec_initialization_data, init_size)) return false;
  return true;
}

bool PixelAspectRatioBox::Parse(BoxReader* reader) {
  return reader->Read4(&h_spacing) && reader->Read4(&v_spacing);
}

bool ElementaryStreamDescriptor::Parse(BoxReader* reader) {
  std::vector<uint8_t> data;
  ESDescriptor es_desc;
  if (!reader->ReadFullBoxHeader() || !reader->ReadRemainingBytesInBuffer(&data) ||
      !es_desc.Parse(data)) {
    return false;
  }
  object_type = es_desc.object_type();
  if (object_type != 0x40) {
    MEDIA_LOG(INFO, reader->media_log())
        << "Audio codec: mp4a." << std::hex << static_cast<int>(object_type);
  }
  if (ESDescriptor::IsAAC(object_type)) {
    return aac.Parse(es_desc.decoder_specific_info(), reader->media_log());
  }
  return true;
}

bool SoundInformationDecompressionParameters::Parse(BoxReader* reader) {
  return reader->ScanChildren() && reader->ReadChild(&esds);
}

bool VideoSampleEntry::Parse(BoxReader* reader) {
  format = reader->type();
  if (!reader->SkipBytes(6) || !reader->Read2(&data_reference_index) ||
      !reader->SkipBytes(16) || !reader->Read2(&width) || !reader->Read2(&height) ||
      !reader->SkipBytes(50)) {
    return false;
  }
  if (!reader->ScanChildren(true) || !reader->MaybeReadChild(&stereoscopic3d) ||
      !reader->MaybeReadChild(&sv3d) || !reader->MaybeReadChild(&pixel_aspect)) {
    return false;
  }

  FourCC actual_format = format;
  if (format == FOURCC_ENCV) {
    if (!ReadCencProtectionScheme(reader, &sinf)) return false;
    actual_format = sinf.format.format;
  }

  if (actual_format == FOURCC_AVC1 || actual_format == FOURCC_AVC3) {
    std::unique_ptr<AVCDecoderConfigurationRecord> avc_config(new AVCDecoderConfigurationRecord);
    if (!reader->ReadChild(avc_config.get())) return false;
    extra_data = avc_config->avcc_bytes;
    frame_bitstream_converter = std::make_shared<AVCBitstreamConverter>(std::move(avc_config));
    video_codec = VIDEO_CODEC_H264;
    video_codec_profile = H264PROFILE_MAIN;
    color_space = 2;
    pixel_format = PIXEL_FORMAT_YV12;
    return true;
  }

  if (actual_format == FOURCC_VP09) {
    video_codec = VIDEO_CODEC_VP9;
    VPCodecConfigurationRecord vp_config;
    if (!reader->ReadChild(&vp_config)) return false;
    const std::shared_ptr<MediaLog>& log = reader->media_log();
    if (vp_config.profile > 3) {
      MEDIA_LOG(ERROR, log) << "Parse" << " unsupported VP9 profile "
                            << static_cast<int>(vp_config.profile);
      return false;
    }
    video_codec_profile = static_cast<VideoCodecProfile>(VP9PROFILE_PROFILE0 + vp_config.profile);
    if (vp_config.bit_depth != 8) {
      MEDIA_LOG(ERROR, log) << "Parse" << " unsupported VP9 bit depth "
                            << static_cast<int>(vp_config.bit_depth);
      return false;
    }
    if (vp_config.transfer_characteristics != 1 && vp_config.transfer_characteristics != 2) {
      MEDIA_LOG(ERROR, log) << "Parse" << " unsupported VP9 transfer characteristics "
                            << static_cast<int>(vp_config.transfer_characteristics);
      return false;
    }
    switch (vp_config.color_primaries) {
      case 1:
        color_space = 2;
        break;
      case 5:
      case 6:
        color_space = vp_config.video_full_range_flag ? 1 : 3;
        break;
      case 2:
        color_space = 0;
        break;
      default:
        MEDIA_LOG(ERROR, log) << "Parse" << " unsupported VP9 colour_primaries "
                              << static_cast<int>(vp_config.color_primaries) << "."
                              << "Treating as if primaries were unspecified.";
        color_space = 0;
        break;
    }
    if (vp_config.chroma_subsampling == 0 || vp_config.chroma_subsampling == 1) {
      pixel_format = PIXEL_FORMAT_I420;
      return true;
    }
    MEDIA_LOG(ERROR, log) << "Parse" << " unsupported VP9 chroma subsampling "
                          << static_cast<int>(vp_config.chroma_subsampling);
    return false;
  }

  MEDIA_LOG(INFO, reader->media_log())
      << "Parse" << " allowing unknown video format " << FourCCToString(actual_format);
  video_codec = VIDEO_CODEC_UNKNOWN;
  video_codec_profile = VIDEO_CODEC_PROFILE_UNKNOWN;
  color_space = 0;
  pixel_format = PIXEL_FORMAT_UNKNOWN;
  return true;
}

bool VideoSampleEntry::IsFormatValid() const {
  FourCC actual = format;
  if (format == FOURCC_ENCV) actual = sinf.format.format;
  return actual == FOURCC_AVC1 || actual == FOURCC_AVC3 || actual == FOURCC_VP09;
}

bool AudioSampleEntry::Parse(BoxReader* reader) {
  format = reader->type();
  uint32_t samplerate_fixed;
  if (!reader->SkipBytes(6) || !reader->Read2(&data_reference_index) ||
      !reader->Read2(&version) || !reader->SkipBytes(6) || !reader->Read2(&channelcount) ||
      !reader->Read2(&samplesize) || !reader->SkipBytes(4) || !reader->Read4(&samplerate_fixed)) {
    return false;
  }

  if (version == 2) {
    // QuickTime sound description version 2: the real values follow.
    if (channelcount != 3 || samplesize != 16 || samplerate_fixed != 0x00010000) return false;
    uint64_t rate_bits;
    uint32_t channels, bits_per_channel, format_flags;
    if (!reader->SkipBytes(4) || !reader->Read8(&rate_bits) || !reader->Read4(&channels) ||
        !reader->SkipBytes(4) || !reader->Read4(&bits_per_channel) ||
        !reader->Read4(&format_flags) || !reader->SkipBytes(8)) {
      return false;
    }
    double rate;
    memcpy(&rate, &rate_bits, sizeof(rate));
    // The format flags describe the samples (float, big-endian, signed,
    // packed...); any combination is a readable entry.
    (void)format_flags;
    if (!(rate >= 0.0 && rate <= 4294967295.0) || channels > 0xffff ||
        bits_per_channel > 0xffff) {
      return false;
    }
    channelcount = static_cast<uint16_t>(channels);
    samplesize = static_cast<uint16_t>(bits_per_channel);
    samplerate = static_cast<uint32_t>(rate);
    return reader->ScanChildren();
  }

  samplerate = samplerate_fixed >> 16;
  if (!reader->ScanChildren()) {
    if (version != 1 || !reader->SkipBytes(16) || !reader->ScanChildren()) return false;
  }

  if (format == FOURCC_ENCA && !ReadCencProtectionScheme(reader, &sinf)) return false;

  if (reader->HasChild(&esds)) return reader->ReadChild(&esds);
  if (format == FOURCC_MP4A) {
    SoundInformationDecompressionParameters wave;
    if (reader->HasChild(&wave)) {
      if (!reader->ReadChild(&wave)) return false;
      esds = wave.esds;
    }
  }
  return true;
}

bool CameraMotionMetadataSampleEntry::Parse(BoxReader* reader) {
  return reader->SkipBytes(6) && reader->Read2(&data_reference_index);
}

// ---------------------------------------------------------------------------

bool SampleDescription::Parse(BoxReader* reader) {
  uint32_t count;
  if (!reader->SkipBytes(4) || !reader->Read4(&count)) return false;
  video_entries.clear();
  audio_entries.clear();
  camm_entries.clear();
  switch (type) {
    case kVideo:
      return reader->ReadAllChildrenInternal(&video_entries, false);
    case kAudio: {
      // One sound description this reader does not understand must not
      // make the movie (and its video) unreadable.
      int skipped = 0;
      if (!reader->ReadAllChildrenSkippingUnreadable(&audio_entries, &skipped)) return false;
      if (skipped > 0) {
        MEDIA_LOG(WARNING, reader->media_log())
            << "Skipped " << skipped << " unreadable audio sample entries";
      }
      return true;
    }
    case kMetadata:
      return reader->ScanChildren() && reader->MaybeReadChildren(&camm_entries);
    default:
      return true;
  }
}

bool TimeToSample::Parse(BoxReader* reader) {
  uint32_t count;
  if (!ReadFullBoxWithZeroFlags(reader) || !reader->Read4(&count) || !CountFits(reader, count, 8)) {
    return false;
  }
  entries.resize(count);
  for (auto& entry : entries) {
    if (!reader->Read4(&entry.sample_count) || !reader->Read4(&entry.sample_delta)) return false;
  }
  return true;
}

bool SampleToChunk::Parse(BoxReader* reader) {
  uint32_t count;
  if (!ReadFullBoxWithZeroFlags(reader) || !reader->Read4(&count) ||
      !CountFits(reader, count, 12)) {
    return false;
  }
  entries.resize(count);
  for (auto& entry : entries) {
    if (!reader->Read4(&entry.first_chunk) || !reader->Read4(&entry.samples_per_chunk) ||
        !reader->Read4(&entry.sample_description_index)) {
      return false;
    }
  }
  return true;
}

bool ChunkOffset::Parse(BoxReader* reader) {
  uint32_t count;
  if (!ReadFullBoxWithZeroFlags(reader) || !reader->Read4(&count) ||
      !CountFits(reader, count, is_64bit ? 8 : 4)) {
    return false;
  }
  offsets.resize(count);
  for (auto& offset : offsets) {
    if (!(is_64bit ? reader->Read8(&offset) : reader->Read4Into8(&offset))) return false;
  }
  return true;
}

bool SampleSize::Parse(BoxReader* reader) {
  sample_size = 0;
  sample_count = 0;
  sizes.clear();
  if (!ReadFullBoxWithZeroFlags(reader)) return false;
  if (!is_compact) {
    field_size = 32;
    if (!reader->Read4(&sample_size) || !reader->Read4(&sample_count)) return false;
    if (sample_size != 0) return true;
    if (!CountFits(reader, sample_count, 4)) return false;
    sizes.resize(sample_count);
    for (auto& size : sizes) {
      if (!reader->Read4(&size)) return false;
    }
    return true;
  }

  if (!reader->SkipBytes(3) || !reader->Read1(&field_size) || !reader->Read4(&sample_count)) {
    return false;
  }
  if (field_size != 4 && field_size != 8 && field_size != 16) return false;
  const uint64_t bytes_needed = field_size == 4    ? (uint64_t{sample_count} + 1) / 2
                                : field_size == 8 ? uint64_t{sample_count}
                                                  : uint64_t{sample_count} * 2;
  if (!reader->HasBytes(bytes_needed)) return false;
  sizes.resize(sample_count);
  for (uint32_t i = 0; i < sample_count; ++i) {
    if (field_size == 4) {
      uint8_t byte;
      if (!reader->Read1(&byte)) return false;
      sizes[i] = byte >> 4;
      if (i + 1 < sample_count) sizes[++i] = byte & 0xf;
    } else if (field_size == 8) {
      uint8_t size;
      if (!reader->Read1(&size)) return false;
      sizes[i] = size;
    } else {
      uint16_t size;
      if (!reader->Read2(&size)) return false;
      sizes[i] = size;
    }
  }
  return true;
}

bool SyncSample::Parse(BoxReader* reader) {
  uint32_t count;
  if (!ReadFullBoxWithZeroFlags(reader) || !reader->Read4(&count) || !CountFits(reader, count, 4)) {
    return false;
  }
  entries.resize(count);
  for (auto& entry : entries) {
    if (!reader->Read4(&entry)) return false;
  }
  return true;
}

bool CompositionTimeToSample::Parse(BoxReader* reader) {
  uint32_t count;
  if (!reader->ReadFullBoxHeader() || reader->flags() != 0 || reader->version() > 1 ||
      !reader->Read4(&count) || !CountFits(reader, count, 8)) {
    return false;
  }
  entries.resize(count);
  for (auto& entry : entries) {
    if (!reader->Read4(&entry.sample_count)) return false;
    if (reader->version() == 1) {
      if (!reader->Read4sInto8s(&entry.sample_offset)) return false;
    } else {
      uint32_t offset;
      if (!reader->Read4(&offset)) return false;
      entry.sample_offset = offset;
    }
  }
  return true;
}

bool SampleGroupDescription::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader() || !reader->Read4(&grouping_type)) return false;
  if (grouping_type != FOURCC_SEIG) return true;

  const uint8_t version = reader->version();
  uint32_t default_length = 0;
  if (version == 1) {
    if (!reader->Read4(&default_length)) return false;
    if (default_length != 0 && default_length < 20) return false;
  }
  uint32_t count;
  // An entry holds at least 20 bytes.
  if (!reader->Read4(&count) || !CountFits(reader, count, 20)) return false;
  entries.resize(count);
  for (auto& entry : entries) {
    if (version == 1 && default_length == 0) {
      uint32_t description_length;
      if (!reader->Read4(&description_length) || description_length < 20) return false;
    }
    uint8_t flag;
    if (!reader->SkipBytes(2) || !reader->Read1(&flag) || !reader->Read1(&entry.iv_size) ||
        !reader->ReadVec(&entry.key_id, 16)) {
      return false;
    }
    entry.is_encrypted = flag != 0;
    if (entry.is_encrypted ? (entry.iv_size != 8 && entry.iv_size != 16) : entry.iv_size != 0) {
      return false;
    }
  }
  return true;
}

bool SampleToGroup::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader() || !reader->Read4(&grouping_type)) return false;
  if (reader->version() == 1 && !reader->Read4(&grouping_type_parameter)) return false;
  if (grouping_type != FOURCC_SEIG) {
    entries.clear();
    return true;
  }
  uint32_t count;
  if (!reader->Read4(&count) || !CountFits(reader, count, 8)) return false;
  entries.resize(count);
  for (auto& entry : entries) {
    if (!reader->Read4(&entry.sample_count) || !reader->Read4(&entry.group_description_index)) {
      return false;
    }
  }
  return true;
}

bool SampleTable::Parse(BoxReader* reader) {
  if (!reader->ScanChildren() || !reader->ReadChild(&description) ||
      !reader->ReadChild(&time_to_sample) || !reader->ReadChild(&sample_to_chunk)) {
    return false;
  }

  chunk_offset.is_64bit = false;
  if (!reader->HasChild(&chunk_offset)) chunk_offset.is_64bit = true;
  if (!reader->ReadChild(&chunk_offset)) return false;

  sample_size.is_compact = false;
  if (!reader->ReadChild(&sample_size)) {
    sample_size.is_compact = true;
    if (!reader->ReadChild(&sample_size)) return false;
  }

  if (reader->HasChild(&sync_sample) && !reader->ReadChild(&sync_sample)) {
    MEDIA_LOG(INFO, reader->media_log()) << "File does not contain a list of keyframes.";
    sync_sample.entries.clear();
  }
  if (reader->HasChild(&composition_time_to_sample) &&
      !reader->ReadChild(&composition_time_to_sample)) {
    MEDIA_LOG(INFO, reader->media_log()) << "File does not contain composition time changes.";
    composition_time_to_sample.entries.clear();
  }

  while (reader->HasChild(&sample_group_description)) {
    if (!reader->ReadChild(&sample_group_description)) return false;
    if (sample_group_description.grouping_type == FOURCC_SEIG) break;
    sample_group_description.entries.clear();
  }
  return true;
}

// ---------------------------------------------------------------------------

bool MovieHeader::Parse(BoxReader* reader) {
  if (!ReadTimesAndTimescale(reader, &creation_time, &modification_time, &timescale, &duration)) {
    return false;
  }
  return reader->Read4s(&rate) && reader->Read2s(&volume) && reader->SkipBytes(10) &&
         reader->SkipBytes(36) && reader->SkipBytes(24) && reader->Read4(&next_track_id);
}

bool TrackHeader::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  flags = reader->flags();
  if (reader->version() == 1) {
    if (!reader->Read8(&creation_time) || !reader->Read8(&modification_time) ||
        !reader->Read4(&track_id) || !reader->SkipBytes(4) || !reader->Read8(&duration)) {
      return false;
    }
  } else if (!reader->Read4Into8(&creation_time) || !reader->Read4Into8(&modification_time) ||
             !reader->Read4(&track_id) || !reader->SkipBytes(4) ||
             !reader->Read4Into8(&duration)) {
    return false;
  }
  uint16_t reserved;
  if (!reader->SkipBytes(8) || !reader->Read2s(&layer) || !reader->Read2s(&alternate_group) ||
      !reader->Read2s(&volume) || !reader->Read2(&reserved) || !reader->SkipBytes(36) ||
      !reader->Read4(&width) || !reader->Read4(&height)) {
    return false;
  }
  // 16.16 fixed point to whole pixels, halves up.
  width = ((width >> 15) + 1) >> 1;
  height = ((height >> 15) + 1) >> 1;
  return true;
}

bool EditList::Parse(BoxReader* reader) {
  uint32_t count;
  if (!reader->ReadFullBoxHeader() || !reader->Read4(&count)) return false;
  const uint64_t entry_size = reader->version() == 1 ? 20 : 12;
  const uint64_t total = uint64_t{count} * entry_size;
  if (total > 0x7FFFFFFE || !reader->HasBytes(total)) return false;
  edits.resize(count);
  for (auto& edit : edits) {
    if (reader->version() == 1) {
      if (!reader->Read8(&edit.segment_duration) || !reader->Read8s(&edit.media_time)) {
        return false;
      }
    } else if (!reader->Read4Into8(&edit.segment_duration) ||
               !reader->Read4sInto8s(&edit.media_time)) {
      return false;
    }
    if (!reader->Read2s(&edit.media_rate_integer) || !reader->Read2s(&edit.media_rate_fraction)) {
      return false;
    }
  }
  return true;
}

int64_t EditList::ComputePtsOffset(uint32_t movie_timescale, uint32_t media_timescale) const {
  if (edits.empty() || movie_timescale == 0) return 0;
  size_t i = 0;
  uint64_t offset = 0;
  if (edits[0].media_time < 0) {
    offset = edits[0].segment_duration * media_timescale / movie_timescale;
    ++i;
  }
  if (i < edits.size() && edits[i].media_time >= 0 && edits[i].media_rate_integer == 1 &&
      edits[i].media_rate_fraction == 0) {
    offset -= static_cast<uint64_t>(edits[i].media_time);
    ++i;
  }
  return i == edits.size() ? static_cast<int64_t>(offset) : 0;
}

bool Edit::Parse(BoxReader* reader) {
  return reader->ScanChildren() && reader->ReadChild(&list);
}

bool HandlerReference::Parse(BoxReader* reader) {
  FourCC handler_type;
  std::vector<uint8_t> name_bytes;
  if (!reader->ReadFullBoxHeader() || !reader->SkipBytes(4) ||
      !reader->ReadFourCC(&handler_type) || !reader->SkipBytes(12) ||
      !reader->ReadRemainingBytesInBuffer(&name_bytes)) {
    return false;
  }
  if (name_bytes.empty()) {
    name.clear();
  } else if (name_bytes.back() == 0) {
    name.assign(name_bytes.begin(), name_bytes.end() - 1);
  } else {
    const size_t expected = name_bytes.size() - 1;
    if (expected != name_bytes[0]) {
      MEDIA_LOG(INFO, reader->media_log())
          << "Handler name length does not match expected size." << " Expected " << expected
          << ", got " << static_cast<int>(name_bytes[0]);
    }
    name.assign(name_bytes.begin() + 1, name_bytes.end());
  }

  switch (static_cast<uint32_t>(handler_type)) {
    case FOURCC_VIDE:
      type = kVideo;
      break;
    case FOURCC_SOUN:
      type = kAudio;
      break;
    case FOURCC_TEXT:
    case kSbtl:
    case FOURCC_SUBT:
      type = kText;
      break;
    case FOURCC_META:
      type = kMetadata;
      break;
    default:
      type = kInvalid;
      break;
  }
  return true;
}

bool MediaHeader::Parse(BoxReader* reader) {
  if (!ReadTimesAndTimescale(reader, &creation_time, &modification_time, &timescale, &duration,
                             true)) {
    return false;
  }
  if (timescale == 0) {
    // One damaged track must not make the movie unreadable; its times count
    // in whole seconds then, as other players read such tracks.
    MEDIA_LOG(WARNING, reader->media_log()) << "Track time scale of 0 read as 1";
    timescale = 1;
  }
  if (!reader->Read2(&language_code)) return false;
  language_code &= 0x7fff;
  return reader->SkipBytes(2);
}

std::string MediaHeader::language() const {
  const uint16_t c = language_code;
  if (c == 0x7fff || c < 0x400) return "und";
  const char letters[3] = {static_cast<char>(((c >> 10) & 0x1f) | 0x60),
                           static_cast<char>(((c >> 5) & 0x1f) | 0x60),
                           static_cast<char>((c & 0x1f) | 0x60)};
  for (char letter : letters) {
    if (letter < 'a' || letter > 'z') return "und";
  }
  return std::string(letters, 3);
}

bool MediaInformation::Parse(BoxReader* reader) {
  return reader->ScanChildren() && reader->ReadChild(&sample_table);
}

bool Media::Parse(BoxReader* reader) {
  if (!reader->ScanChildren() || !reader->ReadChild(&header) || !reader->ReadChild(&handler)) {
    return false;
  }
  information.sample_table.description.type = handler.type;
  return reader->ReadChild(&information);
}

bool Track::Parse(BoxReader* reader) {
  return reader->ScanChildren() && reader->ReadChild(&header) && reader->ReadChild(&media) &&
         reader->MaybeReadChild(&edit) && reader->MaybeReadChild(&spherical_metadata_v1);
}

bool MovieExtendsHeader::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  return reader->version() == 1 ? reader->Read8(&fragment_duration)
                                : reader->Read4Into8(&fragment_duration);
}

bool TrackExtends::Parse(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->Read4(&track_id) &&
         reader->Read4(&default_sample_description_index) &&
         reader->Read4(&default_sample_duration) && reader->Read4(&default_sample_size) &&
         reader->Read4(&default_sample_flags);
}

bool MovieExtends::Parse(BoxReader* reader) {
  header.fragment_duration = 0;
  return reader->ScanChildren() && reader->MaybeReadChild(&header) &&
         reader->MaybeReadChildren(&tracks) && !tracks.empty();
}

bool Movie::Parse(BoxReader* reader) {
  if (!reader->ScanChildren() || !reader->ReadChild(&header) ||
      !reader->MaybeReadChildren(&tracks) || tracks.empty()) {
    return false;
  }
  extends_ok = reader->MaybeReadChild(&extends);
  return reader->MaybeReadChildren(&pssh);
}

}  // namespace mp4
}  // namespace media
