// The deblocking filter: the SSE2 edge kernels against the plain ones, edge
// selection and boundary strengths on hand-made macroblock tables, and the
// sample effects that depend on slices, QPs and the transform size.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "h264/deblock.hpp"
#include "h264/fault.hpp"
#include "h264_compare.hpp"
#include "h264_test_util.hpp"
#include "ostrel/video/h264/picture.hpp"

namespace ostrel::video::h264 {
namespace h264_deblock_test {
namespace {

// ---------------------------------------------------------------- SSE2 kernels

struct KernelRun {
    bool luma;
    bool strong;
    bool vertical;
};

// A plane with a step at the edge plus noise of about beta, so that lines
// pass and fail filterSamplesFlag and the ap / aq / strong tests in a mix;
// some planes sit near 0 or 255 to reach the clipping.
std::vector<std::uint8_t> random_plane(std::mt19937& rng, std::size_t stride, std::size_t rows, int edge_pos,
                                       bool vertical, int alpha, int beta) {
    std::vector<std::uint8_t> s(stride * rows);
    const int base = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? (rng() % 2 ? 3 : 252)
                                                                         : std::uniform_int_distribution<int>(0, 255)(rng);
    const int step = std::uniform_int_distribution<int>(-alpha - 2, alpha + 2)(rng);
    const int noise = std::max(1, beta + 1);
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < stride; ++x) {
            const int pos = int(vertical ? x : y);
            int v = base + (pos >= edge_pos ? step : 0) + std::uniform_int_distribution<int>(-noise, noise)(rng);
            s[y * stride + x] = std::uint8_t(std::clamp(v, 0, 255));
        }
    return s;
}

TEST(H264DeblockDsp, SimdKernelsMatchThePlainOnes) {
    const DeblockDsp* sse2 = deblock_dsp_sse2();
    if (!sse2) GTEST_SKIP() << "no SSE2 kernels in this build";
    const DeblockDsp* avx2 = deblock_dsp_avx2();
    EXPECT_EQ(deblock_dsp().luma_normal, (avx2 ? avx2 : sse2)->luma_normal)
        << "the fastest kernels are not the ones in use";
    for (const DeblockDsp* simd : {sse2, avx2}) {
        if (!simd) continue;
        const DeblockDsp& ref = deblock_dsp_reference();
        std::mt19937 rng(1234);
        int changed = 0;
        for (int iter = 0; iter < 6000; ++iter) {
            const KernelRun k{iter % 2 == 0, (iter / 2) % 2 == 0, (iter / 4) % 2 == 0};
            // Odd strides too.
            const std::size_t stride = 24 + std::size_t(rng() % 3) * 8 + std::size_t(rng() % 2);
            const std::size_t rows = 24;
            const int index_a = std::uniform_int_distribution<int>(16, 51)(rng);
            const int index_b = std::uniform_int_distribution<int>(16, 51)(rng);
            const int alpha = alpha_table_8_16[std::size_t(index_a)], beta = beta_table_8_16[std::size_t(index_b)];
            std::array<std::int8_t, 4> tc0{};
            for (auto& t : tc0) {
                const int bs = std::uniform_int_distribution<int>(0, 3)(rng);
                t = bs == 0 ? std::int8_t(-1)
                            : std::int8_t(tc0_table_8_17[std::size_t(index_a)][std::size_t(bs - 1)]);
            }
            const int edge = 8 + int(rng() % 2) * 4;
            auto a = random_plane(rng, stride, rows, edge, k.vertical, alpha, beta);
            auto b = a;
            const auto before = a;
            const std::ptrdiff_t across = k.vertical ? 1 : std::ptrdiff_t(stride);
            const std::ptrdiff_t along = k.vertical ? std::ptrdiff_t(stride) : 1;
            const std::size_t x0 = k.vertical ? std::size_t(edge) : 4, y0 = k.vertical ? 4 : std::size_t(edge);
            auto pick = [&](const DeblockDsp& d) {
                return k.luma ? (k.strong ? d.luma_strong : d.luma_normal)
                              : (k.strong ? d.chroma_strong : d.chroma_normal);
            };
            pick(ref)(a.data() + y0 * stride + x0, across, along, alpha, beta, tc0.data());
            pick(*simd)(b.data() + y0 * stride + x0, across, along, alpha, beta, tc0.data());
            ASSERT_EQ(a, b) << (simd == sse2 ? "sse2" : "avx2") << " iteration " << iter
                            << (k.luma ? " luma" : " chroma") << (k.strong ? " strong" : " normal")
                            << (k.vertical ? " vertical" : " horizontal") << " alpha " << alpha << " beta " << beta;
            if (a != before) ++changed;
        }
        // The inputs must exercise the filters, not only the early exits.
        EXPECT_GT(changed, 3000);
    }
}

// ---------------------------------------------------------------- macroblock tables

constexpr std::uint32_t kPicA = 10, kPicB = 11, kPicC = 12;

// A picture of w x h macroblocks with hand-set records. Luma is 100 left of
// (or above) a chosen edge and 110 after it where a test needs samples.
class H264DeblockPicture : public ::testing::Test {
protected:
    void make(std::uint64_t w, std::uint64_t h) {
        state = PictureDecodeState::make(std::make_shared<DecodedPicture>(w, h, 99, 0), 0);
    }
    std::uint32_t slice(std::uint32_t idc = 0, std::int32_t offset_a = 0, std::int32_t offset_b = 0,
                        std::vector<std::uint32_t> l0 = {kPicA, kPicB}, std::vector<std::uint32_t> l1 = {}) {
        SliceRecord r;
        r.list0_ids = std::move(l0);
        r.list1_ids = std::move(l1);
        r.disable_deblocking_filter_idc = idc;
        r.filter_offset_a = offset_a;
        r.filter_offset_b = offset_b;
        state->slice_records.push_back(std::move(r));
        return std::uint32_t(state->slice_records.size() - 1);
    }
    MacroblockInfo& mb(std::uint64_t x, std::uint64_t y) { return state->macroblocks[y * state->width_mbs + x]; }
    MacroblockInfo& intra(std::uint64_t x, std::uint64_t y, std::uint32_t slice_num, MbKind kind = MbKind::I4x4,
                          std::uint8_t qp = 30) {
        MacroblockInfo& m = mb(x, y);
        m = MacroblockInfo{};
        m.slice_num = slice_num;
        m.kind = kind;
        m.qp_y = m.qp_cb = m.qp_cr = qp;
        return m;
    }
    // One list-0 vector for the whole macroblock.
    MacroblockInfo& inter(std::uint64_t x, std::uint64_t y, std::uint32_t slice_num, std::int8_t ref = 0,
                          MotionVector mv = {}, std::uint8_t qp = 30) {
        MacroblockInfo& m = mb(x, y);
        m = MacroblockInfo{};
        m.slice_num = slice_num;
        m.kind = MbKind::Inter;
        m.qp_y = m.qp_cb = m.qp_cr = qp;
        m.ref_idx_l0.fill(ref);
        m.mv_l0.fill(mv);
        return m;
    }
    MacroblockEdges edges(std::uint64_t x, std::uint64_t y) {
        return macroblock_edges(*state, y * state->width_mbs + x);
    }
    void deblock_all() {
        for (std::uint64_t a = 0; a < state->macroblocks.size(); ++a) deblock_macroblock(*state, a);
    }
    std::uint8_t& luma(std::uint64_t x, std::uint64_t y) { return state->planes.luma[y * state->planes.width + x]; }
    std::uint8_t& cb(std::uint64_t x, std::uint64_t y) { return state->planes.cb[y * state->planes.chroma_width + x]; }
    // Luma 100 before column (or row) `at`, 110 from it on; chroma likewise at at / 2.
    void step_at(std::uint64_t at, bool vertical) {
        for (std::uint64_t y = 0; y < state->planes.height; ++y)
            for (std::uint64_t x = 0; x < state->planes.width; ++x) luma(x, y) = (vertical ? x : y) < at ? 100 : 110;
        for (std::uint64_t y = 0; y < state->planes.height / 2; ++y)
            for (std::uint64_t x = 0; x < state->planes.chroma_width; ++x) {
                cb(x, y) = (vertical ? x : y) < at / 2 ? 100 : 110;
                state->planes.cr[y * state->planes.chroma_width + x] = cb(x, y);
            }
    }

