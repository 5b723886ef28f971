// Tells where an MP4 or MOV file that was cut short stops, from its
// top-level boxes (and, for a cut movie box, the boxes inside it), so that
// the error of a damaged conversion names the cut instead of the demuxer's
// "Invalid data found when processing input", and so that a movie box that
// lost only its trailing user data is not taken for lost tracks.
//
//   std::ifstream in(path, std::ios::binary);
//   CutBoxes cut = DescribeCutBoxes(&in, file_size);
//   if (cut.in_moov && !cut.tracks_whole) ...  // some track's tables are lost
#ifndef VR_PELTON_EDITOR_FFMPEG_CUT_FILE_H_
#define VR_PELTON_EDITOR_FFMPEG_CUT_FILE_H_

#include <cstdint>
#include <istream>
#include <string>

namespace vr_pelton {

struct CutBoxes {
  // "the file ends at byte N inside its 'mdat' box, which reaches byte M",
  // with ", and it has no 'moov' box" when none came before ("which reaches
  // beyond the end of the file" when the box's size is past any file
  // offset); or, cut between boxes, that the movie box is missing. Empty
  // when the boxes are whole and a movie box is among them, or the bytes do
  // not open as such a file does: the demuxer's own words must then do.
  std::string description;
  // The cut goes through the movie box.
  bool in_moov = false;
  // The cut goes through the movie box only inside a user-data, metadata or
  // free-space box that runs to the movie box's end, after at least one
  // whole track: every track's tables, and so every sample's place, are
  // whole; only descriptive tags are lost.
  bool tracks_whole = false;
};

// Reads the box headers of the `file_size` bytes of `file`.
CutBoxes DescribeCutBoxes(std::istream* file, int64_t file_size);

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_CUT_FILE_H_
