// Macroblock reconstruction: the dequantisation entry points, intra
// reconstruction with the residual interleaved, inter prediction rectangle by
// rectangle with its weights, the residual addition and I_PCM samples, on a
// hand-built slice context; and the SIMD kernels against the plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "h264/fault.hpp"
#include "h264/inter.hpp"
#include "h264_inter_reference.hpp"
#include "h264/intra.hpp"
#include "h264/slice_decoder.hpp"
#include "h264/tables.hpp"
#include "h264/transform.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {
namespace h264_reconstruct_test {
namespace {

// ---------------------------------------------------------------- fixture

// A picture of w x h macroblocks being decoded by one slice (number 0).
struct Rig {
    std::unique_ptr<PictureDecodeState> state;
    DequantTables tables;
    Sps sps;
    Pps pps;
    RefPicLists lists;
    SliceDecoder d;

    Rig(std::uint64_t w_mbs, std::uint64_t h_mbs) {
        state = PictureDecodeState::make(std::make_shared<DecodedPicture>(w_mbs, h_mbs, 100, 0), 0);
        const SharedDequant flat = build_dequant_tables(ScalingMatrix::flat());
        tables = *flat;
        d.state = state.get();
        d.dequant = &tables;
        d.residual = std::make_unique<MbScratch>();
        d.width_mbs = w_mbs;
        d.height_mbs = h_mbs;
        d.sps = &sps;
        d.pps = &pps;
        d.lists = &lists;
        d.slice_num = 0;
        d.qp_y = 28;
    }

    // Starts macroblock addr as kind (the previous ones count as decoded by
    // this slice, so they are available neighbours).
    MacroblockInfo& start(std::uint64_t addr, MbKind kind) {
        start_macroblock(d, addr);
        d.syntax = MbSyntax{};
        d.syntax.kind = kind;
        d.mb().kind = kind;
        return d.mb();
    }

    std::uint8_t& luma(std::size_t x, std::size_t y) { return state->planes.luma[y * state->planes.width + x]; }
    std::uint8_t& cb(std::size_t x, std::size_t y) { return state->planes.cb[y * state->planes.chroma_width + x]; }
    std::uint8_t& cr(std::size_t x, std::size_t y) { return state->planes.cr[y * state->planes.chroma_width + x]; }

