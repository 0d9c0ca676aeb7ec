/*
 * Declares the records that a slice header is parsed into and the picture order count step that
 * reads them. parse_slice_header looks up the slice's parameter sets in the two tables and yields
 * a SliceHeader that carries both sets along. compute_pic_order_cnt then combines that header and
 * its SPS with a PocState from earlier pictures. The state is passed as const, so the caller has
 * to carry the new values forward itself before the next picture.
 */
#pragma once
// Slice header (clause 7.3.3 with 7.3.3.1-7.3.3.3) and picture order count of
// frames (clause 8.2.1).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/video/h264/error.hpp"
#include "ostrel/video/h264/params.hpp"

namespace ostrel::video::h264 {

enum SliceKind : std::uint8_t { kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSP = 3, kSliceSI = 4 };

struct RefPicListModification {
    // Decides how value is read: 0 and 1 step down or up by a picture number difference, 2 picks a
    // long-term picture.
    std::uint32_t modification_of_pic_nums_idc = 0;
    std::uint32_t value = 0;  // abs_diff_pic_num_minus1, long_term_pic_num or the coded value
};

// In H.264 a weight whose flag is off counts as 1 << denominator with offset 0, which differs from
// the 0 a weight starts with here.
struct PredWeight {
    std::int32_t luma_weight = 0;
    std::int32_t luma_offset = 0;
    std::array<std::int32_t, 2> chroma_weight{};
    std::array<std::int32_t, 2> chroma_offset{};
    bool luma_weight_flag = false;
    bool chroma_weight_flag = false;
};

struct PredWeightTable {
    std::uint32_t luma_log2_weight_denom = 0;
    std::uint32_t chroma_log2_weight_denom = 0;
    std::array<std::vector<PredWeight>, 2> weights;
};

// The operation number decides which of the other fields carry meaning; operation 1, for instance,
// uses only difference_of_pic_nums_minus1.
struct Mmco {
    std::uint32_t memory_management_control_operation = 0;
    std::uint32_t difference_of_pic_nums_minus1 = 0;
    std::uint32_t long_term_pic_num = 0;
    std::uint32_t long_term_frame_idx = 0;
    std::uint32_t max_long_term_frame_idx_plus1 = 0;
};

inline constexpr std::size_t kMaxModifications = 66;
inline constexpr std::size_t kMaxMmcos = 66;

struct SliceHeader {
    std::uint8_t nal_ref_idc = 0;
    std::uint8_t nal_unit_type = 0;
    std::uint32_t first_mb_in_slice = 0;
    std::uint32_t slice_type = 0;
    std::uint8_t slice_kind = 0;
    std::uint32_t pic_parameter_set_id = 0;
    std::uint32_t colour_plane_id = 0;
    std::uint32_t frame_num = 0;
    bool field_pic_flag = false;
    bool bottom_field_flag = false;
    std::uint32_t idr_pic_id = 0;
    std::uint32_t pic_order_cnt_lsb = 0;
    std::int32_t delta_pic_order_cnt_bottom = 0;
    std::array<std::int32_t, 2> delta_pic_order_cnt{};
    std::uint32_t redundant_pic_cnt = 0;
    bool direct_spatial_mv_pred_flag = false;
    bool num_ref_idx_active_override_flag = false;
    std::uint32_t num_ref_idx_l0_active = 0;
    std::uint32_t num_ref_idx_l1_active = 0;
    std::array<bool, 2> ref_pic_list_modification_flag{};
    std::vector<RefPicListModification> ref_pic_list_modification_l0;
    std::vector<RefPicListModification> ref_pic_list_modification_l1;
    std::optional<PredWeightTable> pred_weight_table;
    bool no_output_of_prior_pics_flag = false;
    bool long_term_reference_flag = false;
    bool adaptive_ref_pic_marking_mode_flag = false;
    std::vector<Mmco> mmcos;
    std::uint32_t cabac_init_idc = 0;
    std::int32_t slice_qp_delta = 0;
    bool sp_for_switch_flag = false;
    std::int32_t slice_qs_delta = 0;
    std::uint32_t disable_deblocking_filter_idc = 0;
    std::int32_t slice_alpha_c0_offset_div2 = 0;
    std::int32_t slice_beta_offset_div2 = 0;
    std::uint32_t slice_group_change_cycle = 0;
    std::uint64_t slice_data_bit_offset = 0;
    SharedPps pps;
    SharedSps sps;

    bool idr() const { return nal_unit_type == 5; }
    bool has_mmco5() const;
    // pic_init_qp takes the place of 26, so it is the complete starting QP and not an offset from
    // 26. Without a PPS, a delta of -4 gives 22. The sum is not clamped.
    std::int32_t slice_qp() const { return pps ? pps->pic_init_qp + slice_qp_delta : 26 + slice_qp_delta; }
};

// The PPS and SPS a slice uses, filled as soon as both are found.
struct ParameterSetSlot {
    SharedPps pps;
    SharedSps sps;
};

// The slot is separate from the result, so parameter sets already found can reach the caller even
// when the header itself ends in an error.
H264Result<SliceHeader> parse_slice_header(std::span<const std::uint8_t> rbsp, std::uint8_t nal_ref_idc,
                                           std::uint8_t nal_unit_type, const SpsTable& sps_table,
                                           const PpsTable& pps_table, ParameterSetSlot& slot);

struct PocState {
    std::int32_t prev_pic_order_cnt_msb = 0;
    std::int32_t prev_pic_order_cnt_lsb = 0;
    std::int32_t prev_frame_num_offset = 0;
    std::uint32_t prev_frame_num = 0;
};

// Besides the two field counts this returns the MSB part and the frame_num offset, which the next
// PocState needs.
struct PocValues {
    std::int32_t top_field_order_cnt = 0;
    std::int32_t bottom_field_order_cnt = 0;
    std::int32_t pic_order_cnt_msb = 0;
    std::int32_t frame_num_offset = 0;

    std::int32_t pic_order_cnt() const {
        return top_field_order_cnt < bottom_field_order_cnt ? top_field_order_cnt : bottom_field_order_cnt;
    }
};

PocValues compute_pic_order_cnt(const PocState& state, const SliceHeader& header, const Sps& sps);

}  // namespace ostrel::video::h264
