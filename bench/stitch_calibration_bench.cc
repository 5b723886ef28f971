// Where the time of a stereo rig calibration goes: decoding and scaling the
// sampled frame pairs, feature detection, left/right matching, track
// building and the model estimation with its bundle adjustments, for 3, 10
// and 30 frame pairs. The fixture is made by the ffmpeg command line: an
// animated, richly textured equirect panorama rendered by v360 into two
// 2880x2880 fisheye videos (the Z CAM K1 Pro size and lens) 3 degrees of yaw
// apart. Runs of the pair counts are interleaved; the medians are printed,
// with each stage's share of the total, and the calibrated cameras (the
// relative yaw and pitch, each camera's orientation and focal length, to
// compare builds: the same run of another build should agree within 0.01
// degree and 0.1 pixel).
//
//   stitch_calibration_bench [--runs=3] [--pixels=2073600] [--dir=/tmp/x] [--pairs=N]
//                            [--unscaled_priors]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Eigen/Geometry"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"
#include "vr/pelton/editor/stitch/stitch_calibrator.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr int kSize = 2880;
// An equidistant fisheye has focal length = width / field of view in radians: 196.44 degrees is
// 3.4285 rad, and 2880 / 3.4285 is 840. Changing kSize or this value moves the focal length the
// calibration should recover.
constexpr double kFovDegrees = 196.44;  // focal length 840 pixels at 2880
constexpr double kYawDegrees = 1.5;     // left -1.5, right +1.5

// Runs the command through the shell and waits for it. A nonzero status ends the program, so no
// calibration starts on a half-made fixture.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) LOG(FATAL) << "failed: " << command;
}

// Renders the panorama once, losslessly (ffv1), and then both eyes from that one file, so that
// left and right show the same content at the same frame index and differ by their yaw, apart from
// the x264 loss.
void MakeFixture(const std::string& dir, int frames) {
  const std::string pano = dir + "/pano.mkv";
  Run("ffmpeg -nostdin -v error -y -f lavfi -i 'life=s=480x240:mold=10:rate=30:ratio=0.45:"
      "death_color=#203060:life_color=#ffd070:mold_color=#40a050,"
      "scale=2880x1440:flags=bicubic,gblur=sigma=2' -frames:v " +
      std::to_string(frames) + " -c:v ffv1 '" + pano + "'");
  for (const auto& [name, yaw] : {std::make_pair("left", -kYawDegrees),
                                  std::make_pair("right", kYawDegrees)}) {
    char filter[256];
    std::snprintf(filter, sizeof(filter),
                  "v360=input=e:output=fisheye:h_fov=%.2f:v_fov=%.2f:yaw=%.2f:w=%d:h=%d",
                  kFovDegrees, kFovDegrees, yaw, kSize, kSize);
    // With -g 1 each frame is a keyframe, so a sampled frame can be decoded without the frames
    // before it.
    Run("ffmpeg -nostdin -v error -y -i '" + pano + "' -vf '" + filter +
        "' -c:v libx264 -preset ultrafast -crf 16 -g 1 -pix_fmt yuv420p '" + dir + "/" + name +
        ".mp4'");
  }
}

// The result of one Calibrate call. The stage times are in seconds; total also covers work that
// belongs to no stage, so the stages need not add up to it. yaw_degrees and pitch_degrees are
// right minus left, and focal is the mean of the two cameras.
struct Times {
  double decode = 0, detection = 0, matching = 0, tracks = 0, adjustment = 0, total = 0;
  double yaw_degrees = 0, pitch_degrees = 0, focal = 0;
  double orientation_degrees[2][3] = {};
  double focals[2] = {};
  int tracks_built = 0;
};

// The camera's viewing direction as a unit vector: the transposed rotation applied to +z, which is
// the third row of the rotation matrix. A zero angle-axis has no direction to normalize, so that
// case keeps the identity and yields (0, 0, 1).
Eigen::Vector3d OpticalAxis(const vision::sfm::Camera& camera) {
  Eigen::Vector3d angle_axis;
  camera.GetOrientationAsAngleAxis(angle_axis.data());
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  if (angle_axis.norm() > 0) {
    rotation = Eigen::AngleAxisd(angle_axis.norm(), angle_axis.normalized()).toRotationMatrix();
  }
  return rotation.transpose() * Eigen::Vector3d::UnitZ();
}