    bool scratch_clear() const {
        const MbScratch& s = *d.residual;
        const auto zero = [](const auto& a) { return std::all_of(a.begin(), a.end(), [](auto v) { return v == 0; }); };
        return zero(s.luma) && zero(s.cb) && zero(s.cr) && s.coded_luma == 0 && s.coded_cb == 0 && s.coded_cr == 0;
    }
};

// 16 levels in scan order with the given (scan index, level) pairs.
std::array<std::int32_t, 16> levels16(std::initializer_list<std::pair<int, int>> at) {
    std::array<std::int32_t, 16> l{};
    for (auto [k, v] : at) l[std::size_t(k)] = v;
    return l;
}

// The non-zero levels of a block as the block parsers give them: (scan
// index, level) pairs.
template <std::size_t N = 16>
BlockLevels<N> block_levels(std::initializer_list<std::pair<int, int>> at) {
    BlockLevels<N> b;
    for (auto [k, v] : at) {
        b.scan[std::size_t(b.count)] = std::uint8_t(k);
        b.level[std::size_t(b.count++)] = v;
    }
    return b;
}

// ---------------------------------------------------------------- dequantisation

struct Luma4x4Case {
    int qp;
    int level;
    int want;  // coefficient at raster 0, flat lists
};

TEST(H264ReconstructDequant, Luma4x4RoundingAroundQp24) {
    // (level * 16 * v + 2^(3 - qP/6)) >> (4 - qP/6) below 24, a left shift from 24 on
    // (qP 51: v = 14 at m 3, shifted by 4).
    constexpr Luma4x4Case kCases[] = {{20, 1, 104}, {23, 1, 144}, {24, 1, 160}, {28, 1, 256}, {23, -1, -144},
                                      {0, 1, 10},   {51, 1, 3584}};
    for (const auto& c : kCases) {
        Rig rig(1, 1);
        rig.start(0, MbKind::Inter);
        rig.d.qp_y = c.qp;
        dequant_luma_4x4(mb_dequant(rig.d), 5, block_levels({{0, c.level}}), false);
        EXPECT_EQ(rig.d.residual->luma_block(5)[0], c.want) << "qP " << c.qp;
        EXPECT_EQ(rig.d.residual->coded_luma, 1u << 5);
        EXPECT_EQ(rig.d.mb().nonzero_blocks, 1u << 5);
    }
}

TEST(H264ReconstructDequant, ScanOrderListChoiceAndAllZeroBlocks) {
    Rig rig(1, 1);
    // Tell the six lists apart: LevelScale4x4[list][m][r] = 1000 * (list + 1) + r.
    for (std::size_t l = 0; l < 6; ++l)
        for (std::size_t m = 0; m < 6; ++m)
            for (std::size_t r = 0; r < 16; ++r) rig.tables.level_scale_4x4[l][m][r] = std::int32_t(1000 * (l + 1) + r);
    rig.d.qp_y = 24;  // shift 0: coefficient = level * LS
    for (const MbKind kind : {MbKind::I4x4, MbKind::Inter}) {
        const int list = kind == MbKind::I4x4 ? 0 : 3;
        rig.start(0, kind);
        // Scan index 3 is raster position 8, scan index 15 raster 15.
        dequant_luma_4x4(mb_dequant(rig.d), 0, block_levels({{3, 2}, {15, -1}}), false);
        const auto b = rig.d.residual->luma_block(0);
        EXPECT_EQ(b[8], 2 * (1000 * (list + 1) + 8));
        EXPECT_EQ(b[15], -(1000 * (list + 1) + 15));
        EXPECT_EQ(std::count(b.begin(), b.end(), 0), 14);
        std::fill(b.begin(), b.end(), 0);
        rig.d.residual->coded_luma = 0;
    }
    // A block without levels writes nothing and sets no bit.
    rig.start(0, MbKind::Inter);
    dequant_luma_4x4(mb_dequant(rig.d), 3, block_levels({}), false);
    EXPECT_TRUE(rig.scratch_clear());
    EXPECT_EQ(rig.d.mb().nonzero_blocks, 0);
}

TEST(H264ReconstructDequant, AcOnlyKeepsTheDcAndItsBit) {
    Rig rig(1, 1);
    rig.start(0, MbKind::I16x16);
    rig.d.qp_y = 28;
    luma_dc_intra16x16(rig.d, levels16({{0, 1}}));
    // Without AC levels the block's bit comes from the DC alone.
    dequant_luma_4x4(mb_dequant(rig.d), 6, block_levels({}), true);
    EXPECT_EQ(rig.d.residual->luma_block(6)[0], 64);
    EXPECT_EQ(rig.d.residual->coded_luma, 0xFFFF);  // every bit from the DC
    EXPECT_EQ(rig.d.mb().nonzero_blocks, 0);
    // With the AC-only flag scan index 0 is position 1 of the block.
    dequant_luma_4x4(mb_dequant(rig.d), 6, block_levels({{0, 1}}), true);
    EXPECT_EQ(rig.d.residual->luma_block(6)[0], 64);
    EXPECT_EQ(rig.d.residual->luma_block(6)[1], 320);  // raster 1: 16 x 20 at m 4
    EXPECT_EQ(rig.d.mb().nonzero_blocks, 1u << 6);
}

TEST(H264ReconstructDequant, Intra16x16DcAtEveryBlock) {
    constexpr std::pair<int, int> kCases[] = {{28, 64}, {35, 144}, {36, 160}};
    for (auto [qp, want] : kCases) {
        Rig rig(1, 1);
        rig.start(0, MbKind::I16x16);
        rig.d.qp_y = qp;
        luma_dc_intra16x16(rig.d, levels16({{0, 1}}));
        for (int n = 0; n < 16; ++n) EXPECT_EQ(rig.d.residual->luma_block(n)[0], want) << qp << " " << n;
    }
    // A DC at scan index 1 (raster 1) gives a pattern with zeros: only the
    // non-zero results are stored and flagged.
    Rig rig(1, 1);
    rig.start(0, MbKind::I16x16);
    rig.d.qp_y = 36;
    luma_dc_intra16x16(rig.d, levels16({{1, 1}, {2, 1}}));  // raster 1 and 4
    // F = H X H with X(0,1) = X(1,0) = 1: rows/columns 2 and 3 cancel out.
    std::uint16_t want_bits = 0;
    for (int n = 0; n < 16; ++n) {
        const int i = n >> 2, j = n & 3;
        const int hi[4] = {1, 1, -1, -1};  // column 1 of H: (1, 1, -1, -1)
        const int f = hi[j] + hi[i];
        EXPECT_EQ(rig.d.residual->luma_block(n)[0], f * 160) << n;
        if (f) want_bits = std::uint16_t(want_bits | (1u << n));
    }
    EXPECT_EQ(rig.d.residual->coded_luma, want_bits);
}

TEST(H264ReconstructDequant, Luma8x8QuadrantBits) {
    Rig rig(1, 1);
    rig.start(0, MbKind::Inter);
    rig.d.mb().transform_8x8 = 1;
    // 8x8 scan index 2 is raster 8 (row 1, column 0).
    rig.d.qp_y = 36;  // shift 0
    dequant_luma_8x8(mb_dequant(rig.d), 2, block_levels<64>({{2, 3}}));
    EXPECT_EQ(rig.d.residual->luma_quadrant(2)[8], 3 * rig.tables.level_scale_8x8[1][0][8]);
    EXPECT_EQ(rig.d.residual->coded_luma, 1u << 2);
    EXPECT_EQ(rig.d.mb().nonzero_blocks, 0x0300 | 0x3000);  // blocks 8, 9, 12, 13
    // Below 36: (L * LS + 2^(5 - qP/6)) >> (6 - qP/6).
    Rig low(1, 1);
    low.start(0, MbKind::I8x8);
    low.d.qp_y = 30;
    dequant_luma_8x8(mb_dequant(low.d), 0, block_levels<64>({{0, 1}}));
    EXPECT_EQ(low.d.residual->luma_quadrant(0)[0], (low.tables.level_scale_8x8[0][0][0] + 1) >> 1);
}

TEST(H264ReconstructDequant, ChromaDcAndAc) {
    Rig rig(1, 1);
    rig.start(0, MbKind::Inter);
    rig.d.qp_y = 28;  // QPc 28 with offset 0
    const std::array<std::int32_t, 4> dc{1, 0, 0, 0};
    chroma_dc(rig.d, 1, dc);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(rig.d.residual->chroma_block(1, k)[0], 128);
    EXPECT_EQ(rig.d.residual->coded_cr, 0xF);
    EXPECT_EQ(rig.d.residual->coded_cb, 0);

    // A scaled value below 32 before the shift by 5 leaves the block alone.
    Rig tiny(1, 1);
    tiny.start(0, MbKind::Inter);
    tiny.d.qp_y = 0;
    tiny.tables.level_scale_4x4[4][0][0] = 10;
    chroma_dc(tiny.d, 0, dc);
    EXPECT_TRUE(tiny.scratch_clear());

    // qPI = 51 + 12 is clipped to 51 before Table 8-15: QPc 39 (m 3, shift 2).
    Rig ac(1, 1);
    ac.start(0, MbKind::I4x4);
    ac.d.qp_y = 51;
    ac.d.chroma_qp_offset = {0, 12};
    for (std::size_t l = 0; l < 6; ++l) ac.tables.level_scale_4x4[l][3][1] = std::int32_t(10 + l);
    // Scan index 0 is position 1 of the block (raster 1): coefficient 0 is
    // the DC's.
    dequant_chroma_ac(mb_dequant(ac.d), 1, 2, block_levels({{0, 3}}));
    EXPECT_EQ(ac.d.residual->chroma_block(1, 2)[0], 0);
    EXPECT_EQ(ac.d.residual->chroma_block(1, 2)[1], (3 * 12) << 2);  // Intra Cr list
    EXPECT_EQ(ac.d.residual->coded_cr, 1u << 2);
}

// ---------------------------------------------------------------- intra

TEST(H264ReconstructIntra, Intra16x16DcOnlyBlockAddsOne) {
    Rig rig(2, 2);
    rig.start(3, MbKind::I16x16);  // no neighbour decoded: prediction 128
    rig.d.syntax.intra16x16_mode = kIntra16x16Dc;
    rig.d.residual->luma_block(6)[0] = 64;
    rig.d.residual->coded_luma = 1u << 6;
    rig.d.residual->chroma_block(0, 3)[0] = -64;
    rig.d.residual->coded_cb = 1u << 3;
    reconstruct_intra_macroblock(rig.d);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x) {
            const bool in_block = x / 4 == 2 && y / 4 == 1;
            EXPECT_EQ(rig.luma(16 + x, 16 + y), in_block ? 129 : 128) << x << "," << y;
        }
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x) {
            EXPECT_EQ(rig.cb(8 + x, 8 + y), x >= 4 && y >= 4 ? 127 : 128);
            EXPECT_EQ(rig.cr(8 + x, 8 + y), 128);
        }
    EXPECT_TRUE(rig.scratch_clear());
}

