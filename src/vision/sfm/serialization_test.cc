/*
 * Checks the conversions by writing records and reading them back, by damaging valid messages, and
 * by running whole models through ModelProtoWriter and ModelProtoReader. ValidCameraProto and
 * ValidViewProto supply good messages that table cases then edit, so the expected error comes from
 * the edit alone. The record tests compare the text that LogCapture collected with the expected
 * one, while the model tests look at the returned status. CalibrationModel supplies the two-view
 * model for the round trips.
 */
#include "vision/sfm/serialization.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "vision/sfm/model.h"
#include "vision/sfm/model_proto_reader.h"
#include "vision/sfm/model_proto_writer.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The intrinsics are nonzero and differ from one another, so a swapped or dropped field shows up
// in a comparison. The first tangential term is 0 and the second is not, the case in which the
// writer must still send both.
Camera FisheyeCamera(double focal_length) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetImageSize(1920, 1080);
  camera.SetFocalLength(focal_length);
  camera.SetPixelAspectRatio(1.01);
  camera.SetSkew(0.1);
  camera.SetPrincipalPoint(961.5, 540.25);
  camera.SetRadialDistortion(0.01, -0.002, 0.0003);
  camera.SetTangentialDistortion(0, 0.001);
  const double position[3] = {0.032, 0, -0.001};
  const double angle_axis[3] = {0.01, -0.02, 0.003};
  camera.SetPosition(position);
  camera.SetOrientationFromAngleAxis(angle_axis);
  return camera;
}

// Uses the writer itself, so the message holds three radial and two tangential terms. The table of
// damaged cameras counts on that: adding one more gives four and three, both refused.
CameraProto ValidCameraProto() {
  CameraProto proto;
  CameraToProto(FisheyeCamera(600), &proto);
  return proto;
}

// Sets the five fields the view reader insists on and no features. The metadata carries only its
// two sizes, since absent priors are allowed.
ViewProto ValidViewProto(uint64_t id, const std::string& name) {
  ViewProto proto;
  proto.set_id(id);
  proto.set_name(name);
  proto.set_is_estimated(true);
  *proto.mutable_camera() = ValidCameraProto();
  proto.mutable_metadata()->set_image_size_x(1920);
  proto.mutable_metadata()->set_image_size_y(1080);
  return proto;
}

// Sends a fisheye camera with tangential terms and a default perspective one without them down the
// same path, so the written and the omitted pair are both covered.
TEST(CameraProto, WritesAndReadsTheCameraBack) {
  for (const Camera& camera : {FisheyeCamera(600), Camera(ProjectionType::PERSPECTIVE)}) {
    CameraProto proto;
    proto.set_focal_length(99);  // cleared first
    CameraToProto(camera, &proto);
    EXPECT_EQ(proto.radial_distortion_size(), 3);
    Camera back(ProjectionType::PERSPECTIVE);
    ASSERT_TRUE(CameraFromProto(proto, &back));
    EXPECT_EQ(back.GetProjectionType(), camera.GetProjectionType());
    EXPECT_EQ(back.ImageSizeX(), camera.ImageSizeX());
    // Doubles near 600 lie about 1e-13 apart, so this bound demands the exact value there and
    // leaves room for rounding only in small numbers.
    for (int i = 0; i < Camera::kParameterSize; ++i) {
      EXPECT_NEAR(back.parameters()[i], camera.parameters()[i], 1e-15) << i;
    }
  }
}

TEST(CameraProto, OptionalTermsAndTruncatedSizes) {
  CameraProto proto = ValidCameraProto();
  proto.clear_radial_distortion();
  proto.add_radial_distortion(0.5);
  proto.add_radial_distortion(0.25);
  proto.clear_tangential_distortion();
  proto.clear_projection_type();
  // The cast to int drops the fraction towards zero: 1919.9 gives 1919 and -3.7 gives -3, not -4.
  // A negative size is accepted.
  proto.set_size_x(1919.9);
  proto.set_size_y(-3.7);
  // Starts with a third radial term, a second tangential term and the fisheye type, so the zeros
  // and PERSPECTIVE below can only come from the reader building a new camera.
  Camera camera = FisheyeCamera(1);
  ASSERT_TRUE(CameraFromProto(proto, &camera));
  EXPECT_EQ(camera.RadialDistortion3(), 0);
  EXPECT_EQ(camera.TangentialDistortion1(), 0);
  EXPECT_EQ(camera.TangentialDistortion2(), 0);
  EXPECT_EQ(camera.GetProjectionType(), ProjectionType::PERSPECTIVE);
  EXPECT_EQ(camera.ImageSizeX(), 1919);
  EXPECT_EQ(camera.ImageSizeY(), -3);

  struct Case {
    double p1, p2;
    int want_size;
  };
  // Negative zero equals zero, so nothing is written for it; NaN does not, so both terms are.
  for (const Case& c : {Case{0, 0, 0}, Case{0, 0.001, 2}, Case{-0.0, 0, 0}, Case{kNaN, 0, 2}}) {
    Camera with = FisheyeCamera(600);
    with.SetTangentialDistortion(c.p1, c.p2);
    CameraToProto(with, &proto);
    EXPECT_EQ(proto.tangential_distortion_size(), c.want_size) << c.p1 << " " << c.p2;
  }
}

