// Finds and parses the movie box (`moov`) of an MP4 or MOV file, reading
// only the 32-byte headers of the top-level boxes before it, so a
// multi-gigabyte `mdat` costs one seek.
//
//   std::unique_ptr<media::mp4::Movie> moov = FindMoovBox(path, std::make_shared<media::MediaLog>());
//   if (moov == nullptr) ...  // the reason is logged at ERROR
#ifndef VR_PELTON_VIDEO_MP4_MOOV_FINDER_H_
#define VR_PELTON_VIDEO_MP4_MOOV_FINDER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "media/base/media_log.h"
#include "media/formats/mp4/box_definitions.h"
#include "util/task/status.h"

namespace vr_pelton {

// A movie box that runs past the end of the file is parsed with the missing
// bytes as zeros, but only when at most this many are missing.
constexpr uint64_t kMaxMissingMoovBytes = 1 << 16;

// None when the file does not open, has no parsable top-level box list up to
// a `moov`, or its `moov` is 2^31 bytes or more, truncated beyond the cap
// above, or fails to parse.
std::unique_ptr<media::mp4::Movie> FindMoovBox(const std::string& path,
                                               const std::shared_ptr<media::MediaLog>& media_log);

// Looks through the movie box for what keeps a reader from the first video
// track's frame size and samples: a box of the movie's structure (tracks
// down to their sample entries) with a size of 0, a movie or media time
// scale of 0, a missing or empty sample table, a missing sample-size table,
// sample or time counts that the table or the file cannot hold, an H.264
// configuration whose parameter sets run past its box. FILE_FORMAT_ERROR naming the box and the
// file for the first such fault; OK when none of these is found (and for a
// file that does not open or has no movie box: other checks report those).
util::Status CheckVideoTrackTables(const std::string& path);

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_MOOV_FINDER_H_