TEST(H264ReconstructIntra, FourByFourBlocksPredictFromReconstructedNeighbours) {
    Rig rig(1, 1);
    MacroblockInfo& mb = rig.start(0, MbKind::I4x4);
    // Block (0, 0) DC (128 without neighbours) plus a residual that differs
    // per row; block (1, 0) Horizontal copies its left neighbour's last column.
    mb.intra_pred_modes.fill(kIntraDc);
    mb.intra_pred_modes[1] = kIntraHorizontal;
    auto b0 = rig.d.residual->luma_block(0);
    // Only a vertical frequency: rows get different values, columns equal.
    b0[4] = 256;
    rig.d.residual->coded_luma = 1;
    reconstruct_intra_macroblock(rig.d);
    for (std::size_t y = 0; y < 4; ++y) {
        EXPECT_NE(rig.luma(3, y), 128) << y;
        for (std::size_t x = 4; x < 8; ++x) EXPECT_EQ(rig.luma(x, y), rig.luma(3, y)) << x << "," << y;
    }
    EXPECT_NE(rig.luma(0, 0), rig.luma(0, 3));
    EXPECT_TRUE(rig.scratch_clear());
}

TEST(H264ReconstructIntra, EightByEightModesAndQuadrantAvailability) {
    // Macroblock 1 of a 3x2 picture in its second row, every neighbour
    // decoded; the expected picture is made with the intra kernels and the
    // availability table of the quadrants.
    Rig rig(3, 2);
    std::mt19937 rnd(7);
    for (auto& v : rig.state->planes.luma) v = std::uint8_t(rnd());
    for (std::uint64_t a = 0; a < 4; ++a) rig.start(a, MbKind::I16x16);
    MacroblockInfo& mb = rig.start(4, MbKind::I8x8);
    mb.transform_8x8 = 1;
    const std::uint8_t modes[4] = {kIntraDiagonalDownLeft, kIntraVerticalLeft, kIntraDiagonalDownLeft, kIntraDc};
    for (int n = 0; n < 16; ++n) mb.intra_pred_modes[std::size_t(n)] = modes[2 * ((n >> 2) / 2) + (n & 3) / 2];
    rig.d.residual->luma_quadrant(1)[0] = 640;
    rig.d.residual->coded_luma = 1u << 1;
    std::vector<std::uint8_t> want = rig.state->planes.luma;
    const std::size_t stride = rig.state->planes.width;
    const bool top_right[4] = {true, true, true, false};  // B, C, inside, never
    for (int q = 0; q < 4; ++q) {
        IntraAvailability a{true, true, true, top_right[q]};
        predict_intra_8x8(want, stride, 16 + 8 * (q & 1), 16 + 8 * (q >> 1), modes[q], a);
        if (q == 1) {
            std::array<std::int32_t, 64> c{};
            c[0] = 640;
            inverse_transform_8x8_add(c, std::span(want).subspan(16 * stride + 24), stride);
        }
    }
    reconstruct_intra_macroblock(rig.d);
    for (std::size_t y = 16; y < 32; ++y)
        for (std::size_t x = 16; x < 32; ++x) EXPECT_EQ(rig.luma(x, y), want[y * stride + x]) << x << "," << y;
    EXPECT_TRUE(rig.scratch_clear());
}

