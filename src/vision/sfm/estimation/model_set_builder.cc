/*
 * Splits one input model into several estimated ones by running an estimator, copying out what it
 * estimated and running it again on what remains. ModelSetBuilder::Create picks the builder from
 * the estimator type. The incremental builder has to keep the model and the view graph in step
 * between passes, because both carry estimated flags into the next run. The sequential builder
 * works on the model alone and passes each result through TrimSequentialModel, using positions
 * recorded before any view was removed. The pose prior kind makes a single run.
 */
#include "vision/sfm/estimation/model_set_builder.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "glog/logging.h"
#include "vision/sfm/estimation/incremental_model_estimator.h"
#include "vision/sfm/estimation/sequential_model_estimator.h"
#include "vision/sfm/model_utils.h"

namespace vision {
namespace sfm {
namespace {

// Gives callers a fixed ascending order, on which the sequence positions, the dropping of first
// captures and the final sorting rely.
std::vector<uint32_t> SortedViewIds(const Model& model) {
  const auto range = model.ViewIds();
  std::vector<uint32_t> ids(range->begin(), range->end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Sum of the 3D-point counts of the graph's edges: it falls exactly when an
// estimation run used up an initial pair.
int64_t InitialPairPoints(const ViewGraph& graph) {
  int64_t sum = 0;
  for (const auto& vertex : graph.Vertices()) {
    for (const auto& edge : vertex.second.edges) sum += edge.second.num_3d_points;
  }
  return sum;
}

// Estimates once with the estimator the options name.
class SingleModelBuilder : public ModelSetBuilder {
 public:
  explicit SingleModelBuilder(const ModelEstimatorOptions& options) : options_(options) {}

  std::vector<std::unique_ptr<Model>> Build(std::unique_ptr<Model> model,
                                            std::unique_ptr<ViewGraph> view_graph) override {
    std::vector<std::unique_ptr<Model>> result;
    std::unique_ptr<ModelEstimator> estimator = ModelEstimator::Create(options_);
    // The estimator only borrows the raw pointers, so the model can be moved into the result
    // afterwards. A failed run returns an empty list.
    if (estimator->Estimate(model.get(), view_graph.get()).success) {
      result.push_back(std::move(model));
    }
    return result;
  }

 private:
  const ModelEstimatorOptions options_;
};

}  // namespace

std::unique_ptr<ModelSetBuilder> ModelSetBuilder::Create(const ModelEstimatorOptions& options) {
  switch (options.model_estimator_type) {
    case kIncrementalModelEstimator:
      return std::make_unique<IncrementalModelSetBuilder>(options);
    case kPosePriorBasedModelEstimator:
      return std::make_unique<SingleModelBuilder>(options);
    case kSequentialModelEstimator:
      return std::make_unique<SequentialModelSetBuilder>(options);
    default:
      // LOG(FATAL) ends the process, so the return below is never reached.
      LOG(FATAL) << "Unknown model estimator specified: " << options.model_estimator_type;
      return nullptr;
  }
}

std::vector<std::unique_ptr<Model>> IncrementalModelSetBuilder::Build(
    std::unique_ptr<Model> model, std::unique_ptr<ViewGraph> view_graph) {
  CHECK(model != nullptr);
  CHECK(view_graph != nullptr);
  std::vector<std::unique_ptr<Model>> result;
  bool first_pass = true;
  while (model->NumViews() >= 2) {
    // Taken afresh on each pass, because vertices removed at the end of the previous pass may have
    // changed the sum too.
    const int64_t pair_points_before = InitialPairPoints(*view_graph);
    IncrementalModelEstimator estimator(options_);
    const ModelEstimatorSummary summary = estimator.Estimate(model.get(), view_graph.get());
    // Models from earlier passes are kept; they still go through the overlap step after the loop.
    if (!summary.success) break;
    LOG(INFO) << summary.ToString();

    // With every view estimated there is nothing left to split, so the input model itself becomes
    // the last result. The loop must end here because model is null after the move.
    if (static_cast<int>(summary.estimated_views.size()) == model->NumViews()) {
      RemoveUnestimatedTracks(model.get());
      result.push_back(std::move(model));
      break;
    }
    // Has to come before the branches below, which remove the estimated part or clear its flags.
    result.push_back(model->CreateSubModel(summary.estimated_views, summary.estimated_tracks));
    // A run that used up no initial pair started from pose priors (or, the
    // first time, from the input's estimated views). After the first pass
    // such a start would come back unchanged on every later pass, so a small
    // model made from it is taken out like a large one instead of looping.
    const bool used_no_pair = InitialPairPoints(*view_graph) == pair_points_before;
    // For example, 4 views are taken out on any pass, and 3 views on the first pass stay. On a
    // later pass 3 views stay if the run used up a pair and are taken out if it did not.
    if (summary.estimated_views.size() > 3 || (!first_pass && used_no_pair)) {
      RemoveEstimatedSubmodel(model.get());
      // The ids are collected first so that vertices can be removed without disturbing a walk over
      // the graph. The graph must lose the views the model just lost, or the next run would be
      // offered views that no longer exist.
      std::vector<uint32_t> vertex_ids;
      view_graph->GetVertexIds(&vertex_ids);
      for (const uint32_t id : vertex_ids) {
        if (view_graph->GetVertexValue(id)->is_estimated) view_graph->RemoveVertex(id);
      }
    } else {
      // Too small to peel off: the views stay for later runs to join.
      for (const uint32_t view_id : summary.estimated_views) {
        // The flags are cleared in both the model and the graph; otherwise the next run would
        // start with these views already counted as estimated.
        model->MutableView(view_id)->SetEstimated(false);
        ViewState* state = view_graph->MutableVertexValue(view_id);
        // A view may have no vertex in the graph, in which case there is no state to reset.
        if (state != nullptr) state->is_estimated = false;
      }
      for (const uint32_t track_id : summary.estimated_tracks) {
        model->MutableTrack(track_id)->SetEstimated(false);
      }
    }
    LOG(INFO) << model->NumViews() << " remaining views.";
    first_pass = false;
  }
  // Small models were stored while their views stayed available, so a later, larger model may hold
  // the same views.
  FindLargestNonOverlappingModels(&result);
  return result;
}

SequentialModelSetBuilder::SequentialModelSetBuilder(const ModelEstimatorOptions& options)
    : options_(options) {
  // A failed run drops this many views, so with zero nothing would be removed and the loop in
  // Build would never end.
  CHECK_GT(options_.sequential_camera_rig_size, 0);
}

std::vector<std::unique_ptr<Model>> SequentialModelSetBuilder::Build(
    std::unique_ptr<Model> model, std::unique_ptr<ViewGraph> /*view_graph*/) {
  CHECK(model != nullptr);
  std::vector<std::unique_ptr<Model>> result;
  if (model->NumViews() < 2) return result;

  const int rig_size = options_.sequential_camera_rig_size;
  // Positions come from the full input, before any removal, so gaps in the ids do not matter: ids
  // 2, 5, 9 get positions 0, 1, 2 and count as adjacent.
  std::map<uint32_t, int> position;
  {
    const std::vector<uint32_t> ids = SortedViewIds(*model);
    for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = static_cast<int>(i);
  }
  while (model->NumViews() >= 2) {
    SequentialModelEstimator estimator(options_);
    const ModelEstimatorSummary summary = estimator.Estimate(model.get(), nullptr);
    if (!summary.success) {
      // Drop the first capture and try again with the rest; never more
      // views than remain.
      const std::vector<uint32_t> ids = SortedViewIds(*model);
      // With a rig size of 3 and 2 views left, both are dropped and the loop ends.
      const size_t count = std::min(ids.size(), static_cast<size_t>(rig_size));
      for (size_t i = 0; i < count; ++i) CHECK(model->RemoveView(ids[i]));
      continue;
    }
    LOG(INFO) << summary.ToString();
    std::unique_ptr<Model> sub =
        model->CreateSubModel(summary.estimated_views, summary.estimated_tracks);
    // Runs before the trimming, so views trimmed from the submodel do not return to the input for
    // a later run.
    RemoveEstimatedSubmodel(model.get());

    TrimSequentialModel(position, rig_size, sub.get());
    // Trimming can leave one view or none. Dropping those models also guarantees that front() in
    // the sort below has an element to read.
    if (sub->NumViews() >= 2) result.push_back(std::move(sub));
  }

  // In sequence order: by each model's smallest view id.
  std::sort(result.begin(), result.end(),
            [](const std::unique_ptr<Model>& a, const std::unique_ptr<Model>& b) {
              return SortedViewIds(*a).front() < SortedViewIds(*b).front();
            });
  return result;
}

void TrimSequentialModel(const std::map<uint32_t, int>& positions, int rig_size, Model* model) {
  auto position_of = [&positions](uint32_t view_id) {
    const auto it = positions.find(view_id);
    CHECK(it != positions.end()) << "Map key not found: " << view_id;
    return it->second;
  };
  if (model->NumViews() >= 2) {
    const std::vector<uint32_t> view_ids = SortedViewIds(*model);
    LOG(INFO) << view_ids.size();
    // Walks back from the last view while positions stay adjacent. Positions 0, 1, 3, 4 stop at
    // index 2, so the first two views go and the last two stay. The index is unsigned, so the test
    // against zero must come before run_start - 1 is used.
    size_t run_start = view_ids.size() - 1;
    while (run_start > 0 &&
           position_of(view_ids[run_start - 1]) + 1 == position_of(view_ids[run_start])) {
      --run_start;
    }
    // view_ids is a separate copy, so removing views from the model does not affect this loop.
    for (size_t i = 0; i < run_start; ++i) {
      LOG(INFO) << "Remove noncontinuous view " << view_ids[i];
      CHECK(model->RemoveView(view_ids[i]));
    }
  }
  // The view count is read again because the step above may have left a single view, which is then
  // not checked for whole captures.
  if (rig_size >= 2 && model->NumViews() >= 2) {
    std::map<uint32_t, std::vector<uint32_t>> captures;
    for (const uint32_t view_id : SortedViewIds(*model)) {
      // Captures are grouped by id, not by position. With a rig size of 2, ids 3, 4, 5 give
      // capture 1 with view 3 and capture 2 with views 4 and 5, so view 3 is removed as partial.
      captures[view_id / static_cast<uint32_t>(rig_size)].push_back(view_id);
    }
    for (const auto& capture : captures) {
      if (static_cast<int>(capture.second.size()) == rig_size) continue;
      for (const uint32_t view_id : capture.second) {
        LOG(INFO) << "Remove partial rig view " << view_id;
        CHECK(model->RemoveView(view_id));
      }
    }
  }
}

}  // namespace sfm
}  // namespace vision
