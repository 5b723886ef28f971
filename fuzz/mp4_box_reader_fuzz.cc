// Feeds arbitrary bytes to the MP4 box reader and every box record built on
// it: top-level header walks, whole top-level boxes, the movie box with the
// decoder configurations of its tracks, concatenated boxes (the
// spherical-video road), child scans and sequential child reads, the
// per-sample encryption entries, and the codec helpers (AAC, elementary stream
// descriptor, Annex B conversions, H.264 and H.265 NAL unit readers), and the
// version-2 spherical-video reader over the same bytes as `sv3d` content. Any
// crash, hang, sanitizer report or process exit (a FATAL media-log entry) is a
// bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "glog/logging.h"
#include "media/base/bit_reader.h"
#include "media/filters/h264_parser.h"
#include "media/filters/h265_parser.h"
#include "media/formats/mp4/aac.h"
#include "media/formats/mp4/avc.h"
#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/es_descriptor.h"
#include "media/formats/mp4/hevc.h"
#include "media/formats/mp4/mp4_decoder_config.h"
#include "vr/tessaly/media/spherical_metadata_v2.h"
#include "media/formats/mp4/protection_boxes.h"
#include "media/formats/mp4/spherical_boxes.h"

namespace {

using media::mp4::BoxReader;

// Reads `Record` out of a copy of the scanned `parent`, so every record sees
// every child.
template <typename Record>
void TryChild(const BoxReader& parent) {
  BoxReader copy(parent);
  Record record;
  copy.HasChild(&record);
  copy.MaybeReadChild(&record);
  std::vector<Record> all;
  BoxReader again(parent);
  again.MaybeReadChildren(&all);
}

void TryAllRecords(const BoxReader& scanned) {
  using namespace media::mp4;
  TryChild<Stereoscopic3d>(scanned);
  TryChild<SphericalVideoHeader>(scanned);
  TryChild<ProjectionHeader>(scanned);
  TryChild<EquirectangularProjection>(scanned);
  TryChild<MeshProjection>(scanned);
  TryChild<VidoraMeshProjection>(scanned);
  TryChild<Projection>(scanned);
  TryChild<SphericalVideo>(scanned);
  TryChild<SphericalMetadataV1>(scanned);
  TryChild<ProtectionSystemSpecificHeader>(scanned);
  TryChild<FullProtectionSystemSpecificHeader>(scanned);
  TryChild<OriginalFormat>(scanned);
  TryChild<SchemeType>(scanned);
  TryChild<SchemeInfo>(scanned);
  TryChild<TrackEncryption>(scanned);
  TryChild<ProtectionSchemeInfo>(scanned);
  TryChild<SampleAuxiliaryInformationOffset>(scanned);
  TryChild<SampleAuxiliaryInformationSize>(scanned);
  TryChild<SampleEncryption>(scanned);
  TryChild<AVCDecoderConfigurationRecord>(scanned);
  TryChild<HEVCDecoderConfigurationRecord>(scanned);
  TryChild<VPCodecConfigurationRecord>(scanned);
  TryChild<PixelAspectRatioBox>(scanned);
  TryChild<ElementaryStreamDescriptor>(scanned);
  TryChild<SoundInformationDecompressionParameters>(scanned);
  TryChild<CameraMotionMetadataSampleEntry>(scanned);
  TryChild<TimeToSample>(scanned);
  TryChild<SampleToChunk>(scanned);
  TryChild<ChunkOffset>(scanned);
  TryChild<SampleSize>(scanned);
  TryChild<SyncSample>(scanned);
  TryChild<CompositionTimeToSample>(scanned);
  TryChild<SampleGroupDescription>(scanned);
  TryChild<SampleToGroup>(scanned);
  TryChild<SampleTable>(scanned);
  TryChild<MovieHeader>(scanned);
  TryChild<TrackHeader>(scanned);
  TryChild<EditList>(scanned);
  TryChild<Edit>(scanned);
  TryChild<HandlerReference>(scanned);
  TryChild<MediaHeader>(scanned);
  TryChild<MediaInformation>(scanned);
  TryChild<Media>(scanned);
  TryChild<Track>(scanned);
  TryChild<MovieExtendsHeader>(scanned);
  TryChild<TrackExtends>(scanned);
  TryChild<MovieExtends>(scanned);
  TryChild<Movie>(scanned);
  // Sample entries are read by the track type their `stsd` is given.
  for (TrackType type : {kVideo, kAudio, kMetadata}) {
    BoxReader copy(scanned);
    SampleDescription description;
    description.type = type;
    copy.MaybeReadChild(&description);
  }
  // 64-bit offsets and compact sizes are read under their other box types.
  BoxReader copy(scanned);
  ChunkOffset co64;
  co64.is_64bit = true;
  copy.MaybeReadChild(&co64);
  SampleSize stz2;
  stz2.is_compact = true;
  copy.MaybeReadChild(&stz2);
}

// What a reader of the movie does with each track: decoder configurations,
// spherical metadata, the presentation offset and every sample size.
void TryMovie(const media::mp4::Movie& movie) {
  using namespace media::mp4;
  for (const Track& track : movie.tracks) {
    track.edit.list.ComputePtsOffset(movie.header.timescale, track.media.header.timescale);
    track.media.header.language();
    const SampleTable& table = track.media.information.sample_table;
    const uint32_t count = table.sample_size.count();
    uint64_t total = 0;
    for (uint32_t i = 0; i < count && i < 4096; ++i) total += table.sample_size.size_at(i);
    for (const VideoSampleEntry& entry : table.description.video_entries) {
      media::VideoDecoderConfig config;
      MP4DecoderConfig::ParseVideoDecoderConfig(entry, track, nullptr, &config);
      media::VideoDecoderConfig::SphericalMetadata spherical;
      if (MP4DecoderConfig::ParseSphericalMetadata(entry, track, &spherical) &&
          spherical.type == media::VideoDecoderConfig::SphericalMetadata::V2_BOX) {
        tessaly::SphericalFrameLayout layout;
        tessaly::ParseSphericalMetadataV2(tessaly::LEFT_RIGHT, spherical.payload, &layout);
      }
      if (entry.frame_bitstream_converter) {
        std::vector<uint8_t> frame(entry.extra_data);
        entry.frame_bitstream_converter->ConvertFrame(&frame, true, nullptr);
      }
    }
    for (const AudioSampleEntry& entry : table.description.audio_entries) {
      media::AudioDecoderConfig config;
      MP4DecoderConfig::ParseAudioDecoderConfig(entry, total & 1, nullptr, &config);
      std::vector<uint8_t> frame(entry.esds.aac.codec_specific_data());
      entry.esds.aac.ConvertEsdsToADTS(&frame);
    }
  }
}

// The codec helpers over the raw bytes. The first byte picks a length size
// and a subsample split, so protected ranges are exercised too.
void TryCodecHelpers(const uint8_t* data, int size) {
  using namespace media::mp4;
  if (size < 1) return;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const uint32_t clear = data[0] & 0x0F;
  std::vector<media::SubsampleEntry> subsamples;
  if (data[0] & 0x10) {
    subsamples.emplace_back(clear, static_cast<uint32_t>(bytes.size()));
  }

  media::mp4::AAC aac;
  aac.Parse(bytes, nullptr);
  ESDescriptor es;
  es.Parse(bytes);
  HEVCDecoderConfigurationRecord hvcc;
  if (hvcc.Parse(bytes.data(), static_cast<int>(bytes.size()))) {
    HEVCBitstreamConverter converter(std::make_unique<HEVCDecoderConfigurationRecord>(hvcc));
    std::vector<uint8_t> frame(bytes);
    std::vector<media::SubsampleEntry> s(subsamples);
    converter.ConvertFrame(&frame, true, &s);
  }
  AVCDecoderConfigurationRecord avcc;
  avcc.Parse(bytes.data(), static_cast<int>(bytes.size()));
  avcc.length_size = (data[0] >> 5) == 0 ? 1 : (data[0] >> 5) <= 2 ? 2 : 4;
  AVCBitstreamConverter converter(std::make_unique<AVCDecoderConfigurationRecord>(avcc));
  std::vector<uint8_t> frame(bytes);
  std::vector<media::SubsampleEntry> s(subsamples);
  converter.ConvertFrame(&frame, true, &s);

  AVC::IsValidAnnexB(bytes, subsamples);
  std::vector<uint8_t> annex_b(bytes);
  std::vector<media::SubsampleEntry> s2(subsamples);
  AVC::InsertParamSetsAnnexB(avcc, &annex_b, &s2);

  media::H264Parser h264;
  h264.SetEncryptedStream(bytes.data(), static_cast<int64_t>(bytes.size()), subsamples);
  media::H264NALU nalu;
  for (int i = 0; i < 4096 && h264.AdvanceToNextNALU(&nalu) != media::H264Parser::kEOStream; ++i) {
  }
  media::H265Parser h265;
  h265.SetEncryptedStream(bytes.data(), static_cast<int64_t>(bytes.size()), subsamples);
  media::H265NALU hnalu;
  for (int i = 0; i < 4096 && h265.AdvanceToNextNALU(&hnalu) != media::H265Parser::kEOStream; ++i) {
  }
  media::H264BitReader bits;
  if (bits.Initialize(bytes.data(), bytes.size())) {
    int value;
    while (bits.ReadBits(data[0] % 31 + 1, &value) && bits.HasMoreRBSPData()) {
    }
  }
}

void TryEncryptionEntries(const uint8_t* data, int size) {
  if (size < 1) return;
  const uint8_t iv_size = (data[0] & 1) ? 16 : 8;
  const bool subsamples = (data[0] & 2) != 0;
  media::mp4::BufferReader reader(data + 1, size - 1);
  for (int i = 0; i < 64; ++i) {
    media::mp4::SampleEncryptionEntry entry;
    if (!entry.Parse(&reader, iv_size, subsamples)) break;
    uint64_t total;
    entry.GetTotalSizeOfSubsamples(&total);
  }
}

void TryBitReader(const uint8_t* data, int size) {
  media::BitReader reader(data, size);
  // The first bytes choose field widths, the rest is read.
  for (int i = 0; i < size && i < 32; ++i) {
    const int width = data[i] % 66 - 1;  // -1 to 64
    uint64_t value;
    if (data[i] & 0x80) {
      if (!reader.SkipBits(width * 5)) break;
    } else if (!reader.ReadBits(width, &value)) {
      break;
    }
  }
}

}  // namespace

