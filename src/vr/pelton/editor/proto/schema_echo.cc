// Test tool: lets the Node tests check that protobufjs and the C++ classes
// agree on the wire format of the editor's messages.
//
//   schema_echo <message full name> binary   wire bytes in, C++ re-serialization out
//   schema_echo <message full name> json     wire bytes in, JSON (field names) out
//   schema_echo <message full name> text     text format in, wire bytes out
//
// Exits 1 when the input does not parse as that message, 2 on bad usage.

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/json_util.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: schema_echo <message full name> binary|json|text\n";
    return 2;
  }
  const std::string name = argv[1], mode = argv[2];
  const google::protobuf::Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (type == nullptr) {
    std::cerr << "unknown message type " << name << "\n";
    return 2;
  }
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());

  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  const bool parsed = mode == "text"
                          ? google::protobuf::TextFormat::ParseFromString(input, message.get())
                          : message->ParseFromString(input);
  if (!parsed) {
    std::cerr << "input does not parse as " << name << "\n";
    return 1;
  }

  std::string output;
  if (mode == "json") {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    if (!google::protobuf::util::MessageToJsonString(*message, &output, options).ok()) return 1;
  } else if (mode == "binary" || mode == "text") {
    output = message->SerializeAsString();
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
  return std::cout.good() ? 0 : 1;
}
