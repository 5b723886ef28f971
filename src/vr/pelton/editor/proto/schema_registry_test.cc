// Every schema file of the engine is in protobuf's generated pool once the
// library is loaded, and every message type it defines parses empty input and
// survives a full serialize/parse round trip.

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "vision/sfm/camera.pb.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/proto/enums.pb.h"
#include "vr/pelton/proto/errors.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

// Walks the engine's protobuf schemas through descriptors and reflection, so that one set of
// checks covers message types the code does not name. The path table feeds FindSchema, which looks
// a file up in the generated pool, and AllMessageTypes, which gathers the types those files
// define, nested ones included. The per-type tests turn a descriptor into a message through the
// generated factory, and FillAllFields populates it for the round trip. No test leaves state for
// another, so they can run in any order. A schema absent from this table escapes the per-type
// tests.
const char* const kSchemaFiles[] = {
    "vision/sfm/camera.proto",
    "vision/sfm/model.proto",
    "vision/sfm/model_builder_match_data.proto",
    "vision/sfm/track.proto",
    "vision/sfm/twoview_match.proto",
    "vision/sfm/view.proto",
    "vision/sfm/view_feature.proto",
    "vision/sfm/view_metadata.proto",
    "vision/sfm/features/quarrin_feature_detector_options.proto",
    "vr/pelton/editor/proto/config.proto",
    "vr/pelton/editor/proto/editor.proto",
    "vr/pelton/editor/proto/enums.proto",
    "vr/pelton/editor/proto/metadata_file.proto",
    "vr/pelton/proto/errors.proto",
};

// The lookup key is the path under which the file was compiled and imported, not a path on disk.
// The result is null when no linked library registered that file, so callers check it before use;
// a descriptor that is found belongs to the pool and must not be deleted.
const FileDescriptor* FindSchema(const char* name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Appends the type itself before its nested types, depth first, so a parent precedes its children
// in the result. Entries already in the vector stay, which lets AllMessageTypes gather several
// files into one list.
void CollectTypes(const Descriptor* type, std::vector<const Descriptor*>* out) {
  out->push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) {
    CollectTypes(type->nested_type(i), out);
  }
}

std::vector<const Descriptor*> AllMessageTypes() {
  std::vector<const Descriptor*> types;
  for (const char* name : kSchemaFiles) {
    const FileDescriptor* file = FindSchema(name);
    // A missing file is skipped here without a failure. The load test is the one that reports it
    // by name, and the size check in the empty-parse test catches a list that has shrunk too far.
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) {
      CollectTypes(file->message_type(i), &types);
    }
  }
  return types;
}

