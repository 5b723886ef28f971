// Audio channel layouts, their channel counts and the order of their channels.
//
//   media::ChannelOrder(media::CHANNEL_LAYOUT_5_1, media::SIDE_LEFT) == 4
#ifndef MEDIA_BASE_CHANNEL_LAYOUT_H_
#define MEDIA_BASE_CHANNEL_LAYOUT_H_

namespace media {

enum ChannelLayout : int {
  CHANNEL_LAYOUT_NONE = 0,
  CHANNEL_LAYOUT_UNSUPPORTED = 1,
  CHANNEL_LAYOUT_MONO = 2,
  CHANNEL_LAYOUT_STEREO = 3,
  CHANNEL_LAYOUT_2_1 = 4,
  CHANNEL_LAYOUT_SURROUND = 5,
  CHANNEL_LAYOUT_4_0 = 6,
  CHANNEL_LAYOUT_2_2 = 7,
  CHANNEL_LAYOUT_QUAD = 8,
  CHANNEL_LAYOUT_5_0 = 9,
  CHANNEL_LAYOUT_5_1 = 10,
  CHANNEL_LAYOUT_5_0_BACK = 11,
  CHANNEL_LAYOUT_5_1_BACK = 12,
  CHANNEL_LAYOUT_7_0 = 13,
  CHANNEL_LAYOUT_7_1 = 14,
  CHANNEL_LAYOUT_7_1_WIDE = 15,
  CHANNEL_LAYOUT_STEREO_DOWNMIX = 16,
  CHANNEL_LAYOUT_2POINT1 = 17,
  CHANNEL_LAYOUT_3_1 = 18,
  CHANNEL_LAYOUT_4_1 = 19,
  CHANNEL_LAYOUT_6_0 = 20,
  CHANNEL_LAYOUT_6_0_FRONT = 21,
  CHANNEL_LAYOUT_HEXAGONAL = 22,
  CHANNEL_LAYOUT_6_1 = 23,
  CHANNEL_LAYOUT_6_1_BACK = 24,
  CHANNEL_LAYOUT_6_1_FRONT = 25,
  CHANNEL_LAYOUT_7_0_FRONT = 26,
  CHANNEL_LAYOUT_7_1_WIDE_BACK = 27,
  CHANNEL_LAYOUT_OCTAGONAL = 28,
  CHANNEL_LAYOUT_DISCRETE = 29,
  CHANNEL_LAYOUT_STEREO_AND_KEYBOARD_MIC = 30,
  CHANNEL_LAYOUT_4_1_QUAD_SIDE = 31,
  CHANNEL_LAYOUT_AMBISONICS_1ST_ORDER = 32,
  CHANNEL_LAYOUT_AMBISONICS_3RD_ORDER = 33,
  CHANNEL_LAYOUT_MAX = CHANNEL_LAYOUT_AMBISONICS_3RD_ORDER,
};

// Positions of a channel within a layout.
enum Channels : int {
  LEFT = 0,
  RIGHT = 1,
  CENTER = 2,
  LFE = 3,
  BACK_LEFT = 4,
  BACK_RIGHT = 5,
  LEFT_OF_CENTER = 6,
  RIGHT_OF_CENTER = 7,
  BACK_CENTER = 8,
  SIDE_LEFT = 9,
  SIDE_RIGHT = 10,
  CHANNELS_MAX = SIDE_RIGHT,
};

// Channel count of a layout (0 for NONE, UNSUPPORTED and DISCRETE). Only
// layouts of the enumeration may be passed.
int ChannelLayoutToChannelCount(ChannelLayout layout);

// The usual layout for a channel count; UNSUPPORTED where none is usual.
ChannelLayout GuessChannelLayout(int channels);

// Index of `channel` within `layout`, or -1 when the layout lacks it. Only
// values of the two enumerations may be passed.
int ChannelOrder(ChannelLayout layout, Channels channel);

// "STEREO", "5.1", ...; a value outside the enumeration is a programming error.
const char* ChannelLayoutToString(ChannelLayout layout);

}  // namespace media

#endif  // MEDIA_BASE_CHANNEL_LAYOUT_H_
