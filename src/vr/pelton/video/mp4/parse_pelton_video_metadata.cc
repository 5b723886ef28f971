/*
 * Gathers what a video file's tracks say about it: frame layout, picture size, sorted presentation
 * times and camera motion. ParsePeltonVideoMetadata obtains the movie record, chooses tracks from
 * it and hands them to the helpers, which walk samples with cursors of their own and so share no
 * position. Problems inside a track are logged and leave the result partly filled; the result is
 * null only when FindMoovBox returns null. GetSampleRateFromTimestamps and MeshToMatlabCode stand
 * apart and work purely on their arguments.
 */
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/stringprintf.h"
#include "glog/logging.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/fourccs.h"
#include "media/formats/mp4/mp4_decoder_config.h"
#include "vr/pelton/video/mp4/camera_motion_buffer.h"
#include "vr/pelton/video/mp4/moov_finder.h"
#include "vr/pelton/video/mp4/mp4_track.h"
#include "vr/pelton/video/mp4/mp4_track_demuxer.h"
#include "vr/tessaly/media/spherical_metadata_v2.h"

namespace vr_pelton {
namespace {

using media::mp4::Track;

uint64_t FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  // Zero stands for a file that cannot be opened as well as for an empty one.
  if (!file.is_open()) return 0;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  // tellg returns -1 on failure, which would turn into a huge length if cast directly.
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

bool IsVideo(const Track& track) { return track.media.handler.type == media::mp4::kVideo; }

// The handler type alone is not enough, because metadata tracks can carry other kinds of data; the
// sample description must also list camm entries.
bool IsCameraMotion(const Track& track) {
  return track.media.handler.type == media::mp4::kMetadata &&
         !track.media.information.sample_table.description.camm_entries.empty();
}

const std::vector<media::mp4::VideoSampleEntry>& VideoEntries(const Track& track) {
  return track.media.information.sample_table.description.video_entries;
}

// Only logs, so an unsupported geometry does not stop the caller. Separate triangles use 3 indices
// each, while a strip forms one with every index after the second: 6 indices make 2 triangles or a
// strip of 4.
void ValidateMeshType(const tessaly::Mesh& mesh) {
  switch (mesh.geometry_type()) {
    case tessaly::Mesh::TRIANGLES:
      LOG(INFO) << "Mesh geometry type is TRIANGLE. There are " << mesh.indices_size() / 3
                << " triangles.";
      break;
    case tessaly::Mesh::TRIANGLE_STRIP:
      LOG(INFO) << "Mesh geometry type is TRIANGLE_STRIP. There are " << mesh.indices_size() - 2
                << " triangles.";
      break;
    default:
      LOG(ERROR) << "ERROR: unsupported geometry type: " << static_cast<int>(mesh.geometry_type());
  }
}

std::vector<int64_t> ExtractPTS(const std::string& name, const Track& track, uint64_t data_size) {
  std::vector<int64_t> pts;
  MP4Track cursor(track, data_size);
  pts.reserve(cursor.sample_count());
  // Starting at -1 lets a first key frame at time 0 pass the check below.
  int64_t last_sync = -1;
  for (bool end = cursor.end_of_stream(); !end; end = cursor.AdvanceToNextSample()) {
    const MP4Track::SampleInfo& info = cursor.GetCurrentSample();
    const int64_t t = info.presentation_timestamp.count();
    pts.push_back(t);
    if (info.is_sync) {
      // This has to run before the sort, while samples are still in decode order. Equal key frame
      // times are reported too, and last_sync moves on either way, so one bad step is not reported
      // again for the frames after it.
      if (t <= last_sync) {
        LOG(ERROR) << "ERROR: " << name << " - key frame pts decreases: " << last_sync << " -> "
                   << t;
      }
      last_sync = t;
    }
  }
  // Reordered frames decode in a different order than they are shown, and the callers rely on
  // ascending times: they compare neighbours and take back() as the latest.
  std::sort(pts.begin(), pts.end());
  return pts;
}

// Expects ascending times, as ExtractPTS returns them, since duplicates are found by comparing
// neighbours. The jump test covers the first pair alone and allows one full second: 0 -> 1000000
// passes, 0 -> 1000001 is logged.
void SanityCheckTrackPts(const std::string& name, const std::vector<int64_t>& pts) {
  if (pts.size() < 2) return;
  // Compared as a difference: a time near the int64 limit must not wrap.
  if (pts[1] > pts[0] && static_cast<uint64_t>(pts[1]) - static_cast<uint64_t>(pts[0]) > 1000000) {
    LOG(ERROR) << "ERROR: abnormal jump between first two " << name << " timestamps :" << pts[0]
               << " -> " << pts[1];
  }
  for (size_t i = 1; i < pts.size(); ++i) {
    if (pts[i] == pts[i - 1]) LOG(ERROR) << "ERROR: duplicate " << name << " pts: " << pts[i];
  }
}

// Works in two passes: it first maps the start of each top-level box to its type, then looks up
// the samples of all tracks in that map. Findings are only logged, and nothing is returned to the
// caller.
void ValidateSampleOffsets(const std::string& path, const media::mp4::Movie& movie,
                           const std::shared_ptr<media::MediaLog>& media_log) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    LOG(ERROR) << std::strerror(errno);
    return;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  const uint64_t file_size = end < 0 ? 0 : static_cast<uint64_t>(end);
  std::map<uint64_t, media::mp4::FourCC> boxes;
  for (uint64_t p = 0; p < file_size;) {
    uint8_t buf[32];
    // Near the end of the file fewer than 32 bytes may remain. Asking for just those keeps a small
    // last box from looking like a failed read.
    const uint64_t n = std::min<uint64_t>(sizeof(buf), file_size - p);
    file.clear();
    file.seekg(static_cast<std::streamoff>(p));
    file.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    media::mp4::FourCC type;
    uint64_t size = 0;
    bool err = false;
    if (file.gcount() != static_cast<std::streamsize>(n) ||
        !media::mp4::BoxReader::StartTopLevelBox(buf, static_cast<int>(n), media_log, &type, &size,
                                                 &err)) {
      LOG(ERROR) << "Error parsing top-level box at position " << p;
      break;
    }
    boxes.emplace(p, type);
    // A box that claims to run past the end is still recorded, but nothing can follow it.
    // Comparing with the remaining length also keeps p + size from overflowing.
    if (size > file_size - p) break;
    p += size;
  }
  if (boxes.empty()) {
    LOG(ERROR) << "No top-level boxes parsed.";
    return;
  }
  for (const Track& track : movie.tracks) {
    MP4Track cursor(track, file_size);
    bool check_codec = IsVideo(track);
    std::shared_ptr<media::mp4::BitstreamConverter> converter;
    if (check_codec) {
      if (VideoEntries(track).empty()) {
        LOG(ERROR) << "ERROR: video track missing visal sample entry";
        // Skips the whole track, so its samples get no mdat check either.
        continue;
      }
      converter = VideoEntries(track).front().frame_bitstream_converter;
      // Without a converter the samples are still checked for lying in an mdat box; only the codec
      // test is dropped.
      if (converter == nullptr) {
        LOG(WARNING) << "Video codec not supported by parser, unable to validate sample offsets";
        check_codec = false;
      }
    }
    uint64_t count = 0;
    // Counting in the loop header keeps the sample number right when the body leaves early through
    // continue.
    for (bool done = cursor.end_of_stream(); !done; done = cursor.AdvanceToNextSample(), ++count) {
      const MP4Track::SampleInfo& info = cursor.GetCurrentSample();
      // The box holding a position is the last one starting at or before it. With boxes at 0, 32
      // and 5000, position 40 finds 5000 and steps back to 32. A result of begin() means no box
      // starts early enough.
      auto box = boxes.upper_bound(info.position);
      if (box == boxes.begin() || std::prev(box)->second != media::mp4::FOURCC_MDAT) {
        LOG(ERROR) << "ERROR: sample # " << count
                   << " points to a location that is not contained in an mdat box.";
      }
      if (!check_codec) continue;
      std::vector<uint8_t> bytes(info.size);
      // A short read for an earlier sample leaves the stream in a failed state, in which seekg
      // does nothing; clearing it keeps one bad sample from failing all later ones.
      file.clear();
      file.seekg(static_cast<std::streamoff>(info.position));
      file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      std::vector<media::SubsampleEntry> subsamples;
      if (file.gcount() != static_cast<std::streamsize>(bytes.size()) ||
          !converter->ConvertFrame(&bytes, info.is_sync, &subsamples)) {
        LOG(ERROR) << "ERROR: sample # " << count
                   << " points to data which couldn't be interpreted as avcc h264 data";
      }
    }
  }
}

}  // namespace

