// Turns pairwise feature matches into multi-view tracks. Every distinct
// observation (view name, position, scale) gets a dense id in order of first
// appearance; matched ids are joined in a size-capped union-find, and each
// component of two or more observations becomes one track of a model. A
// component holding two observations of one view is inconsistent: it is
// dropped, or repaired by keeping the first observation per view (lowest id).
//
//   TrackBuilderOptions options;
//   options.max_track_size = 100;
//   TrackBuilder builder(options);
//   builder.AddFeatureMatch({"left", 10, 20, 1.5f}, {"right", 14, 20, 1.5f});
//   int added = builder.BuildTracks(&model);
//
// One thread per builder. The tracks come out in a fixed order (by the
// lowest observation id of each component), whatever the hash tables do.
#ifndef VISION_SFM_ESTIMATION_TRACK_BUILDER_H_
#define VISION_SFM_ESTIMATION_TRACK_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vision/sfm/estimation/connected_components.h"
#include "vision/sfm/image_feature.h"
#include "vision/sfm/model.h"

namespace vision {
namespace sfm {

// Equality of observations: same view name and bitwise-float-equal x, y and
// sigma under float comparison (a NaN coordinate never equals itself).
struct ImageFeatureEqual {
  bool operator()(const ImageFeature& a, const ImageFeature& b) const {
    return a.view_name == b.view_name && a.x == b.x && a.y == b.y && a.sigma == b.sigma;
  }
};

// Jenkins' 64-bit mix of the view name's hash and the hash of the raw
// little-endian bytes of x, y and sigma.
struct ImageFeatureHasher {
  size_t operator()(const ImageFeature& feature) const;
};

struct TrackBuilderOptions {
  // Most observations one track may gather; -1 is unlimited. 0 and values
  // below -1 are programming errors (fatal).
  int max_track_size = -1;
  // True drops a component that sees one view twice; false keeps one
  // observation per view.
  bool discard_inconsistent_tracks = false;
};

class TrackBuilder {
 public:
  explicit TrackBuilder(const TrackBuilderOptions& options);
  ~TrackBuilder();

  // Registers both observations and joins them unless the size cap forbids.
  void AddFeatureMatch(const ImageFeature& feature1, const ImageFeature& feature2);

  // Adds one track per component of at least two observations and returns
  // how many the model accepted. A null model is fatal. Call once: a second
  // call adds the same tracks again.
  int BuildTracks(Model* model);

  int num_feature_matches() const { return num_feature_matches_; }
  int num_image_features() const { return static_cast<int>(image_features_.size()); }

 private:
  uint64_t AddImageFeatureIfNotPresent(const ImageFeature& feature);

  TrackBuilderOptions options_;
  std::vector<ImageFeature> image_features_;
  std::unordered_map<ImageFeature, uint64_t, ImageFeatureHasher, ImageFeatureEqual>
      image_feature_to_id_;
  std::unique_ptr<ConnectedComponents<uint64_t>> connected_components_;
  int num_feature_matches_ = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_TRACK_BUILDER_H_
