/*
 * Checks camera estimation for a new view against a known true camera. MakeScene builds a model
 * with exact 3D points, two finished views and a third whose first observations may be spoiled,
 * and keeps the true camera aside. The RANSAC tests must recover that camera from the
 * correspondences, while the refinement tests start from a slightly turned copy of it made by
 * Perturb. Inliers are positions in the correspondence lists, so the tests go through `track_ids`
 * to get back to a track.
 */
#include "vision/sfm/estimation/estimate_view.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "gtest/gtest.h"
#include "vision/sfm/estimation/reconstruction_test_util.h"
#include "vision/sfm/track.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::AddObservedTrack;
using testing_util::MakeCamera;
using testing_util::ProjectPoint;

// Two estimated views "a" and "b" and a new view "new", all 1280×960 with
// focal 800. Every track is estimated and seen by all three; the first
// `num_outliers` observations of "new" are moved 40 px or more.
struct Scene {
  Model model;
  // The camera that produced the observations of the new view; MakeScene does not copy it into the
  // model, so a test must recover it or set it.
  Camera truth = Camera(ProjectionType::PERSPECTIVE);
  uint32_t new_view = kInvalidViewId;
};

void MakeScene(int num_good, int num_outliers, bool focal_known, Scene* scene) {
  // The fixed seed gives calls with the same arguments the same scene, so the cases differ only in
  // what their rows state.
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Camera a = MakeCamera({0, 0, 0}, {0, 0, 0});
  const Camera b = MakeCamera({1, 0, 0}, {0, -0.05, 0});
  scene->truth = MakeCamera({0.4, 0.2, -0.3}, {0.02, 0.08, -0.03});
  for (int i = 0; i < num_good + num_outliers; ++i) {
    // Points lie within x ±3, y ±2 and depths 8 to 14, in front of all three cameras.
    const Eigen::Vector3d point(3 * u(rng), 2 * u(rng), 11 + 3 * u(rng));
    Eigen::Vector2d seen = ProjectPoint(scene->truth, point);
    // Moves x by 40 to 140 px and y by up to 40 px either way, so even the smallest shift is ten
    // times a 4 px threshold.
    if (i < num_outliers) seen += Eigen::Vector2d(40 + 100 * std::abs(u(rng)), 40 * u(rng));
    const uint32_t id = AddObservedTrack({"a", "b", "new"},
                                         {ProjectPoint(a, point), ProjectPoint(b, point), seen},
                                         &scene->model);
    Track* track = scene->model.MutableTrack(id);
    double* p = track->MutablePoint();
    // The exact point is stored with w = 1, which leaves the camera of the new view as the only
    // unknown.
    p[0] = point.x();
    p[1] = point.y();
    p[2] = point.z();
    p[3] = 1.0;
    track->SetEstimated(true);
  }
  // The model starts empty and gets these views with the tracks that name them, so their cameras
  // can only be set after the loop.
  for (const auto& named : {std::make_pair("a", a), std::make_pair("b", b)}) {
    View* view = scene->model.MutableView(scene->model.ViewIdForName(named.first));
    *view->MutableCamera() = named.second;
    view->SetEstimated(true);
  }
  scene->new_view = scene->model.ViewIdForName("new");
  ViewMetadata* metadata = scene->model.MutableView(scene->new_view)->MutableMetadata();
  // The image size feeds the inlier threshold and is set in either case; the focal length and
  // principal point are given only when `focal_known` is true.
  metadata->image_size_x = 1280;
  metadata->image_size_y = 960;
  if (focal_known) {
    metadata->focal_length.is_known = true;
    metadata->focal_length.mean[0] = 800;
    metadata->principal_point.is_known = true;
    metadata->principal_point.mean[0] = 640;
    metadata->principal_point.mean[1] = 480;
  }
}

// Comparing angle-axis vectors entry by entry works because the true rotation is small; near a
// half turn, two very different vectors can describe almost the same rotation.
void ExpectCameraNear(const Camera& camera, const Camera& truth, double tolerance,
                      const std::string& name) {
  double position[3], truth_position[3], angle_axis[3], truth_angle_axis[3];
  camera.GetPosition(position);
  truth.GetPosition(truth_position);
  camera.GetOrientationAsAngleAxis(angle_axis);
  truth.GetOrientationAsAngleAxis(truth_angle_axis);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(position[k], truth_position[k], tolerance) << name;
    EXPECT_NEAR(angle_axis[k], truth_angle_axis[k], tolerance) << name;
  }
  // The tolerance is scaled to the focal length: 1e-5 allows 0.008 px.
  EXPECT_NEAR(camera.FocalLength(), truth.FocalLength(), 800 * tolerance) << name;
}

