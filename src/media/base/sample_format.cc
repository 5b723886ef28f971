/*
 * Answers questions about a sample format from one constant table indexed by the enum value. The
 * public functions share a single range-checked lookup and each read one field of the row found.
 */
#include "media/base/sample_format.h"

#include "media/base/media_log.h"

namespace media {
namespace {

enum Layout { kNeither, kInterleaved, kPlanar };

struct FormatInfo {
  int bytes;
  const char* name;
  Layout layout;
};

// Row order must follow the enum values, as the value is the index: SAMPLE_FORMAT_S24 is 8 and
// reads the ninth row. Signed 24-bit samples count as 4 bytes.
const FormatInfo kFormats[SAMPLE_FORMAT_MAX + 1] = {
    {0, "Unknown sample format", kNeither},
    {1, "Unsigned 8-bit with bias of 128", kInterleaved},
    {2, "Signed 16-bit", kInterleaved},
    {4, "Signed 32-bit", kInterleaved},
    {4, "Float 32-bit", kInterleaved},
    {2, "Signed 16-bit planar", kPlanar},
    {4, "Float 32-bit planar", kPlanar},
    {4, "Signed 32-bit planar", kPlanar},
    {4, "Signed 24-bit", kInterleaved},
};

const FormatInfo* Find(SampleFormat sample_format) {
  if (sample_format >= SAMPLE_FORMAT_UNKNOWN && sample_format <= SAMPLE_FORMAT_MAX) {
    return &kFormats[sample_format];
  }
  // The macro ends the process; the null result and the callers' fallbacks cover the path after
  // it.
  MEDIA_NOTREACHED() << "Invalid sample format provided: " << static_cast<int>(sample_format);
  return nullptr;
}

}  // namespace

int SampleFormatToBytesPerChannel(SampleFormat sample_format) {
  const FormatInfo* info = Find(sample_format);
  return info ? info->bytes : 0;
}

const char* SampleFormatToString(SampleFormat sample_format) {
  const FormatInfo* info = Find(sample_format);
  return info ? info->name : "";
}

bool IsPlanar(SampleFormat sample_format) {
  const FormatInfo* info = Find(sample_format);
  // The unknown format is marked kNeither, so it is neither planar nor interleaved, and one answer
  // can't be had by negating the other.
  return info && info->layout == kPlanar;
}

bool IsInterleaved(SampleFormat sample_format) {
  const FormatInfo* info = Find(sample_format);
  return info && info->layout == kInterleaved;
}

}  // namespace media
