// Parameter sets, slice headers and SEI messages of H.264 (ITU-T H.264 7.3).
#include <cstring>
#include <memory>

#include "media/filters/h264_parser.h"

namespace media {
namespace {

// Table 7-3 and 7-4, in coded (zig-zag) order.
constexpr int kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr int kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24,
                                      24, 24, 27, 27, 27, 30, 30, 34};
// Even-numbered 8x8 lists (intra Y, Cb, Cr) default to this table and odd-numbered ones to the
// inter table below.
constexpr int kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr int kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Table E-1: sample aspect ratios by aspect_ratio_idc.
constexpr int kTableSarWidth[] = {0, 1, 12, 10, 16, 40, 24, 20, 32, 80, 18, 15, 64, 160, 4, 3, 2};
// Shares its index with kTableSarWidth: entry 2 gives 12:11. Both tables have 17 entries, which is
// why ParseVUIParameters limits the index to 0..16. Entry 0 gives 0:0, meaning unspecified.
constexpr int kTableSarHeight[] = {0, 1, 11, 11, 11, 33, 11, 11, 11, 33, 11, 11, 33, 99, 3, 2, 1};

// The aspect_ratio_idc that announces an explicit width and height in the stream instead of a
// table index.
constexpr int kExtendedSar = 255;

void Fill4x4(int out[16], int value) {
  for (int i = 0; i < 16; ++i) out[i] = value;
}
void Fill8x8(int out[64], int value) {
  for (int i = 0; i < 64; ++i) out[i] = value;
}
// The byte count is spelled out because array parameters are pointers here; sizeof(in) would give
// the size of a pointer.
void Copy4x4(const int in[16], int out[16]) { memcpy(out, in, 16 * sizeof(int)); }
void Copy8x8(const int in[64], int out[64]) { memcpy(out, in, 64 * sizeof(int)); }

// Fall-back rule A of Table 7-2 for a 4x4 list that is not present.
void FallbackA4x4(int i, int lists[6][16]) {
  switch (i) {
    case 0: Copy4x4(kDefault4x4Intra, lists[0]); break;
    case 3: Copy4x4(kDefault4x4Inter, lists[3]); break;
    // Needs list i - 1 to be final already, so callers must fill the lists in ascending order. If
    // lists 1 and 2 are both absent, 2 copies 1, which has copied 0.
    default: Copy4x4(lists[i - 1], lists[i]); break;
  }
}

// Fall-back rule A for the 8x8 lists, which alternate between intra and inter.
void FallbackA8x8(int i, int lists[6][64]) {
  switch (i) {
    case 0: Copy8x8(kDefault8x8Intra, lists[0]); break;
    case 1: Copy8x8(kDefault8x8Inter, lists[1]); break;
    // The previous list of the same kind is two back: list 4 (intra Cr) takes list 2 (intra Cb),
    // which may itself have come from list 0.
    default: Copy8x8(lists[i - 2], lists[i]); break;
  }
}

// The profiles whose SPS carries chroma format, bit depths and scaling lists. The answer decides
// how the following bits are read: with a wrong one, ParseSPS would take chroma_format_idc for
// log2_max_frame_num_minus4 and misread everything after it.
bool IsHighProfile(int profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
      return true;
    default:
      return false;
  }
}

}  // namespace

// These macros return from the calling method at the first failure, so fields read before it stay
// written in the output structure. They call H264Parser members and so work only inside its
// methods that return Result. The do/while (0) makes each a single statement that can follow an if
// without braces.
#define READ_BITS_OR_RETURN(n, out)                         \
  do {                                                      \
    const Result r_ = ReadBitsChecked((n), (out));          \
    if (r_ != kOk) return r_;                               \
  } while (0)
#define READ_BOOL_OR_RETURN(out)                            \
  do {                                                      \
    const Result r_ = ReadBool(out);                        \
    if (r_ != kOk) return r_;                               \
  } while (0)
#define READ_UE_OR_RETURN(out)                              \
  do {                                                      \
    const Result r_ = ReadUE(out);                          \
    if (r_ != kOk) return r_;                               \
  } while (0)
#define READ_SE_OR_RETURN(out)                              \
  do {                                                      \
    const Result r_ = ReadSE(out);                          \
    if (r_ != kOk) return r_;                               \
  } while (0)
// Both bounds are allowed. `val` is evaluated twice, so it must have no side effects.
#define IN_RANGE_OR_RETURN(val, lo, hi)                     \
  do {                                                      \
    if ((val) < (lo) || (val) > (hi)) return kInvalidStream; \
  } while (0)
#define TRUE_OR_RETURN(cond)                                \
  do {                                                      \
    if (!(cond)) return kInvalidStream;                     \
  } while (0)
// Passes the callee's own result on, which keeps kUnsupportedStream distinct from kInvalidStream.
#define RETURN_IF_NOT_OK(expr)                              \
  do {                                                      \
    const Result r_ = (expr);                               \
    if (r_ != kOk) return r_;                               \
  } while (0)

// Running out of bits is reported as kInvalidStream: a truncated unit and a malformed one look the
// same to callers.
H264Parser::Result H264Parser::ReadBitsChecked(int num_bits, int* out) {
  return br_.ReadBits(num_bits, out) ? kOk : kInvalidStream;
}

H264Parser::Result H264Parser::ReadBool(bool* out) {
  int bit;
  READ_BITS_OR_RETURN(1, &bit);
  *out = bit != 0;
  return kOk;
}