TEST(FindTracksForViewEstimation, KeepsEstimatedFinitePointsInFeatureOrder) {
  Model model;
  struct TrackCase {
    bool estimated;
    double point[4];
  };
  const TrackCase tracks[] = {
      {true, {1, 2, 3, 1}},
      {false, {4, 5, 6, 1}},
      {true, {7, 8, 9, 1e-17}},                // at infinity: skipped
      {true, {-2e-15, 4e-15, 1e-14, 1e-15}},   // tiny but finite: divided through
      {true, {1, 1, 1, -2}},
  };
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    // The pixel encodes the track number, so a mixed-up pair shows. Halves and quarters are exact
    // in a float, which permits the exact comparison further down.
    const uint32_t id = AddObservedTrack({"a", "new"}, {{1, 1}, {10.5 + i, 20.25 - i}}, &model);
    Track* track = model.MutableTrack(id);
    for (int k = 0; k < 4; ++k) track->MutablePoint()[k] = tracks[i].point[k];
    track->SetEstimated(tracks[i].estimated);
    ids.push_back(id);
  }
  const View& view = *model.View(model.ViewIdForName("new"));
  // Both lists start with stale entries to show that they are cleared.
  std::vector<PointProjection> projections(3);
  std::vector<uint32_t> track_ids = {77};
  FindTracksForViewEstimation(model, view, &projections, &track_ids);

  // The view's own feature order, filtered.
  std::vector<uint32_t> want;
  // The expected ids are read in the view's own order, so the test does not assume that features
  // come in the order the tracks were added.
  const auto features = view.Features();
  for (const ViewFeature& f : *features) {
    if (f.track_id == ids[0] || f.track_id == ids[3] || f.track_id == ids[4]) {
      want.push_back(f.track_id);
    }
  }
  ASSERT_EQ(track_ids, want);
  ASSERT_EQ(projections.size(), 3u);
  for (size_t i = 0; i < track_ids.size(); ++i) {
    const int index = static_cast<int>(std::find(ids.begin(), ids.end(), track_ids[i]) - ids.begin());
    const double* p = tracks[index].point;
    // The division also covers the negative w: (1, 1, 1, -2) must become (-0.5, -0.5, -0.5).
    EXPECT_TRUE(projections[i].point.isApprox(Eigen::Vector3d(p[0], p[1], p[2]) / p[3], 1e-12));
    EXPECT_EQ(projections[i].projection, Eigen::Vector2d(10.5 + index, 20.25 - index));
  }

  // A view whose tracks are all unestimated gives empty lists.
  for (const uint32_t id : ids) model.MutableTrack(id)->SetEstimated(false);
  // The lists are still full from the first call, so empty results also show the clearing.
  FindTracksForViewEstimation(model, view, &projections, &track_ids);
  EXPECT_TRUE(projections.empty());
  EXPECT_TRUE(track_ids.empty());
}

TEST(EstimateViewUsingRansacAbsolutePose, EstimatesTheViewWithEnoughInliers) {
  struct Case {
    const char* name;
    int num_good, num_outliers;
    bool focal_known;
    int min_view_observations;
    bool want;
  };
  // The last two rows share a scene with 19 good observations and differ only in the minimum, 20
  // or 19, which pins the boundary: reaching the minimum exactly is enough.
  const Case cases[] = {
      {"known focal", 60, 20, true, 20, true},
      {"focal searched", 60, 20, false, 20, true},
      {"19 inliers, 20 required", 19, 6, true, 20, false},
      {"19 inliers, 19 required", 19, 6, true, 19, true},
  };
  for (const Case& c : cases) {
    Scene scene;
    MakeScene(c.num_good, c.num_outliers, c.focal_known, &scene);
    View* view = scene.model.MutableView(scene.new_view);
    std::vector<PointProjection> projections;
    std::vector<uint32_t> track_ids;
    FindTracksForViewEstimation(scene.model, *view, &projections, &track_ids);
    // The moved observations are included, because the selection looks at the track's point and
    // not at how well it fits a camera.
    ASSERT_EQ(static_cast<int>(projections.size()), c.num_good + c.num_outliers) << c.name;

    ModelEstimatorOptions options;
    options.min_view_observations = c.min_view_observations;
    std::vector<int> inliers;
    EXPECT_EQ(EstimateViewUsingRansacAbsolutePose(options, projections, view, &inliers), c.want)
        << c.name;
    EXPECT_EQ(view->IsEstimated(), c.want) << c.name;
    // Whether accepted or not, the camera holds the estimate (observations
    // are floats, hence the tolerance).
    ExpectCameraNear(view->Camera(), scene.truth, 1e-5, c.name);
    // Every inlier is an unmoved observation.
    int num_true_inliers = 0;
    for (const int i : inliers) {
      const Track* track = scene.model.Track(track_ids[i]);
      double pixel[2];
      view->Camera().Project(track->Point(), pixel);
      const ViewFeature* f = view->GetFeature(track_ids[i]);
      // The limit of 1e-3 px lies well above float rounding and far below the 40 px shift, so it
      // separates the two groups clearly.
      if (std::hypot(pixel[0] - f->x, pixel[1] - f->y) < 1e-3) ++num_true_inliers;
    }
    EXPECT_EQ(num_true_inliers, static_cast<int>(inliers.size())) << c.name;
    // Together with the check above, this means the inliers are exactly the unmoved observations.
    EXPECT_EQ(static_cast<int>(inliers.size()), c.num_good) << c.name;
  }
}

