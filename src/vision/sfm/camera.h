// The reconstruction's camera: a pinhole (PERSPECTIVE) or equidistant
// (FISHEYE) camera with polynomial radial and tangential lens distortion,
// placed in the world by its centre and a world-to-camera rotation. It maps
// homogeneous world points to pixels and pixels back to rays.
//
//   Camera camera(ProjectionType::FISHEYE);
//   camera.SetImageSize(1920, 1080);
//   camera.SetFocalLength(600);
//   camera.SetIdealPrincipalPoint();
//   double pixel[2];
//   double depth = camera.Project(point, pixel);   // point: (X, Y, Z, W)
//
// A camera is a plain copyable value without heap memory. Its first member is
// the block of 16 parameters that bundle adjustment optimises in place (the
// index order below is therefore fixed). Pixel coordinates are continuous:
// the image covers [0, size_x] × [0, size_y]. Rotation matrices are 9 doubles
// in column-major order, quaternions (w, x, y, z). No operation validates its
// input: degenerate values give infinite or NaN results, and callers judge a
// projection by its returned depth. Const operations may run concurrently.
#ifndef VISION_SFM_CAMERA_H_
#define VISION_SFM_CAMERA_H_

#include "util/task/statusor.h"
#include "vision/sfm/camera_intrinsics.h"
#include "vision/sfm/camera_projection_impl.h"

namespace vision {
namespace sfm {

// The projection type that a number read from outside (a stored calibration,
// a model message) names, or INVALID_ARGUMENT when it names none: check such
// numbers here before building a camera, which refuses unknown types fatally.
util::StatusOr<ProjectionType> ProjectionTypeFromValue(int value);

class Camera {
 public:
  // Indices into parameters().
  enum ParameterIndex {
    POSITION = 0,                // 3: camera centre in world coordinates
    ORIENTATION = 3,             // 3: angle-axis of the world-to-camera rotation
    FOCAL_LENGTH = 6,            // pixels
    PIXEL_ASPECT_RATIO = 7,      // vertical focal length / focal length
    SKEW = 8,                    // pixels
    PRINCIPAL_POINT = 9,         // 2: pixels
    RADIAL_DISTORTION = 11,      // 3: k1, k2, k3
    TANGENTIAL_DISTORTION = 14,  // 2: p1, p2
  };
  static constexpr int kParameterSize = kExtrinsicsSize + kIntrinsicsSize;

  // Zero pose, focal length 1, aspect 1, skew 0, principal point (0.5, 0.5),
  // no distortion, image 1×1. A type other than the two known ones is a
  // programming error and fatal ("Unknown ProjectionType"): values from
  // outside go through ProjectionTypeFromValue first.
  explicit Camera(ProjectionType projection_type);

  Camera(const Camera&) = default;
  Camera& operator=(const Camera&) = default;

  ProjectionType GetProjectionType() const { return projection_type_; }

  // The 16 parameters; the first 6 are the pose, the last 10 the intrinsics.
  const double* parameters() const { return parameters_; }
  double* mutable_parameters() { return parameters_; }

  void SetPosition(const double* position);
  void GetPosition(double* position) const;

  void SetOrientationFromAngleAxis(const double* angle_axis);
  void GetOrientationAsAngleAxis(double* angle_axis) const;
  void SetOrientationFromRotationMatrix(const double* rotation);
  void GetOrientationAsRotationMatrix(double* rotation) const;
  void SetOrientationFromQuaternion(const double* quaternion);
  void GetOrientationAsQuaternion(double* quaternion) const;

  void SetFocalLength(double focal_length) { parameters_[FOCAL_LENGTH] = focal_length; }
  double FocalLength() const { return parameters_[FOCAL_LENGTH]; }
  void SetPixelAspectRatio(double aspect) { parameters_[PIXEL_ASPECT_RATIO] = aspect; }
  double PixelAspectRatio() const { return parameters_[PIXEL_ASPECT_RATIO]; }
  void SetSkew(double skew) { parameters_[SKEW] = skew; }
  double Skew() const { return parameters_[SKEW]; }

