// Carries the camera-motion ("camm") tracks of a source video into a video
// re-encoded from it. ffmpeg's muxers cannot write these tracks, so after an
// encode the source's track box is copied with its sample tables, its sample
// bytes are appended to the output in a media-data box of their own, and the
// copied chunk offsets point at them; the movie box is then rewritten in
// place. The track's times stay valid because the conversion keeps the
// source's time line; only its movie-timescale fields (track and edit
// durations) are rescaled to the output's movie timescale.
//
//   util::StatusOr<int> copied = CopyCameraMotionTracks("in.mp4", "out.mp4");
//
// A track that cannot be carried over faithfully (samples outside the
// source file, references to other tracks, data in another file, boxes the
// box reader refuses, a layout of the output that would move the appended
// bytes) is left out with a WARNING: a broken track is never written.
#ifndef VR_PELTON_VIDEO_MP4_CAMERA_MOTION_TRACK_COPY_H_
#define VR_PELTON_VIDEO_MP4_CAMERA_MOTION_TRACK_COPY_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"
#include "util/task/statusor.h"

namespace vr_pelton {

// The number of camera-motion tracks copied (0 when the source has none or
// none could be carried). Errors are failures to read or rewrite the output
// (the editor's FILE_* codes); the output is then left a valid file.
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