// Returns null when the track has no usable spherical description. A layout that is merely
// unwelcome, such as a mono one, is logged and still returned.
std::unique_ptr<tessaly::SphericalFrameLayout> ParseSphericalMetadataFromTrack(
    const Track& track, std::shared_ptr<media::MediaLog> media_log) {
  (void)media_log;
  if (VideoEntries(track).empty()) {
    LOG(ERROR) << "Unable to parse sample description.";
    return nullptr;
  }
  const media::mp4::VideoSampleEntry& entry = VideoEntries(track).front();
  media::VideoDecoderConfig::SphericalMetadata metadata;
  // The outcome is kept rather than acted on at once, so that the st3d mode is still reported
  // before a failed parse returns null.
  const bool parsed = media::mp4::MP4DecoderConfig::ParseSphericalMetadata(entry, track, &metadata);
  if (parsed && metadata.type == media::VideoDecoderConfig::SphericalMetadata::NONE &&
      entry.stereoscopic3d.stereo_mode == 0) {
    // Ordinary flat footage: nothing is wrong with it.
    LOG(INFO) << "The video track carries no spherical metadata";
    return nullptr;
  }
  // Apart from the default case, which gives up, this switch only reports. The mode that goes into
  // the layout comes from metadata.stereo_mode further down.
  switch (entry.stereoscopic3d.stereo_mode) {
    case 0:
      LOG(ERROR) << "ERROR: st3d stereo mode should LEFT-RIGHT or TOP-BOTTOM, "
                 << "MONO passed in.";
      break;
    case 1:
      LOG(WARNING) << "st3d stereo mode is TOP-BOTTOM, LEFT-RIGHT is preferred";
      break;
    case 2:
      LOG(INFO) << "st3d stereo mode is LEFT-RIGHT";
      break;
    default:
      LOG(ERROR) << "ERROR: invalid st3d stereo mode, should be LEFT-RIGHT "
                 << "(or TOP-BOTTOM).";
      return nullptr;
  }
  if (!parsed) return nullptr;
  tessaly::StereoMode stereo_mode = tessaly::UNSPECIFIED_STEREO_MODE;
  if (metadata.type == media::VideoDecoderConfig::SphericalMetadata::V2_BOX) {
    // This field is numbered differently from the st3d mode above: left-right is 3 here and 2
    // there, top-bottom 2 here and 1 there. A 0 leaves the mode unspecified, which ends in the
    // null return below, as do the other metadata types.
    if (metadata.stereo_mode == 3) {
      stereo_mode = tessaly::LEFT_RIGHT;
    } else if (metadata.stereo_mode == 2) {
      stereo_mode = tessaly::TOP_BOTTOM;
    } else if (metadata.stereo_mode != 0) {
      stereo_mode = tessaly::MONO;
    }
  } else if (metadata.type == media::VideoDecoderConfig::SphericalMetadata::V1_XML) {
    LOG(ERROR) << "ERROR:spherical metadata v1 is unsupported.";
  } else if (metadata.type == media::VideoDecoderConfig::SphericalMetadata::NONE) {
    LOG(ERROR) << "ERROR: invalid spherical metadata type.";
  }
  if (stereo_mode == tessaly::UNSPECIFIED_STEREO_MODE) {
    LOG(ERROR) << "ERROR: failed to parse spherical metadata.";
    return nullptr;
  }
  auto layout = std::make_unique<tessaly::SphericalFrameLayout>();
  // A payload that fails to parse does not fail the call: the layout is replaced by a 2D one that
  // keeps the stereo mode, so a non-null result does not prove that the projection was read.
  if (!tessaly::ParseSphericalMetadataV2(stereo_mode, metadata.payload, layout.get())) {
    LOG(ERROR) << "ERROR: failed to parse v2 spherical metadata.";
    *layout = tessaly::SphericalFrameLayout::Create2D(stereo_mode);
  }
  if (layout->stereo_mode() == tessaly::TOP_BOTTOM) {
    LOG(WARNING) << "Preferred stereo mode is left-right.";
  } else if (layout->stereo_mode() != tessaly::LEFT_RIGHT) {
    LOG(ERROR) << "ERROR: unsupported stereo mode, should be left-right (preferred) or "
                  "top-bottom.";
  }
  if (layout->projection() == tessaly::EQUIRECTANGULAR) {
    const tessaly::SphericalFrameLayout::EquirectCrop& crop = layout->equirect_crop();
    if (crop.is_cropped()) {
      LOG(INFO) << StringPrintf(
          "Parsed cropped equirectangular spherical v2 metadata with bounds top=%f bottom=%f "
          "left=%f right=%f",
          crop.top, crop.bottom, crop.left, crop.right);
      for (double v : {crop.top, crop.bottom, crop.left, crop.right}) {
        // Written as a negated range so that NaN, which fails both comparisons, is reported as
        // well. 0.25 passes and 1.0 does not; one message covers all four bounds.
        if (!(v >= 0 && v < 1)) {
          LOG(ERROR) << "Projection bounds are invalid for equirect crop";
          break;
        }
      }
    } else {
      LOG(INFO) << "Parsed equirectangular spherical v2 metadata";
    }
  } else if (layout->projection() == tessaly::MESH) {
    for (const auto& [name, ref] : {std::make_pair("Left", &layout->mesh().left()),
                                    std::make_pair("Right", &layout->mesh().right())}) {
      // An eye without a mesh is passed over silently rather than reported.
      if (ref->empty()) continue;
      LOG(INFO) << name << " mesh has " << ref->mesh()->vertices_size() << " vertices";
      ValidateMeshType(*ref->mesh());
    }
  } else {
    LOG(ERROR) << "ERROR: projection type should be mesh or equirectangular, found: "
               << static_cast<int>(layout->projection()) << " instead.";
  }
  return layout;
}

