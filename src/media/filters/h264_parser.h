// Splits an H.264 Annex B byte stream into NAL units. Start codes inside the
// protected (encrypted) bytes of a sample are not unit boundaries: with
// `SetEncryptedStream` only the clear bytes are searched.
//
//   media::H264Parser parser;
//   parser.SetStream(data, size);
//   media::H264NALU nalu;
//   while (parser.AdvanceToNextNALU(&nalu) == media::H264Parser::kOk) ...
//
// Malformed bytes give kInvalidStream; the parser stays usable afterwards.
#ifndef MEDIA_FILTERS_H264_PARSER_H_
#define MEDIA_FILTERS_H264_PARSER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "media/base/ranges.h"
#include "media/base/subsample_entry.h"
#include "media/filters/h264_bit_reader.h"

namespace media {

struct H264NALU {
  enum Type {
    kUnspecified = 0,
    kNonIDRSlice = 1,
    kIDRSlice = 5,
    kSEIMessage = 6,
    kSPS = 7,
    kPPS = 8,
    kAUD = 9,
    kEOSeq = 10,
    kEOStream = 11,
    kFiller = 12,
    kSPSExt = 13,
  };

  // The header byte, just after the start code.
  const uint8_t* data = nullptr;
  // Bytes from the header byte to the end of the unit.
  int64_t size = 0;
  int nal_ref_idc = 0;
  int nal_unit_type = 0;
};

// A sequence parameter set. Scaling lists are kept in coded (zig-zag) order.
struct H264SPS {
  int profile_idc = 0;
  bool constraint_set0_flag = false;
  bool constraint_set1_flag = false;
  bool constraint_set2_flag = false;
  bool constraint_set3_flag = false;
  bool constraint_set4_flag = false;
  bool constraint_set5_flag = false;
  int level_idc = 0;
  int seq_parameter_set_id = 0;
  int chroma_format_idc = 0;
  bool separate_colour_plane_flag = false;
  int bit_depth_luma_minus8 = 0;
  int bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  int scaling_list4x4[6][16] = {};
  int scaling_list8x8[6][64] = {};
  int log2_max_frame_num_minus4 = 0;
  int pic_order_cnt_type = 0;
  int log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool delta_pic_order_always_zero_flag = false;
  int offset_for_non_ref_pic = 0;
  int offset_for_top_to_bottom_field = 0;
  int num_ref_frames_in_pic_order_cnt_cycle = 0;
  int expected_delta_per_pic_order_cnt_cycle = 0;
  int offset_for_ref_frame[255] = {};
  int max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  int pic_width_in_mbs_minus1 = 0;
  int pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = false;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;
  bool frame_cropping_flag = false;
  int frame_crop_left_offset = 0;
  int frame_crop_right_offset = 0;
  int frame_crop_top_offset = 0;
  int frame_crop_bottom_offset = 0;
  bool vui_parameters_present_flag = false;
  int sar_width = 0;
  int sar_height = 0;
  bool bitstream_restriction_flag = false;
  int max_num_reorder_frames = 0;
  int max_dec_frame_buffering = 0;
  int chroma_array_type = 0;
};

struct H264PPS {
  int pic_parameter_set_id = 0;
  int seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  int num_slice_groups_minus1 = 0;
  int num_ref_idx_l0_default_active_minus1 = 0;
  int num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  int weighted_bipred_idc = 0;
  int pic_init_qp_minus26 = 0;
  int pic_init_qs_minus26 = 0;
  int chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  int scaling_list4x4[6][16] = {};
  int scaling_list8x8[6][64] = {};
  int second_chroma_qp_index_offset = 0;
};

struct H264ModificationOfPicNum {
  int modification_of_pic_nums_idc = 0;
  // abs_diff_pic_num_minus1 (idc 0 or 1) or long_term_pic_num (idc 2).
  int value = 0;
};

struct H264WeightingFactors {
  bool luma_weight_flag = false;
  bool chroma_weight_flag = false;
  int luma_weight[32] = {};
  int luma_offset[32] = {};
  int chroma_weight[32][2] = {};
  int chroma_offset[32][2] = {};
};

struct H264DecRefPicMarking {
  int memory_management_control_operation = 0;
  int difference_of_pic_nums_minus1 = 0;
  int long_term_pic_num = 0;
  int long_term_frame_idx = 0;
  int max_long_term_frame_idx_plus1 = 0;
};

struct H264SliceHeader {
  enum { kRefListSize = 32, kRefListModSize = kRefListSize };
  enum Type { kPSlice = 0, kBSlice = 1, kISlice = 2, kSPSlice = 3, kSISlice = 4 };

