// Tells where an MP4 or MOV file that was cut short stops, from its
// top-level boxes alone, so that the error of a damaged conversion names the
// cut instead of the demuxer's "Invalid data found when processing input".
//
//   std::ifstream in(path, std::ios::binary);
//   bool in_moov = false;
//   std::string cut = DescribeCutBoxes(&in, file_size, &in_moov);
#ifndef VR_PELTON_EDITOR_FFMPEG_CUT_FILE_H_
#define VR_PELTON_EDITOR_FFMPEG_CUT_FILE_H_

#include <cstdint>
#include <istream>
#include <string>

namespace vr_pelton {

// Reads the top-level box headers of the `file_size` bytes of `file`: "the
// file ends at byte N inside its 'mdat' box, which reaches byte M", with
// "and it has no 'moov' box" when none came before; or, cut between boxes,
// that the movie box is missing. Empty when the boxes are whole and a movie
// box is among them, or the bytes do not open as such a file does: the
// demuxer's own words must then do. `in_moov` tells whether the cut went
// through the movie box.
std::string DescribeCutBoxes(std::istream* file, int64_t file_size, bool* in_moov);

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_CUT_FILE_H_
