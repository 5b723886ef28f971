/*
 * Builds two-camera rig priors and keeps a process-wide table of them by name. The public
 * factories reduce to one builder, which copies a lens template for both cameras and fills in
 * exact positions and a rotation around which the orientation may vary. Two Z CAM rigs are built
 * and registered by a static initialiser, so the mutex and the table pointer must be usable before
 * ordinary code runs. Registration and lookup both go through that mutex, and a lookup returns a
 * copy, so callers can change their rig without touching the table.
 */
#include "vr/pelton/editor/stitch/camera_rig_type.h"

#include <cmath>
#include <map>
#include <tuple>

#include "Eigen/Geometry"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"

namespace vr_pelton {
namespace {

using vision::sfm::ViewMetadata;

// Constant-initialised, so static initialisers in other translation units can lock it whatever
// order they run in.
absl::Mutex global_factory_mutex(absl::kConstInit);
// Created by the first registration and never destroyed, so lookups from
// other static initialisers or exiting threads stay valid.
std::map<std::string, CameraRigType>* global_camera_rig_types
    ABSL_GUARDED_BY(global_factory_mutex) = nullptr;

constexpr double kDegreesToRadians = M_PI / 180.0;

// Writes the rotation as an angle-axis vector: its direction is the axis and its length the angle
// in radians. With a yaw the product is Rz(roll) * Ry(yaw), so a vector is yawed first and rolled
// second; swapping the factors would in general give another pose.
void SetOrientationMean(double roll_degrees, double yaw_degrees, double* mean) {
  const double roll = roll_degrees * kDegreesToRadians;
  const double yaw = yaw_degrees * kDegreesToRadians;
  // The comparison also accepts -0.0, which a zero convergence yields for camera 0, so such a rig
  // gets exactly the plain stereo orientation.
  if (yaw == 0.0) {
    // Exactly the roll about the optical axis, without a round trip through
    // a quaternion.
    mean[0] = 0.0;
    mean[1] = 0.0;
    mean[2] = roll;
    return;
  }
  const Eigen::Quaterniond rotation = Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
                                      Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()));
  const Eigen::AngleAxisd angle_axis(rotation);
  // For roll 0 and yaw 180 this is about (0, 3.14159, 0).
  const Eigen::Vector3d vector = angle_axis.angle() * angle_axis.axis();
  for (int i = 0; i < 3; ++i) mean[i] = vector[i];
}

// Shared builder behind the factories. Index 0 of the positions, rolls and yaws belongs to camera
// 0, which is pushed first; the variances apply to both cameras.
CameraRigType CreateDualCameraRigTypeWithConvergence(const ViewMetadata& metadata,
                                                     const Eigen::Vector3d& position0,
                                                     const Eigen::Vector3d& position1,
                                                     double roll0, double roll1, double yaw0,
                                                     double yaw1, double variance_x,
                                                     double variance_y, double variance_z) {
  const Eigen::Vector3d positions[2] = {position0, position1};
  const double rolls[2] = {roll0, roll1};
  const double yaws[2] = {yaw0, yaw1};
  const double variances[3] = {variance_x, variance_y, variance_z};

  CameraRigType rig;
  rig.adjust_pixel_aspect_ratio = false;
  for (int i = 0; i < 2; ++i) {
    ViewMetadata camera = metadata;
    camera.position.is_known = true;
    for (int k = 0; k < 3; ++k) camera.position.mean[k] = positions[i][k];
    // A known value with zero covariance is exact. Clearing the array also drops whatever the
    // template held.
    for (double& c : camera.position.covariance) c = 0.0;

    camera.orientation.is_known = true;
    SetOrientationMean(rolls[i], yaws[i], camera.orientation.mean);
    for (double& c : camera.orientation.covariance) c = 0.0;
    // The 3x3 covariance is stored as nine entries, so k * 3 + k reaches 0, 4 and 8, the diagonal.
    // The other entries keep the zeros just written, which leaves the axes uncorrelated.
    for (int k = 0; k < 3; ++k) camera.orientation.covariance[k * 3 + k] = variances[k];
    rig.view_metadatas.push_back(camera);
  }
  return rig;
}

// Takes a variance, not a standard deviation: 10 for a focal length means a deviation of about
// 3.16.
void SetKnown(double mean, double variance, vision::sfm::Parameter<1>* parameter) {
  parameter->is_known = true;
  parameter->mean[0] = mean;
  parameter->covariance[0] = variance;
}