  bool IsPSlice() const { return slice_type % 5 == kPSlice; }
  bool IsBSlice() const { return slice_type % 5 == kBSlice; }
  bool IsISlice() const { return slice_type % 5 == kISlice; }
  bool IsSPSlice() const { return slice_type % 5 == kSPSlice; }
  bool IsSISlice() const { return slice_type % 5 == kSISlice; }

  bool idr_pic_flag = false;
  int nal_ref_idc = 0;
  const uint8_t* nalu_data = nullptr;
  int64_t nalu_size = 0;
  // From the header byte to the end of the slice header, emulation
  // prevention bytes excluded.
  int64_t header_bit_size = 0;
  int first_mb_in_slice = 0;
  int slice_type = 0;
  int pic_parameter_set_id = 0;
  int colour_plane_id = 0;
  int frame_num = 0;
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  int idr_pic_id = 0;
  int pic_order_cnt_lsb = 0;
  int delta_pic_order_cnt_bottom = 0;
  int delta_pic_order_cnt0 = 0;
  int delta_pic_order_cnt1 = 0;
  int redundant_pic_cnt = 0;
  bool direct_spatial_mv_pred_flag = false;
  bool num_ref_idx_active_override_flag = false;
  int num_ref_idx_l0_active_minus1 = 0;
  int num_ref_idx_l1_active_minus1 = 0;
  bool ref_pic_list_modification_flag_l0 = false;
  bool ref_pic_list_modification_flag_l1 = false;
  H264ModificationOfPicNum ref_list_l0_modifications[kRefListModSize];
  H264ModificationOfPicNum ref_list_l1_modifications[kRefListModSize];
  int luma_log2_weight_denom = 0;
  int chroma_log2_weight_denom = 0;
  H264WeightingFactors pred_weight_table_l0;
  H264WeightingFactors pred_weight_table_l1;
  bool no_output_of_prior_pics_flag = false;
  bool long_term_reference_flag = false;
  bool adaptive_ref_pic_marking_mode_flag = false;
  H264DecRefPicMarking ref_pic_marking[kRefListSize];
  int cabac_init_idc = 0;
  int slice_qp_delta = 0;
  bool sp_for_switch_flag = false;
  int slice_qs_delta = 0;
  int disable_deblocking_filter_idc = 0;
  int slice_alpha_c0_offset_div2 = 0;
  int slice_beta_offset_div2 = 0;
  int64_t dec_ref_pic_marking_bit_size = 0;
  int64_t pic_order_cnt_bit_size = 0;
};

struct H264SEIMessage {
  enum Type { kSEIRecoveryPoint = 6 };
  int type = 0;
  int payload_size = 0;
  struct {
    int recovery_frame_cnt = 0;
    bool exact_match_flag = false;
    bool broken_link_flag = false;
    int changing_slice_group_idc = 0;
  } recovery_point;
};

class H264Parser {
 public:
  enum Result { kOk = 0, kInvalidStream = 1, kUnsupportedStream = 2, kEOStream = 3 };

