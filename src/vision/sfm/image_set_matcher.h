// Prepares a multi-view reconstruction from a set of images: features are
// detected on a pool of threads while images are still being added, image
// pairs are matched on a second pool with the two-view match computation, and
// every accepted pair's matches are thinned. The result is one
// ModelBuilderMatchData message: view names, view metadata and two-view
// matches.
//
//   ImageSetMatcher matcher(options);
//   for (...) matcher.AddImage(name, jpeg_bytes);
//   std::unique_ptr<ModelBuilderMatchData> data = matcher.Match();
//
// A matcher serves one image set: one Match or MatchSpecifiedPairs call.
#ifndef VISION_SFM_IMAGE_SET_MATCHER_H_
#define VISION_SFM_IMAGE_SET_MATCHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/image/info.pb.h"
#include "image/wimage/wimage.h"
#include "thread/threadpool.h"
#include "vision/objectrec/proto/image_template.pb.h"
#include "vision/sfm/estimation/twoview_modeler.h"
#include "vision/sfm/features/match_quarrin_features.h"
#include "vision/sfm/model_builder_match_data.pb.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

struct ImageSetMatcherOptions {
  std::string detectors;
  int32_t max_detections_per_detector = 0;
  // Both at least 1.
  int32_t num_detection_threads = 0;
  int32_t num_matching_threads = 0;
  int32_t min_num_inliers = 0;
  // Select pairs by low-resolution image templates instead of taking all.
  bool match_low_res_features = false;
  // When above 0, only pairs of images at most this far apart in a closed
  // sequence are matched.
  int32_t temporal_window = 0;
  int32_t resample_grid_size = 0;
  int32_t max_matches_per_cell = 0;
  FeatureMatcherOptions feature_matcher_options;
  TwoViewModelerOptions twoview_modeler_options;
};

class ImageSetMatcher {
 public:
  explicit ImageSetMatcher(const ImageSetMatcherOptions& options);
  virtual ~ImageSetMatcher();
  ImageSetMatcher(const ImageSetMatcher&) = delete;
  ImageSetMatcher& operator=(const ImageSetMatcher&) = delete;

  // False, with an error logged and nothing recorded, for an empty name or
  // image, or a name already added.
  bool AddImage(const std::string& image_name, const std::string& image_bytes);
  // `metadata` must have an image size.
  bool AddImageWithMetadata(const std::string& image_name, const std::string& image_bytes,
                            const ViewMetadata& metadata);
  bool AddImageWithMetadata(const std::string& image_name, const WImageC<uint8_t, 3>& image,
                            const ViewMetadata& metadata);

  // Waits for every detection, matches the pairs the options choose and hands
  // over the output. At least one image must have been added.
  std::unique_ptr<ModelBuilderMatchData> Match();
  // As Match, with exactly these pairs of added images (a pair of one image
  // with itself is skipped, duplicates collapse).
  std::unique_ptr<ModelBuilderMatchData> MatchSpecifiedPairs(
      const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  void InitializeIfNotYet();
  bool AddImageWithOptionalMetadata(const std::string& image_name, const std::string& image_bytes,
                                    const ViewMetadata* metadata);
  void DetectFeatures(const std::string& image_name, const std::string& image_bytes,
                      quarrin::features::FeatureSet* feature_set,
                      vision_objectrec::ImageTemplate* image_template, ViewMetadata* metadata,
                      ViewMetadataProto* metadata_proto);
  std::vector<std::pair<int, int>> GetAllValidImagePairs() const;
  std::vector<std::pair<int, int>> MatchLowResFeatures() const;
  std::vector<std::pair<int, int>> ImageNamePairsToIndexPairs(
      const std::vector<std::pair<std::string, std::string>>& pairs) const;
  void MatchFeatures(const std::vector<std::pair<int, int>>& pairs);
  void MatchImagePair(int i, int j);

  const ImageSetMatcherOptions options_;
  std::unordered_map<std::string, ViewMetadata> view_metadata_;
  std::unordered_map<std::string, int32_t> image_index_;
  std::vector<std::unique_ptr<quarrin::features::FeatureSet>> feature_sets_;
  std::vector<std::unique_ptr<vision_objectrec::ImageTemplate>> image_templates_;
  std::vector<int32_t> pending_pairs_;
  absl::Mutex mutex_;
  std::unique_ptr<ThreadPool> feature_detection_threads_;
  std::unique_ptr<ModelBuilderMatchData> match_data_;
};

// The PPM encoding of a three-channel 8-bit image; empty for an image without
// pixels or when encoding fails.
std::string WImageToPPM(const WImageC<uint8_t, 3>& image);

// Image size, zero skew, unit aspect and a centred principal point, all known;
// the focal length stays unknown.
void ImageInfoToViewMetadata(const quarrin::image::ImageInfo& info, ViewMetadata* meta);
// No image information gives a focal length here: always NaN.
double GetFocalLengthInPixels(const quarrin::image::ImageInfo& info);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_IMAGE_SET_MATCHER_H_
