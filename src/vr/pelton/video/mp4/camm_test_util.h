// Test support: gives a video made by ffmpeg a camera-motion ("camm") track,
// which ffmpeg itself cannot write. The track's samples go into a media-data
// box appended to the file and its box is added to the movie box in place,
// so the video must keep its movie box before the media data
// (`-movflags +faststart`), where appending never moves it.
#ifndef VR_PELTON_VIDEO_MP4_CAMM_TEST_UTIL_H_
#define VR_PELTON_VIDEO_MP4_CAMM_TEST_UTIL_H_

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "atoms/atom_moov.h"
#include "atoms/modify_moov.h"
#include "media/formats/mp4/movie_test_util.h"
#include "vr/pelton/video/mp4/camera_motion_track_copy.h"

namespace vr_pelton {
namespace test {

// A type-0 sample: an angle-axis rotation of three little-endian floats.
inline std::vector<uint8_t> CammRotationSample(float x, float y, float z) {
  std::vector<uint8_t> out(16, 0);
  const float v[3] = {x, y, z};
  std::memcpy(out.data() + 4, v, 12);
  return out;
}

// A camera-motion track box as track `track_id`: a camm sample description
// followed by `tables` (time, chunk, size and offset tables) in its sample
// table, and `extra_trak_boxes` in the track box after its media box.
inline media::mp4::test::Bytes CameraMotionTrak(uint32_t track_id,
                                                const media::mp4::test::Bytes& tables,
                                                const media::mp4::test::Bytes& extra_trak_boxes) {
  using media::mp4::test::Box;
  using media::mp4::test::Bytes;
  using media::mp4::test::Concat;
  using media::mp4::test::Writer;
  Writer entry;
  entry.Append(Bytes(6, 0)).U16(1);
  const Bytes stsd = media::mp4::test::FullBox(
      "stsd", 0, 0, Concat({Writer().U32(1).bytes(), Box("camm", entry.bytes())}));
  return media::mp4::test::Trak(track_id, "meta", Box("stbl", Concat({stsd, tables})),
                                extra_trak_boxes);
}

// Appends `samples` (one chunk, `delta` ticks of 1/12800 s apart) as track
// `track_id`; `extra_trak_boxes` go into the track box after its media box,
// and `offset_bias` moves the chunk offset away from the samples.
// True on success.
inline bool AddCameraMotionTrack(const std::string& path,
                                 const std::vector<std::vector<uint8_t>>& samples,
                                 uint32_t track_id = 9, uint32_t delta = 512,
                                 const std::vector<uint8_t>& extra_trak_boxes = {},
                                 uint32_t offset_bias = 0) {
  using media::mp4::test::Bytes;
  using media::mp4::test::Table;
  Bytes data;
  media::mp4::test::Writer sizes;
  const uint32_t n = static_cast<uint32_t>(samples.size());
  sizes.U32(0).U32(n);
  for (const auto& s : samples) {
    data.insert(data.end(), s.begin(), s.end());
    sizes.U32(static_cast<uint32_t>(s.size()));
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
  if (!file) return false;
  const uint64_t end = static_cast<uint64_t>(file.tellp());
  const Bytes mdat = media::mp4::test::Box("mdat", data);
  file.write(reinterpret_cast<const char*>(mdat.data()), mdat.size());
  file.close();
  if (!file) return false;

  const Bytes trak = CameraMotionTrak(
      track_id,
      media::mp4::test::Concat({Table("stts", 0, {1, n, delta}), Table("stsc", 0, {1, 1, n, 1}),
                                Table("stco", 0, {1, static_cast<uint32_t>(end + 8 + offset_bias)}),
                                media::mp4::test::FullBox("stsz", 0, 0, sizes.bytes())}),
      extra_trak_boxes);
  const std::string payload(trak.begin() + 8, trak.end());
  return dioptra::ModifyMoov(
             [&](dioptra::AtomMOOV* moov) {
               moov->AddChild(std::make_unique<dioptra::BytesAtom>("trak", payload));
               return dioptra::FormatOk();
             },
             path, path)
      .ok();
}

}  // namespace test
}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_CAMM_TEST_UTIL_H_
