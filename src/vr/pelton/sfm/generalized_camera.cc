/*
 * Maps pixels to world rays and homogeneous world points to pixels for several camera models
 * behind one interface. The factories near the end check their input and return null when it is
 * unusable; the classes themselves repeat no checks, so they should be built through the
 * factories. Panorama models share CropAngles for the step between pixels and angles and differ in
 * how angles become rays, while the foveated model wraps another camera and warps its image
 * coordinates. Cameras do not change after construction: resizing returns a new one.
 */
#include "vr/pelton/sfm/generalized_camera.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "glog/logging.h"
#include "vision/sfm/scale_camera.h"

namespace vr_pelton {
namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;
constexpr double kRadiansToDegrees = 180.0 / M_PI;

// Catches NaN as well as both infinities. One bad value would otherwise spread silently into every
// ray and pixel computed from it.
bool AllFinite(const double* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// A calibrated lens. Its world-to-camera rotation is expanded once: the
// camera model's own Project and PixelToRay rebuild it from the angle-axis
// on every call, and these cameras answer once per pixel of every map.
class PinholeCamera : public GeneralizedCamera {
 public:
  explicit PinholeCamera(const vision::sfm::Camera& camera) : camera_(camera) {
    double rotation[9];  // column-major
    camera_.GetOrientationAsRotationMatrix(rotation);
    for (int row = 0; row < 3; ++row) {
      // Storage changes from column-major to [row][col]: row 0, column 1 comes from element 3.
      for (int col = 0; col < 3; ++col) world_to_camera_[row][col] = rotation[3 * col + row];
    }
  }

  std::unique_ptr<GeneralizedCamera> CreateResizedCamera(int width, int height) const override {
    return std::make_unique<PinholeCamera>(
        vision::sfm::ScaleCameraIntrinsicsToImageSize(camera_, width, height));
  }
  const double* Center() const override {
    // The pointer leads into this object's own camera, so it is valid only as long as this object
    // lives.
    return camera_.parameters() + vision::sfm::Camera::POSITION;
  }
  const double* ImageCenter() const override {
    return camera_.parameters() + vision::sfm::Camera::PRINCIPAL_POINT;
  }
  int ImageSizeX() const override { return camera_.ImageSizeX(); }
  int ImageSizeY() const override { return camera_.ImageSizeY(); }
  // Zero tells callers that columns do not wrap around.
  double GetModulusX() const override { return 0; }
  double FocalLength() const override { return camera_.FocalLength(); }

  void PixelToRay(const double* pixel, double* origin, double* direction) const override {
    camera_.GetPosition(origin);
    double local[3];
    camera_.PixelToLocalRay(pixel, local);
    for (int i = 0; i < 3; ++i) {
      // The indices are swapped compared with Project: the inverse of a rotation is its transpose,
      // which takes the local ray back to world axes.
      direction[i] = world_to_camera_[0][i] * local[0] + world_to_camera_[1][i] * local[1] +
                     world_to_camera_[2][i] * local[2];
    }
  }

  bool Project(const double* point, double* pixel) const override {
    const double* position = Center();
    // Scaling the position by w keeps the point homogeneous and avoids a division. With w = 0 the
    // position drops out and the point is a pure direction.
    const double translated[3] = {point[0] - point[3] * position[0],
                                  point[1] - point[3] * position[1],
                                  point[2] - point[3] * position[2]};
    double local[4];
    for (int i = 0; i < 3; ++i) {
      local[i] = world_to_camera_[i][0] * translated[0] + world_to_camera_[i][1] * translated[1] +
                 world_to_camera_[i][2] * translated[2];
    }
    local[3] = point[3];
    // The projection code expects only the intrinsics, which follow the extrinsics in the
    // parameter block.
    const double* intrinsics = camera_.parameters() + vision::sfm::kExtrinsicsSize;
    // The projection type is known only at run time, but the projection is a template. The
    // dispatcher calls the lambda with a type that carries the value as a constant.
    const double depth = vision::sfm::DispatchProjectionType(
        camera_.GetProjectionType(), [&](auto type) {
          return vision::sfm::CameraLocalProjectionImpl<decltype(type)::value>(intrinsics, local,
                                                                               pixel);
        });
    // Zero, negative and NaN depths all give false, so callers must check the result before using
    // the pixel.
    return depth > 0;
  }

 private:
  const vision::sfm::Camera camera_;
  // Derived from camera_ in the constructor; camera_ is const so that the two cannot drift apart.
  double world_to_camera_[3][3];
};

// Sines and cosines of one pixel's yaw and pitch, computed once because the panorama models use
// several of them per ray, each in its own combination.
struct RayAngles {
  double sin_theta, cos_theta, sin_phi, cos_phi;
};

// (x, y, z) − w·centre of a homogeneous point.
void OffsetFromCenter(const double* point, const double* center, double* d) {
  for (int i = 0; i < 3; ++i) d[i] = point[i] - center[i] * point[3];
}

// The equirectangular grid of a crop: column ↔ yaw θ, row ↔ pitch φ.
struct CropAngles {
  // Takes the crop as it is. Later divisions by its sizes rely on the factories having called
  // IsValid first.
  explicit CropAngles(const PanoCrop& crop)
      : modulus_x(crop.full_width),
        full_height(crop.full_height),
        width(crop.crop_width),
        height(crop.crop_height),
        yaw_start(crop.yaw_start),
        pitch_start(crop.pitch_start) {}

  // Full size and crop size scale together, so the window keeps its angles: a 2048 wide crop of
  // 4096 resized to 1024 gets a full width of 2048, still 180 degrees. Each axis scales on its
  // own, and an unchanged axis skips the arithmetic and keeps its exact value.
  CropAngles Resized(int new_width, int new_height) const {
    CropAngles resized = *this;
    if (new_width != width) resized.modulus_x = modulus_x * new_width / width;
    if (new_height != height) resized.full_height = full_height * new_height / height;
    resized.width = new_width;
    resized.height = new_height;
    return resized;
  }

  // The full width spans a whole turn and the full height half a turn. With full width 4096 and
  // yaw_start -90, column 1024 is 90 - 90 = 0 degrees, straight ahead.
  double Theta(double x) const { return 2 * M_PI * x / modulus_x + yaw_start * kDegreesToRadians; }
  double Phi(double y) const { return M_PI * y / full_height + pitch_start * kDegreesToRadians; }
  RayAngles At(const double* pixel) const {
    const double theta = Theta(pixel[0]);
    const double phi = Phi(pixel[1]);
    return {std::sin(theta), std::cos(theta), std::sin(phi), std::cos(phi)};
  }
  // Undoes Theta up to a whole turn, without wrapping: with full width 3600 and yaw_start 20, yaw
  // 0 gives column -200. Comparisons of columns must allow for the modulus.
  double PixelX(double theta) const {
    return (theta * kRadiansToDegrees - yaw_start) * modulus_x / 360;
  }
  double PixelY(double phi) const {
    return (phi * kRadiansToDegrees - pitch_start) * full_height / 180;
  }

  // Pixels in a full turn, not in the crop, so it can exceed width.
  double modulus_x;
  double full_height;
  int width;
  int height;
  double yaw_start;    // degrees
  double pitch_start;  // degrees
};

// Rays leave a horizontal ring of `radius` around the centre tangentially
// (left or right eye of an omnidirectional stereo panorama); radius 0 is a
// plain equirectangular camera.
class OmnistereoCamera : public GeneralizedCamera {
 public:
  OmnistereoCamera(const CropAngles& angles, double radius, const double* center)
      : angles_(angles), radius_(radius) {
    // The centre is copied, so the caller's array need not outlive the constructor.
    std::copy(center, center + 3, center_);
  }

  std::unique_ptr<GeneralizedCamera> CreateResizedCamera(int width, int height) const override {
    return std::make_unique<OmnistereoCamera>(angles_.Resized(width, height), radius_, center_);
  }
  // With a radius the rays start from different points of the ring, so no single centre exists and
  // callers must be ready for null.
  const double* Center() const override { return radius_ == 0 ? center_ : nullptr; }
  const double* ImageCenter() const override { return nullptr; }
  int ImageSizeX() const override { return angles_.width; }
  int ImageSizeY() const override { return angles_.height; }
  double GetModulusX() const override { return angles_.modulus_x; }
  // Pixels per radian of yaw, for example 4096 / 2π, about 652.
  double FocalLength() const override { return angles_.modulus_x / (2 * M_PI); }

  void PixelToRay(const double* pixel, double* origin, double* direction) const override {
    const RayAngles a = angles_.At(pixel);
    // At yaw 0 the origin is centre + (radius, 0, 0) and the level ray points along +z, at right
    // angles to the radius. A negative radius starts from the opposite side of the ring, which
    // gives the other eye.
    origin[0] = center_[0] + radius_ * a.cos_theta;
    origin[1] = center_[1];
    origin[2] = center_[2] - radius_ * a.sin_theta;
    direction[0] = a.sin_theta * a.cos_phi;
    direction[1] = a.sin_phi;
    direction[2] = a.cos_theta * a.cos_phi;
  }

  bool Project(const double* point, double* pixel) const override {
    const double w = point[3];
    double d[3];
    OffsetFromCenter(point, center_, d);
    const double dx = d[0], dy = d[1], dz = d[2];
    double theta = std::atan2(dx, dz);
    const double s = dx * dx + dz * dz;
    if (radius_ != 0) {
      // d is scaled by w, so the true horizontal distance is sqrt(s) / |w|, and e is radius over
      // distance: the sine of the angle between the line from the centre and the tangent ray.
      // Beyond 1 the point lies inside the ring, where no tangent reaches it.
      const double e = std::abs(w) / std::sqrt(s) * radius_;
      if (std::abs(e) > 1) return false;
      // For radius 1 and a point 2 ahead, e = 0.5 and the yaw becomes -30 degrees, the tangent ray
      // that passes through the point.
      theta += std::asin(-e);
    }
    // Pitch is measured from the ray's start on the ring, so the horizontal leg is the tangent
    // length: sqrt(4 - 1) in that example. With radius 0 a point at a pole divides by zero, and
    // atan of the infinity gives the correct ±90 degrees.
    const double phi = std::atan(dy / std::sqrt(s - w * w * radius_ * radius_));
    pixel[0] = angles_.PixelX(theta);
    pixel[1] = angles_.PixelY(phi);
    // True does not mean the pixel lies inside the crop; columns and rows beyond the image are
    // returned as they are.
    return true;
  }

 private:
  const CropAngles angles_;
  const double radius_;
  double center_[3];
};

// Epipolar rectification of a stereo pair whose baseline is the x axis:
// every row is one plane through that axis.
class EpipolarCylindricalCamera : public GeneralizedCamera {
 public:
  EpipolarCylindricalCamera(const CropAngles& angles, const double* center) : angles_(angles) {
    std::copy(center, center + 3, center_);
  }

  std::unique_ptr<GeneralizedCamera> CreateResizedCamera(int width, int height) const override {
    return std::make_unique<EpipolarCylindricalCamera>(angles_.Resized(width, height), center_);
  }
  const double* Center() const override { return center_; }
  const double* ImageCenter() const override { return nullptr; }
  int ImageSizeX() const override { return angles_.width; }
  int ImageSizeY() const override { return angles_.height; }
  double GetModulusX() const override { return 0; }
  double FocalLength() const override { return angles_.modulus_x / (2 * M_PI); }

  void PixelToRay(const double* pixel, double* origin, double* direction) const override {
    const RayAngles a = angles_.At(pixel);
    std::copy(center_, center_ + 3, origin);
    // Pitch picks the plane through the x axis and yaw the angle within it. At yaw ±90 degrees
    // every row gives the same ray, along the axis itself.
    direction[0] = a.sin_theta;
    direction[1] = a.cos_theta * a.sin_phi;
    direction[2] = a.cos_theta * a.cos_phi;
  }

  bool Project(const double* point, double* pixel) const override {
    double d[3];
    OffsetFromCenter(point, center_, d);
    const double dx = d[0], dy = d[1], dz = d[2];
    const double phi = std::atan(dy / dz);
    // atan(dy / dz) cannot tell front from back, as both halves share one plane. The sign moves
    // points behind the camera past ±90 degrees of yaw: (0, 1, -1) gets pitch -45 and yaw 180,
    // which PixelToRay turns back into the same direction.
    const double sign = dz > 0 ? 1.0 : -1.0;
    const double theta = std::atan2(dx, std::sqrt(dy * dy + dz * dz) * sign);
    // fmod keeps the sign of its first argument, so a turn is added beforehand. Yaw -100 with
    // yaw_start -90 gives -10 + 360 = 350 degrees, a column near the far end instead of a negative
    // one.
    pixel[0] = std::fmod(theta * kRadiansToDegrees - angles_.yaw_start + 360, 360) *
               angles_.modulus_x / 360;
    pixel[1] = angles_.PixelY(phi);
    return true;
  }

 private:
  const CropAngles angles_;
  double center_[3];
};

// Owns a base camera and warps its image so that, for ratios above 1, the middle gets more pixels
// and the borders fewer. The warp acts on fractions of the image size, so the ratio survives
// resizing unchanged.
class FoveatedCamera : public GeneralizedCamera {
 public:
  FoveatedCamera(std::unique_ptr<GeneralizedCamera> base, double foveation_ratio)
      : base_(std::move(base)), foveation_ratio_(foveation_ratio) {}

  std::unique_ptr<GeneralizedCamera> CreateResizedCamera(int width, int height) const override {
    std::unique_ptr<GeneralizedCamera> resized = base_->CreateResizedCamera(width, height);
    return std::make_unique<FoveatedCamera>(
        resized->CreateResizedCamera(resized->ImageSizeX(), resized->ImageSizeY()),
        foveation_ratio_);
  }
  const double* Center() const override { return kZero; }
  const double* ImageCenter() const override { return nullptr; }
  int ImageSizeX() const override { return base_->ImageSizeX(); }
  int ImageSizeY() const override { return base_->ImageSizeY(); }
  double GetModulusX() const override { return base_->GetModulusX(); }
  double FocalLength() const override { return base_->FocalLength(); }

  void PixelToRay(const double* pixel, double* origin, double* direction) const override {
    const double width = base_->ImageSizeX();
    const double height = base_->ImageSizeY();
    double n[2] = {pixel[0] / width, pixel[1] / height};
    // The warp is undone before the base is asked, since the base only knows its own evenly laid
    // out pixels. Pixels outside the image are clamped, so they get the ray of the nearest border
    // point.
    UnfoveatPoint(foveation_ratio_, n);
    const double base_pixel[2] = {n[0] * width, n[1] * height};
    base_->PixelToRay(base_pixel, origin, direction);
  }

  bool Project(const double* point, double* pixel) const override {
    const double width = base_->ImageSizeX();
    const double height = base_->ImageSizeY();
    // The mapping clamps to the image, so a point the base cannot see still
    // lands on the image border.
    base_->Project(point, pixel);
    double n[2] = {pixel[0] / width, pixel[1] / height};
    FoveatPoint(foveation_ratio_, n);
    pixel[0] = n[0] * width;
    pixel[1] = n[1] * height;
    return true;
  }

 private:
  static constexpr double kZero[3] = {0, 0, 0};

  const std::unique_ptr<GeneralizedCamera> base_;
  const double foveation_ratio_;
};

// Center hands out this array's address, so before C++17 the static member needs a definition
// outside the class as well.
constexpr double FoveatedCamera::kZero[3];

// p ↦ atan(tan((p - 1/2)·π)·scale)/π + 1/2 on each coordinate, p clamped.
void ApplyFoveation(double scale, double* point) {
  for (int i = 0; i < 2; ++i) {
    // Without the clamp, tan would wrap into its next period and send a point just past the right
    // border to the left half.
    const double t = (std::min(std::max(point[i], 0.0), 1.0) - 0.5) * M_PI;
    // The middle and the borders stay in place. With scale 2, 0.75 becomes atan(1 * 2) / π + 0.5,
    // about 0.852, and scale 1/2 brings it back to 0.75.
    point[i] = std::atan(std::tan(t) * scale) / M_PI + 0.5;
  }
}

}  // namespace

std::unique_ptr<GeneralizedCamera> GeneralizedCamera::CreateSimplePinholeCamera(
    const vision::sfm::Camera& camera) {
  if (!AllFinite(camera.parameters(), vision::sfm::Camera::kParameterSize) ||
      camera.ImageSizeX() <= 0 || camera.ImageSizeY() <= 0) {
    LOG(ERROR) << "Refusing a camera with non-finite parameters or an empty image";
    return nullptr;
  }
  return std::make_unique<PinholeCamera>(camera);
}

std::unique_ptr<GeneralizedCamera> GeneralizedCamera::CreateOmnistereoCamera(const PanoCrop& crop,
                                                                             double radius,
                                                                             const double* center) {
  // A null centre aborts the program as a caller's mistake, whereas bad numbers are logged and
  // answered with null.
  CHECK(center != nullptr);
  if (!crop.IsValid() || !std::isfinite(radius) || !AllFinite(center, 3)) {
    LOG(ERROR) << "Refusing an equirectangular camera of crop " << crop.ToString()
               << " radius " << radius;
    return nullptr;
  }
  return std::make_unique<OmnistereoCamera>(CropAngles(crop), radius, center);
}

std::unique_ptr<GeneralizedCamera> GeneralizedCamera::CreateCroppedEquirectCamera(
    const PanoCrop& crop) {
  const double origin[3] = {0, 0, 0};
  // With radius 0 all rays start at the origin, so this is the plain panorama seen from a single
  // point.
  return CreateOmnistereoCamera(crop, 0, origin);
}

std::unique_ptr<GeneralizedCamera> GeneralizedCamera::CreateFoveatedCamera(
    const GeneralizedCamera& camera, double foveation_ratio) {
  // The negated comparison also refuses NaN, which a plain `foveation_ratio <= 0` would let
  // through.
  if (!(foveation_ratio > 0) || !std::isfinite(foveation_ratio)) {
    LOG(ERROR) << "Refusing foveation ratio " << foveation_ratio;
    return nullptr;
  }
  return std::make_unique<FoveatedCamera>(
      camera.CreateResizedCamera(camera.ImageSizeX(), camera.ImageSizeY()), foveation_ratio);
}

std::unique_ptr<GeneralizedCamera> GeneralizedCamera::CreateEpipolarCylindricalCamera(
    const PanoCrop& crop, const double* center) {
  CHECK(center != nullptr);
  if (!crop.IsValid() || !AllFinite(center, 3)) {
    LOG(ERROR) << "Refusing an epipolar cylindrical camera of crop " << crop.ToString();
    return nullptr;
  }
  return std::make_unique<EpipolarCylindricalCamera>(CropAngles(crop), center);
}

// The square root splits the ratio evenly: the middle is stretched by √ratio and the borders are
// squeezed by √ratio, so their pixel densities differ by the full ratio.
void FoveatPoint(double ratio, double* point) { ApplyFoveation(std::sqrt(ratio), point); }

// The reciprocal scale makes this the exact inverse of FoveatPoint within [0, 1], apart from
// rounding.
void UnfoveatPoint(double ratio, double* point) { ApplyFoveation(1 / std::sqrt(ratio), point); }

bool GetFoveationRatio(double from, double to, double* ratio) {
  constexpr double kNearOne = 0.999999999999;
  constexpr double kNearZero = 1e-12;
  // Written as negated bounds so that NaN is refused too.
  if (!(to <= kNearOne) || !(from >= kNearZero) || !(from <= kNearOne) || !(to >= kNearZero) ||
      !(std::abs(from - 0.5) >= kNearZero)) {
    return false;
  }
  // The quotient of tangents is the scale used by FoveatPoint, the root of the ratio, hence the
  // squaring below: from 0.75 to about 0.852 gives 2 and so a ratio of 4.
  const double r = std::tan((to - 0.5) * M_PI) / std::tan((from - 0.5) * M_PI);
  *ratio = r * r;
  return true;
}

}  // namespace vr_pelton
