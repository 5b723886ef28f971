// Cameras and frames the stitcher and frame-filter tests build their cases
// from: cropped equirect panoramas and planar 4:2:0 frames with their own
// memory.
#ifndef VR_PELTON_STITCH_STITCH_TEST_UTIL_H_
#define VR_PELTON_STITCH_STITCH_TEST_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "glog/logging.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"

namespace vr_pelton {
namespace stitch_testing {

inline std::unique_ptr<GeneralizedCamera> Equirect(double full_width, double full_height, int width,
                                                   int height, double yaw_start, double pitch_start) {
  PanoCrop crop;
  crop.full_width = full_width;
  crop.full_height = full_height;
  crop.crop_width = width;
  crop.crop_height = height;
  crop.yaw_start = yaw_start;
  crop.pitch_start = pitch_start;
  return GeneralizedCamera::CreateCroppedEquirectCamera(crop);
}

// The whole panorama of width x width/2.
inline std::unique_ptr<GeneralizedCamera> FullEquirect(int width) {
  return Equirect(width, width / 2, width, width / 2, -180, -90);
}

// The front 180 x 180 degrees of a panorama, `size` pixels square.
inline std::unique_ptr<GeneralizedCamera> HalfEquirect(int size) {
  return Equirect(2 * size, size, size, size, -90, -90);
}

// A planar 4:2:0 image with its own memory, planes contiguous (Y, U, V).
struct Yuv {
  Yuv(int w, int h, uint8_t fill = 0)
      : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3 / 2, fill) {}
  Frame frame() {
    auto planes = MapYUV420PBufferToYUVImages(width, height, bytes.data());
    CHECK(planes.ok());
    return Frame::FromYUV420PViews(*planes);
  }
  uint8_t& Y(int x, int r) { return bytes[r * width + x]; }
  uint8_t& U(int x, int r) { return bytes[width * height + r * (width / 2) + x]; }
  uint8_t& V(int x, int r) { return bytes[width * height * 5 / 4 + r * (width / 2) + x]; }
  void Pattern(int seed) {
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(40 + (i * 7 + seed) % 170);
  }
  int width, height;
  std::vector<uint8_t> bytes;
};

}  // namespace stitch_testing
}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_STITCH_TEST_UTIL_H_