// The result maps presentation time in microseconds to the three values of a sample. A null or
// empty track gives an empty map.
std::map<int64_t, std::array<double, 3>> ParseCameraMotionTrack(
    const std::unique_ptr<Track>& track, const std::string& path) {
  std::map<int64_t, std::array<double, 3>> motion;
  if (track == nullptr) {
    LOG(INFO) << "Couldn't find camera motion metadata track";
    return motion;
  }
  LOG(INFO) << "Parsing camera motion metadata track.";
  auto cursor = std::make_unique<MP4Track>(*track, FileSize(path));
  // Must come before the demuxer is built, because its constructor checks that the cursor is not
  // at its end.
  if (cursor->end_of_stream()) {
    LOG(ERROR) << "ERROR: camera motion metadata track is empty";
    return motion;
  }
  MP4TrackDemuxer<CameraMotionBuffer> demuxer(std::move(cursor), path);
  while (!demuxer.end_of_stream() || demuxer.queue_size() > 0) {
    std::unique_ptr<CameraMotionBuffer> buffer = demuxer.GetNextBuffer();
    // Null stands for one sample that could not be read or decoded, not for the end, so the loop
    // goes on to the next.
    if (buffer == nullptr) {
      LOG_FIRST_N(ERROR, 10) << "ERROR: failed to parse camera motion angle.";
      continue;
    }
    // The demuxer turns end_of_stream() on only in the call that returns the closing marker, with
    // its queue already empty. That buffer holds no sample, and continue lets the loop condition
    // finish.
    if (demuxer.end_of_stream() && demuxer.queue_size() == 0) continue;
    if (buffer->sample().type != 0) {
      LOG_FIRST_N(WARNING, 10) << "WARNING: unsupported camm type " << buffer->sample().type;
      continue;
    }
    // Samples with equal times collapse into one entry, the last one winning, so the map can be
    // smaller than the track. The caller's validity test depends on this.
    motion[buffer->presentation_timestamp().count()] = buffer->sample().values;
  }
  return motion;
}

