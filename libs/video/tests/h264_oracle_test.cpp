// Streams made by x264 at test time, checked against ffmpeg: every header
// element that trace_headers prints, and the output order, POC and count of
// the pictures that ffprobe reports. Also the refusals of streams outside the
// decoder's subset, and the reference streams' picture counts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "h264_test_util.hpp"
#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/video/h264/access_unit.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace h264_oracle_test {

using namespace ostrel;
using namespace ostrel::video::h264;
namespace fs = std::filesystem;

namespace {

// One syntax element as name and value. The defaulted equality compares both, so comparing two
// element vectors also reveals an element that is missing, extra or out of order.
struct Element {
    std::string name;
    std::int64_t value;
    friend bool operator==(const Element&, const Element&) = default;
};

// gtest finds this operator through the argument's namespace and uses it in failure messages, so a
// mismatch reads "frame_num = 3" instead of a dump of raw bytes.
std::ostream& operator<<(std::ostream& os, const Element& e) { return os << e.name << " = " << e.value; }

// The common form both sides are brought to: parse_trace fills it from ffmpeg's text, our_trace
// and our_trace_annex_b from our parsers. Units are paired by index, so both sides must list them
// in stream order.
struct Unit {
    std::string title;  // "Sequence Parameter Set", "Picture Parameter Set", "Slice Header"
    // Kept in bitstream order. Vector equality depends on order, so the dump functions must add
    // elements in the order in which the syntax writes them.
    std::vector<Element> elements;
    // Counted from the first bit of the NAL header byte. Our side fills it in for slice headers
    // and leaves 0 for parameter sets, which is why the tests compare it for slice headers alone.
    std::uint64_t end_bit = 0;  // one past the last element compared
};

// Names that the dump functions never emit, so they have to be dropped from ffmpeg's side too.
// Prefix tests catch numbered and indexed names such as constraint_set0_flag or delta_scale[3]. An
// element that gets a dump line must leave this list, and the other way round, or the vectors
// differ.
bool skipped(const std::string& name) {
    return name == "forbidden_zero_bit" || name.starts_with("constraint_set") || name == "reserved_zero_2bits" ||
           name.starts_with("rbsp_") || name == "cabac_alignment_one_bit" || name.starts_with("delta_scale");
}

// The SPS, PPS and slice header units of `ffmpeg -bsf:v trace_headers`.
// Without `extradata`, units printed before the first packet are left out (a
// raw stream's parameter sets are printed twice).
std::string trace_command(const fs::path& file) {
    // The stream is copied, not decoded, and the null muxer discards the result. The trace is log
    // output on stderr, so 2>&1 is what makes it reach the caller. The path stands in single
    // quotes and must not contain one.
    return fmt::format("ffmpeg -nostdin -nostats -hide_banner -i '{}' -c:v copy -an -bsf:v trace_headers -f null - 2>&1",
                       file.string());
}

std::vector<Unit> parse_trace(const std::string& text, bool extradata);

// The default of true suits MP4 files: their parameter sets are traced before the first packet,
// and our_trace likewise starts with those of the avcC.
std::vector<Unit> ffmpeg_trace(const fs::path& file, bool extradata = true) {
    return parse_trace(h264test::run(trace_command(file)), extradata);
}

// Works line by line with two states: in_packets says whether output counts yet, in_unit whether
// the latest title was one of the three wanted kinds. A title line opens a unit, and the element
// lines after it are appended to the last unit.
std::vector<Unit> parse_trace(const std::string& text, bool extradata) {
    std::vector<Unit> units;
    std::istringstream in(text);
    std::string line;
    bool in_unit = false;
    // With extradata wanted, parsing starts as if a packet had already been seen, so nothing is
    // dropped.
    bool in_packets = extradata;
    while (std::getline(in, line)) {
        // Trace lines carry a "[trace_headers ...] " prefix, which is cut off here. Other ffmpeg
        // messages lack it and are ignored.
        const auto at = line.find("] ");
        if (line.rfind("[trace_headers", 0) != 0 || at == std::string::npos) continue;
        line = line.substr(at + 2);
        // The "Packet:" line itself starts with no digit and is no wanted title, so further down
        // it also closes the unit that was open.
        if (line.rfind("Packet:", 0) == 0) in_packets = true;
        if (!in_packets) continue;
        // "<bit position> <name> <bits> = <value>"
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            // For example "8 profile_idc 01100100 = 100" gives pos 8, bits of length 8 and value
            // 100.
            std::istringstream fields(line);
            std::uint64_t pos = 0;
            std::string name, bits, eq;
            std::int64_t value = 0;
            // Requiring "=" and a field of nothing but 0 and 1 keeps other lines that start with a
            // digit from being taken as elements. Such lines fall through to the title test below.
            if (fields >> pos >> name >> bits >> eq >> value && eq == "=" &&
                bits.find_first_not_of("01") == std::string::npos) {
                // Elements of other unit kinds, such as SEI, are dropped here. Skipped names leave
                // end_bit alone too, so the cabac_alignment_one_bit padding after a slice header
                // does not move its end.
                if (!in_unit || skipped(name)) continue;
                units.back().elements.push_back({name, value});
                // Overwritten by each kept element, so the last one decides: position 20 with bits
                // "00101" gives 25.
                units.back().end_bit = pos + bits.size();
                continue;
            }
        }
        // A line that is not an element ends the current unit unless it is a wanted title. Without
        // this, the elements of an SEI that follows a PPS would be added to the PPS.
        in_unit = line == "Sequence Parameter Set" || line == "Picture Parameter Set" || line == "Slice Header";
        if (in_unit) units.push_back({line, {}, 0});
    }
    return units;
}