// Sets every field to a value other than its default: scalars to a
// recognisable non-zero value, enums to their last named value, repeated
// fields to two elements, sub-messages recursively.
void FillAllFields(Message* message, int depth) {
  const Descriptor* type = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // Two elements, because a single one would not show whether the order or the separation of
    // elements survives the wire.
    const int copies = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      // Derived from the field number so that neighbouring fields get different values and a
      // mix-up between them shows. Field 1 yields 4 and, for its second element, 5; field 2 yields
      // 7 and 8.
      const int seed = f->number() * 3 + k + 1;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          // A negative number exercises sign extension: a plain int32 below zero is written as a
          // ten-byte varint and has to come back as the same 32-bit value.
          f->is_repeated() ? r->AddInt32(message, f, -seed)
                           : r->SetInt32(message, f, -seed);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // The offset of 2^40 puts the value outside the 32-bit range, so a cut to 32 bits
          // anywhere on the way would change it.
          f->is_repeated() ? r->AddInt64(message, f, -(int64_t{1} << 40) - seed)
                           : r->SetInt64(message, f, -(int64_t{1} << 40) - seed);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(message, f, 0xfffffff0u + seed)
                           : r->SetUInt32(message, f, 0xfffffff0u + seed);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          // Just above the 32-bit maximum: a seed of 4 gives 0x100000003, which would come back as
          // 3 if the upper half were lost.
          f->is_repeated() ? r->AddUInt64(message, f, 0xffffffffull + seed)
                           : r->SetUInt64(message, f, 0xffffffffull + seed);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // Quarters, and the halves used for float below, have exact binary forms at these small
          // magnitudes, so the exact comparison after parsing needs no tolerance.
          f->is_repeated() ? r->AddDouble(message, f, seed + 0.25)
                           : r->SetDouble(message, f, seed + 0.25);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(message, f, seed + 0.5f)
                           : r->SetFloat(message, f, seed + 0.5f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(message, f, true)
                           : r->SetBool(message, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const EnumDescriptor* e = f->enum_type();
          // Values are indexed in the order of their declaration, so this picks the last one
          // declared, which need not be the largest number. It has to be a declared number because
          // a closed proto2 enum does not store others in the field.
          const int value = e->value(e->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(message, f, value)
                           : r->SetEnumValue(message, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // This case covers both string and bytes fields. The two escaped bytes are one valid
          // non-ASCII UTF-8 character, which proto3 strings require on parsing. A field called
          // name with number 1 gets "name-é-4".
          const std::string text = f->name() + "-\xc3\xa9-" + std::to_string(seed);
          f->is_repeated() ? r->AddString(message, f, text)
                           : r->SetString(message, f, text);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Bounds the recursion, which a message type containing itself would otherwise never
          // end. At depth 0 the sub-message is not even created, so it stays absent. Starting from
          // 4, the top message and up to four levels below it are filled, and repeated
          // sub-messages double the count at each level.
          if (depth > 0) {
            FillAllFields(f->is_repeated() ? r->AddMessage(message, f)
                                           : r->MutableMessage(message, f),
                          depth - 1);
          }
          break;
      }
    }
  }
}

TEST(SchemaRegistryTest, EveryFileIsInTheGeneratedPoolAtLoad) {
  for (const char* name : kSchemaFiles) {
    const FileDescriptor* file = FindSchema(name);
    // Asserted rather than expected because the next check dereferences the pointer. The first
    // missing file therefore ends the test, and later names are not looked at in that run.
    ASSERT_NE(file, nullptr) << name;
    // SPEED is also the default, so a schema without the option passes. LITE_RUNTIME would
    // generate classes without the descriptors and reflection that this whole file works through.
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED)
        << name;
  }
}

TEST(SchemaRegistryTest, FilesHaveTheirPackagesSyntaxAndImports) {
  struct Case {
    const char* file;
    const char* package;
    FileDescriptor::Syntax syntax;
    // Direct imports only, in the order in which the schema declares them.
    std::vector<std::string> imports;
  };
  const auto kProto2 = FileDescriptor::SYNTAX_PROTO2;
  const auto kProto3 = FileDescriptor::SYNTAX_PROTO3;
  // Covers the same fourteen files as kSchemaFiles, but nothing ties the two tables together, so a
  // new schema has to be added to both.
  const Case cases[] = {
      {"vision/sfm/camera.proto", "vision.sfm", kProto2, {}},
      {"vision/sfm/view_feature.proto", "vision.sfm", kProto2, {}},
      {"vision/sfm/view_metadata.proto", "vision.sfm", kProto2, {"vision/sfm/camera.proto"}},
      {"vision/sfm/track.proto", "vision.sfm", kProto2, {}},
      {"vision/sfm/view.proto",
       "vision.sfm",
       kProto2,
       {"vision/sfm/camera.proto", "vision/sfm/view_feature.proto",
        "vision/sfm/view_metadata.proto"}},
      {"vision/sfm/model.proto",
       "vision.sfm",
       kProto2,
       {"vision/sfm/track.proto", "vision/sfm/view.proto"}},
      {"vision/sfm/twoview_match.proto", "vision.sfm", kProto2, {}},
      {"vision/sfm/model_builder_match_data.proto",
       "vision.sfm",
       kProto2,
       {"vision/sfm/view_metadata.proto", "vision/sfm/twoview_match.proto"}},
      {"vision/sfm/features/quarrin_feature_detector_options.proto",
       "vision.sfm.features",
       kProto2,
       {}},
      {"vr/pelton/editor/proto/enums.proto", "vr_pelton.lathe", kProto3, {}},
      {"vr/pelton/proto/errors.proto", "vr_pelton", kProto3, {}},
      {"vr/pelton/editor/proto/metadata_file.proto", "vr_pelton.lathe", kProto3, {}},
      {"vr/pelton/editor/proto/config.proto",
       "vr_pelton.lathe",
       kProto3,
       {"vr/pelton/editor/proto/enums.proto"}},
      {"vr/pelton/editor/proto/editor.proto",
       "vr_pelton.lathe",
       kProto3,
       {"vision/sfm/view.proto", "vr/pelton/editor/proto/config.proto",
        "vr/pelton/editor/proto/enums.proto",
        "vr/pelton/editor/proto/metadata_file.proto",
        "vr/pelton/proto/errors.proto"}},
  };
  for (const Case& c : cases) {
    const FileDescriptor* file = FindSchema(c.file);
    ASSERT_NE(file, nullptr) << c.file;
    EXPECT_EQ(file->package(), c.package) << c.file;
    // The syntax decides more than spelling: it sets whether a zero scalar keeps its presence and
    // whether enums are open or closed, so a change here alters what readers see.
    EXPECT_EQ(file->syntax(), c.syntax) << c.file;
    std::vector<std::string> imports;
    // dependency() lists direct imports, not the ones they pull in. The model schema, for example,
    // lists the track and view files but not the camera file that view imports.
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    // Vector equality is sensitive to order, so reordering import statements fails this check as
    // surely as adding or dropping one.
    EXPECT_EQ(imports, c.imports) << c.file;
  }
}

