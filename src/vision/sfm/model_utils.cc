/*
 * Computes whole-model statistics, prunes models and brings a view graph back in line with a
 * changed model. The error functions all draw on GetReprojectionErrors, and the percentile step
 * reorders the list it is given, so it works on a local one. The pruning functions first gather
 * ids, then remove, with RemoveViews also clearing out the tracks left too short;
 * FindLargestNonOverlappingModels uses the same path by marking shared views unestimated.
 * UpdateEdgesInViewGraph likewise defers its removals until its walk over the graph is done.
 */
#include "vision/sfm/model_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

std::vector<uint32_t> CopyIds(const ContainerAdaptorBase<const uint32_t>& ids) {
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

// Ten successive selections over shrinking tails instead of a full sort;
// `errors` is left reordered.
std::vector<double> GetErrorPercentiles(std::vector<double>* errors) {
  std::vector<double> result(10, 0.0);
  const int n = static_cast<int>(errors->size());
  // Without this the last rank would be 10 * -1 / 10 = -1.
  if (n == 0) return result;
  int previous = 0;
  for (int k = 1; k <= 10; ++k) {
    // Multiplying before dividing gives floor(k(n-1)/10): for n = 5 the ranks are 0, 0, 1, 1, 2,
    // 2, 2, 3, 3, 4. They never fall, and after each selection nothing before rank is larger than
    // the element there, so the next one may start at previous.
    const int rank = k * (n - 1) / 10;
    std::nth_element(errors->begin() + previous, errors->begin() + rank, errors->end());
    result[k - 1] = (*errors)[rank];
    previous = rank;
  }
  return result;
}

// Used as the less-than of min_element, which therefore returns the largest model. Equal counts
// give false both ways, as a strict ordering requires.
bool IsModelLarger(const std::unique_ptr<Model>& a, const std::unique_ptr<Model>& b) {
  if (a->NumViews() != b->NumViews()) return a->NumViews() > b->NumViews();
  return a->NumTracks() > b->NumTracks();
}

void RemoveViews(Model* model, const std::vector<uint32_t>& view_ids) {
  if (view_ids.empty()) return;
  // The ids must be present and distinct, as a second removal fails and the CHECK is then fatal.
  // CHECK evaluates its argument in every build, so the removal may stand inside it.
  for (const uint32_t view_id : view_ids) CHECK(model->RemoveView(view_id));
  std::vector<uint32_t> short_tracks;
  // Looks at the whole model, so a track that was short before the call goes too.
  for (const uint32_t track_id : CopyIds(*model->TrackIds())) {
    if (model->Track(track_id)->NumViews() < 2) short_tracks.push_back(track_id);
  }
  for (const uint32_t track_id : short_tracks) CHECK(model->RemoveTrack(track_id));
}

struct PairHash {
  size_t operator()(const std::pair<uint32_t, uint32_t>& pair) const {
    // Packs both ids into 64 bits, so distinct pairs give distinct inputs to the hash; (1, 2)
    // becomes 4294967298.
    return std::hash<uint64_t>()((uint64_t{pair.first} << 32) | pair.second);
  }
};

}  // namespace

std::vector<double> GetReprojectionErrors(const Model& model) {
  std::vector<double> errors;
  // Held by name here and below: before C++23, a range-for over the dereferenced temporary would
  // leave the loop reading a destroyed adaptor.
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> track_ids = model.TrackIds();
  for (const uint32_t track_id : *track_ids) {
    const Track* track = model.Track(track_id);
    if (!track->IsEstimated()) continue;
    const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> view_ids = track->ViewIds();
    for (const uint32_t view_id : *view_ids) {
      const View* view = model.View(view_id);
      if (view == nullptr || !view->IsEstimated()) continue;
      const ViewFeature* feature = view->GetFeature(track_id);
      if (feature == nullptr) continue;  // only in a model read inconsistent
      double pixel[2];
      view->Camera().Project(track->Point(), pixel);
      const double dx = static_cast<double>(feature->x) - pixel[0];
      const double dy = static_cast<double>(feature->y) - pixel[1];
      errors.push_back(std::sqrt(dx * dx + dy * dy));
    }
  }
  return errors;
}

double GetReprojectionErrorRMS(const Model& model) {
  double rms = 0;
  GetReprojectionErrorRMSAndPercentiles(model, &rms, nullptr);
  return rms;
}

std::vector<double> GetReprojectionErrorPercentiles(const Model& model) {
  std::vector<double> errors = GetReprojectionErrors(model);
  return GetErrorPercentiles(&errors);
}

void GetReprojectionErrorRMSAndPercentiles(const Model& model, double* rms,
                                           std::vector<double>* percentiles) {
  std::vector<double> errors = GetReprojectionErrors(model);
  if (rms != nullptr) {
    double sum = 0;
    for (const double error : errors) sum += error * error;
    *rms = errors.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(errors.size()));
  }
  if (percentiles != nullptr) *percentiles = GetErrorPercentiles(&errors);
}

int RemoveUnestimatedTracks(Model* model) {
  CHECK(model != nullptr);
  std::vector<uint32_t> unestimated;
  for (const uint32_t track_id : CopyIds(*model->TrackIds())) {
    if (!model->Track(track_id)->IsEstimated()) unestimated.push_back(track_id);
  }
  for (const uint32_t track_id : unestimated) model->RemoveTrack(track_id);
  return static_cast<int>(unestimated.size());
}

