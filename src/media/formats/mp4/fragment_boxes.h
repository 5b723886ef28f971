// Box records of fragmented MP4 streams: movie fragments (`moof` with its
// `mfhd`, `traf`, `tfhd`, `tfdt`, `trun`, `sdtp`), and the top-level boxes of
// segmented streams (`ftyp`, `sidx`, `prft`, `emsg`).
//
//   MovieFragment moof;
//   if (reader->type() == FOURCC_MOOF && moof.Parse(reader)) {
//     for (const TrackFragment& traf : moof.tracks) ...
//   }
//
// Only the fragmented-stream parser and its track run iterator read these.
// As for the movie box, every counted table is checked against the bytes left
// in its box before anything is allocated.
#ifndef MEDIA_FORMATS_MP4_FRAGMENT_BOXES_H_
#define MEDIA_FORMATS_MP4_FRAGMENT_BOXES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/protection_boxes.h"

namespace media {
namespace mp4 {

struct FileType : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_FTYP; }

  FourCC major_brand = FOURCC_NULL;
  uint32_t minor_version = 0;
};

struct MovieFragmentHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MFHD; }

  uint32_t sequence_number = 0;
};

struct TrackFragmentHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TFHD; }

  uint32_t track_id = 0;
  uint32_t sample_description_index = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = 0;
  bool has_default_sample_flags = false;
};

struct TrackFragmentDecodeTime : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TFDT; }

  uint64_t decode_time = 0;
};

struct TrackFragmentRun : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TRUN; }

  uint32_t sample_count = 0;
  uint32_t data_offset = 0;
  // Each list is empty when the run does not carry that field per sample.
  std::vector<uint32_t> sample_flags;
  std::vector<uint32_t> sample_sizes;
  std::vector<uint32_t> sample_durations;
  std::vector<int32_t> sample_composition_time_offsets;
};

enum SampleDependsOn : int32_t {
  kSampleDependsOnUnknown = 0,
  kSampleDependsOnOthers = 1,
  kSampleDependsOnNoOther = 2,
};

struct IndependentAndDisposableSamples : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SDTP; }

  // Unknown for an index past the end of the list.
  SampleDependsOn sample_depends_on(size_t i) const;

  std::vector<SampleDependsOn> sample_depends_on_;
};

struct TrackFragment : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_TRAF; }

  TrackFragmentHeader header;
  std::vector<TrackFragmentRun> runs;
  TrackFragmentDecodeTime decode_time;
  SampleAuxiliaryInformationOffset auxiliary_offset;
  SampleAuxiliaryInformationSize auxiliary_size;
  IndependentAndDisposableSamples sdtp;
  SampleGroupDescription sample_group_description;
  SampleToGroup sample_to_group;
  SampleEncryption sample_encryption;
};

struct MovieFragment : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MOOF; }

  MovieFragmentHeader header;
  std::vector<TrackFragment> tracks;
  std::vector<ProtectionSystemSpecificHeader> pssh;
};

struct SegmentIndexReference {
  bool reference_type = false;
  uint32_t referenced_size = 0;
  uint32_t subsegment_duration = 0;
  bool starts_with_sap = false;
  uint8_t sap_type = 0;
  uint32_t sap_delta_time = 0;
};

struct SegmentIndex : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SIDX; }

  uint32_t reference_id = 0;
  // Never 0 after a successful parse.
  uint32_t timescale = 0;
  uint64_t earliest_presentation_time = 0;
  uint64_t first_offset = 0;
  std::vector<SegmentIndexReference> references;
};

struct ProducerReferenceTime : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_PRFT; }

  uint32_t reference_track_id = 0;
  uint64_t ntp_timestamp = 0;
  uint64_t media_time = 0;
};

struct EventMessage : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_EMSG; }

  std::string scheme_id_uri;
  std::string value;
  uint32_t timescale = 0;
  uint32_t presentation_time_delta = 0;
  uint32_t event_duration = 0;
  uint32_t id = 0;
  std::vector<uint8_t> message_data;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_FRAGMENT_BOXES_H_