TEST(SchemaRegistryTest, NoRequiredFieldsOneofsOrMaps) {
  for (const Descriptor* type : AllMessageTypes()) {
    // This count includes the synthetic oneof that a proto3 field marked optional creates, so such
    // a field fails here too. FillAllFields depends on the absence of real oneofs: setting one
    // member would clear the member set before it.
    EXPECT_EQ(type->oneof_decl_count(), 0) << type->full_name();
    // Extensions are not among the fields that field(i) returns, so FillAllFields would miss them.
    EXPECT_EQ(type->extension_range_count(), 0) << type->full_name();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      // With a required field, empty input would fail to parse, and so would a message whose
      // sub-messages were cut off at the depth limit.
      EXPECT_FALSE(f->is_required()) << f->full_name();
      // Map entries have no fixed order on the wire, which would undermine the byte comparison in
      // the round-trip test.
      EXPECT_FALSE(f->is_map()) << f->full_name();
    }
  }
}

TEST(SchemaRegistryTest, EmptyBytesParseIntoEmptyMessageOfEveryType) {
  const std::vector<const Descriptor*> types = AllMessageTypes();
  // Keeps the loop from passing on an empty or much shortened list, since AllMessageTypes drops
  // files it cannot find. At least 61 types are needed.
  ASSERT_GT(types.size(), 60u);
  for (const Descriptor* type : types) {
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr) << type->full_name();
    // The prototype belongs to the factory and must not be changed or freed, while New() hands
    // over a fresh message that the caller owns.
    std::unique_ptr<Message> m(prototype->New());
    EXPECT_TRUE(m->ParseFromString("")) << type->full_name();
    EXPECT_EQ(m->ByteSizeLong(), 0u) << type->full_name();
    EXPECT_TRUE(m->IsInitialized()) << type->full_name();
  }
}

TEST(SchemaRegistryTest, EveryMessageRoundTripsWithAllFieldsSet) {
  for (const Descriptor* type : AllMessageTypes()) {
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
    std::unique_ptr<Message> original(prototype->New());
    // Four nested levels below the top message; anything deeper is left absent in the original and
    // therefore in the parsed copy as well.
    FillAllFields(original.get(), 4);
    const std::string bytes = original->SerializeAsString();
    std::unique_ptr<Message> parsed(prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(bytes)) << type->full_name();
    // Compares field by field, presence included, and without tolerance for floating-point values.
    // Both messages are printed on a mismatch because the type name alone would not point to the
    // field.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *parsed))
        << type->full_name() << "\n"
        << original->DebugString() << "\nvs\n"
        << parsed->DebugString();
    // Catches a difference in encoding that equal field values would hide, such as another order
    // of records.
    EXPECT_EQ(parsed->SerializeAsString(), bytes) << type->full_name();
  }
}

