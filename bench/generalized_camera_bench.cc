// Coordinate-map building through the generalized cameras against OpenCV's
// calib3d, on the same lenses: for every pixel of a 1920×1080 output, the
// output camera's ray is projected into the input camera and the input pixel
// stored as two floats. Both sides run single-threaded (OpenCV with
// cv::setNumThreads(1)); the stitchers split rows over their own pools.
//
// Peers:
//   perspective ← distorted pinhole: cv::initUndistortRectifyMap
//   perspective ← fisheye:           cv::fisheye::initUndistortRectifyMap
//   equirect    ← fisheye:           the equirectangular rays in a plain loop,
//                                    then cv::fisheye::projectPoints
#include <cmath>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "opencv2/calib3d.hpp"
#include "opencv2/core.hpp"
#include "vision/sfm/camera.h"
#include "vr/pelton/sfm/generalized_camera.h"

namespace {

using vision::sfm::Camera;
using vision::sfm::ProjectionType;
using vr_pelton::GeneralizedCamera;
using vr_pelton::PanoCrop;

// Times map building by GeneralizedCamera and by calib3d from the same Camera values, so a change
// to a lens reaches both sides. InputLens and OutputLens supply the lenses; CvK and CvDistortion
// turn them into OpenCV matrices, while GeneralizedCamera's factories take them directly. The
// GeneralizedCamera runs go through RunOurs, which calls BuildMap once per iteration into buffers
// made before timing starts. The equirectangular runs share FrontCrop instead of OutputLens, and
// the OpenCV one derives its rays from that crop itself. Every run counts output pixels as items,
// so the rates compare directly.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

Camera InputLens(ProjectionType type) {
  const bool fisheye = type == ProjectionType::FISHEYE;
  Camera camera(type);
  camera.SetImageSize(kWidth, kHeight);
  camera.SetFocalLength(fisheye ? 600 : 1100);
  // Five pixels off the image centre (960, 540) on each axis, so the input's principal point
  // differs from the centred one of the output.
  camera.SetPrincipalPoint(955, 545);
  camera.SetRadialDistortion(-0.05, 0.01, -0.001);
  // OpenCV's fisheye model has radial terms only, so tangential distortion is set just for the
  // pinhole lens; CvDistortion could not pass it on for a fisheye.
  if (!fisheye) camera.SetTangentialDistortion(0.0005, -0.0003);
  return camera;
}

// An undistorted perspective output looking the same way as the input.
Camera OutputLens() {
  Camera camera(ProjectionType::PERSPECTIVE);
  camera.SetImageSize(kWidth, kHeight);
  camera.SetFocalLength(800);
  camera.SetIdealPrincipalPoint();
  return camera;
}

// Builds the row-major 3 x 3 intrinsic matrix with zero skew. The vertical focal length is the
// horizontal one times the pixel aspect ratio.
cv::Mat CvK(const Camera& c) {
  return (cv::Mat_<double>(3, 3) << c.FocalLength(), 0, c.PrincipalPointX(), 0,
          c.FocalLength() * c.PixelAspectRatio(), c.PrincipalPointY(), 0, 0, 1);
}

// The length and order of the vector select the meaning of each coefficient in OpenCV. The fisheye
// form is four radial terms, and its fourth is zero because the lenses here set only three.
cv::Mat CvDistortion(const Camera& c) {
  if (c.GetProjectionType() == ProjectionType::FISHEYE) {
    return (cv::Mat_<double>(4, 1) << c.RadialDistortion1(), c.RadialDistortion2(),
            c.RadialDistortion3(), 0);
  }
  // The pinhole order is k1, k2, p1, p2, k3: the third radial term comes after the tangential
  // pair, so for InputLens the vector is -0.05, 0.01, 0.0005, -0.0003, -0.001.
  return (cv::Mat_<double>(5, 1) << c.RadialDistortion1(), c.RadialDistortion2(),
          c.TangentialDistortion1(), c.TangentialDistortion2(), c.RadialDistortion3());
}

// The stitcher's inner loop: output pixel → ray → input pixel.
void BuildMap(const GeneralizedCamera& output, const GeneralizedCamera& input, float* map_x,
              float* map_y) {
  // The loop bounds come from the output camera, so both maps must hold ImageSizeX times
  // ImageSizeY floats. RunOurs allocates kWidth * kHeight, which any output camera given to it has
  // to fit.
  const int width = output.ImageSizeX(), height = output.ImageSizeY();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double pixel[2] = {static_cast<double>(x), static_cast<double>(y)};
      double origin[3], direction[4];
      output.PixelToRay(pixel, origin, direction);
      // A fourth coordinate of zero makes the ray a homogeneous point at infinity. Its projection
      // then depends on direction alone, which is why the ray's origin is not used.
      direction[3] = 0;
      // Gives the map a defined value of (-1, -1), outside the image, should Project leave the
      // pixel unwritten.
      double in[2] = {-1, -1};
      input.Project(direction, in);
      map_x[y * width + x] = static_cast<float>(in[0]);
      map_y[y * width + x] = static_cast<float>(in[1]);
    }
  }
}

