// Reads, without decoding a frame, what the editor needs to know about a
// video file: the spherical frame layout of the video track players show (from the
// version-2 spherical boxes), the frame size, the presentation times of the
// video samples, and the recorded camera motion with its times.
//
//   std::unique_ptr<PeltonVideoMetadata> m = ParsePeltonVideoMetadata(path);
//   if (m && m->spherical_layout) UseLayout(*m->spherical_layout);
//
// Findings other than a missing movie box are only logged; the result keeps
// what could be read. Calls share no state and may run on any thread.
#ifndef VR_PELTON_VIDEO_MP4_PARSE_PELTON_VIDEO_METADATA_H_
#define VR_PELTON_VIDEO_MP4_PARSE_PELTON_VIDEO_METADATA_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/base/media_log.h"
#include "media/formats/mp4/box_definitions.h"
#include "vr/tessaly/media/spherical_frame_layout.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace vr_pelton {

struct ParsePeltonVideoMetadataOptions {
  // Read the spherical frame layout of the video track players show
  // (the first enabled one, else the first).
  bool parse_spherical_metadata = true;
  // Read the camera-motion track and its times, and check the timestamps.
  bool parse_camera_motion = true;
  // Check that every sample lies in an `mdat` box and that video samples
  // hold readable H.264 data (diagnostic log lines only; reads every sample).
  bool validate_sample_offsets = false;
};

struct PeltonVideoMetadata {
  // Of the shown video track, or the first other one that has samples; 0
  // without one.
  int32_t width = 0;
  int32_t height = 0;
  // Presentation times of that track's samples, microseconds, ascending.
  std::vector<int64_t> video_pts;
  // Angle-axis rotations of the camera-motion track by presentation time.
  std::map<int64_t, std::array<double, 3>> camera_motion;
  // Presentation times of the camera-motion samples, ascending.
  std::vector<int64_t> camm_pts;
  // Absent when the first video track has no readable version-2 metadata.
  std::unique_ptr<tessaly::SphericalFrameLayout> spherical_layout;
};
// The same record under the name the editor layer and the video pipeline use.
using PeltonMetadata = PeltonVideoMetadata;

// None only when no usable movie box is found.
std::unique_ptr<PeltonVideoMetadata> ParsePeltonVideoMetadata(const std::string& path);
std::unique_ptr<PeltonVideoMetadata> ParsePeltonVideoMetadata(
    const std::string& path, const ParsePeltonVideoMetadataOptions& options);

// The layout of one track's version-2 metadata, or none (reason logged).
std::unique_ptr<tessaly::SphericalFrameLayout> ParseSphericalMetadataFromTrack(
    const media::mp4::Track& track, std::shared_ptr<media::MediaLog> media_log);

// Angle-axis samples (type 0) of the camera-motion track `track` (none: no
// such track) by presentation time. Samples that fail to read or decode,
// and samples of other types, are left out.
std::map<int64_t, std::array<double, 3>> ParseCameraMotionTrack(
    const std::unique_ptr<media::mp4::Track>& track, const std::string& path);

// Samples per second from microsecond timestamps: the mean of the intervals
// within 10% of the median interval. 0.0 for fewer than two timestamps.
double GetSampleRateFromTimestamps(const std::vector<int64_t>& timestamps);

// Plotting code (u, v, x, y, z lists and triangles) that draws `mesh`.
std::string MeshToMatlabCode(const tessaly::Mesh& mesh);

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_PARSE_PELTON_VIDEO_METADATA_H_