// Unsigned Exp-Golomb code: n zeros, a one, then n more bits, giving 2^n - 1 plus those bits. For
// 00101, n is 2, the base is 3 and the last bits 01 add 1, so the value is 4. A lone 1 gives 0.
H264Parser::Result H264Parser::ReadUE(int* val) {
  int num_bits = -1;
  int bit;
  do {
    READ_BITS_OR_RETURN(1, &bit);
    // Starting from -1 and counting the final 1 bit as well leaves exactly the number of leading
    // zeros.
    ++num_bits;
  } while (bit == 0);
  if (num_bits > 31) return kInvalidStream;

  *val = static_cast<int>((1u << num_bits) - 1);
  int rest;
  // The base is now 2^31 - 1, the largest int, so only an all-zero suffix can be represented. Any
  // other is refused instead of overflowing. This case also stays within the 31 bits ReadBits
  // accepts.
  if (num_bits == 31) {
    READ_BITS_OR_RETURN(num_bits, &rest);
    return rest == 0 ? kOk : kInvalidStream;
  }
  if (num_bits > 0) {
    READ_BITS_OR_RETURN(num_bits, &rest);
    *val += rest;
  }
  return kOk;
}

// Signed Exp-Golomb code, mapped from the unsigned one: codes 0, 1, 2, 3, 4 become 0, 1, -1, 2,
// -2.
H264Parser::Result H264Parser::ReadSE(int* val) {
  int ue;
  READ_UE_OR_RETURN(&ue);
  // Odd codes are positive; 2^31 - 1 maps to 2^30 without overflow.
  *val = ue % 2 == 1 ? static_cast<int>((static_cast<int64_t>(ue) + 1) / 2) : -(ue / 2);
  return kOk;
}

// Null when no set with this id has been parsed. The parser keeps ownership, and a later ParseSPS
// with the same id replaces the set, so do not hold the pointer across parsing.
const H264SPS* H264Parser::GetSPS(int sps_id) const {
  auto it = active_SPSes_.find(sps_id);
  return it == active_SPSes_.end() ? nullptr : it->second.get();
}

// Null for an unknown id. The same lifetime rule as for GetSPS applies, with ParsePPS as the
// method that replaces the set.
const H264PPS* H264Parser::GetPPS(int pps_id) const {
  auto it = active_PPSes_.find(pps_id);
  return it == active_PPSes_.end() ? nullptr : it->second.get();
}

// Each entry is coded as a difference from the one before, starting from 8. When the first entry
// comes out as 0, *use_default is set and scaling_list is left untouched, so the caller must then
// copy the default table into it.
H264Parser::Result H264Parser::ParseScalingList(int size, int* scaling_list, bool* use_default) {
  int last_scale = 8;
  int next_scale = 8;
  *use_default = false;
  for (int j = 0; j < size; ++j) {
    // Once next_scale is 0 no more differences are coded; the loop only repeats the last value to
    // the end of the list.
    if (next_scale != 0) {
      int delta_scale;
      READ_SE_OR_RETURN(&delta_scale);
      IN_RANGE_OR_RETURN(delta_scale, -128, 127);
      // Wraps into 0..255; the added 256 keeps the dividend from going negative. From 8, a delta
      // of -10 gives 254, and a delta of -8 gives 0.
      next_scale = (last_scale + delta_scale + 256) % 256;
      if (j == 0 && next_scale == 0) {
        *use_default = true;
        return kOk;
      }
    }
    // A zero after the first entry means "repeat": with last_scale 16 and a delta of -16, this and
    // all later entries become 16. Stored entries are therefore never 0.
    scaling_list[j] = next_scale == 0 ? last_scale : next_scale;
    last_scale = scaling_list[j];
  }
  return kOk;
}

// Fills the lists in ascending order because an absent list is copied from an earlier one.
// chroma_format_idc must have been read before, since it sets the number of 8x8 lists.
H264Parser::Result H264Parser::ParseSPSScalingLists(H264SPS* sps) {
  for (int i = 0; i < 6; ++i) {
    bool present;
    READ_BOOL_OR_RETURN(&present);
    if (present) {
      bool use_default;
      RETURN_IF_NOT_OK(ParseScalingList(16, sps->scaling_list4x4[i], &use_default));
      // Lists 0 to 2 are intra (Y, Cb, Cr) and 3 to 5 inter.
      if (use_default) Copy4x4(i < 3 ? kDefault4x4Intra : kDefault4x4Inter, sps->scaling_list4x4[i]);
    } else {
      FallbackA4x4(i, sps->scaling_list4x4);
    }
  }
  // Only 4:4:4 content codes separate 8x8 lists for Cb and Cr. In other formats lists 2 to 5 are
  // not written here.
  const int lists8x8 = sps->chroma_format_idc == 3 ? 6 : 2;
  for (int i = 0; i < lists8x8; ++i) {
    bool present;
    READ_BOOL_OR_RETURN(&present);
    if (present) {
      bool use_default;
      RETURN_IF_NOT_OK(ParseScalingList(64, sps->scaling_list8x8[i], &use_default));
      if (use_default) {
        Copy8x8(i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter, sps->scaling_list8x8[i]);
      }
    } else {
      FallbackA8x8(i, sps->scaling_list8x8);
    }
  }
  return kOk;
}

