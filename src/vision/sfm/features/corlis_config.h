// Configuration files of a face and landmark detection library, by name.
// That library is not part of this engine: a local table with the three
// entries stands in for the data it would supply, and nothing in the engine
// reads them.
#ifndef VISION_SFM_FEATURES_CORLIS_CONFIG_H_
#define VISION_SFM_FEATURES_CORLIS_CONFIG_H_

#include <string>

namespace vision {
namespace sfm {
namespace features {

std::string GetCorlisDetectorConfig();
std::string GetCorlisCompactIndexConfig();
std::string GetCorlisCompactMatcherConfig();

}  // namespace features
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_FEATURES_CORLIS_CONFIG_H_
