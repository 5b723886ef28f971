// Base64 coding of XMP property values: media files (GImage:Data,
// GAudio:Data) and little-endian int and float arrays.
//
//   std::string text;
//   EncodeBase64(jpeg_bytes, &text);   // standard alphabet, no padding
//   std::string bytes;
//   DecodeBase64(text, &bytes);        // standard, else URL-safe alphabet
#ifndef XMPMETA_BASE64_H_
#define XMPMETA_BASE64_H_

#include <string>
#include <string_view>
#include <vector>

namespace xmpmeta {

// True when *out is not empty (false for empty input).
bool EncodeBase64(const std::string& data, std::string* out);
// Standard alphabet (padding optional), else the URL-safe one.
bool DecodeBase64(std::string_view data, std::string* out);

// 4-byte little-endian values, then Base64. Decoding ignores 1 to 3 trailing
// bytes and is true only when at least one value results; on a decoding
// failure `values` is untouched.
bool EncodeIntArrayBase64(const std::vector<int>& values, std::string* out);
bool DecodeIntArrayBase64(const std::string& data, std::vector<int>& values);
bool EncodeFloatArrayBase64(const std::vector<float>& values, std::string* out);
bool DecodeFloatArrayBase64(const std::string& data, std::vector<float>& values);

}  // namespace xmpmeta

#endif  // XMPMETA_BASE64_H_