// Differs from the SPS version in the fall-back for an absent list: if the SPS carried a scaling
// matrix, the first list of each kind comes from the SPS, otherwise from the default tables. Later
// lists copy an earlier list of this PPS in both cases.
H264Parser::Result H264Parser::ParsePPSScalingLists(const H264SPS& sps, H264PPS* pps) {
  for (int i = 0; i < 6; ++i) {
    bool present;
    READ_BOOL_OR_RETURN(&present);
    if (present) {
      bool use_default;
      RETURN_IF_NOT_OK(ParseScalingList(16, pps->scaling_list4x4[i], &use_default));
      if (use_default) Copy4x4(i < 3 ? kDefault4x4Intra : kDefault4x4Inter, pps->scaling_list4x4[i]);
    } else if (!sps.seq_scaling_matrix_present_flag) {
      FallbackA4x4(i, pps->scaling_list4x4);
    } else if (i == 0 || i == 3) {
      // Fall-back rule B: the sequence's lists.
      Copy4x4(sps.scaling_list4x4[i], pps->scaling_list4x4[i]);
    } else {
      // Copies from the PPS, not the SPS: if list 0 was sent here and list 1 was not, list 1
      // follows the new list 0.
      Copy4x4(pps->scaling_list4x4[i - 1], pps->scaling_list4x4[i]);
    }
  }
  // The 8x8 lists are in the stream only with this flag, so ParsePPS has to read it before calling
  // here.
  if (pps->transform_8x8_mode_flag) {
    const int lists8x8 = sps.chroma_format_idc == 3 ? 6 : 2;
    for (int i = 0; i < lists8x8; ++i) {
      bool present;
      READ_BOOL_OR_RETURN(&present);
      if (present) {
        bool use_default;
        RETURN_IF_NOT_OK(ParseScalingList(64, pps->scaling_list8x8[i], &use_default));
        if (use_default) {
          Copy8x8(i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter, pps->scaling_list8x8[i]);
        }
      } else if (!sps.seq_scaling_matrix_present_flag) {
        FallbackA8x8(i, pps->scaling_list8x8);
      } else if (i < 2) {
        // Fall-back rule B for 8x8: the first intra and the first inter list come from the
        // sequence.
        Copy8x8(sps.scaling_list8x8[i], pps->scaling_list8x8[i]);
      } else {
        Copy8x8(pps->scaling_list8x8[i - 2], pps->scaling_list8x8[i]);
      }
    }
  }
  return kOk;
}

// Steps over one HRD structure, starting with its presence flag. *hrd_parameters_present is only
// ever raised, never cleared, so the caller can pass one variable through both calls and learn
// whether either was there.
H264Parser::Result H264Parser::ParseAndIgnoreHRDParameters(bool* hrd_parameters_present) {
  int data;
  READ_BITS_OR_RETURN(1, &data);
  if (!data) return kOk;
  *hrd_parameters_present = true;
  int cpb_cnt_minus1;
  READ_UE_OR_RETURN(&cpb_cnt_minus1);
  IN_RANGE_OR_RETURN(cpb_cnt_minus1, 0, 31);
  READ_BITS_OR_RETURN(8, &data);  // bit_rate_scale, cpb_size_scale
  // The count is coded minus one, hence <=: a value of 0 still means one entry, and the limit of
  // 31 allows 32.
  for (int i = 0; i <= cpb_cnt_minus1; ++i) {
    READ_UE_OR_RETURN(&data);  // bit_rate_value_minus1
    READ_UE_OR_RETURN(&data);  // cpb_size_value_minus1
    READ_BITS_OR_RETURN(1, &data);  // cbr_flag
  }
  READ_BITS_OR_RETURN(20, &data);  // the four delay lengths
  return kOk;
}

// Most fields are read only to move the reader to the next one; the sample aspect ratio and the
// bitstream restriction limits are kept. Since nothing is skipped by length, each read must have
// its exact width and place, or every later field is wrong. max_num_ref_frames must already be set
// in `sps`, as it is checked against below.
H264Parser::Result H264Parser::ParseVUIParameters(H264SPS* sps) {
  bool flag;
  int data;
  READ_BOOL_OR_RETURN(&flag);  // aspect_ratio_info_present_flag
  if (flag) {
    int aspect_ratio_idc;
    READ_BITS_OR_RETURN(8, &aspect_ratio_idc);
    if (aspect_ratio_idc == kExtendedSar) {
      READ_BITS_OR_RETURN(16, &sps->sar_width);
      READ_BITS_OR_RETURN(16, &sps->sar_height);
    } else {
      // Reserved values between the table and kExtendedSar are refused, which also keeps the table
      // lookups in bounds.
      IN_RANGE_OR_RETURN(aspect_ratio_idc, 0, 16);
      sps->sar_width = kTableSarWidth[aspect_ratio_idc];
      sps->sar_height = kTableSarHeight[aspect_ratio_idc];
    }
  }
  READ_BOOL_OR_RETURN(&flag);  // overscan_info_present_flag
  if (flag) READ_BITS_OR_RETURN(1, &data);
  READ_BOOL_OR_RETURN(&flag);  // video_signal_type_present_flag
  if (flag) {
    READ_BITS_OR_RETURN(3, &data);  // video_format
    READ_BITS_OR_RETURN(1, &data);  // video_full_range_flag
    READ_BOOL_OR_RETURN(&flag);     // colour_description_present_flag
    // Three 8-bit codes: primaries, transfer characteristics and matrix coefficients.
    if (flag) READ_BITS_OR_RETURN(24, &data);
  }
  READ_BOOL_OR_RETURN(&flag);  // chroma_loc_info_present_flag
  if (flag) {
    // Chroma sample location for the top field, then for the bottom field.
    READ_UE_OR_RETURN(&data);
    READ_UE_OR_RETURN(&data);
  }
  READ_BOOL_OR_RETURN(&flag);  // timing_info_present_flag
  if (flag) {
    // The two timing values are 32 bits wide, more than the 31 that ReadBits takes at once, so
    // each is read as two halves.
    READ_BITS_OR_RETURN(16, &data);
    READ_BITS_OR_RETURN(16, &data);  // num_units_in_tick
    READ_BITS_OR_RETURN(16, &data);
    READ_BITS_OR_RETURN(16, &data);  // time_scale
    READ_BITS_OR_RETURN(1, &data);   // fixed_frame_rate_flag
  }
  bool hrd_parameters_present = false;
  RETURN_IF_NOT_OK(ParseAndIgnoreHRDParameters(&hrd_parameters_present));  // NAL
  RETURN_IF_NOT_OK(ParseAndIgnoreHRDParameters(&hrd_parameters_present));  // VCL
  // This flag is coded once if either HRD structure was present, not once for each.
  if (hrd_parameters_present) READ_BITS_OR_RETURN(1, &data);  // low_delay_hrd_flag
  READ_BITS_OR_RETURN(1, &data);  // pic_struct_present_flag
  READ_BOOL_OR_RETURN(&sps->bitstream_restriction_flag);
  if (sps->bitstream_restriction_flag) {
    READ_BITS_OR_RETURN(1, &data);  // motion_vectors_over_pic_boundaries_flag
    READ_UE_OR_RETURN(&data);       // max_bytes_per_pic_denom
    READ_UE_OR_RETURN(&data);       // max_bits_per_mb_denom
    READ_UE_OR_RETURN(&data);       // log2_max_mv_length_horizontal
    READ_UE_OR_RETURN(&data);       // log2_max_mv_length_vertical
    READ_UE_OR_RETURN(&sps->max_num_reorder_frames);
    READ_UE_OR_RETURN(&sps->max_dec_frame_buffering);
    // The decoded picture buffer must hold at least the reference frames; reordering, checked
    // next, cannot need more frames than the buffer has.
    TRUE_OR_RETURN(sps->max_dec_frame_buffering >= sps->max_num_ref_frames);
    IN_RANGE_OR_RETURN(sps->max_num_reorder_frames, 0, sps->max_dec_frame_buffering);
  }
  return kOk;
}

