/*
 * Recovers cameras from textured meshes by treating each vertex as a pair of viewing direction and
 * image point. The lens path puts the pairs into a one-view model, seeds focal length and roll
 * with medians, and lets bundle adjustment refine the camera. The panorama paths work with
 * longitude and latitude instead: one derives a linear crop from two well-separated vertices, the
 * other takes the angular extent of the mesh and measures how far its texture departs from uniform
 * spacing. The error function projects the vertices through a finished camera to show how well it
 * reproduces the mesh.
 */
#include "vr/pelton/sfm/camera_from_mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "glog/logging.h"
#include "vision/sfm/estimate_camera.h"
#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/model.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/track.h"
#include "vision/sfm/view.h"

namespace vr_pelton {
namespace {

constexpr double kRadToDeg = 57.29577951308232;
// Longitude changes very fast near the poles, so the crop fit ignores vertices whose latitude is
// beyond 85 degrees either way.
constexpr double kPoleMargin = 0.08726646259971647;  // 5 degrees

bool IsFiniteVertex(const tessaly::Mesh_Vertex& v) {
  return std::isfinite(v.position().x()) && std::isfinite(v.position().y()) &&
         std::isfinite(v.position().z()) && std::isfinite(v.texture_coordinate().u()) &&
         std::isfinite(v.texture_coordinate().v());
}

// Brings an angle into [lo, lo + 2π). One turn either way covers the usual inputs, and the floor
// step handles angles further off. With lo = -π, 3π/2 becomes -π/2.
double Wrap(double a, double lo) {
  const double hi = lo + 2 * M_PI;
  if (a < lo) a += 2 * M_PI;
  if (a >= hi) a -= 2 * M_PI;
  if (a < lo || a >= hi) a -= 2 * M_PI * std::floor((a - lo) / (2 * M_PI));
  return a;
}

// Longitude and latitude of a mesh position in the camera frame.
void LonLat(const tessaly::Mesh_Vertex_Position& p, double* lon, double* lat) {
  double x = p.x(), z = p.z();
  // Tiny x and z are rounding noise around the vertical axis and would give a random longitude.
  // After snapping, the pole needs its own branch, because atan2(0, -0.0) is π and not 0.
  if (std::fabs(x) <= 1e-8) x = 0;
  if (std::fabs(z) <= 1e-8) z = 0;
  *lon = (x == 0 && z == 0) ? 0.0 : std::atan2(x, -z);
  // Computed in double so that squaring float coordinates cannot overflow. A position at the
  // origin gives 0/0, so the latitude is NaN and callers must test it; the clamp below only
  // absorbs rounding just past ±1.
  const double r = std::sqrt(double(p.x()) * p.x() + double(p.y()) * p.y() + double(p.z()) * p.z());
  *lat = std::asin(std::clamp(-p.y() / r, -1.0, 1.0));
}

// Reorders the caller's vector and needs at least one value. For an even count it takes the upper
// of the two middle values: {1, 2, 3, 4} gives 3.
double Median(std::vector<double>* values) {
  auto mid = values->begin() + values->size() / 2;
  std::nth_element(values->begin(), mid, values->end());
  return *mid;
}

}  // namespace

vision::sfm::ViewMetadata GetViewMetadataTemplateForCameraFromMesh(int width, int height) {
  vision::sfm::ViewMetadata meta;
  meta.image_size_x = width;
  meta.image_size_y = height;
  meta.position.is_known = true;
  meta.skew.is_known = true;
  meta.radial_distortion_3.is_known = false;
  meta.tangential_distortion_1.is_known = false;
  meta.tangential_distortion_2.is_known = false;
  meta.projection_type = vision::sfm::ProjectionType::FISHEYE;
  return meta;
}

std::unique_ptr<vision::sfm::Camera> CameraFromMesh(const tessaly::Mesh& mesh,
                                                    const vision::sfm::ViewMetadata& meta) {
  // A limit of 0 switches subsampling off, so every finite vertex takes part.
  return CameraFromMeshWithVertexSubsampling(mesh, meta, 0);
}

std::unique_ptr<vision::sfm::Camera> CameraFromMeshWithVertexSubsampling(
    const tessaly::Mesh& mesh, const vision::sfm::ViewMetadata& meta, int max_vertices) {
  using vision::sfm::Camera;
  const int w = meta.image_size_x, h = meta.image_size_y;
  if (w < 1 || h < 1) {
    LOG(ERROR) << "Metadata must contain valid image size";
    return nullptr;
  }
  std::vector<int> indices;
  indices.reserve(mesh.vertices_size());
  for (int i = 0; i < mesh.vertices_size(); ++i) {
    if (IsFiniteVertex(mesh.vertices(i))) indices.push_back(i);
  }
  const int n = static_cast<int>(indices.size());
  if (n <= 6) {
    LOG(ERROR) << "too few mesh vertices";
    return nullptr;
  }
  int k = 1;
  if (max_vertices >= 1) {
    // Integer division makes the limit approximate. 1000 vertices with a limit of 300 give a step
    // of 3 and 334 vertices used; 500 with the same limit give a step of 1, so all 500 are used.
    k = n / max_vertices;
    if (k < 2) {
      k = 1;
    } else {
      LOG(INFO) << "From " << n << " vertices, "
                << "use subsampling factor of " << k;
    }
  }
  if (k > 1) {
    // Mesh vertices often come in grid order, where a fixed stride could pick out a few columns.
    // Shuffling first spreads the choice, and the constant seed makes it repeatable.
    std::minstd_rand engine(1);
    std::shuffle(indices.begin(), indices.end(), engine);
  }
  std::vector<int> used;
  for (int p = 0; p < n; p += k) used.push_back(indices[p]);

  std::vector<vision::sfm::ViewFeature> features;
  features.reserve(used.size());
  for (int i : used) {
    const auto& tc = mesh.vertices(i).texture_coordinate();
    vision::sfm::ViewFeature f;
    // The vertex index serves as track id, which is how the loops below find the direction that
    // belongs to a feature.
    f.track_id = static_cast<uint32_t>(i);
    f.x = static_cast<float>(w) * tc.u();
    f.y = static_cast<float>(h * (1.0 - tc.v()));
    f.sigma = 0;
    features.push_back(f);
  }
  vision::sfm::Model model;
  // The model is new, so its first view must get id 0. The later calls with view 0 rely on that.
  CHECK(0 == model.AddViewWithFeatures("0", features))
      << "0 == model.AddViewWithFeatures(kViewName, features)";
  for (int i : used) {
    const auto& p = mesh.vertices(i).position();
    vision::sfm::Track* track = model.MutableTrack(static_cast<uint32_t>(i));
    track->SetEstimated(true);
    double* point = track->MutablePoint();
    point[0] = p.x();
    point[1] = -p.y();
    point[2] = -p.z();
    // A last coordinate of 0 makes this a point at infinity, a pure direction, so the distance of
    // the mesh from the origin has no influence on the fit.
    point[3] = 0;
  }
  vision::sfm::View* view = model.MutableView(0);
  view->SetEstimated(true);
  vision::sfm::ViewMetadata* vm = view->MutableMetadata();
  *vm = meta;
  // Overrides whatever position the caller's metadata carries: directions alone cannot determine
  // where a camera stands.
  vm->position = vision::sfm::Parameter<3>(true);
  Camera camera(meta.projection_type);
  camera.SetImageSize(w, h);
  vision::sfm::SetKnownIntrinsicsFromMetadata(meta, &camera);
  // The centre of the image is the starting guess. It has to be set before the seeds below, which
  // measure pixel offsets from it.
  if (!meta.principal_point.is_known) camera.SetPrincipalPoint(w * 0.5, h * 0.5);
  const double cx = camera.PrincipalPointX(), cy = camera.PrincipalPointY();
  const bool fisheye = meta.projection_type == vision::sfm::ProjectionType::FISHEYE;

  if (!meta.focal_length.is_known) {
    std::vector<double> candidates;
    for (const auto& f : features) {
      const double* X = model.Track(f.track_id)->Point();
      const double r = std::hypot(f.x - cx, f.y - cy);
      const double rho = std::sqrt(X[0] * X[0] + X[1] * X[1]);
      // A fisheye follows r = f·θ and a perspective lens r = f·ρ/|z|, so each vertex gives its own
      // estimate of f. A fisheye pixel 300 from the centre that looks 90 degrees off axis gives
      // 300 / (π/2), about 191.
      const double c = fisheye ? r / std::atan2(rho, X[2]) : std::fabs(X[2]) * r / rho;
      // A pixel at the principal point gives 0/0; it says nothing of the focal length.
      if (std::isfinite(c)) candidates.push_back(c);
    }
    if (candidates.empty()) {
      LOG(ERROR) << "No vertex of the mesh gives a focal length";
      return nullptr;
    }
    // Lens distortion skews the estimates towards the rim; the median is a steady start that a few
    // bad vertices cannot pull away.
    camera.SetFocalLength(Median(&candidates));
  }
  if (!meta.orientation.is_known) {
    std::vector<double> candidates;
    for (const auto& f : features) {
      const double* X = model.Track(f.track_id)->Point();
      const double dx = f.x - cx, dy = f.y - cy;
      // The angle that turns the direction's (X, Y) onto the pixel offset, from their cross and
      // dot products. Direction (1, 0) seen at offset (0, 1) gives 90 degrees.
      const double a = std::atan2(dy * X[0] - dx * X[1], dy * X[1] + dx * X[0]);
      // The range starts at -135 degrees so that a camera mounted upside down does not straddle
      // the cut: 179 and -179 become 179 and 181, and their median stays meaningful.
      if (std::isfinite(a)) candidates.push_back(Wrap(a, -0.75 * M_PI));
    }
    if (!candidates.empty()) {
      const double aa[3] = {0, 0, Median(&candidates)};
      camera.SetOrientationFromAngleAxis(aa);
    }
  }
  *view->MutableCamera() = camera;

  vision::sfm::BundleAdjustmentOptions options = vision::sfm::SinglePointAdjustmentOptions();
  options.bound_point_w = false;
  options.use_pose_priors = true;
  // The solver works on the copy of the camera inside the model, so the result is read back from
  // there and not from `camera`.
  vision::sfm::DefaultBundleAdjusterFactory().Create(options)->Solve({0}, {}, &model);
  return std::make_unique<Camera>(model.View(0)->Camera());
}

// Fits u and v as linear functions of longitude and latitude. The first usable vertex is the
// anchor; its partner is the one whose smaller angular gap, in longitude or latitude, is largest,
// so that both scales rest on a wide base.
std::unique_ptr<GeneralizedCamera> CroppedEquirectCameraFromMesh(const tessaly::Mesh& mesh) {
  if (mesh.vertices_size() < 2) return nullptr;
  bool have_anchor = false;
  double lon_a = 0, lat_a = 0, u_a = 0, v_a = 0;
  // In radians; a partner must be further than this from the anchor on both axes, or the divisions
  // below would magnify noise.
  double best = 0.001;
  bool have_b = false;
  double lon_b = 0, lat_b = 0, u_b = 0, v_b = 0;
  for (const auto& vertex : mesh.vertices()) {
    if (!IsFiniteVertex(vertex)) continue;
    double lon, lat;
    LonLat(vertex.position(), &lon, &lat);
    if (!std::isfinite(lat) || std::fabs(lat) > M_PI / 2 - kPoleMargin) continue;
    const double u = vertex.texture_coordinate().u();
    const double v = 1.0 - vertex.texture_coordinate().v();
    if (!have_anchor) {
      have_anchor = true;
      lon_a = lon, lat_a = lat, u_a = u, v_a = v;
      continue;
    }
    if (!(std::fabs(u - u_a) > 0.001 && std::fabs(v - v_a) > 0.001)) continue;
    const double score = std::min(std::fabs(lat_a - lat), std::fabs(Wrap(lon_a - lon, -M_PI)));
    if (score > best) {
      best = score;
      have_b = true;
      lon_b = lon, lat_b = lat, u_b = u, v_b = v;
    }
  }
  if (!have_b) {
    LOG(INFO) << "Could not find two vertices with enough distance";
    return nullptr;
  }
  // Longitude is measured in the direction of growing u and wrapped to [0, 2π), so a crop may
  // cross the ±180 line. From 170 degrees at u = 0.25 to -170 at u = 0.75 is 20 degrees, not -340.
  const double sx =
      u_a <= u_b ? (u_b - u_a) / Wrap(lon_b - lon_a, 0) : (u_a - u_b) / Wrap(lon_a - lon_b, 0);
  const double sy = (v_a - v_b) / (lat_a - lat_b);
  // The negated comparisons also catch NaN. A scale of zero or below means the texture runs
  // against the latitude, which this camera cannot express.
  if (!(sy > 0) || !(sx > 0) || !std::isfinite(sx) || !std::isfinite(sy)) return nullptr;
  PanoCrop crop;
  // The crop is one unit wide, so the full panorama is counted in crops: half the crop per 20
  // degrees makes 9 crops for 360 degrees.
  crop.full_width = 2 * M_PI * sx;
  crop.full_height = M_PI * sy;
  crop.crop_width = 1;
  crop.crop_height = 1;
  // Follows the line back to u = 0, v = 0. In the example above, 170 - 0.25 · 40 puts the left
  // edge at 160 degrees.
  const double yaw = lon_a - u_a / sx;
  const double pitch = lat_a - v_a / sy;
  // A start within 0.001 radians of the panorama's edge is taken as exactly that edge, so rounding
  // does not shift a full panorama.
  crop.yaw_start = std::fabs(yaw + M_PI) <= 0.001 ? -180.0 : yaw * kRadToDeg;
  crop.pitch_start = std::fabs(pitch + M_PI / 2) <= 0.001 ? -90.0 : pitch * kRadToDeg;
  return GeneralizedCamera::CreateCroppedEquirectCamera(crop);
}

std::unique_ptr<GeneralizedCamera> FoveatedCameraFromMesh(const tessaly::Mesh& mesh,
                                                          double min_ratio, double max_ratio) {
  if (mesh.vertices_size() < 2) {
    LOG(ERROR) << "Unable to deduce pano crop from the foveated mesh.";
    return nullptr;
  }
  // The bounds start inverted. If no vertex is usable they stay that way, and the check after the
  // loop returns null.
  double lat_min = std::numeric_limits<double>::infinity(), lat_max = -lat_min;
  double lon_min = lat_min, lon_max = -lat_min;
  for (const auto& vertex : mesh.vertices()) {
    if (!IsFiniteVertex(vertex)) continue;
    double lon, lat;
    LonLat(vertex.position(), &lon, &lat);
    if (!std::isfinite(lat)) continue;
    lat_min = std::min(lat_min, lat);
    lat_max = std::max(lat_max, lat);
    // A vertex on the vertical axis has a latitude but no real longitude; the 0 that LonLat
    // reports for it must not widen the horizontal range.
    if (std::fabs(vertex.position().x()) > 1e-8 || std::fabs(vertex.position().z()) > 1e-8) {
      lon_min = std::min(lon_min, lon);
      lon_max = std::max(lon_max, lon);
    }
  }
  if (!(lon_max > lon_min) || !(lat_max > lat_min)) {
    LOG(ERROR) << "Unable to deduce pano crop from the foveated mesh.";
    return nullptr;
  }
  PanoCrop crop;
  crop.yaw_start = lon_min * kRadToDeg;
  crop.pitch_start = lat_min * kRadToDeg;
  crop.crop_width = 1;
  crop.crop_height = 1;
  // Scales the panorama so that the measured extent fills one unit: a mesh 180 degrees wide gives
  // a full width of 2.
  crop.full_width = 2 * M_PI / (lon_max - lon_min);
  crop.full_height = M_PI / (lat_max - lat_min);
  std::unique_ptr<GeneralizedCamera> equirect =
      GeneralizedCamera::CreateCroppedEquirectCamera(crop);
  if (equirect == nullptr) return nullptr;
  std::vector<double> ratios;
  for (const auto& vertex : mesh.vertices()) {
    if (!IsFiniteVertex(vertex)) continue;
    const auto& p = vertex.position();
    const double point[4] = {p.x(), -p.y(), -p.z(), 1};
    double pixel[2];
    if (!equirect->Project(point, pixel)) continue;
    double ratio;
    // Each axis gives its own estimate by comparing the evenly spaced position with the texture
    // coordinate. A vertex can thus add two ratios, one or none, and the median settles on one
    // value for both axes.
    if (GetFoveationRatio(pixel[0], vertex.texture_coordinate().u(), &ratio) &&
        std::isfinite(ratio)) {
      ratios.push_back(ratio);
    }
    if (GetFoveationRatio(pixel[1], vertex.texture_coordinate().v(), &ratio) &&
        std::isfinite(ratio)) {
      ratios.push_back(ratio);
    }
  }
  if (ratios.empty()) {
    LOG(ERROR) << "Unable to deduce foveation ratio from the foveated mesh.";
    return nullptr;
  }
  const double ratio = Median(&ratios);
  // A ratio equal to 1 up to rounding means the texture is evenly spaced, so there is no foveation
  // to model.
  if (std::fabs(ratio - 1) <= 7.105427357601002e-15 || ratio < min_ratio || ratio > max_ratio) {
    return nullptr;
  }
  return GeneralizedCamera::CreateFoveatedCamera(*equirect, ratio);
}

// The result has one entry per vertex in mesh order, so unusable vertices get infinity instead of
// being dropped and the indices stay aligned.
std::vector<double> ComputeReprojectionErrorsForMesh(const GeneralizedCamera& camera,
                                                     const tessaly::Mesh& mesh) {
  const double m = camera.GetModulusX();
  std::vector<double> errors;
  errors.reserve(mesh.vertices_size());
  for (const auto& vertex : mesh.vertices()) {
    const auto& p = vertex.position();
    const auto& tc = vertex.texture_coordinate();
    const double ex = tc.u() * camera.ImageSizeX();
    const double ey = camera.ImageSizeY() * (1.0 - tc.v());
    const double point[4] = {p.x(), -p.y(), -p.z(), 0};
    // The answer of Project is not looked at: a fisheye's 90-degree rim has
    // depth 0 and still its pixel. A camera that leaves the pixel unwritten
    // leaves NaN, which counts as infinitely far.
    double pixel[2] = {NAN, NAN};
    if (IsFiniteVertex(vertex)) camera.Project(point, pixel);
    if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1])) {
      errors.push_back(std::numeric_limits<double>::infinity());
      continue;
    }
    // On the vertical axis the longitude is arbitrary, so only the vertical distance counts.
    if (std::fabs(p.x()) <= 1e-8 && std::fabs(p.z()) <= 1e-8) {
      errors.push_back(std::fabs(pixel[1] - ey));
      continue;
    }
    double d = pixel[0] - ex;
    if (m > 0) {
      // Takes the short way round: with a modulus of 1000, a difference of 950 pixels is really
      // 50.
      const double r = std::fabs(std::fmod(d, m));
      d = std::min(r, m - r);
    }
    const double e = std::sqrt(d * d + (pixel[1] - ey) * (pixel[1] - ey));
    errors.push_back(std::isfinite(e) ? e : std::numeric_limits<double>::infinity());
  }
  return errors;
}

}  // namespace vr_pelton
