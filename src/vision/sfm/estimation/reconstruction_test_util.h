// Synthetic scenes for the reconstruction tests: perspective cameras with
// exact intrinsics, and models whose tracks are the projections of chosen
// points.
#ifndef VISION_SFM_ESTIMATION_RECONSTRUCTION_TEST_UTIL_H_
#define VISION_SFM_ESTIMATION_RECONSTRUCTION_TEST_UTIL_H_

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "ceres/cost_function.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/image_feature.h"
#include "vision/sfm/model.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/solvers/similarity_transformation.h"
#include "vision/sfm/two_view_info.h"
#include "vision/sfm/undirected_graph.h"
#include "vision/sfm/view_state.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {
namespace testing_util {

inline Camera MakeCamera(const Eigen::Vector3d& centre, const Eigen::Vector3d& angle_axis,
                         double focal_length = 800, int width = 1280, int height = 960) {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(width, height);
  camera.SetFocalLength(focal_length);
  camera.SetPrincipalPoint(width / 2.0, height / 2.0);
  camera.SetPosition(centre.data());
  camera.SetOrientationFromAngleAxis(angle_axis.data());
  return camera;
}

// Exact intrinsics of `camera`; the pose prior has the given means and
// per-axis variances (0 holds the pose constant in adjustment).
inline ViewMetadata PriorMetadata(const Camera& camera, const Eigen::Vector3d& position_mean,
                                  double position_variance,
                                  const Eigen::Vector3d& orientation_mean,
                                  double orientation_variance) {
  ViewMetadata m;
  m.image_size_x = camera.ImageSizeX();
  m.image_size_y = camera.ImageSizeY();
  m.focal_length.is_known = true;
  m.focal_length.mean[0] = camera.FocalLength();
  m.skew.is_known = true;
  m.pixel_aspect_ratio.is_known = true;
  m.pixel_aspect_ratio.mean[0] = 1;
  m.radial_distortion_1.is_known = true;
  m.radial_distortion_2.is_known = true;
  m.principal_point.is_known = true;
  m.principal_point.mean[0] = camera.PrincipalPointX();
  m.principal_point.mean[1] = camera.PrincipalPointY();
  m.position.is_known = true;
  m.orientation.is_known = true;
  for (int i = 0; i < 3; ++i) {
    m.position.mean[i] = position_mean[i];
    m.orientation.mean[i] = orientation_mean[i];
    m.position.covariance[4 * i] = position_variance;
    m.orientation.covariance[4 * i] = orientation_variance;
  }
  return m;
}

inline Eigen::Vector2d ProjectPoint(const Camera& camera, const Eigen::Vector3d& point) {
  const double homogeneous[4] = {point.x(), point.y(), point.z(), 1.0};
  Eigen::Vector2d pixel;
  camera.Project(homogeneous, pixel.data());
  return pixel;
}

// A track seen by the named views at the given pixels.
inline uint32_t AddObservedTrack(const std::vector<std::string>& names,
                                 const std::vector<Eigen::Vector2d>& pixels, Model* model) {
  std::vector<ImageFeature> features;
  for (size_t i = 0; i < names.size(); ++i) {
    features.push_back({names[i], static_cast<float>(pixels[i].x()),
                        static_cast<float>(pixels[i].y()), 1.0f});
  }
  return model->AddTrack(features);
}

// A ring of views around a cloud of points: the true cameras and points of
// one synthetic scene added to a model.
struct RingScene {
  std::vector<uint32_t> view_ids;   // in ring order
  std::vector<Camera> cameras;      // the truth, in ring order
  std::vector<uint32_t> track_ids;  // in point order
  std::vector<Eigen::Vector3d> points;
};

// Adds `num_views` views named `prefix` + index on a circle of radius 6 in
// the x-z plane around `centre` (heights alternating by 0.3), each looking
// at the centre through a 1280×960 camera with an 800 px focal length, and
// `num_points` tracks of points drawn in a ball of radius 2 around the
// centre, seen by every view with 0.25 px of noise. The metadata knows the
// image size and the whole lens (800 px, centred, no distortion) but no pose. Neighbours up
// to two steps apart on the ring are joined in `graph` (if given), with as
// many 3D points as tracks and 40 homography matches.
inline RingScene AddRingScene(const std::string& prefix, int num_views, int num_points,
                              uint32_t seed, const Eigen::Vector3d& centre, Model* model,
                              UndirectedGraph<uint32_t, ViewState, TwoViewInfo>* graph) {
  RingScene scene;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.25);
  for (int i = 0; i < num_views; ++i) {
    const double angle = 2.0 * M_PI * i / num_views;
    const Eigen::Vector3d position =
        centre + Eigen::Vector3d(6.0 * std::cos(angle), (i % 2) * 0.3, 6.0 * std::sin(angle));
    // Camera axes in world coordinates: z towards the centre, y down.
    const Eigen::Vector3d z = (centre - position).normalized();
    const Eigen::Vector3d down(0, -1, 0);
    const Eigen::Vector3d y = (down - down.dot(z) * z).normalized();
    const Eigen::Vector3d x = y.cross(z);
    Eigen::Matrix3d world_to_camera;
    world_to_camera << x.transpose(), y.transpose(), z.transpose();
    const Eigen::AngleAxisd angle_axis(world_to_camera);
    scene.cameras.push_back(MakeCamera(position, angle_axis.angle() * angle_axis.axis()));

    const std::string name = prefix + std::to_string(i);
    const uint32_t view_id = model->AddView(name);
    ViewMetadata* m = model->MutableView(view_id)->MutableMetadata();
    m->image_size_x = 1280;
    m->image_size_y = 960;
    m->focal_length.is_known = true;
    m->focal_length.mean[0] = 800;
    m->principal_point.is_known = true;
    m->principal_point.mean[0] = 640;
    m->principal_point.mean[1] = 480;
    // A calibrated lens: no skew, square pixels, no distortion to adjust.
    m->skew.is_known = true;
    m->pixel_aspect_ratio.is_known = true;
    m->pixel_aspect_ratio.mean[0] = 1;
    m->radial_distortion_1.is_known = true;
    m->radial_distortion_2.is_known = true;
    scene.view_ids.push_back(view_id);
  }
  while (static_cast<int>(scene.points.size()) < num_points) {
    const Eigen::Vector3d offset(u(rng), u(rng), u(rng));
    if (offset.norm() > 1.0) continue;
    const Eigen::Vector3d point = centre + 2.0 * offset;
    std::vector<ImageFeature> features;
    for (int i = 0; i < num_views; ++i) {
      const Eigen::Vector2d pixel =
          ProjectPoint(scene.cameras[i], point) + Eigen::Vector2d(noise(rng), noise(rng));
      features.push_back({prefix + std::to_string(i), static_cast<float>(pixel.x()),
                          static_cast<float>(pixel.y()), 1.0f});
    }
    scene.track_ids.push_back(model->AddTrack(features));
    scene.points.push_back(point);
  }
  if (graph != nullptr) {
    for (int i = 0; i < num_views; ++i) {
      for (int step = 1; step <= 2 && step < num_views; ++step) {
        graph->AddEdge(scene.view_ids[i], scene.view_ids[(i + step) % num_views],
                       TwoViewInfo{num_points, 40});
      }
    }
  }
  return scene;
}

