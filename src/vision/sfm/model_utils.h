// Whole-model helpers: reprojection-error statistics, pruning of unestimated
// or estimated parts, reduction of a set of models to models that share no
// view, and upkeep of the view graph after a model changed.
//
//   double rms;
//   std::vector<double> deciles;
//   GetReprojectionErrorRMSAndPercentiles(model, &rms, &deciles);
//
// Null model or list pointers are programming errors (fatal).
#ifndef VISION_SFM_MODEL_UTILS_H_
#define VISION_SFM_MODEL_UTILS_H_

#include <memory>
#include <vector>

#include "vision/sfm/model.h"
#include "vision/sfm/two_view_info.h"
#include "vision/sfm/undirected_graph.h"
#include "vision/sfm/view_state.h"

namespace vision {
namespace sfm {

// The pixel distance of every observation of an estimated track in an
// estimated view (points behind the camera count too).
std::vector<double> GetReprojectionErrors(const Model& model);
// 0 without observations.
double GetReprojectionErrorRMS(const Model& model);
// Ten values: the errors of rank floor(k·(n−1)/10), k = 1..10, in ascending
// order (the tenth is the largest); ten zeros without observations.
std::vector<double> GetReprojectionErrorPercentiles(const Model& model);
// Either output may be null.
void GetReprojectionErrorRMSAndPercentiles(const Model& model, double* rms,
                                           std::vector<double>* percentiles);

// Each returns how many tracks or views it removed. Removing views also
// removes the tracks left with fewer than two views.
int RemoveUnestimatedTracks(Model* model);
int RemoveUnestimatedViews(Model* model);
// Removes the estimated views and marks every remaining track unestimated.
int RemoveEstimatedSubmodel(Model* model);
// A copy of the model without its unestimated views and tracks.
std::unique_ptr<Model> ExtractEstimatedSubmodel(const Model& model);

// Orders the models largest first (more views, then more tracks) and cuts
// later models down so that no two share a view; a model that would keep
// fewer than two views is deleted.
void FindLargestNonOverlappingModels(std::vector<std::unique_ptr<Model>>* models);

// Removes the graph's edges between views that the model no longer holds or
// that share no track, and lowers the counts of edges whose views share fewer
// tracks than their 3D-point count. Returns the number of edges removed.
int UpdateEdgesInViewGraph(const Model& model,
                           UndirectedGraph<uint32_t, ViewState, TwoViewInfo>* view_graph);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_MODEL_UTILS_H_