TEST(CameraProto, RefusesIncompleteAndDamagedCameras) {
  struct Case {
    const char* name;
    std::function<void(CameraProto*)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"orientation checked first",
       [](CameraProto* p) {
         // Two faults at once: the orientation size is tested before focal_length, so only the
         // first is named.
         p->clear_orientation();
         p->clear_focal_length();
       },
       "CameraProto has orientation_size other than 3."},
      {"position", [](CameraProto* p) { p->add_position(1); },
       "CameraProto has position_size other than 3."},
      {"focal length", [](CameraProto* p) { p->clear_focal_length(); },
       "CameraProto lacks focal_length."},
      {"aspect", [](CameraProto* p) { p->clear_pixel_aspect_ratio(); },
       "CameraProto lacks pixel_aspect_ratio"},
      {"principal point", [](CameraProto* p) { p->clear_principal_point(); },
       "CameraProto has principal_point_size other than 2."},
      {"radial", [](CameraProto* p) { p->add_radial_distortion(0); },
       "CameraProto has radial_distortion_size other than 2 or 3."},
      {"skew", [](CameraProto* p) { p->clear_skew(); }, "CameraProto lacks skew."},
      {"size x", [](CameraProto* p) { p->clear_size_x(); }, "CameraProto lacks size_x."},
      {"size y", [](CameraProto* p) { p->clear_size_y(); }, "CameraProto lacks size_y."},
      {"tangential", [](CameraProto* p) { p->add_tangential_distortion(0); },
       "CameraProto has tangential_distortion_size other than 0 or 2"},
      {"huge width", [](CameraProto* p) { p->set_size_x(1e300); },
       "CameraProto has size_x out of range."},
      {"width just past int", [](CameraProto* p) { p->set_size_x(2147483648.0); },
       "CameraProto has size_x out of range."},
      {"NaN height", [](CameraProto* p) { p->set_size_y(kNaN); },
       "CameraProto has size_y out of range."},
      {"NaN focal length", [](CameraProto* p) { p->set_focal_length(kNaN); },
       "CameraProto has a non-finite parameter."},
      {"infinite k2", [](CameraProto* p) { p->set_radial_distortion(1, kInf); },
       "CameraProto has a non-finite parameter."},
      {"NaN orientation", [](CameraProto* p) { p->set_orientation(0, kNaN); },
       "CameraProto has a non-finite parameter."},
      {"unknown projection type",
       [](CameraProto* p) { p->set_projection_type(static_cast<ProjectionTypeProto>(7)); },
       "CameraProto has unknown projection_type 7."},
  };
  for (const Case& c : cases) {
    CameraProto proto = ValidCameraProto();
    c.damage(&proto);
    // Has another focal length than the message, so an early write to the output would be noticed
    // by the comparison at the end.
    const Camera before = FisheyeCamera(123);
    Camera camera = before;
    LogCapture log(google::GLOG_ERROR);
    EXPECT_FALSE(CameraFromProto(proto, &camera)) << c.name;
    // Comparing the whole list also proves that a refusal logs exactly one line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(camera, before) << c.name;
  }
  // The largest width that still fits.
  CameraProto proto = ValidCameraProto();
  // FitsInt compares with 2147483648 before truncation, so this value passes although it is above
  // the largest int, and the cast then drops the .5.
  proto.set_size_x(2147483647.5);
  Camera camera(ProjectionType::PERSPECTIVE);
  ASSERT_TRUE(CameraFromProto(proto, &camera));
  EXPECT_EQ(camera.ImageSizeX(), 2147483647);
}