TEST(H264ReconstructIntra, PcmSamplesLandInTheirMacroblock) {
    Rig rig(3, 2);
    rig.start(5, MbKind::IPcm);
    std::array<std::uint8_t, 384> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 7 + 1);
    copy_pcm_samples(rig.d, s);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x) EXPECT_EQ(rig.luma(32 + x, 16 + y), s[16 * y + x]);
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x) {
            EXPECT_EQ(rig.cb(16 + x, 8 + y), s[256 + 8 * y + x]);
            EXPECT_EQ(rig.cr(16 + x, 8 + y), s[320 + 8 * y + x]);
        }
    EXPECT_EQ(rig.luma(31, 16), 0);  // the neighbour is untouched
    EXPECT_EQ(rig.cb(15, 8), 128);
}

// ---------------------------------------------------------------- inter

// A frame whose samples are functions of the position.
template <class F, class G>
std::shared_ptr<DecodedPicture> make_frame(std::uint64_t w_mbs, std::uint64_t h_mbs, std::uint32_t num, F luma,
                                           G chroma) {
    Planes p = Planes::make(16 * w_mbs, 16 * h_mbs);
    for (std::size_t y = 0; y < p.height; ++y)
        for (std::size_t x = 0; x < p.width; ++x) p.luma[y * p.width + x] = std::uint8_t(luma(int(x), int(y)));
    for (std::size_t y = 0; y < p.height / 2; ++y)
        for (std::size_t x = 0; x < p.chroma_width; ++x) {
            p.cb[y * p.chroma_width + x] = std::uint8_t(chroma(int(x), int(y), 0));
            p.cr[y * p.chroma_width + x] = std::uint8_t(chroma(int(x), int(y), 1));
        }
    return DecodedPicture::from_planes(p, num, 0);
}

std::shared_ptr<DecodedPicture> flat_frame(std::uint32_t num, int y, int cb, int cr) {
    return make_frame(2, 2, num, [y](int, int) { return y; }, [cb, cr](int, int, int c) { return c ? cr : cb; });
}

struct WeightCase {
    const char* what;
    std::uint8_t mode;
    int r0, r1;
    int luma, cb, cr;  // expected sample values
};

TEST(H264ReconstructInter, RectangleWeightsAndListChoice) {
    // Reference 0: Y 100, Cb 200, Cr 20; reference 1: Y 40, Cb 50, Cr 80.
    // Explicit tables: list 0 index 0 (w 64, o 10) for luma with denominator
    // 5, Cb (w 2, o -3) Cr (w 1, o 5) with denominator 1; index 1 is beyond.
    // Implicit (i 0, j 0) = (48, 16).
    constexpr WeightCase kCases[] = {
        {"default, list 0", kWeightDefault, 0, -1, 100, 200, 20},
        {"default, list 1", kWeightDefault, -1, 0, 40, 50, 80},
        {"default, both", kWeightDefault, 0, 0, 70, 125, 50},
        {"index beyond its list", kWeightDefault, 0, 5, 100, 200, 20},
        {"explicit, list 0", kWeightExplicit, 0, -1, ((100 * 64 + 16) >> 5) + 10, ((200 * 2 + 1) >> 1) - 3,
         ((20 + 1) >> 1) + 5},
        {"explicit beyond the table", kWeightExplicit, 1, -1, 100, 200, 20},
        // Luma and Cb at the unit weight: only the Cr offset tells the
        // weighted prediction from a plain copy.
        {"explicit, list 1, unit weights but one offset", kWeightExplicit, -1, 0, 40, 50, ((80 * 2 + 1) >> 1) + 1},
        {"explicit, both", kWeightExplicit, 0, 0, ((100 * 64 + 40 * 32 + 32) >> 6) + 5,
         ((200 * 2 + 50 * 2 + 2) >> 2) + ((-3 + 0 + 1) >> 1), ((20 * 1 + 80 * 2 + 2) >> 2) + ((5 + 1 + 1) >> 1)},
        {"implicit, both", kWeightImplicit, 0, 0, (100 * 48 + 40 * 16 + 32) >> 6, (200 * 48 + 50 * 16 + 32) >> 6,
         (20 * 48 + 80 * 16 + 32) >> 6},
        {"implicit, one list", kWeightImplicit, -1, 0, 40, 50, 80},
    };
    for (const auto& c : kCases) {
        Rig rig(2, 2);
        rig.lists.list0 = {{flat_frame(1, 100, 200, 20), false}, {flat_frame(2, 100, 200, 20), false}};
        rig.lists.list1 = {{flat_frame(3, 40, 50, 80), false}};
        rig.d.weight_mode = c.mode;
        rig.d.luma_log2_weight_denom = 5;
        rig.d.chroma_log2_weight_denom = 1;
        rig.d.luma_weights[0] = {{64, 10}};
        rig.d.luma_weights[1] = {{32, 0}};
        rig.d.chroma_weights[0] = {{2, -3, 1, 5}};
        rig.d.chroma_weights[1] = {{2, 0, 2, 1}};
        rig.d.implicit_weights = {{48, 16}};
        rig.d.implicit_row_length = 1;
        MacroblockInfo& mb = rig.start(3, MbKind::Inter);
        mb.ref_idx_l0.fill(std::int8_t(c.r0));
        mb.ref_idx_l1.fill(std::int8_t(c.r1));
        mb.mv_l0.fill({5, -3});  // fractional, but on flat frames every position gives the frame's value
        mb.mv_l1.fill({-9, 14});
        predict_inter_block(rig.d, inter_mb(rig.d), 2, 0, 2, 4);
        EXPECT_EQ(rig.luma(16 + 8, 16), c.luma) << c.what;
        EXPECT_EQ(rig.luma(31, 31), c.luma) << c.what;
        EXPECT_EQ(rig.luma(16 + 7, 16), 0) << c.what;  // left half untouched
        EXPECT_EQ(rig.cb(8 + 4, 8), c.cb) << c.what;
        EXPECT_EQ(rig.cr(15, 15), c.cr) << c.what;
        EXPECT_EQ(rig.cr(8 + 3, 8), 128) << c.what;
    }
}