// Times BuildMap for one pair of cameras. The maps are allocated once, before the loop, so their
// allocation is not part of the measurement.
void RunOurs(benchmark::State& state, const GeneralizedCamera& output,
             const GeneralizedCamera& input) {
  std::vector<float> map_x(kWidth * kHeight), map_y(kWidth * kHeight);
  for (auto _ : state) {
    BuildMap(output, input, map_x.data(), map_y.data());
    benchmark::DoNotOptimize(map_x.data());
    benchmark::DoNotOptimize(map_y.data());
  }
  // One item is one output pixel: 1920 * 1080 = 2,073,600 per iteration.
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_PerspectiveFromPinhole(benchmark::State& state) {
  auto output = GeneralizedCamera::CreateSimplePinholeCamera(OutputLens());
  auto input = GeneralizedCamera::CreateSimplePinholeCamera(InputLens(ProjectionType::PERSPECTIVE));
  RunOurs(state, *output, *input);
}
BENCHMARK(BM_PerspectiveFromPinhole)->Unit(benchmark::kMillisecond);

void BM_OpenCVInitUndistortRectifyMap(benchmark::State& state) {
  cv::setNumThreads(1);
  const Camera input = InputLens(ProjectionType::PERSPECTIVE);
  const cv::Mat k = CvK(input), dist = CvDistortion(input), new_k = CvK(OutputLens());
  cv::Mat map_x, map_y;
  for (auto _ : state) {
    // The empty rotation stands for identity, so both cameras look the same way. CV_32FC1 asks for
    // two separate float maps, the same form BuildMap writes. The Mats live outside the loop, so
    // OpenCV allocates them on the first pass and reuses them afterwards.
    cv::initUndistortRectifyMap(k, dist, cv::noArray(), new_k, cv::Size(kWidth, kHeight), CV_32FC1,
                                map_x, map_y);
    benchmark::DoNotOptimize(map_x.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_OpenCVInitUndistortRectifyMap)->Unit(benchmark::kMillisecond);

void BM_PerspectiveFromFisheye(benchmark::State& state) {
  auto output = GeneralizedCamera::CreateSimplePinholeCamera(OutputLens());
  auto input = GeneralizedCamera::CreateSimplePinholeCamera(InputLens(ProjectionType::FISHEYE));
  RunOurs(state, *output, *input);
}
BENCHMARK(BM_PerspectiveFromFisheye)->Unit(benchmark::kMillisecond);

void BM_OpenCVFisheyeInitUndistortRectifyMap(benchmark::State& state) {
  cv::setNumThreads(1);
  const Camera input = InputLens(ProjectionType::FISHEYE);
  const cv::Mat k = CvK(input), dist = CvDistortion(input), new_k = CvK(OutputLens());
  const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat map_x, map_y;
  for (auto _ : state) {
    cv::fisheye::initUndistortRectifyMap(k, dist, identity, new_k, cv::Size(kWidth, kHeight),
                                         CV_32FC1, map_x, map_y);
    benchmark::DoNotOptimize(map_x.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_OpenCVFisheyeInitUndistortRectifyMap)->Unit(benchmark::kMillisecond);

// The front 180 × 180 degrees as a 1920 × 1080 cropped equirectangular image.
PanoCrop FrontCrop() { return PanoCrop{2.0 * kWidth, 1.0 * kHeight, kWidth, kHeight, -90, -90}; }

void BM_EquirectFromFisheye(benchmark::State& state) {
  auto output = GeneralizedCamera::CreateCroppedEquirectCamera(FrontCrop());
  auto input = GeneralizedCamera::CreateSimplePinholeCamera(InputLens(ProjectionType::FISHEYE));
  RunOurs(state, *output, *input);
}
BENCHMARK(BM_EquirectFromFisheye)->Unit(benchmark::kMillisecond);

void BM_EquirectFromFoveatedFisheye(benchmark::State& state) {
  auto equirect = GeneralizedCamera::CreateCroppedEquirectCamera(FrontCrop());
  // Only the output side is foveated; the input fisheye is the same as in the plain
  // equirectangular run. The equirect camera is declared first and so outlives the camera built
  // from it.
  auto output = GeneralizedCamera::CreateFoveatedCamera(*equirect, 2.0);
  auto input = GeneralizedCamera::CreateSimplePinholeCamera(InputLens(ProjectionType::FISHEYE));
  RunOurs(state, *output, *input);
}
BENCHMARK(BM_EquirectFromFoveatedFisheye)->Unit(benchmark::kMillisecond);

void BM_OpenCVEquirectRaysFisheyeProjectPoints(benchmark::State& state) {
  cv::setNumThreads(1);
  const Camera input = InputLens(ProjectionType::FISHEYE);
  const cv::Mat k = CvK(input), dist = CvDistortion(input);
  // Used as both rotation and translation, so projectPoints takes the rays as points already in
  // the camera's frame. Unit vectors will do, since the projection depends only on direction.
  const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
  const PanoCrop crop = FrontCrop();
  std::vector<cv::Point3d> rays(kWidth * kHeight);
  std::vector<cv::Point2d> pixels;
  cv::Mat map_x(kHeight, kWidth, CV_32FC1), map_y(kHeight, kWidth, CV_32FC1);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      // Pitch is constant along a row and is computed once per row: y = 0 gives -90 degrees and y
      // = 540 gives 0. Filling the rays stays inside the timed loop because BuildMap also computes
      // its rays on every iteration.
      const double phi = M_PI * y / crop.full_height + crop.pitch_start * M_PI / 180;
      for (int x = 0; x < kWidth; ++x) {
        const double theta = 2 * M_PI * x / crop.full_width + crop.yaw_start * M_PI / 180;
        // The axes are x right, y down and z forward, as in OpenCV. At x = 960, y = 540 both
        // angles are zero and the ray is (0, 0, 1), the optical axis.
        rays[y * kWidth + x] = cv::Point3d(std::sin(theta) * std::cos(phi), std::sin(phi),
                                           std::cos(theta) * std::cos(phi));
      }
    }
    cv::fisheye::projectPoints(rays, pixels, zero, zero, k, dist);
    for (int i = 0; i < kWidth * kHeight; ++i) {
      // Narrows the double results into two float maps, so this run ends with the same output as
      // BuildMap. A single index walks the continuous Mat in row order, matching the layout of
      // rays.
      map_x.at<float>(i) = static_cast<float>(pixels[i].x);
      map_y.at<float>(i) = static_cast<float>(pixels[i].y);
    }
    benchmark::DoNotOptimize(map_x.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_OpenCVEquirectRaysFisheyeProjectPoints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
