#include "vr/pelton/editor/video_metadata_provider.h"

#include <sys/stat.h>

#include <utility>

#include "absl/types/optional.h"
#include "glog/logging.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/stitch/field_of_view.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "vr/pelton/video/mp4/spherical_inject.h"

namespace vr_pelton {
namespace lathe {

VideoMetadataProvider* VideoMetadataProvider::GetInstance() {
  // Never destroyed: pool threads may still ask while the process ends.
  static VideoMetadataProvider* const instance = new VideoMetadataProvider(Options());
  return instance;
}

VideoMetadataProvider::VideoMetadataProvider(const Options& options) : options_(options) {
  CHECK(options_.cache_size > 0) << "options_.cache_size > 0";
}

FileVersion FileVersion::Of(const std::string& path) {
  FileVersion version;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return version;
  // The inode tells a file renamed over the path from the one it replaced,
  // even when size and time agree (a copy that kept the time). Whole seconds
  // are not enough either: a file rewritten within the same second (an
  // export overwritten by the next one) must be taken as new.
  version.device = static_cast<int64_t>(st.st_dev);
  version.inode = static_cast<int64_t>(st.st_ino);
  version.size = static_cast<int64_t>(st.st_size);
  version.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  version.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return version;
}

std::list<VideoMetadataProvider::CacheResult>::iterator VideoMetadataProvider::FindResult(
    const std::string& path, const FileVersion& version) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->path == path && it->version == version) return it;
  }
  return cache_.end();
}

bool VideoMetadataProvider::IsCached(const std::string& path) {
  const FileVersion version = FileVersion::Of(path);
  absl::MutexLock lock(&mutex_);
  return FindResult(path, version) != cache_.end();
}

util::StatusOr<std::shared_ptr<const VideoMetadata>> VideoMetadataProvider::Probe(
    const std::string& path) {
  auto metadata = std::make_shared<VideoMetadata>();
  bool quarter_turn = false;
  {
    FfmpegDecoder::Options decoder_options;
    decoder_options.input_filename = path;
    decoder_options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
    decoder_options.decoded_only = false;
    FfmpegDecoder decoder(decoder_options);
    util::Status status = decoder.Init();
    if (!status.ok()) return status;
    if (!decoder.HasVideoInfo()) {
      LOG(ERROR) << "Unable to extract video information from: " << path;
      return util::FailedPreconditionError("Unable to extract video information from file: " +
                                           path);
    }
    // The picture players show: one turned by a quarter turn is as wide as
    // it is stored high. The reprojection works on that picture, and its
    // sizes (the optimal output's included) follow from it.
    const VideoInfo& decoded = decoder.GetVideoInfo();
    util::StatusOr<int> turn = DisplayTurnDegrees(decoded);
    quarter_turn = turn.ok() && (*turn == 90 || *turn == 270);
    metadata->video_info = AsDisplayed(decoded);
  }

  ParsePeltonVideoMetadataOptions parse_options;
  parse_options.parse_spherical_metadata = true;
  parse_options.parse_camera_motion = true;
  parse_options.validate_sample_offsets = false;
  metadata->video_metadata = ParsePeltonVideoMetadata(path, parse_options);
  if (quarter_turn && metadata->video_metadata != nullptr) {
    std::swap(metadata->video_metadata->width, metadata->video_metadata->height);
  }

  absl::optional<PanoCrop> crop;
  dioptra::StereoMode stereo_mode = dioptra::kMono;
  if (ParseSphericalMetadataV1FromFile(path, &crop, &stereo_mode).ok()) {
    metadata->has_spherical_v1 = true;
    metadata->spherical_v1_stereo_mode = stereo_mode;
    if (crop.has_value()) {
      const FieldOfView fov = FieldOfView::FromPanoCrop(*crop);
      metadata->spherical_v1_fov_x = fov.right - fov.left;
      metadata->spherical_v1_fov_y = fov.top - fov.bottom;
    } else {
      metadata->spherical_v1_fov_x = 360;
      metadata->spherical_v1_fov_y = 180;
    }
  }
  return std::shared_ptr<const VideoMetadata>(std::move(metadata));
}

util::StatusOr<std::shared_ptr<const VideoMetadata>> VideoMetadataProvider::Request(
    const std::string& path) {
  {
    const FileVersion version = FileVersion::Of(path);
    absl::MutexLock lock(&mutex_);
    auto it = FindResult(path, version);
    if (it != cache_.end()) {
      cache_.splice(cache_.end(), cache_, it);
      return cache_.back().metadata;
    }
  }
  // Examined before probing: a file that changes while it is probed is
  // stored under its older version and so probed again next time.
  const FileVersion version = FileVersion::Of(path);
  util::StatusOr<std::shared_ptr<const VideoMetadata>> probed = Probe(path);
  if (!probed.ok()) return probed.status();
  absl::MutexLock lock(&mutex_);
  cache_.push_back(CacheResult{path, version, *probed});
  while (static_cast<int64_t>(cache_.size()) > options_.cache_size) cache_.pop_front();
  return *probed;
}

}  // namespace lathe
}  // namespace vr_pelton