TEST(H264ReconstructInter, NoPredictingListKeepsTheSamplesAndAddsResidual) {
    Rig rig(1, 1);
    rig.lists.list0 = {{flat_frame(1, 100, 100, 100), false}};
    std::fill(rig.state->planes.luma.begin(), rig.state->planes.luma.end(), 7);
    rig.start(0, MbKind::Inter);  // both reference indices -1
    rig.d.residual->luma_block(0)[0] = 64;
    rig.d.residual->coded_luma = 1;
    predict_inter_macroblock(rig.d);
    add_inter_residual(rig.d);
    EXPECT_EQ(rig.luma(0, 0), 8);
    EXPECT_EQ(rig.luma(4, 0), 7);
    EXPECT_EQ(rig.cb(0, 0), 128);
    EXPECT_TRUE(rig.scratch_clear());
}

// Integer motion on a frame whose luma is (x + 3y) & 255 and chroma
// (2x + y) & 255 makes every rectangle show which vector it used.
int ramp(int x, int y) { return (x + 3 * y) & 255; }
int chroma_ramp(int x, int y, int c) { return (2 * x + y + 50 * c) & 255; }

struct LayoutCase {
    const char* what;
    MbKind kind;
    std::uint8_t shape;
    std::array<std::uint8_t, 4> sub_shape;
    std::array<std::uint8_t, 4> sub_direct;
    bool inference;
    // The 4x4 blocks that make one rectangle share a group number.
    std::array<int, 16> group;
};

TEST(H264ReconstructInter, EachRectangleUsesItsOwnMotion) {
    const LayoutCase kCases[] = {
        {"16x8", MbKind::Inter, 1, {}, {}, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"8x16", MbKind::Inter, 2, {}, {}, false, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}},
        {"8x8 subshapes", MbKind::Inter, 3, {0, 1, 2, 3}, {}, false,
         {0, 0, 1, 1, 0, 0, 2, 2, 3, 4, 5, 6, 3, 4, 7, 8}},
        {"8x8 direct, inference", MbKind::Inter, 3, {3, 0, 0, 0}, {1, 0, 0, 0}, true,
         {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}},
        {"8x8 direct, no inference", MbKind::Inter, 3, {0, 0, 0, 0}, {1, 0, 0, 0}, false,
         {0, 1, 4, 4, 2, 3, 4, 4, 5, 5, 6, 6, 5, 5, 6, 6}},
        {"B_Skip, inference", MbKind::BSkip, 0, {}, {}, true, {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}},
        {"B_Direct_16x16, no inference", MbKind::BDirect16x16, 0, {}, {}, false,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"P_Skip", MbKind::PSkip, 0, {}, {}, false, {}},
    };
    for (const auto& c : kCases) {
        Rig rig(3, 3);
        rig.lists.list0 = {{make_frame(3, 3, 1, ramp, chroma_ramp), false}};
        rig.sps.direct_8x8_inference_flag = c.inference;
        MacroblockInfo& mb = rig.start(4, c.kind);
        rig.d.syntax.shape = c.shape;
        for (std::size_t i = 0; i < 4; ++i) {
            rig.d.syntax.sub[i].shape = c.sub_shape[i];
            rig.d.syntax.sub[i].direct = c.sub_direct[i];
        }
        mb.ref_idx_l0.fill(0);
        // Group g moves by (g - 3, 2 - g) samples.
        for (std::size_t n = 0; n < 16; ++n)
            mb.mv_l0[n] = MotionVector{std::int16_t(4 * (c.group[n] - 3)), std::int16_t(4 * (2 - c.group[n]))};
        predict_inter_macroblock(rig.d);
        for (int n = 0; n < 16; ++n) {
            const int dx = c.group[std::size_t(n)] - 3, dy = 2 - c.group[std::size_t(n)];
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const int px = 16 + 4 * (n & 3) + x, py = 16 + 4 * (n >> 2) + y;
                    ASSERT_EQ(rig.luma(std::size_t(px), std::size_t(py)), ramp(px + dx, py + dy))
                        << c.what << " block " << n;
                }
            // Chroma vectors are the luma ones in eighth samples: half the
            // luma displacement on a 2x2 block of the 4x4 block.
            const int cx = 8 + 2 * (n & 3), cy = 8 + 2 * (n >> 2);
            const int f = (4 * dx) & 7, g = (4 * dy) & 7;
            const int ix = cx + ((4 * dx) >> 3), iy = cy + ((4 * dy) >> 3);
            const int want = ((8 - f) * (8 - g) * chroma_ramp(ix, iy, 1) + f * (8 - g) * chroma_ramp(ix + 1, iy, 1) +
                              (8 - f) * g * chroma_ramp(ix, iy + 1, 1) + f * g * chroma_ramp(ix + 1, iy + 1, 1) + 32) >>
                             6;
            EXPECT_EQ(rig.cr(std::size_t(cx), std::size_t(cy)), want) << c.what << " block " << n;
        }
    }
}

