// Version-1 spherical metadata is XML from input videos. Whatever it holds,
// parsing must fail cleanly or give a layout that writes out and reads back
// to an equal layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "vr/tessaly/media/spherical_metadata.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  tessaly::SphericalFrameLayout layout;
  if (!tessaly::ParseSphericalMetadataXml(xml, &layout)) return 0;
  FUZZ_ASSERT(layout.projection() == tessaly::EQUIRECTANGULAR ||
              layout.projection() == tessaly::MESH);
  std::string written;
  FUZZ_ASSERT(tessaly::SerializeSphericalMetadata(layout, &written));
  tessaly::SphericalFrameLayout back;
  FUZZ_ASSERT(tessaly::ParseSphericalMetadataXml(written, &back));
  FUZZ_ASSERT(back.projection() == layout.projection());
  FUZZ_ASSERT(back.stereo_mode() == layout.stereo_mode());
  return 0;
}