// Expects the reader to stand on profile_idc, just past the NAL unit header. The set is built
// aside and stored only after the last field has been read, so a failed parse leaves *sps_id at -1
// and any earlier set with that id in place.
H264Parser::Result H264Parser::ParseSPS(int* sps_id) {
  *sps_id = -1;
  auto sps = std::make_unique<H264SPS>();
  int data;
  READ_BITS_OR_RETURN(8, &sps->profile_idc);
  READ_BOOL_OR_RETURN(&sps->constraint_set0_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set1_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set2_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set3_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set4_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set5_flag);
  READ_BITS_OR_RETURN(2, &data);  // reserved_zero_2bits
  READ_BITS_OR_RETURN(8, &sps->level_idc);
  READ_UE_OR_RETURN(&sps->seq_parameter_set_id);
  TRUE_OR_RETURN(sps->seq_parameter_set_id < 32);

  if (IsHighProfile(sps->profile_idc)) {
    READ_UE_OR_RETURN(&sps->chroma_format_idc);
    TRUE_OR_RETURN(sps->chroma_format_idc < 4);
    if (sps->chroma_format_idc == 3) READ_BOOL_OR_RETURN(&sps->separate_colour_plane_flag);
    READ_UE_OR_RETURN(&sps->bit_depth_luma_minus8);
    // A depth of at most 14 bits: 6 + 8.
    TRUE_OR_RETURN(sps->bit_depth_luma_minus8 < 7);
    READ_UE_OR_RETURN(&sps->bit_depth_chroma_minus8);
    TRUE_OR_RETURN(sps->bit_depth_chroma_minus8 < 7);
    READ_BOOL_OR_RETURN(&sps->qpprime_y_zero_transform_bypass_flag);
    READ_BOOL_OR_RETURN(&sps->seq_scaling_matrix_present_flag);
    if (sps->seq_scaling_matrix_present_flag) {
      RETURN_IF_NOT_OK(ParseSPSScalingLists(sps.get()));
    } else {
      // Without a matrix all lists are flat: a weight of 16 treats every frequency alike. All six
      // 8x8 lists are filled, whatever the chroma format.
      for (int i = 0; i < 6; ++i) {
        Fill4x4(sps->scaling_list4x4[i], 16);
        Fill8x8(sps->scaling_list8x8[i], 16);
      }
    }
  } else {
    // The other profiles do not code a chroma format; it is inferred to be 1, which is 4:2:0.
    sps->chroma_format_idc = 1;
    for (int i = 0; i < 6; ++i) {
      Fill4x4(sps->scaling_list4x4[i], 16);
      Fill8x8(sps->scaling_list8x8[i], 16);
    }
  }
  // Separate colour planes are each coded like monochrome pictures, so 4:4:4 with that flag counts
  // as 0. Weight table parsing tests this value, not chroma_format_idc.
  sps->chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;

  READ_UE_OR_RETURN(&sps->log2_max_frame_num_minus4);
  // At most 12, so frame_num, which takes this value plus 4 bits in a slice header, is at most 16
  // bits wide.
  TRUE_OR_RETURN(sps->log2_max_frame_num_minus4 < 13);
  READ_UE_OR_RETURN(&sps->pic_order_cnt_type);
  TRUE_OR_RETURN(sps->pic_order_cnt_type < 3);
  if (sps->pic_order_cnt_type == 0) {
    READ_UE_OR_RETURN(&sps->log2_max_pic_order_cnt_lsb_minus4);
    TRUE_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 < 13);
  } else if (sps->pic_order_cnt_type == 1) {
    READ_BOOL_OR_RETURN(&sps->delta_pic_order_always_zero_flag);
    READ_SE_OR_RETURN(&sps->offset_for_non_ref_pic);
    READ_SE_OR_RETURN(&sps->offset_for_top_to_bottom_field);
    READ_UE_OR_RETURN(&sps->num_ref_frames_in_pic_order_cnt_cycle);
    // Bounds the loop below, which uses the count to index offset_for_ref_frame.
    TRUE_OR_RETURN(sps->num_ref_frames_in_pic_order_cnt_cycle < 255);
    // 64 bits are enough: each offset is at most 2^30 in magnitude, and there are at most 254 of
    // them.
    int64_t sum = 0;
    for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      READ_SE_OR_RETURN(&sps->offset_for_ref_frame[i]);
      sum += sps->offset_for_ref_frame[i];
    }
    // The sum of up to 254 offsets may leave the int range.
    TRUE_OR_RETURN(sum >= INT32_MIN && sum <= INT32_MAX);
    sps->expected_delta_per_pic_order_cnt_cycle = static_cast<int>(sum);
  }

  READ_UE_OR_RETURN(&sps->max_num_ref_frames);
  READ_BOOL_OR_RETURN(&sps->gaps_in_frame_num_value_allowed_flag);
  READ_UE_OR_RETURN(&sps->pic_width_in_mbs_minus1);
  READ_UE_OR_RETURN(&sps->pic_height_in_map_units_minus1);
  READ_BOOL_OR_RETURN(&sps->frame_mbs_only_flag);
  // Choosing frame or field coding per macroblock pair is possible only if the sequence may
  // contain field macroblocks.
  if (!sps->frame_mbs_only_flag) READ_BOOL_OR_RETURN(&sps->mb_adaptive_frame_field_flag);
  READ_BOOL_OR_RETURN(&sps->direct_8x8_inference_flag);
  READ_BOOL_OR_RETURN(&sps->frame_cropping_flag);
  if (sps->frame_cropping_flag) {
    // Kept in the stream's cropping units, not in pixels; the scale depends on the chroma format
    // and on frame_mbs_only_flag.
    READ_UE_OR_RETURN(&sps->frame_crop_left_offset);
    READ_UE_OR_RETURN(&sps->frame_crop_right_offset);
    READ_UE_OR_RETURN(&sps->frame_crop_top_offset);
    READ_UE_OR_RETURN(&sps->frame_crop_bottom_offset);
  }
  READ_BOOL_OR_RETURN(&sps->vui_parameters_present_flag);
  if (sps->vui_parameters_present_flag) RETURN_IF_NOT_OK(ParseVUIParameters(sps.get()));

  *sps_id = sps->seq_parameter_set_id;
  // A set already stored under this id is replaced. Picture parameter sets refer to it by id, so
  // they pick up the new one at the next lookup.
  active_SPSes_[*sps_id] = std::move(sps);
  return kOk;
}