TEST(H264ReconstructInter, MotionUniform) {
    PictureDecodeState state;
    state.macroblocks.resize(2);
    MacroblockInfo& mb = state.macroblocks[1];
    mb.ref_idx_l0.fill(1);
    mb.mv_l0.fill({3, -2});
    EXPECT_TRUE(motion_uniform(state, 1));
    mb.mv_l1[15] = {0, 1};
    EXPECT_FALSE(motion_uniform(state, 1));
    mb.mv_l1[15] = {};
    mb.ref_idx_l1[2] = 0;
    EXPECT_FALSE(motion_uniform(state, 1));
    mb.ref_idx_l1[2] = -1;
    mb.mv_l0[5] = {3, -1};
    EXPECT_FALSE(motion_uniform(state, 1));
    EXPECT_THROW(motion_uniform(state, 2), DecoderFault);
}

TEST(H264ReconstructInter, InterResidualWithThe8x8Transform) {
    Rig rig(1, 1);
    rig.lists.list0 = {{flat_frame(1, 50, 60, 70), false}};
    MacroblockInfo& mb = rig.start(0, MbKind::Inter);
    mb.transform_8x8 = 1;
    mb.ref_idx_l0.fill(0);
    // Quadrant 1 carries a DC of +2 per sample; with the 8x8 transform bit 1
    // means quadrant 1, not 4x4 block 1.
    rig.d.residual->luma_quadrant(1)[0] = 128;
    rig.d.residual->coded_luma = 1u << 1;
    rig.d.residual->chroma_block(1, 0)[0] = 64;
    rig.d.residual->coded_cr = 1;
    predict_inter_macroblock(rig.d);
    add_inter_residual(rig.d);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x) EXPECT_EQ(rig.luma(x, y), x >= 8 && y < 8 ? 52 : 50) << x << "," << y;
    EXPECT_EQ(rig.cr(0, 0), 71);
    EXPECT_EQ(rig.cr(4, 0), 70);
    EXPECT_EQ(rig.cb(0, 0), 60);
    EXPECT_TRUE(rig.scratch_clear());
}

// motion_compensate reads a complete frame as whole planes and a frame with
// rows missing row by row; the plane-based predictions of inter.hpp clamp
// every coordinate on their own. Both agree for vectors inside, across and
// far outside every edge, on a complete frame and on one whose middle row
// was read (and so turned grey) before it could be stored.
TEST(H264ReconstructInter, MotionCompensationMatchesPerSampleClamping) {
    std::mt19937 rnd(11);
    constexpr int kW = 48, kH = 48;
    Planes p = Planes::make(kW, kH);
    for (auto& v : p.luma) v = std::uint8_t(rnd());
    for (auto& v : p.cb) v = std::uint8_t(rnd());
    for (auto& v : p.cr) v = std::uint8_t(rnd());
    const auto complete = DecodedPicture::from_planes(p, 1, 0);
    ASSERT_TRUE(complete->complete());

    const auto damaged = std::make_shared<DecodedPicture>(kW / 16, kH / 16, 2, 0);
    const std::vector<MacroblockInfo> table(9);
    damaged->store_row_from(p, 0, table, no_identity_lookup());
    EXPECT_EQ(damaged->row(1).luma[0], 128);  // read before it was stored
    damaged->store_row_from(p, 1, table, no_identity_lookup());
    damaged->store_row_from(p, 2, table, no_identity_lookup());
    ASSERT_FALSE(damaged->complete());
    Planes grey_row = p;
    std::fill_n(grey_row.luma.begin() + 16 * kW, 16 * kW, 128);
    std::fill_n(grey_row.cb.begin() + 8 * (kW / 2), 8 * (kW / 2), 128);
    std::fill_n(grey_row.cr.begin() + 8 * (kW / 2), 8 * (kW / 2), 128);

    constexpr int kSizes[3] = {4, 8, 16};
    std::uniform_int_distribution<int> mv_near(-100, 100), mv_far(-800, 800), pick(0, 2);
    for (const auto& [frame, planes] : {std::pair{complete, &p}, std::pair{damaged, &grey_row}}) {
        const test::RefPlane luma{planes->luma, kW, kW, kH}, cb{planes->cb, kW / 2, kW / 2, kH / 2},
            cr{planes->cr, kW / 2, kW / 2, kH / 2};
        for (int trial = 0; trial < 600; ++trial) {
            const int w = kSizes[pick(rnd)], h = kSizes[pick(rnd)];
            const int x = std::uniform_int_distribution<int>(0, (kW - w) / 4)(rnd) * 4;
            const int y = std::uniform_int_distribution<int>(0, (kH - h) / 4)(rnd) * 4;
            const MotionVector mv{std::int16_t(trial % 2 ? mv_near(rnd) : mv_far(rnd)),
                                  std::int16_t(trial % 3 ? mv_near(rnd) : mv_far(rnd))};
            std::array<std::uint8_t, 16 * 16> got_y{}, want_y{};
            std::array<std::uint8_t, 8 * 8> got_cb{}, got_cr{}, want_cb{}, want_cr{};
            motion_compensate(inter_dsp(), *frame, mv, x, y, w, h,
                              PredTarget{got_y.data(), got_cb.data(), got_cr.data(), 16, 8});
            test::predict_luma_block(luma, x, y, mv.x, mv.y, w, h, want_y, 16);
            test::predict_chroma_block(cb, x / 2, y / 2, mv.x, mv.y, w / 2, h / 2, want_cb, 8);
            test::predict_chroma_block(cr, x / 2, y / 2, mv.x, mv.y, w / 2, h / 2, want_cr, 8);
            const bool whole = frame->complete();
            ASSERT_EQ(got_y, want_y) << "trial " << trial << " mv " << mv.x << "," << mv.y << " complete " << whole;
            ASSERT_EQ(got_cb, want_cb) << "trial " << trial << " complete " << whole;
            ASSERT_EQ(got_cr, want_cr) << "trial " << trial << " complete " << whole;
        }
    }
}