TEST(ProjectionType, ValuesFromOutsideAreCheckedBeforeACameraIsBuilt) {
  for (int value : {0, 1}) {
    const util::StatusOr<ProjectionType> type = ProjectionTypeFromValue(value);
    ASSERT_TRUE(type.ok());
    EXPECT_EQ(static_cast<int>(*type), value);
  }
  // -1 and 2 lie directly outside the valid 0 and 1. The message has to contain the number, so
  // that the error text tells what was found.
  for (int value : {-1, 2, 1000}) {
    const util::StatusOr<ProjectionType> type = ProjectionTypeFromValue(value);
    EXPECT_EQ(type.status().CanonicalCode(), util::error::INVALID_ARGUMENT) << value;
    EXPECT_NE(type.status().message().find(std::to_string(value)), std::string::npos);
  }
  EXPECT_EQ(ProjectionTypeFromProto(FISHEYE), ProjectionType::FISHEYE);
  EXPECT_EQ(ProjectionTypeToProto(ProjectionType::PERSPECTIVE), PERSPECTIVE);
  // This converter has no way to return an error, so an unknown value ends the process; the
  // readers test message values first to avoid that.
  EXPECT_DEATH(ProjectionTypeFromProto(static_cast<ProjectionTypeProto>(2)), "Unknown ProjectionType");
}

// The edit is applied to a complete feature of track 5. The id is cut to its low 32 bits before it
// is tested, so (1 << 32) + 5 reads as 5, while 0x1FFFFFFFF becomes the invalid id and is refused.
TEST(ViewFeatureProto, RequiredFieldsAndTheInvalidTrackId) {
  struct Case {
    const char* name;
    std::function<void(ViewFeatureProto*)> edit;
    std::string want;  // empty: succeeds
    uint32_t want_track;
  };
  const Case cases[] = {
      {"complete", [](ViewFeatureProto*) {}, "", 5},
      {"high bits dropped", [](ViewFeatureProto* p) { p->set_track_id((uint64_t{1} << 32) + 5); },
       "", 5},
      {"no track id",
       [](ViewFeatureProto* p) {
         p->clear_track_id();
         p->clear_x();
       },
       "ViewFeatureProto lacks track_id.", 0},
      {"no x", [](ViewFeatureProto* p) { p->clear_x(); }, "ViewFeatureProto lacks x.", 0},
      {"no y", [](ViewFeatureProto* p) { p->clear_y(); }, "ViewFeatureProto lacks y.", 0},
      {"no sigma", [](ViewFeatureProto* p) { p->clear_sigma(); }, "ViewFeatureProto lacks sigma.", 0},
      {"all-ones low bits", [](ViewFeatureProto* p) { p->set_track_id(0x1FFFFFFFFull); },
       "ViewFeatureProto has the invalid track_id 8589934591.", 0},
  };
  for (const Case& c : cases) {
    ViewFeatureProto proto;
    proto.set_track_id(5);
    proto.set_x(1.5f);
    proto.set_y(2.5f);
    proto.set_sigma(0.5f);
    c.edit(&proto);
    // A new feature starts with kInvalidTrackId, which is what the refused cases expect to find
    // again.
    ViewFeature feature;
    LogCapture log(google::GLOG_ERROR);
    EXPECT_EQ(ViewFeatureFromProto(proto, &feature), c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(feature.track_id, c.want_track) << c.name;
      EXPECT_EQ(feature.y, 2.5f) << c.name;
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.want}) << c.name;
      EXPECT_EQ(feature.track_id, kInvalidTrackId) << c.name;  // untouched
    }
  }
}