// The steps of CalibrateStereoCamera, each timed.
bool scale_priors = true;

// A step that fails aborts through CHECK, so a returned Times comes from a complete calibration.
// The calibrator is built anew on each call, and no state carries over between runs or pair
// counts.
Times Calibrate(const std::string& dir, int num_pairs, int pixels) {
  Times times;
  const absl::Time start = absl::Now();
  StitchCalibrator::Options options;
  options.scale_priors_by_num_pairs = scale_priors;
  StitchCalibrator calibrator(options);
  util::StatusOr<vision::sfm::Model> model =
      GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, kSize, kSize);
  CHECK(model.ok()) << model.status();
  CHECK(calibrator.Initialize(*model).ok());
  const std::vector<std::string> paths = {dir + "/left.mp4", dir + "/right.mp4"};
  // Feeds the pairs batch by batch. Each call gets the full num_pairs along with the batch's
  // offset, and the last batch may ask for more frames than remain.
  for (int first = 0; first < num_pairs; first += kFramesPerBatch) {
    const absl::Time decode_start = absl::Now();
    util::StatusOr<std::vector<FrameSample>> samples =
        GetFrameSamplesBatch(paths, GetDecoderOptions(), num_pairs, pixels, first, kFramesPerBatch);
    CHECK(samples.ok()) << samples.status();
    times.decode += absl::ToDoubleSeconds(absl::Now() - decode_start);
    CHECK(calibrator.AddFrames(*samples).ok());
  }
  // Read before ComputeModel, so the count shows what AddFrames built, whatever the estimation
  // does to the tracks later.
  times.tracks_built = calibrator.model().NumTracks();
  const util::Status status = calibrator.ComputeModel();
  CHECK(status.ok()) << status;
  // Brings the model to the size of the rendered videos, so its focal length compares with 840.
  // The default of 2073600 pixels is 1440x1440 for a square frame, where the same lens would have
  // a focal length of 420.
  CHECK(calibrator.ScaleModelToDimensions(kSize, kSize).ok());
  // The clock stops here; reading out the stage times and cameras below is not part of the total.
  times.total = absl::ToDoubleSeconds(absl::Now() - start);
  const StitchCalibrator::StageTimes& stages = calibrator.stage_times();
  times.detection = stages.detection;
  times.matching = stages.matching;
  times.tracks = stages.tracks;
  times.adjustment = stages.adjustment;
  const vision::sfm::Model result = calibrator.FinalModel();
  // view-0 and view-1 are taken as left and right, the order of paths. The model stays in a local
  // because the cameras are reached through its views.
  const vision::sfm::Camera& left = result.View(result.ViewIdForName("view-0"))->Camera();
  const vision::sfm::Camera& right = result.View(result.ViewIdForName("view-1"))->Camera();
  const Eigen::Vector3d l = OpticalAxis(left), r = OpticalAxis(right);
  // Yaw is the axis's angle from +z in the x-z plane, and pitch its elevation toward y; asin needs
  // the unit length OpticalAxis gives. Axes at -1.5 and +1.5 degrees of yaw give 1.5 - (-1.5) = 3.
  times.yaw_degrees = (std::atan2(r.x(), r.z()) - std::atan2(l.x(), l.z())) * 180.0 / M_PI;
  times.pitch_degrees = (std::asin(r.y()) - std::asin(l.y())) * 180.0 / M_PI;
  times.focal = 0.5 * (left.FocalLength() + right.FocalLength());
  const vision::sfm::Camera* cameras[2] = {&left, &right};
  for (int c = 0; c < 2; ++c) {
    double angle_axis[3];
    cameras[c]->GetOrientationAsAngleAxis(angle_axis);
    for (int k = 0; k < 3; ++k) times.orientation_degrees[c][k] = angle_axis[k] * 180.0 / M_PI;
    times.focals[c] = cameras[c]->FocalLength();
  }
  return times;
}