TEST(H264ReconstructInter, RowsNeverStoredPredictGrey) {
    auto frame = std::make_shared<DecodedPicture>(2, 3, 1, 0);
    Planes dark = Planes::make(32, 48);
    frame->store_row(0, build_mb_row(dark, 0, std::vector<MacroblockInfo>(6), 2, no_identity_lookup()));
    std::array<std::uint8_t, 256> y{};
    std::array<std::uint8_t, 64> cb{}, cr{};
    const PredTarget out{y.data(), cb.data(), cr.data(), 16, 8};
    motion_compensate(inter_dsp(), *frame, MotionVector{0, 4 * 16}, 0, 0, 16, 16, out);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](auto v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(cb.begin(), cb.end(), [](auto v) { return v == 128; }));
    EXPECT_TRUE(frame->has_row(1));
    // Row 0 keeps its stored samples.
    motion_compensate(inter_dsp(), *frame, MotionVector{}, 0, 0, 16, 16, out);
    EXPECT_EQ(y[0], 0);
}

TEST(H264ReconstructInter, BrokenInvariantsAreFaults) {
    Rig rig(1, 1);
    rig.start(0, MbKind::Inter);
    EXPECT_THROW(predict_inter_block(rig.d, inter_mb(rig.d), 3, 0, 2, 1), DecoderFault);
    EXPECT_THROW(predict_inter_block(rig.d, inter_mb(rig.d), 0, 0, 3, 1), DecoderFault);
    rig.d.syntax.shape = 4;
    EXPECT_THROW(predict_inter_macroblock(rig.d), DecoderFault);
    rig.start(0, MbKind::I4x4);
    EXPECT_THROW(predict_inter_macroblock(rig.d), DecoderFault);
    rig.start(0, MbKind::PSkip);
    EXPECT_THROW(reconstruct_intra_macroblock(rig.d), DecoderFault);
    EXPECT_THROW(dequant_luma_4x4(mb_dequant(rig.d), 16, block_levels({}), false), DecoderFault);
    rig.d.qp_y = 52;
    EXPECT_THROW(dequant_luma_4x4(mb_dequant(rig.d), 0, block_levels({{0, 1}}), false), DecoderFault);
    // A macroblock address outside the planes.
    rig.d.mb_y = 1;
    std::array<std::uint8_t, 384> pcm{};
    EXPECT_THROW(copy_pcm_samples(rig.d, pcm), DecoderFault);
    std::array<std::uint8_t, 256> y{};
    EXPECT_THROW(motion_compensate(inter_dsp(), *flat_frame(1, 0, 0, 0), {}, 0, 0, 12, 4,
                                   PredTarget{y.data(), y.data(), y.data(), 16, 8}),
                 DecoderFault);
}

// ---------------------------------------------------------------- SIMD kernels

// Samples of which about one in four is 0 or 255, so filters overshoot.
void noise(std::mt19937& rnd, std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = rnd();
        p[i] = (r & 3) == 0 ? ((r & 4) ? 255 : 0) : std::uint8_t(r >> 8);
    }
}

// A window of cols x n samples inside a larger buffer, held twice: the
// window's samples are the same noise in both copies, every byte around it
// (a margin on each side of every row, a row above and below) differs. A
// kernel that lets anything outside the window into its result gives
// different results on the two copies.
struct Window {
    static constexpr int kMargin = 16;
    std::ptrdiff_t stride;
    std::vector<std::uint8_t> a, b;
    Window(std::mt19937& rnd, int cols, int n) : stride(cols + 2 * kMargin) {
        a.resize(std::size_t(stride * (n + 2)));
        noise(rnd, a.data(), a.size());
        b = a;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const auto row = std::ptrdiff_t(i) / stride, col = std::ptrdiff_t(i) % stride;
            if (row < 1 || row > n || col < kMargin || col >= kMargin + cols) b[i] = std::uint8_t(~a[i]);
        }
    }
    const std::uint8_t* first(const std::vector<std::uint8_t>& copy) const { return copy.data() + stride + kMargin; }
};

struct Variant {
    std::string name;
    const InterDsp* dsp;
};

std::vector<Variant> inter_variants() {
    std::vector<Variant> v;
    if (const InterDsp* d = inter_dsp_sse2()) v.push_back({"sse2", d});
    if (const InterDsp* d = inter_dsp_ssse3()) v.push_back({"ssse3", d});
    if (const InterDsp* d = inter_dsp_avx2()) v.push_back({"avx2", d});
    return v;
}

