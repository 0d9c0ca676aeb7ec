#pragma once
// The macroblock decoding context of one slice, shared by the CAVLC and CABAC
// entropy layers: the syntax values of the current macroblock, its
// coefficient and prediction buffers, the slice's weights and temporal direct
// factors, and the operations that both entropy layers call in the order of
// one macroblock:
//
//   start_macroblock
//   skipped: decode_skipped_macroblock, done
//   mb_type; I_PCM: write_pcm_record + copy_pcm_samples, done
//   I_NxN: transform flag, intra modes, derive_intra_pred_modes
//   inter: sub_mb_type, ref_idx, mvd into MbSyntax
//   coded_block_pattern (and the inter transform flag, transform_8x8_allowed)
//   inter: derive_inter_motion
//   mb_qp_delta: apply_mb_qp_delta; store_macroblock_qp
//   residual: luma_dc_intra16x16, dequant_luma_4x4 / _8x8, chroma_dc,
//             dequant_chroma_ac
//   intra: reconstruct_intra_macroblock
//   inter: predict_inter_macroblock, add_inter_residual
//
// Positions inside a macroblock are counted in 4x4 blocks, raster index
// n = 4 * row + column; 8x8 quadrants are numbered in raster order. Every
// per-block array is in raster order, never in the standard's decoding order.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "h264/cavlc.hpp"
#include "h264/fault.hpp"
#include "h264/inter.hpp"
#include "h264/intra.hpp"
#include "h264/tables.hpp"
#include "h264/transform.hpp"
#include "ostrel/media/bitstream.hpp"
#include "ostrel/video/h264/decoder.hpp"
#include "ostrel/video/h264/error.hpp"
#include "ostrel/video/h264/picture.hpp"
#include "ostrel/video/h264/slicedec.hpp"

