/*
 * Converts cameras, views, features, metadata and tracks to and from protobuf messages. A reader's
 * checks and copies sit in a function that returns a util::Status; the bool form passes that
 * status through LogIfError, so both refuse the same input. The view reader calls the feature,
 * camera and metadata readers in turn and puts the view id before their messages. Camera, feature
 * and track readers finish their checks before they touch the output, while the view, metadata and
 * prior readers can leave it partly filled on failure.
 */
#include "vision/sfm/serialization.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

util::Status Invalid(const std::string& message) { return util::InvalidArgumentError(message); }

bool LogIfError(const util::Status& status) {
  if (status.ok()) return true;
  LOG(ERROR) << status.message();
  return false;
}

// Narrowing to an unsigned type is modulo 2^32: (1 << 32) + 5 becomes 5, so two ids that differ
// only in their high bits end up as the same record id.
uint32_t Low32(uint64_t id) { return static_cast<uint32_t>(id); }

// Sizes travel as doubles; only values whose truncation fits an int convert.
bool FitsInt(double value) { return value > -2147483649.0 && value < 2147483648.0; }

// An empty list passes, so callers check sizes separately; a camera message without tangential
// terms relies on this.
bool AllFinite(const google::protobuf::RepeatedField<double>& values) {
  for (const double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// Checks the number while it is still an int, because ProjectionTypeFromProto would end the
// process on an unknown one. *type is written only on success.
util::Status ProjectionTypeFromMessage(const std::string& message_name, int value,
                                       ProjectionType* type) {
  util::StatusOr<ProjectionType> checked = ProjectionTypeFromValue(value);
  if (!checked.ok()) {
    return Invalid(absl::StrCat(message_name, " has unknown projection_type ", value, "."));
  }
  *type = *checked;
  return util::OkStatus();
}

// The first missing field in this order names the error. Copying starts after the last check, so a
// refused message leaves *feature as it was.
util::Status ViewFeatureFromProtoImpl(const ViewFeatureProto& proto, ViewFeature* feature) {
  CHECK(feature != nullptr);
  if (!proto.has_track_id()) return Invalid("ViewFeatureProto lacks track_id.");
  if (!proto.has_x()) return Invalid("ViewFeatureProto lacks x.");
  if (!proto.has_y()) return Invalid("ViewFeatureProto lacks y.");
  if (!proto.has_sigma()) return Invalid("ViewFeatureProto lacks sigma.");
  // A view's feature table reserves this id for itself.
  if (Low32(proto.track_id()) == kInvalidTrackId) {
    // The low half was compared but the full id is printed: 0x1FFFFFFFF has low bits 0xFFFFFFFF
    // and is reported as 8589934591.
    return Invalid(absl::StrCat("ViewFeatureProto has the invalid track_id ", proto.track_id(), "."));
  }
  feature->track_id = Low32(proto.track_id());
  feature->x = proto.x();
  feature->y = proto.y();
  feature->sigma = proto.sigma();
  return util::OkStatus();
}

// Reads N means and N x N covariance values, so 3 and 9 for N = 3. is_known is stored before the
// checks: a refused prior already says known while its mean and covariance are still the old ones.
// The lists of an unknown prior are not looked at, whatever their size.
template <int N>
util::Status ParameterFromProtoImpl(const ViewMetadataProto_ParameterProto& proto,
                                    const std::string& name, Parameter<N>* parameter) {
  CHECK(parameter != nullptr);
  parameter->is_known = proto.is_known();
  if (!parameter->is_known) return util::OkStatus();
  if (proto.mean_size() != N) {
    return Invalid(absl::StrCat("ViewMetadataProto has bad mean_size for parameter ", name,
                                " expected: ", N, " actual: ", proto.mean_size()));
  }
  if (proto.covariance_size() != N * N) {
    return Invalid(absl::StrCat("ViewMetadataProto has bad covariance_size for parameter ", name,
                                " expected: ", N * N, " actual: ", proto.covariance_size()));
  }
  // A prior holds or pulls a camera parameter towards its mean: a NaN there
  // would reach the camera and the adjustment.
  if (!AllFinite(proto.mean())) {
    return Invalid(absl::StrCat("ViewMetadataProto has a non-finite mean for parameter ", name));
  }
  // Infinity passes here, unlike in the mean: an infinite variance says that the prior carries no
  // information, whereas NaN has no such reading.
  for (const double value : proto.covariance()) {
    if (std::isnan(value)) {
      return Invalid(absl::StrCat("ViewMetadataProto has a NaN covariance for parameter ", name));
    }
  }
  for (int i = 0; i < N; ++i) parameter->mean[i] = proto.mean(i);
  for (int i = 0; i < N * N; ++i) parameter->covariance[i] = proto.covariance(i);
  return util::OkStatus();
}

// The last three priors are known zeros unless a message says otherwise, so
// they are written only when they differ from that (NaN differs).
bool IsKnownZero(const Parameter<1>& parameter) {
  return parameter.is_known && parameter.mean[0] == 0 && parameter.covariance[0] == 0;
}

}  // namespace

ProjectionType ProjectionTypeFromProto(ProjectionTypeProto type) {
  // The cast relies on the two enums giving a projection type the same number;
  // ProjectionTypeToProto goes by name instead.
  const util::StatusOr<ProjectionType> checked = ProjectionTypeFromValue(static_cast<int>(type));
  CHECK(checked.ok()) << "Unknown ProjectionType";
  return *checked;
}

ProjectionTypeProto ProjectionTypeToProto(ProjectionType type) {
  CHECK(IsValidProjectionType(static_cast<int>(type))) << "Unknown ProjectionType";
  // The CHECK above lets only known types through, so whatever is not FISHEYE goes out as
  // PERSPECTIVE. A third type would need its own branch here.
  return type == ProjectionType::FISHEYE ? ProjectionTypeProto::FISHEYE
                                         : ProjectionTypeProto::PERSPECTIVE;
}

bool ViewFeatureFromProto(const ViewFeatureProto& proto, ViewFeature* feature) {
  return LogIfError(ViewFeatureFromProtoImpl(proto, feature));
}

void ViewFeatureToProto(const ViewFeature& feature, ViewFeatureProto* proto) {
  CHECK(proto != nullptr);
  proto->Clear();
  proto->set_track_id(feature.track_id);
  proto->set_x(feature.x);
  proto->set_y(feature.y);
  proto->set_sigma(feature.sigma);
}

// Works in three steps: presence and list sizes, then ranges and finiteness, then a local Camera
// that is copied to *camera at the very end. A refused message therefore leaves the caller's
// camera unchanged. With several faults the first check decides the text: without orientation and
// focal_length, the orientation is reported.
util::Status CameraFromProtoWithStatus(const CameraProto& proto, Camera* camera) {
  CHECK(camera != nullptr);
  if (proto.orientation_size() != 3) return Invalid("CameraProto has orientation_size other than 3.");
  if (proto.position_size() != 3) return Invalid("CameraProto has position_size other than 3.");
  if (!proto.has_focal_length()) return Invalid("CameraProto lacks focal_length.");
  if (!proto.has_pixel_aspect_ratio()) return Invalid("CameraProto lacks pixel_aspect_ratio");
  if (proto.principal_point_size() != 2) {
    return Invalid("CameraProto has principal_point_size other than 2.");
  }
  if (proto.radial_distortion_size() != 2 && proto.radial_distortion_size() != 3) {
    return Invalid("CameraProto has radial_distortion_size other than 2 or 3.");
  }
  if (!proto.has_skew()) return Invalid("CameraProto lacks skew.");
  if (!proto.has_size_x()) return Invalid("CameraProto lacks size_x.");
  if (!proto.has_size_y()) return Invalid("CameraProto lacks size_y.");
  if (proto.tangential_distortion_size() != 0 && proto.tangential_distortion_size() != 2) {
    return Invalid("CameraProto has tangential_distortion_size other than 0 or 2");
  }
  // Must precede the casts to int below, since converting a double outside the int range is
  // undefined behaviour. 2147483647.5 passes and truncates to 2147483647, 2147483648.0 is refused,
  // and NaN fails both comparisons.
  if (!FitsInt(proto.size_x())) return Invalid("CameraProto has size_x out of range.");
  if (!FitsInt(proto.size_y())) return Invalid("CameraProto has size_y out of range.");
  // Every later projection would be NaN; a calibration like that is damaged.
  if (!std::isfinite(proto.focal_length()) || !std::isfinite(proto.pixel_aspect_ratio()) ||
      !std::isfinite(proto.skew()) || !AllFinite(proto.principal_point()) ||
      !AllFinite(proto.radial_distortion()) || !AllFinite(proto.tangential_distortion()) ||
      !AllFinite(proto.position()) || !AllFinite(proto.orientation())) {
    return Invalid("CameraProto has a non-finite parameter.");
  }
  ProjectionType type;
  // There is no has_ test because an absent projection_type reads as PERSPECTIVE.
  util::Status status = ProjectionTypeFromMessage("CameraProto", proto.projection_type(), &type);
  if (!status.ok()) return status;

  Camera result(type);
  result.SetFocalLength(proto.focal_length());
  result.SetPixelAspectRatio(proto.pixel_aspect_ratio());
  result.SetSkew(proto.skew());
  result.SetImageSize(static_cast<int>(proto.size_x()), static_cast<int>(proto.size_y()));
  // result is a fresh camera, so a third coefficient or a tangential pair that the message lacks
  // stays 0 instead of keeping what *camera held before.
  if (proto.radial_distortion_size() == 2) {
    result.SetRadialDistortion(proto.radial_distortion(0), proto.radial_distortion(1));
  } else {
    result.SetRadialDistortion(proto.radial_distortion(0), proto.radial_distortion(1),
                               proto.radial_distortion(2));
  }
  result.SetPrincipalPoint(proto.principal_point(0), proto.principal_point(1));
  // The raw pointers carry no length; the size checks at the top guarantee the three values behind
  // position and orientation.
  result.SetPosition(proto.position().data());
  result.SetOrientationFromAngleAxis(proto.orientation().data());
  if (proto.tangential_distortion_size() == 2) {
    result.SetTangentialDistortion(proto.tangential_distortion(0), proto.tangential_distortion(1));
  }
  *camera = result;
  return util::OkStatus();
}

bool CameraFromProto(const CameraProto& proto, Camera* camera) {
  return LogIfError(CameraFromProtoWithStatus(proto, camera));
}

void CameraToProto(const Camera& camera, CameraProto* proto) {
  CHECK(proto != nullptr);
  proto->Clear();
  proto->set_focal_length(camera.FocalLength());
  proto->set_pixel_aspect_ratio(camera.PixelAspectRatio());
  proto->set_skew(camera.Skew());
  proto->set_size_x(camera.ImageSizeX());
  proto->set_size_y(camera.ImageSizeY());
  proto->add_radial_distortion(camera.RadialDistortion1());
  proto->add_radial_distortion(camera.RadialDistortion2());
  proto->add_radial_distortion(camera.RadialDistortion3());
  proto->add_principal_point(camera.PrincipalPointX());
  proto->add_principal_point(camera.PrincipalPointY());
  // One buffer serves both getters, so the position has to be added to the message before the
  // orientation overwrites it.
  double values[3];
  camera.GetPosition(values);
  for (const double value : values) proto->add_position(value);
  camera.GetOrientationAsAngleAxis(values);
  for (const double value : values) proto->add_orientation(value);
  proto->set_projection_type(ProjectionTypeToProto(camera.GetProjectionType()));
  // Both terms go out as soon as one is not zero, because the reader takes 0 or 2 values: (0,
  // 0.001) writes two, (-0.0, 0) writes none. NaN is written as well, so the reader refuses it
  // rather than seeing zeros.
  if (!(camera.TangentialDistortion1() == 0.0 && camera.TangentialDistortion2() == 0.0)) {
    proto->add_tangential_distortion(camera.TangentialDistortion1());
    proto->add_tangential_distortion(camera.TangentialDistortion2());
  }
}

template <int N>
bool ParameterFromParameterProto(const ViewMetadataProto_ParameterProto& proto,
                                 const std::string& name, Parameter<N>* parameter) {
  return LogIfError(ParameterFromProtoImpl(proto, name, parameter));
}

template <int N>
void ParameterToParameterProto(const Parameter<N>& parameter,
                               ViewMetadataProto_ParameterProto* proto) {
  CHECK(proto != nullptr);
  proto->Clear();
  // Written for an unknown prior too: an absent is_known reads as true, and the reader would then
  // refuse the empty mean.
  proto->set_is_known(parameter.is_known);
  if (!parameter.is_known) return;
  for (int i = 0; i < N; ++i) proto->add_mean(parameter.mean[i]);
  for (int i = 0; i < N * N; ++i) proto->add_covariance(parameter.covariance[i]);
}

// The template bodies are visible in this source file only, so the sizes that other files may use
// are instantiated here. Without such a line a new N compiles against the header and fails to
// link.
template bool ParameterFromParameterProto<1>(const ViewMetadataProto_ParameterProto&,
                                             const std::string&, Parameter<1>*);
template bool ParameterFromParameterProto<2>(const ViewMetadataProto_ParameterProto&,
                                             const std::string&, Parameter<2>*);
template bool ParameterFromParameterProto<3>(const ViewMetadataProto_ParameterProto&,
                                             const std::string&, Parameter<3>*);
template void ParameterToParameterProto<1>(const Parameter<1>&, ViewMetadataProto_ParameterProto*);
template void ParameterToParameterProto<2>(const Parameter<2>&, ViewMetadataProto_ParameterProto*);
template void ParameterToParameterProto<3>(const Parameter<3>&, ViewMetadataProto_ParameterProto*);

// Resets the record before the first field check, so nothing from an earlier call survives a
// refusal. What was read before the failing step stays: after a bad prior the image sizes are set,
// while projection_type, assigned last, still has its default.
util::Status ViewMetadataFromProtoWithStatus(const ViewMetadataProto& proto,
                                             ViewMetadata* metadata) {
  CHECK(metadata != nullptr);
  *metadata = ViewMetadata();
  if (!proto.has_image_size_x()) return Invalid("ViewMetadataProto lacks image_size_x.");
  if (!proto.has_image_size_y()) return Invalid("ViewMetadataProto lacks image_size_y.");
  if (!FitsInt(proto.image_size_x())) return Invalid("ViewMetadataProto has image_size_x out of range.");
  if (!FitsInt(proto.image_size_y())) return Invalid("ViewMetadataProto has image_size_y out of range.");
  ProjectionType type;
  util::Status status =
      ProjectionTypeFromMessage("ViewMetadataProto", proto.projection_type(), &type);
  if (!status.ok()) return status;

  metadata->image_size_x = static_cast<int>(proto.image_size_x());
  metadata->image_size_y = static_cast<int>(proto.image_size_y());
  if (proto.has_group_id()) metadata->group_id = proto.group_id();

// Reads a prior if the message has it and otherwise keeps the default from the reset. The one name
// serves as message accessor, record member and, through #field, error text, so proto field and
// member must be spelled alike. The hidden return leaves the enclosing function at the first bad
// prior, so the order of the uses below decides which one is reported.
#define LATHE_READ_PARAMETER(field)                                                      \
  if (proto.has_##field()) {                                                             \
    status = ParameterFromProtoImpl(proto.field(), #field, &metadata->field);            \
    if (!status.ok()) return status;                                                     \
  }
  LATHE_READ_PARAMETER(position)
  LATHE_READ_PARAMETER(orientation)
  LATHE_READ_PARAMETER(focal_length)
  LATHE_READ_PARAMETER(skew)
  LATHE_READ_PARAMETER(pixel_aspect_ratio)
  LATHE_READ_PARAMETER(principal_point)
  LATHE_READ_PARAMETER(radial_distortion_1)
  LATHE_READ_PARAMETER(radial_distortion_2)
  LATHE_READ_PARAMETER(radial_distortion_3)
  LATHE_READ_PARAMETER(tangential_distortion_1)
  LATHE_READ_PARAMETER(tangential_distortion_2)
#undef LATHE_READ_PARAMETER

  metadata->projection_type = type;
  return util::OkStatus();
}

bool ViewMetadataFromProto(const ViewMetadataProto& proto, ViewMetadata* metadata) {
  return LogIfError(ViewMetadataFromProtoWithStatus(proto, metadata));
}

// For radial_distortion_3 and the tangential pair, unknown and known zero both go unwritten and
// both read back as known zero, so the message does not keep that difference.
void ViewMetadataToProto(const ViewMetadata& metadata, ViewMetadataProto* proto) {
  CHECK(proto != nullptr);
  proto->Clear();
  proto->set_image_size_x(metadata.image_size_x);
  proto->set_image_size_y(metadata.image_size_y);
  if (!metadata.group_id.empty()) proto->set_group_id(metadata.group_id);
// mutable_ marks the field as present, so the test comes first; an unknown prior leaves no trace
// and the reader keeps its default.
#define LATHE_WRITE_PARAMETER(field) \
  if (metadata.field.is_known) ParameterToParameterProto(metadata.field, proto->mutable_##field());
  LATHE_WRITE_PARAMETER(position)
  LATHE_WRITE_PARAMETER(orientation)
  LATHE_WRITE_PARAMETER(focal_length)
  LATHE_WRITE_PARAMETER(skew)
  LATHE_WRITE_PARAMETER(pixel_aspect_ratio)
  LATHE_WRITE_PARAMETER(principal_point)
  LATHE_WRITE_PARAMETER(radial_distortion_1)
  LATHE_WRITE_PARAMETER(radial_distortion_2)
#undef LATHE_WRITE_PARAMETER
#define LATHE_WRITE_UNLESS_KNOWN_ZERO(field)                                  \
  if (metadata.field.is_known && !IsKnownZero(metadata.field)) {              \
    ParameterToParameterProto(metadata.field, proto->mutable_##field());      \
  }
  LATHE_WRITE_UNLESS_KNOWN_ZERO(radial_distortion_3)
  LATHE_WRITE_UNLESS_KNOWN_ZERO(tangential_distortion_1)
  LATHE_WRITE_UNLESS_KNOWN_ZERO(tangential_distortion_2)
#undef LATHE_WRITE_UNLESS_KNOWN_ZERO
  proto->set_projection_type(ProjectionTypeToProto(metadata.projection_type));
}

// Tests the five required fields, then replaces *view and fills in features, camera and metadata
// in that order. A failure in one of these leaves a partly filled view, so a caller must not use
// it after an error.
util::Status ViewFromProtoWithStatus(const ViewProto& proto, ViewImpl* view) {
  CHECK(view != nullptr);
  if (!proto.has_id()) return Invalid("ViewProto lacks field: id.");
  if (!proto.has_is_estimated()) return Invalid("ViewProto lacks field: is_estimated.");
  if (!proto.has_name()) return Invalid("ViewProto lacks field: name.");
  if (!proto.has_metadata()) return Invalid("ViewProto lacks field: metadata.");
  if (!proto.has_camera()) return Invalid("ViewProto lacks field: camera.");
  const uint32_t id = Low32(proto.id());
  *view = ViewImpl(proto.name(), id);
  view->SetEstimated(proto.is_estimated());
  for (const ViewFeatureProto& feature_proto : proto.features()) {
    ViewFeature feature;
    // The Impl form does not log, so one bad feature gives one line with both facts: "Unable to
    // initialize view feature from view: 4: ViewFeatureProto lacks x."
    util::Status status = ViewFeatureFromProtoImpl(feature_proto, &feature);
    if (!status.ok()) {
      return Invalid(absl::StrCat("Unable to initialize view feature from view: ", id, ": ",
                                  status.message()));
    }
    view->AddFeature(feature);
  }
  util::Status status = CameraFromProtoWithStatus(proto.camera(), view->MutableCamera());
  if (!status.ok()) {
    return Invalid(absl::StrCat("Unable to initialize Camera from view: ", id, ": ", status.message()));
  }
  status = ViewMetadataFromProtoWithStatus(proto.metadata(), view->MutableMetadata());
  if (!status.ok()) {
    return Invalid(
        absl::StrCat("Unable to initialize ViewMetadata from view: ", id, ": ", status.message()));
  }
  return util::OkStatus();
}

bool ViewFromProto(const ViewProto& proto, ViewImpl* view) {
  return LogIfError(ViewFromProtoWithStatus(proto, view));
}

void ViewToProto(const View& view, ViewProto* proto) {
  CHECK(proto != nullptr);
  proto->Clear();
  proto->set_id(view.Id());
  proto->set_name(view.Name());
  proto->set_is_estimated(view.IsEstimated());
  // The local owns the adaptor and keeps it alive for the loop. Dereferencing the temporary in the
  // loop header instead could leave the loop on a destroyed object.
  const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = view.Features();
  for (const ViewFeature& feature : *features) ViewFeatureToProto(feature, proto->add_features());
  CameraToProto(view.Camera(), proto->mutable_camera());
  ViewMetadataToProto(view.Metadata(), proto->mutable_metadata());
}

// Refuses a bad track before *track is replaced. An unestimated track needs no point.
util::Status TrackFromProtoWithStatus(const TrackProto& proto, TrackImpl* track) {
  CHECK(track != nullptr);
  if (!proto.has_id()) return Invalid("TrackProto lacks field: id.");
  if (!proto.has_is_estimated()) return Invalid("TrackProto lacks field: is_estimated.");
  if (proto.is_estimated() && proto.point_size() < 4) {
    return Invalid("TrackProto is estimated but point_size < 4.");
  }
  *track = TrackImpl(Low32(proto.id()));
  track->SetEstimated(proto.is_estimated());
  std::vector<uint32_t> view_ids;
  view_ids.reserve(proto.view_ids_size());
  for (const uint64_t view_id : proto.view_ids()) view_ids.push_back(Low32(view_id));
  track->SetViews(view_ids);
  double* point = track->MutablePoint();
  // A list of another length gives four zeros, so an unestimated track with {1, 2, 3} gets no
  // partial point and point(i) is not read past the end.
  for (int i = 0; i < 4; ++i) point[i] = proto.point_size() == 4 ? proto.point(i) : 0.0;
  return util::OkStatus();
}

bool TrackFromProto(const TrackProto& proto, TrackImpl* track) {
  return LogIfError(TrackFromProtoWithStatus(proto, track));
}

void TrackToProto(const Track& track, TrackProto* proto) {
  CHECK(proto != nullptr);
  proto->Clear();
  proto->set_id(track.Id());
  proto->set_is_estimated(track.IsEstimated());
  // An unestimated point is left out, so whatever it held reads back as zeros.
  if (track.IsEstimated()) {
    for (int i = 0; i < 4; ++i) proto->add_point(track.Point()[i]);
  }
  const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> view_ids = track.ViewIds();
  for (const uint32_t view_id : *view_ids) proto->add_view_ids(view_id);
}

}  // namespace sfm
}  // namespace vision