// The sequence parameter set it names must have been parsed before, otherwise the result is
// kInvalidStream. As in ParseSPS, nothing is stored on failure and *pps_id stays -1.
H264Parser::Result H264Parser::ParsePPS(int* pps_id) {
  *pps_id = -1;
  auto pps = std::make_unique<H264PPS>();
  READ_UE_OR_RETURN(&pps->pic_parameter_set_id);
  // Every id is kept until replaced: an id outside the standard's range would
  // let a stream of parameter sets grow the parser without bound.
  TRUE_OR_RETURN(pps->pic_parameter_set_id < 256);
  READ_UE_OR_RETURN(&pps->seq_parameter_set_id);
  TRUE_OR_RETURN(pps->seq_parameter_set_id < 32);
  // Needed while parsing, not only for decoding: its chroma format sets the number of 8x8 lists,
  // and its matrix flag selects the fall-back rule.
  const H264SPS* sps = GetSPS(pps->seq_parameter_set_id);
  TRUE_OR_RETURN(sps != nullptr);

  READ_BOOL_OR_RETURN(&pps->entropy_coding_mode_flag);
  READ_BOOL_OR_RETURN(&pps->bottom_field_pic_order_in_frame_present_flag);
  READ_UE_OR_RETURN(&pps->num_slice_groups_minus1);
  // With several slice groups, a variable-length description of them would follow here. It is not
  // parsed, so the fields after it could not be located.
  if (pps->num_slice_groups_minus1 > 0) return kUnsupportedStream;

  READ_UE_OR_RETURN(&pps->num_ref_idx_l0_default_active_minus1);
  TRUE_OR_RETURN(pps->num_ref_idx_l0_default_active_minus1 < 32);
  READ_UE_OR_RETURN(&pps->num_ref_idx_l1_default_active_minus1);
  TRUE_OR_RETURN(pps->num_ref_idx_l1_default_active_minus1 < 32);
  READ_BOOL_OR_RETURN(&pps->weighted_pred_flag);
  READ_BITS_OR_RETURN(2, &pps->weighted_bipred_idc);
  TRUE_OR_RETURN(pps->weighted_bipred_idc < 3);
  READ_SE_OR_RETURN(&pps->pic_init_qp_minus26);
  IN_RANGE_OR_RETURN(pps->pic_init_qp_minus26, -26, 25);
  READ_SE_OR_RETURN(&pps->pic_init_qs_minus26);
  IN_RANGE_OR_RETURN(pps->pic_init_qs_minus26, -26, 25);
  READ_SE_OR_RETURN(&pps->chroma_qp_index_offset);
  IN_RANGE_OR_RETURN(pps->chroma_qp_index_offset, -12, 12);
  // The second offset is coded only in the optional tail below; without it, the first applies to
  // both chroma components.
  pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  READ_BOOL_OR_RETURN(&pps->deblocking_filter_control_present_flag);
  READ_BOOL_OR_RETURN(&pps->constrained_intra_pred_flag);
  READ_BOOL_OR_RETURN(&pps->redundant_pic_cnt_present_flag);

  // No flag announces the tail: its presence shows only in whether data remains before the stop
  // bit.
  if (br_.HasMoreRBSPData()) {
    READ_BOOL_OR_RETURN(&pps->transform_8x8_mode_flag);
    READ_BOOL_OR_RETURN(&pps->pic_scaling_matrix_present_flag);
    // The lists of the PPS are filled only with this flag, so their readers have to test it first.
    if (pps->pic_scaling_matrix_present_flag) {
      RETURN_IF_NOT_OK(ParsePPSScalingLists(*sps, pps.get()));
    }
    READ_SE_OR_RETURN(&pps->second_chroma_qp_index_offset);
  }

  *pps_id = pps->pic_parameter_set_id;
  active_PPSes_[*pps_id] = std::move(pps);
  return kOk;
}