    std::unique_ptr<PictureDecodeState> state;
};

using Bs = std::array<std::uint8_t, 16>;

TEST_F(H264DeblockPicture, PartitionReferenceIds) {
    make(1, 1);
    const std::uint32_t s = slice(0, 0, 0, {kPicA, kPicB}, {kPicC});
    MacroblockInfo& m = inter(0, 0, s);
    m.ref_idx_l0 = {0, 1, 2, -1};
    m.ref_idx_l1 = {-1, 0, 0, 5};
    const auto ids = partition_reference_ids(m, state->slice_records[s]);
    auto pack = [](std::uint32_t l1, std::uint32_t l0) { return (std::uint64_t(l1) << 32) | l0; };
    EXPECT_EQ(ids[0], pack(kNoReference, kPicA));
    EXPECT_EQ(ids[1], pack(kPicC, kPicB));
    EXPECT_EQ(ids[2], pack(kPicC, kReferenceOutOfList));
    EXPECT_EQ(ids[3], pack(kReferenceOutOfList, kNoReference));
}

TEST_F(H264DeblockPicture, IntraStrengths) {
    make(2, 2);
    const std::uint32_t s = slice();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) intra(std::uint64_t(x), std::uint64_t(y), s);
    // Top-left: no macroblock edges at the picture border.
    const Bs internal{0, 0, 0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    MacroblockEdges e = edges(0, 0);
    ASSERT_TRUE(e.filter);
    EXPECT_FALSE(e.left);
    EXPECT_FALSE(e.top);
    EXPECT_EQ(e.bs_vertical, internal);
    EXPECT_EQ(e.bs_horizontal, internal);
    e = edges(1, 0);
    EXPECT_EQ(e.bs_vertical, (Bs{4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
    EXPECT_EQ(e.bs_horizontal, internal);
    // 8x8 transform: only the middle internal edge.
    mb(1, 1).transform_8x8 = 1;
    e = edges(1, 1);
    const Bs t8{4, 4, 4, 4, 0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0};
    EXPECT_EQ(e.bs_vertical, t8);
    EXPECT_EQ(e.bs_horizontal, t8);
    // An intra neighbour of an inter macroblock also gives bS 4.
    inter(0, 1, s);
    e = edges(0, 1);
    EXPECT_EQ(e.bs_horizontal, (Bs{4, 4, 4, 4}));
    EXPECT_EQ(e.bs_vertical, Bs{});
}

// Boundary strengths of random inter macroblocks against the rule written
// out block by block with motion_differs: lists in which both lists name the
// same pictures (crossed pairs), indices past a list, one or two lists per
// partition and vectors a few quarter samples apart, so every shortcut of the
// strength derivation meets the cases it must not change.
TEST_F(H264DeblockPicture, InterStrengthsMatchTheBlockRule) {
    make(2, 2);
    const std::uint32_t s = slice(0, 0, 0, {kPicA, kPicB, kPicC}, {kPicB, kPicA});
    std::mt19937 rnd(7);
    const auto random_mb = [&](MacroblockInfo& m) {
        m = MacroblockInfo{};
        m.slice_num = s;
        m.kind = MbKind::Inter;
        m.qp_y = m.qp_cb = m.qp_cr = 30;
        m.transform_8x8 = std::uint8_t(rnd() % 4 == 0);
        m.nonzero_blocks = std::uint16_t(rnd() % 3 == 0 ? rnd() & rnd() : 0);
        for (int q = 0; q < 4; ++q) {
            const unsigned lists = 1 + rnd() % 3;
            m.ref_idx_l0[q] = (lists & 1) ? std::int8_t(rnd() % 4) : std::int8_t(-1);  // 3 lies past list 0
            m.ref_idx_l1[q] = (lists & 2) ? std::int8_t(rnd() % 3) : std::int8_t(-1);  // 2 past list 1
        }
        const MotionVector base{std::int16_t(rnd() % 9), std::int16_t(rnd() % 9)};
        for (int n = 0; n < 16; ++n) {
            const auto jitter = [&](std::int16_t v) { return std::int16_t(rnd() % 2 ? v : v + int(rnd() % 11) - 5); };
            m.mv_l0[std::size_t(n)] = {jitter(base.x), jitter(base.y)};
            m.mv_l1[std::size_t(n)] = {jitter(base.y), jitter(base.x)};
        }
        if (rnd() % 3 == 0) m.mv_l1 = m.mv_l0;
        if (rnd() % 3 == 0) {  // one motion for the whole macroblock, as skipped ones have
            m.ref_idx_l0.fill(m.ref_idx_l0[0]);
            m.ref_idx_l1.fill(m.ref_idx_l1[0]);
            m.mv_l0.fill(m.mv_l0[0]);
            m.mv_l1.fill(m.mv_l1[0]);
        }
    };
    const auto motion = [&](const MacroblockInfo& m, int n) {
        const auto ids = partition_reference_ids(m, state->slice_records[s]);
        const std::uint64_t id = ids[std::size_t(((n >> 3) << 1) | ((n & 3) >> 1))];
        BlockMotion b;
        b.refs = id;
        const bool use0 = b.ref_l0() != kNoReference, use1 = b.ref_l1() != kNoReference;
        const MotionVector v0 = m.mv_l0[std::size_t(n)], v1 = m.mv_l1[std::size_t(n)];
        b.mv_l0 = {use0 ? v0.x : std::int16_t(0), use0 ? v0.y : std::int16_t(0)};
        b.mv_l1 = {use1 ? v1.x : std::int16_t(0), use1 ? v1.y : std::int16_t(0)};
        return b;
    };
    const auto rule = [&](const MacroblockInfo& p_mb, int p, const MacroblockInfo& q_mb, int q) {
        if (((p_mb.nonzero_blocks >> p) | (q_mb.nonzero_blocks >> q)) & 1) return 2;
        return motion_differs(motion(p_mb, p), motion(q_mb, q)) ? 1 : 0;
    };
    for (int trial = 0; trial < 400; ++trial) {
        random_mb(mb(0, 1));
        random_mb(mb(1, 0));
        const MacroblockInfo& cur = mb(1, 1);
        random_mb(mb(1, 1));
        const MacroblockEdges e = edges(1, 1);
        Bs want_v{}, want_h{};
        for (int k = 0; k < 4; ++k) {
            want_v[std::size_t(k)] = std::uint8_t(rule(mb(0, 1), 4 * k + 3, cur, 4 * k));
            want_h[std::size_t(k)] = std::uint8_t(rule(mb(1, 0), 12 + k, cur, k));
            for (int edge = 1; edge < 4; ++edge) {
                if (cur.transform_8x8 && edge != 2) continue;
                want_v[std::size_t(4 * edge + k)] = std::uint8_t(rule(cur, 4 * k + edge - 1, cur, 4 * k + edge));
                want_h[std::size_t(4 * edge + k)] = std::uint8_t(rule(cur, 4 * (edge - 1) + k, cur, 4 * edge + k));
            }
        }
        ASSERT_EQ(e.bs_vertical, want_v) << "trial " << trial;
        ASSERT_EQ(e.bs_horizontal, want_h) << "trial " << trial;
    }
}

TEST_F(H264DeblockPicture, InterStrengths) {
    make(2, 2);
    const std::uint32_t s = slice();
    inter(0, 0, s, 0, {8, 0});
    inter(1, 0, s, 0, {8, 0});
    inter(0, 1, s, 0, {8, 0});
    MacroblockInfo& cur = inter(1, 1, s, 0, {8, 0});

    // Uniform motion, no coefficients, same motion as the neighbours: all 0.
    MacroblockEdges e = edges(1, 1);
    EXPECT_EQ(e.bs_vertical, Bs{});
    EXPECT_EQ(e.bs_horizontal, Bs{});

    // A coefficient in block 5 (row 1, column 1): bS 2 on the four edges
    // around it; a coefficient in the top neighbour's block 13 reaches the
    // macroblock edge at segment 1.
    cur.nonzero_blocks = 1u << 5;
    mb(1, 0).nonzero_blocks = 1u << 13;
    e = edges(1, 1);
    EXPECT_EQ(e.bs_vertical, (Bs{0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e.bs_horizontal, (Bs{0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));

    // Block 10's vector 4 quarter samples away: bS 1 around it, except
    // where a coefficient already gives 2; 3 quarter samples away gives 0.
    cur.nonzero_blocks = 0;
    mb(1, 0).nonzero_blocks = 0;
    cur.mv_l0[10] = {8, 4};
    e = edges(1, 1);
    EXPECT_EQ(e.bs_vertical, (Bs{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(e.bs_horizontal, (Bs{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}));
    cur.mv_l0[10] = {5, 0};
    e = edges(1, 1);
    EXPECT_EQ(e.bs_vertical, Bs{});

    // Another reference picture in the left neighbour's bottom-right
    // partition: bS 1 on the lower two segments of the left edge.
    cur.mv_l0[10] = {8, 0};
    mb(0, 1).ref_idx_l0[3] = 1;
    e = edges(1, 1);
    EXPECT_EQ(e.bs_vertical, (Bs{0, 0, 1, 1}));

    // 8x8 transform: internal edges 1 and 3 stay 0 even with coefficients.
    mb(0, 1).ref_idx_l0[3] = 0;
    cur.transform_8x8 = 1;
    cur.nonzero_blocks = 0x0033;  // quadrant 0
    e = edges(1, 1);
    EXPECT_EQ(e.bs_vertical, (Bs{2, 2, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e.bs_horizontal, (Bs{2, 2, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0}));
}

TEST_F(H264DeblockPicture, NeighbourReferencesAreLookedUpInItsOwnSlice) {
    make(2, 1);
    // Slice 0 lists (A, B), slice 1 lists (B, A): index 1 on the left and
    // index 0 on the right are the same picture.
    const std::uint32_t s0 = slice(0, 0, 0, {kPicA, kPicB});
    const std::uint32_t s1 = slice(0, 0, 0, {kPicB, kPicA});
    inter(0, 0, s0, 1, {0, 0});
    inter(1, 0, s1, 0, {0, 0});
    EXPECT_EQ(edges(1, 0).bs_vertical, Bs{});
    inter(0, 0, s0, 0, {0, 0});
    EXPECT_EQ(edges(1, 0).bs_vertical, (Bs{1, 1, 1, 1}));
    // A list-1 prediction of the same picture is the same reference.
    MacroblockInfo& right = inter(1, 0, s1, -1);
    state->slice_records[s1].list1_ids = {kPicA};
    right.ref_idx_l1.fill(0);
    EXPECT_EQ(edges(1, 0).bs_vertical, Bs{});
}

TEST_F(H264DeblockPicture, SliceBoundariesAndUndecodedMacroblocks) {
    make(3, 2);
    const std::uint32_t off = slice(1);  // filter disabled
    const std::uint32_t on = slice(0, 4, -2);
    const std::uint32_t local = slice(2);
    intra(0, 0, off);
    intra(1, 0, on);
    intra(2, 0, local);
    intra(0, 1, local);
    intra(1, 1, local);
    // (2, 1) stays undecoded.

    EXPECT_FALSE(edges(0, 0).filter);  // idc 1: none of its own edges
    EXPECT_FALSE(edges(2, 1).filter);  // undecoded
    // idc 0 filters the edge it shares with the idc 1 macroblock, with its own offsets.
    MacroblockEdges e = edges(1, 0);
    EXPECT_TRUE(e.left);
    EXPECT_EQ(e.filter_offset_a, 4);
    EXPECT_EQ(e.filter_offset_b, -2);
    // idc 2: no edge across its slice boundary, edges inside the slice are kept.
    e = edges(2, 0);
    EXPECT_FALSE(e.left);
    EXPECT_EQ(e.bs_vertical[0], 0);
    e = edges(0, 1);
    EXPECT_FALSE(e.top);
    e = edges(1, 1);
    EXPECT_TRUE(e.left);
    EXPECT_FALSE(e.top);
    // An undecoded neighbour is unavailable whatever the slice says.
    intra(2, 1, on);
    mb(1, 1).slice_num = kNotDecoded;
    mb(2, 0).slice_num = kNotDecoded;
    e = edges(2, 1);
    EXPECT_FALSE(e.left);
    EXPECT_FALSE(e.top);
    EXPECT_EQ(e.bs_vertical[0], 0);
    EXPECT_EQ(e.bs_horizontal[0], 0);
}

TEST_F(H264DeblockPicture, PcmCountsQpZero) {
    make(2, 1);
    const std::uint32_t s = slice();
    MacroblockInfo& pcm = intra(0, 0, s, MbKind::IPcm, 40);
    pcm.qp_cb = 12;  // the chroma QP that QPY 0 gives with this offset
    inter(1, 0, s, 0, {}, 32);
    MacroblockEdges e = edges(1, 0);
    EXPECT_EQ(e.left_qp.y, 0);
    EXPECT_EQ(e.left_qp.cb, 12);
    EXPECT_EQ(e.bs_vertical, (Bs{4, 4, 4, 4}));
    EXPECT_EQ(edges(0, 0).current.y, 0);

    // Samples: qPav = (0 + 32 + 1) >> 1 = 16 gives alpha 4, so a step of 3
    // is smoothed and a step of 10 is kept (at QP 32 alone alpha would be 32).
    step_at(16, true);
    for (std::uint64_t y = 0; y < 16; ++y) luma(16, y) = luma(17, y) = luma(18, y) = luma(19, y) = 103;
    deblock_macroblock(*state, 1);
    EXPECT_EQ(luma(15, 0), 101);
    EXPECT_EQ(luma(16, 0), 102);
    EXPECT_EQ(luma(17, 0), 103);
    // Chroma: qPav (12 + 32 + 1) >> 1 = 22, alpha 9: the step of 10 stays.
    EXPECT_EQ(cb(7, 0), 100);
    EXPECT_EQ(cb(8, 0), 110);
    // Inside the I_PCM macroblock qPav is 0: nothing changes up to offset 12.
    state->slice_records[s].filter_offset_a = 12;
    state->slice_records[s].filter_offset_b = 12;
    step_at(4, true);
    const auto before = state->planes.luma;
    deblock_macroblock(*state, 0);
    EXPECT_EQ(state->planes.luma, before);
}

TEST_F(H264DeblockPicture, FilterOffsetSetsTheThreshold) {
    // qPav 20 on an intra edge: offset -5 gives indexA 15 (nothing), -4 gives
    // 16 (alpha 4: a step of 3 changes, in the weak bS 4 form).
    make(2, 1);
    const std::uint32_t s = slice(0, -5, 0);
    intra(0, 0, s, MbKind::I16x16, 20);
    intra(1, 0, s, MbKind::I16x16, 20);
    step_at(16, true);
    for (std::uint64_t y = 0; y < 16; ++y)
        for (std::uint64_t x = 16; x < 32; ++x) luma(x, y) = 103;
    const auto before = state->planes.luma;
    deblock_macroblock(*state, 1);
    EXPECT_EQ(state->planes.luma, before);
    state->slice_records[s].filter_offset_a = -4;
    deblock_macroblock(*state, 1);
    EXPECT_EQ(luma(15, 5), 101);
    EXPECT_EQ(luma(16, 5), 102);
}

TEST_F(H264DeblockPicture, DisabledMacroblockStillGetsItsNeighboursEdge) {
    // The top macroblock's slice has idc 1; the one below (idc 0) filters
    // the shared horizontal edge and changes up to 3 rows of the top one.
    make(1, 2);
    const std::uint32_t off = slice(1);
    const std::uint32_t on = slice(0);
    intra(0, 0, off);
    intra(0, 1, on);
    step_at(16, false);
    for (std::uint64_t x = 0; x < 16; ++x)
        for (std::uint64_t y = 16; y < 32; ++y) luma(x, y) = 106;
    deblock_all();
    // bS 4 strong filter at qP 30 on 100 | 106, as in the kernel tests.
    EXPECT_EQ(luma(3, 12), 100);
    EXPECT_EQ(luma(3, 13), 101);
    EXPECT_EQ(luma(3, 14), 102);
    EXPECT_EQ(luma(3, 15), 102);
    EXPECT_EQ(luma(3, 16), 104);
}

TEST_F(H264DeblockPicture, ChromaInternalEdgeFollowsLumaEdgeTwo) {
    // An intra macroblock with the 8x8 transform: luma edges at 4 and 12 stay,
    // the chroma edge 4 samples in takes bS 3 from luma edge 2.
    make(1, 1);
    const std::uint32_t s = slice();
    intra(0, 0, s).transform_8x8 = 1;
    step_at(4, true);  // luma step at column 4, chroma at 2: neither on a filtered edge
    for (std::uint64_t y = 0; y < 8; ++y)
        for (std::uint64_t x = 0; x < 8; ++x) cb(x, y) = x < 4 ? 100 : 110;
    const auto luma_before = state->planes.luma;
    deblock_all();
    EXPECT_EQ(state->planes.luma, luma_before);
    // bS 3 at qP 30: tC0 2, tC 3, delta 4 -> 3.
    EXPECT_EQ(cb(3, 0), 103);
    EXPECT_EQ(cb(4, 0), 107);
    EXPECT_EQ(cb(2, 7), 100);
}

TEST_F(H264DeblockPicture, EdgesOutsideShortPlanesAreLeftAlone) {
    // A luma plane that ends after the first macroblock row: the second
    // row's luma edges are skipped whole, its chroma edges still filtered.
    make(1, 2);
    const std::uint32_t s = slice();
    intra(0, 0, s);
    intra(0, 1, s);
    step_at(24, false);  // luma row 24 (inside macroblock 1), chroma row 12
    state->planes.luma.resize(16 * 16);
    for (std::uint64_t x = 0; x < 16; ++x)
        for (std::uint64_t y = 0; y < 8; ++y) luma(x, y) = 90;
    const auto luma_before = state->planes.luma;
    deblock_macroblock(*state, 1);
    EXPECT_EQ(state->planes.luma, luma_before);
    // Chroma edge 1 of macroblock 1 at row 12, bS 3 at qP 30: 100 | 110 -> 103 | 107.
    EXPECT_EQ(cb(5, 11), 103);
    EXPECT_EQ(cb(5, 12), 107);
    // The first row lies inside the plane and is filtered as usual (90 | 100 at row 8).
    deblock_macroblock(*state, 0);
    EXPECT_GT(luma(3, 7), 90);
    EXPECT_LT(luma(3, 8), 100);
}

TEST_F(H264DeblockPicture, BrokenTablesAreDecoderFaults) {
    make(2, 1);
    intra(0, 0, 7);  // no slice record 7
    EXPECT_THROW(macroblock_edges(*state, 0), DecoderFault);
    EXPECT_THROW(deblock_macroblock(*state, 2), DecoderFault);
    const std::uint32_t s = slice();
    inter(0, 0, s).slice_num = 7;
    inter(1, 0, s);
    EXPECT_THROW(macroblock_edges(*state, 1), DecoderFault);
}

// ---------------------------------------------------------------- x264 streams against ffmpeg

// Streams whose pictures depend on the filter in many ways: offsets at both
// ends of their range, chroma QP offsets, slice edges, the 8x8 transform,
// I_PCM-free intra, and noisy motion with several reference frames (bS 1 from
// vectors and from references) in P and B pictures with both entropy coders.
TEST(H264DeblockStreams, DecodesMatchFfmpeg) {
    if (!h264test::have_tool("ffmpeg") || !h264test::have_tool("ffprobe"))
        OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/ffprobe missing");
    if (h264test::run("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx264") == std::string::npos)
        OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg has no libx264 encoder");
    struct Case {
        const char* name;
        const char* params;
        int frames;
    };
    const Case cases[] = {
        {"intra_cavlc", "keyint=1:cabac=0:qp=30", 2},
        {"intra_cavlc_offsets_minus3", "keyint=1:cabac=0:qp=30:deblock=-3,-3", 2},
        {"intra_cavlc_offsets_6", "keyint=1:cabac=0:qp=40:deblock=6,6", 2},
        {"intra_cavlc_slices_chroma_offset", "keyint=1:cabac=0:qp=36:slices=3:chroma-qp-offset=5:deblock=2,-3", 2},
        {"intra_cavlc_8x8", "keyint=1:cabac=0:qp=32:8x8dct=1:chroma-qp-offset=-4", 2},
        {"p_cavlc_refs", "cabac=0:qp=34:ref=3:bframes=0:partitions=all:scenecut=0", 6},
        {"b_cabac_slices", "qp=30:bframes=3:b-pyramid=normal:weightb=1:ref=3:8x8dct=1:slices=2:deblock=-1,1", 8},
    };
    const std::string source = "testsrc2=size=176x144:rate=25,noise=alls=10:allf=t";
    for (const Case& c : cases) {
        const auto file = h264test::temp_dir() / fmt::format("deblock_{}.264", c.name);
        const std::string log = h264test::run(fmt::format(
            "ffmpeg -nostdin -v error -f lavfi -i {} -frames:v {} -pix_fmt yuv420p -c:v libx264 -x264-params {} "
            "-f h264 -y {} 2>&1",
            h264test::shell_quote(source), c.frames, c.params, h264test::shell_quote(file.string())));
        ASSERT_TRUE(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0)
            << c.name << ": x264 could not make the stream: " << log;

        h264test::FfmpegFrames theirs(file);
        ASSERT_TRUE(theirs.ok()) << c.name << ": ffmpeg cannot decode the stream";
        std::vector<std::uint8_t> frame;
        std::size_t index = 0, compared = 0;
        std::string first_difference;
        const auto run = h264test::decode_file(file, [&](const Picture& p, const H264Decoder& d) {
            const std::size_t i = index++;
            if (!theirs.next(frame)) return;
            ++compared;
            if (!first_difference.empty()) return;
            if (auto diff = h264test::compare_picture(p, frame, i, h264test::crop_origin(d))) first_difference = diff->text();
        });
        ASSERT_TRUE(run.failure.empty()) << c.name << ": " << run.failure;
        EXPECT_TRUE(run.errors.empty()) << c.name << ": " << run.errors.front();
        EXPECT_EQ(compared, std::size_t(c.frames)) << c.name;
        EXPECT_EQ(index, std::size_t(c.frames)) << c.name;
        EXPECT_TRUE(first_difference.empty()) << c.name << " (" << c.params << "): " << first_difference;
    }
}

}  // namespace
}  // namespace h264_deblock_test
}  // namespace ostrel::video::h264