// The _IsValid helpers accept exactly 0..max, and _Name gives the value's
// name or the empty string for a number without one.
TEST(SchemaRegistryTest, EnumHelpersAcceptExactlyTheNamedNumbers) {
  struct Case {
    const EnumDescriptor* descriptor;
    // Pointer to the generated free function. An enum nested in a message has its names joined by
    // an underscore, as in JobStatus_Status_IsValid.
    bool (*is_valid)(int);
    int max;
  };
  using namespace vr_pelton::lathe;  // NOLINT: generated enum helpers
  const Case cases[] = {
      {StereoMode_descriptor(), StereoMode_IsValid, 3},
      {ProjectionType_descriptor(), ProjectionType_IsValid, 3},
      {VideoCodecId_descriptor(), VideoCodecId_IsValid, 6},
      {CodecQualityProfile_descriptor(), CodecQualityProfile_IsValid, 3},
      {CropMode_descriptor(), CropMode_IsValid, 5},
      {MotionMode_descriptor(), MotionMode_IsValid, 4},
      {UserFlow_descriptor(), UserFlow_IsValid, 6},
      {CameraProfile_descriptor(), CameraProfile_IsValid, 2},
      {ResolutionProfile_descriptor(), ResolutionProfile_IsValid, 7},
      {FrameProcessorOptions_Type_descriptor(), FrameProcessorOptions_Type_IsValid, 3},
      {JobStatus_Status_descriptor(), JobStatus_Status_IsValid, 5},
      {JobManagerStatus_Status_descriptor(), JobManagerStatus_Status_IsValid, 3},
      {vr_pelton::PeltonError_ErrorCode_descriptor(),
       vr_pelton::PeltonError_ErrorCode_IsValid, 9},
      {vision::sfm::ProjectionTypeProto_descriptor(),
       vision::sfm::ProjectionTypeProto_IsValid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor->full_name());
    // value_count() counts names, not numbers. Together with the lookup of each number below it
    // rules out gaps and aliases: StereoMode, with a maximum of 3, must have four names for 0 to 3
    // and reject -1 and 4.
    EXPECT_EQ(c.descriptor->value_count(), c.max + 1);
    EXPECT_FALSE(c.is_valid(-1));
    EXPECT_FALSE(c.is_valid(c.max + 1));
    for (int n = 0; n <= c.max; ++n) {
      EXPECT_TRUE(c.is_valid(n)) << n;
      ASSERT_NE(c.descriptor->FindValueByNumber(n), nullptr) << n;
    }
  }
}

TEST(SchemaRegistryTest, EnumNames) {
  using namespace vr_pelton::lathe;  // NOLINT: generated enum helpers
  struct Case {
    std::string got;
    const char* want;
  };
  // Mixes raw numbers with named constants, so that both the number behind a name and the name
  // behind a number are pinned. CropMode 9, JobStatus 6 and ErrorCode 12 lie above their maxima of
  // 5, 5 and 9 and give empty names.
  const Case cases[] = {
      {StereoMode_Name(STEREO_MODE_TOP_BOTTOM), "STEREO_MODE_TOP_BOTTOM"},
      {ProjectionType_Name(3), "PROJECTION_TYPE_PERSPECTIVE"},
      {VideoCodecId_Name(4), "VIDEO_CODEC_ID_DNXHR"},
      {CodecQualityProfile_Name(2), "CODEC_QUALITY_PROFILE_STANDARD"},
      {CropMode_Name(2), "CROP_MODE_180"},
      {CropMode_Name(9), ""},
      {MotionMode_Name(3), "MOTION_MODE_APPLY_FYAW_TILT_ROLL"},
      {UserFlow_Name(6), "USER_FLOW_PHOTO_CONVERT"},
      {CameraProfile_Name(2), "CAMERA_PROFILE_ZCAM_K1PRO_60FPS"},
      {ResolutionProfile_Name(5), "RESOLUTION_PROFILE_5760"},
      {FrameProcessorOptions_Type_Name(0), "TYPE_UNSPECIFIED"},
      {FrameProcessorOptions::Type_Name(FrameProcessorOptions::TYPE_STITCH), "TYPE_STITCH"},
      {JobStatus_Status_Name(1), "STATUS_PROCESSING"},
      {JobStatus_Status_Name(2), "STATUS_QUEUED"},
      {JobStatus_Status_Name(6), ""},
      {JobManagerStatus_Status_Name(3), "STATUS_PAUSED"},
      {vr_pelton::PeltonError_ErrorCode_Name(4), "FILE_UNEXPECTED_EOF"},
      {vr_pelton::PeltonError_ErrorCode_Name(vr_pelton::PeltonError::INVALID_ARGUMENT_ERROR),
       "INVALID_ARGUMENT_ERROR"},
      {vr_pelton::PeltonError_ErrorCode_Name(12), ""},
      {vision::sfm::ProjectionTypeProto_Name(vision::sfm::FISHEYE), "FISHEYE"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
