// Whole-file reading and writing of one protobuf message in wire format, with
// no header or trailer: the form of mesh files.
//
//   tessaly::StereoMeshConfig config;
//   if (!vr_glimmin::proto::ReadProtoFromFile(path, &config)) ...
#ifndef VR_PELTON_VIDEO_MP4_PROTO_FILE_H_
#define VR_PELTON_VIDEO_MP4_PROTO_FILE_H_

#include <fstream>
#include <string>

namespace vr_glimmin {
namespace proto {

// True when the file opened and its whole content parsed into `message`.
template <typename Message>
bool ReadProtoFromFile(const std::string& path, Message* message) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff length = file.tellg();
  if (length < 0) return false;
  file.seekg(0, std::ios::beg);
  std::string bytes(static_cast<size_t>(length), '\0');
  file.read(&bytes[0], length);
  if (file.gcount() != length) return false;
  return message->ParseFromString(bytes);
}

// True when the file was created or truncated, the whole serialized message
// written and the file closed without an error.
template <typename Message>
bool WriteProtoToFile(const Message& message, const std::string& path) {
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return false;
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return false;
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return !file.fail();
}

}  // namespace proto
}  // namespace vr_glimmin

#endif  // VR_PELTON_VIDEO_MP4_PROTO_FILE_H_
