/*
 * Refines the poses of a multi-camera rig, one six-value block per capture, and optionally the rig
 * cameras, against the observed features. CheckRig rejects unusable input, then Preprocess fills
 * the problem and records for each estimated view's camera which pose block and which rig camera
 * belong to it. AddReprojectionErrorToProblem and Postprocess work from those two maps, so
 * Preprocess has to run before them on the same model. Postprocess turns the solved poses back
 * into view cameras.
 */
#include "vision/sfm/optimization/camera_rig_bundle_adjuster.h"

#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "vision/sfm/estimation/set_view_metadata_from_camera.h"
#include "vision/sfm/optimization/parameter_prior.h"

namespace vision {
namespace sfm {
namespace {

// Points are eliminated first (group 0), rig poses form group 1.
constexpr int kRigCameraGroup = 2;

std::vector<uint32_t> ViewIdsOf(const Model& model) {
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> ids = model.ViewIds();
  return std::vector<uint32_t>(ids->begin(), ids->end());
}

template <typename Map>
typename Map::mapped_type FindOrDie(const Map& map, const typename Map::key_type& key) {
  const auto it = map.find(key);
  CHECK(it != map.end()) << "Map key not found: " << key;
  return it->second;
}

}  // namespace

CameraRigBundleAdjuster::CameraRigBundleAdjuster(const BundleAdjustmentOptions& options,
                                                 bool optimize_rig_calibration,
                                                 Model* camera_rig_calibration)
    : BundleAdjusterBase(options),
      optimize_rig_calibration_(optimize_rig_calibration),
      rig_calibration_(CHECK_NOTNULL(camera_rig_calibration)) {}

CameraRigBundleAdjuster::~CameraRigBundleAdjuster() = default;

double* CameraRigBundleAdjuster::FindRotationAndTranslationParameterOrDie(
    const Camera* camera) const {
  return FindOrDie(camera_to_rotation_and_translation_, camera);
}

double* CameraRigBundleAdjuster::FindRigCameraParameterOrDie(const Camera* camera) const {
  return FindOrDie(camera_to_rig_camera_, camera);
}

// Everything that would otherwise end the process half-way through a solve
// (a division by a rig of no cameras, a missing rig view, mismatched cameras)
// is checked before anything is built.
util::Status CameraRigBundleAdjuster::CheckRig(const std::unordered_set<uint32_t>& view_ids,
                                               const Model& model) const {
  (void)view_ids;
  const int k = rig_calibration_->NumViews();
  if (k == 0) return util::InvalidArgumentError("The rig calibration has no cameras.");
  // A remainder `view_id % k` is used directly as a rig view id, so the right count is not enough:
  // two rig views with ids 1 and 2 give k = 2 but fail here at id 0.
  for (int i = 0; i < k; ++i) {
    if (rig_calibration_->View(static_cast<uint32_t>(i)) == nullptr) {
      return util::InvalidArgumentError(absl::StrCat(
          "The rig calibration has ", k, " views but none with id ", i, "; its ids must be 0 to ",
          k - 1, "."));
    }
  }
  for (const uint32_t view_id : ViewIdsOf(model)) {
    const View* view = model.View(view_id);
    const View* rig_view = rig_calibration_->View(view_id % static_cast<uint32_t>(k));
    // Unestimated views are exempt because Preprocess records no pose or rig camera for them. For
    // the others, the cost is chosen by the view camera's projection type but evaluated on the rig
    // camera's parameters, so the two types must agree.
    if (view->IsEstimated() &&
        view->Camera().GetProjectionType() != rig_view->Camera().GetProjectionType()) {
      return util::InvalidArgumentError(absl::StrCat(
          "View ", view_id, " and its rig camera ", rig_view->Id(), " differ in projection type."));
    }
    // Sizes are compared for unestimated views too, because Postprocess rewrites the metadata of
    // every view from its rig camera when refining. With a fixed rig the metadata is left alone.
    if (optimize_rig_calibration_ &&
        (view->Metadata().image_size_x != rig_view->Camera().ImageSizeX() ||
         view->Metadata().image_size_y != rig_view->Camera().ImageSizeY())) {
      return util::InvalidArgumentError(absl::StrCat(
          "View ", view_id, " has image size ", view->Metadata().image_size_x, "x",
          view->Metadata().image_size_y, " but its rig camera ", rig_view->Id(), " ",
          rig_view->Camera().ImageSizeX(), "x", rig_view->Camera().ImageSizeY(), "."));
    }
  }
  return util::OkStatus();
}

// Drops the records of an earlier solve, checks the rig, then fills the problem. Refined rig
// cameras go in before the view loop because that loop may mark them constant, which Ceres accepts
// only for blocks already in the problem.
util::Status CameraRigBundleAdjuster::Preprocess(const std::unordered_set<uint32_t>& view_ids,
                                                 const std::unordered_set<uint32_t>& track_ids,
                                                 Model* model) {
  (void)track_ids;
  camera_to_rotation_and_translation_.clear();
  camera_to_rig_camera_.clear();
  rotation_and_translation_parameters_.clear();
  util::Status status = CheckRig(view_ids, *model);
  if (!status.ok()) return status;
  const uint32_t k = static_cast<uint32_t>(rig_calibration_->NumViews());

  if (optimize_rig_calibration_) {
    BundleAdjustmentOptions options = options_;
    options.use_pose_priors = true;
    // With a null inner loss, ScaledLoss multiplies the squared residual by the factor: 5 adjusted
    // views and k = 2 give √2.5 ≈ 1.58. The casts keep the division from truncating to 2. The
    // member keeps the loss alive, since only a raw pointer is handed on.
    rig_camera_prior_loss_ = std::make_unique<ceres::ScaledLoss>(
        nullptr, std::sqrt(static_cast<double>(view_ids.size()) / static_cast<double>(k)),
        ceres::TAKE_OWNERSHIP);
    for (uint32_t i = 0; i < k; ++i) {
      View* rig_view = rig_calibration_->MutableView(i);
      AddCameraParameterBlockToProblem(options, rig_view->Metadata(), rig_view->MutableCamera(),
                                       rig_camera_prior_loss_.get(), problem_.get());
      // A group of its own, after the poses: every residual joins a rig
      // camera and a pose, and inner iterations take each group as a set of
      // blocks that share no residual (the solver refuses, or worse, a
      // group that holds both).
      solver_options_.linear_solver_ordering->AddElementToGroup(
          rig_view->MutableCamera()->mutable_parameters(), kRigCameraGroup);
    }
  }

  for (const uint32_t view_id : ViewIdsOf(*model)) {
    View* view = model->MutableView(view_id);
    if (!view->IsEstimated()) continue;
    Camera* camera = view->MutableCamera();
    // With k = 2, view 5 uses rig camera 1 (5 % 2) and the pose of capture 2 (5 / 2), which it
    // shares with view 4.
    double* rig_camera = rig_calibration_->MutableView(view_id % k)->MutableCamera()->mutable_parameters();
    camera_to_rig_camera_[camera] = rig_camera;
    std::unique_ptr<std::array<double, 6>>& pose = rotation_and_translation_parameters_[view_id / k];
    if (pose == nullptr) pose = std::make_unique<std::array<double, 6>>();
    double* block = pose->data();
    camera_to_rotation_and_translation_[camera] = block;
    const bool adjusted = view_ids.count(view_id) > 0;
    // A view left out of the adjustment pins its rig camera for all captures. The flag is tested
    // because a fixed rig camera was not added to the problem and so cannot be marked constant
    // there.
    if (!adjusted && optimize_rig_calibration_) problem_->SetParameterBlockConstant(rig_camera);
    // Later views of the same capture find the block present and keep the start value derived from
    // the first one, even if their own cameras imply a slightly different rig pose.
    if (!problem_->HasParameterBlock(block)) {
      RotationAndTranslationFromCameras<double>(rig_camera, camera->parameters(), block, block + 3);
      problem_->AddParameterBlock(block, 6);
      solver_options_.linear_solver_ordering->AddElementToGroup(block, 1);
      if (!adjusted) problem_->SetParameterBlockConstant(block);
    }
  }
  return util::OkStatus();
}

void CameraRigBundleAdjuster::AddReprojectionErrorToProblem(const ViewFeature& feature,
                                                            Camera* camera, double* point) {
  double* pose = FindRotationAndTranslationParameterOrDie(camera);
  double* rig_camera = FindRigCameraParameterOrDie(camera);
  ceres::CostFunction* cost = DispatchProjectionType(camera->GetProjectionType(), [&](auto type) {
    constexpr ProjectionType kType = decltype(type)::value;
    return optimize_rig_calibration_
               ? CameraRigReprojectionError<kType>::Create(feature.x, feature.y)
               : ConstantCameraRigReprojectionError<kType>::Create(feature.x, feature.y,
                                                                   rig_camera);
  });
  // The block order must match the cost's operator(): sizes 6, 16, 4 when refining and 6, 4
  // otherwise, where the cost reads the rig camera through its stored pointer.
  if (optimize_rig_calibration_) {
    problem_->AddResidualBlock(cost, loss_function_.get(), pose, rig_camera, point);
  } else {
    problem_->AddResidualBlock(cost, loss_function_.get(), pose, point);
  }
}

void CameraRigBundleAdjuster::Postprocess(const std::unordered_set<uint32_t>& view_ids,
                                          Model* model) {
  (void)view_ids;
  for (const auto& entry : camera_to_rig_camera_) {
    // The map keys are const, but Preprocess took each one from MutableCamera, so writing through
    // them is allowed.
    Camera* camera = const_cast<Camera*>(entry.first);
    const double* rig_camera = entry.second;
    const double* pose = FindRotationAndTranslationParameterOrDie(camera);
    double* parameters = camera->mutable_parameters();
    // The pose fills the first six parameters and the copy below replaces the rest with the rig
    // camera's, so the view's previous intrinsics are discarded.
    RotateAndTranslateCamera<double>(rig_camera, pose, pose + 3, parameters);
    std::copy(rig_camera + kExtrinsicsSize, rig_camera + Camera::kParameterSize,
              parameters + kExtrinsicsSize);
  }
  if (!optimize_rig_calibration_) return;
  const uint32_t k = static_cast<uint32_t>(rig_calibration_->NumViews());
  for (const uint32_t view_id : ViewIdsOf(*model)) {
    SetViewMetadataFromCamera(rig_calibration_->View(view_id % k)->Camera(), false,
                              model->MutableView(view_id)->MutableMetadata());
  }
}

}  // namespace sfm
}  // namespace vision