TEST(H264ReconstructDsp, LumaInterpolationVariantsMatchThePlainKernel) {
    const InterDsp& ref = inter_dsp_reference();
    std::mt19937 rnd(1);
    for (const Variant& v : inter_variants())
        for (int w : {4, 8, 16})
            for (int h : {4, 8, 16})
                for (int pos = 0; pos < 16; ++pos)
                    for (int trial = 0; trial < 3; ++trial) {
                        const Window window(rnd, w + 5, h + 5);
                        const std::ptrdiff_t ds = w + 3;
                        std::vector<std::uint8_t> want(std::size_t(ds * h), 0xA5), got = want, other = want;
                        ref.luma(window.first(window.a), window.stride, pos / 4, pos % 4, w, h, want.data(), ds);
                        v.dsp->luma(window.first(window.a), window.stride, pos / 4, pos % 4, w, h, got.data(), ds);
                        v.dsp->luma(window.first(window.b), window.stride, pos / 4, pos % 4, w, h, other.data(), ds);
                        ASSERT_EQ(got, want) << v.name << " " << w << "x" << h << " position " << pos;
                        ASSERT_EQ(other, want) << v.name << " reads outside the window, " << w << "x" << h
                                               << " position " << pos;
                    }
}

TEST(H264ReconstructDsp, ChromaInterpolationVariantsMatchThePlainKernel) {
    const InterDsp& ref = inter_dsp_reference();
    std::mt19937 rnd(2);
    for (const Variant& v : inter_variants())
        for (int w : {2, 4, 8})
            for (int h : {2, 4, 8})
                for (int pos = 0; pos < 64; ++pos) {
                    const Window window(rnd, w + 1, h + 1);
                    const std::ptrdiff_t ds = w + 1;
                    std::vector<std::uint8_t> want(std::size_t(ds * h), 0x5A), got = want, other = want;
                    ref.chroma(window.first(window.a), window.stride, pos / 8, pos % 8, w, h, want.data(), ds);
                    v.dsp->chroma(window.first(window.a), window.stride, pos / 8, pos % 8, w, h, got.data(), ds);
                    v.dsp->chroma(window.first(window.b), window.stride, pos / 8, pos % 8, w, h, other.data(), ds);
                    ASSERT_EQ(got, want) << v.name << " " << w << "x" << h << " position " << pos;
                    ASSERT_EQ(other, want) << v.name << " reads outside the window, " << w << "x" << h << " position "
                                           << pos;
                    // The paired kernel, with the window as Cb and its other
                    // copy as Cr (the same samples, different surroundings).
                    std::vector<std::uint8_t> pair_cb(want.size(), 0x5A), pair_cr = pair_cb;
                    v.dsp->chroma_pair(window.first(window.a), window.first(window.b), window.stride, pos / 8, pos % 8,
                                       w, h, pair_cb.data(), pair_cr.data(), ds);
                    ASSERT_EQ(pair_cb, want) << v.name << " pair " << w << "x" << h << " position " << pos;
                    ASSERT_EQ(pair_cr, want) << v.name << " pair " << w << "x" << h << " position " << pos;
                }
}

TEST(H264ReconstructDsp, WeightedPredictionVariantsMatchThePlainKernel) {
    const InterDsp& ref = inter_dsp_reference();
    std::mt19937 rnd(3);
    std::uniform_int_distribution<int> weight(-128, 127), implicit(-64, 128), offset(-128, 127), denom(0, 7);
    for (const Variant& v : inter_variants())
        for (int trial = 0; trial < 3000; ++trial) {
            const int w = 2 << ((trial / 6) % 4), h = 2 << ((trial / 24) % 4);
            const int lists = 1 + (trial / 96) % 3;  // 1 list 0, 2 list 1, 3 both
            SampleWeights sw{};
            switch (trial % 6) {
            case 0: break;  // default
            case 5: {
                // Weights that amount to the default prediction (2^logWD each,
                // offsets rounding to 0), and near misses of them.
                const int d = denom(rnd), near = int(rnd() % 4);
                sw = SampleWeights{1, d, (1 << d) + (near == 1), 1 << d, near == 2 ? 1 : 0, near == 3 ? -1 : 0};
                break;
            }
            case 1:
            case 2: sw = SampleWeights{1, denom(rnd), weight(rnd), weight(rnd), offset(rnd), offset(rnd)}; break;
            case 3: sw = SampleWeights{1, 5, implicit(rnd), implicit(rnd), 0, 0}; break;
            case 4: sw = SampleWeights{1, denom(rnd), 127, -128, 127, -128}; break;
            }
            std::array<std::uint8_t, 16 * 16> p0{}, p1{};
            noise(rnd, p0.data(), p0.size());
            noise(rnd, p1.data(), p1.size());
            const std::ptrdiff_t ds = 19;
            std::vector<std::uint8_t> want(std::size_t(ds * h), 0x3C), got = want;
            const std::uint8_t* a = lists & 1 ? p0.data() : nullptr;
            const std::uint8_t* b = lists & 2 ? p1.data() : nullptr;
            ref.weighted(want.data(), ds, a, b, 16, w, h, sw);
            v.dsp->weighted(got.data(), ds, a, b, 16, w, h, sw);
            ASSERT_EQ(got, want) << v.name << " trial " << trial << " " << w << "x" << h << " lists " << lists
                                 << " weighted " << int(sw.weighted) << " logWD " << sw.log_wd << " w " << sw.w0 << ","
                                 << sw.w1 << " o " << sw.o0 << "," << sw.o1;
        }
}

}  // namespace
}  // namespace h264_reconstruct_test
}  // namespace ostrel::video::h264