  void SetPrincipalPoint(double x, double y);
  double PrincipalPointX() const { return parameters_[PRINCIPAL_POINT]; }
  double PrincipalPointY() const { return parameters_[PRINCIPAL_POINT + 1]; }
  // The centre of the current image size.
  void SetIdealPrincipalPoint();

  void SetImageSize(int size_x, int size_y);
  int ImageSizeX() const { return image_size_[0]; }
  int ImageSizeY() const { return image_size_[1]; }

  void SetRadialDistortion(double k1, double k2, double k3);
  // Sets k1 and k2 and resets k3 to 0.
  void SetRadialDistortion(double k1, double k2);
  double RadialDistortion1() const { return parameters_[RADIAL_DISTORTION]; }
  double RadialDistortion2() const { return parameters_[RADIAL_DISTORTION + 1]; }
  double RadialDistortion3() const { return parameters_[RADIAL_DISTORTION + 2]; }
  void SetTangentialDistortion(double p1, double p2);
  double TangentialDistortion1() const { return parameters_[TANGENTIAL_DISTORTION]; }
  double TangentialDistortion2() const { return parameters_[TANGENTIAL_DISTORTION + 1]; }
  // True when a coefficient differs from 0; NaN counts as differing.
  bool HasRadialDistortion() const;
  bool HasTangentialDistortion() const;

  double ScaleFactorX() const { return FocalLength(); }
  double ScaleFactorY() const { return FocalLength() * PixelAspectRatio(); }

  // Projects a homogeneous world point (4 doubles) to a pixel (2 doubles) and
  // returns its depth along the optical axis: positive in front, ±∞ for a
  // point at infinity (W = 0) in front of / behind the camera.
  double Project(const double* point, double* pixel) const;

  // The unit ray through a pixel, undistorted, in the camera frame. A fisheye
  // radius beyond π is clamped to π (the ray straight back).
  void PixelToLocalRay(const double* pixel, double* ray) const;
  // The same ray in the world frame.
  void PixelToRay(const double* pixel, double* ray) const;
  // The homogeneous world point (4 doubles) on the pixel's ray at `depth`
  // along the optical axis; a ray perpendicular to the axis gives the point
  // at infinity in its direction (W = 0).
  void PixelToPoint(const double* pixel, double depth, double* point) const;
  // The optical axis (camera z) in world coordinates.
  void GetOpticalAxis(double* axis) const;
  // 0 ≤ u ≤ size_x and 0 ≤ v ≤ size_y; NaN is outside.
  bool IsPixelInFrustum(const double* pixel) const;

  // Intrinsics without p1, p2. `camera_intrinsics` must not be null.
  void GetCameraIntrinsics(CameraIntrinsics* camera_intrinsics) const;
  // Sets f, principal point, aspect, skew and k1..k3; the rest is untouched.
  void SetCameraIntrinsics(const CameraIntrinsics& camera_intrinsics);
  // K = [[f, s, cx], [0, f·a, cy], [0, 0, 1]], 9 doubles column-major.
  void GetCalibrationMatrix(double* calibration) const;
  // P = K·[R | −R·c], 12 doubles column-major; distortion is ignored.
  void ToProjectionMatrix(double* projection) const;
  // Sets image size, pose and intrinsics from a 3×4 projection matrix (12
  // doubles column-major) and clears k1..k3; p1, p2 and the projection type
  // stay. Returns false with a warning, leaving the camera unchanged, when the
  // size is not positive, the matrix does not decompose, or it yields a zero
  // focal length or aspect ratio.
  bool InitFromProjectionMatrix(int size_x, int size_y, const double* projection);

  // Same object, or all 16 parameters, the size and the type equal (so a NaN
  // parameter makes two distinct cameras unequal).
  bool operator==(const Camera& other) const;
  bool operator!=(const Camera& other) const { return !(*this == other); }

 private:
  double parameters_[kParameterSize];
  int image_size_[2];
  ProjectionType projection_type_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_CAMERA_H_
