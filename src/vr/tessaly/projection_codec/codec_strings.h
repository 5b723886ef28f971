// Four-character codes of the mesh-projection box and its payload.
#ifndef VR_TESSALY_PROJECTION_CODEC_CODEC_STRINGS_H_
#define VR_TESSALY_PROJECTION_CODEC_CODEC_STRINGS_H_

namespace tessaly {
namespace codec_strings {

inline constexpr char kMeshProjBoxType4cc[] = "ytmp";
inline constexpr char kMeshProjAlternateBoxType4cc[] = "mshp";
inline constexpr char kCompressionRaw4cc[] = "raw ";
inline constexpr char kCompressionDeflate4cc[] = "dfl8";
inline constexpr char kMeshBoxType4cc[] = "mesh";

}  // namespace codec_strings

// Stands for a code that could not be read or has not been decided yet.
inline constexpr char kError4cc[] = "ERR_";

}  // namespace tessaly

#endif  // VR_TESSALY_PROJECTION_CODEC_CODEC_STRINGS_H_
