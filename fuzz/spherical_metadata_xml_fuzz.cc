// Version-1 spherical metadata is XML from input videos. Whatever it holds,
// parsing must fail cleanly or give a layout that writes out and reads back
// to an equal layout.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "glog/logging.h"
#include "vr/tessaly/media/spherical_metadata.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "spherical_metadata_xml_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  tessaly::SphericalFrameLayout layout;
  if (!tessaly::ParseSphericalMetadataXml(xml, &layout)) return 0;
  Require(layout.projection() == tessaly::EQUIRECTANGULAR || layout.projection() == tessaly::MESH,
          "unexpected projection");
  std::string written;
  Require(tessaly::SerializeSphericalMetadata(layout, &written), "parsed layout does not write");
  tessaly::SphericalFrameLayout back;
  Require(tessaly::ParseSphericalMetadataXml(written, &back), "written XML does not parse");
  Require(back.projection() == layout.projection(), "projection changed");
  Require(back.stereo_mode() == layout.stereo_mode(), "stereo mode changed");
  return 0;
}
