/*
 * Finds the yaw and pitch range, in degrees, that cameras see and returns it as a crop of a
 * panorama. Border pixels become rays, which are rotated and gathered into one range per camera
 * and rotation; these ranges are then merged across the 360-degree seam. The inner mode starts
 * from such an outer range and tightens it to what the image edges still enclose. A range whose
 * minimum exceeds its maximum is empty, and a whole-sphere range ends the loops early. Pitch grows
 * downward, and the resulting crops are symmetric about the horizon.
 */
#include "vr/pelton/stitch/fov_calculator.h"

#include <algorithm>
#include <cmath>

#include "Eigen/Dense"
#include "glog/logging.h"
#include "vision/sfm/numeric/rotation_matrix.h"
#include "vision/sfm/view.h"

namespace vr_pelton {
namespace {

constexpr double kRadiansToDegrees = 180.0 / M_PI;
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kLowest = std::numeric_limits<double>::lowest();

Eigen::Vector3d Ray(const GeneralizedCamera& camera, const Eigen::Vector2d& pixel) {
  double origin[3];
  Eigen::Vector3d d;
  camera.PixelToRay(pixel.data(), origin, d.data());
  return d;
}

// The ray of `p`, with directions of a lens that sees beyond 90 degrees held
// to the forward hemisphere: a pixel beyond the 90-degree circle gives the
// 90-degree direction toward it.
Eigen::Vector3d RobustRay(const GeneralizedCamera& camera, const Eigen::Vector2d& p) {
  const Eigen::Vector3d d = Ray(camera, p);
  const double* center = camera.ImageCenter();
  // Without an image centre there is no axis to measure the 90 degrees from, so the plain ray is
  // the answer.
  if (center == nullptr) return d;
  const Eigen::Vector2d c(center[0], center[1]);
  // At the centre itself, p - c has no usable direction for the steps below.
  if ((p - c).norm() < std::ldexp(1.0, -23)) return d;
  const Eigen::Vector3d a = Ray(camera, c);
  auto off_axis = [&](const Eigen::Vector3d& ray) {
    // Removes the part of the ray along the axis, which leaves the 90-degree direction on the same
    // side. This relies on `a` having unit length. A ray parallel to the axis gives the zero
    // vector.
    Eigen::Vector3d t = ray - ray.dot(a) * a;
    if (t.norm() != 0) t.normalize();
    return t;
  };
  Eigen::Vector3d t = off_axis(d);
  // The result of off_axis has length one or zero, so 0.5 tells them apart. For a zero, a pixel a
  // tenth of the way out supplies the sideways direction.
  if (t.norm() < 0.5) t = off_axis(Ray(camera, c + 0.1 * (p - c)));
  const double point[4] = {t.x(), t.y(), t.z(), 0};
  // If Project leaves q unwritten, the NaN makes the distance comparison false and the plain ray
  // is returned.
  Eigen::Vector2d q(std::numeric_limits<double>::quiet_NaN(), 0);
  camera.Project(point, q.data());
  if ((p - c).squaredNorm() > (q - c).squaredNorm()) {
    // Past 180 degrees off axis, the ray's sideways part points away from the pixel: at 200
    // degrees to the right it points left. The sign of the dot product detects this and turns t
    // back toward the pixel.
    return (q - c).dot(p - c) > 0 ? t : Eigen::Vector3d(-t);
  }
  return d;
}

std::vector<Eigen::Vector3d> BorderRays(const GeneralizedCamera& camera, double corner_radius) {
  const double w = camera.ImageSizeX(), h = camera.ImageSizeY();
  // A radius too large for this image would sample outside it: clamp.
  double r = std::isfinite(corner_radius) ? corner_radius : 0;
  r = std::max(0.0, std::min(r, std::min(w, h) / 2));
  std::vector<Eigen::Vector3d> rays;
  for (int i = 0; i <= 16; ++i) {
    // Samples 17 points on the straight part of each edge. With w = 1600 and r = 200, x runs from
    // 200 to 1400 in steps of 75.
    const double x = r + i * (w - 2 * r) / 16;
    rays.push_back(RobustRay(camera, {x, 0}));
    rays.push_back(RobustRay(camera, {x, h}));
  }
  for (int i = 0; i <= 16; ++i) {
    const double y = r + i * (h - 2 * r) / 16;
    rays.push_back(RobustRay(camera, {0, y}));
    rays.push_back(RobustRay(camera, {w, y}));
  }
  if (r > 0) {
    for (int k = 0; k <= 16; ++k) {
      // Theta runs from 0 to 90 degrees, so the arc goes from (0, r) on the left edge to (r, 0) on
      // the top edge and joins the straight samples; the other three corners mirror it.
      const double theta = k * M_PI / 32;
      const double a = (1 - std::cos(theta)) * r, b = (1 - std::sin(theta)) * r;
      rays.push_back(RobustRay(camera, {a, b}));
      rays.push_back(RobustRay(camera, {a, h - b}));
      rays.push_back(RobustRay(camera, {w - a, h - b}));
      rays.push_back(RobustRay(camera, {w - a, b}));
    }
  }
  return rays;
}

// Whether `pole` (a world direction) appears inside the camera's image under
// rotation R (camera rays to world).
bool PoleInside(const GeneralizedCamera& camera, const Eigen::Matrix3d& R,
                const Eigen::Vector3d& pole, double tolerance) {
  // The transpose of a rotation is its inverse, so this brings the world direction into camera
  // coordinates.
  const Eigen::Vector3d v = R.transpose() * pole;
  const double point[4] = {v.x(), v.y(), v.z(), 0};
  double pixel[2];
  if (!camera.Project(point, pixel)) return false;
  const double w = camera.ImageSizeX(), h = camera.ImageSizeY();
  const double modulus = camera.GetModulusX();
  double x = pixel[0];
  const double y = pixel[1];
  // An image that wraps over its full width holds the pole at some column, so only the row counts,
  // and the tolerance widens the limits because the pole may lie on the border row. Elsewhere the
  // tolerance narrows them: with h = 1000 and 0.01, rows -10 to 1010 pass here, but 10 to 990
  // below.
  if (modulus == w) return -tolerance * h <= y && y <= (1 + tolerance) * h;
  if (y < tolerance * h || y > (1 - tolerance) * h) return false;
  if (modulus > 0) {
    // fmod keeps the sign of x, so a negative remainder needs one more modulus to land in [0,
    // modulus).
    x = std::fmod(x, modulus);
    if (x < 0) x += modulus;
  }
  return tolerance * w <= x && x <= (1 - tolerance) * w;
}

// Yaw 0 is along +z and 90 along +x.
double YawOf(const Eigen::Vector3d& d) { return std::atan2(d.x(), d.z()) * kRadiansToDegrees; }
// The y axis points down, so (0, 1, 0) gives pitch 90, the nadir.
double PitchOf(const Eigen::Vector3d& d) { return std::asin(d.y() / d.norm()) * kRadiansToDegrees; }

// `yaw` moved by whole turns into [lo, lo + 360).
double WrapFrom(double yaw, double lo) {
  // Single steps handle yaws up to one turn away; the floor handles the rest. For yaw 900 and lo =
  // -180, one step gives 540 and the floor removes two more turns, giving -180.
  if (yaw < lo) yaw += 360;
  if (yaw >= lo + 360) yaw -= 360;
  if (yaw < lo || yaw >= lo + 360) yaw -= 360 * std::floor((yaw - lo) / 360);
  return yaw;
}

// The crop measures 1 × 1, so the full size alone carries the extents: a window of 180 × 90
// degrees gives a full size of 2 × 2.
PanoCrop UnitCrop(double yaw_min, double yaw_end, double pitch_start, double pitch_extent) {
  PanoCrop crop;
  crop.full_width = 360 / (yaw_end - yaw_min);
  crop.full_height = 180 / pitch_extent;
  crop.crop_width = 1;
  crop.crop_height = 1;
  crop.yaw_start = yaw_min;
  crop.pitch_start = pitch_start;
  return crop;
}

PanoCrop WholeSphereUnitCrop() { return UnitCrop(-180, 180, -90, 180); }

}  // namespace

// Starts with an inverted range, the state that the yaw[0] > yaw[1] tests take as empty.
FovCalculator::FovCalculator(const FovCalculatorOptions& options) : options_(options) {
  yaw_[0] = pitch_[0] = kMax;
  yaw_[1] = pitch_[1] = kLowest;
}

// Both axes must be complete: a ring of 360 degrees in yaw but 100 in pitch can still grow.
bool FovCalculator::IsFull360() const {
  return yaw_[1] - yaw_[0] >= 360 && pitch_[1] - pitch_[0] >= 180;
}

void FovCalculator::SetWholeSphere() {
  yaw_[0] = -180;
  yaw_[1] = 180;
  pitch_[0] = -90;
  pitch_[1] = 90;
}

void FovCalculator::AddDirectionToFOVRange(double yaw, double pitch) {
  if (IsEmpty()) {
    yaw_[0] = yaw_[1] = yaw;
    pitch_[0] = pitch_[1] = pitch;
  } else {
    // Moves the yaw by one turn when that brings it nearer, so the range grows the short way.
    // Adding -175 to 170..175 turns it into 185 and gives 170..185, not -175..175. Bounds can
    // therefore exceed 180. One turn is the most it corrects, so the caller has to pass a yaw
    // close to the range.
    if (yaw < yaw_[0] - 180) {
      yaw += 360;
    } else if (yaw > yaw_[1] + 180) {
      yaw -= 360;
    }
    yaw_[0] = std::min(yaw_[0], yaw);
    yaw_[1] = std::max(yaw_[1], yaw);
    pitch_[0] = std::min(pitch_[0], pitch);
    pitch_[1] = std::max(pitch_[1], pitch);
  }
  if (IsFull360()) SetWholeSphere();
}

void FovCalculator::CombineFOVRanges(const double* yaw, const double* pitch, double* combined_yaw,
                                     double* combined_pitch) {
  if (yaw[0] > yaw[1]) return;  // nothing to add
  if (combined_yaw[0] > combined_yaw[1]) {
    combined_yaw[0] = yaw[0];
    combined_yaw[1] = yaw[1];
    combined_pitch[0] = pitch[0];
    combined_pitch[1] = pitch[1];
    return;
  }
  const double a0 = combined_yaw[0], a1 = combined_yaw[1], b0 = yaw[0], b1 = yaw[1];
  // Two unions are compared, one as given and one with the range that starts lower moved up a
  // turn, and the narrower wins. For 170..180 and -180..-160 the first spans 360 degrees, the
  // second 170..200.
  double lo = std::min(a0, b0), hi = std::max(a1, b1);
  double wlo, whi;
  if (b0 > a1) {
    wlo = std::min(a0 + 360, b0);
    whi = std::max(a1 + 360, b1);
  } else {
    wlo = std::min(a0, b0 + 360);
    whi = std::max(a1, b1 + 360);
  }
  if (whi - wlo < hi - lo) {
    lo = wlo;
    hi = whi;
  }
  // Brings the lower bound into [-180, 180) and moves the upper by the same amount, so the width
  // is kept and the upper bound may exceed 180.
  const double shift = 360 * std::floor((lo + 180) / 360);
  combined_yaw[0] = lo - shift;
  combined_yaw[1] = hi - shift;
  // Pitch has no seam, so plain minimum and maximum suffice.
  combined_pitch[0] = std::min(combined_pitch[0], pitch[0]);
  combined_pitch[1] = std::max(combined_pitch[1], pitch[1]);
  if (combined_yaw[1] - combined_yaw[0] >= 360 && combined_pitch[1] - combined_pitch[0] >= 180) {
    combined_yaw[0] = -180;
    combined_yaw[1] = 180;
    combined_pitch[0] = -90;
    combined_pitch[1] = 90;
  }
}

void FovCalculator::SetGeneralizedCameraAndRotation(const GeneralizedCamera& camera,
                                                    const std::vector<Eigen::Vector3d>& rays,
                                                    const Eigen::Matrix3d& R) {
  const double w = camera.ImageSizeX(), h = camera.ImageSizeY();
  const Eigen::Vector3d center = R * RobustRay(camera, {w / 2, h / 2});
  const double yaw_c = YawOf(center), pitch_c = PitchOf(center);
  // Seeding with the centre ray overwrites any earlier range, so this needs a calculator of its
  // own for each rotation; the caller merges the results.
  yaw_[0] = yaw_[1] = yaw_c;
  pitch_[0] = pitch_[1] = pitch_c;

  const double tolerance = options_.pole_tolerance;
  // A pole inside the image is the extreme of pitch, yet border rays merely surround it, so it has
  // to be tested separately.
  const bool nadir = PoleInside(camera, R, {0, 1, 0}, tolerance);
  const bool zenith = PoleInside(camera, R, {0, -1, 0}, tolerance);
  if (options_.limit_to_hemisphere) {
    // Around a pole all yaws are in view, so the yaw range takes the full 90 degrees allowed on
    // either side of the centre.
    if (nadir || zenith) {
      yaw_[0] = yaw_c - 90;
      yaw_[1] = yaw_c + 90;
    }
    if (nadir) pitch_[1] = 90;
    if (zenith) pitch_[0] = -90;
    // With both poles in view the clamped range is already at its largest, and the rays could add
    // nothing.
    if (pitch_[0] == -90 && pitch_[1] == 90) return;
  } else if (nadir || zenith) {
    // Without the hemisphere limit, a single visible pole already counts as the whole sphere.
    SetWholeSphere();
    return;
  }

  for (const Eigen::Vector3d& ray : rays) {
    const Eigen::Vector3d o = R * ray;
    // Expresses the yaw within half a turn of the centre, as AddDirectionToFOVRange needs: for a
    // centre at 170, a ray at -175 becomes 185.
    double yaw = WrapFrom(YawOf(o), yaw_c - 180);
    if (options_.limit_to_hemisphere) yaw = std::max(yaw_c - 90, std::min(yaw, yaw_c + 90));
    const double pitch = PitchOf(o);
    // Near a pole the yaw is unstable, so the centre's yaw is used and the ray affects pitch
    // alone. A tolerance of 0.01 covers the last 1.8 degrees.
    if (std::abs(std::abs(pitch) - 90) < 180 * tolerance) yaw = yaw_c;
    AddDirectionToFOVRange(yaw, pitch);
  }
}

void FovCalculator::AddGeneralizedCameraAndRotations(
    const GeneralizedCamera& camera, const std::vector<std::array<double, 3>>& rotations) {
  // The outer range comes from a second calculator with inner_bounds off, without which this call
  // would recurse endlessly. The rotations argument has no effect in this mode.
  if (options_.inner_bounds) {
    FovCalculatorOptions outer_options = options_;
    outer_options.corner_radius = 0;
    outer_options.inner_bounds = false;
    FovCalculator outer(outer_options);
    outer.AddGeneralizedCameraAndRotations(camera, {});
    AddInnerRangeFromGeneralizedCamera(camera, outer.yaw_range(), outer.pitch_range());
    return;
  }
  // The rays are in camera coordinates, so one set serves all rotations.
  const std::vector<Eigen::Vector3d> rays = BorderRays(camera, options_.corner_radius);
  std::vector<std::array<double, 3>> all = rotations;
  // The zero angle-axis vector is the identity, so an empty list means the camera unrotated.
  if (all.empty()) all.push_back({0, 0, 0});
  for (const std::array<double, 3>& rotation : all) {
    if (IsFull360()) break;
    FovCalculator one(options_);
    one.SetGeneralizedCameraAndRotation(camera, rays,
                                        vision::sfm::RotationMatrixFromAngleAxis(rotation.data()));
    CombineFOVRanges(one.yaw_, one.pitch_, yaw_, pitch_);
  }
}

void FovCalculator::AddInnerRangeFromGeneralizedCamera(const GeneralizedCamera& camera,
                                                       const double* yaw, const double* pitch) {
  if (yaw[0] > yaw[1]) return;
  const double c = (yaw[0] + yaw[1]) / 2;
  // Holds the starting range to 90 degrees on either side of its middle.
  double inner_yaw[2] = {std::max(yaw[0], c - 90), std::min(yaw[1], c + 90)};
  double inner_pitch[2] = {pitch[0], pitch[1]};
  const double m = (inner_yaw[0] + inner_yaw[1]) / 2;
  const double w = camera.ImageSizeX(), h = camera.ImageSizeY();

  enum Bound { kNone, kLower, kUpper };
  struct Sample {
    double x, y;
    Bound yaw, tilt;
  };
  // Corners and edge midpoints, each tagged with the bounds it may tighten: the top left corner
  // can raise the lower yaw and the lower pitch, while the top midpoint affects pitch alone.
  const Sample samples[] = {
      {0, 0, kLower, kLower},    {w / 2, 0, kNone, kLower}, {w, 0, kUpper, kLower},
      {w, h / 2, kUpper, kNone}, {w, h, kUpper, kUpper},    {w / 2, h, kNone, kUpper},
      {0, h, kLower, kUpper},    {0, h / 2, kLower, kNone},
  };
  for (const Sample& s : samples) {
    const Eigen::Vector3d d = RobustRay(camera, {s.x, s.y});
    if (s.yaw != kNone) {
      double ray_yaw = WrapFrom(YawOf(d), m - 180);
      if (s.yaw == kLower) {
        inner_yaw[0] = std::max(inner_yaw[0], ray_yaw);
      } else {
        // WrapFrom returns m - 180 for a ray exactly behind the middle. As an upper bound that
        // must read m + 180, or the range would collapse.
        if (ray_yaw == m - 180) ray_yaw = m + 180;
        inner_yaw[1] = std::min(inner_yaw[1], ray_yaw);
      }
    }
    // Rays pointing backward are skipped, since their tilt would exceed 90 degrees. The tilt is
    // measured in the y-z plane and ignores x, so it differs from PitchOf: (0.5, -0.5, 0.707)
    // gives -35.3 instead of -30.
    if (s.tilt != kNone && d.z() >= 0) {
      const double tilt = std::atan2(d.y(), d.z()) * kRadiansToDegrees;
      if (s.tilt == kLower) {
        inner_pitch[0] = std::max(inner_pitch[0], tilt);
      } else {
        inner_pitch[1] = std::min(inner_pitch[1], tilt);
      }
    }
  }
  // On a contradiction nothing is merged, so a calculator that was empty stays empty, which the
  // inner-bounds function below reports as an error.
  if (inner_yaw[0] > inner_yaw[1] || inner_pitch[0] > inner_pitch[1]) {
    LOG(WARNING) << "Invalid range: probably shouldn't use rotated camera.";
    return;
  }
  CombineFOVRanges(inner_yaw, inner_pitch, yaw_, pitch_);
}

PanoCrop ComputePanoCropForGeneralizedCamerasAndRotations(
    const std::vector<std::unique_ptr<GeneralizedCamera>>& cameras,
    const std::vector<std::array<double, 3>>& rotations, double corner_radius,
    bool limit_to_hemisphere) {
  FovCalculatorOptions options;
  options.corner_radius = corner_radius;
  options.limit_to_hemisphere = limit_to_hemisphere;
  options.inner_bounds = false;
  FovCalculator calculator(options);
  for (const auto& camera : cameras) {
    if (calculator.IsFull360()) break;
    if (camera != nullptr) calculator.AddGeneralizedCameraAndRotations(*camera, rotations);
  }
  // No camera at all (or only null entries) covers nothing to crop to.
  if (calculator.IsEmpty()) return WholeSphereUnitCrop();
  const double* yaw = calculator.yaw_range();
  const double* pitch = calculator.pitch_range();
  LOG(INFO) << "Getting FOV range: {" << yaw[0] << "," << yaw[1] << "} and {" << pitch[0] << ","
            << pitch[1] << "}";
  // Takes the side reaching farther from the horizon for both, so nothing seen is cut off: -20..50
  // gives e = -50 and an extent of 100.
  const double e = std::min(pitch[0], -pitch[1]);
  const double yaw_end = std::min(yaw[1], yaw[0] + 360);
  return UnitCrop(yaw[0], yaw_end, e, -2 * e);
}

util::Status ComputeInnerBoundsPanoCropForGeneralizedCamera(const GeneralizedCamera& camera,
                                                            bool limit_to_hemisphere,
                                                            PanoCrop* crop) {
  FovCalculatorOptions options;
  options.corner_radius = 0;
  options.limit_to_hemisphere = limit_to_hemisphere;
  options.inner_bounds = true;
  FovCalculator calculator(options);
  calculator.AddGeneralizedCameraAndRotations(camera, {});
  const double* yaw = calculator.yaw_range();
  const double* pitch = calculator.pitch_range();
  // Here the nearer side decides, so the crop stays inside the range: -20..50 gives e = -20 and an
  // extent of 40. If the horizon is not strictly inside, e >= -e holds and the call fails with
  // `crop` untouched.
  const double e = std::max(pitch[0], -pitch[1]);
  if (calculator.IsEmpty() || yaw[0] >= yaw[1] || e >= -e) {
    return util::UnimplementedError("Camera seems to be rotated.");
  }
  LOG(INFO) << "Getting inner FOV bounds: {" << yaw[0] << "," << yaw[1] << "} and {" << e << ","
            << -e << "}";
  *crop = UnitCrop(yaw[0], std::min(yaw[1], yaw[0] + 360), e, -2 * e);
  return util::OkStatus();
}

namespace {

FovCalculatorOptions ModelCalculatorOptions(double corner_radius) {
  FovCalculatorOptions options;
  options.corner_radius = corner_radius;
  options.limit_to_hemisphere = true;
  options.inner_bounds = false;
  options.pole_tolerance = std::ldexp(1.0, -52);
  return options;
}

// Adds the view's camera, wrapped as a pinhole camera, with the zero rotation.
void AddViewCamera(const vision::sfm::View& view, FovCalculator* calculator) {
  std::unique_ptr<GeneralizedCamera> camera =
      GeneralizedCamera::CreateSimplePinholeCamera(view.Camera());
  if (camera == nullptr) {
    LOG(WARNING) << "Skipping view " << view.Id() << ": its camera is not usable";
    return;
  }
  calculator->AddGeneralizedCameraAndRotations(*camera, {{0, 0, 0}});
}

}  // namespace

PanoCrop ComputePanoCropForModel(const vision::sfm::Model& model, double corner_radius,
                                 unsigned first_view_id, unsigned last_view_id) {
  FovCalculator calculator(ModelCalculatorOptions(corner_radius));
  LOG(INFO) << "Using FOV of Views " << first_view_id << "-" << last_view_id;
  const auto view_ids = model.ViewIds();
  for (uint32_t view_id : *view_ids) {
    if (calculator.IsFull360()) break;
    const vision::sfm::View* view = model.View(view_id);
    if (!view->IsEstimated()) continue;
    if (view_id < first_view_id || view_id > last_view_id) {
      // r[4] is the middle element, the cosine of the angle between the camera's y axis and the
      // world's. The absolute value lets an upside-down camera pass as level, and the minimum
      // keeps rounding above 1 from making acos return NaN.
      double r[9];
      view->Camera().GetOrientationAsRotationMatrix(r);
      // Outside the range only views looking within 20 degrees of level count.
      if (std::acos(std::min(1.0, std::abs(r[4]))) > 0.3490658503988659) continue;
    }
    AddViewCamera(*view, &calculator);
  }
  if (calculator.IsEmpty()) return WholeSphereUnitCrop();
  const double* yaw = calculator.yaw_range();
  const double* pitch = calculator.pitch_range();
  const double e = std::min(pitch[0], -pitch[1]);
  return UnitCrop(yaw[0], std::min(yaw[1], yaw[0] + 360), e, -2 * e);
}

PanoCrop ComputePanoCropForCalibration(const vision::sfm::Model& model, double corner_radius,
                                       double max_horizontal_fov, double max_vertical_fov) {
  FovCalculator calculator(ModelCalculatorOptions(corner_radius));
  const auto view_ids = model.ViewIds();
  for (uint32_t view_id : *view_ids) {
    if (calculator.IsFull360()) break;
    const vision::sfm::View* view = model.View(view_id);
    // A stored calibration may hold views that were never estimated: they
    // describe no lens, so they are left out instead of ending the process.
    if (!view->IsEstimated()) {
      LOG(WARNING) << "Skipping view " << view_id << " of the calibration: not estimated";
      continue;
    }
    AddViewCamera(*view, &calculator);
  }
  if (calculator.IsEmpty()) return WholeSphereUnitCrop();
  const double* yaw = calculator.yaw_range();
  const double* pitch = calculator.pitch_range();
  // Yaw is made symmetric about straight ahead as well, before the cap: -40..60 becomes -60..60,
  // and a maximum of 100 cuts it to -50..50.
  const double lo = std::min(yaw[0], -yaw[1]);
  const double hi = -lo;
  LOG(INFO) << "Max FOV: " << max_horizontal_fov << " " << max_vertical_fov;
  const double yaw_lo = std::max(lo, -max_horizontal_fov / 2);
  const double yaw_hi = std::min(hi, max_horizontal_fov / 2);
  const double pitch_lo = std::max(pitch[0], -max_vertical_fov / 2);
  const double pitch_hi = std::min(pitch[1], max_vertical_fov / 2);
  LOG(INFO) << "FOV " << 2 * yaw_hi << "x" << 2 * pitch_hi;
  // Both pitch bounds are already capped, so widening to the farther one stays within the maximum:
  // -30..45 with a maximum of 80 becomes -30..40, then -40..40.
  const double e = std::min(pitch_lo, -pitch_hi);
  return UnitCrop(yaw_lo, yaw_hi, e, -2 * e);
}

}  // namespace vr_pelton

