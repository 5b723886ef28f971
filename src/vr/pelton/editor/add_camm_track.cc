// Test tool for the Node tests: gives a video made by ffmpeg (which cannot
// write one) a camera-motion track of angle-axis samples.
//
//   add_camm_track CLIP.mp4 COUNT
//
// The clip must keep its movie box before the media data (ffmpeg's
// `-movflags +faststart`). COUNT samples turn about the vertical axis by
// 0.01 radian more each, 1/25 s apart.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vr/pelton/video/mp4/camm_test_util.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CLIP.mp4 COUNT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  if (count < 1 || count > 100000) {
    std::fprintf(stderr, "COUNT must be 1 to 100000\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> samples;
  for (int i = 0; i < count; ++i) samples.push_back(vr_pelton::test::CammRotationSample(0, 0.01f * i, 0));
  if (!vr_pelton::test::AddCameraMotionTrack(argv[1], samples, /*track_id=*/9, /*delta=*/512)) {
    std::fprintf(stderr, "could not add the track to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
