/*
 * Names a projection type, with one fallback for unrecognized numbers.
 */
#include "xmpmeta/pano_meta_data.h"

namespace xmpmeta {

std::string ProjectionType::ToString() const {
  return type_ == kEquirectangular ? "equirectangular" : "unknown";
}

}  // namespace xmpmeta