// Reads commands into ref_list_mods up to an end code of 3, which is stored as well and marks the
// end for readers of the array. If all kRefListModSize entries hold commands, no end marker is
// stored, so readers must also stop at the array size.
H264Parser::Result H264Parser::ParseRefPicListModification(
    int num_ref_idx_active_minus1, H264ModificationOfPicNum* ref_list_mods) {
  TRUE_OR_RETURN(num_ref_idx_active_minus1 < 32);
  for (int i = 0; i < H264SliceHeader::kRefListModSize; ++i) {
    H264ModificationOfPicNum* mod = &ref_list_mods[i];
    READ_UE_OR_RETURN(&mod->modification_of_pic_nums_idc);
    switch (mod->modification_of_pic_nums_idc) {
      case 0:
      case 1:
      case 2:
        // For 0 and 1 this is a picture number difference minus one, to be subtracted or added;
        // for 2 it is a long-term picture number. The idc stored next to it tells which.
        READ_UE_OR_RETURN(&mod->value);
        break;
      case 3:
        // The list must not be empty.
        TRUE_OR_RETURN(i > 0);
        return kOk;
      default:
        return kInvalidStream;
    }
  }
  // A full list must still be ended.
  int idc;
  READ_UE_OR_RETURN(&idc);
  TRUE_OR_RETURN(idc == 3);
  return kOk;
}

H264Parser::Result H264Parser::ParseRefPicListModifications(H264SliceHeader* shdr) {
  if (!shdr->IsISlice() && !shdr->IsSISlice()) {
    READ_BOOL_OR_RETURN(&shdr->ref_pic_list_modification_flag_l0);
    if (shdr->ref_pic_list_modification_flag_l0) {
      RETURN_IF_NOT_OK(ParseRefPicListModification(shdr->num_ref_idx_l0_active_minus1,
                                                   shdr->ref_list_l0_modifications));
    }
  }
  if (shdr->IsBSlice()) {
    READ_BOOL_OR_RETURN(&shdr->ref_pic_list_modification_flag_l1);
    if (shdr->ref_pic_list_modification_flag_l1) {
      RETURN_IF_NOT_OK(ParseRefPicListModification(shdr->num_ref_idx_l1_active_minus1,
                                                   shdr->ref_list_l1_modifications));
    }
  }
  return kOk;
}

// Fills one weight and offset per reference index, coded or default, so readers can use the arrays
// without looking at the flags. The two flags in w_facts are overwritten for each index and end up
// describing only the last one.
H264Parser::Result H264Parser::ParseWeightingFactors(int num_ref_idx_active_minus1,
                                                     int chroma_array_type,
                                                     int luma_log2_weight_denom,
                                                     int chroma_log2_weight_denom,
                                                     H264WeightingFactors* w_facts) {
  // Weights are fixed-point with luma_log2_weight_denom fraction bits, so this default stands for
  // 1.0: a denominator of 5 gives 32, and 7 gives 128.
  const int def_luma_weight = 1 << luma_log2_weight_denom;
  const int def_chroma_weight = 1 << chroma_log2_weight_denom;
  for (int i = 0; i <= num_ref_idx_active_minus1; ++i) {
    READ_BOOL_OR_RETURN(&w_facts->luma_weight_flag);
    if (w_facts->luma_weight_flag) {
      READ_SE_OR_RETURN(&w_facts->luma_weight[i]);
      IN_RANGE_OR_RETURN(w_facts->luma_weight[i], -128, 127);
      READ_SE_OR_RETURN(&w_facts->luma_offset[i]);
      IN_RANGE_OR_RETURN(w_facts->luma_offset[i], -128, 127);
    } else {
      w_facts->luma_weight[i] = def_luma_weight;
      w_facts->luma_offset[i] = 0;
    }
    // Monochrome has no chroma weights in the stream; those arrays are then left as they were.
    if (chroma_array_type != 0) {
      READ_BOOL_OR_RETURN(&w_facts->chroma_weight_flag);
      // j is 0 for Cb and 1 for Cr; one flag covers both.
      for (int j = 0; j < 2; ++j) {
        if (w_facts->chroma_weight_flag) {
          READ_SE_OR_RETURN(&w_facts->chroma_weight[i][j]);
          IN_RANGE_OR_RETURN(w_facts->chroma_weight[i][j], -128, 127);
          READ_SE_OR_RETURN(&w_facts->chroma_offset[i][j]);
          IN_RANGE_OR_RETURN(w_facts->chroma_offset[i][j], -128, 127);
        } else {
          w_facts->chroma_weight[i][j] = def_chroma_weight;
          w_facts->chroma_offset[i][j] = 0;
        }
      }
    }
  }
  return kOk;
}

// The denominators come first and serve both lists. Limiting them to 7 keeps the shifts that build
// the default weights small.
H264Parser::Result H264Parser::ParsePredWeightTable(const H264SPS& sps, H264SliceHeader* shdr) {
  READ_UE_OR_RETURN(&shdr->luma_log2_weight_denom);
  TRUE_OR_RETURN(shdr->luma_log2_weight_denom < 8);
  if (sps.chroma_array_type != 0) {
    READ_UE_OR_RETURN(&shdr->chroma_log2_weight_denom);
    TRUE_OR_RETURN(shdr->chroma_log2_weight_denom < 8);
  }
  RETURN_IF_NOT_OK(ParseWeightingFactors(shdr->num_ref_idx_l0_active_minus1,
                                         sps.chroma_array_type, shdr->luma_log2_weight_denom,
                                         shdr->chroma_log2_weight_denom,
                                         &shdr->pred_weight_table_l0));
  if (shdr->IsBSlice()) {
    RETURN_IF_NOT_OK(ParseWeightingFactors(shdr->num_ref_idx_l1_active_minus1,
                                           sps.chroma_array_type, shdr->luma_log2_weight_denom,
                                           shdr->chroma_log2_weight_denom,
                                           &shdr->pred_weight_table_l1));
  }
  return kOk;
}

