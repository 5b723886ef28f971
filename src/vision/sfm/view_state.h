// What the view scheduler keeps per view of the view graph.
#ifndef VISION_SFM_VIEW_STATE_H_
#define VISION_SFM_VIEW_STATE_H_

#include <cstdint>

namespace vision {
namespace sfm {

struct ViewState {
  bool is_estimated = false;
  int32_t num_visible_points = 0;    // estimated tracks the view observes
  int32_t num_potential_points = 0;  // tracks seen by an estimated view, not yet estimated
  int32_t num_attempts = 0;          // how often the view was proposed
  bool is_skeletal = true;           // false once the view is marked as a leaf
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_VIEW_STATE_H_