// The steps share one growing message and one log, so their order matters: empty, then two means
// with one covariance value, then the same lists marked unknown.
TEST(ParameterProto, SizesAndKnownFlag) {
  ViewMetadataProto_ParameterProto proto;
  Parameter<1> focal;
  LogCapture log(google::GLOG_ERROR);
  // No is_known and no values: counts as known and fails on the mean.
  EXPECT_FALSE(ParameterFromParameterProto(proto, "focal_length", &focal));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ViewMetadataProto has bad mean_size for parameter focal_length "
                             "expected: 1 actual: 0"});
  // is_known is stored before the size check, so it is set although the call failed.
  EXPECT_TRUE(focal.is_known);

  Parameter<2> principal_point;
  proto.add_mean(1);
  proto.add_mean(2);
  // The means now fit N = 2, which lets the reader go on to the covariance, where 2 x 2 = 4 values
  // are needed and 1 is present.
  proto.add_covariance(1);
  EXPECT_FALSE(ParameterFromParameterProto(proto, "principal_point", &principal_point));
  // The log still holds the line from the first refusal, so only the last one is compared.
  EXPECT_EQ(log.lines().back(),
            "ViewMetadataProto has bad covariance_size for parameter principal_point expected: 4 "
            "actual: 1");

  proto.set_is_known(false);  // any values then
  // Differs from the mean of 1 in the message, so a 7 afterwards shows that the lists of an
  // unknown prior are not copied.
  principal_point.mean[0] = 7;
  EXPECT_TRUE(ParameterFromParameterProto(proto, "principal_point", &principal_point));
  EXPECT_FALSE(principal_point.is_known);
  EXPECT_EQ(principal_point.mean[0], 7);

  Parameter<3> position;
  position.is_known = true;
  for (int i = 0; i < 3; ++i) position.mean[i] = i + 1;
  // The nine values 10 to 18 are all different. Index 5 holds 15 and its mirror, index 7, holds
  // 17, so a transposed matrix would fail the last check.
  for (int i = 0; i < 9; ++i) position.covariance[i] = 10 + i;
  ViewMetadataProto_ParameterProto written;
  ParameterToParameterProto(position, &written);
  Parameter<3> back;
  ASSERT_TRUE(ParameterFromParameterProto(written, "position", &back));
  EXPECT_EQ(back.mean[2], 3);
  EXPECT_EQ(back.covariance[5], 15);  // element order kept
}

// An unwritten prior reads back as a known zero. That is exact for the "known zero" case, while
// "unknown" with mean 5 returns as known with mean 0, because the message cannot tell the two
// apart.
TEST(ViewMetadataProto, LastThreePriorsTravelOnlyWhenTheyAreNotKnownZeros) {
  struct Case {
    const char* name;
    bool known;
    double mean;
    double variance;
    bool want_written;
    double want_mean_back;
  };
  const Case cases[] = {
      {"known zero", true, 0, 0, false, 0},
      {"unknown", false, 5, 5, false, 0},
      {"known nonzero", true, 0.25, 0, true, 0.25},
      {"known zero with variance", true, 0, 1, true, 0},
      {"NaN variance", true, 0, kNaN, true, 0},
  };
  for (const Case& c : cases) {
    ViewMetadata metadata;
    metadata.image_size_x = 10;
    metadata.image_size_y = 20;
    // Only the third radial term is varied; it stands for the tangential pair as well, which goes
    // through the same macro in the writer.
    metadata.radial_distortion_3.is_known = c.known;
    metadata.radial_distortion_3.mean[0] = c.mean;
    metadata.radial_distortion_3.covariance[0] = c.variance;
    ViewMetadataProto proto;
    ViewMetadataToProto(metadata, &proto);
    EXPECT_EQ(proto.has_radial_distortion_3(), c.want_written) << c.name;
    EXPECT_FALSE(proto.has_focal_length()) << c.name;
    EXPECT_FALSE(proto.has_group_id()) << c.name;
    if (std::isnan(c.variance)) continue;  // refused on reading, see below
    ViewMetadata back;
    ASSERT_TRUE(ViewMetadataFromProto(proto, &back)) << c.name;
    EXPECT_TRUE(back.radial_distortion_3.is_known) << c.name;
    EXPECT_EQ(back.radial_distortion_3.mean[0], c.want_mean_back) << c.name;
    EXPECT_EQ(back.image_size_y, 20) << c.name;
  }
}

