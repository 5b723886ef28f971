// Request bytes from the shell, the settings file, the photo side file and the
// published version file all reach protobuf's parsers. Whatever they hold,
// parsing must fail cleanly or give a message that serializes and parses back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/json_util.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace {

std::vector<const google::protobuf::Descriptor*> TopLevelTypes() {
  std::vector<const google::protobuf::Descriptor*> types;
  for (const char* name : {"vr/pelton/editor/proto/editor.proto",
                           "vr/pelton/editor/proto/config.proto",
                           "vr/pelton/editor/proto/metadata_file.proto",
                           "vision/sfm/model.proto",
                           "vision/sfm/model_builder_match_data.proto",
                           "vision/sfm/features/quarrin_feature_detector_options.proto"}) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    for (int i = 0; i < file->message_type_count(); ++i) types.push_back(file->message_type(i));
  }
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const google::protobuf::Descriptor*> types = TopLevelTypes();
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The last selector value reads the bytes as the version file's JSON.
  const size_t selector = data[0] % (types.size() + 1);
  if (selector == types.size()) {
    vr_pelton::lathe::ApplicationInfo info;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    if (google::protobuf::util::JsonStringToMessage(bytes, &info, options).ok()) {
      info.SerializeAsString();
    }
    return 0;
  }

  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(types[selector]);
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  if (!message->ParseFromString(bytes)) return 0;
  const std::string once = message->SerializeAsString();
  std::unique_ptr<google::protobuf::Message> again(prototype->New());
  if (!again->ParseFromString(once) || again->SerializeAsString() != once) __builtin_trap();
  message->DebugString();
  return 0;
}
