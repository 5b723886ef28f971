/*
 * Answers questions about audio channel layouts from one constant table that is indexed directly
 * by the layout's enumeration value. Count, channel position and name all come from the same row,
 * and each lookup checks the value's range before it touches the table. Guessing a layout from a
 * bare channel count is a separate switch that does not read the table.
 */
#include "media/base/channel_layout.h"

#include "media/base/media_log.h"

namespace media {
namespace {

struct LayoutInfo {
  const char* name;
  int count;
  // Channel positions in layout order; unused slots are -1. Ambisonic layouts
  // have a count but no named channels.
  int order[8];
};

// Must differ from each real channel value, which start at 0, so that an unused slot cannot match
// one.
constexpr int N = -1;
constexpr int L = LEFT, R = RIGHT, C = CENTER, LF = LFE, BL = BACK_LEFT, BR = BACK_RIGHT,
              LC = LEFT_OF_CENTER, RC = RIGHT_OF_CENTER, BC = BACK_CENTER, SL = SIDE_LEFT,
              SR = SIDE_RIGHT;

// Row order must follow the numeric values of ChannelLayout, because the value is the index:
// CHANNEL_LAYOUT_5_1 is 10 and selects the "5.1" row. A new layout needs its row at the same
// place.
const LayoutInfo kLayouts[CHANNEL_LAYOUT_MAX + 1] = {
    {"NONE", 0, {N, N, N, N, N, N, N, N}},
    {"UNSUPPORTED", 0, {N, N, N, N, N, N, N, N}},
    {"MONO", 1, {C, N, N, N, N, N, N, N}},
    {"STEREO", 2, {L, R, N, N, N, N, N, N}},
    {"2.1", 3, {L, R, BC, N, N, N, N, N}},
    {"SURROUND", 3, {L, R, C, N, N, N, N, N}},
    {"4.0", 4, {L, R, C, BC, N, N, N, N}},
    {"QUAD_SIDE", 4, {L, R, SL, SR, N, N, N, N}},
    {"QUAD", 4, {L, R, BL, BR, N, N, N, N}},
    {"5.0", 5, {L, R, C, SL, SR, N, N, N}},
    {"5.1", 6, {L, R, C, LF, SL, SR, N, N}},
    {"5.0_BACK", 5, {L, R, C, BL, BR, N, N, N}},
    {"5.1_BACK", 6, {L, R, C, LF, BL, BR, N, N}},
    {"7.0", 7, {L, R, C, SL, SR, BL, BR, N}},
    {"7.1", 8, {L, R, C, LF, SL, SR, BL, BR}},
    {"7.1_WIDE", 8, {L, R, C, LF, SL, SR, LC, RC}},
    {"STEREO_DOWNMIX", 2, {L, R, N, N, N, N, N, N}},
    {"2POINT1", 3, {L, R, LF, N, N, N, N, N}},
    {"3.1", 4, {L, R, C, LF, N, N, N, N}},
    {"4.1", 5, {L, R, C, BC, LF, N, N, N}},
    {"6.0", 6, {L, R, C, SL, SR, BC, N, N}},
    {"6.0_FRONT", 6, {L, R, SL, SR, LC, RC, N, N}},
    {"HEXAGONAL", 6, {L, R, C, BL, BR, BC, N, N}},
    {"6.1", 7, {L, R, C, LF, SL, SR, BC, N}},
    {"6.1_BACK", 7, {L, R, C, LF, BL, BR, BC, N}},
    {"6.1_FRONT", 7, {L, R, SL, SR, LC, RC, LF, N}},
    {"7.0_FRONT", 7, {L, R, C, SL, SR, LC, RC, N}},
    {"7.1_WIDE_BACK", 8, {L, R, C, LF, BL, BR, LC, RC}},
    {"OCTAGONAL", 8, {L, R, C, SL, SR, BL, BR, BC}},
    {"DISCRETE", 0, {N, N, N, N, N, N, N, N}},
    {"STEREO_AND_KEYBOARD_MIC", 3, {L, R, C, N, N, N, N, N}},
    {"4.1_QUAD_SIDE", 5, {L, R, SL, SR, LF, N, N, N}},
    {"1st order ambisonics", 4, {N, N, N, N, N, N, N, N}},
    {"3rd order ambisonics", 16, {N, N, N, N, N, N, N, N}},
};

// The enumeration has int as its underlying type, so a cast can carry a value outside the table.
bool IsKnownLayout(ChannelLayout layout) {
  return layout >= CHANNEL_LAYOUT_NONE && layout <= CHANNEL_LAYOUT_MAX;
}

}  // namespace

int ChannelLayoutToChannelCount(ChannelLayout layout) {
  MEDIA_CHECK(IsKnownLayout(layout));
  return kLayouts[layout].count;
}

ChannelLayout GuessChannelLayout(int channels) {
  switch (channels) {
    case 1:
      return CHANNEL_LAYOUT_MONO;
    case 2:
      return CHANNEL_LAYOUT_STEREO;
    case 3:
      return CHANNEL_LAYOUT_SURROUND;
    case 4:
      return CHANNEL_LAYOUT_QUAD;
    case 5:
      return CHANNEL_LAYOUT_5_0;
    case 6:
      return CHANNEL_LAYOUT_5_1;
    case 7:
      return CHANNEL_LAYOUT_6_1;
    case 8:
      return CHANNEL_LAYOUT_7_1;
    case 16:
      return CHANNEL_LAYOUT_AMBISONICS_3RD_ORDER;
    default:
      return CHANNEL_LAYOUT_UNSUPPORTED;
  }
}

int ChannelOrder(ChannelLayout layout, Channels channel) {
  MEDIA_CHECK(IsKnownLayout(layout));
  // The lower bound matters: -1 would match the first unused slot, giving 2 for STEREO instead of
  // "absent".
  MEDIA_CHECK(channel >= LEFT && channel <= CHANNELS_MAX);
  const LayoutInfo& info = kLayouts[layout];
  for (int i = 0; i < 8; ++i) {
    if (info.order[i] == channel) return i;
  }
  return -1;
}

const char* ChannelLayoutToString(ChannelLayout layout) {
  if (IsKnownLayout(layout)) return kLayouts[layout].name;
  // The fatal logger ends the process when this statement ends, so the return below only satisfies
  // the function's type.
  MEDIA_NOTREACHED() << "Invalid channel layout provided: " << static_cast<int>(layout);
  return "";
}

}  // namespace media