TEST(ViewMetadataProto, RefusesIncompleteAndDamagedMetadata) {
  struct Case {
    const char* name;
    std::function<void(ViewMetadataProto*)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"no width", [](ViewMetadataProto* p) { p->clear_image_size_x(); },
       "ViewMetadataProto lacks image_size_x."},
      {"no height", [](ViewMetadataProto* p) { p->clear_image_size_y(); },
       "ViewMetadataProto lacks image_size_y."},
      {"huge width", [](ViewMetadataProto* p) { p->set_image_size_x(1e300); },
       "ViewMetadataProto has image_size_x out of range."},
      {"NaN height", [](ViewMetadataProto* p) { p->set_image_size_y(kNaN); },
       "ViewMetadataProto has image_size_y out of range."},
      {"unknown projection type",
       [](ViewMetadataProto* p) { p->set_projection_type(static_cast<ProjectionTypeProto>(9)); },
       "ViewMetadataProto has unknown projection_type 9."},
      {"NaN focal length prior",
       [](ViewMetadataProto* p) {
         // No is_known is set, which counts as known. The covariance has its right size, so the
         // finiteness check is reached instead of a size error.
         p->mutable_focal_length()->add_mean(kNaN);
         p->mutable_focal_length()->add_covariance(0);
       },
       "ViewMetadataProto has a non-finite mean for parameter focal_length"},
      {"NaN covariance",
       [](ViewMetadataProto* p) {
         p->mutable_skew()->add_mean(0);
         p->mutable_skew()->add_covariance(kNaN);
       },
       "ViewMetadataProto has a NaN covariance for parameter skew"},
      {"bad position size", [](ViewMetadataProto* p) { p->mutable_position()->add_mean(1); },
       "ViewMetadataProto has bad mean_size for parameter position expected: 3 actual: 1"},
  };
  for (const Case& c : cases) {
    ViewMetadataProto proto;
    proto.set_image_size_x(640);
    proto.set_image_size_y(480);
    c.damage(&proto);
    ViewMetadata metadata;
    // Must be gone after the refusal, because the reader resets the record first. This differs
    // from the camera reader, which leaves its output alone when it refuses.
    metadata.group_id = "stale";
    LogCapture log(google::GLOG_ERROR);
    EXPECT_FALSE(ViewMetadataFromProto(proto, &metadata)) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(metadata.group_id, "") << c.name;  // reset before any check
  }
  // An infinite variance says "no information" and is kept.
  ViewMetadataProto proto;
  proto.set_image_size_x(640);
  proto.set_image_size_y(480);
  proto.mutable_skew()->add_mean(0);
  proto.mutable_skew()->add_covariance(kInf);
  ViewMetadata metadata;
  EXPECT_TRUE(ViewMetadataFromProto(proto, &metadata));
  EXPECT_EQ(metadata.skew.covariance[0], kInf);
}

// The five required fields are tested before any content. Content errors carry a prefix with the
// view id, 4 here, followed by the text of the inner reader.
TEST(ViewProto, FirstMissingFieldDecides) {
  struct Case {
    const char* name;
    std::function<void(ViewProto*)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"id before name",
       [](ViewProto* p) {
         p->clear_id();
         p->clear_name();
       },
       "ViewProto lacks field: id."},
      {"estimated", [](ViewProto* p) { p->clear_is_estimated(); }, "ViewProto lacks field: is_estimated."},
      {"name", [](ViewProto* p) { p->clear_name(); }, "ViewProto lacks field: name."},
      {"metadata", [](ViewProto* p) { p->clear_metadata(); }, "ViewProto lacks field: metadata."},
      {"camera", [](ViewProto* p) { p->clear_camera(); }, "ViewProto lacks field: camera."},
      {"feature", [](ViewProto* p) { p->add_features()->set_track_id(3); },
       "Unable to initialize view feature from view: 4: ViewFeatureProto lacks x."},
      {"camera content", [](ViewProto* p) { p->mutable_camera()->clear_skew(); },
       "Unable to initialize Camera from view: 4: CameraProto lacks skew."},
      {"metadata content", [](ViewProto* p) { p->mutable_metadata()->clear_image_size_y(); },
       "Unable to initialize ViewMetadata from view: 4: ViewMetadataProto lacks image_size_y."},
  };
  for (const Case& c : cases) {
    ViewProto proto = ValidViewProto(4, "left");
    c.damage(&proto);
    // The view's contents are not compared after a refusal: content errors occur when the view has
    // already been replaced and may be partly filled.
    ViewImpl view;
    LogCapture log(google::GLOG_ERROR);
    EXPECT_FALSE(ViewFromProto(proto, &view)) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(TrackProto, PointsAndIds) {
  struct Case {
    const char* name;
    bool has_id;
    uint64_t id;
    bool has_estimated;
    bool estimated;
    std::vector<double> point;
    std::string want;  // empty: succeeds
    double want_w;
  };
  // want_w is compared with Point()[3]. An unestimated track may carry a short list, which gives
  // zeros, or four values, which are kept; an estimated one with three values is refused.
  const Case cases[] = {
      {"estimated", true, 1, true, true, {1, 2, 3, 4}, "", 4},
      {"unestimated with 3 values", true, 1, true, false, {1, 2, 3}, "", 0},
      {"unestimated with 4 values keeps them", true, 1, true, false, {1, 2, 3, 5}, "", 5},
      {"estimated with 5 values", true, 1, true, true, {1, 2, 3, 4, 5}, "", 0},
      {"estimated with 3 values", true, 1, true, true, {1, 2, 3}, "TrackProto is estimated but point_size < 4.", 0},
      {"no id", false, 0, true, false, {}, "TrackProto lacks field: id.", 0},
      {"no flag", true, 1, false, false, {}, "TrackProto lacks field: is_estimated.", 0},
  };
  for (const Case& c : cases) {
    TrackProto proto;
    if (c.has_id) proto.set_id(c.id);
    if (c.has_estimated) proto.set_is_estimated(c.estimated);
    for (double v : c.point) proto.add_point(v);
    proto.add_view_ids((uint64_t{1} << 32) + 9);
    proto.add_view_ids(2);
    // No case uses the id 77, so finding it again proves that a refused message left the track
    // alone.
    TrackImpl track(77);
    LogCapture log(google::GLOG_ERROR);
    EXPECT_EQ(TrackFromProto(proto, &track), c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(track.Point()[3], c.want_w) << c.name;
      EXPECT_EQ(track.Id(), c.id) << c.name;
      const auto ids = track.ViewIds();
      // The message lists 9 before 2, so the expected order is the one ViewIds gives, not the
      // order of arrival.
      EXPECT_EQ(std::vector<uint32_t>(ids->begin(), ids->end()), (std::vector<uint32_t>{2, 9}));
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.want}) << c.name;
      EXPECT_EQ(track.Id(), 77u) << c.name;
    }
  }
  TrackImpl unestimated(3);
  unestimated.MutablePoint()[0] = 5;
  TrackProto written;
  TrackToProto(unestimated, &written);
  EXPECT_EQ(written.point_size(), 0);
}

