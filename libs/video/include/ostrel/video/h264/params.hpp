#pragma once
// Sequence and picture parameter sets (clauses 7.3.2.1, 7.3.2.2), their
// scaling lists (7.3.2.1.1.1) and video usability information (Annex E).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/error.hpp"

namespace ostrel::video::h264 {

// Twelve lists: 0..5 the 4x4 lists (Intra Y, Cb, Cr, Inter Y, Cb, Cr), 6..11
// the 8x8 lists (Intra Y, Inter Y, Intra Cb, Inter Cb, Intra Cr, Inter Cr).
// In scan order or raster order depending on where it is kept.
struct ScalingMatrix {
    std::array<std::array<std::uint8_t, 16>, 6> list4x4;
    std::array<std::array<std::uint8_t, 64>, 6> list8x8;

    static ScalingMatrix flat();
    friend bool operator==(const ScalingMatrix&, const ScalingMatrix&) = default;
};

struct HrdParameters {
    std::uint32_t cpb_cnt = 1;
    std::uint8_t bit_rate_scale = 0;
    std::uint8_t cpb_size_scale = 0;
    std::vector<std::uint32_t> bit_rate_value_minus1;
    std::vector<std::uint32_t> cpb_size_value_minus1;
    std::vector<bool> cbr_flag;
    std::uint8_t initial_cpb_removal_delay_length = 24;
    std::uint8_t cpb_removal_delay_length = 24;
    std::uint8_t dpb_output_delay_length = 24;
    std::uint8_t time_offset_length = 24;
};

struct BitstreamRestriction {
    bool motion_vectors_over_pic_boundaries_flag = false;
    std::uint32_t max_bytes_per_pic_denom = 0;
    std::uint32_t max_bits_per_mb_denom = 0;
    std::uint32_t log2_max_mv_length_horizontal = 0;
    std::uint32_t log2_max_mv_length_vertical = 0;
    std::uint32_t max_num_reorder_frames = 0;
    std::uint32_t max_dec_frame_buffering = 0;
};

struct VuiTiming {
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool fixed_frame_rate_flag = false;
};

struct Vui {
    bool aspect_ratio_info_present_flag = false;
    std::uint8_t aspect_ratio_idc = 0;
    std::uint16_t sar_width = 0;
    std::uint16_t sar_height = 0;
    std::optional<bool> overscan_appropriate_flag;
    bool video_signal_type_present_flag = false;
    std::uint8_t video_format = 5;
    bool video_full_range_flag = false;
    bool colour_description_present_flag = false;
    std::uint8_t colour_primaries = 2;
    std::uint8_t transfer_characteristics = 2;
    std::uint8_t matrix_coefficients = 2;
    std::optional<std::array<std::uint32_t, 2>> chroma_sample_loc_type;  // top field, bottom field
    std::optional<VuiTiming> timing;
    std::optional<HrdParameters> nal_hrd;
    std::optional<HrdParameters> vcl_hrd;
    bool low_delay_hrd_flag = false;
    bool pic_struct_present_flag = false;
    // Set when the flag was read (absent when the VUI ends after pic_struct_present_flag).
    std::optional<bool> bitstream_restriction_flag;
    std::optional<BitstreamRestriction> bitstream_restriction;
};

struct Sps {
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0;  // constraint_set0_flag is the most significant bit
    std::uint8_t level_idc = 0;
    std::uint32_t seq_parameter_set_id = 0;
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    std::uint32_t bit_depth_luma = 8;
    std::uint32_t bit_depth_chroma = 8;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    std::array<bool, 12> seq_scaling_list_present_flag{};
    ScalingMatrix coded_scaling_lists = ScalingMatrix::flat();  // scan order
    ScalingMatrix scaling_lists = ScalingMatrix::flat();        // raster order
    std::uint32_t log2_max_frame_num = 4;
    std::uint32_t pic_order_cnt_type = 0;
    std::uint32_t log2_max_pic_order_cnt_lsb = 0;
    bool delta_pic_order_always_zero_flag = false;
    std::int32_t offset_for_non_ref_pic = 0;
    std::int32_t offset_for_top_to_bottom_field = 0;
    std::vector<std::int32_t> offset_for_ref_frame;
    std::uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    std::uint32_t pic_width_in_mbs = 1;
    std::uint32_t pic_height_in_map_units = 1;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;
    std::uint32_t frame_crop_left_offset = 0;
    std::uint32_t frame_crop_right_offset = 0;
    std::uint32_t frame_crop_top_offset = 0;
    std::uint32_t frame_crop_bottom_offset = 0;
    std::optional<Vui> vui;

