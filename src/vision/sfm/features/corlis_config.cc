#include "vision/sfm/features/corlis_config.h"

#include <cstring>

#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace features {
namespace {

// One entry of the settings table: name, data, and three words not read here.
struct SettingsEntry {
  const char* name;
  const char* data;
  const void* unused[3];
};

// Neutral stand-ins for the detection library's configuration files.
const SettingsEntry* corlis_settings_create() {
  static const SettingsEntry kTable[] = {
      {"ImgProc_102_std_full.emd", "", {nullptr, nullptr, nullptr}},
      {"KDTree_adaptive.omd", "", {nullptr, nullptr, nullptr}},
      {"ACD_Matcher_102.omd", "", {nullptr, nullptr, nullptr}},
      {nullptr, nullptr, {nullptr, nullptr, nullptr}},
  };
  return kTable;
}

std::string FindConfig(const char* name) {
  for (const SettingsEntry* entry = corlis_settings_create(); entry->name != nullptr; ++entry) {
    if (std::strcmp(entry->name, name) == 0) return std::string(entry->data);
  }
  LOG(FATAL) << name << " not found in embedded data library";
  return std::string();
}

}  // namespace

std::string GetCorlisDetectorConfig() { return FindConfig("ImgProc_102_std_full.emd"); }
std::string GetCorlisCompactIndexConfig() { return FindConfig("KDTree_adaptive.omd"); }
std::string GetCorlisCompactMatcherConfig() { return FindConfig("ACD_Matcher_102.omd"); }

}  // namespace features
}  // namespace sfm
}  // namespace vision
