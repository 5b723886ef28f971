/*
 * Tests the output extension check and the filling of injection options, each from a table of
 * cases. Refusals are also passed through ToEditorOperationResponse, so the tests pin down the
 * error code the shell would read as well as the message.
 */
#include "vr/pelton/editor/api/job_requests.h"

#include <string>

#include "gtest/gtest.h"
#include "vr/pelton/editor/api/api_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Covers letter case, an unsupported container and a missing extension. In "/v.mp4/out" the dot
// belongs to the folder, so the file counts as having no extension.
TEST(JobRequestsTest, OutputExtensions) {
  struct Case {
    const char* path;
    const char* error;  // null: accepted
  } cases[] = {
      {"/v/out.mp4", nullptr},
      {"/v/out.MOV", nullptr},
      {"/v/out.Mp4", nullptr},
      {"/v/out.mkv", "Video file container '.mkv' is not supported. Supported: '.mov', '.mp4'"},
      {"/v/out", "Video file container '.' is not supported. Supported: '.mov', '.mp4'"},
      {"/v.mp4/out", "Video file container '.' is not supported. Supported: '.mov', '.mp4'"},
  };
  for (const Case& c : cases) {
    util::Status s = ValidateOutputVideoExtension(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.path << " " << s;
      continue;
    }
    // The refusal is made in the editor's error space, so its code survives the conversion.
    EditorOperationResponse response = ToEditorOperationResponse(s);
    EXPECT_EQ(response.error_code(), PeltonError::INVALID_ARGUMENT_ERROR) << c.path;
    EXPECT_EQ(response.error_detail(), c.error);
  }
}

// Crosses a field of view or a mesh file with a named or unspecified stereo mode; only a field of
// view with no mode must fail.
TEST(JobRequestsTest, InjectOptionsFromRequests) {
  struct Case {
    const char* name;
    bool fov;
    StereoMode mode;
    const char* source;
    const char* error;
    // Not compared in a case that expects an error, so the value given there has no effect.
    dioptra::StereoMode want_mode;
  } cases[] = {
      {"fov left-right", true, STEREO_MODE_LEFT_RIGHT, "", nullptr, dioptra::kLeftRight},
      {"fov top-bottom", true, STEREO_MODE_TOP_BOTTOM, "", nullptr, dioptra::kTopBottom},
      {"fov without a mode", true, STEREO_MODE_UNSPECIFIED, "",
       "Valid stereo mode required with inject_equirect STEREO_MODE_UNSPECIFIED", dioptra::kMono},
      // Mesh sources keep the request's mode; without one they are mono.
      {"mesh file left-right", false, STEREO_MODE_LEFT_RIGHT, "m.mesh", nullptr,
       dioptra::kLeftRight},
      {"mesh file without a mode", false, STEREO_MODE_UNSPECIFIED, "m.mesh", nullptr,
       dioptra::kMono},
  };
  for (const Case& c : cases) {
    AddInjectMetadataJobRequest request;
    request.set_input_video_path("in.mp4");
    request.set_output_video_path("out.mp4");
    request.set_overwrite_projection_metadata(true);
    request.set_inject_equirect_as_mesh(true);
    ProjectionParameters* projection = request.mutable_projection_parameters();
    projection->set_input_source_path(c.source);
    projection->set_stereo_mode(c.mode);
    if (c.fov) {
      // The mutable accessor is what makes has_equirect_fov() true, so cases without a field of
      // view must not call it, even to set zeros.
      projection->mutable_equirect_fov()->set_fov_x(180);
      projection->mutable_equirect_fov()->set_fov_y(90);
    }
    util::StatusOr<InjectMeshOptions> options = InjectMeshOptionsFromRequest(request);
    if (c.error != nullptr) {
      ASSERT_FALSE(options.ok()) << c.name;
      EXPECT_EQ(options.status().message(), c.error);
      // FAILED_PRECONDITION lies outside the editor's error space, so the shell sees
      // UNEXPECTED_ERROR here, unlike a refused extension.
      EXPECT_EQ(ToEditorOperationResponse(options.status()).error_code(),
                PeltonError::UNEXPECTED_ERROR);
      continue;
    }
    // An assertion rather than an expectation, because the lines below dereference the options,
    // which a failed result does not hold. It ends the whole test, so later cases do not run.
    ASSERT_TRUE(options.ok()) << c.name << " " << options.status();
    EXPECT_EQ(options->stereo_mode, c.want_mode) << c.name;
    EXPECT_EQ(options->input_video_path, "in.mp4");
    EXPECT_EQ(options->output_video_path, "out.mp4");
    EXPECT_EQ(options->input_mesh_path, c.source);
    // For the mesh cases nothing is copied from the request, and 0 is the default the options must
    // keep.
    EXPECT_EQ(options->inject_equirect.fov_x, c.fov ? 180 : 0);
    EXPECT_EQ(options->inject_equirect.fov_y, c.fov ? 90 : 0);
    EXPECT_TRUE(options->inject_equirect_as_mesh);
    EXPECT_TRUE(options->overwrite_projection_metadata);
    EXPECT_TRUE(options->inject_v1);
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
