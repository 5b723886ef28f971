/*
 * Keeps a process-wide table from detector names to functions and runs detectors by name.
 * Registration and lookup share one map, which is created by whichever call comes first. The map
 * has no lock, so registration must not overlap with other uses. The built-in detectors are
 * entered by an initializer at the end.
 */
#include "image/quarrin/features/detector.h"

#include "glog/logging.h"
#include "image/quarrin/features/detector_dog_sift/detector_dog_sift.h"

namespace quarrin {
namespace features {

std::map<std::string, DetectorFunction>& GetRegisteredDetectorsMap() {
  // A function-local static, so registering from another file's initializer works in any order; it
  // is never deleted and stays usable during shutdown.
  static auto* registered_detectors = new std::map<std::string, DetectorFunction>;
  return *registered_detectors;
}

void RegisterDetector(const std::string& name, DetectorFunction fn) {
  const DetectorFunction temp = GetDetector(name);
  // Without this check the assignment below would silently replace the earlier function.
  CHECK(temp == NULL) << "Detector with name = " << name << " is already registered";
  CHECK(name.find_first_of(",:=") == std::string::npos)
      << "Commas, colons and equal signs are reserved for separating detector names.";
  GetRegisteredDetectorsMap()[name] = fn;
}

DetectorFunction GetDetector(const std::string& name) {
  const auto& map = GetRegisteredDetectorsMap();
  const auto it = map.find(name);
  // A null result is the sign for "not registered", so a null function stored under a name looks
  // the same as a missing one.
  return it == map.end() ? nullptr : it->second;
}

bool IsRegisteredDetector(const std::string& name) { return GetDetector(name) != nullptr; }

bool Detect(const std::string& name, const uint8_t* data, int rows, int cols, int row_stride,
            int pixel_stride, FeatureSet* features) {
  const DetectorFunction fn = GetDetector(name);
  // False can thus mean an unknown name as well as a detector that itself returned false.
  if (fn == nullptr) return false;
  return fn(data, rows, cols, row_stride, pixel_stride, features);
}

int GetNumberOfDetectors() { return static_cast<int>(GetRegisteredDetectorsMap().size()); }

std::vector<std::string> GetRegisteredDetectors() {
  std::vector<std::string> names;
  // The map is ordered, so names come out sorted, not in registration order.
  for (const auto& entry : GetRegisteredDetectorsMap()) names.push_back(entry.first);
  return names;
}

std::string PrintRegisteredDetectorsToString() {
  std::string text;
  // The separator follows the last name too: two entries print as "A, B, ".
  for (const auto& entry : GetRegisteredDetectorsMap()) text += entry.first + ", ";
  return text;
}

bool TestDetectorsRegistered(const std::vector<std::string>& names, std::string* message) {
  bool all = true;
  for (const std::string& name : names) {
    // The loop goes on after a miss so that the message names every absent detector. Text is
    // appended to *message, which stays unchanged when all are found.
    if (GetDetector(name) == nullptr) {
      *message += "Detector " + name + " has not been registered. Perhaps you forgot to link it. ";
      all = false;
    }
  }
  if (all) return true;
  *message += "The registered detectors are : " + PrintRegisteredDetectorsToString();
  return false;
}

namespace {

// The library's own detectors register next to the registry rather than in
// their own file: a static link keeps only object files something refers to,
// and every user of the registry refers to this one.
const bool kDoGSiftRegistered = [] {
  // A name already taken by another initializer stops the process here, before main.
  RegisterDetector("DoGSiftVersion1", DetectDoGSiftVersion1);
  RegisterDetector("DoGSiftVersion1Flat", DetectDoGSiftVersion1Flat);
  RegisterDetector("DoGSiftVersion2", DetectDoGSiftVersion2);
  RegisterDetector("DoGSiftVersion2Flat", DetectDoGSiftVersion2Flat);
  return true;
}();

}  // namespace

}  // namespace features
}  // namespace quarrin
