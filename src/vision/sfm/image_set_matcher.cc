/*
 * Turns added images into one message of view names, metadata and two-view matches. Each accepted
 * image takes the next index in several parallel lists, and a task on the detection pool fills its
 * feature set and metadata. The matching calls first destroy that pool, which is the wait for
 * detection, then choose index pairs and match them on a second pool, where results are thinned
 * and appended under `mutex_`. Adding takes no lock, so it belongs to one thread and must come
 * before the single matching call.
 */
#include "vision/sfm/image_set_matcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "glog/logging.h"
#include "image/base/rawimage.h"
#include "image/codec/ppm.h"
#include "image/quarrin/features/local_affine.h"
#include "vision/sfm/estimation/compute_twoview_match.h"
#include "vision/sfm/features/quarrin_feature_detector.h"
#include "vision/sfm/features/resample_feature_matches.h"
#include "vision/sfm/serialization.h"

namespace vision {
namespace sfm {

ImageSetMatcher::ImageSetMatcher(const ImageSetMatcherOptions& options)
    : options_(options), match_data_(std::make_unique<ModelBuilderMatchData>()) {
  CHECK(options_.num_detection_threads > 0);
  CHECK(options_.num_matching_threads > 0);
}

ImageSetMatcher::~ImageSetMatcher() = default;

void ImageSetMatcher::InitializeIfNotYet() {
  if (feature_detection_threads_ != nullptr) return;
  feature_detection_threads_ = std::make_unique<ThreadPool>(options_.num_detection_threads);
  feature_detection_threads_->StartWorkers();
}

bool ImageSetMatcher::AddImage(const std::string& image_name, const std::string& image_bytes) {
  return AddImageWithOptionalMetadata(image_name, image_bytes, nullptr);
}

bool ImageSetMatcher::AddImageWithMetadata(const std::string& image_name,
                                           const std::string& image_bytes,
                                           const ViewMetadata& metadata) {
  return AddImageWithOptionalMetadata(image_name, image_bytes, &metadata);
}

bool ImageSetMatcher::AddImageWithMetadata(const std::string& image_name,
                                           const WImageC<uint8_t, 3>& image,
                                           const ViewMetadata& metadata) {
  const std::string ppm = WImageToPPM(image);
  if (ppm.empty()) {
    LOG(ERROR) << "Failed to encode PPM for " << image_name;
    return false;
  }
  return AddImageWithOptionalMetadata(image_name, ppm, &metadata);
}

bool ImageSetMatcher::AddImageWithOptionalMetadata(const std::string& image_name,
                                                   const std::string& image_bytes,
                                                   const ViewMetadata* metadata) {
  InitializeIfNotYet();
  if (image_name.empty() || image_bytes.empty()) {
    LOG(ERROR) << "Empty image " << (!image_name.empty() ? "data." : "name.");
    return false;
  }
  // Names must be unique because a pair's metadata is later found by the name stored in the
  // feature set.
  if (view_metadata_.count(image_name) != 0) {
    LOG(ERROR) << image_name << " was already added.";
    return false;
  }

  // From here on the image is recorded: names, metadata messages, feature sets, templates and pair
  // counts grow together, so one index fits them all. The index is read before the push: the third
  // image gets 2.
  match_data_->add_view_names(image_name);
  ViewMetadataProto* metadata_proto = match_data_->add_view_metadatas();
  image_index_[image_name] = static_cast<int32_t>(feature_sets_.size());
  feature_sets_.push_back(std::make_unique<quarrin::features::FeatureSet>());
  pending_pairs_.push_back(0);
  LOG(INFO) << "Image " << feature_sets_.size() << ": " << image_name;

  ViewMetadata& stored = view_metadata_[image_name];
  if (metadata != nullptr) {
    CHECK(metadata->image_size_x != kInvalidImageSizeX);
    stored = *metadata;
  } else {
    stored = ViewMetadata();
    stored.image_size_x = kInvalidImageSizeX;
  }

  if (options_.match_low_res_features) {
    auto image_template = std::make_unique<vision_objectrec::ImageTemplate>();
    image_template->set_image_id(static_cast<int64_t>(feature_sets_.size()));
    image_templates_.push_back(std::move(image_template));
  } else {
    image_templates_.push_back(nullptr);
  }

  // These pointers outlive later adds: growing the vectors moves only the unique_ptrs, rehashing
  // the map keeps its elements in place, and the repeated message field holds its elements by
  // pointer.
  quarrin::features::FeatureSet* feature_set = feature_sets_.back().get();
  vision_objectrec::ImageTemplate* image_template = image_templates_.back().get();
  ViewMetadata* stored_metadata = &stored;
  // Name and bytes are captured by copy because the task may run after the caller's strings are
  // gone.
  feature_detection_threads_->Schedule(
      [this, image_name, image_bytes, feature_set, image_template, stored_metadata,
       metadata_proto] {
        DetectFeatures(image_name, image_bytes, feature_set, image_template, stored_metadata,
                       metadata_proto);
      });
  // True means the detection was queued; its failure is only logged later.
  return true;
}

void ImageSetMatcher::DetectFeatures(const std::string& image_name,
                                     const std::string& image_bytes,
                                     quarrin::features::FeatureSet* feature_set,
                                     vision_objectrec::ImageTemplate* image_template,
                                     ViewMetadata* metadata, ViewMetadataProto* metadata_proto) {
  // Runs on a pool thread. A detector serves one thread at a time, so each task builds its own.
  features::QuarrinFeatureDetector::Options detector_options;
  detector_options.detectors = options_.detectors;
  detector_options.max_detections_per_detector = options_.max_detections_per_detector;
  features::QuarrinFeatureDetector detector(detector_options);
  if (!detector.Detect(image_name, image_bytes, feature_set)) {
    LOG(ERROR) << image_name << ": unable to detect highres features.";
    // The metadata message stays in the output with its fields unset, which keeps later views at
    // their index.
    return;
  }
  LOG(INFO) << image_name << ": " << quarrin::features::NumDetections(*feature_set)
            << " features";
  if (image_template != nullptr) {
    LOG(ERROR) << image_name << ": unable to detect lowres features.";
    return;
  }

  ViewMetadata exif_meta;
  ImageInfoToViewMetadata(feature_set->image_info(), &exif_meta);
  // Without given metadata the values derived from the decoded image are used whole. Given
  // metadata is kept, but its size must equal the decoded one or the process ends.
  if (metadata->image_size_x == kInvalidImageSizeX) {
    *metadata = exif_meta;
  } else {
    CHECK(metadata->image_size_x == exif_meta.image_size_x);
    CHECK(metadata->image_size_y == exif_meta.image_size_y);
  }
  LOG(INFO) << image_name << ": size = " << metadata->image_size_x << "x"
            << metadata->image_size_y << ", f = " << metadata->focal_length.mean[0];
  ViewMetadataToProto(*metadata, metadata_proto);
}

// Reads the sets without a lock, so detection must have finished. With four images of which only
// image 1 has no detections, the result is (0, 2), (0, 3), (2, 3).
std::vector<std::pair<int, int>> ImageSetMatcher::GetAllValidImagePairs() const {
  std::vector<std::pair<int, int>> pairs;
  const int n = static_cast<int>(feature_sets_.size());
  for (int i = 0; i < n; ++i) {
    if (feature_sets_[i]->detections_size() == 0) continue;
    for (int j = i + 1; j < n; ++j) {
      if (feature_sets_[j]->detections_size() > 0) pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

std::vector<std::pair<int, int>> ImageSetMatcher::MatchLowResFeatures() const {
  std::vector<vision_objectrec::ImageTemplate> templates;
  for (const auto& image_template : image_templates_) {
    if (image_template != nullptr && image_template->subset_size() > 0) {
      templates.push_back(*image_template);
    }
  }
  // No low-resolution matcher exists: no pair is selected.
  return ImageNamePairsToIndexPairs({});
}

std::vector<std::pair<int, int>> ImageSetMatcher::ImageNamePairsToIndexPairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  // Ordering each pair and storing it in a set folds (a, b) and (b, a) into one and sorts the
  // result, with the lower index first. An unknown name ends the process.
  std::set<std::pair<int, int>> unique;
  for (const auto& pair : pairs) {
    auto first = image_index_.find(pair.first);
    CHECK(first != image_index_.end()) << "Map key not found: " << pair.first;
    auto second = image_index_.find(pair.second);
    CHECK(second != image_index_.end()) << "Map key not found: " << pair.second;
    if (first->second == second->second) continue;
    unique.emplace(std::min(first->second, second->second),
                   std::max(first->second, second->second));
  }
  return std::vector<std::pair<int, int>>(unique.begin(), unique.end());
}

std::unique_ptr<ModelBuilderMatchData> ImageSetMatcher::Match() {
  CHECK(feature_detection_threads_ != nullptr);
  // Destroying the pool waits for the queued detections; what follows reads their results without
  // a lock.
  feature_detection_threads_.reset();

  std::vector<std::pair<int, int>> pairs =
      options_.match_low_res_features ? MatchLowResFeatures() : GetAllValidImagePairs();
  image_templates_.clear();

  const int w = options_.temporal_window;
  if (w > 0) {
    LOG(INFO) << "# pairs for highres matching (before temporal filtering) = " << pairs.size();
    const int n = static_cast<int>(feature_sets_.size());
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [w, n](const std::pair<int, int>& p) {
                                 // The sequence is treated as a ring: with n = 10 and w = 2, (0,
                                 // 2) stays since d = 2, (0, 8) stays since 8 + 2 >= 10, and (0,
                                 // 5) goes. The difference is positive because pairs hold the
                                 // lower index first.
                                 const int d = p.second - p.first;
                                 return !(d <= w || d + w >= n);
                               }),
                pairs.end());
  }
  MatchFeatures(pairs);
  // The move leaves `match_data_` null, so nothing can be added or matched afterwards.
  return std::move(match_data_);
}

std::unique_ptr<ModelBuilderMatchData> ImageSetMatcher::MatchSpecifiedPairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  CHECK(feature_detection_threads_ != nullptr);
  feature_detection_threads_.reset();
  image_templates_.clear();
  LOG(INFO) << "Using a custom list of " << pairs.size() << " pairs";
  // The listed pairs are taken as they are: neither the temporal window nor the check for empty
  // feature sets applies.
  MatchFeatures(ImageNamePairsToIndexPairs(pairs));
  return std::move(match_data_);
}

void ImageSetMatcher::MatchFeatures(const std::vector<std::pair<int, int>>& pairs) {
  LOG(INFO) << "# pairs for highres matching = " << pairs.size();
  if (pairs.empty()) return;
  // The counts are completed before any task starts, because workers decrement them; pairs (0, 1)
  // and (0, 2) give image 0 a count of 2 and the others 1.
  std::fill(pending_pairs_.begin(), pending_pairs_.end(), 0);
  for (const auto& pair : pairs) {
    ++pending_pairs_[pair.first];
    ++pending_pairs_[pair.second];
  }
  // The pool is local, so it is destroyed, and its tasks finished, before the caller moves the
  // output away.
  ThreadPool pool(options_.num_matching_threads);
  pool.StartWorkers();
  for (const auto& pair : pairs) {
    pool.Schedule([this, pair] { MatchImagePair(pair.first, pair.second); });
  }
}

// Runs on several threads at once. The sets are read without the lock, which holds because a set
// is replaced only when its count reaches 0, and this pair is still counted in it.
void ImageSetMatcher::MatchImagePair(int i, int j) {
  const quarrin::features::FeatureSet& set1 = *feature_sets_[i];
  const quarrin::features::FeatureSet& set2 = *feature_sets_[j];
  // An image whose detection failed has no name to find its metadata by: its
  // pairs are skipped rather than ending the process.
  auto meta1 = view_metadata_.find(set1.docid());
  auto meta2 = view_metadata_.find(set2.docid());
  if (!set1.has_docid() || !set2.has_docid() || meta1 == view_metadata_.end() ||
      meta2 == view_metadata_.end()) {
    LOG(ERROR) << "Skipping the pair of images " << i << " and " << j
               << ": features of one of them were not detected";
    return;
  }
  std::unique_ptr<TwoViewMatchProto> match =
      ComputeTwoViewMatch(options_.min_num_inliers, options_.feature_matcher_options,
                          options_.twoview_modeler_options, meta1->second, meta2->second, set1,
                          set2);
  if (match == nullptr) return;
  ResampleFeatureMatches(options_.resample_grid_size, options_.max_matches_per_cell,
                         meta1->second, meta2->second, match.get());

  // Matching and thinning are done by now, so threads wait only for the shared state. Entries land
  // in the order in which pairs finish, not in pair order.
  absl::MutexLock lock(&mutex_);
  *match_data_->add_twoview_matches() = *match;
  // A set is released once every pair of its image has been matched.
  if (--pending_pairs_[i] == 0) feature_sets_[i].reset(new quarrin::features::FeatureSet());
  if (--pending_pairs_[j] == 0) feature_sets_[j].reset(new quarrin::features::FeatureSet());
}

std::string WImageToPPM(const WImageC<uint8_t, 3>& image) {
  if (image.Width() < 1 || image.Height() < 1) return std::string();
  image_base::RawImage raw;
  if (!raw.Resize(image.Width(), image.Height(), image_base::SimpleImage::COLORSPACE_RGB)) {
    return std::string();
  }
  // Rows are copied one at a time into a packed layout: in a 5-pixel-wide image row 2 starts at
  // byte 2 * 5 * 3 = 30. The cast comes first so that the product is not computed in int.
  for (int r = 0; r < image.Height(); ++r) {
    std::memcpy(raw.mutable_pixels() + static_cast<size_t>(r) * image.Width() * 3, image.Row(r),
                static_cast<size_t>(image.Width()) * 3);
  }
  image_codec::PpmEncoder encoder;
  std::string out;
  if (!encoder.EncodeImage(&raw, &out)) return std::string();
  return out;
}

void ImageInfoToViewMetadata(const quarrin::image::ImageInfo& info, ViewMetadata* meta) {
  CHECK(meta != nullptr);
  *meta = ViewMetadata();
  const int width = info.image_size().width();
  const int height = info.image_size().height();
  meta->image_size_x = width;
  meta->image_size_y = height;
  meta->skew.is_known = true;
  meta->skew.mean[0] = 0;
  meta->pixel_aspect_ratio.is_known = true;
  meta->pixel_aspect_ratio.mean[0] = 1;
  meta->principal_point.is_known = true;
  // Dividing by 2.0 keeps the half pixel of an odd size: a width of 641 gives 320.5.
  meta->principal_point.mean[0] = width / 2.0;
  meta->principal_point.mean[1] = height / 2.0;
}

// Test the result with isnan; NaN compares unequal to every value, itself included.
double GetFocalLengthInPixels(const quarrin::image::ImageInfo& /*info*/) {
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace sfm
}  // namespace vision
