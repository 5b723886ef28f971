// Which part of a full equirectangular panorama a photo's pixels cover, and
// how a viewer should first show it (the public GPano XMP properties).
#ifndef XMPMETA_PANO_META_DATA_H_
#define XMPMETA_PANO_META_DATA_H_

#include <string>

namespace xmpmeta {

class ProjectionType {
 public:
  static constexpr int kEquirectangular = 0;

  ProjectionType() = default;
  explicit ProjectionType(int type) : type_(type) {}
  int type() const { return type_; }
  // "equirectangular" for 0, "unknown" otherwise.
  std::string ToString() const;
  bool operator==(const ProjectionType& other) const { return type_ == other.type_; }

 private:
  int type_ = kEquirectangular;
};

struct PanoMetaData {
  int full_width = 0;                   // FullPanoWidthPixels
  int full_height = 0;                  // FullPanoHeightPixels
  int cropped_width = 0;                // CroppedAreaImageWidthPixels
  int cropped_height = 0;               // CroppedAreaImageHeightPixels
  int cropped_left = 0;                 // CroppedAreaLeftPixels
  int cropped_top = 0;                  // CroppedAreaTopPixels
  int initial_heading_degrees = 0;      // InitialViewHeadingDegrees
  int initial_pitch_degrees = 0;        // InitialViewPitchDegrees
  int initial_roll_degrees = 0;         // InitialViewRollDegrees
  float pose_heading_degrees = 0;       // PoseHeadingDegrees
  float pose_pitch_degrees = 0;         // PosePitchDegrees
  float pose_roll_degrees = 0;          // PoseRollDegrees
  ProjectionType projection_type;       // ProjectionType
  bool use_panorama_viewer = true;      // UsePanoramaViewer
};

}  // namespace xmpmeta

#endif  // XMPMETA_PANO_META_DATA_H_
