/*
 * Fills a settings message with defaults. It overwrites each field it sets, so callers make their
 * own changes afterwards.
 */
#include "image/quarrin/features/settings.h"

#include "glog/logging.h"

namespace quarrin {
namespace features {

void SetComputeFeaturesDefaultSettings(ComputeFeaturesSettings* s) {
  // A null pointer stops the program here, before the first write.
  CHECK(s);
  s->set_detectors("Brundle");
  s->set_max_detections_per_tag(5000);
  s->set_image_min_bytes(1000);
  s->set_image_max_bytes(67108864);
  s->set_image_min_pixels(10000);
  s->set_image_max_pixels(20000000);
  s->set_image_min_width(10);
  s->set_image_max_width(16384);
  s->set_image_min_height(10);
  s->set_image_max_height(16384);
  s->set_image_extraction_pixels(268435456);
  s->set_record_colors(false);
}

}  // namespace features
}  // namespace quarrin