// A model with two calibrated fisheye views and a few tracks, some estimated.
Model CalibrationModel() {
  Model model;
  // No other call here creates views, so the tracks must come first: the loop below looks up
  // "left" and "right" by the names given in them.
  model.AddTrack({{"left", 10, 20, 1}, {"right", 30, 40, 2}});
  model.AddTrack({{"left", 11, 21, 1}, {"right", 31, 41, 2}});
  for (const char* name : {"left", "right"}) {
    // The two cameras differ only in focal length, 600 for left and 610 for right, which lets a
    // test tell them apart.
    View* view = model.MutableView(model.ViewIdForName(name));
    view->SetEstimated(true);
    *view->MutableCamera() = FisheyeCamera(name[0] == 'l' ? 600 : 610);
    ViewMetadata* metadata = view->MutableMetadata();
    metadata->image_size_x = 1920;
    metadata->image_size_y = 1080;
    metadata->focal_length.is_known = true;
    metadata->focal_length.mean[0] = 605;
    metadata->focal_length.covariance[0] = 25;
    metadata->radial_distortion_3.is_known = false;  // comes back as a known zero
    metadata->tangential_distortion_1.is_known = false;
    metadata->group_id = "rig";
    metadata->projection_type = ProjectionType::FISHEYE;
  }
  Track* track = model.MutableTrack(0);
  // Without this flag the writer would leave out the point set below.
  track->SetEstimated(true);
  const double point[4] = {1, 2, 30, 1};
  std::copy(point, point + 4, track->MutablePoint());
  model.MutableTrack(1)->MutablePoint()[0] = 8;  // unestimated: not written
  return model;
}