TEST(EstimateViewUsingRansacAbsolutePose, InlierThresholdGrowsWithLargeImages) {
  ModelEstimatorOptions options;
  ViewMetadata metadata;
  struct Case {
    int width, height;
    double want;
  };
  // The first two sizes stay at the fixed 4 px. In the third the height is the larger side, and 10
  // px for 4000 shows that the threshold follows it at a ratio of 0.0025.
  const Case cases[] = {{1280, 960, 4.0}, {1600, 1200, 4.0}, {1200, 4000, 10.0}};
  for (const Case& c : cases) {
    metadata.image_size_x = c.width;
    metadata.image_size_y = c.height;
    EXPECT_DOUBLE_EQ(ViewInlierThresholdInPixels(options, metadata), c.want) << c.width;
  }
}

// The new view's camera turned by `angle` about y away from the truth, and
// the correspondences.
struct PerturbedView {
  Scene scene;
  // Points into the model of this struct's own scene, so a copy of the struct would still refer to
  // the original's view. Perturb therefore fills it in place.
  View* view = nullptr;
  std::vector<PointProjection> projections;
  std::vector<uint32_t> track_ids;
};

// Stands in for the RANSAC step: the view gets a nearly right camera and is marked estimated, and
// the correspondences still include the moved observations.
void Perturb(int num_good, int num_outliers, double angle, PerturbedView* p) {
  MakeScene(num_good, num_outliers, true, &p->scene);
  p->view = p->scene.model.MutableView(p->scene.new_view);
  *p->view->MutableCamera() = p->scene.truth;
  double angle_axis[3];
  p->view->Camera().GetOrientationAsAngleAxis(angle_axis);
  // The true rotation is small, so adding to the second entry is close to a turn about y by that
  // angle.
  angle_axis[1] += angle;
  p->view->MutableCamera()->SetOrientationFromAngleAxis(angle_axis);
  p->view->SetEstimated(true);
  FindTracksForViewEstimation(p->scene.model, *p->view, &p->projections, &p->track_ids);
}

TEST(OptimizeViewForMoreInliers, RefinesTheCameraOrRestoresItExactly) {
  ModelEstimatorOptions options;
  struct Case {
    const char* name;
    int min_inliers;
    bool want;
  };
  const Case cases[] = {
      {"reachable", 2, true},
      {"more than the true inliers", 51, false},
  };
  for (const Case& c : cases) {
    PerturbedView p;
    Perturb(50, 15, 0.008, &p);  // about 6 px off at focal 800
    const Camera before = p.view->Camera();
    // Position 0 is a moved observation, so a successful call must replace this list and a failed
    // one must leave it alone.
    std::vector<int> inliers = {0};
    EXPECT_EQ(OptimizeViewForMoreInliers(options, p.track_ids, p.projections, c.min_inliers,
                                         &p.scene.model, p.view, &inliers),
              c.want)
        << c.name;
    if (c.want) {
      EXPECT_EQ(inliers.size(), 50u) << c.name;
      ExpectCameraNear(p.view->Camera(), p.scene.truth, 1e-5, c.name);
    } else {
      EXPECT_EQ(inliers, std::vector<int>{0}) << c.name;
      // Exact equality is right here, because the camera is restored from a saved copy and not
      // turned back by computation.
      EXPECT_TRUE(p.view->Camera() == before) << c.name;
    }
  }
}

TEST(OptimizeView, RefinesTheCameraAlone) {
  PerturbedView p;
  // No observation is moved, since the solve has no robust loss and an outlier would drag the
  // camera away from the truth.
  Perturb(40, 0, 0.004, &p);
  // A copy of the whole model from before the solve, to compare with afterwards.
  const Model tracks_before = p.scene.model;
  OptimizeView(&p.scene.model, p.scene.new_view);
  ExpectCameraNear(p.view->Camera(), p.scene.truth, 1e-6, "new view");
  // Points and the other cameras stay where they were.
  const auto track_ids = p.scene.model.TrackIds();
  for (const uint32_t id : *track_ids) {
    for (int k = 0; k < 4; ++k) {
      // Compared without tolerance, because the solve must not write to the points at all.
      EXPECT_EQ(p.scene.model.Track(id)->Point()[k], tracks_before.Track(id)->Point()[k]);
    }
  }
  const uint32_t a = p.scene.model.ViewIdForName("a");
  EXPECT_TRUE(p.scene.model.View(a)->Camera() == tracks_before.View(a)->Camera());
}

}  // namespace
}  // namespace sfm
}  // namespace vision