// The 2x2 covariance gets the same variance on both axes and no correlation between them.
void SetKnownPrincipalPoint(double x, double y, double variance, ViewMetadata* metadata) {
  metadata->principal_point.is_known = true;
  metadata->principal_point.mean[0] = x;
  metadata->principal_point.mean[1] = y;
  metadata->principal_point.covariance[0] = variance;
  metadata->principal_point.covariance[1] = 0.0;
  metadata->principal_point.covariance[2] = 0.0;
  metadata->principal_point.covariance[3] = variance;
}

// The Z CAM K1 Pro: one sensor mode per frame-rate class, same lens.
ViewMetadata ZcamTemplate(const std::string& name, int width, int height, double focal_length) {
  // The third radial and both tangential terms stay at the ViewMetadata defaults, which the tests
  // expect to be known zeros with zero variance.
  ViewMetadata metadata;
  metadata.image_size_x = width;
  metadata.image_size_y = height;
  SetKnown(focal_length, 10.0, &metadata.focal_length);
  // For the 2120 x 1248 mode the centre is (1060, 624).
  SetKnownPrincipalPoint(width * 0.5, height * 0.5, 10.0, &metadata);
  SetKnown(0.0, 0.0, &metadata.skew);
  SetKnown(1.0, 0.0, &metadata.pixel_aspect_ratio);
  SetKnown(0.04, 0.01, &metadata.radial_distortion_1);
  SetKnown(-0.02, 0.01, &metadata.radial_distortion_2);
  // Both cameras are copied from this template, so they share the rig's name as their group id.
  metadata.group_id = name;
  metadata.projection_type = vision::sfm::ProjectionType::FISHEYE;
  return metadata;
}

// Uses the same public registration as other callers, which creates the table on first use. The
// baseline of 0.065 puts the cameras at x = -0.0325 and 0.0325, and a variance of 1e-5 is a
// standard deviation of about 0.0032 radians, or 0.18 degrees, per axis.
bool RegisterZcamRigs() {
  for (const auto& [name, width, height, focal] :
       {std::make_tuple("zcamdioptra", 2880, 2880, 840.0),
        std::make_tuple("zcam60fpsdioptra", 2120, 1248, 420.0)}) {
    CameraRigTypeRegistry::RegisterCameraRigtype(
        name, CreateStereoCameraRigType(ZcamTemplate(name, width, height, focal), 0.065, 0.0, 0.0,
                                        1e-5, 1e-5, 1e-5));
  }
  return true;
}

// Exists to give the registration a static initialiser to run in; nothing reads the value, hence
// the attribute.
[[maybe_unused]] const bool zcam_rigs_registered = RegisterZcamRigs();

// The caller must already hold the mutex. Both public lookups share this body because absl::Mutex
// is not reentrant: one of them calling the other would deadlock.
std::unique_ptr<CameraRigType> LookUpLocked(const std::string& name)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(global_factory_mutex) {
  // The table exists from the first registration on, so a null pointer means that nothing was
  // registered, which is logged differently from an unknown name.
  if (global_camera_rig_types == nullptr) {
    LOG(ERROR) << "No camera rig is registered";
    return nullptr;
  }
  const auto it = global_camera_rig_types->find(name);
  if (it == global_camera_rig_types->end()) {
    LOG(ERROR) << "Camera rig not found for " << name;
    return nullptr;
  }
  return std::make_unique<CameraRigType>(it->second);
}

}  // namespace

CameraRigType CreateStereoCameraRigType(const ViewMetadata& metadata, double baseline,
                                        double roll0, double roll1, double orientation_variance_x,
                                        double orientation_variance_y,
                                        double orientation_variance_z) {
  // Zero yaws take the exact branch of SetOrientationMean.
  return CreateDualCameraRigTypeWithConvergence(
      metadata, Eigen::Vector3d(-baseline / 2, 0, 0), Eigen::Vector3d(baseline / 2, 0, 0), roll0,
      roll1, 0.0, 0.0, orientation_variance_x, orientation_variance_y, orientation_variance_z);
}

CameraRigType CreateStereoCameraRigTypeWithConvergence(
    const ViewMetadata& metadata, double baseline, double roll0, double roll1, double convergence,
    double orientation_variance_x, double orientation_variance_y, double orientation_variance_z) {
  // The angle is split evenly: a convergence of 30 yaws camera 0 by -15 degrees and camera 1 by
  // 15.
  return CreateDualCameraRigTypeWithConvergence(
      metadata, Eigen::Vector3d(-baseline / 2, 0, 0), Eigen::Vector3d(baseline / 2, 0, 0), roll0,
      roll1, -convergence / 2, convergence / 2, orientation_variance_x, orientation_variance_y,
      orientation_variance_z);
}