// Reads how the current reference picture changes the set of stored ones. An IDR picture carries
// two flags; other pictures carry either nothing more or a list of commands ended by 0. The size
// of the whole structure is recorded in bits as the drop in NumBitsLeft.
H264Parser::Result H264Parser::ParseDecRefPicMarking(H264SliceHeader* shdr) {
  const size_t bits_left_at_start = br_.NumBitsLeft();
  if (shdr->idr_pic_flag) {
    READ_BOOL_OR_RETURN(&shdr->no_output_of_prior_pics_flag);
    READ_BOOL_OR_RETURN(&shdr->long_term_reference_flag);
  } else {
    READ_BOOL_OR_RETURN(&shdr->adaptive_ref_pic_marking_mode_flag);
    if (shdr->adaptive_ref_pic_marking_mode_flag) {
      int i = 0;
      for (; i < H264SliceHeader::kRefListSize; ++i) {
        H264DecRefPicMarking* marking = &shdr->ref_pic_marking[i];
        READ_UE_OR_RETURN(&marking->memory_management_control_operation);
        // Operands depend on the command. Operation 3 takes two, the picture number difference and
        // then a long-term frame index, so the order of these tests is the order in the stream.
        // Operation 5 takes none.
        const int op = marking->memory_management_control_operation;
        if (op == 0) break;
        if (op == 1 || op == 3) READ_UE_OR_RETURN(&marking->difference_of_pic_nums_minus1);
        if (op == 2) READ_UE_OR_RETURN(&marking->long_term_pic_num);
        if (op == 3 || op == 6) READ_UE_OR_RETURN(&marking->long_term_frame_idx);
        if (op == 4) READ_UE_OR_RETURN(&marking->max_long_term_frame_idx_plus1);
        if (op > 6) return kInvalidStream;
      }
      // The array is full and no ending 0 was seen within it. That is reported as unsupported,
      // because the stream may be valid but have more commands than fit here.
      if (i == H264SliceHeader::kRefListSize) return kUnsupportedStream;
    }
  }
  shdr->dec_ref_pic_marking_bit_size =
      static_cast<int64_t>(bits_left_at_start) - static_cast<int64_t>(br_.NumBitsLeft());
  return kOk;
}