    bool constraint_set3_flag() const { return (constraint_flags & 0x10) != 0; }
    std::uint32_t frame_height_in_mbs() const { return (2 - (frame_mbs_only_flag ? 1 : 0)) * pic_height_in_map_units; }
    std::uint32_t chroma_array_type() const { return separate_colour_plane_flag ? 0 : chroma_format_idc; }
    std::uint32_t max_frame_num() const { return 1u << log2_max_frame_num; }
    // Frames the decoded picture buffer holds for this sequence (Table A-1).
    std::uint32_t max_dpb_frames() const;
};

struct Pps {
    std::uint32_t pic_parameter_set_id = 0;
    std::uint32_t seq_parameter_set_id = 0;
    bool entropy_coding_mode_flag = false;
    bool bottom_field_pic_order_in_frame_present_flag = false;
    std::uint32_t num_slice_groups = 1;
    std::uint32_t slice_group_map_type = 0;
    std::uint32_t num_ref_idx_l0_default_active = 1;
    std::uint32_t num_ref_idx_l1_default_active = 1;
    bool weighted_pred_flag = false;
    std::uint32_t weighted_bipred_idc = 0;
    std::int32_t pic_init_qp = 26;
    std::int32_t pic_init_qs = 26;
    std::int32_t chroma_qp_index_offset = 0;
    bool deblocking_filter_control_present_flag = false;
    bool constrained_intra_pred_flag = false;
    bool redundant_pic_cnt_present_flag = false;
    bool has_tail = false;  // the optional transform_8x8_mode_flag... part was coded
    bool transform_8x8_mode_flag = false;
    bool pic_scaling_matrix_present_flag = false;
    std::array<bool, 12> pic_scaling_list_present_flag{};
    std::int32_t second_chroma_qp_index_offset = 0;
    ScalingMatrix scaling_lists = ScalingMatrix::flat();  // raster order, resolved against the SPS
};

using SharedSps = std::shared_ptr<const Sps>;
using SharedPps = std::shared_ptr<const Pps>;
using SpsTable = std::array<SharedSps, 32>;
using PpsTable = std::array<SharedPps, 256>;

H264Result<Sps> parse_sps(std::span<const std::uint8_t> rbsp);
H264Result<Pps> parse_pps(std::span<const std::uint8_t> rbsp, const SpsTable& sps_table);
// Refuses what the decoder does not implement: fields/MBAFF, chroma formats
// other than 4:2:0, bit depths other than 8, lossless bypass.
H264Result<void> check_sps_supported(const Sps& sps);

// Readers of clause 7.3.2.1.1.1 and Annex E, on the parameter set's reader.
// `present` receives the coded present flags.
H264Result<ScalingMatrix> parse_scaling_lists(media::BitReader& r, std::uint32_t count,
                                              const ScalingMatrix* fallback, std::array<bool, 12>* present = nullptr);
ScalingMatrix scaling_lists_to_raster(const ScalingMatrix& scan);
H264Result<Vui> parse_vui(media::BitReader& r);
H264Result<HrdParameters> parse_hrd_parameters(media::BitReader& r);
H264Result<BitstreamRestriction> parse_bitstream_restriction(media::BitReader& r);

}  // namespace ostrel::video::h264
