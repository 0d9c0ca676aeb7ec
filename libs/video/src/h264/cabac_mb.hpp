#pragma once
// The CABAC macroblock layer (clauses 7.3.5 and 9.3.2 to 9.3.3.1 for frame
// macroblocks without MBAFF): the syntax elements of one macroblock, each
// decoded with its binarisation and its context selection from the
// neighbouring macroblocks, and the residual blocks.
//
// The element decoders below are the steps of cabac_decode_macroblock
// (slice_decoder.hpp); they are declared here for the tests. Each expects
// start_macroblock to have run for the current macroblock, and the elements
// decoded before it in the macroblock to be stored.
#include <array>
#include <cstdint>
#include <optional>

#include "h264/cabac.hpp"
#include "h264/slice_decoder.hpp"

namespace ostrel::video::h264 {

// A decoded mb_type: what the macroblock layer copies into MbSyntax.
struct MbTypeInfo {
    std::uint8_t shape = 0;  // 0 16x16, 1 16x8, 2 8x16, 3 8x8
    MbKind kind = MbKind::Unset;
    std::uint8_t intra16x16_mode = 0;
    std::uint8_t cbp = 0;    // the coded_block_pattern an I_16x16 type implies
    std::uint8_t pred0 = 0;  // 1 Pred_L0, 2 Pred_L1, 3 BiPred; 0 intra and B_8x8
    std::uint8_t pred1 = 0;
    friend bool operator==(const MbTypeInfo&, const MbTypeInfo&) = default;
};

// Table 7-11: I mb_type 0 (I_NxN), 1..24 (I_16x16), 25 (I_PCM).
std::optional<MbTypeInfo> i_mb_type_info(unsigned mb_type);
// Table 7-13: P mb_type 0..3 (P_8x8ref0 does not occur with CABAC).
std::optional<MbTypeInfo> p_mb_type_info(unsigned mb_type);
// Table 7-14: B mb_type 0..22.
std::optional<MbTypeInfo> b_mb_type_info(unsigned mb_type);
// mb_type of a slice of the given kind (kSliceP, kSliceB, kSliceI, ...),
// intra types of P and B slices included (5..30, 23..48).
std::optional<MbTypeInfo> mb_type_info(std::uint8_t slice_kind, unsigned mb_type);

// Table 7-17 (P) and Table 7-18 (B) for sub_mb_type 0..3 and 0..12.
SubMbInfo p_sub_mb_info(unsigned sub_mb_type);
SubMbInfo b_sub_mb_info(unsigned sub_mb_type);

// mb_type as the standard numbers it for the slice's kind: 0..25 in I
// slices, 0..3 and 5..30 in P slices, 0..48 in B slices.
unsigned decode_mb_type(const SliceDecoder& d, CabacDecoder& cabac);
// The I types of Table 9-36 after the prefix: ctx_offset 3 (I slices), 17
// (P) or 32 (B). Returns 0..25.
unsigned decode_i_mb_type(const SliceDecoder& d, CabacDecoder& cabac, unsigned ctx_offset);
// sub_mb_type 0..3 (P) or 0..12 (B).
unsigned decode_sub_mb_type(const SliceDecoder& d, CabacDecoder& cabac);
bool decode_transform_size_8x8_flag(const SliceDecoder& d, CabacDecoder& cabac);
unsigned decode_intra_chroma_pred_mode(const SliceDecoder& d, CabacDecoder& cabac);
// ref_idx of list 0 or 1 for the partition whose top-left 8x8 block is at
// column x8, row y8 (4x4-block units, each 0 or 2). Returns 0..33.
unsigned decode_ref_idx(const SliceDecoder& d, CabacDecoder& cabac, int list, int x8, int y8);
// One mvd component (0 horizontal, 1 vertical) of list 0 or 1 at the 4x4
// block (x4, y4).
std::int32_t decode_mvd(const SliceDecoder& d, CabacDecoder& cabac, int list, int component, int x4, int y4);
// coded_block_pattern (luma bits 0..3, chroma part in bits 4 and 5).
std::uint8_t decode_coded_block_pattern(const SliceDecoder& d, CabacDecoder& cabac);
// mb_qp_delta, unchecked against -26..25; "mb_qp_delta too large" after 128
// one-bins.
H264Result<std::int32_t> decode_mb_qp_delta(const SliceDecoder& d, CabacDecoder& cabac);

// One residual block (clause 7.3.5.3.3): coded_block_flag (not for category
// 5), the significance map and the levels, written at their scan index into
// coeff_level (zero beforehand, num_coeff entries; for categories 1 and 4 the
// caller passes entries 1..15 of its list). num_coeff must be the category's
// (16, 15, 16, 4, 15, 64). Returns the number of significant coefficients.
std::uint8_t residual_block_cabac(CabacDecoder& cabac, std::int32_t* coeff_level, int ctx_block_cat, int num_coeff,
                                  unsigned cbf_ctx_inc);

// Table 9-43, frame coded macroblocks: ctxIdxInc of significant_coeff_flag
// and last_significant_coeff_flag in 8x8 blocks by scan position 0..62.
extern const std::array<std::uint8_t, 63> cabac_sig_8x8_frame_table_9_43;
extern const std::array<std::uint8_t, 63> cabac_last_8x8_table_9_43;

}  // namespace ostrel::video::h264