// Default bundle adjusters that write down the views of every adjustment.
class RecordingBundleAdjusterFactory : public BundleAdjusterFactory {
 public:
  std::unique_ptr<BundleAdjusterBase> Create(const BundleAdjustmentOptions& options) const override {
    return std::make_unique<Adjuster>(options, solves_);
  }
  // The view ids of each adjustment, in order.
  const std::vector<std::set<uint32_t>>& solves() const { return *solves_; }
  void Clear() { solves_->clear(); }

 private:
  class Adjuster : public DefaultBundleAdjuster {
   public:
    Adjuster(const BundleAdjustmentOptions& options,
             std::shared_ptr<std::vector<std::set<uint32_t>>> solves)
        : DefaultBundleAdjuster(options), solves_(std::move(solves)) {}

   protected:
    util::Status Preprocess(const std::unordered_set<uint32_t>& view_ids,
                            const std::unordered_set<uint32_t>& track_ids, Model* model) override {
      solves_->emplace_back(view_ids.begin(), view_ids.end());
      return DefaultBundleAdjuster::Preprocess(view_ids, track_ids, model);
    }

   private:
    std::shared_ptr<std::vector<std::set<uint32_t>>> solves_;
  };
  std::shared_ptr<std::vector<std::set<uint32_t>>> solves_ =
      std::make_shared<std::vector<std::set<uint32_t>>>();
};