CameraRigType CreatePanoramaCameraRigType(const ViewMetadata& metadata, double distance,
                                          double orientation_variance_x,
                                          double orientation_variance_y,
                                          double orientation_variance_z) {
  // Camera 0 sits at +z and looks along +z; camera 1 sits at -z and is turned to look along -z, so
  // they face away from each other.
  return CreateDualCameraRigTypeWithConvergence(
      metadata, Eigen::Vector3d(0, 0, distance / 2), Eigen::Vector3d(0, 0, -distance / 2), 0.0,
      0.0, 0.0, 180.0, orientation_variance_x, orientation_variance_y, orientation_variance_z);
}

CameraRigType CreateStandardCameraRigType(int width, int height, double focal_length,
                                          double pixel_aspect_ratio) {
  ViewMetadata metadata;
  metadata.image_size_x = width;
  metadata.image_size_y = height;
  SetKnown(focal_length, 10.0, &metadata.focal_length);
  SetKnown(0.0, 0.0, &metadata.skew);
  SetKnown(pixel_aspect_ratio, 0.0, &metadata.pixel_aspect_ratio);
  SetKnownPrincipalPoint(width * 0.5, height * 0.5, 10.0, &metadata);
  SetKnown(0.0, 0.01, &metadata.radial_distortion_1);
  SetKnown(0.0, 0.01, &metadata.radial_distortion_2);
  SetKnown(0.0, 0.01, &metadata.radial_distortion_3);
  SetKnown(0.01, 1e-5, &metadata.tangential_distortion_1);
  SetKnown(0.01, 1e-5, &metadata.tangential_distortion_2);
  metadata.projection_type = vision::sfm::ProjectionType::FISHEYE;
  // A variance of 1e-4 is a standard deviation of 0.01 radians, about 0.57 degrees, which is
  // looser than the Z CAM rigs.
  return CreateDualCameraRigTypeWithConvergence(metadata, Eigen::Vector3d(-0.032, 0, 0),
                                                Eigen::Vector3d(0.032, 0, 0), 0.0, 0.0, 0.0, 0.0,
                                                1e-4, 1e-4, 1e-4);
}

void CameraRigTypeRegistry::RegisterCameraRigtype(const std::string& name,
                                                  const CameraRigType& rig) {
  absl::MutexLock lock(&global_factory_mutex);
  if (global_camera_rig_types == nullptr) {
    global_camera_rig_types = new std::map<std::string, CameraRigType>();
  }
  // Checked before the assignment because operator[] would silently replace the earlier rig.
  // LOG(FATAL) aborts, so the assignment is reached for new names only.
  if (global_camera_rig_types->count(name) > 0) {
    LOG(FATAL) << "There already exists a CameraRigType registered with "
               << "the name: " << name;
  }
  (*global_camera_rig_types)[name] = rig;
}

std::unique_ptr<CameraRigType> CameraRigTypeRegistry::GetCameraRigTypeFromString(
    const std::string& name) {
  absl::MutexLock lock(&global_factory_mutex);
  return LookUpLocked(name);
}

std::vector<std::string> CameraRigTypeRegistry::GetRegisteredRigTypes() {
  absl::MutexLock lock(&global_factory_mutex);
  std::vector<std::string> names;
  // Before the first registration the result is an empty list; afterwards std::map's key order
  // gives the sorting.
  if (global_camera_rig_types == nullptr) return names;
  for (const auto& entry : *global_camera_rig_types) names.push_back(entry.first);
  return names;
}

std::unique_ptr<CameraRigType> CameraRigTypeRegistry::GetCameraRigTypeFromNameAndFps(
    const std::string& name, double fps) {
  absl::MutexLock lock(&global_factory_mutex);
  // The name must match exactly, so asking for the high-rate rig at 24 fps still returns that rig.
  // A NaN rate compares false and keeps the name as given.
  if (fps >= 45.0 && name == "zcamdioptra") {
    const std::string high_rate = "zcam60fpsdioptra";
    LOG(INFO) << "FPS is: " << fps << ". Switching from " << name << " to " << high_rate;
    return LookUpLocked(high_rate);
  }
  return LookUpLocked(name);
}

}  // namespace vr_pelton