std::unique_ptr<PeltonVideoMetadata> ParsePeltonVideoMetadata(const std::string& path) {
  return ParsePeltonVideoMetadata(path, ParsePeltonVideoMetadataOptions());
}

std::unique_ptr<PeltonVideoMetadata> ParsePeltonVideoMetadata(
    const std::string& path, const ParsePeltonVideoMetadataOptions& options) {
  auto media_log = std::make_shared<media::MediaLog>();
  std::unique_ptr<media::mp4::Movie> movie = FindMoovBox(path, media_log);
  if (movie == nullptr) return nullptr;
  if (options.validate_sample_offsets) ValidateSampleOffsets(path, *movie, media_log);
  // Samples past the end of the file cannot be read; they are not reported.
  const uint64_t data_size = FileSize(path);

  auto result = std::make_unique<PeltonVideoMetadata>();
  // The video track players show: the first one enabled in its track
  // header, else the first (the decoder makes the same choice).
  std::vector<const Track*> videos;
  // Two passes put enabled tracks first and keep file order within each group: if only the second
  // of three is enabled, the order is second, first, third. The pointers refer into movie->tracks,
  // so that vector must not change while they are in use.
  for (const Track& track : movie->tracks) {
    if (IsVideo(track) && (track.header.flags & 0x1) != 0) videos.push_back(&track);
  }
  for (const Track& track : movie->tracks) {
    if (IsVideo(track) && (track.header.flags & 0x1) == 0) videos.push_back(&track);
  }
  if (options.parse_spherical_metadata) {
    if (videos.empty()) {
      LOG(ERROR) << "Couldn't find video track";
    } else {
      result->spherical_layout = ParseSphericalMetadataFromTrack(*videos.front(), media_log);
    }
  }
  for (const Track* video : videos) {
    const Track& track = *video;
    // Later tracks are tried only while no times have been found. Width and height are set before
    // the times are read, so they may stem from a track that turned out to have no samples if no
    // later one replaces them.
    if (!result->video_pts.empty()) break;
    if (!VideoEntries(track).empty()) {
      result->width = VideoEntries(track).front().width;
      result->height = VideoEntries(track).front().height;
    }
    result->video_pts = ExtractPTS("video", track, data_size);
  }
  if (options.parse_camera_motion) {
    std::unique_ptr<Track> camm;
    auto it = std::find_if(movie->tracks.begin(), movie->tracks.end(), IsCameraMotion);
    // ParseCameraMotionTrack takes an owning pointer, while the movie keeps its own tracks, so it
    // is given a copy.
    if (it != movie->tracks.end()) camm = std::make_unique<Track>(*it);
    result->camera_motion = ParseCameraMotionTrack(camm, path);
    LOG(INFO) << "Extracting relevant presentation timestamps.";
    for (const Track& track : movie->tracks) {
      if (IsCameraMotion(track)) result->camm_pts = ExtractPTS("camm", track, data_size);
    }
    // For a single camera motion track, camm_pts has one time per sample, while the map lacks
    // samples that failed, had another type or repeated a time. If 2 of 100 samples share a time,
    // 99 != 100 and the track is called not valid.
    const bool valid =
        !result->camera_motion.empty() && result->camera_motion.size() == result->camm_pts.size();
    LOG(INFO) << "Video contains" << (valid ? " a " : " no ")
              << "valid camera motion metadata track";
    SanityCheckTrackPts("video", result->video_pts);
    SanityCheckTrackPts("camm", result->camm_pts);
    // back() on an empty vector is undefined, so both lists need at least one time.
    if (!result->video_pts.empty() && !result->camm_pts.empty()) {
      LOG(INFO) << "Last video sample timestamp is " << result->video_pts.back() << " (us)";
      LOG(INFO) << "Last camm sample timesamp is " << result->camm_pts.back() << " (us)";
      const double gap =
          (static_cast<double>(result->video_pts.back()) - static_cast<double>(result->camm_pts.back())) /
          1000000.0;
      // A quarter of a second is tolerated: video ending at 10.0 s with motion ending at 9.8 s
      // passes, with 9.7 s it is logged. Motion that outlasts the video gives a negative gap and
      // passes.
      if (gap > 0.25) {
        LOG(ERROR) << "ERROR: no motion data for the last " << gap << " second(s)";
      }
    }
  }
  return result;
}