namespace ostrel::video::h264 {

// The standard's decoding order of the sixteen 4x4 blocks (luma4x4BlkIdx)
// as raster indices, and its inverse.
inline constexpr std::array<std::uint8_t, 16> kBlockDecodeToRaster{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
inline constexpr std::array<std::uint8_t, 16> kBlockRasterToDecode{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// The four 4x4 blocks of quadrant q as bits of a 16-bit block mask.
constexpr std::uint16_t quadrant_blocks(int q) { return std::uint16_t(0x33u << (8 * (q >> 1) + 2 * (q & 1))); }

// The scalers of a macroblock's blocks: the intra or inter LevelScale list at
// the block's qP (QPY for luma, QPC of the component for chroma).
inline LevelScaler luma_4x4_scaler(const DequantTables& t, int qp, bool intra) {
    return LevelScaler::make(t.level_scale_4x4[intra ? 0 : 3][std::size_t(qp % 6)].data(), qp, 4);
}
inline LevelScaler luma_8x8_scaler(const DequantTables& t, int qp, bool intra) {
    return LevelScaler::make(t.level_scale_8x8[intra ? 0 : 1][std::size_t(qp % 6)].data(), qp, 6);
}
inline LevelScaler chroma_scaler(const DequantTables& t, int qpc, int c, bool intra) {
    return LevelScaler::make(t.level_scale_4x4[std::size_t((intra ? 1 : 4) + c)][std::size_t(qpc % 6)].data(), qpc, 4);
}

// One neighbouring macroblock of the current one: available (inside the
// picture and in the same slice) and its address.
struct NeighbourMb {
    std::uint64_t available = 0;
    std::uint64_t addr = 0;
};

// One 8x8 sub-macroblock of a P_8x8 / B_8x8 macroblock.
struct SubMbInfo {
    std::uint8_t direct = 0;  // B_Direct_8x8
    std::uint8_t shape = 0;   // 0 8x8, 1 8x4, 2 4x8, 3 4x4
    std::uint8_t pred = 0;    // bit 0 list 0, bit 1 list 1
};

// The syntax values of the current macroblock; cleared at every mb_type.
struct MbSyntax {
    std::array<SubMbInfo, 4> sub{};
    // In decoding order of the blocks (the first four for Intra_8x8): -1 when
    // the prev flag is 1, else the rem value.
    std::array<std::int8_t, 16> rem_intra_modes{};
    // Per partition (0, 1) or sub-macroblock (0..3); 0 when not coded. A
    // coded value that can index no list is stored as 33.
    std::array<std::int8_t, 4> ref_idx_l0{};
    std::array<std::int8_t, 4> ref_idx_l1{};
    // Entry 4 * (partition or sub-macroblock) + sub-partition.
    std::array<MotionVector, 16> mvd_l0{};
    std::array<MotionVector, 16> mvd_l1{};
    std::uint8_t ref0_only = 0;  // P_8x8ref0
    std::uint8_t shape = 0;      // Inter: 0 16x16, 1 16x8, 2 8x16, 3 8x8
    MbKind kind = MbKind::Unset;
    std::uint8_t intra16x16_mode = 0;
    std::uint8_t intra16x16_cbp = 0;  // the coded_block_pattern an I_16x16 mb_type implies
    std::array<std::uint8_t, 2> part_pred{};  // bit 0 list 0, bit 1 list 1, per partition
    std::uint8_t cbp = 0;                     // the coded_block_pattern in force
};

// An all-zero MbSyntax to copy from.
inline const MbSyntax kEmptySyntax{};

// s = kEmptySyntax, as 16-byte moves: the compiler turned both the copy and
// value-initialisation into a string store (rep stos), which costs more
// than the rest of a skipped macroblock's syntax.
inline void reset_syntax(MbSyntax& s) {
    static_assert(std::is_trivially_copyable_v<MbSyntax>);
    constexpr std::size_t n = sizeof(MbSyntax);
    auto* dst = reinterpret_cast<unsigned char*>(&s);
    const auto* src = reinterpret_cast<const unsigned char*>(&kEmptySyntax);
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
#endif
    if (i < n) std::memcpy(dst + i, src + i, n - i);
}

// Coefficients and prediction buffers of the current macroblock. Between
// macroblocks every coefficient and every bit field is 0: dequantisation
// writes non-zero values into zeroed blocks and sets the bits, each residual
// addition zeroes its block and clears its bit.
struct MbScratch {
    // Sixteen luma 4x4 blocks of 16 (raster block, raster position); with the
    // 8x8 transform the same values are four 8x8 quadrants of 64.
    alignas(32) std::array<std::int32_t, 256> luma{};
    alignas(32) std::array<std::int32_t, 64> cb{};  // four 4x4 blocks, 2x2 raster order
    alignas(32) std::array<std::int32_t, 64> cr{};
    alignas(32) std::array<std::uint8_t, 256> pred_luma_l0{};  // stride 16
    alignas(32) std::array<std::uint8_t, 256> pred_luma_l1{};
    alignas(16) std::array<std::uint8_t, 64> pred_cb_l0{};  // stride 8
    alignas(16) std::array<std::uint8_t, 64> pred_cr_l0{};
    alignas(16) std::array<std::uint8_t, 64> pred_cb_l1{};
    alignas(16) std::array<std::uint8_t, 64> pred_cr_l1{};
    std::uint16_t coded_luma = 0;  // bit n per 4x4 block, or bit q per quadrant with the 8x8 transform
    std::uint8_t coded_cb = 0;
    std::uint8_t coded_cr = 0;

    std::span<std::int32_t, 16> luma_block(int n) { return std::span<std::int32_t, 16>(luma.data() + 16 * n, 16); }
    std::span<std::int32_t, 64> luma_quadrant(int q) { return std::span<std::int32_t, 64>(luma.data() + 64 * q, 64); }
    std::span<std::int32_t, 16> chroma_block(int c, int b) {
        return std::span<std::int32_t, 16>((c == 0 ? cb : cr).data() + 16 * b, 16);
    }
};

struct LumaWeight {
    std::int32_t weight = 0;
    std::int32_t offset = 0;
};
struct ChromaWeight {
    std::int32_t cb_weight = 0;
    std::int32_t cb_offset = 0;
    std::int32_t cr_weight = 0;
    std::int32_t cr_offset = 0;
};
struct ImplicitWeight {
    std::int32_t w0 = 32;
    std::int32_t w1 = 32;
};
struct DistScale {
    std::int32_t factor = 256;
    bool copy_col = true;
};

// The working planes at the current macroblock's top-left samples.
struct MbPlanes {
    std::uint8_t* luma = nullptr;
    std::uint8_t* cb = nullptr;
    std::uint8_t* cr = nullptr;
    std::size_t stride = 0;
    std::size_t chroma_stride = 0;
};

// The level scalers of the residual blocks for one set of dequantisation
// tables, QPY, chroma offsets and prediction kind: made when one of those
// changes, not for every block.
struct DequantScalers {
    const DequantTables* tables = nullptr;
    int qp = -1;
    bool intra = false;
    std::array<std::int32_t, 2> chroma_offset{};
    LevelScaler luma_4x4;
    LevelScaler luma_8x8;
    std::array<LevelScaler, 2> chroma;
};

enum WeightMode : std::uint8_t { kWeightDefault = 0, kWeightExplicit = 1, kWeightImplicit = 2 };

// The decoding context of one slice. Made by SliceDecoder::make when the
// slice's data is about to be decoded; lives until its data loop returns.
struct SliceDecoder {
    NeighbourMb left_mb;       // A
    NeighbourMb top_mb;        // B
    NeighbourMb top_right_mb;  // C
    NeighbourMb top_left_mb;   // D

    // Explicit weights per list, indexed by reference index.
    std::array<std::vector<LumaWeight>, 2> luma_weights;
    std::array<std::vector<ChromaWeight>, 2> chroma_weights;
    // Implicit weights, entry i * implicit_row_length + j for the pair
    // (RefPicList0[i], RefPicList1[j]).
    std::vector<ImplicitWeight> implicit_weights;
    std::size_t implicit_row_length = 0;
    std::int32_t luma_log2_weight_denom = 0;
    std::int32_t chroma_log2_weight_denom = 0;
    std::uint8_t weight_mode = kWeightDefault;

    // Temporal direct: per RefPicList0 index; empty unless the slice is B with
    // temporal direct prediction and a non-empty RefPicList1.
    std::vector<DistScale> dist_scale;

    const PendingSlice* slice = nullptr;
    const SliceHeader* header = nullptr;
    const Pps* pps = nullptr;
    const Sps* sps = nullptr;
    PictureDecodeState* state = nullptr;
    const RefPicLists* lists = nullptr;
    const DequantTables* dequant = nullptr;
    std::unique_ptr<MbScratch> residual;

    std::uint64_t width_mbs = 0;
    std::uint64_t height_mbs = 0;
    std::array<std::int32_t, 2> chroma_qp_offset{};

    std::uint64_t mb_addr = 0;
    std::uint64_t mb_x = 0;
    std::uint64_t mb_y = 0;

    MbSyntax syntax;
    std::uint32_t slice_num = 0;
    std::int32_t qp_y = 0;          // running QPY (QPY,PRED between macroblocks)
    std::uint16_t decoded_mask = 0;  // 4x4 blocks of the current macroblock whose motion is stored
    std::uint8_t last_qp_delta_nonzero = 0;
    std::uint8_t slice_kind = 0;  // slice_type % 5 (kSliceP, kSliceB, kSliceI)
    DequantScalers scalers;       // of the dequantisation steps

    // Slice setup: appends the slice's SliceRecord to the working state,
    // prepares weights, temporal direct factors and the initial QP.
    static SliceDecoder make(const PendingSlice& slice, PictureDecodeState& state);

    MacroblockInfo& mb() { return state->macroblocks[mb_addr]; }
    const MacroblockInfo& mb() const { return state->macroblocks[mb_addr]; }
    MacroblockInfo& mb_at(std::uint64_t addr) { return state->macroblocks[addr]; }
    const MacroblockInfo& mb_at(std::uint64_t addr) const { return state->macroblocks[addr]; }
};

// ---- Macroblock layer (slicedec.cpp) ----------------------------------------

void start_macroblock(SliceDecoder& d, std::uint64_t addr);
// Which neighbour samples the 4x4 block (x, y) may read.
IntraAvailability intra_availability(const SliceDecoder& d, int x, int y);
// Intra_8x8 quadrant q (top_right replaced per quadrant).
IntraAvailability intra_quadrant_availability(const SliceDecoder& d, int q);
// Intra_16x16 and chroma: left, top, top-left of the macroblock.
IntraAvailability intra_macroblock_availability(const SliceDecoder& d);
// "mb_qp_delta {} out of range" outside -26..25; qp_y unchanged then.
H264Result<void> apply_mb_qp_delta(SliceDecoder& d, std::int32_t mb_qp_delta);
void store_macroblock_qp(SliceDecoder& d);
void derive_intra_pred_modes(SliceDecoder& d, bool transform_8x8);
// CAVLC nC of luma block n (raster) and of chroma AC block b (2x2 raster)
// of component c, from the counts of the blocks to the left and above: in
// the macroblock mb, or in its left and top neighbours (null when not
// available; neighbours_of gives them for the current macroblock).
struct CountNeighbours {
    const MacroblockInfo* left;
    const MacroblockInfo* top;
};
inline CountNeighbours neighbours_of(const SliceDecoder& d) {
    const MacroblockInfo* mbs = d.state->macroblocks.data();
    return {d.left_mb.available ? mbs + d.left_mb.addr : nullptr, d.top_mb.available ? mbs + d.top_mb.addr : nullptr};
}
[[gnu::always_inline]] inline std::uint8_t predict_luma_total_coeff(const MacroblockInfo& mb, CountNeighbours nb,
                                                                    int n) {
    int n_a = -1, n_b = -1;
    if (n & 3) n_a = mb.total_coeff[std::size_t(n - 1) & 15];
    else if (nb.left) n_a = nb.left->total_coeff[std::size_t(n + 3) & 15];
    if (n >= 4) n_b = mb.total_coeff[std::size_t(n - 4) & 15];
    else if (nb.top) n_b = nb.top->total_coeff[std::size_t(n + 12) & 15];
    return std::uint8_t(cavlc_nc(n_a, n_b));
}
[[gnu::always_inline]] inline std::uint8_t predict_chroma_total_coeff(const MacroblockInfo& mb, CountNeighbours nb,
                                                                      int c, int b) {
    const std::size_t base = std::size_t(4 * (c & 1));
    int n_a = -1, n_b = -1;
    if (b & 1) n_a = mb.total_coeff_chroma[base + (std::size_t(b - 1) & 3)];
    else if (nb.left) n_a = nb.left->total_coeff_chroma[base + (std::size_t(b + 1) & 3)];
    if (b >= 2) n_b = mb.total_coeff_chroma[base + (std::size_t(b - 2) & 3)];
    else if (nb.top) n_b = nb.top->total_coeff_chroma[base + (std::size_t(b + 2) & 3)];
    return std::uint8_t(cavlc_nc(n_a, n_b));
}
bool transform_8x8_allowed(const SliceDecoder& d);
// P_Skip or B_Skip, completely (motion and prediction).
H264Result<void> decode_skipped_macroblock(SliceDecoder& d);
// The I_PCM values of the record (kind, QPs from QPY 0, counts 16, ...).
void write_pcm_record(SliceDecoder& d);
// Counts the current macroblock into the picture's progress and finishes the
// rows that became ready.
void count_decoded_macroblock(SliceDecoder& d);

// ---- Motion (motion.cpp) ------------------------------------------------------

struct NeighbourMotion {
    bool available = false;
    std::int8_t ref_idx = -1;
    MotionVector mv{};
};

void store_partition_motion(SliceDecoder& d, int x, int y, int w, int h, std::int8_t ref_l0, std::int8_t ref_l1,
                            MotionVector mv_l0, MotionVector mv_l1);
NeighbourMotion neighbour_motion(const SliceDecoder& d, int list, int x, int y);
// shape: 0 none, 1 16x8, 2 8x16; part: 0 or 1.
MotionVector predict_motion_vector(const SliceDecoder& d, int list, int x, int y, int w, std::int8_t ref_idx,
                                   int shape, int part);
// Kinds BDirect16x16 and Inter; "ref_idx {} out of range (list {}, size {})".
H264Result<void> derive_inter_motion(SliceDecoder& d);
// Direct motion of the quadrants in the bit set (bit q = quadrant q).
void derive_direct_motion(SliceDecoder& d, unsigned quadrants);
// P_Skip motion; RefPicList0 is known not to be empty.
void derive_pskip_motion(SliceDecoder& d);

// ---- Reconstruction (reconstruct.cpp) -----------------------------------------

// The scaling of one block's levels by the entropy layers (the block parsers
// give the non-zero levels with their scan indices; all other levels are 0):
// each level goes to the raster position of its scan index in the block of
// MbScratch, scaled with the macroblock's LevelScale list at its qP, and the
// block's coded bits are set when it has a level.
//
// The steps write through a MbDequant, found once per macroblock by
// mb_dequant: the residual loops then keep it in locals instead of reading
// the decoder again after every block (whose byte-sized count stores the
// compiler must assume reach it).
struct MbDequant {
    MbScratch* scratch;
    MacroblockInfo* mb;
    LevelScaler luma_4x4;
    LevelScaler luma_8x8;
    std::array<LevelScaler, 2> chroma;
};
// The current macroblock's target and scalers, checked (QPY, tables); the
// scalers are remade only when the macroblock's qP, kind or the slice's
// tables differ from the last macroblock's.
[[gnu::always_inline]] inline MbDequant mb_dequant(SliceDecoder& d) {
    if (!d.dequant || !d.residual || d.qp_y < 0 || d.qp_y > 51) decoder_fault("residual block out of range");
    DequantScalers& c = d.scalers;
    MacroblockInfo& mb = d.mb();
    const bool intra = is_intra(mb.kind);
    if (c.tables != d.dequant || c.qp != d.qp_y || c.intra != intra || c.chroma_offset != d.chroma_qp_offset)
        [[unlikely]] {
        const DequantTables& t = *d.dequant;
        c.tables = d.dequant;
        c.qp = d.qp_y;
        c.intra = intra;
        c.chroma_offset = d.chroma_qp_offset;
        c.luma_4x4 = luma_4x4_scaler(t, d.qp_y, intra);
        c.luma_8x8 = luma_8x8_scaler(t, d.qp_y, intra);
        for (int k = 0; k < 2; ++k)
            c.chroma[std::size_t(k)] =
                chroma_scaler(t, chroma_qp(d.qp_y, d.chroma_qp_offset[std::size_t(k)]), k, intra);
    }
    return MbDequant{d.residual.get(), &mb, c.luma_4x4, c.luma_8x8, c.chroma};
}
// Scan index to raster position for blocks whose scan index k is position
// k + 1 (the DC placed elsewhere); the last entry only catches a broken
// index 15, keeping it inside the block.
inline constexpr std::array<std::uint8_t, 16> kZigzag4x4Ac = [] {
    std::array<std::uint8_t, 16> t{};
    for (std::size_t k = 0; k < 15; ++k) t[k] = tables::kZigzag4x4[k + 1];
    t[15] = tables::kZigzag4x4[15];
    return t;
}();

// Luma 4x4 block n: QPY, LevelScale4x4 of Intra Y or Inter Y; with ac_only
// (Intra16x16 AC) scan index k is position k + 1 of the block, whose DC
// luma_dc_intra16x16 places. Sets bit n of coded_luma and nonzero_blocks.
[[gnu::always_inline]] inline void dequant_luma_4x4(const MbDequant& q, int n, const BlockLevels<16>& levels,
                                                    bool ac_only) {
    const int count = levels.count;
    if (n < 0 || n > 15 || count > 16) decoder_fault("luma block out of range");
    if (count == 0) return;
    const LevelScaler scale = q.luma_4x4;
    // Scan indices are bounded by the parsers; the mask keeps a broken one
    // inside the block.
    const std::uint8_t* zz = ac_only ? kZigzag4x4Ac.data() : tables::kZigzag4x4.data();
    MbScratch& s = *q.scratch;
    std::int32_t* blk = s.luma.data() + 16 * n;
    for (int i = 0; i < count; ++i) {
        const std::size_t r = zz[levels.scan[std::size_t(i)] & 15u];
        blk[r] = scale(levels.level[std::size_t(i)], r);
    }
    s.coded_luma = std::uint16_t(s.coded_luma | (1u << n));
    q.mb->nonzero_blocks = std::uint16_t(q.mb->nonzero_blocks | (1u << n));
}
// Luma quadrant k with the 8x8 transform: QPY, LevelScale8x8 of Intra Y or
// Inter Y, the 8x8 zig-zag scan. Sets bit k of coded_luma and the quadrant's
// four bits of nonzero_blocks.
[[gnu::always_inline]] inline void dequant_luma_8x8(const MbDequant& q, int k, const BlockLevels<64>& levels) {
    const int count = levels.count;
    if (k < 0 || k > 3 || count > 64) decoder_fault("luma quadrant out of range");
    if (count == 0) return;
    const LevelScaler scale = q.luma_8x8;
    const std::uint8_t* zz = tables::kZigzag8x8.data();
    MbScratch& s = *q.scratch;
    std::int32_t* blk = s.luma.data() + 64 * k;
    for (int i = 0; i < count; ++i) {
        const std::size_t r = zz[levels.scan[std::size_t(i)] & 63u];
        blk[r] = scale(levels.level[std::size_t(i)], r);
    }
    s.coded_luma = std::uint16_t(s.coded_luma | (1u << k));
    q.mb->nonzero_blocks = std::uint16_t(q.mb->nonzero_blocks | quadrant_blocks(k));
}
void luma_dc_intra16x16(SliceDecoder& d, std::span<const std::int32_t, 16> levels);
// c: 0 Cb, 1 Cr; levels c0..c3 in parsing order.
void chroma_dc(SliceDecoder& d, int c, std::span<const std::int32_t, 4> levels);
// Chroma AC block b (2x2 raster) of component c (0 Cb, 1 Cr): scan index k
// is position k + 1 of the block (chroma_dc places the DC); QPC of the
// component, LevelScale4x4 of its intra or inter list. Sets bit b of
// coded_cb or coded_cr.
[[gnu::always_inline]] inline void dequant_chroma_ac(const MbDequant& q, int c, int b, const BlockLevels<16>& levels) {
    const int count = levels.count;
    if (c < 0 || c > 1 || b < 0 || b > 3 || count > 15) decoder_fault("chroma block out of range");
    if (count == 0) return;
    const LevelScaler scale = q.chroma[std::size_t(c)];
    const std::uint8_t* zz = kZigzag4x4Ac.data();
    MbScratch& s = *q.scratch;
    std::int32_t* blk = (c == 0 ? s.cb : s.cr).data() + 16 * b;
    for (int i = 0; i < count; ++i) {
        const std::size_t r = zz[levels.scan[std::size_t(i)] & 15u];
        blk[r] = scale(levels.level[std::size_t(i)], r);
    }
    std::uint8_t& coded = c == 0 ? s.coded_cb : s.coded_cr;
    coded = std::uint8_t(coded | (1u << b));
}
// 256 luma, 64 Cb, 64 Cr samples, each in raster order.
void copy_pcm_samples(SliceDecoder& d, std::span<const std::uint8_t, 384> samples);
void reconstruct_intra_macroblock(SliceDecoder& d);
void predict_inter_macroblock(SliceDecoder& d);
// What the inter rectangles of the current macroblock share: its planes,
// the reference lists and the kernel set, found and checked once for the
// macroblock by inter_mb.
struct InterMb {
    MbPlanes planes;
    const RefPicLists* lists;
    const InterDsp* dsp;
};
InterMb inter_mb(SliceDecoder& d);
// The prediction of the w x h rectangle of 4x4 blocks at block (x, y) of
// the current macroblock from its stored motion.
void predict_inter_block(SliceDecoder& d, const InterMb& m, int x, int y, int w, int h);
bool motion_uniform(const PictureDecodeState& state, std::uint64_t addr);
void add_inter_residual(SliceDecoder& d);
void add_chroma_residual(SliceDecoder& d);
// The last step of a coded macroblock: intra reconstruction, or inter
// prediction with the residual added on top.
void reconstruct_macroblock(SliceDecoder& d);

// ---- Motion compensation from a stored frame (picture.cpp) ---------------------

// Where one block's prediction goes: the top-left samples of its luma and
// chroma blocks and their strides. The caller makes sure the w x h luma
// block and the w/2 x h/2 chroma blocks lie inside the buffers (the current
// macroblock's planes or the prediction scratch).
struct PredTarget {
    std::uint8_t* luma;
    std::uint8_t* cb;
    std::uint8_t* cr;
    std::size_t luma_stride;
    std::size_t chroma_stride;
};
// The prediction of the w x h luma block at (x, y) (and its chroma blocks at
// half the coordinates and sizes) from ref with motion vector mv, through
// the kernel set dsp.
void motion_compensate(const InterDsp& dsp, const DecodedPicture& ref, MotionVector mv, int x, int y, int w, int h,
                       const PredTarget& dst);

// ---- Entropy layers -------------------------------------------------------------

// CAVLC (cavlc_slice.cpp): the reader stands on the first bit after the header.
H264Result<void> cavlc_decode_slice_data(SliceDecoder& d, media::BitReader& reader);
// The residual of the current macroblock (its kind and transform_8x8 in its
// record; coded_block_pattern with luma in bits 0..3, chroma in bits 4..5)
// from the slice data loop's reader, with the tables it looked up.
H264Result<void> cavlc_decode_residual(SliceDecoder& d, CavlcBits& reader, const CavlcTables& tables,
                                       std::uint8_t coded_block_pattern);

// CABAC (cabac_slice.cpp, cabac_mb.cpp).
class CabacDecoder;
H264Result<void> cabac_decode_slice_data(SliceDecoder& d, std::span<const std::uint8_t> rbsp);
H264Result<void> cabac_decode_macroblock(SliceDecoder& d, CabacDecoder& cabac);

}  // namespace ostrel::video::h264
