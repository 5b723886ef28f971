/*
 * Gathers matches as edges between observation ids and turns the connected components into tracks
 * in a single closing pass. An id doubles as the index into image_features_, which is how
 * BuildTracks gets from a component back to its observations. The hash map serves the lookup while
 * matches are added and is not read when tracks are built. Matches have to be added before
 * BuildTracks, since that is where the components are computed and extracted.
 */
#include "vision/sfm/estimation/track_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include "glog/logging.h"
#include "util/hash/jenkins_mix.h"
#include "vision/sfm/ids.h"

namespace vision {
namespace sfm {
namespace {

// Shifting the bits out gives the same byte order on every machine: 1.0f has the bits 0x3F800000
// and appends 00 00 80 3F.
void AppendLittleEndian(float value, std::string* bytes) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}


}  // namespace

size_t ImageFeatureHasher::operator()(const ImageFeature& feature) const {
  std::string bytes;
  bytes.reserve(12);
  AppendLittleEndian(feature.x, &bytes);
  AppendLittleEndian(feature.y, &bytes);
  AppendLittleEndian(feature.sigma, &bytes);
  uint64_t a = std::hash<std::string>()(feature.view_name);
  uint64_t b = 0xe08c1d668b756f82ULL;
  uint64_t c = std::hash<std::string>()(bytes);
  util_hash::JenkinsMix(a, b, c);
  return static_cast<size_t>(c);
}

// The size cap is handed over at construction, so a forbidden value such as 0 is fatal here and
// not at the first match.
TrackBuilder::TrackBuilder(const TrackBuilderOptions& options)
    : options_(options),
      connected_components_(new ConnectedComponents<uint64_t>(options.max_track_size)) {}

TrackBuilder::~TrackBuilder() = default;

void TrackBuilder::AddFeatureMatch(const ImageFeature& feature1, const ImageFeature& feature2) {
  // Two separate statements fix the order: if both observations are new, feature1 gets the lower
  // id, and the lower id wins when a track is repaired.
  const uint64_t id1 = AddImageFeatureIfNotPresent(feature1);
  const uint64_t id2 = AddImageFeatureIfNotPresent(feature2);
  connected_components_->AddEdge(id1, id2);
  // Counts calls, so repeated matches and matches refused by the size cap are included.
  ++num_feature_matches_;
}

uint64_t TrackBuilder::AddImageFeatureIfNotPresent(const ImageFeature& feature) {
  const auto found = image_feature_to_id_.find(feature);
  if (found != image_feature_to_id_.end()) return found->second;
  // The size before the push_back below is the index the feature will occupy: the third distinct
  // observation gets id 2. The vector must grow by one for every id handed out.
  const uint64_t id = image_features_.size();
  // A NaN coordinate never finds itself again, so such a feature gets a new
  // id on every appearance; only the vector, not the map, needs it then.
  image_feature_to_id_.emplace(feature, id);
  image_features_.push_back(feature);
  return id;
}

int TrackBuilder::BuildTracks(Model* model) {
  CHECK(model != nullptr);
  LOG(INFO) << "Build tracks from " << num_feature_matches_ << " matches.";
  connected_components_->Compute();
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> components;
  connected_components_->Extract(&components);

  // Members sorted by id (order of first appearance) and components by their
  // first member, so the tracks and the observation kept per view do not
  // depend on hash-table order.
  std::vector<std::vector<uint64_t>> ordered;
  ordered.reserve(components.size());
  for (const auto& component : components) {
    // A feature matched with itself has one id on both sides and yields no pair of observations to
    // track.
    if (component.second.size() == 1) continue;
    std::vector<uint64_t> members(component.second.begin(), component.second.end());
    std::sort(members.begin(), members.end());
    ordered.push_back(std::move(members));
  }
  // After the sort above, front() is the lowest id of its component. Components share no ids, so
  // two keys cannot tie.
  std::sort(ordered.begin(), ordered.end(),
            [](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
              return a.front() < b.front();
            });

  int num_added = 0;
  int num_inconsistent = 0;
  for (const std::vector<uint64_t>& members : ordered) {
    std::vector<ImageFeature> features;
    std::unordered_set<std::string> views;
    bool inconsistent = false;
    for (const uint64_t id : members) {
      const ImageFeature& feature = image_features_[id];
      // Ids ascend, so the first insert of a view name belongs to its lowest id. With a:1, b:2 and
      // a:7 as ids 0, 1 and 2, id 2 is skipped and a:1, b:2 remain. The scan goes on after a clash
      // so that later views still get in.
      if (!views.insert(feature.view_name).second) {
        inconsistent = true;
        continue;
      }
      features.push_back(feature);
    }
    if (inconsistent) {
      ++num_inconsistent;
      if (options_.discard_inconsistent_tracks) continue;
    }
    // A repaired component may be down to one observation; a track the model refuses is not
    // counted as added.
    if (model->AddTrack(features) != kInvalidTrackId) ++num_added;
  }
  LOG(INFO) << num_added << " tracks are successfully added, and " << num_inconsistent
            << " inconsistent tracks are "
            << (options_.discard_inconsistent_tracks ? "discarded." : "fixed.");
  return num_added;
}

}  // namespace sfm
}  // namespace vision