// Adjusters whose every solve ends in FAILURE: no residual can be evaluated.
class FailingBundleAdjusterFactory : public BundleAdjusterFactory {
 public:
  std::unique_ptr<BundleAdjusterBase> Create(const BundleAdjustmentOptions& options) const override {
    return std::make_unique<Adjuster>(options);
  }

 private:
  class BrokenResidual : public ceres::CostFunction {
   public:
    BrokenResidual() {
      set_num_residuals(2);
      mutable_parameter_block_sizes()->push_back(Camera::kParameterSize);
      mutable_parameter_block_sizes()->push_back(4);
    }
    bool Evaluate(double const* const*, double*, double**) const override { return false; }
  };

  class Adjuster : public BundleAdjusterBase {
   public:
    explicit Adjuster(const BundleAdjustmentOptions& options) : BundleAdjusterBase(options) {}

   protected:
    util::Status Preprocess(const std::unordered_set<uint32_t>&,
                            const std::unordered_set<uint32_t>&, Model*) override {
      return util::OkStatus();
    }
    void Postprocess(const std::unordered_set<uint32_t>&, Model*) override {}
    void AddMutableCameraToProblem(const ViewMetadata&, Camera* camera) override {
      problem_->AddParameterBlock(camera->mutable_parameters(), Camera::kParameterSize);
    }
    void AddConstantCameraToProblem(Camera* camera) override {
      problem_->AddParameterBlock(camera->mutable_parameters(), Camera::kParameterSize);
      problem_->SetParameterBlockConstant(camera->mutable_parameters());
    }
    void AddReprojectionErrorToProblem(const ViewFeature&, Camera* camera,
                                       double* point) override {
      problem_->AddResidualBlock(new BrokenResidual, nullptr, camera->mutable_parameters(), point);
    }
  };
};

// The largest distance between an estimated camera centre of the scene
// (moved by the similarity that best maps the estimated centres onto the
// true ones) and its true centre; infinity when fewer than 3 views of the
// scene are estimated or no similarity is found.
inline double AlignedCentreError(const RingScene& scene, const Model& model) {
  std::vector<double> estimated, truth;
  for (size_t i = 0; i < scene.view_ids.size(); ++i) {
    const View* view = model.View(scene.view_ids[i]);
    if (view == nullptr || !view->IsEstimated()) continue;
    double c[3];
    view->Camera().GetPosition(c);
    estimated.insert(estimated.end(), c, c + 3);
    scene.cameras[i].GetPosition(c);
    truth.insert(truth.end(), c, c + 3);
  }
  const int n = static_cast<int>(estimated.size() / 3);
  double scale, rotation[4], translation[3];
  if (n < 3 || !SimilarityTransformationFromNPoints(n, estimated.data(), truth.data(), &scale,
                                                    rotation, translation)) {
    return INFINITY;
  }
  const Eigen::Quaterniond q(rotation[0], rotation[1], rotation[2], rotation[3]);
  const Eigen::Vector3d t(translation[0], translation[1], translation[2]);
  double worst = 0;
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d e(&estimated[3 * i]);
    const Eigen::Vector3d w(&truth[3 * i]);
    worst = std::max(worst, (scale * (q * e) + t - w).norm());
  }
  return worst;
}

}  // namespace testing_util
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_RECONSTRUCTION_TEST_UTIL_H_