// Sorts its own copy and needs at least one value. An even count gives the upper of the two middle
// values: of four, the third smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Main(int argc, char** argv) {
  int runs = 3;
  int pixels = 2073600;
  std::string dir;
  std::vector<int> counts = {3, 10, 30};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) runs = std::atoi(arg.c_str() + 7);
    if (arg.rfind("--pixels=", 0) == 0) pixels = std::atoi(arg.c_str() + 9);
    if (arg.rfind("--dir=", 0) == 0) dir = arg.substr(6);
    if (arg == "--unscaled_priors") scale_priors = false;
    if (arg.rfind("--pairs=", 0) == 0) counts = {std::atoi(arg.c_str() + 8)};
  }
  // A directory given with --dir must already hold left.mp4 and right.mp4. One made here is left
  // in place, so its printed path can be passed as --dir to skip the rendering.
  if (dir.empty()) {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/lathe_calibration_bench_XXXXXX";
    CHECK(mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    std::printf("making the fixture in %s ...\n", dir.c_str());
    // 32 frames cover the largest default count of 30 pairs.
    MakeFixture(dir, 32);
  }
  std::map<int, std::vector<Times>> all;
  // The counts go round inside each run (3, 10, 30, 3, 10, 30, ...), so a slow drift in machine
  // speed falls on all of them rather than on one.
  for (int run = 0; run < runs; ++run) {
    for (const int n : counts) all[n].push_back(Calibrate(dir, n, pixels));
  }
  std::printf("stereo calibration, %dx%d fisheye pair sampled at %d pixels, median of %d runs "
              "(seconds)\n", kSize, kSize, pixels, runs);
  std::printf("%6s %8s %10s %9s %7s %11s %8s %8s %9s %9s %9s\n", "pairs", "decode", "detection",
              "matching", "tracks", "adjustment", "total", "#tracks", "yaw(deg)", "pitch", "focal");
  for (const int n : counts) {
    // Takes the median of each field on its own, so one printed row can mix values from different
    // runs.
    auto median = [&](double Times::*field) {
      std::vector<double> values;
      for (const Times& t : all[n]) values.push_back(t.*field);
      return Median(values);
    };
    const double total = median(&Times::total);
    std::printf("%6d %8.2f %10.2f %9.2f %7.3f %11.2f %8.2f %8d %9.4f %9.4f %9.3f\n", n,
                median(&Times::decode), median(&Times::detection), median(&Times::matching),
                median(&Times::tracks), median(&Times::adjustment), total,
                all[n].front().tracks_built, median(&Times::yaw_degrees),
                median(&Times::pitch_degrees), median(&Times::focal));
    // Each share is a stage's median over the median total; the shares need not sum to 100%.
    std::printf("%6s %7.0f%% %9.0f%% %8.0f%% %6.1f%% %10.0f%%   (share of the total)\n", "",
                100 * median(&Times::decode) / total, 100 * median(&Times::detection) / total,
                100 * median(&Times::matching) / total, 100 * median(&Times::tracks) / total,
                100 * median(&Times::adjustment) / total);
    // The cameras of the first run, for comparing builds.
    const Times& first = all[n].front();
    for (int c = 0; c < 2; ++c) {
      std::printf("%6s camera %d: angle-axis (%.5f, %.5f, %.5f) deg, focal %.4f\n", "", c,
                  first.orientation_degrees[c][0], first.orientation_degrees[c][1],
                  first.orientation_degrees[c][2], first.focals[c]);
    }
  }
  // The values the fixture was rendered with, 3.000 degrees and 840.0 pixels, to hold against the
  // yaw and focal columns.
  std::printf("rendered: yaw %.3f deg, focal %.1f\n", 2 * kYawDegrees,
              kSize / (kFovDegrees * M_PI / 180.0));
  return 0;
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // Keeps INFO messages out of the printed table; CHECK and LOG(FATAL) still report.
  FLAGS_minloglevel = google::GLOG_WARNING;
  return vr_pelton::lathe::Main(argc, argv);
}
