// Conversions between the reconstruction model's records and their
// vision.sfm messages (views, view features, cameras, view metadata with
// parameter priors, tracks, projection types).
//
//   ViewImpl view;
//   if (!ViewFromProto(view_proto, &view)) { ... }   // the reason is logged
//   ViewToProto(view, &view_proto);
//
// Readers (…FromProto) return false after logging one ERROR line that names
// the problem; the …FromProtoWithStatus forms return that text as an
// INVALID_ARGUMENT status instead of logging it. Besides the fields a message
// must have, readers refuse what no record may hold: an unknown projection
// type, non-finite camera parameters or prior means, NaN covariances, image
// sizes that do not fit an int, and the invalid track id in a view feature.
// Writers (…ToProto) clear their output first and cannot fail. Messages carry
// 64-bit ids, records 32-bit ones: writing widens, reading keeps the low 32
// bits. Null outputs are programming errors (fatal).
#ifndef VISION_SFM_SERIALIZATION_H_
#define VISION_SFM_SERIALIZATION_H_

#include <string>

#include "util/task/status.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/camera.pb.h"
#include "vision/sfm/parameter.h"
#include "vision/sfm/track.h"
#include "vision/sfm/track.pb.h"
#include "vision/sfm/track_impl.h"
#include "vision/sfm/view.h"
#include "vision/sfm/view.pb.h"
#include "vision/sfm/view_feature.h"
#include "vision/sfm/view_feature.pb.h"
#include "vision/sfm/view_impl.h"
#include "vision/sfm/view_metadata.h"
#include "vision/sfm/view_metadata.pb.h"

namespace vision {
namespace sfm {

bool ViewFromProto(const ViewProto& proto, ViewImpl* view);
void ViewToProto(const View& view, ViewProto* proto);
bool ViewFeatureFromProto(const ViewFeatureProto& proto, ViewFeature* feature);
void ViewFeatureToProto(const ViewFeature& feature, ViewFeatureProto* proto);
bool CameraFromProto(const CameraProto& proto, Camera* camera);
void CameraToProto(const Camera& camera, CameraProto* proto);
bool ViewMetadataFromProto(const ViewMetadataProto& proto, ViewMetadata* metadata);
void ViewMetadataToProto(const ViewMetadata& metadata, ViewMetadataProto* proto);
bool TrackFromProto(const TrackProto& proto, TrackImpl* track);
void TrackToProto(const Track& track, TrackProto* proto);

util::Status ViewFromProtoWithStatus(const ViewProto& proto, ViewImpl* view);
util::Status CameraFromProtoWithStatus(const CameraProto& proto, Camera* camera);
util::Status ViewMetadataFromProtoWithStatus(const ViewMetadataProto& proto,
                                             ViewMetadata* metadata);
util::Status TrackFromProtoWithStatus(const TrackProto& proto, TrackImpl* track);

// Both map PERSPECTIVE and FISHEYE onto each other; any other value is a
// programming error (fatal). The readers above check message values first.
ProjectionType ProjectionTypeFromProto(ProjectionTypeProto type);
ProjectionTypeProto ProjectionTypeToProto(ProjectionType type);

// One parameter prior of size N (1, 2 or 3). `name` only serves the error
// line. An absent is_known reads as true; an unknown prior keeps its earlier
// mean and covariance.
template <int N>
bool ParameterFromParameterProto(const ViewMetadataProto_ParameterProto& proto,
                                 const std::string& name, Parameter<N>* parameter);
template <int N>
void ParameterToParameterProto(const Parameter<N>& parameter,
                               ViewMetadataProto_ParameterProto* proto);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SERIALIZATION_H_
