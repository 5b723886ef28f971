// Ids of the reconstruction model. Views and tracks are numbered separately
// by 32-bit ids; the all-ones value names no entry and is what a failed
// addition returns.
#ifndef VISION_SFM_IDS_H_
#define VISION_SFM_IDS_H_

#include <cstdint>

namespace vision {
namespace sfm {

constexpr uint32_t kInvalidViewId = 0xFFFFFFFFu;
constexpr uint32_t kInvalidTrackId = 0xFFFFFFFFu;

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_IDS_H_
