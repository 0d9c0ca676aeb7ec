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
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "h264/cabac.hpp"
#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "h264/transform.hpp"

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

// Table 9-43, frame coded macroblocks: ctxIdxInc of significant_coeff_flag
// and last_significant_coeff_flag in 8x8 blocks by scan position 0..62.
extern const std::array<std::uint8_t, 63> cabac_sig_8x8_frame_table_9_43;
extern const std::array<std::uint8_t, 63> cabac_last_8x8_table_9_43;

// The context bases of a block category (ctxBlockCat 0..5) and its number
// of coefficients.
struct CabacBlockCat {
    unsigned cbf;    // coded_block_flag ctxIdx base
    unsigned sig;    // significant_coeff_flag
    unsigned last;   // last_significant_coeff_flag
    unsigned level;  // coeff_abs_level_minus1
    int num_coeff;
};
inline constexpr std::array<CabacBlockCat, 6> kCabacBlockCats{{{85 + 0, 105 + 0, 166 + 0, 227 + 0, 16},
                                                               {85 + 4, 105 + 15, 166 + 15, 227 + 10, 15},
                                                               {85 + 8, 105 + 29, 166 + 29, 227 + 20, 16},
                                                               {85 + 12, 105 + 44, 166 + 44, 227 + 30, 4},
                                                               {85 + 16, 105 + 47, 166 + 47, 227 + 39, 15},
                                                               {0, 402, 417, 426, 64}}};

// ctxIdxInc of significant_coeff_flag and last_significant_coeff_flag at
// scan position j.
template <int Cat>
[[gnu::always_inline]] inline unsigned cabac_sig_inc(int j) {
    if constexpr (Cat == 3)
        return unsigned(std::min(j, 2));
    else if constexpr (Cat == 5)
        return cabac_sig_8x8_frame_table_9_43[std::size_t(j)];
    else
        return unsigned(j);
}
template <int Cat>
[[gnu::always_inline]] inline unsigned cabac_last_inc(int j) {
    if constexpr (Cat == 3)
        return unsigned(std::min(j, 2));
    else if constexpr (Cat == 5)
        return cabac_last_8x8_table_9_43[std::size_t(j)];
    else
        return unsigned(j);
}

// One residual block (clause 7.3.5.3.3) of category CtxBlockCat (0 Intra16x16
// DC, 1 Intra16x16 AC, 2 luma 4x4, 3 chroma DC, 4 chroma AC, 5 luma 8x8):
// coded_block_flag with ctxIdxInc cbf_ctx_inc (none for category 5), the
// significance map and the levels. Returns the number of significant
// coefficients.
//
// The slice's CabacDecoder comes as its engine registers, which the
// macroblock's residual loop keeps in locals across its blocks (and writes
// back), its byte source and its contexts. coeff_level (empty on entry)
// receives the levels with their scan indices 0..num_coeff - 1, from the
// last significant one back to the first; for categories 1 and 4 scan index
// 0 is position 1 of the block.
template <int CtxBlockCat, std::size_t N>
[[gnu::always_inline]] inline std::uint8_t residual_block_cabac(CabacEngine& e, CabacSource& src,
                                                                std::uint8_t* const ctx, BlockLevels<N>& coeff_level,
                                                                unsigned cbf_ctx_inc) {
    static_assert(CtxBlockCat >= 0 && CtxBlockCat <= 5);
    constexpr CabacBlockCat c = kCabacBlockCats[CtxBlockCat];
    static_assert(N >= std::size_t(c.num_coeff));
    if (coeff_level.count != 0) decoder_fault("residual block outside its coefficient list");
    if constexpr (CtxBlockCat != 5) {
        if (!e.decision(ctx, c.cbf + cbf_ctx_inc, src)) return 0;
    }
    std::uint8_t pos[64];
    unsigned count = 0;
    constexpr int kLast = c.num_coeff - 1;
    int j = 0;
    for (; j < kLast; ++j) {
        if (e.decision(ctx, c.sig + cabac_sig_inc<CtxBlockCat>(j), src)) {
            pos[count++] = std::uint8_t(j);
            if (e.decision(ctx, c.last + cabac_last_inc<CtxBlockCat>(j), src)) break;
        }
    }
    if (j == kLast) pos[count++] = std::uint8_t(kLast);

    constexpr unsigned kGt1Max = CtxBlockCat == 3 ? 3 : 4;
    unsigned gt1 = 0, eq1 = 0;
    for (unsigned i = count; i-- > 0;) {
        std::int32_t level;
        if (!e.decision(ctx, c.level + (gt1 ? 0 : std::min(4u, 1 + eq1)), src)) {
            level = 1;
            ++eq1;
        } else {
            const unsigned later = c.level + 5 + std::min(kGt1Max, gt1);
            level = 2;
            unsigned state = ctx[later];
            while (level < 15 && e.decide(state, src)) ++level;
            ctx[later] = std::uint8_t(state);
            if (level == 15) {
                // Exp-Golomb suffix of order 0; the run of 1 bins stops at 25.
                int k = 0;
                while (k < 25 && e.bypass(src)) ++k;
                std::int32_t suffix = (std::int32_t(1) << k) - 1;
                std::int32_t tail = 0;
                for (int b = 0; b < k; ++b) tail = (tail << 1) | e.bypass(src);
                level += suffix + tail;
            }
            ++gt1;
        }
        const std::size_t out = count - 1 - i;
        coeff_level.scan[out] = pos[i];
        coeff_level.level[out] = e.bypass(src) ? -level : level;
    }
    coeff_level.count = int(count);
    return std::uint8_t(count);
}

}  // namespace ostrel::video::h264