// Follows a model through writer and reader, then compares ids, cameras, features and metadata.
// Two kinds of data change on the way: unknown values of the last three priors become known zeros,
// and the point of an unestimated track becomes zeros.
TEST(ModelProto, WriteThenReadGivesTheModelBack) {
  const Model model = CalibrationModel();
  ModelProtoWriter writer;
  ASSERT_TRUE(model.Write(&writer));
  const ModelProto proto = writer.proto();
  ASSERT_EQ(proto.views_size(), 2);
  ASSERT_EQ(proto.tracks_size(), 2);

  Model back;
  ASSERT_TRUE(back.Read(ModelProtoReader(proto)).ok());
  ASSERT_EQ(back.NumViews(), 2);
  ASSERT_EQ(back.NumTracks(), 2);
  for (const char* name : {"left", "right"}) {
    const uint32_t id = model.ViewIdForName(name);
    // The lookups below use this one id in both models, so the test stops here if reading gave the
    // view another id.
    ASSERT_EQ(back.ViewIdForName(name), id) << name;
    const View* a = model.View(id);
    const View* b = back.View(id);
    EXPECT_TRUE(b->IsEstimated());
    EXPECT_EQ(b->Camera().GetProjectionType(), ProjectionType::FISHEYE);
    for (int i = 0; i < Camera::kParameterSize; ++i) {
      EXPECT_NEAR(b->Camera().parameters()[i], a->Camera().parameters()[i], 1e-15) << name << i;
    }
    EXPECT_EQ(b->Camera().ImageSizeY(), 1080);
    EXPECT_EQ(b->NumFeatures(), 2);
    EXPECT_EQ(b->GetFeature(1)->x, a->GetFeature(1)->x);
    EXPECT_EQ(b->GetFeature(1)->sigma, a->GetFeature(1)->sigma);
    const ViewMetadata& m = b->Metadata();
    EXPECT_EQ(m.focal_length.covariance[0], 25);
    EXPECT_EQ(m.group_id, "rig");
    EXPECT_EQ(m.projection_type, ProjectionType::FISHEYE);
    // skew was left unknown and is not among the last three priors, so it stays unknown.
    EXPECT_FALSE(m.skew.is_known);
    // Unknown k3 and p1 come back as known zeros, p2 stays one.
    for (const Parameter<1>* p :
         {&m.radial_distortion_3, &m.tangential_distortion_1, &m.tangential_distortion_2}) {
      EXPECT_TRUE(p->is_known);
      EXPECT_EQ(p->mean[0], 0);
      EXPECT_EQ(p->covariance[0], 0);
    }
  }
  EXPECT_TRUE(back.Track(0)->IsEstimated());
  EXPECT_EQ(back.Track(0)->Point()[2], 30);
  EXPECT_EQ(back.Track(1)->Point()[0], 0);  // unestimated points are not kept
  EXPECT_TRUE(back.IsTrackVisibleInView(1, back.ViewIdForName("right")));

  // Written again, the same message.
  ModelProtoWriter again;
  back.Write(&again);
  Model third;
  ASSERT_TRUE(third.Read(ModelProtoReader(again.proto())).ok());
  // Two tracks seen in two views make 2 x 2 = 4 features, so the second trip lost none.
  EXPECT_EQ(third.NumFeatures(), 4);
}

TEST(ModelProto, StereoCalibrationViewsAreFoundByName) {
  // The calibration answer holds the first two views the writer met; the
  // stitcher builds a message of them in its own order and finds each by name.
  const std::unique_ptr<Model> cameras =
      CalibrationModel().CreateSubModel({0, 1}, std::unordered_set<uint32_t>());
  ModelProtoWriter writer;
  cameras->Write(&writer);
  // The views go in against the writer's order, so picking them by position would swap the focal
  // lengths 600 and 610.
  ModelProto request;
  *request.add_views() = writer.proto().views(1);
  *request.add_views() = writer.proto().views(0);
  Model model;
  ASSERT_TRUE(model.Read(ModelProtoReader(request)).ok());
  const View* left = model.View(model.ViewIdForName("left"));
  const View* right = model.View(model.ViewIdForName("right"));
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->Camera().FocalLength(), 600);
  EXPECT_EQ(right->Camera().FocalLength(), 610);
  EXPECT_EQ(left->Camera().GetProjectionType(), ProjectionType::FISHEYE);
}