// Collects elements in call order. Widening to 64 bits lets flags, signed offsets and 32-bit
// unsigned fields share one value type with the parsed trace.
struct Dump {
    std::vector<Element> e;
    void add(std::string name, std::int64_t v) { e.push_back({std::move(name), v}); }
};

// The header byte holds one zero bit, two bits of nal_ref_idc and five of nal_unit_type. 0x67
// gives (0x67 >> 5) & 3 = 3 and 0x67 & 31 = 7, an SPS.
void dump_nal_header(Dump& d, std::uint8_t header) {
    d.add("nal_ref_idc", (header >> 5) & 3);
    d.add("nal_unit_type", header & 31);
}

// The parser stores the count and the three delay lengths as real values, while the bitstream
// holds them minus one, so the subtraction restores the coded number. With cpb_cnt 1 the first
// element is 0 and the loop runs once. Fields whose names still end in minus1 are passed on
// unchanged.
void dump_hrd(Dump& d, const HrdParameters& h) {
    d.add("cpb_cnt_minus1", h.cpb_cnt - 1);
    d.add("bit_rate_scale", h.bit_rate_scale);
    d.add("cpb_size_scale", h.cpb_size_scale);
    for (std::size_t i = 0; i < h.cpb_cnt; ++i) {
        d.add(fmt::format("bit_rate_value_minus1[{}]", i), h.bit_rate_value_minus1[i]);
        d.add(fmt::format("cpb_size_value_minus1[{}]", i), h.cpb_size_value_minus1[i]);
        d.add(fmt::format("cbr_flag[{}]", i), h.cbr_flag[i]);
    }
    d.add("initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length - 1);
    d.add("cpb_removal_delay_length_minus1", h.cpb_removal_delay_length - 1);
    d.add("dpb_output_delay_length_minus1", h.dpb_output_delay_length - 1);
    d.add("time_offset_length", h.time_offset_length);
}

// Rebuilds the SPS element list from the parsed struct, repeating the syntax's order and its
// presence conditions. A wrong condition here shows as an extra or missing element and shifts the
// rest of the comparison.
std::vector<Element> dump_sps(std::uint8_t header, const Sps& s) {
    Dump d;
    dump_nal_header(d, header);
    d.add("profile_idc", s.profile_idc);
    d.add("level_idc", s.level_idc);
    d.add("seq_parameter_set_id", s.seq_parameter_set_id);
    const int p = s.profile_idc;
    // The profiles whose SPS carries chroma format, bit depths and scaling matrices. For another
    // profile, such as baseline with 66, these elements do not exist in the stream and the list
    // goes straight on to log2_max_frame_num_minus4.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
        p == 138 || p == 139 || p == 134 || p == 135) {
        d.add("chroma_format_idc", s.chroma_format_idc);
        if (s.chroma_format_idc == 3) d.add("separate_colour_plane_flag", s.separate_colour_plane_flag);
        d.add("bit_depth_luma_minus8", s.bit_depth_luma - 8);
        d.add("bit_depth_chroma_minus8", s.bit_depth_chroma - 8);
        d.add("qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag);
        d.add("seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
        // Six 4x4 lists plus two 8x8 lists, or six 8x8 lists in 4:4:4, hence 8 or 12 flags. The
        // list contents are not compared, since skipped() drops the delta_scale elements.
        if (s.seq_scaling_matrix_present_flag)
            for (int i = 0; i < (s.chroma_format_idc == 3 ? 12 : 8); ++i)
                d.add(fmt::format("seq_scaling_list_present_flag[{}]", i), s.seq_scaling_list_present_flag[i]);
    }
    d.add("log2_max_frame_num_minus4", s.log2_max_frame_num - 4);
    d.add("pic_order_cnt_type", s.pic_order_cnt_type);
    // POC type 0 codes the lsb length, type 1 the offsets below, and type 2 adds no element.
    if (s.pic_order_cnt_type == 0) d.add("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb - 4);
    if (s.pic_order_cnt_type == 1) {
        d.add("delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
        d.add("offset_for_non_ref_pic", s.offset_for_non_ref_pic);
        d.add("offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field);
        // The cycle length is not stored separately; the vector's size stands for it, so it must
        // equal the coded count.
        d.add("num_ref_frames_in_pic_order_cnt_cycle", std::int64_t(s.offset_for_ref_frame.size()));
        for (std::size_t i = 0; i < s.offset_for_ref_frame.size(); ++i)
            d.add(fmt::format("offset_for_ref_frame[{}]", i), s.offset_for_ref_frame[i]);
    }
    d.add("max_num_ref_frames", s.max_num_ref_frames);
    d.add("gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
    d.add("pic_width_in_mbs_minus1", s.pic_width_in_mbs - 1);
    d.add("pic_height_in_map_units_minus1", s.pic_height_in_map_units - 1);
    d.add("frame_mbs_only_flag", s.frame_mbs_only_flag);
    if (!s.frame_mbs_only_flag) d.add("mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
    d.add("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
    d.add("frame_cropping_flag", s.frame_cropping_flag);
    // Raw coded offsets, not samples. In 4:2:0 frame coding one unit is two luma samples, so a
    // 70x38 picture coded as 80x48 has a right and a bottom offset of 5 each.
    if (s.frame_cropping_flag) {
        d.add("frame_crop_left_offset", s.frame_crop_left_offset);
        d.add("frame_crop_right_offset", s.frame_crop_right_offset);
        d.add("frame_crop_top_offset", s.frame_crop_top_offset);
        d.add("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
    }
    // Several present flags in the SPS are not kept as fields but follow from whether an optional
    // holds a value.
    d.add("vui_parameters_present_flag", s.vui.has_value());
    if (s.vui) {
        const Vui& v = *s.vui;
        d.add("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
        if (v.aspect_ratio_info_present_flag) {
            d.add("aspect_ratio_idc", v.aspect_ratio_idc);
            // 255 is the code for an explicit aspect ratio. A ratio outside the standard table,
            // such as 5:7, needs it and is followed by its width and height; the other codes carry
            // no sizes.
            if (v.aspect_ratio_idc == 255) {
                d.add("sar_width", v.sar_width);
                d.add("sar_height", v.sar_height);
            }
        }
        // Presence and value are separate: an optional holding 0 yields a present flag of 1 and
        // then a value of 0, while an empty one yields the flag 0 alone.
        d.add("overscan_info_present_flag", v.overscan_appropriate_flag.has_value());
        if (v.overscan_appropriate_flag) d.add("overscan_appropriate_flag", *v.overscan_appropriate_flag);
        d.add("video_signal_type_present_flag", v.video_signal_type_present_flag);
        if (v.video_signal_type_present_flag) {
            d.add("video_format", v.video_format);
            d.add("video_full_range_flag", v.video_full_range_flag);
            d.add("colour_description_present_flag", v.colour_description_present_flag);
            if (v.colour_description_present_flag) {
                d.add("colour_primaries", v.colour_primaries);
                d.add("transfer_characteristics", v.transfer_characteristics);
                d.add("matrix_coefficients", v.matrix_coefficients);
            }
        }
        d.add("chroma_loc_info_present_flag", v.chroma_sample_loc_type.has_value());
        if (v.chroma_sample_loc_type) {
            d.add("chroma_sample_loc_type_top_field", (*v.chroma_sample_loc_type)[0]);
            d.add("chroma_sample_loc_type_bottom_field", (*v.chroma_sample_loc_type)[1]);
        }
        d.add("timing_info_present_flag", v.timing.has_value());
        if (v.timing) {
            d.add("num_units_in_tick", v.timing->num_units_in_tick);
            d.add("time_scale", v.timing->time_scale);
            d.add("fixed_frame_rate_flag", v.timing->fixed_frame_rate_flag);
        }
        d.add("nal_hrd_parameters_present_flag", v.nal_hrd.has_value());
        if (v.nal_hrd) dump_hrd(d, *v.nal_hrd);
        d.add("vcl_hrd_parameters_present_flag", v.vcl_hrd.has_value());
        if (v.vcl_hrd) dump_hrd(d, *v.vcl_hrd);
        // Coded once after both HRD blocks, and present if either of them is.
        if (v.nal_hrd || v.vcl_hrd) d.add("low_delay_hrd_flag", v.low_delay_hrd_flag);
        d.add("pic_struct_present_flag", v.pic_struct_present_flag);
        // The flag is itself optional, so a VUI in which it holds no value adds no element, not
        // even a 0.
        if (v.bitstream_restriction_flag) d.add("bitstream_restriction_flag", *v.bitstream_restriction_flag);
        if (v.bitstream_restriction) {
            const auto& b = *v.bitstream_restriction;
            d.add("motion_vectors_over_pic_boundaries_flag", b.motion_vectors_over_pic_boundaries_flag);
            d.add("max_bytes_per_pic_denom", b.max_bytes_per_pic_denom);
            d.add("max_bits_per_mb_denom", b.max_bits_per_mb_denom);
            d.add("log2_max_mv_length_horizontal", b.log2_max_mv_length_horizontal);
            d.add("log2_max_mv_length_vertical", b.log2_max_mv_length_vertical);
            d.add("max_num_reorder_frames", b.max_num_reorder_frames);
            d.add("max_dec_frame_buffering", b.max_dec_frame_buffering);
        }
    }
    return d.e;
}

// Works like dump_sps. The SPS is needed for its chroma format alone, which decides how many
// scaling list flags the PPS has.
std::vector<Element> dump_pps(std::uint8_t header, const Pps& p, const Sps& sps) {
    Dump d;
    dump_nal_header(d, header);
    d.add("pic_parameter_set_id", p.pic_parameter_set_id);
    d.add("seq_parameter_set_id", p.seq_parameter_set_id);
    d.add("entropy_coding_mode_flag", p.entropy_coding_mode_flag);
    d.add("bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag);
    d.add("num_slice_groups_minus1", p.num_slice_groups - 1);
    d.add("num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active - 1);
    d.add("num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active - 1);
    d.add("weighted_pred_flag", p.weighted_pred_flag);
    d.add("weighted_bipred_idc", p.weighted_bipred_idc);
    // The QPs are stored with the 26 already added; a stored 23 goes back to the coded -3.
    d.add("pic_init_qp_minus26", p.pic_init_qp - 26);
    d.add("pic_init_qs_minus26", p.pic_init_qs - 26);
    d.add("chroma_qp_index_offset", p.chroma_qp_index_offset);
    d.add("deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
    d.add("constrained_intra_pred_flag", p.constrained_intra_pred_flag);
    d.add("redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
    // The last elements of a PPS may be absent from the bitstream. Printing their inferred values
    // would add elements that the trace does not have.
    if (p.has_tail) {
        d.add("transform_8x8_mode_flag", p.transform_8x8_mode_flag);
        d.add("pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag);
        if (p.pic_scaling_matrix_present_flag) {
            // Without 8x8 transforms there are 6 flags, with them 6 + 2 = 8, and in 4:4:4 6 + 6 =
            // 12.
            const int n = 6 + (p.transform_8x8_mode_flag ? (sps.chroma_format_idc == 3 ? 6 : 2) : 0);
            for (int i = 0; i < n; ++i)
                d.add(fmt::format("pic_scaling_list_present_flag[{}]", i), p.pic_scaling_list_present_flag[i]);
        }
        d.add("second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
    }
    return d.e;
}

// Follows the slice header syntax, whose conditions depend on the SPS and PPS in force. Both are
// reached through the header's own pointers, which must be set, so the values used are those the
// parser worked with.
std::vector<Element> dump_slice(std::uint8_t header, const SliceHeader& h) {
    Dump d;
    dump_nal_header(d, header);
    const Sps& sps = *h.sps;
    const Pps& pps = *h.pps;
    d.add("first_mb_in_slice", h.first_mb_in_slice);
    d.add("slice_type", h.slice_type);
    d.add("pic_parameter_set_id", h.pic_parameter_set_id);
    d.add("frame_num", h.frame_num);
    if (h.idr()) d.add("idr_pic_id", h.idr_pic_id);
    if (sps.pic_order_cnt_type == 0) {
        d.add("pic_order_cnt_lsb", h.pic_order_cnt_lsb);
        if (pps.bottom_field_pic_order_in_frame_present_flag) d.add("delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
    }
    // Type 1 codes its deltas only when the SPS has not declared them to be always zero. The
    // second one also needs the PPS flag.
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        d.add("delta_pic_order_cnt[0]", h.delta_pic_order_cnt[0]);
        if (pps.bottom_field_pic_order_in_frame_present_flag) d.add("delta_pic_order_cnt[1]", h.delta_pic_order_cnt[1]);
    }
    if (pps.redundant_pic_cnt_present_flag) d.add("redundant_pic_cnt", h.redundant_pic_cnt);
    const int kind = h.slice_kind;
    if (kind == kSliceB) d.add("direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag);
    if (kind == kSliceP || kind == kSliceSP || kind == kSliceB) {
        d.add("num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag);
        // The active counts are in the bitstream only with the override flag. Without it the PPS
        // defaults apply and no count may be printed.
        if (h.num_ref_idx_active_override_flag) {
            d.add("num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active - 1);
            if (kind == kSliceB) d.add("num_ref_idx_l1_active_minus1", h.num_ref_idx_l1_active - 1);
        }
    }
    for (int l = 0; l < (kind == kSliceB ? 2 : (kind == kSliceI || kind == kSliceSI) ? 0 : 1); ++l) {
        d.add(fmt::format("ref_pic_list_modification_flag_l{}", l), h.ref_pic_list_modification_flag[l]);
        if (!h.ref_pic_list_modification_flag[l]) continue;
        for (const auto& m : l == 0 ? h.ref_pic_list_modification_l0 : h.ref_pic_list_modification_l1) {
            d.add("modification_of_pic_nums_idc", m.modification_of_pic_nums_idc);
            // Operation 2 names a long-term picture by its number; the others carry a difference
            // between picture numbers.
            d.add(m.modification_of_pic_nums_idc == 2 ? "long_term_pic_num" : "abs_diff_pic_num_minus1", m.value);
        }
        // The parsed list leaves out the closing operation 3, so it is added here. It is due even
        // when the list is empty, as long as the modification flag is set.
        d.add("modification_of_pic_nums_idc", 3);
    }
    if (h.pred_weight_table) {
        const auto& t = *h.pred_weight_table;
        d.add("luma_log2_weight_denom", t.luma_log2_weight_denom);
        d.add("chroma_log2_weight_denom", t.chroma_log2_weight_denom);
        // The length of each weights vector sets how many entries are printed, so a slice without
        // list 1 needs an empty second vector.
        for (int l = 0; l < 2; ++l)
            for (std::size_t i = 0; i < t.weights[l].size(); ++i) {
                const auto& w = t.weights[l][i];
                d.add(fmt::format("luma_weight_l{}_flag[{}]", l, i), w.luma_weight_flag);
                if (w.luma_weight_flag) {
                    d.add(fmt::format("luma_weight_l{}[{}]", l, i), w.luma_weight);
                    d.add(fmt::format("luma_offset_l{}[{}]", l, i), w.luma_offset);
                }
                d.add(fmt::format("chroma_weight_l{}_flag[{}]", l, i), w.chroma_weight_flag);
                // One flag covers both chroma planes, so a set flag gives four elements: weight
                // and offset for Cb, then for Cr.
                if (w.chroma_weight_flag)
                    for (int c = 0; c < 2; ++c) {
                        d.add(fmt::format("chroma_weight_l{}[{}][{}]", l, i, c), w.chroma_weight[c]);
                        d.add(fmt::format("chroma_offset_l{}[{}][{}]", l, i, c), w.chroma_offset[c]);
                    }
            }
    }
    // Reference marking is coded for reference pictures only. IDR slices have two flags in place
    // of the list of operations.
    if (h.nal_ref_idc != 0) {
        if (h.idr()) {
            d.add("no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag);
            d.add("long_term_reference_flag", h.long_term_reference_flag);
        } else {
            d.add("adaptive_ref_pic_marking_mode_flag", h.adaptive_ref_pic_marking_mode_flag);
            if (h.adaptive_ref_pic_marking_mode_flag) {
                for (const auto& m : h.mmcos) {
                    // Each operation has its own operands. Operation 3 has two, the picture
                    // difference and then the frame index, and the order of these tests keeps that
                    // order. Operation 5 has none, so just its number is printed.
                    const auto op = m.memory_management_control_operation;
                    d.add("memory_management_control_operation", op);
                    if (op == 1 || op == 3) d.add("difference_of_pic_nums_minus1", m.difference_of_pic_nums_minus1);
                    if (op == 2) d.add("long_term_pic_num", m.long_term_pic_num);
                    if (op == 3 || op == 6) d.add("long_term_frame_idx", m.long_term_frame_idx);
                    if (op == 4) d.add("max_long_term_frame_idx_plus1", m.max_long_term_frame_idx_plus1);
                }
                // The closing operation 0 is not in mmcos and is added by hand, like the 3 that
                // ends a list modification.
                d.add("memory_management_control_operation", 0);
            }
        }
    }
    if (pps.entropy_coding_mode_flag && kind != kSliceI && kind != kSliceSI) d.add("cabac_init_idc", h.cabac_init_idc);
    d.add("slice_qp_delta", h.slice_qp_delta);
    if (pps.deblocking_filter_control_present_flag) {
        d.add("disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
        // A value of 1 switches the filter off, and the two offsets are then not coded.
        if (h.disable_deblocking_filter_idc != 1) {
            d.add("slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2);
            d.add("slice_beta_offset_div2", h.slice_beta_offset_div2);
        }
    }
    return d.e;
}

// What a test needs of an MP4: the avcC record as bytes, and the samples in the order the track
// lists them, which is decode order.
struct Movie {
    std::vector<std::uint8_t> avcc;
    std::vector<std::vector<std::uint8_t>> samples;
};

// Takes the first video track whose first sample entry has an AVC configuration. If opening or
// parsing fails, or no such track exists, avcc stays empty, so callers should test it before
// indexing into it.
Movie read_movie(const fs::path& file) {
    Movie m;
    auto src = media::FileSource::open(file);
    if (!src) return m;
    auto movie = media::probe_movie_boxes(**src);
    if (!movie) return m;
    for (const auto& t : movie->tracks) {
        if (t.kind != media::HandlerKind::Video || t.sample_entries.empty()) continue;
        const auto* avc = std::get_if<media::AvcConfig>(&t.sample_entries[0].config);
        if (!avc) continue;
        // Serialising the parsed configuration gives our_trace and the decoder the same record to
        // start from.
        m.avcc = media::build_avcc(*avc);
        for (const auto& s : t.samples) {
            std::vector<std::uint8_t> b(s.size);
            // A sample that cannot be read is left out, which then appears as a differing unit or
            // picture count.
            if ((*src)->read_at(s.offset, b)) m.samples.push_back(std::move(b));
        }
        break;
    }
    return m;
}

// Our own units: the avcC's parameter sets, then every NAL unit of the samples.
std::vector<Unit> our_trace(const Movie& m, std::uint32_t prefix) {
    // The tables live for the whole call, because a slice may refer to parameter sets from the
    // avcC or from any earlier sample.
    std::vector<Unit> units;
    SpsTable spss{};
    PpsTable ppss{};
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this lambda: it
    // is recorded, the unit is missing from the result, and the loops below go on with the next
    // NAL unit.
    auto handle = [&](std::span<const std::uint8_t> nal) {
        if (nal.empty()) return;
        const std::uint8_t type = nal[0] & 31;
        // The header byte is cut off before parsing, so the parsers' bit positions start one byte
        // later than ffmpeg's.
        auto rbsp = media::remove_emulation_prevention(nal.subspan(1));
        if (type == 7) {
            auto s = parse_sps(rbsp);
            ASSERT_TRUE(s) << s.error().message();
            units.push_back({"Sequence Parameter Set", dump_sps(nal[0], *s), 0});
            // Stored at once so that following PPSs and slices can find it. A later set with the
            // same id replaces this one for the units after it.
            spss[s->seq_parameter_set_id] = std::make_shared<const Sps>(*s);
        } else if (type == 8) {
            auto p = parse_pps(rbsp, spss);
            ASSERT_TRUE(p) << p.error().message();
            // The SPS entry is dereferenced, so the SPS has to be in the table before a PPS that
            // names it.
            units.push_back({"Picture Parameter Set", dump_pps(nal[0], *p, *spss[p->seq_parameter_set_id]), 0});
            ppss[p->pic_parameter_set_id] = std::make_shared<const Pps>(*p);
        } else if (type == 1 || type == 5) {
            ParameterSetSlot slot;
            auto h = parse_slice_header(rbsp, (nal[0] >> 5) & 3, type, spss, ppss, slot);
            ASSERT_TRUE(h) << h.error().message();
            // The 8 puts back the header byte: slice data starting at bit 25 of the payload is bit
            // 33 in the trace.
            units.push_back({"Slice Header", dump_slice(nal[0], *h), h->slice_data_bit_offset + 8});
        }
    };
    // avcC: SPS and PPS entries.
    std::size_t pos = 6;
    // Pass 0 reads the SPS entries, whose count is the low five bits of byte 5; pass 1 reads the
    // PPS entries, whose count is a byte of its own after them. With one SPS of 24 bytes, pos goes
    // from 6 to 6 + 2 + 24 = 32, where the PPS count stands. SPSs must come first because parsing
    // a PPS looks them up.
    for (int pass = 0; pass < 2; ++pass) {
        std::uint32_t n = pass == 0 ? (m.avcc[5] & 31u) : m.avcc[pos++];
        for (std::uint32_t i = 0; i < n; ++i) {
            // A 16-bit big-endian length: bytes 0x00 0x18 give 24.
            const std::size_t len = (std::size_t(m.avcc[pos]) << 8) | m.avcc[pos + 1];
            handle(std::span<const std::uint8_t>(m.avcc).subspan(pos + 2, len));
            pos += 2 + len;
        }
    }
    for (const auto& s : m.samples) {
        // Samples hold NAL units behind length fields of `prefix` bytes, not start codes. A sample
        // that does not split is reported and passed over.
        auto nals = media::split_length_prefixed(s, prefix);
        if (!nals) {
            ADD_FAILURE() << "bad sample";
            continue;
        }
        for (auto nal : *nals) handle(nal);
    }
    return units;
}

// Our own units of an Annex B stream, in stream order.
std::vector<Unit> our_trace_annex_b(std::span<const std::uint8_t> data) {
    Movie none;
    // Builds the same units as our_trace, but the parameter sets come from the stream itself. As
    // the function returns a value, ASSERT macros cannot be used; errors are recorded with
    // ADD_FAILURE, and the loop stops with the units gathered so far.
    std::vector<Unit> units;
    SpsTable spss{};
    PpsTable ppss{};
    for (auto nal : media::split_annex_b(data)) {
        const std::uint8_t type = nal[0] & 31;
        auto rbsp = media::remove_emulation_prevention(nal.subspan(1));
        if (type == 7) {
            auto s = parse_sps(rbsp);
            if (!s) {
                ADD_FAILURE() << s.error().message();
                break;
            }
            units.push_back({"Sequence Parameter Set", dump_sps(nal[0], *s), 0});
            spss[s->seq_parameter_set_id] = std::make_shared<const Sps>(*s);
        } else if (type == 8) {
            auto p = parse_pps(rbsp, spss);
            if (!p) {
                ADD_FAILURE() << p.error().message();
                break;
            }
            units.push_back({"Picture Parameter Set", dump_pps(nal[0], *p, *spss[p->seq_parameter_set_id]), 0});
            ppss[p->pic_parameter_set_id] = std::make_shared<const Pps>(*p);
        } else if (type == 1 || type == 5) {
            ParameterSetSlot slot;
            auto h = parse_slice_header(rbsp, (nal[0] >> 5) & 3, type, spss, ppss, slot);
            if (!h) {
                ADD_FAILURE() << h.error().message();
                break;
            }
            // Shifted by the header byte, as in our_trace, to match the trace's bit count.
            units.push_back({"Slice Header", dump_slice(nal[0], *h), h->slice_data_bit_offset + 8});
        }
    }
    return units;
}

// One parameter of the oracle tests: how to make a stream and what to expect of it.
struct Generated {
    // Serves as file name and as test name suffix, so it must be unique and limited to letters,
    // digits and underscores.
    std::string name;
    std::string args;  // encoder arguments
    // Used three ways: the number of frames to encode, the exact number of output pictures and the
    // least number of slices.
    int frames;
    std::string size;
};

// x264 streams covering B-pyramids, open GOPs, many references, weighted
// prediction, cropping, HRD, scaling matrices and baseline (POC type 2).
const std::vector<Generated> kStreams = {
    {"pyramid_open_gop", "-x264-params bframes=3:b-pyramid=normal:ref=4:weightp=2:keyint=6:open-gop=1:scenecut=0", 16,
     "64x48"},
    {"many_refs_cavlc",
     "-x264-params cabac=0:bframes=2:b-pyramid=strict:ref=16:keyint=40:weightb=1:direct=temporal:scenecut=0", 20,
     "70x38"},
    {"hrd_cqm_sar",
     "-x264-params bframes=1:keyint=3:min-keyint=1:nal-hrd=vbr:vbv-bufsize=200:vbv-maxrate=200:sar=5\\:7:cqm=jvt:"
     "colorprim=bt709:transfer=bt709:colormatrix=bt709:range=pc",
     10, "48x32"},
    {"baseline", "-profile:v baseline -x264-params ref=3:keyint=5", 9, "32x32"},
};

// An existing file is reused, so the tests share one encode per stream, and two entries of the
// same name would get the same stream. Encoder failure is not reported here; SetUp looks for the
// file instead.
fs::path generate(const Generated& g) {
    const fs::path out = h264test::temp_dir() / (g.name + ".mp4");
    if (!fs::exists(out)) {
        h264test::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size={}:rate=25 -frames:v {} "
                                  "-pix_fmt yuv420p -c:v libx264 {} -y '{}' 2>&1",
                                  g.size, g.frames, g.args, out.string()));
    }
    return out;
}

class H264OracleTest : public ::testing::TestWithParam<Generated> {
protected:
    void SetUp() override {
        // Has to come before generate(), which runs ffmpeg.
        if (!h264test::have_tool("ffmpeg") || !h264test::have_tool("ffprobe")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/ffprobe missing");
        file_ = generate(GetParam());
        if (!fs::exists(file_)) OSTREL_SKIP_WITHOUT_ORACLE("x264 could not make " + std::string(GetParam().name));
    }
    fs::path file_;
};

// Pairs our units with ffmpeg's by index. The sizes are asserted first, so the index is valid on
// both sides.
TEST_P(H264OracleTest, HeadersEqualTraceHeaders) {
    const Movie m = read_movie(file_);
    // Bytes 4 and 5 of the record are read below and in our_trace, so an empty one must stop the
    // test here.
    ASSERT_FALSE(m.avcc.empty());
    const auto theirs = ffmpeg_trace(file_);
    // The low two bits of byte 4 are the NAL length size minus one: 0xFF gives 3 + 1 = 4 bytes.
    const auto ours = our_trace(m, (m.avcc[4] & 3u) + 1);
    ASSERT_EQ(ours.size(), theirs.size());
    std::size_t slices = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(fmt::format("unit {} ({})", i, theirs[i].title));
        ASSERT_EQ(ours[i].title, theirs[i].title);
        // Keeps the equality below from passing on two units that are both nearly empty, for
        // instance if the trace format no longer parsed.
        EXPECT_GT(theirs[i].elements.size(), 3u);
        EXPECT_EQ(ours[i].elements, theirs[i].elements);
        if (ours[i].title == "Slice Header") {
            ++slices;
            EXPECT_EQ(ours[i].end_bit, theirs[i].end_bit) << "slice_data_bit_offset";
        }
    }
    // A picture has at least one slice, so fewer slices than frames means that units went missing
    // on both sides.
    EXPECT_GE(slices, std::size_t(GetParam().frames));
}

// Decodes the samples in decode order, collects the pictures as they come out and compares them
// one by one with the frames ffprobe lists in output order.
TEST_P(H264OracleTest, OutputOrderPocAndCountEqualFfprobe) {
    const Movie m = read_movie(file_);
    auto dec = H264Decoder::from_avcc(m.avcc);
    ASSERT_TRUE(dec) << dec.error().message();
    std::vector<Picture> out;
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        // The sample index goes in as the tag and comes back on the picture, where it is checked
        // against ffprobe's decode-order number.
        auto r = dec->decode_sample(m.samples[i], i);
        ASSERT_TRUE(r) << r.error().message();
        for (auto& p : *r) out.push_back(std::move(p));
    }
    // Pictures still held back for reordering come out here. They follow those already returned,
    // so appending keeps output order.
    for (auto& p : dec->flush()) out.push_back(std::move(p));

    // ffprobe: per output frame its presentation time, size and decode-order number.
    const std::string csv = h264test::run(fmt::format(
        "ffprobe -v error -select_streams v:0 -show_entries frame=coded_picture_number,pts,width,height -of csv=p=0 '{}'",
        file_.string()));
    // Columns are time, width, height and decode-order number. That is the order in which ffprobe
    // prints them, not the order in the command.
    std::vector<std::array<std::int64_t, 4>> frames;
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        std::array<std::int64_t, 4> f{};
        // A line without four numbers is dropped, for example when the time is not known; the size
        // check below then fails.
        if (std::sscanf(line.c_str(), "%ld,%ld,%ld,%ld", &f[0], &f[1], &f[2], &f[3]) == 4) frames.push_back(f);
    }
    ASSERT_EQ(out.size(), frames.size());
    ASSERT_EQ(out.size(), std::size_t(GetParam().frames));
    // Becomes the smallest positive step between neighbouring times, taken as one frame's
    // duration: times 0, 512, 1024 give 512. With a single frame it stays 0.
    std::int64_t tick = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const std::int64_t d = frames[i][0] - frames[i - 1][0];
        if (d > 0 && (tick == 0 || d < tick)) tick = d;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(fmt::format("output picture {}", i));
        EXPECT_EQ(out[i].width, std::uint32_t(frames[i][1]));
        EXPECT_EQ(out[i].height, std::uint32_t(frames[i][2]));
        EXPECT_EQ(std::int64_t(out[i].tag), frames[i][3]) << "decode-order number";
        // An IDR picture restarts POC at 0, so it cannot be compared with the picture before it.
        // For the others the POC step is checked against the time step, multiplied out to avoid
        // division: with tick 512 and pictures two frames apart, 4 * 512 = 2 * 1024.
        if (out[i].idr) {
            EXPECT_EQ(out[i].poc, 0);
        } else if (i > 0) {
            // x264 counts POC in steps of 2 per displayed frame.
            EXPECT_EQ(std::int64_t(out[i].poc - out[i - 1].poc) * tick, 2 * (frames[i][0] - frames[i - 1][0]));
        }
        // The planes are expected without row padding, so the size is exactly width times height.
        EXPECT_EQ(out[i].luma.size(), std::size_t(out[i].width) * out[i].height);
        EXPECT_EQ(out[i].cb.size(), std::size_t(out[i].chroma_width) * out[i].chroma_height);
    }
}

// Appends the stream's name to the test name, as in
// H264X264/H264OracleTest.HeadersEqualTraceHeaders/baseline.
INSTANTIATE_TEST_SUITE_P(H264X264, H264OracleTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return info.param.name; });

// Streams outside the subset are refused by name at their first slice.
TEST(H264Refusal, OutOfScopeStreamsGiveTheirNamedErrors) {
    if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
    // name labels the failure and names the file, args picks the format to be refused, and message
    // must match the decoder's text exactly, so rewording an error means changing it here.
    struct Case {
        const char* name;
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"interlaced", "-pix_fmt yuv420p -x264-params interlaced=1", "unsupported: interlaced (field / MBAFF) coding"},
        {"yuv422", "-pix_fmt yuv422p", "unsupported: chroma_format_idc 2 (only 4:2:0 is implemented)"},
        {"yuv444", "-pix_fmt yuv444p", "unsupported: chroma_format_idc 3 (only 4:2:0 is implemented)"},
        {"tenbit", "-pix_fmt yuv420p10le", "unsupported: bit depth luma 10 chroma 10 (only 8-bit is implemented)"},
        {"mono", "-pix_fmt gray", "unsupported: chroma_format_idc 0 (only 4:2:0 is implemented)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A raw .264 stream carries its parameter sets in band, which is why the decoder below
        // needs no avcC.
        const fs::path f = h264test::temp_dir() / (std::string(c.name) + ".264");
        h264test::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=32x32:rate=25 -frames:v 2 {} "
                                  "-c:v libx264 -y '{}' 2>&1",
                                  c.args, f.string()));
        const auto data = h264test::read_bytes(f);
        // An encoder that cannot make a format counts as a failure, not a skip, and the remaining
        // cases still run.
        if (data.empty()) {
            ADD_FAILURE() << "could not make the stream";
            continue;
        }
        H264Decoder dec;
        // The whole file, two frames, goes in as one sample. Splitting is not needed because the
        // refusal is due at the first slice.
        auto r = dec.decode_sample(data, 0);
        // Must hold before error() is read in the next lines, hence ASSERT.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), H264Error::Kind::Unsupported);
        EXPECT_EQ(r.error().message(), c.message);
        // A refused stream must not leave a picture waiting for output.
        EXPECT_TRUE(dec.flush().empty());
    }
}

// The reference streams: their headers parse, and the decoder produces as many
// pictures of the listed size as the reference decode did.
TEST(H264ReferenceStreams, HeadersAndPictureCounts) {
    const fs::path dir = fs::path(OSTREL_SHARED_DIR) / "testdata/h264";
    // Serves as the list of streams, one row each: checksum, file name and "width,height,count".
    // The checksum is read to step over it and is not compared here.
    std::ifstream sums(dir / "MD5SUMS");
    if (!sums) GTEST_SKIP() << "no reference streams";
    std::string md5, name, dims;
    int checked = 0;
    while (sums >> md5 >> name >> dims) {
        SCOPED_TRACE(name);
        unsigned w = 0, h = 0, count = 0;
        // The three numbers must stand without spaces, since >> stops at one: "176,144,100" gives
        // w 176, h 144 and count 100.
        ASSERT_EQ(std::sscanf(dims.c_str(), "%u,%u,%u", &w, &h, &count), 3);
        const auto data = h264test::read_bytes(dir / name);
        ASSERT_FALSE(data.empty());
        H264Decoder dec;
        std::size_t pictures = 0, slices = 0;
        // Counts slice headers as the decoder reports them. The lambda refers to a local, so the
        // counter is declared outside the decode loop and lives as long as it is used.
        dec.set_header_observer([&](const SliceHeader&) { ++slices; });
        const auto units = split_access_units(data);
        for (std::size_t i = 0; i < units.size(); ++i) {
            auto r = dec.decode_sample(units[i], i);
            ASSERT_TRUE(r) << "access unit " << i << ": " << r.error().message();
            for (const auto& p : *r) {
                EXPECT_EQ(p.width, w);
                EXPECT_EQ(p.height, h);
                ++pictures;
            }
        }
        // Pictures that come out at the end add to the count, but their size is not checked.
        pictures += dec.flush().size();
        EXPECT_EQ(pictures, count);
        EXPECT_GE(slices, count);
        ++checked;
    }
    // Guards against a list that is cut short or stops parsing early, which would otherwise pass
    // with fewer streams. Adding a stream means raising this number here and in the test below.
    EXPECT_EQ(checked, 18);
}

// The reference streams' headers, element by element, against trace_headers.
TEST(H264ReferenceStreams, HeadersEqualTraceHeaders) {
    if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
    const fs::path dir = fs::path(OSTREL_SHARED_DIR) / "testdata/h264";
    if (!fs::exists(dir / "MD5SUMS")) GTEST_SKIP() << "no reference streams";
    std::vector<fs::path> streams;
    // Directory order is unspecified, but the vector is not changed afterwards, so index k names
    // the same stream and trace file in both loops below.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".264" || entry.path().extension() == ".jsv") streams.push_back(entry.path());
    // One ffmpeg per stream, all at once.
    std::string cmd;
    for (std::size_t i = 0; i < streams.size(); ++i)
        cmd += fmt::format("({}) > '{}' & ", trace_command(streams[i]),
                           (h264test::temp_dir() / fmt::format("trace{}.txt", i)).string());
    // Each command ends in &, so without the final wait the shell could return while the trace
    // files are still being written.
    h264test::run(cmd + "wait");
    int checked = 0;
    for (std::size_t k = 0; k < streams.size(); ++k) {
        SCOPED_TRACE(streams[k].filename().string());
        const auto data = h264test::read_bytes(streams[k]);
        const auto ours = our_trace_annex_b(data);
        const auto text = h264test::read_bytes(h264test::temp_dir() / fmt::format("trace{}.txt", k));
        // false leaves out the parameter sets traced before the first packet; our_trace_annex_b
        // reports those of the stream once, where they occur.
        const auto theirs = parse_trace(std::string(text.begin(), text.end()), false);
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(fmt::format("unit {} ({})", i, theirs[i].title));
            ASSERT_EQ(ours[i].title, theirs[i].title);
            // ASSERT ends the test at the first differing unit, so the streams after it are not
            // compared in that run. The SCOPED_TRACE lines name the stream and unit.
            ASSERT_EQ(ours[i].elements, theirs[i].elements);
            if (ours[i].title == "Slice Header") {
                ASSERT_EQ(ours[i].end_bit, theirs[i].end_bit);
            }
        }
        ++checked;
    }
    EXPECT_EQ(checked, 18);
}

}  // namespace
}  // namespace h264_oracle_test
