// A process-wide cache of what the editor knows about a video file: the
// decoder's view of its video stream, the metadata parsed from its movie box
// and its version-1 spherical metadata. Probing a file opens it with ffmpeg
// and parses its boxes; video-information requests, usage events and
// processors ask here instead.
//
//   util::StatusOr<std::shared_ptr<const VideoMetadata>> m =
//       VideoMetadataProvider::GetInstance()->Request(path);
//
// An entry is valid while the path names the same file (device and inode)
// with the size and the modification time (to the nanosecond) it had when it
// was probed; a rewritten file, or another one renamed over the path, is
// probed again. The most recently requested files are kept. Safe from any thread;
// probing runs outside the lock.
#ifndef VR_PELTON_EDITOR_VIDEO_METADATA_PROVIDER_H_
#define VR_PELTON_EDITOR_VIDEO_METADATA_PROVIDER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "atoms/atom_st3d.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"

namespace vr_pelton {
namespace lathe {

// One version of one file on disk, by what stat says of the file a path
// names: the file itself (device, inode) and its content (size, modification
// time to the nanosecond). Another file renamed over the path (an export
// replacing an earlier one) differs even with the same size and time. All -1
// when the path cannot be examined.
struct FileVersion {
  int64_t device = -1;
  int64_t inode = -1;
  int64_t size = -1;
  int64_t mtime_sec = -1;
  int64_t mtime_nsec = -1;

  static FileVersion Of(const std::string& path);
  bool operator==(const FileVersion& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
  }
  bool operator!=(const FileVersion& o) const { return !(*this == o); }
};

// Immutable once published.
struct VideoMetadata {
  // The decoder's, as players show the picture (AsDisplayed): width and
  // height swapped when the display matrix turns it by 90 or 270 degrees.
  VideoInfo video_info;
  // Null when the movie box could not be parsed. Its width and height are
  // swapped like video_info's.
  std::unique_ptr<PeltonMetadata> video_metadata;
  bool has_spherical_v1 = false;
  dioptra::StereoMode spherical_v1_stereo_mode = dioptra::kMono;
  // Degrees that the version-1 crop covers; 360 x 180 without a crop, 0
  // without version-1 metadata.
  double spherical_v1_fov_x = 0;
  double spherical_v1_fov_y = 0;
};

class VideoMetadataProvider {
 public:
  struct Options {
    int32_t cache_size = 10;
  };

  // Created on first use with 10 entries; never destroyed.
  static VideoMetadataProvider* GetInstance();

  // `cache_size` must be positive (fatal check).
  explicit VideoMetadataProvider(const Options& options);
  VideoMetadataProvider(const VideoMetadataProvider&) = delete;
  VideoMetadataProvider& operator=(const VideoMetadataProvider&) = delete;

  // The cached or freshly probed facts of the file. The decoder's error for a
  // file it cannot open; FAILED_PRECONDITION "Unable to extract video
  // information from file" for one without a video stream. Failures are not
  // cached.
  util::StatusOr<std::shared_ptr<const VideoMetadata>> Request(const std::string& path);

  // Whether a valid entry for the file exists.
  bool IsCached(const std::string& path);

 private:
  struct CacheResult {
    std::string path;
    FileVersion version;
    std::shared_ptr<const VideoMetadata> metadata;
  };

  std::list<CacheResult>::iterator FindResult(const std::string& path, const FileVersion& version)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  static util::StatusOr<std::shared_ptr<const VideoMetadata>> Probe(const std::string& path);

  const Options options_;
  absl::Mutex mutex_;
  // Least recently used first.
  std::list<CacheResult> cache_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_VIDEO_METADATA_PROVIDER_H_
