// Carries what a re-encode leaves behind from a source video into the video
// re-encoded from it, in one rewrite of the output's movie box after the
// encode:
// - Its camera-motion ("camm") tracks. ffmpeg's muxers cannot write them, so
//   the source's track box is copied with its sample tables, its sample bytes
//   are appended to the output in a media-data box of their own, and the
//   copied chunk offsets point at them. The track's times stay valid because
//   the conversion keeps the source's time line; only its movie-timescale
//   fields (track and edit durations) are rescaled to the output's.
// - The boxes of a copied audio track's sample entry that ffmpeg's muxers do
//   not write, byte for byte: the ambisonic description of spatial audio
//   ("SA3D") above all, and whatever a camera put there beside it.
// - The flags of a copied timecode track's sample entry (drop frame, 24-hour
//   wrap, negative times, counter), which ffmpeg's .mov muxer writes as 0 for
//   a timecode track it copies.
//
//   util::StatusOr<CarriedOver> carried =
//       CarryOverFromSource("in.mp4", "out.mp4", /*camera_motion_tracks=*/true);
//
// A track that cannot be carried over faithfully (samples outside the
// source file, references to other tracks, data in another file, boxes the
// box reader refuses, an output without media data) is left out with a
// WARNING: a broken track is never written. So is
// a sample entry whose track cannot be matched with the source's. A source
// cut short inside the tags at the end of its movie box, after every track,
// gives its tracks as a whole file does (the conversion read them whole).
#ifndef VR_PELTON_VIDEO_MP4_CAMERA_MOTION_TRACK_COPY_H_
#define VR_PELTON_VIDEO_MP4_CAMERA_MOTION_TRACK_COPY_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"
#include "atoms/modify_moov.h"
#include "util/task/statusor.h"

namespace vr_pelton {

// What was carried over.
struct CarriedOver {
  // Camera-motion tracks added to the output.
  int camera_motion_tracks = 0;
  // Sample entries of the output given back what the source's held.
  int sample_entries = 0;
};

// Carries the source's boxes over into the output; the camera-motion tracks
// only when `camera_motion_tracks` is set. The output is left alone when
// nothing is to be carried. Errors are failures to read or rewrite the
// output (the editor's FILE_* codes); the output is then left byte for byte
// as it was before the call. With `how` kCompact (for the engine's own
// unfinished output only) the output's movie box is rewritten where it lies
// and no free space is left behind, but nothing is synced: a crash leaves
// the output unusable (see ModifyMoovCompactly).
util::StatusOr<CarriedOver> CarryOverFromSource(
    const std::string& source_path, const std::string& output_path, bool camera_motion_tracks,
    dioptra::InPlaceRewrite how = dioptra::InPlaceRewrite::kCrashSafe);

// Whether a box of this type only describes a movie (tags, an encoder's
// name, padding): a movie box cut inside such a child, when that child runs
// to the movie box's end after its tracks, has lost no track. The one list
// of the boxes a cut file may lose and still be read whole.
bool IsDescriptiveMovieBox(const std::string& type);

// CarryOverFromSource with the camera-motion tracks; the number of them
// copied (0 when the source has none or none could be carried).
util::StatusOr<int> CopyCameraMotionTracks(const std::string& source_path,
                                           const std::string& output_path);

}  // namespace vr_pelton

namespace dioptra {

// A box written from bytes held in memory: its payload (everything after the
// header) is `payload`. Lets a caller put a box it built itself into a tree.
class BytesAtom : public Atom {
 public:
  BytesAtom(const std::string& type, std::string payload);
  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  uint64_t GetDataSizeWithoutChildren() const override { return payload_.size(); }

 private:
  std::string payload_;
};

}  // namespace dioptra

#endif  // VR_PELTON_VIDEO_MP4_CAMERA_MOTION_TRACK_COPY_H_