// The spherical reader logs refusals through glog; keep the runs quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const int n = static_cast<int>(size);
  auto log = std::make_shared<media::MediaLog>();

  // Top-level walk on headers alone, then whole boxes.
  uint64_t offset = 0;
  for (int guard = 0; offset < size && guard < 1024; ++guard) {
    const int available = static_cast<int>(size - offset);
    media::mp4::FourCC type;
    uint64_t box_size;
    bool err;
    if (!BoxReader::StartTopLevelBox(data + offset, available, log, &type, &box_size, &err)) break;
    std::unique_ptr<BoxReader> box(BoxReader::ReadTopLevelBox(data + offset, available, log, &err));
    if (box) {
      BoxReader sequential(*box);
      struct AnyBox : media::mp4::GenericBoxContents {
        AnyBox() : GenericBoxContents(media::mp4::FOURCC_FREE) {}
      };
      std::vector<AnyBox> any;
      sequential.ReadAllChildrenInternal(&any, false);
      BoxReader checked(*box);
      checked.ReadAllChildrenInternal(&any, true);
      if (type == media::mp4::FOURCC_MOOV) {
        BoxReader moov_reader(*box);
        media::mp4::Movie movie;
        if (movie.Parse(&moov_reader)) TryMovie(movie);
      }
      if (box->ScanChildren()) TryAllRecords(*box);
      if (BoxReader* again = BoxReader::ReadTopLevelBox(data + offset, available, log, &err)) {
        again->ScanChildren(true);
        delete again;
      }
    }
    offset += box_size;
  }

  // The spherical-video road: a body of concatenated boxes.
  std::unique_ptr<BoxReader> concatenated(BoxReader::ReadConcatentatedBoxes(data, n));
  {
    media::mp4::SphericalVideo sv3d;
    BoxReader copy(*concatenated);
    sv3d.Parse(&copy);
  }
  if (concatenated->ScanChildren()) TryAllRecords(*concatenated);
  {
    tessaly::SphericalFrameLayout layout;
    tessaly::ParseSphericalMetadataV2(tessaly::MONO, std::vector<uint8_t>(data, data + size),
                                      &layout);
  }

  TryEncryptionEntries(data, n);
  TryCodecHelpers(data, n);
  TryBitReader(data, n);
  return 0;
}