// Reads the header in stream order, where the presence and width of many fields depend on the PPS,
// the SPS or earlier fields. Both sets must have been parsed before, and the reader must stand on
// first_mb_in_slice. *shdr is reset first, so fields that are not coded keep their initial values.
// It borrows nalu.data, which must outlive it.
H264Parser::Result H264Parser::ParseSliceHeader(const H264NALU& nalu, H264SliceHeader* shdr) {
  *shdr = H264SliceHeader();
  shdr->idr_pic_flag = nalu.nal_unit_type == H264NALU::kIDRSlice;
  shdr->nal_ref_idc = nalu.nal_ref_idc;
  shdr->nalu_data = nalu.data;
  shdr->nalu_size = nalu.size;

  READ_UE_OR_RETURN(&shdr->first_mb_in_slice);
  READ_UE_OR_RETURN(&shdr->slice_type);
  // Values 5 to 9 repeat the types 0 to 4 and add that all slices of the picture have the same
  // type.
  TRUE_OR_RETURN(shdr->slice_type < 10);
  READ_UE_OR_RETURN(&shdr->pic_parameter_set_id);
  const H264PPS* pps = GetPPS(shdr->pic_parameter_set_id);
  TRUE_OR_RETURN(pps != nullptr);
  const H264SPS* sps = GetSPS(pps->seq_parameter_set_id);
  TRUE_OR_RETURN(sps != nullptr);

  // colour_plane_id would follow here and is not read, so going on would misread frame_num.
  if (sps->separate_colour_plane_flag) return kUnsupportedStream;

  READ_BITS_OR_RETURN(sps->log2_max_frame_num_minus4 + 4, &shdr->frame_num);
  // field_pic_flag is coded only when the sequence may contain fields. Frames pass, including
  // those of interlaced sequences; separately coded fields are refused.
  if (!sps->frame_mbs_only_flag) {
    READ_BOOL_OR_RETURN(&shdr->field_pic_flag);
    if (shdr->field_pic_flag) return kUnsupportedStream;
  }
  if (shdr->idr_pic_flag) READ_UE_OR_RETURN(&shdr->idr_pic_id);

  // Marks the start of the picture order count fields; their size in bits is the drop in
  // NumBitsLeft after the two blocks below. It is 0 for pic_order_cnt_type 2, which codes none.
  const size_t bits_left_at_pic_order_cnt_start = br_.NumBitsLeft();
  if (sps->pic_order_cnt_type == 0) {
    // Between 4 and 16 bits wide, since ParseSPS limits the coded value to 12.
    READ_BITS_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &shdr->pic_order_cnt_lsb);
    if (pps->bottom_field_pic_order_in_frame_present_flag && !shdr->field_pic_flag) {
      READ_SE_OR_RETURN(&shdr->delta_pic_order_cnt_bottom);
    }
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    READ_SE_OR_RETURN(&shdr->delta_pic_order_cnt0);
    if (pps->bottom_field_pic_order_in_frame_present_flag && !shdr->field_pic_flag) {
      READ_SE_OR_RETURN(&shdr->delta_pic_order_cnt1);
    }
  }
  shdr->pic_order_cnt_bit_size = static_cast<int64_t>(bits_left_at_pic_order_cnt_start) -
                                 static_cast<int64_t>(br_.NumBitsLeft());

  if (pps->redundant_pic_cnt_present_flag) {
    READ_UE_OR_RETURN(&shdr->redundant_pic_cnt);
    TRUE_OR_RETURN(shdr->redundant_pic_cnt < 128);
  }

  if (shdr->IsBSlice()) READ_BOOL_OR_RETURN(&shdr->direct_spatial_mv_pred_flag);

  // Only slices that predict from other pictures have reference counts. The PPS supplies defaults,
  // and the override flag replaces them for this slice alone.
  if (shdr->IsPSlice() || shdr->IsSPSlice() || shdr->IsBSlice()) {
    READ_BOOL_OR_RETURN(&shdr->num_ref_idx_active_override_flag);
    if (shdr->num_ref_idx_active_override_flag) {
      READ_UE_OR_RETURN(&shdr->num_ref_idx_l0_active_minus1);
      if (shdr->IsBSlice()) READ_UE_OR_RETURN(&shdr->num_ref_idx_l1_active_minus1);
    } else {
      shdr->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
      if (shdr->IsBSlice()) {
        shdr->num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
      }
    }
  }
  const int max_index = shdr->field_pic_flag ? 31 : 15;
  // Checked for every slice type, whether the counts were coded, taken from the PPS or left as
  // initialised. This has to come before the weight table, where the counts index fixed arrays. A
  // frame allows 16 references per list, hence a largest index of 15.
  TRUE_OR_RETURN(shdr->num_ref_idx_l0_active_minus1 >= 0 &&
                 shdr->num_ref_idx_l0_active_minus1 <= max_index);
  TRUE_OR_RETURN(shdr->num_ref_idx_l1_active_minus1 >= 0 &&
                 shdr->num_ref_idx_l1_active_minus1 <= max_index);

  if (nalu.nal_unit_type == 20) return kUnsupportedStream;
  RETURN_IF_NOT_OK(ParseRefPicListModifications(shdr));

  // Explicit weights only. A weighted_bipred_idc of 2 means the decoder derives weights from
  // picture distances, so no table is in the stream.
  if ((pps->weighted_pred_flag && (shdr->IsPSlice() || shdr->IsSPSlice())) ||
      (pps->weighted_bipred_idc == 1 && shdr->IsBSlice())) {
    RETURN_IF_NOT_OK(ParsePredWeightTable(*sps, shdr));
  }

  // A nal_ref_idc of 0 marks a picture that is not used for reference, which has no marking
  // commands.
  if (nalu.nal_ref_idc != 0) RETURN_IF_NOT_OK(ParseDecRefPicMarking(shdr));

  // Selects one of three initial tables for CABAC. Intra slices have a table of their own and code
  // no index.
  if (pps->entropy_coding_mode_flag && !shdr->IsISlice() && !shdr->IsSISlice()) {
    READ_UE_OR_RETURN(&shdr->cabac_init_idc);
    TRUE_OR_RETURN(shdr->cabac_init_idc < 3);
  }

  READ_SE_OR_RETURN(&shdr->slice_qp_delta);
  if (shdr->IsSPSlice()) READ_BOOL_OR_RETURN(&shdr->sp_for_switch_flag);
  if (shdr->IsSPSlice() || shdr->IsSISlice()) READ_SE_OR_RETURN(&shdr->slice_qs_delta);

  if (pps->deblocking_filter_control_present_flag) {
    READ_UE_OR_RETURN(&shdr->disable_deblocking_filter_idc);
    TRUE_OR_RETURN(shdr->disable_deblocking_filter_idc < 3);
    // 1 turns the deblocking filter off, so no offsets follow. Both 0 and 2 leave it on, with 2
    // excluding slice edges.
    if (shdr->disable_deblocking_filter_idc != 1) {
      READ_SE_OR_RETURN(&shdr->slice_alpha_c0_offset_div2);
      IN_RANGE_OR_RETURN(shdr->slice_alpha_c0_offset_div2, -6, 6);
      READ_SE_OR_RETURN(&shdr->slice_beta_offset_div2);
      IN_RANGE_OR_RETURN(shdr->slice_beta_offset_div2, -6, 6);
    }
  }

  if (pps->num_slice_groups_minus1 > 0) return kUnsupportedStream;

  // Bits consumed without emulation prevention bytes. nalu_size and NumBitsLeft both count the
  // prevention bytes still ahead, so those cancel out, and the ones already read are subtracted.
  // With 100 bytes, one dropped byte and 764 bits left, the size is 99 * 8 - 764 = 28 bits.
  shdr->header_bit_size =
      (shdr->nalu_size - static_cast<int64_t>(br_.NumEmulationPreventionBytesRead())) * 8 -
      static_cast<int64_t>(br_.NumBitsLeft());
  return kOk;
}

// Reads the type and size of one message, and the payload only for a recovery point. For other
// types the reader is left at the start of the payload, and payload_size is reported but not
// checked against the data that remains.
H264Parser::Result H264Parser::ParseSEI(H264SEIMessage* sei_msg) {
  *sei_msg = H264SEIMessage();
  int byte;
  READ_BITS_OR_RETURN(8, &byte);
  // The sums stay far below the int range: an SEI unit is never gigabytes.
  while (byte == 0xff) {
    TRUE_OR_RETURN(sei_msg->type < (1 << 24));
    sei_msg->type += 255;
    READ_BITS_OR_RETURN(8, &byte);
  }
  // Each 0xff adds 255 and the first other byte ends the number: FF 05 gives 260. A value of
  // exactly 255 needs a closing 00.
  sei_msg->type += byte;
  READ_BITS_OR_RETURN(8, &byte);
  while (byte == 0xff) {
    TRUE_OR_RETURN(sei_msg->payload_size < (1 << 24));
    sei_msg->payload_size += 255;
    READ_BITS_OR_RETURN(8, &byte);
  }
  sei_msg->payload_size += byte;

  if (sei_msg->type == H264SEIMessage::kSEIRecoveryPoint) {
    // The number of frames after which output is correct when decoding starts at this message.
    READ_UE_OR_RETURN(&sei_msg->recovery_point.recovery_frame_cnt);
    READ_BOOL_OR_RETURN(&sei_msg->recovery_point.exact_match_flag);
    READ_BOOL_OR_RETURN(&sei_msg->recovery_point.broken_link_flag);
    READ_BITS_OR_RETURN(2, &sei_msg->recovery_point.changing_slice_group_idc);
  }
  return kOk;
}

}  // namespace media
