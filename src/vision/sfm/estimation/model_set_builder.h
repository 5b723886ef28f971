// Turns one model holding all views and tracks into a set of separately
// estimated models: views that cannot be reached from one start end up in
// another model. The kind follows `model_estimator_type`: the incremental
// builder peels estimated models off repeatedly, the sequential one does
// the same along the view-id sequence and trims each model to a contiguous
// run of whole rig captures, the pose-prior kind estimates once.
//
//   std::unique_ptr<ModelSetBuilder> builder = ModelSetBuilder::Create(options);
//   std::vector<std::unique_ptr<Model>> models =
//       builder->Build(std::move(model), std::move(view_graph));
#ifndef VISION_SFM_ESTIMATION_MODEL_SET_BUILDER_H_
#define VISION_SFM_ESTIMATION_MODEL_SET_BUILDER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/view_scheduler.h"
#include "vision/sfm/model.h"

namespace vision {
namespace sfm {

class ModelSetBuilder {
 public:
  virtual ~ModelSetBuilder() = default;

  // Consumes the model and the view graph; the input model itself may come
  // back as one of the results. Builders that need no graph accept null.
  virtual std::vector<std::unique_ptr<Model>> Build(std::unique_ptr<Model> model,
                                                    std::unique_ptr<ViewGraph> view_graph) = 0;

  // The builder for `options.model_estimator_type` (0, 1 or 3); any other
  // type is a programming error (fatal).
  static std::unique_ptr<ModelSetBuilder> Create(const ModelEstimatorOptions& options);
};

// Runs the incremental estimator again and again, each time taking what it
// estimated out of the model and the graph, until a run fails or fewer than
// two views remain. A run that estimates three views or fewer stays in the
// model for later runs (their result is kept too), unless it would only
// repeat itself (a start from pose priors after the first pass): then it is
// taken out like a larger one. Overlaps between results are resolved in
// favour of the larger model at the end.
class IncrementalModelSetBuilder : public ModelSetBuilder {
 public:
  explicit IncrementalModelSetBuilder(const ModelEstimatorOptions& options) : options_(options) {}
  // Null model or graph is fatal.
  std::vector<std::unique_ptr<Model>> Build(std::unique_ptr<Model> model,
                                            std::unique_ptr<ViewGraph> view_graph) override;

 private:
  const ModelEstimatorOptions options_;
};

// Runs the sequential estimator along the remaining views until fewer than
// two remain; a failed run drops the first rig capture. Each result keeps
// only its last run of views that were adjacent in the input and, for rigs,
// only whole captures. Results come in sequence order.
class SequentialModelSetBuilder : public ModelSetBuilder {
 public:
  // `sequential_camera_rig_size` must be positive (fatal otherwise).
  explicit SequentialModelSetBuilder(const ModelEstimatorOptions& options);
  // Null model is fatal; the graph is not used.
  std::vector<std::unique_ptr<Model>> Build(std::unique_ptr<Model> model,
                                            std::unique_ptr<ViewGraph> view_graph) override;

 private:
  const ModelEstimatorOptions options_;
};

// The sequential builder's trimming of one estimated model: only the last
// run of views whose input positions (`positions`: every input view id to
// its place in ascending id order, fatal for an id it lacks) follow one
// another is kept, and with `rig_size` >= 2 only whole captures (views
// sharing id / rig_size). Models of fewer than two views are left alone.
void TrimSequentialModel(const std::map<uint32_t, int>& positions, int rig_size, Model* model);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_MODEL_SET_BUILDER_H_
