/*
 * Checks an H.264 parser in two ways. The file-based test encodes clips with ffmpeg, turns each
 * into a list of units once through the parser and once from ffmpeg's header trace, then compares
 * the two lists unit by unit and field by field under shared names. The other tests write
 * parameter sets, slice headers and SEI bytes by hand to reach limits and error results. A parser
 * keeps the parameter sets it has accepted, so the order of calls matters: an SPS must be parsed
 * before a PPS that names it, and both before a slice.
 */
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/filters/h264_parser.h"
#include "media/formats/mp4/ffmpeg_test_util.h"

namespace media {
namespace {

using Fields = std::map<std::string, std::vector<int64_t>>;

// One parsed NAL unit in stream order. Units from the two sources are paired by index and then by
// kind, so both sides must use exactly the same kind strings.
struct Unit {
  std::string kind;  // "SPS", "PPS", "Slice", "SEI"
  Fields fields;
};

// Appends instead of overwriting, because a syntax element can occur several times in one unit.
// The values under one name stay in the order they were coded.
void Add(Fields* f, const std::string& name, int64_t value) { (*f)[name].push_back(value); }

// The keys are the names to look up in ffmpeg's trace, not necessarily the member names, as
// gaps_in_frame_num_allowed_flag shows. A key that the trace doesn't use is never compared and
// raises no failure, so a misspelt one silently drops its check.
Fields SpsFields(const H264SPS& s) {
  Fields f;
  Add(&f, "profile_idc", s.profile_idc);
  Add(&f, "constraint_set0_flag", s.constraint_set0_flag);
  Add(&f, "constraint_set1_flag", s.constraint_set1_flag);
  Add(&f, "constraint_set2_flag", s.constraint_set2_flag);
  Add(&f, "constraint_set3_flag", s.constraint_set3_flag);
  Add(&f, "level_idc", s.level_idc);
  Add(&f, "seq_parameter_set_id", s.seq_parameter_set_id);
  Add(&f, "chroma_format_idc", s.chroma_format_idc);
  Add(&f, "bit_depth_luma_minus8", s.bit_depth_luma_minus8);
  Add(&f, "bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
  Add(&f, "seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
  Add(&f, "log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
  Add(&f, "pic_order_cnt_type", s.pic_order_cnt_type);
  Add(&f, "log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  Add(&f, "max_num_ref_frames", s.max_num_ref_frames);
  Add(&f, "gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
  Add(&f, "pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
  Add(&f, "pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
  Add(&f, "frame_mbs_only_flag", s.frame_mbs_only_flag);
  Add(&f, "direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  Add(&f, "frame_cropping_flag", s.frame_cropping_flag);
  Add(&f, "frame_crop_left_offset", s.frame_crop_left_offset);
  Add(&f, "frame_crop_right_offset", s.frame_crop_right_offset);
  Add(&f, "frame_crop_top_offset", s.frame_crop_top_offset);
  Add(&f, "frame_crop_bottom_offset", s.frame_crop_bottom_offset);
  Add(&f, "vui_parameters_present_flag", s.vui_parameters_present_flag);
  Add(&f, "bitstream_restriction_flag", s.bitstream_restriction_flag);
  Add(&f, "max_num_reorder_frames", s.max_num_reorder_frames);
  Add(&f, "max_dec_frame_buffering", s.max_dec_frame_buffering);
  return f;
}

Fields PpsFields(const H264PPS& p) {
  Fields f;
  Add(&f, "pic_parameter_set_id", p.pic_parameter_set_id);
  Add(&f, "seq_parameter_set_id", p.seq_parameter_set_id);
  Add(&f, "entropy_coding_mode_flag", p.entropy_coding_mode_flag);
  Add(&f, "bottom_field_pic_order_in_frame_present_flag",
      p.bottom_field_pic_order_in_frame_present_flag);
  Add(&f, "num_slice_groups_minus1", p.num_slice_groups_minus1);
  Add(&f, "num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1);
  Add(&f, "num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1);
  Add(&f, "weighted_pred_flag", p.weighted_pred_flag);
  Add(&f, "weighted_bipred_idc", p.weighted_bipred_idc);
  Add(&f, "pic_init_qp_minus26", p.pic_init_qp_minus26);
  Add(&f, "pic_init_qs_minus26", p.pic_init_qs_minus26);
  Add(&f, "chroma_qp_index_offset", p.chroma_qp_index_offset);
  Add(&f, "deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
  Add(&f, "constrained_intra_pred_flag", p.constrained_intra_pred_flag);
  Add(&f, "redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
  Add(&f, "transform_8x8_mode_flag", p.transform_8x8_mode_flag);
  Add(&f, "pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag);
  Add(&f, "second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
  return f;
}

Fields SliceFields(const H264SliceHeader& h) {
  Fields f;
  Add(&f, "first_mb_in_slice", h.first_mb_in_slice);
  Add(&f, "slice_type", h.slice_type);
  Add(&f, "pic_parameter_set_id", h.pic_parameter_set_id);
  Add(&f, "frame_num", h.frame_num);
  Add(&f, "idr_pic_id", h.idr_pic_id);
  Add(&f, "pic_order_cnt_lsb", h.pic_order_cnt_lsb);
  Add(&f, "delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
  Add(&f, "direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag);
  Add(&f, "num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag);
  Add(&f, "num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1);
  Add(&f, "num_ref_idx_l1_active_minus1", h.num_ref_idx_l1_active_minus1);
  Add(&f, "ref_pic_list_modification_flag_l0", h.ref_pic_list_modification_flag_l0);
  Add(&f, "ref_pic_list_modification_flag_l1", h.ref_pic_list_modification_flag_l1);
  // The modifications of list 0 then list 1, as the stream codes them.
  for (const auto* list : {h.ref_list_l0_modifications, h.ref_list_l1_modifications}) {
    // Entries are copied up to and including the terminating idc 3, which carries no value. The
    // idc decides which name the value goes under: entries (0, 4), (2, 1), (3) give idcs 0, 2, 3,
    // one abs_diff_pic_num_minus1 of 4 and one long_term_pic_num of 1.
    for (int i = 0; i < H264SliceHeader::kRefListModSize; ++i) {
      const int idc = list[i].modification_of_pic_nums_idc;
      if (i > 0 && idc == 0 && list[i].value == 0 && list[i - 1].modification_of_pic_nums_idc == 3) break;
      Add(&f, "modification_of_pic_nums_idc", idc);
      if (idc == 0 || idc == 1) Add(&f, "abs_diff_pic_num_minus1", list[i].value);
      if (idc == 2) Add(&f, "long_term_pic_num", list[i].value);
      if (idc == 3) break;
    }
  }
  Add(&f, "luma_log2_weight_denom", h.luma_log2_weight_denom);
  Add(&f, "chroma_log2_weight_denom", h.chroma_log2_weight_denom);
  Add(&f, "no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag);
  Add(&f, "long_term_reference_flag", h.long_term_reference_flag);
  Add(&f, "adaptive_ref_pic_marking_mode_flag", h.adaptive_ref_pic_marking_mode_flag);
  Add(&f, "cabac_init_idc", h.cabac_init_idc);
  Add(&f, "slice_qp_delta", h.slice_qp_delta);
  Add(&f, "disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
  Add(&f, "slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2);
  Add(&f, "slice_beta_offset_div2", h.slice_beta_offset_div2);
  return f;
}

// The units of an Annex B file as ffmpeg's trace_headers prints them.
std::vector<Unit> TraceUnits(const std::string& path) {
  // Stream copy passes the encoded units through the filter unchanged, so the trace describes the
  // same bytes that the parser reads. ffmpeg logs to stderr, hence the redirect before grep. The
  // path sits in single quotes and must not contain one itself.
  const std::string out = mp4::test::RunAndCapture(
      "ffmpeg -nostdin -v info -i '" + path +
      "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers");
  std::vector<Unit> units;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops the log prefix, which ends at the first "] ". What remains is either a unit title or a
    // field line.
    const size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    const std::string text = line.substr(close + 2);
    if (text == "Sequence Parameter Set") units.push_back({"SPS", {}});
    else if (text == "Picture Parameter Set") units.push_back({"PPS", {}});
    else if (text == "Slice Header") units.push_back({"Slice", {}});
    else if (text == "Supplemental Enhancement Information") units.push_back({"SEI", {}});
    // Field lines start with a bit position, so anything without a leading digit is skipped,
    // titles included. Fields seen before the first recognised title have no unit to go to and are
    // dropped. The cast is needed because isdigit is undefined for negative char values.
    if (units.empty() || text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) continue;
    std::istringstream fields(text);
    std::string position, name;
    fields >> position >> name;
    // The value follows the last "= " on the line, after the name and the raw bits. Searching from
    // the right keeps an earlier match from being taken for it.
    const size_t eq = text.rfind("= ");
    if (eq == std::string::npos) continue;
    Add(&units.back().fields, name, std::stoll(text.substr(eq + 2)));
  }
  return units;
}

std::vector<Unit> OurUnits(const std::vector<uint8_t>& stream) {
  H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
  std::vector<Unit> units;
  H264NALU nalu;
  H264Parser::Result result;
  // The loop stops at the first result other than kOk. The check after it tells a normal end of
  // stream from a parse error that would otherwise just shorten the list.
  while ((result = parser.AdvanceToNextNALU(&nalu)) == H264Parser::kOk) {
    switch (nalu.nal_unit_type) {
      case H264NALU::kSPS: {
        int id;
        EXPECT_EQ(parser.ParseSPS(&id), H264Parser::kOk);
        // Relies on a failed parse setting id to -1, which keeps the lookup from being
        // dereferenced for a set that was not stored.
        if (id >= 0) units.push_back({"SPS", SpsFields(*parser.GetSPS(id))});
        break;
      }
      case H264NALU::kPPS: {
        int id;
        EXPECT_EQ(parser.ParsePPS(&id), H264Parser::kOk);
        if (id >= 0) units.push_back({"PPS", PpsFields(*parser.GetPPS(id))});
        break;
      }
      case H264NALU::kNonIDRSlice:
      case H264NALU::kIDRSlice: {
        H264SliceHeader shdr;
        EXPECT_EQ(parser.ParseSliceHeader(nalu, &shdr), H264Parser::kOk);
        // Added even when parsing failed, since EXPECT_EQ doesn't stop the function. The unit
        // count then still lines up with the trace, and the later field comparison shows what
        // differs.
        units.push_back({"Slice", SliceFields(shdr)});
        EXPECT_GT(shdr.header_bit_size, 8);
        break;
      }
      case H264NALU::kSEIMessage: {
        H264SEIMessage sei;
        EXPECT_EQ(parser.ParseSEI(&sei), H264Parser::kOk);
        Fields f;
        // The trace lists the bytes of the payload type separately, while sei.type is their sum.
        // The two agree only for types below 255, where the last byte is the whole type.
        Add(&f, "last_payload_type_byte", sei.type);
        units.push_back({"SEI", f});
        break;
      }
      default:
        break;
    }
  }
  EXPECT_EQ(result, H264Parser::kEOStream);
  return units;
}

class H264ParameterSetsFiles : public mp4::test::FfmpegFilesFixture {};

TEST_F(H264ParameterSetsFiles, FieldsEqualFfmpegTraceHeaders) {
  struct Input {
    const char* name;
    const char* options;
  };
  // The profiles and options vary which syntax is present: B slices add list 1, weighted
  // prediction adds weight tables, and HRD data and scaling lists precede other fields in their
  // sets. Misreading the length of such a part shifts what follows, so it shows up as wrong values
  // in later fields. The 4:4:4 case matters because chroma_format_idc 3 allows more 8x8 scaling
  // lists.
  const Input inputs[] = {
      {"baseline.h264", "-an -pix_fmt yuv420p -c:v libx264 -profile:v baseline"},
      {"main.h264", "-an -pix_fmt yuv420p -c:v libx264 -profile:v main -bf 2 -weightp 2"},
      {"high.h264", "-an -pix_fmt yuv420p -c:v libx264 -profile:v high -bf 3 -refs 3"},
      {"high_hrd_cqm.h264",
       "-an -pix_fmt yuv420p -c:v libx264 -profile:v high -b:v 300k -maxrate 300k -bufsize 600k "
       "-x264-params nal-hrd=vbr:cqm=jvt"},
      {"high444.h264", "-an -pix_fmt yuv444p -c:v libx264 -profile:v high444 -x264-params cqm=jvt"},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string path = Make(input.name, input.options);
    const std::vector<Unit> ours = OurUnits(mp4::test::ReadFile(path));
    std::vector<Unit> theirs = TraceUnits(path);
    // ffmpeg first prints the parameter sets of the stream's extradata again.
    int leading_sets = 0;
    // Counts the run of parameter sets before the first SEI or slice. If the trace starts SPS,
    // PPS, SPS, PPS and the parser found SPS, PPS, the difference is 2 and the first two traced
    // units are removed. This counts on the trace having at least as many leading sets as the
    // parser.
    for (const Unit& u : theirs) {
      if (u.kind != "SPS" && u.kind != "PPS") break;
      ++leading_sets;
    }
    int our_leading_sets = 0;
    for (const Unit& u : ours) {
      if (u.kind != "SPS" && u.kind != "PPS") break;
      ++our_leading_sets;
    }
    theirs.erase(theirs.begin(), theirs.begin() + (leading_sets - our_leading_sets));
    // Must be fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(ours.size(), theirs.size());
    int compared = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].kind, theirs[i].kind) << i;
      // Driven by the trace, so only fields that are really coded get checked, and traced names
      // without a counterpart are passed over. Surplus values on our side are cut off before
      // comparing, but if the trace has more values than we do, the check fails.
      for (const auto& [name, values] : theirs[i].fields) {
        auto it = ours[i].fields.find(name);
        if (it == ours[i].fields.end()) continue;
        // Fields the stream leaves out are 0 in our records and absent in the trace.
        EXPECT_EQ(std::vector<int64_t>(it->second.begin(),
                                       it->second.begin() + std::min(it->second.size(), values.size())),
                  values)
            << ours[i].kind << " " << i << " " << name;
        ++compared;
      }
    }
    // Guards against an empty success: if the names stopped matching, every field would be skipped
    // and no comparison could fail.
    EXPECT_GT(compared, 50);
  }
}

// Builds an RBSP bit by bit, with Exp-Golomb codes.
class Bits {
 public:
  // Writes the low n bits of v, most significant first. Returning the object lets calls be chained
  // in the order of the syntax.
  Bits& U(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  // Writes v + 1 in binary, preceded by one zero fewer than it has bits. For v = 4, x is 5 (101)
  // and n is 2, giving 00101. The sum is taken in 64 bits so that the largest uint32_t doesn't
  // wrap to 0.
  Bits& UE(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    U(n, 0);
    for (int i = n; i >= 0; --i) bits_.push_back((x >> i) & 1);
    return *this;
  }
  // Maps signed values to unsigned codes alternately: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  Bits& SE(int v) { return UE(v > 0 ? 2 * v - 1 : -2 * v); }
  // Start code, NAL header, the bits, a stop bit and zero padding.
  std::vector<uint8_t> Nalu(int type) const {
    // Works on a copy, so the stop bit and padding never enter bits_ and the same object can be
    // extended or serialised again.
    std::vector<int> b = bits_;
    b.push_back(1);
    while (b.size() % 8) b.push_back(0);
    // 0x60 sets nal_ref_idc to 3 and leaves the low five bits for the type; type 7 gives 0x67.
    std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type)};
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t byte = 0;
      for (int j = 0; j < 8; ++j) byte = static_cast<uint8_t>((byte << 1) | b[i + j]);
      // Emulation prevention.
      if (out.size() >= 6 && out[out.size() - 1] == 0 && out[out.size() - 2] == 0 && byte <= 3) {
        out.push_back(3);
      }
      out.push_back(byte);
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

// Profile 66 has no chroma_format_idc or scaling fields, so the id is followed directly by the
// frame number bits. The size codes 9 and 7 mean 10 by 8 macroblocks, or 160 by 128 luma samples.
Bits BaselineSps(uint32_t id) {
  Bits b;
  b.U(8, 66).U(8, 0).U(8, 30).UE(id);
  b.UE(0).UE(0).UE(0);                  // frame num bits, poc type 0, poc lsb bits
  b.UE(1).U(1, 0).UE(9).UE(7).U(1, 1);  // refs, gaps, size, frame_mbs_only
  b.U(1, 1).U(1, 0).U(1, 0);            // direct 8x8, no cropping, no VUI
  return b;
}

// Parses just the first unit, and treats anything that isn't an SPS as a PPS. Passing the same
// parser again keeps the sets accepted earlier, which the tests with dependent sets need.
H264Parser::Result ParseOne(H264Parser* parser, const std::vector<uint8_t>& nalu, int* id) {
  parser->SetStream(nalu.data(), static_cast<int64_t>(nalu.size()));
  H264NALU unit;
  EXPECT_EQ(parser->AdvanceToNextNALU(&unit), H264Parser::kOk);
  if (unit.nal_unit_type == H264NALU::kSPS) return parser->ParseSPS(id);
  return parser->ParsePPS(id);
}

TEST(H264ParameterSetsTest, ExpGolombCodes) {
  struct Case {
    std::vector<uint8_t> bytes;  // the unit's payload after its header byte
    bool is_signed;
    int want;
  };
  const Case cases[] = {
      {{0x80}, false, 0},  // 1
      {{0x40}, false, 1},  // 010
      {{0x60}, false, 2},  // 011
      {{0x20}, false, 3},  // 00100
      {{0x40}, true, 1},   // 010
      {{0x60}, true, -1},  // 011
  };
  for (const Case& c : cases) {
    // Once the parser has advanced to this unit, the next bits it reads are the case's code. The
    // extra 0x80 supplies the stop bit; without it the last 1 of the code itself would be in that
    // position.
    std::vector<uint8_t> nalu = {0, 0, 1, 0x06};
    nalu.insert(nalu.end(), c.bytes.begin(), c.bytes.end());
    nalu.push_back(0x80);
    H264Parser parser;
    parser.SetStream(nalu.data(), static_cast<int64_t>(nalu.size()));
    H264NALU unit;
    ASSERT_EQ(parser.AdvanceToNextNALU(&unit), H264Parser::kOk);
    // 99 is not an expected value in any case, so a read that reports success without writing its
    // output is caught.
    int value = 99;
    ASSERT_EQ(c.is_signed ? parser.ReadSE(&value) : parser.ReadUE(&value), H264Parser::kOk);
    EXPECT_EQ(value, c.want);
  }
}

TEST(H264ParameterSetsTest, SequenceParameterSetLimits) {
  H264Parser parser;
  int id;
  // SPS ids run from 0 to 31, so 32 is the first one out of range. The same parser must still
  // accept a valid set afterwards.
  EXPECT_EQ(ParseOne(&parser, BaselineSps(32).Nalu(7), &id), H264Parser::kInvalidStream);
  EXPECT_EQ(id, -1);

  ASSERT_EQ(ParseOne(&parser, BaselineSps(3).Nalu(7), &id), H264Parser::kOk);
  EXPECT_EQ(id, 3);
  const H264SPS* sps = parser.GetSPS(3);
  ASSERT_NE(sps, nullptr);
  // This profile doesn't code the field, so the parser has to infer 1 (4:2:0) instead of leaving
  // 0.
  EXPECT_EQ(sps->chroma_format_idc, 1) << "baseline";
  EXPECT_EQ(sps->scaling_list4x4[5][15], 16) << "flat lists";
  EXPECT_EQ(sps->scaling_list8x8[1][63], 16);
  EXPECT_FALSE(sps->vui_parameters_present_flag);

  Bits high;
  // Profile 100 does code chroma_format_idc, whose valid range is 0 to 3.
  high.U(8, 100).U(8, 0).U(8, 30).UE(0).UE(4);  // chroma_format_idc 4
  EXPECT_EQ(ParseOne(&parser, high.Nalu(7), &id), H264Parser::kInvalidStream);
}

TEST(H264ParameterSetsTest, PictureParameterSetNeedsItsSequenceSet) {
  H264Parser parser;
  int id;
  Bits pps;
  // Refers to SPS 5, which this parser hasn't seen yet. This step has to come before that SPS is
  // parsed below.
  pps.UE(0).UE(5).U(1, 0).U(1, 0).UE(0);
  EXPECT_EQ(ParseOne(&parser, pps.Nalu(8), &id), H264Parser::kInvalidStream);
  EXPECT_EQ(id, -1);

  ASSERT_EQ(ParseOne(&parser, BaselineSps(5).Nalu(7), &id), H264Parser::kOk);
  // Ids beyond the standard's 0-255 are refused, not kept.
  for (const uint32_t pps_id : {255u, 256u, 70000u}) {
    Bits with_id;
    with_id.UE(pps_id).UE(5).U(1, 0).U(1, 0).UE(0).UE(0).UE(0).U(1, 0).U(2, 0).SE(0).SE(0).SE(0);
    with_id.U(1, 0).U(1, 0).U(1, 0);
    const H264Parser::Result want = pps_id <= 255 ? H264Parser::kOk : H264Parser::kInvalidStream;
    EXPECT_EQ(ParseOne(&parser, with_id.Nalu(8), &id), want) << pps_id;
    // The lookup itself is also tried with ids beyond the range, and must return null for them.
    EXPECT_EQ(parser.GetPPS(static_cast<int>(pps_id)) != nullptr, pps_id <= 255) << pps_id;
  }
  Bits groups;
  groups.UE(0).UE(5).U(1, 0).U(1, 0).UE(1);  // num_slice_groups_minus1 1
  // Several slice groups are legal H.264, so the result is kUnsupportedStream and not
  // kInvalidStream.
  EXPECT_EQ(ParseOne(&parser, groups.Nalu(8), &id), H264Parser::kUnsupportedStream);
}

TEST(H264ParameterSetsTest, SliceLimits) {
  H264Parser parser;
  int id;
  // Interlaced-capable SPS: frame_mbs_only_flag 0.
  Bits sps;
  sps.U(8, 66).U(8, 0).U(8, 30).UE(0).UE(0).UE(0).UE(0).UE(1).U(1, 0).UE(9).UE(7);
  // With frame_mbs_only_flag 0, an extra mb_adaptive_frame_field_flag is coded before
  // direct_8x8_inference_flag, and slice headers gain field_pic_flag, which the slices below
  // depend on.
  sps.U(1, 0).U(1, 0).U(1, 1).U(1, 0).U(1, 0);
  ASSERT_EQ(ParseOne(&parser, sps.Nalu(7), &id), H264Parser::kOk);
  Bits pps;
  pps.UE(0).UE(0).U(1, 0).U(1, 0).UE(0).UE(0).UE(0).U(1, 0).U(2, 0).SE(0).SE(0).SE(0);
  pps.U(1, 0).U(1, 0).U(1, 0);
  ASSERT_EQ(ParseOne(&parser, pps.Nalu(8), &id), H264Parser::kOk);

  auto parse_slice = [&parser](const Bits& bits) {
    // Type 1 is a non-IDR slice, so the header has no idr_pic_id. The buffer is a named local so
    // that it outlives the parsing.
    const std::vector<uint8_t> nalu = bits.Nalu(1);
    parser.SetStream(nalu.data(), static_cast<int64_t>(nalu.size()));
    H264NALU unit;
    EXPECT_EQ(parser.AdvanceToNextNALU(&unit), H264Parser::kOk);
    H264SliceHeader shdr;
    return parser.ParseSliceHeader(unit, &shdr);
  };
  Bits field;  // P slice, frame_num, field_pic_flag 1
  // frame_num takes 4 bits because the SPS codes log2_max_frame_num_minus4 as 0.
  field.UE(0).UE(0).UE(0).U(4, 1).U(1, 1);
  EXPECT_EQ(parse_slice(field), H264Parser::kUnsupportedStream);

  Bits too_many_refs;  // frame P slice overriding l0 to 16 references
  // After field_pic_flag 0 come 4 bits of picture order count and the override flag. The count is
  // coded less one, so 16 asks for 17 references, while a frame slice may have at most 16.
  too_many_refs.UE(0).UE(0).UE(0).U(4, 1).U(1, 0).U(4, 0).U(1, 1).UE(16);
  EXPECT_EQ(parse_slice(too_many_refs), H264Parser::kInvalidStream);
}

TEST(H264ParameterSetsTest, SeiPayloadTypeBytesAddUp) {
  // Each 0xFF adds 255 and continues the type, and the first other byte ends it: 255 + 255 + 5 =
  // 515. Then come the size 1, one payload byte and the stop bit.
  const std::vector<uint8_t> nalu = {0, 0, 1, 0x06, 0xFF, 0xFF, 0x05, 0x01, 0x00, 0x80};
  H264Parser parser;
  parser.SetStream(nalu.data(), static_cast<int64_t>(nalu.size()));
  H264NALU unit;
  ASSERT_EQ(parser.AdvanceToNextNALU(&unit), H264Parser::kOk);
  H264SEIMessage sei;
  ASSERT_EQ(parser.ParseSEI(&sei), H264Parser::kOk);
  EXPECT_EQ(sei.type, 515);
  EXPECT_EQ(sei.payload_size, 1);
}

}  // namespace
}  // namespace media