// Averages the intervals within 10% of the median, so that a pause or dropped samples do not pull
// the rate down. Times 0, 100000, 200000, 900000, 1000000 have a median interval of 100000; the
// 700000 is left out, and 3 * 1000000 / 300000 gives 10 per second. Fewer than two times give 0.
double GetSampleRateFromTimestamps(const std::vector<int64_t>& timestamps) {
  if (timestamps.size() < 2) return 0.0;
  std::vector<int32_t> diffs;
  diffs.reserve(timestamps.size() - 1);
  for (size_t i = 1; i < timestamps.size(); ++i) {
    diffs.push_back(static_cast<int32_t>(timestamps[i] - timestamps[i - 1]));
  }
  std::vector<int32_t> sorted = diffs;
  // nth_element puts just the middle element in place, which is cheaper than a full sort. For an
  // even count this is the upper of the two middle values.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  int kept = 0;
  for (int32_t d : diffs) {
    if (d >= 0.9 * median && d <= 1.1 * median) {
      sum += d;
      ++kept;
    }
  }
  // Reached when all kept intervals are 0 or none was kept; returning here avoids dividing by
  // zero.
  if (sum == 0) return 0.0;
  return kept * 1000000.0 / sum;
}

std::string MeshToMatlabCode(const tessaly::Mesh& mesh) {
  std::string u, v, x, y, z, tri;
  for (const tessaly::Mesh::Vertex& vertex : mesh.vertices()) {
    StringAppendF(&u, "%f, ", vertex.texture_coordinate().u());
    StringAppendF(&v, "%f, ", vertex.texture_coordinate().v());
    StringAppendF(&x, "%f, ", vertex.position().x());
    StringAppendF(&y, "%f, ", vertex.position().y());
    StringAppendF(&z, "%f, ", vertex.position().z());
  }
  const int n = mesh.indices_size();
  if (mesh.geometry_type() == tessaly::Mesh::TRIANGLES) {
    if (n % 3 != 0) LOG(ERROR) << "Index size should be multiples of 3";
    // The bound i + 2 < n drops an incomplete last triple: 7 indices give two triangles, after the
    // error above.
    for (int i = 0; i + 2 < n; i += 3) {
      StringAppendF(&tri, "%d, %d, %d; ", mesh.indices(i), mesh.indices(i + 1),
                    mesh.indices(i + 2));
    }
  } else if (mesh.geometry_type() == tessaly::Mesh::TRIANGLE_STRIP) {
    for (int i = 0; i + 2 < n; ++i) {
      const int a = mesh.indices(i), b = mesh.indices(i + 1), c = mesh.indices(i + 2);
      // A repeated index makes a triangle without area, commonly used to join strips. Skipping it
      // leaves i untouched, so the odd and even turns of the following triangles stay right.
      if (a == b || b == c || a == c) continue;
      // Winding alternates along a strip, so odd triangles swap their first two corners to face
      // the same way as the even ones: 0, 1, 2, 3 becomes 0, 1, 2 and 2, 1, 3.
      if (i % 2 == 1) {
        StringAppendF(&tri, "%d, %d, %d; ", b, a, c);
      } else {
        StringAppendF(&tri, "%d, %d, %d; ", a, b, c);
      }
    }
  } else {
    LOG(INFO) << "Unhandled geometry type";
  }
  // Mesh indices start at 0 and MATLAB's at 1, which is why the script adds 1 to tri before
  // plotting. The u and v arrays are defined for the user, but trimesh does not take them.
  return "u = [" + u + "];\n" + "v = [" + v + "];\n" + "x = [" + x + "];\n" + "y = [" + y +
         "];\n" + "z = [" + z + "];\n" + "tri = [" + tri + "];\n" +
         "tri = tri + 1;\ntrimesh(tri, x, y, z);";
}

}  // namespace vr_pelton
