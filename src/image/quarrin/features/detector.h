// The registry of named feature detectors. A detector is a plain function
// over 8-bit pixels that appends its detection sets to a FeatureSet; callers
// pick one by name:
//
//   FeatureSet features;
//   if (!Detect("DoGSiftVersion1", rgb, rows, cols, rows_stride, 3, &features)) ...
//
// The library's own detectors ("DoGSiftVersion1", "DoGSiftVersion1Flat",
// "DoGSiftVersion2", "DoGSiftVersion2Flat") are registered while the library
// loads, also in a plain static link. After loading the registry is only
// read, so any number of threads may look up and run detectors at once;
// registering while others use it is not supported.
#ifndef IMAGE_QUARRIN_FEATURES_DETECTOR_H_
#define IMAGE_QUARRIN_FEATURES_DETECTOR_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/quarrin/features/local_affine.pb.h"

namespace quarrin {
namespace features {

// Channel 0 of pixel (r, c) is data[r * row_stride + c * pixel_stride]
// (strides in bytes). Appends detection sets; true on success.
typedef bool (*DetectorFunction)(const uint8_t* data, int rows, int cols, int row_stride,
                                 int pixel_stride, FeatureSet* features);

// Name -> function, in byte-wise name order.
std::map<std::string, DetectorFunction>& GetRegisteredDetectorsMap();

// A duplicate name, or one holding ',', ':' or '=' (which separate names in
// detector lists), is a programming error.
void RegisterDetector(const std::string& name, DetectorFunction fn);
// Null for an unknown name.
DetectorFunction GetDetector(const std::string& name);
bool IsRegisteredDetector(const std::string& name);
// False, touching nothing, for an unknown name; otherwise the detector's result.
bool Detect(const std::string& name, const uint8_t* data, int rows, int cols, int row_stride,
            int pixel_stride, FeatureSet* features);
int GetNumberOfDetectors();
std::vector<std::string> GetRegisteredDetectors();
// Every name followed by ", ".
std::string PrintRegisteredDetectorsToString();
// True when every name is registered; otherwise appends an explanation that
// lists the registered names to *message.
bool TestDetectorsRegistered(const std::vector<std::string>& names, std::string* message);

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_DETECTOR_H_