  // Finds the first 00 00 01 (with a leading 00 counted as a 4-byte start
  // code). When there is none, *offset is where the scan stopped.
  static bool FindStartCode(const uint8_t* data, int64_t data_size, int64_t* offset,
                            int64_t* start_code_size);
  // As FindStartCode, skipping start codes whose bytes or following header
  // byte touch a protected range.
  static bool FindStartCodeInClearRanges(const uint8_t* data, int64_t data_size,
                                         const Ranges<const uint8_t*>& encrypted_ranges,
                                         int64_t* offset, int64_t* start_code_size);

  H264Parser();
  ~H264Parser();
  H264Parser(const H264Parser&) = delete;
  H264Parser& operator=(const H264Parser&) = delete;

  void Reset();
  void SetStream(const uint8_t* stream, int64_t stream_size);
  // `subsamples` list the clear and protected runs from the stream's start.
  void SetEncryptedStream(const uint8_t* stream, int64_t stream_size,
                          const std::vector<SubsampleEntry>& subsamples);

  // The next unit; the bit reader then stands after its header byte.
  Result AdvanceToNextNALU(H264NALU* nalu);

  // Parse the unit AdvanceToNextNALU returned last. A parsed set is stored
  // (replacing one with the same id) and its id given; -1 on failure.
  Result ParseSPS(int* sps_id);
  Result ParsePPS(int* pps_id);
  Result ParseSliceHeader(const H264NALU& nalu, H264SliceHeader* shdr);
  // One message of an SEI unit.
  Result ParseSEI(H264SEIMessage* sei_msg);

  // The stored set, or null.
  const H264SPS* GetSPS(int sps_id) const;
  const H264PPS* GetPPS(int pps_id) const;

  // Exp-Golomb codes of the current unit.
  Result ReadUE(int* val);
  Result ReadSE(int* val);

 private:
  Result ReadBitsChecked(int num_bits, int* out);
  Result ReadBool(bool* out);
  Result ParseScalingList(int size, int* scaling_list, bool* use_default);
  Result ParseSPSScalingLists(H264SPS* sps);
  Result ParsePPSScalingLists(const H264SPS& sps, H264PPS* pps);
  Result ParseAndIgnoreHRDParameters(bool* hrd_parameters_present);
  Result ParseVUIParameters(H264SPS* sps);
  Result ParseRefPicListModification(int num_ref_idx_active_minus1,
                                     H264ModificationOfPicNum* ref_list_mods);
  Result ParseRefPicListModifications(H264SliceHeader* shdr);
  Result ParseWeightingFactors(int num_ref_idx_active_minus1, int chroma_array_type,
                               int luma_log2_weight_denom, int chroma_log2_weight_denom,
                               H264WeightingFactors* w_facts);
  Result ParsePredWeightTable(const H264SPS& sps, H264SliceHeader* shdr);
  Result ParseDecRefPicMarking(H264SliceHeader* shdr);

  std::map<int, std::unique_ptr<H264SPS>> active_SPSes_;
  std::map<int, std::unique_ptr<H264PPS>> active_PPSes_;

  const uint8_t* stream_ = nullptr;
  int64_t bytes_left_ = 0;
  H264BitReader br_;
  Ranges<const uint8_t*> encrypted_ranges_;
};

// Shared with the H.265 parser: the protected runs of `subsamples`, cut at
// the stream end.
void BuildEncryptedRanges(const uint8_t* stream, int64_t stream_size,
                          const std::vector<SubsampleEntry>& subsamples,
                          Ranges<const uint8_t*>* ranges);

// Locates the next unit of the stream at *stream / *bytes_left (the shared
// step of both parsers). On kOk, *nalu_data/*nalu_size describe the unit
// without its start code and the stream has moved past it.
H264Parser::Result LocateNextNALU(const uint8_t** stream, int64_t* bytes_left,
                                  const Ranges<const uint8_t*>& encrypted_ranges,
                                  const uint8_t** nalu_data, int64_t* nalu_size);

}  // namespace media

#endif  // MEDIA_FILTERS_H264_PARSER_H_
