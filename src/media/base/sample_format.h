// Audio sample formats: bytes per channel, printed name, planar or interleaved.
#ifndef MEDIA_BASE_SAMPLE_FORMAT_H_
#define MEDIA_BASE_SAMPLE_FORMAT_H_

namespace media {

enum SampleFormat : int {
  SAMPLE_FORMAT_UNKNOWN = 0,
  SAMPLE_FORMAT_U8 = 1,
  SAMPLE_FORMAT_S16 = 2,
  SAMPLE_FORMAT_S32 = 3,
  SAMPLE_FORMAT_F32 = 4,
  SAMPLE_FORMAT_PLANAR_S16 = 5,
  SAMPLE_FORMAT_PLANAR_F32 = 6,
  SAMPLE_FORMAT_PLANAR_S32 = 7,
  SAMPLE_FORMAT_S24 = 8,
  SAMPLE_FORMAT_MAX = SAMPLE_FORMAT_S24,
};

// Each function treats a value outside the enumeration as a programming error.
int SampleFormatToBytesPerChannel(SampleFormat sample_format);
const char* SampleFormatToString(SampleFormat sample_format);
bool IsPlanar(SampleFormat sample_format);
bool IsInterleaved(SampleFormat sample_format);

}  // namespace media

#endif  // MEDIA_BASE_SAMPLE_FORMAT_H_