TEST(ModelProto, HostileMessagesFailWithAStatus) {
  struct Case {
    const char* name;
    std::function<void(ModelProto*)> edit;
    std::string want;
  };
  // The expected texts come from two levels. Missing fields, bad numbers and a feature's invalid
  // track id are refused by the converters, while a view or track id of all ones passes its
  // converter and is refused later in the read.
  const Case cases[] = {
      {"view without camera", [](ModelProto* p) { p->mutable_views(1)->clear_camera(); },
       "ModelProto views[1]: ViewProto lacks field: camera."},
      {"track without id", [](ModelProto* p) { p->add_tracks()->set_is_estimated(false); },
       "ModelProto tracks[0]: TrackProto lacks field: id."},
      {"all-ones view id", [](ModelProto* p) { p->mutable_views(0)->set_id(0xFFFFFFFFull); },
       "has the invalid id 4294967295"},
      {"track id with all-ones low bits",
       [](ModelProto* p) {
         TrackProto* track = p->add_tracks();
         // Cut to its low 32 bits this is 0xFFFFFFFF, hence 4294967295 in the expected text.
         track->set_id(0x3FFFFFFFFull);
         track->set_is_estimated(false);
       },
       "A track has the invalid id 4294967295."},
      {"track listing the all-ones view",
       [](ModelProto* p) {
         TrackProto* track = p->add_tracks();
         track->set_id(0);
         track->set_is_estimated(false);
         track->add_view_ids(0xFFFFFFFFull);
       },
       "Track 0 lists the invalid view id 4294967295."},
      {"feature of the all-ones track",
       [](ModelProto* p) {
         ViewFeatureProto* feature = p->mutable_views(0)->add_features();
         feature->set_track_id(0xFFFFFFFFull);
         feature->set_x(0);
         feature->set_y(0);
         feature->set_sigma(0);
       },
       "ViewFeatureProto has the invalid track_id 4294967295."},
      {"size 1e300", [](ModelProto* p) { p->mutable_views(0)->mutable_camera()->set_size_x(1e300); },
       "CameraProto has size_x out of range."},
      {"metadata size 1e300",
       [](ModelProto* p) { p->mutable_views(1)->mutable_metadata()->set_image_size_y(-1e300); },
       "ViewMetadataProto has image_size_y out of range."},
      {"unknown projection type",
       [](ModelProto* p) {
         p->mutable_views(1)->mutable_camera()->set_projection_type(
             static_cast<ProjectionTypeProto>(5));
       },
       "CameraProto has unknown projection_type 5."},
      {"NaN intrinsics",
       [](ModelProto* p) { p->mutable_views(0)->mutable_camera()->set_principal_point(1, kNaN); },
       "CameraProto has a non-finite parameter."},
  };
  for (const Case& c : cases) {
    ModelProto proto;
    *proto.add_views() = ValidViewProto(0, "left");
    *proto.add_views() = ValidViewProto(1, "right");
    c.edit(&proto);
    // Starts with two views and two tracks, so the zero counts below prove that a failed Read
    // drops the old contents as well as anything taken from the message.
    Model model = CalibrationModel();
    LogCapture log(google::GLOG_ERROR);
    const util::Status status = model.Read(ModelProtoReader(proto));
    EXPECT_EQ(status.CanonicalCode(), util::error::INVALID_ARGUMENT) << c.name;
    // Searches instead of comparing, since a position such as "ModelProto views[1]: " can stand
    // before the converter's own text.
    EXPECT_NE(status.message().find(c.want), std::string::npos) << c.name << ": " << status;
    EXPECT_EQ(model.NumViews(), 0) << c.name;  // nothing half-read
    EXPECT_EQ(model.NumTracks(), 0) << c.name;
  }
}

// Done() is true both at the end and after a failed element, so only status() tells the two apart.
TEST(ModelProto, IteratorsConvertLazilyAndStopAtABadElement) {
  ModelProto proto;
  *proto.add_views() = ValidViewProto(3, "a");
  // Stands between two good views: the first must still be delivered, and the third must not be
  // reached.
  proto.add_views();  // empty: fails
  *proto.add_views() = ValidViewProto(5, "c");
  ModelProtoReader reader(proto);
  std::unique_ptr<ModelReaderIterator<TrackImpl>> tracks(reader.CreateTrackIterator());
  EXPECT_TRUE(tracks->Done());
  EXPECT_TRUE(tracks->status().ok());
  std::unique_ptr<ModelReaderIterator<ViewImpl>> views(reader.CreateViewIterator());
  ASSERT_FALSE(views->Done());
  // The first view arrives although the second cannot be converted, so a bad element does not
  // spoil those before it.
  EXPECT_EQ(views->Value().Id(), 3u);
  views->Next();
  EXPECT_TRUE(views->Done());
  EXPECT_EQ(views->status().CanonicalCode(), util::error::INVALID_ARGUMENT);
  // Next() after Done() ends the process, both after an error and on an empty list, so a loop has
  // to ask Done() first.
  EXPECT_DEATH(views->Next(), "No more views in this iterator.");
  EXPECT_DEATH(tracks->Next(), "No more tracks in this iterator.");
}

TEST(ModelProto, HighIdBitsAreDropped) {
  ModelProto proto;
  *proto.add_views() = ValidViewProto((uint64_t{1} << 32) + 5, "v");
  Model model;
  ASSERT_TRUE(model.Read(ModelProtoReader(proto)).ok());
  // The message id was (1 << 32) + 5; its low 32 bits are 5, and the model files the view under
  // that.
  EXPECT_EQ(model.ViewIdForName("v"), 5u);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