int RemoveUnestimatedViews(Model* model) {
  CHECK(model != nullptr);
  std::vector<uint32_t> unestimated;
  for (const uint32_t view_id : CopyIds(*model->ViewIds())) {
    if (!model->View(view_id)->IsEstimated()) unestimated.push_back(view_id);
  }
  RemoveViews(model, unestimated);
  return static_cast<int>(unestimated.size());
}

int RemoveEstimatedSubmodel(Model* model) {
  CHECK(model != nullptr);
  std::vector<uint32_t> estimated;
  for (const uint32_t view_id : CopyIds(*model->ViewIds())) {
    if (model->View(view_id)->IsEstimated()) estimated.push_back(view_id);
  }
  RemoveViews(model, estimated);
  for (const uint32_t track_id : CopyIds(*model->TrackIds())) {
    model->MutableTrack(track_id)->SetEstimated(false);
  }
  return static_cast<int>(estimated.size());
}

std::unique_ptr<Model> ExtractEstimatedSubmodel(const Model& model) {
  auto copy = std::make_unique<Model>(model);
  RemoveUnestimatedViews(copy.get());
  // A view may remain without features, since dropping its unestimated tracks does not drop the
  // view.
  RemoveUnestimatedTracks(copy.get());
  return copy;
}

void FindLargestNonOverlappingModels(std::vector<std::unique_ptr<Model>>* models) {
  CHECK(models != nullptr);
  if (models->size() < 2) return;
  const size_t starting_count = models->size();
  for (size_t j = 0; j < models->size(); ++j) {
    // Chosen anew in each round, because the cuts of earlier rounds can change which remaining
    // model is largest.
    const auto largest = std::min_element(models->begin() + j, models->end(), IsModelLarger);
    std::iter_swap(models->begin() + j, largest);
    const Model& kept = *(*models)[j];
    const std::vector<uint32_t> kept_ids = CopyIds(*kept.ViewIds());
    const std::unordered_set<uint32_t> kept_views(kept_ids.begin(), kept_ids.end());
    // Runs backwards so that an erase at i shifts just the models already handled; kept sits at j,
    // below every i, and stays in place.
    for (size_t i = models->size() - 1; i > j; --i) {
      Model* other = (*models)[i].get();
      std::vector<uint32_t> overlap;
      for (const uint32_t view_id : CopyIds(*other->ViewIds())) {
        if (kept_views.count(view_id) > 0) overlap.push_back(view_id);
      }
      if (overlap.empty()) continue;
      // True when fewer than two views would be left: with 2 shared, a model of 3 views is deleted
      // (3 < 4) and one of 4 is cut to 2.
      if (other->NumViews() < static_cast<int>(overlap.size()) + 2) {
        models->erase(models->begin() + i);
        continue;
      }
      for (const uint32_t view_id : overlap) other->MutableView(view_id)->SetEstimated(false);
      RemoveUnestimatedViews(other);
    }
  }
  if (models->size() < starting_count) {
    LOG(INFO) << starting_count - models->size() << " out of " << starting_count
              << " redundant models are discarded.";
  }
}

int UpdateEdgesInViewGraph(const Model& model,
                           UndirectedGraph<uint32_t, ViewState, TwoViewInfo>* view_graph) {
  CHECK(view_graph != nullptr);
  std::unordered_set<std::pair<uint32_t, uint32_t>, PairHash> edges_to_remove;
  for (const auto& vertex : view_graph->Vertices()) {
    const uint32_t view_id = vertex.first;
    const View* view = model.View(view_id);
    std::unordered_map<uint32_t, int> shared_tracks;
    for (const auto& edge : vertex.second.edges) {
      const uint32_t other_id = edge.first;
      if (view_id >= other_id) continue;  // each edge once, from its smaller end
      if (view == nullptr || model.View(other_id) == nullptr) {
        edges_to_remove.emplace(view_id, other_id);
      } else {
        shared_tracks.emplace(other_id, 0);
      }
    }
    if (view == nullptr || shared_tracks.empty()) continue;
    const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = view->Features();
    for (const ViewFeature& feature : *features) {
      const Track* track = model.Track(feature.track_id);
      if (track == nullptr) continue;
      const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> track_views = track->ViewIds();
      for (const uint32_t other_id : *track_views) {
        const auto count = shared_tracks.find(other_id);
        if (count != shared_tracks.end()) ++count->second;
      }
    }
    for (const auto& entry : shared_tracks) {
      const uint32_t other_id = entry.first;
      const int shared = entry.second;
      if (shared == 0) {
        edges_to_remove.emplace(view_id, other_id);
        continue;
      }
      const TwoViewInfo& info = vertex.second.edges.at(other_id);
      // Past this line num_3d_points exceeds shared, which is at least 1, so the division below
      // has a positive divisor.
      if (shared >= info.num_3d_points) continue;
      // Single precision, quotient first, as the counts were always scaled.
      const float scaled = static_cast<float>(shared) / static_cast<float>(info.num_3d_points) *
                           static_cast<float>(info.num_homography_matches);
      TwoViewInfo updated;
      updated.num_3d_points = shared;
      // Truncates toward zero: 2 of 3 points with 10 matches gives 6.67, stored as 6. A value
      // outside int32_t would make the cast undefined, so the old count is kept then.
      updated.num_homography_matches =
          std::fabs(scaled) < 2147483647.0f ? static_cast<int32_t>(scaled) : info.num_homography_matches;
      view_graph->AddEdge(view_id, other_id, updated);
    }
  }
  // Deferred to here, because removing an edge during the walk would alter the edge maps being
  // iterated.
  for (const auto& edge : edges_to_remove) view_graph->RemoveEdge(edge.first, edge.second);
  return static_cast<int>(edges_to_remove.size());
}

}  // namespace sfm
}  // namespace vision
