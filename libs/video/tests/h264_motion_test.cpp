// Motion vector prediction, P_Skip motion, coded partitions and the B direct
// modes, on hand-built slice contexts: neighbour records are filled directly,
// co-located pictures are stored row by row with build_mb_row. At the end,
// x264 streams rewritten to direct_8x8_inference_flag 0 against ffmpeg.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "h264_test_util.hpp"
#include "ostrel/video/h264/access_unit.hpp"
#include "ostrel/video/h264/decoder.hpp"
#include "ostrel/video/h264/dpb.hpp"

namespace ostrel::video::h264 {
namespace h264_motion_test {
namespace {

// Four by three leaves macroblock 5 at (1, 1) with all four neighbours inside the picture: left 4,
// above 1, upper right 2, upper left 0. Most cases run there; a smaller picture would lose one of
// them.
constexpr std::uint64_t kW = 4;  // picture of 4 x 3 macroblocks
constexpr std::uint64_t kH = 3;

// Narrows to 16 bits, so a test can write plain int arithmetic. Components are expected to fit
// already; the wrap-around test reaches the limits through the prediction, not through this cast.
MotionVector mv(int x, int y) { return MotionVector{std::int16_t(x), std::int16_t(y)}; }

// Neighbour records get per-block vectors (mx + 10n, my - 10n), so reading the
// wrong block of the right macroblock shows.
MotionVector pattern(MotionVector base, int n) { return mv(base.x + 10 * n, base.y - 10 * n); }

// `base` is the vector of block 0 only; fill() derives the other fifteen with pattern(). An
// expected value therefore has to be worked out for the block that is really read: base (100, 100)
// seen through block 12 is (220, -20).
struct NbSpec {
    bool present = false;
    bool intra = false;
    std::array<std::int8_t, 4> refs{-1, -1, -1, -1};  // list 0 per quadrant
    MotionVector base{};
};
// Absent means "not in the current slice": fill() leaves the record at its defaults without the
// slice number, and start() then finds no match and marks the neighbour unavailable.
NbSpec absent() { return {}; }
NbSpec intra_mb() { return NbSpec{true, true, {-1, -1, -1, -1}, {}}; }
NbSpec inter(std::int8_t ref, int mx, int my) { return NbSpec{true, false, {ref, ref, ref, ref}, mv(mx, my)}; }
NbSpec inter_q(std::array<std::int8_t, 4> refs, int mx, int my) { return NbSpec{true, false, refs, mv(mx, my)}; }

// No row is stored in these pictures. They serve as list entries with a decode number and a POC;
// used as the co-located picture, such a picture counts as intra.
std::shared_ptr<DecodedPicture> blank_picture(std::uint32_t decode_num, std::int32_t poc) {
    return std::make_shared<DecodedPicture>(kW, kH, decode_num, poc);
}

// Drives the motion functions of a SliceDecoder without any bitstream. The order matters: set the
// lists, fill the neighbours, call start(), then set `d.syntax`, then derive. start() takes
// availability from the neighbour records and wipes the syntax, so filling neighbours after it or
// setting syntax before it has no effect.
class MotionTest : public ::testing::Test {
protected:
    // The decoder gets pointers to the fixture's own members, so a test may change `header`, `sps`
    // or `lists` later and the next call sees it. POC 8 places the current picture between the
    // list 0 entries (0 and below) and the list 1 entries (16 and above) of set_lists().
    void SetUp() override {
        state = PictureDecodeState::make(blank_picture(100, 8), 8);
        d.state = state.get();
        d.header = &header;
        d.sps = &sps;
        d.lists = &lists;
        d.width_mbs = kW;
        d.height_mbs = kH;
        sps.direct_8x8_inference_flag = true;
    }

    // What start_macroblock does for frame macroblocks: neighbours by slice
    // membership, an empty record, an empty decoded mask.
    void start(std::uint64_t addr) {
        d.mb_addr = addr;
        d.mb_x = addr % kW;
        d.mb_y = addr / kW;
        // `inside` must be tested first. For address 0 the left address is 0 - 1 in unsigned
        // arithmetic, a huge value, and only the short circuit keeps it from indexing the table.
        auto nb = [&](bool inside, std::uint64_t a) {
            NeighbourMb n;
            n.available = inside && state->macroblocks[a].slice_num == d.slice_num ? 1 : 0;
            n.addr = a;
            return n;
        };
        const bool top = addr >= kW;
        d.left_mb = nb(d.mb_x > 0, addr - 1);
        d.top_mb = nb(top, addr - kW);
        // The upper right neighbour needs both a row above and a column to the right; in the last
        // column addr - kW + 1 would be the first macroblock of the current row instead.
        d.top_right_mb = nb(top && d.mb_x + 1 < kW, addr - kW + 1);
        d.top_left_mb = nb(top && d.mb_x > 0, addr - kW - 1);
        d.decoded_mask = 0;
        // Clears what an earlier case left in this record, so that blocks a test expects untouched
        // read as index -1 and vector 0. The slice number goes in afterwards because the reset
        // removes it.
        state->macroblocks[addr] = MacroblockInfo{};
        state->macroblocks[addr].slice_num = d.slice_num;
        d.syntax = MbSyntax{};
    }

    void fill(std::uint64_t addr, const NbSpec& s) {
        MacroblockInfo& m = state->macroblocks[addr];
        m = MacroblockInfo{};
        // Returning before the slice number is set is what makes the neighbour absent.
        if (!s.present) return;
        m.slice_num = d.slice_num;
        m.kind = s.intra ? MbKind::I16x16 : MbKind::Inter;
        // An intra neighbour belongs to the slice, so it is available, but keeps the default
        // motion: index -1 and vector 0 in both lists.
        if (s.intra) return;
        m.ref_idx_l0 = s.refs;
        // Vectors are written for all sixteen blocks, even in quadrants whose index is -1. A
        // reader that ignores the index returns a visibly wrong vector instead of a harmless zero.
        // List 1 stays at its defaults.
        for (int n = 0; n < 16; ++n) m.mv_l0[n] = pattern(s.base, n);
    }

    // Current macroblock at (1, 1): A = 4, B = 1, C = 2, D = 0.
    void around(const NbSpec& a, const NbSpec& b, const NbSpec& c, const NbSpec& dd) {
        // start() has to come last: it compares the slice numbers these four calls write.
        fill(4, a);
        fill(1, b);
        fill(2, c);
        fill(0, dd);
        start(5);
    }

    // List 0 gets decode numbers 10, 11, ... with POC 0, -2, ...; list 1 gets 20, 21, ... with POC
    // 16, 18, .... The decode numbers are the identities that temporal direct looks up, so the
    // `list0_ids` in the direct tests refer to them. The flag after each picture marks a long-term
    // reference.
    void set_lists(int n0, int n1) {
        lists.list0.clear();
        lists.list1.clear();
        for (int i = 0; i < n0; ++i) lists.list0.push_back({blank_picture(std::uint32_t(10 + i), -2 * i), false});
        for (int i = 0; i < n1; ++i) lists.list1.push_back({blank_picture(std::uint32_t(20 + i), 16 + 2 * i), false});
    }

    const MacroblockInfo& cur() const { return state->macroblocks[d.mb_addr]; }

    Sps sps;
    SliceHeader header;
    RefPicLists lists;
    std::unique_ptr<PictureDecodeState> state;
    // Holds raw pointers into the members above, which have to outlive its use.
    SliceDecoder d;
};

// ---- Motion vector prediction -------------------------------------------------

struct StoredRect {
    // Position and size count 4x4 blocks, not samples: {0, 0, 4, 2} is the upper 16x8 half.
    int x, y, w, h;
    std::int8_t ref;
    MotionVector mv;
};

// `shape` 1 selects the 16x8 rules and 2 the 8x16 rules, with `part` telling the first partition
// from the second. Shape 0 goes straight to the median rules, which is why the single 4x4 block
// also uses it.
struct MvpCase {
    const char* name;
    NbSpec a, b, c, d;
    std::vector<StoredRect> inside;  // partitions of the current macroblock decoded before
    int x, y, w;
    std::int8_t ref;
    int shape, part;
    MotionVector expect;
};

// Expected vectors follow from pattern(). In the second case A is block 3 = (30, -30), B block 12
// = (1120, -120), C block 12 = (-880, -120); B's index differs, so the median (30, -120) results.
// In the last case D is block 7 of the left macroblock, (70, -70); with A (110, -110) and B (5, 5)
// the median is (70, -70), while a wrongly read C would win alone as the only index 0.
TEST_F(MotionTest, MotionVectorPredictionRules) {
    // Neighbour blocks read: A (3, y) -> 4y + 3, B (x, 3) -> 12 + x, C (0, 3) -> 12, D (3, 3) -> 15.
    const MvpCase cases[] = {
        {"16x8 upper partition takes B when B's index matches", inter(0, 0, 0), inter(0, 1000, 0),
         inter(0, -1000, 0), inter(0, 0, 0), {}, 0, 0, 4, 0, 1, 0, mv(1120, -120)},
        {"16x8 upper partition without B match takes the median", inter(0, 0, 0), inter(1, 1000, 0),
         inter(0, -1000, 0), inter(0, 0, 0), {}, 0, 0, 4, 0, 1, 0, mv(30, -120)},
        {"16x8 lower partition takes A (its lower quadrant) when the index matches", inter_q({1, 1, 1, 0}, -100, 0),
         inter(0, 0, 0), inter(0, 0, 0), inter(0, 0, 0), {{0, 0, 4, 2, 0, mv(50, 0)}}, 0, 2, 4, 0, 1, 1,
         mv(10, -110)},
        {"8x16 left partition takes A when the index matches", inter(1, 0, 0), inter(1, 500, 0), inter(0, 0, 0),
         inter(0, 0, 0), {}, 0, 0, 2, 1, 2, 0, mv(30, -30)},
        {"8x16 right partition takes C when the index matches", inter(0, 0, 0), inter(0, 0, 0), inter(0, 300, 300),
         inter(0, 0, 0), {{0, 0, 2, 4, 0, mv(7, 7)}}, 2, 0, 2, 0, 2, 1, mv(420, 180)},
        // D of the right partition is (1,-1): B's block 13.
        {"8x16 right partition without upper-right neighbour uses D for the directional test", inter(0, 0, 0),
         inter(0, -500, 0), absent(), inter(0, 0, 0), {{0, 0, 2, 4, 0, mv(7, 7)}}, 2, 0, 2, 0, 2, 1,
         mv(-370, -130)},
        {"16x16 without upper-right neighbour uses D's block (3,3)", inter(1, 0, 0), inter(1, 0, 0), absent(),
         inter(0, 100, 100), {}, 0, 0, 4, 0, 0, 0, mv(250, -50)},
        {"only A available: B and C take A's motion", inter(2, 40, 40), absent(), absent(), absent(), {}, 0, 0, 4, 0,
         0, 0, mv(70, 10)},
        {"two matching indices take the median", inter(0, 0, 0), inter(0, 100, 100), inter(1, 0, 120),
         inter(0, 0, 0), {}, 0, 0, 4, 0, 0, 0, mv(120, -20)},
        {"exactly one matching index takes that neighbour", inter(1, 0, 0), inter(0, 100, 100), inter(1, 0, 120),
         inter(0, 0, 0), {}, 0, 0, 4, 0, 0, 0, mv(220, -20)},
        {"an intra neighbour is available with index -1 and vector 0", intra_mb(), inter(1, 100, 100),
         inter(1, 0, 120), absent(), {}, 0, 0, 4, 0, 0, 0, mv(120, 0)},
        // A = (2,1), B = (3,0), D = (2,0) of quadrant 1: the median is D's vector;
        // leaving C out gives 40, reading the upper-right macroblock 80.
        {"4x4 block at (3,1): C still undecoded, D at (2,0) stands in", inter(1, 0, 0), inter(1, 0, 0),
         inter(0, 999, 999), inter(1, 0, 0),
         {{0, 0, 2, 2, 1, mv(1, 1)}, {2, 0, 1, 1, 0, mv(60, 60)}, {3, 0, 1, 1, 0, mv(40, 40)}, {2, 1, 1, 1, 0, mv(80, 80)}},
         3, 1, 1, 0, 0, 0, mv(60, 60)},
        {"C to the right of the macroblock below the top row is never available", inter(1, 0, 0), inter(1, 0, 0),
         inter(0, 999, 999), inter(0, 0, 0), {{0, 0, 4, 2, 1, mv(5, 5)}}, 0, 2, 4, 0, 0, 0, mv(70, -70)},
    };
    for (const MvpCase& c : cases) {
        SCOPED_TRACE(c.name);
        around(c.a, c.b, c.c, c.d);
        // Must follow around(), whose start() empties the decoded mask. These calls set the mask
        // bits that make blocks of the current macroblock count as neighbours.
        for (const StoredRect& r : c.inside) store_partition_motion(d, r.x, r.y, r.w, r.h, r.ref, -1, r.mv, {});
        // The second argument is the list; all cases predict for list 0.
        EXPECT_EQ(predict_motion_vector(d, 0, c.x, c.y, c.w, c.ref, c.shape, c.part), c.expect);
    }
}

TEST_F(MotionTest, NeighbourMotionReadsQuadrantIndexAndList) {
    // The four indices differ so that each quadrant can be told apart; the vectors are block n =
    // (10n, -10n).
    fill(4, inter_q({3, 0, 1, -1}, 0, 0));
    state->macroblocks[4].ref_idx_l1 = {-1, 2, -1, -1};
    // Block 7 is column 3 of row 1, the block that (-1, 1) refers to.
    state->macroblocks[4].mv_l1[7] = mv(9, 9);
    start(5);
    // A's block (3, 1) lies in quadrant 1; (3, 3) in quadrant 3, unused in list 0.
    NeighbourMotion a = neighbour_motion(d, 0, -1, 1);
    EXPECT_TRUE(a.available);
    EXPECT_EQ(a.ref_idx, 0);
    // Row 1 of the left macroblock means block 4 * 1 + 3 = 7, so the vector is (70, -70).
    EXPECT_EQ(a.mv, pattern({}, 7));
    a = neighbour_motion(d, 0, -1, 3);
    EXPECT_TRUE(a.available);
    EXPECT_EQ(a.ref_idx, -1);
    // Block 15 does hold (150, -150) in the table. The zero shows that an unused index hides the
    // stored vector, which the median depends on.
    EXPECT_EQ(a.mv, MotionVector{});
    a = neighbour_motion(d, 1, -1, 1);
    EXPECT_EQ(a.ref_idx, 2);
    EXPECT_EQ(a.mv, mv(9, 9));
    // Blocks of the current macroblock count once stored; x = 4 below the top never.
    EXPECT_FALSE(neighbour_motion(d, 0, 1, 1).available);
    // Covers blocks 0, 1, 4 and 5, so (1, 1), unavailable a line earlier, becomes usable.
    store_partition_motion(d, 0, 0, 2, 2, 0, -1, mv(4, 4), {});
    EXPECT_TRUE(neighbour_motion(d, 0, 1, 1).available);
    EXPECT_EQ(neighbour_motion(d, 0, 1, 1).mv, mv(4, 4));
    EXPECT_FALSE(neighbour_motion(d, 0, 4, 0).available);
}

TEST_F(MotionTest, StorePartitionMotionWritesBlocksQuadrantsAndMask) {
    start(5);
    store_partition_motion(d, 1, 1, 2, 3, 2, -1, mv(3, -3), mv(7, 7));
    // Columns 1 to 2 of rows 1 to 3 are blocks 5, 6, 9, 10, 13 and 14: 0x0060 + 0x0600 + 0x6000.
    // Bit n stands for block n in raster order.
    EXPECT_EQ(d.decoded_mask, 0x6660);
    // The rectangle covers no quadrant completely but touches all four, and an index exists only
    // per quadrant, so all four take it.
    EXPECT_EQ(cur().ref_idx_l0, (std::array<std::int8_t, 4>{2, 2, 2, 2}));
    EXPECT_EQ(cur().ref_idx_l1, (std::array<std::int8_t, 4>{-1, -1, -1, -1}));
    for (int n = 0; n < 16; ++n) {
        const bool in = (0x6660 >> n) & 1;
        EXPECT_EQ(cur().mv_l0[n], in ? mv(3, -3) : MotionVector{}) << n;
        EXPECT_EQ(cur().mv_l1[n], MotionVector{}) << n;  // unused list keeps vector 0
    }
    // Column 3 plus width 2 passes the right edge. Such a rectangle can only come from a caller's
    // mistake, so it raises a DecoderFault and not a stream error.
    EXPECT_THROW(store_partition_motion(d, 3, 0, 2, 1, 0, 0, {}, {}), DecoderFault);
}

// ---- Coded partitions ---------------------------------------------------------------

TEST_F(MotionTest, CodedPartitionsAddDifferenceModulo16Bits) {
    set_lists(2, 0);
    // Block 3 is the base plus (30, -30), hence the offsets: 32737 + 30 = 32767 and -32738 - 30 =
    // -32768. With A as the only neighbour, this is the predictor.
    fill(4, inter(0, 32767 - 30, -32768 + 30));  // A's block 3 = (32767, -32768)
    fill(1, absent());
    fill(2, absent());
    fill(0, absent());
    start(5);
    d.syntax.kind = MbKind::Inter;
    d.syntax.shape = 0;
    // The values are bit masks: 1 uses list 0, 2 uses list 1, 3 uses both.
    d.syntax.part_pred = {1, 0};
    d.syntax.mvd_l0[0] = mv(1, -1);
    ASSERT_TRUE(derive_inter_motion(d).has_value());
    // 32767 + 1 and -32768 - 1 each leave the 16-bit range and come back at the other end.
    // Saturating here would give (32767, -32768).
    EXPECT_EQ(cur().mv_l0[0], mv(-32768, 32767));
    EXPECT_EQ(cur().mv_l0[15], mv(-32768, 32767));
    EXPECT_EQ(cur().ref_idx_l0, (std::array<std::int8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(cur().ref_idx_l1, (std::array<std::int8_t, 4>{-1, -1, -1, -1}));
    EXPECT_EQ(d.decoded_mask, 0xFFFF);
}

TEST_F(MotionTest, SecondPartitionSeesTheFirst) {
    // 16x8 at the picture's top-left: the lower partition's only neighbours
    // are the upper partition (B) and nothing else, so it predicts from it.
    set_lists(1, 1);
    start(0);
    d.syntax.kind = MbKind::Inter;
    d.syntax.shape = 1;
    // The upper partition predicts from both lists, the lower one from list 1 only, so the lower
    // half must end with no list 0 motion.
    d.syntax.part_pred = {3, 2};
    d.syntax.mvd_l0[0] = mv(5, 6);
    d.syntax.mvd_l1[0] = mv(-7, 8);
    // Differences are stored four slots per partition, so the second partition starts at slot 4
    // even though a 16x8 partition uses just one.
    d.syntax.mvd_l1[4] = mv(1, 1);
    ASSERT_TRUE(derive_inter_motion(d).has_value());
    EXPECT_EQ(cur().mv_l0[0], mv(5, 6));
    EXPECT_EQ(cur().mv_l1[7], mv(-7, 8));
    // Prediction (-7, 8) plus difference (1, 1). If the upper partition were not stored before the
    // lower one is predicted, the result would be (1, 1).
    EXPECT_EQ(cur().mv_l1[8], mv(-6, 9));  // B, the upper partition, is the only neighbour with index 0
    EXPECT_EQ(cur().mv_l0[8], MotionVector{});
    EXPECT_EQ(cur().ref_idx_l0, (std::array<std::int8_t, 4>{0, 0, -1, -1}));
    EXPECT_EQ(cur().ref_idx_l1, (std::array<std::int8_t, 4>{0, 0, 0, 0}));
}

TEST_F(MotionTest, SubMacroblocksArePredictedInDecodingOrder) {
    // P_8x8 at the picture's top-left, every sub-macroblock 4x4 with the same
    // index: with nothing outside, each prediction follows the median rules
    // over the blocks stored before it, so the result is fully determined by
    // the order. Sub-macroblock 1's block (3,1) must use D = (2,0).
    set_lists(1, 0);
    start(0);
    d.syntax.kind = MbKind::Inter;
    d.syntax.shape = 3;
    // The fields are the direct flag, the sub-partition shape (3 is 4x4) and the list mask.
    for (int i = 0; i < 4; ++i) d.syntax.sub[i] = SubMbInfo{0, 3, 1};
    // Slot k is the k-th block in decoding order, not raster order. All differences are distinct,
    // so a swapped pair of blocks changes the result.
    for (int k = 0; k < 16; ++k) d.syntax.mvd_l0[k] = mv(k + 1, 0);
    ASSERT_TRUE(derive_inter_motion(d).has_value());

    // Reference computation by hand, block by block in decoding order.
    std::array<int, 16> x{};
    // Plays the part of the decoder's mask: a block counts as available only once its value is
    // final.
    std::array<bool, 16> done{};
    // Returns 0 for an unavailable block, matching the zero vector that such a neighbour adds to
    // the median. Coordinates outside the macroblock are unavailable because the test runs at the
    // picture's corner.
    auto get = [&](int bx, int by, bool& avail) {
        avail = bx >= 0 && by >= 0 && bx < 4 && by < 4 && done[4 * by + bx];
        return avail ? x[4 * by + bx] : 0;
    };
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Turns decoding order into raster position, first the quadrant and then the block in
            // it: i = 1, k = 2 gives (2, 1).
            const int bx = 2 * (i & 1) + (k & 1), by = 2 * (i >> 1) + (k >> 1);
            bool aa, ab, ac;
            int a = get(bx - 1, by, aa), b = get(bx, by - 1, ab), c = get(bx + 1, by - 1, ac);
            // D replaces C, including its availability, so `ac` from here on speaks for whichever
            // of the two was used.
            if (!ac) c = get(bx - 1, by - 1, ac);
            int p;
            // With just A present, B and C take over its motion and the median is A itself.
            if (!ab && !ac && aa) p = a;
            else {
                const int matches = int(aa) + int(ab) + int(ac);  // every available block has index 0
                // The first blocks show the rules: (0, 0) has no neighbour, 0 + 1 = 1; (1, 0) has
                // only A, 1 + 2 = 3; (0, 1) takes the median of 0, 1, 3, so 1 + 3 = 4; (1, 1)
                // finds C undecoded, uses D and takes the median of 4, 3, 1, so 3 + 4 = 7.
                if (matches == 1) p = aa ? a : (ab ? b : c);
                else p = std::max(std::min(a, b), std::min(std::max(a, b), c));
            }
            x[4 * by + bx] = p + 4 * i + k + 1;
            done[4 * by + bx] = true;
        }
    }
    // Only x is compared, since all vertical differences are 0.
    for (int n = 0; n < 16; ++n) EXPECT_EQ(cur().mv_l0[n].x, x[n]) << n;
}

// Indices are checked against the list lengths before motion is stored for the partition
// concerned. An index of a list that the mask leaves out is not looked at.
TEST_F(MotionTest, ReferenceIndexOutsideItsList) {
    set_lists(2, 1);
    struct Case {
        int shape;
        std::int8_t r0, r1;
        std::uint8_t pred;
        const char* message;
    };
    const Case cases[] = {
        {0, 2, 0, 1, "ref_idx 2 out of range (list 0, size 2)"},
        {0, 0, 1, 3, "ref_idx 1 out of range (list 1, size 1)"},
        {0, -1, 0, 1, "ref_idx -1 out of range (list 0, size 2)"},
        {0, 33, 0, 1, "ref_idx 33 out of range (list 0, size 2)"},
        {3, 2, 0, 1, "ref_idx 2 out of range (list 0, size 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        start(5);
        d.syntax.kind = MbKind::Inter;
        d.syntax.shape = std::uint8_t(c.shape);
        d.syntax.part_pred = {c.pred, 0};
        // Set for all cases, so the same table row works for whole partitions and for shape 3,
        // where the mask comes from `sub`.
        for (auto& s : d.syntax.sub) s = SubMbInfo{0, 0, c.pred};
        d.syntax.ref_idx_l0 = {c.r0, c.r0, c.r0, c.r0};
        d.syntax.ref_idx_l1 = {c.r1, c.r1, c.r1, c.r1};
        const auto r = derive_inter_motion(d);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), H264Error::invalid(c.message));
        // Covers the bi-predictive case too: list 0 is fine there and only list 1 fails, yet
        // nothing may be stored for the partition.
        EXPECT_EQ(d.decoded_mask, 0);
    }
    // A later sub-macroblock fails; the quadrants before it keep their motion.
    start(5);
    d.syntax.kind = MbKind::Inter;
    d.syntax.shape = 3;
    for (auto& s : d.syntax.sub) s = SubMbInfo{0, 0, 1};
    // Indices 1 and 0 fit a list of two; the third sub-macroblock's 5 does not, and the fourth is
    // never reached.
    d.syntax.ref_idx_l0 = {1, 0, 5, 0};
    const auto r = derive_inter_motion(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), H264Error::invalid("ref_idx 5 out of range (list 0, size 2)"));
    // Quadrant 0 is blocks 0, 1, 4, 5 (0x0033) and quadrant 1 blocks 2, 3, 6, 7 (0x00CC).
    EXPECT_EQ(d.decoded_mask, 0x0033 | 0x00CC);
    EXPECT_EQ(cur().ref_idx_l0, (std::array<std::int8_t, 4>{1, 0, -1, -1}));
}

// ---- P_Skip ----------------------------------------------------------------------------

TEST_F(MotionTest, PSkipMotion) {
    set_lists(2, 0);
    struct Case {
        const char* name;
        std::uint64_t addr;
        NbSpec a, b, c, d;
        MotionVector expect;
    };
    const Case cases[] = {
        {"picture top-left", 0, absent(), absent(), absent(), absent(), mv(0, 0)},
        {"upper neighbour missing", 5, inter(1, 100, 100), absent(), inter(1, 5, 5), absent(), mv(0, 0)},
        {"left neighbour index 0 with vector 0", 5, inter(0, -30, 30), inter(1, 100, 100), inter(1, 50, 50),
         inter(1, 0, 0), mv(0, 0)},
        {"upper neighbour index 0 with vector 0", 5, inter(1, 100, 100), inter(0, -120, 120), inter(1, 50, 50),
         inter(1, 0, 0), mv(0, 0)},
        {"intra left, upper index 0 with a vector: ordinary prediction", 5, intra_mb(), inter(0, 100, 100),
         absent(), intra_mb(), mv(220, -20)},
        {"left index 1 with vector 0 does not force zero", 5, inter(1, -30, 30), inter(2, 100, 100),
         inter(0, 50, 50), inter(1, 0, 0), mv(170, -70)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For address 0 there is nothing to fill, because all neighbours lie outside the picture.
        if (c.addr == 5) around(c.a, c.b, c.c, c.d);
        else start(c.addr);
        derive_pskip_motion(d);
        // Stops at the first wrong block, as one vector covers the whole macroblock.
        for (int n = 0; n < 16; ++n) ASSERT_EQ(cur().mv_l0[n], c.expect);
        EXPECT_EQ(cur().ref_idx_l0, (std::array<std::int8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(cur().ref_idx_l1, (std::array<std::int8_t, 4>{-1, -1, -1, -1}));
        EXPECT_EQ(d.decoded_mask, 0xFFFF);
    }
}

// ---- Direct modes ---------------------------------------------------------------------

// A reference frame whose macroblock at (1, 1) has the given motion, stored
// through build_mb_row with its own slice record; `rows` limits the rows stored.
struct ColocatedSpec {
    // `list0_ids` and `list1_ids` are the decode numbers that the picture's indices meant when it
    // was decoded itself. Temporal direct goes through them to find the same picture in the
    // current list 0, where its index may differ.
    MbKind kind = MbKind::Inter;
    std::array<std::int8_t, 4> ref0{-1, -1, -1, -1};
    std::array<std::int8_t, 4> ref1{-1, -1, -1, -1};
    std::array<MotionVector, 16> mv0{};
    std::array<MotionVector, 16> mv1{};
    std::vector<std::uint32_t> list0_ids;
    std::vector<std::uint32_t> list1_ids;
};

std::shared_ptr<DecodedPicture> colocated_picture(const ColocatedSpec& s, std::uint32_t decode_num, std::int32_t poc,
                                                  std::uint64_t w = kW, std::uint64_t h = kH, std::uint64_t rows = kH) {
    auto pic = std::make_shared<DecodedPicture>(w, h, decode_num, poc);
    const Planes planes = Planes::make(16 * w, 16 * h);
    std::vector<MacroblockInfo> table(w * h);
    // All macroblocks except the one under test are intra, so reading the wrong position yields
    // zero motion and shows in cases that expect a vector. Slice number 0 matches the single
    // record below.
    for (auto& m : table) {
        m.slice_num = 0;
        m.kind = MbKind::I16x16;
    }
    // Addresses (1, 1) by the picture's own width. A picture one macroblock wide or high has no
    // such position and stays intra throughout.
    if (w > 1 && h > 1) {
        MacroblockInfo& m = table[w + 1];
        m.kind = s.kind;
        m.ref_idx_l0 = s.ref0;
        m.ref_idx_l1 = s.ref1;
        m.mv_l0 = s.mv0;
        m.mv_l1 = s.mv1;
    }
    std::vector<SliceRecord> records(1);
    records[0].list0_ids = s.list0_ids;
    records[0].list1_ids = s.list1_ids;
    const auto lookup = slice_record_lookup(records);
    // Rows from `rows` on are never stored, as in a picture that was only partly decoded.
    for (std::uint64_t r = 0; r < std::min(rows, h); ++r) pic->store_row(r, build_mb_row(planes, r, table, w, lookup));
    return pic;
}

// Makes the blocks distinguishable, for tests that check which co-located block is read.
std::array<MotionVector, 16> per_block(MotionVector base) {
    std::array<MotionVector, 16> a{};
    for (int n = 0; n < 16; ++n) a[n] = pattern(base, n);
    return a;
}
// Makes all blocks alike, for tests where only the index, the scaling or the zero rule matters.
std::array<MotionVector, 16> uniform(MotionVector v) {
    std::array<MotionVector, 16> a{};
    a.fill(v);
    return a;
}

// Adds direct-mode helpers: neighbours with motion in both lists, and a check of one whole
// quadrant.
class DirectTest : public MotionTest {
protected:
    // Neighbour macroblocks for spatial direct, both lists.
    void fill_both(std::uint64_t addr, bool present, std::int8_t r0, MotionVector v0, std::int8_t r1, MotionVector v1) {
        // With `present` false the indices and vectors passed are ignored. As with fill(), this
        // has to run before start().
        MacroblockInfo& m = state->macroblocks[addr];
        m = MacroblockInfo{};
        if (!present) return;
        m.slice_num = d.slice_num;
        m.kind = MbKind::Inter;
        m.ref_idx_l0 = {r0, r0, r0, r0};
        m.ref_idx_l1 = {r1, r1, r1, r1};
        m.mv_l0 = uniform(v0);
        m.mv_l1 = uniform(v1);
    }
    void quadrant_is(int q, std::int8_t r0, std::int8_t r1, MotionVector v0, MotionVector v1) {
        SCOPED_TRACE(q);
        EXPECT_EQ(cur().ref_idx_l0[q], r0);
        EXPECT_EQ(cur().ref_idx_l1[q], r1);
        const int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
        for (int k = 0; k < 4; ++k) {
            // Walks the quadrant's four blocks in raster numbering: quadrant 3 starts at (2, 2)
            // and gives 10, 11, 14 and 15.
            const int n = 4 * (y0 + k / 2) + x0 + k % 2;
            EXPECT_EQ(cur().mv_l0[n], v0) << n;
            EXPECT_EQ(cur().mv_l1[n], v1) << n;
        }
    }
};

TEST_F(DirectTest, SpatialWithoutUsableNeighboursIsZeroBothWays) {
    header.direct_spatial_mv_pred_flag = true;
    set_lists(2, 1);
    ColocatedSpec s;
    // The co-located block moves and has index 1, so the zero vectors expected below can only come
    // from the missing neighbours, not from the co-located zero rule.
    s.ref0 = {1, 1, 1, 1};
    s.mv0 = uniform(mv(40, 40));
    lists.list1[0].picture = colocated_picture(s, 20, 16);
    // The left neighbour is available but intra, the other three are absent; neither kind supplies
    // an index. With both lists left without one, both indices become 0.
    fill_both(4, true, -1, {}, -1, {});
    state->macroblocks[4].kind = MbKind::I4x4;
    fill_both(1, false, 0, {}, 0, {});
    fill_both(2, false, 0, {}, 0, {});
    fill_both(0, false, 0, {}, 0, {});
    start(5);
    // The second argument has one bit per quadrant; 0xF asks for all four.
    derive_direct_motion(d, 0xF);
    for (int q = 0; q < 4; ++q) quadrant_is(q, 0, 0, {}, {});
    EXPECT_EQ(cur().direct_8x8, 0xF);
    EXPECT_EQ(d.decoded_mask, 0xFFFF);
}

TEST_F(DirectTest, SpatialIndicesAndColZero) {
    header.direct_spatial_mv_pred_flag = true;
    // Long enough for the largest neighbour indices used here, 2 in list 0 and 1 in list 1.
    set_lists(3, 2);
    // A: list 0 index 2, list 1 index 1; B: list 0 index 0, list 1 unused;
    // C unavailable, D: list 0 index 1, list 1 index 1.
    // refIdxL0 = MinPositive(2, MinPositive(0, 1)) = 0, refIdxL1 = 1.
    fill_both(4, true, 2, mv(10, 10), 1, mv(-4, 8));
    fill_both(1, true, 0, mv(20, -6), -1, {});
    fill_both(2, false, 0, {}, 0, {});
    fill_both(0, true, 1, mv(30, 2), 1, mv(-8, 4));
    // list 0: B is the single match -> (20, -6); list 1: A and D match, B
    // is -1 with vector 0: median (-4, 0, -8) = -4 and (8, 0, 4) = 4.
    const MotionVector pred0 = mv(20, -6), pred1 = mv(-4, 4);

    struct Case {
        const char* name;
        std::array<std::int8_t, 4> col_ref0;
        std::array<std::int8_t, 4> col_ref1;
        MotionVector col_mv;
        bool long_term;
        bool inference;
        // Only list 0 is ever zeroed here. The rule applies to a list whose derived index is 0,
        // and list 1 ends up with index 1, so its predictor stays in all cases.
        std::array<bool, 4> zero_l0;  // per quadrant
    };
    // A co-located vector counts as still when both components lie in -1..1. In the last case list
    // 0 of the co-located block goes first: quadrant 1 passes on its index 0 although list 1 says
    // 3, quadrant 3 fails on its index 2 although list 1 says 0, and quadrants 0 and 2 have no
    // list 0 and use list 1.
    const Case cases[] = {
        {"co-located index 0, vector (1,-1): list 0 zero", {0, 0, 0, 0}, {-1, -1, -1, -1}, mv(1, -1), false, true,
         {true, true, true, true}},
        {"long-term RefPicList1[0] never zeroes", {0, 0, 0, 0}, {-1, -1, -1, -1}, mv(1, -1), true, true,
         {false, false, false, false}},
        {"vector (2,0) is moving", {0, 0, 0, 0}, {-1, -1, -1, -1}, mv(2, 0), false, true,
         {false, false, false, false}},
        {"co-located index 1 is not 0", {1, 1, 1, 1}, {-1, -1, -1, -1}, mv(0, 0), false, true,
         {false, false, false, false}},
        {"list-1-only co-located quadrants use list 1", {-1, 0, -1, 2}, {0, 3, 0, 0}, mv(0, 1), false, true,
         {true, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sps.direct_8x8_inference_flag = c.inference;
        ColocatedSpec s;
        s.ref0 = c.col_ref0;
        s.ref1 = c.col_ref1;
        s.mv0 = uniform(c.col_mv);
        // Both lists carry the same vector, so the outcome depends on which list's index was
        // consulted.
        s.mv1 = uniform(c.col_mv);
        lists.list1[0] = {colocated_picture(s, 20, 16), c.long_term};
        start(5);
        derive_direct_motion(d, 0xF);
        for (int q = 0; q < 4; ++q) quadrant_is(q, 0, 1, c.zero_l0[q] ? MotionVector{} : pred0, pred1);
    }
}

TEST_F(DirectTest, SpatialPerBlockWithoutInference) {
    header.direct_spatial_mv_pred_flag = true;
    sps.direct_8x8_inference_flag = false;
    set_lists(1, 1);
    fill_both(4, true, 0, mv(12, 12), 0, mv(-12, -12));  // only A: both predictors are A's
    fill_both(1, false, 0, {}, 0, {});
    fill_both(2, false, 0, {}, 0, {});
    fill_both(0, false, 0, {}, 0, {});
    ColocatedSpec s;
    s.ref0 = {0, 0, 0, 0};
    // Blocks 5 and 10 are still; all others move.
    s.mv0 = uniform(mv(8, 0));
    // Blocks 5 and 10 are the inner blocks of quadrants 0 and 3. With inference on, the corner
    // blocks 0 and 15 would be read, which move, and no vector would become zero.
    s.mv0[5] = mv(-1, 1);
    s.mv0[10] = mv(0, 0);
    lists.list1[0].picture = colocated_picture(s, 20, 16);
    start(5);
    derive_direct_motion(d, 0x9);  // quadrants 0 and 3 only
    for (int n : {0, 1, 4, 5, 10, 11, 14, 15}) {
        // Both derived indices are 0 here, so a still block zeroes both lists at once.
        const bool still = n == 5 || n == 10;
        EXPECT_EQ(cur().mv_l0[n], still ? MotionVector{} : mv(12, 12)) << n;
        EXPECT_EQ(cur().mv_l1[n], still ? MotionVector{} : mv(-12, -12)) << n;
    }
    // Quadrant 0 gives 0x0033 and quadrant 3 gives 0xCC00; quadrants 1 and 2 must stay undecoded
    // for whoever fills them.
    EXPECT_EQ(d.decoded_mask, 0xCC33);
    EXPECT_EQ(cur().direct_8x8, 0x9);
    EXPECT_EQ(cur().ref_idx_l0, (std::array<std::int8_t, 4>{0, -1, -1, 0}));
}

TEST_F(DirectTest, TemporalScalingAndReferenceMapping) {
    header.direct_spatial_mv_pred_flag = false;
    set_lists(3, 1);  // decode numbers 10, 11, 12
    // One entry per list 0 index. The flag in the third makes the vector be copied, with zero for
    // list 1, whatever the factor is.
    d.dist_scale = {DistScale{1023, false}, DistScale{128, false}, DistScale{256, true}};
    struct Case {
        const char* name;
        std::int8_t col_ref;
        std::vector<std::uint32_t> col_list0;
        MotionVector col_mv;
        std::int8_t ref0;
        MotionVector mv0, mv1;
    };
    // The list 0 vector is (factor * v + 128) >> 8, and list 1 is that minus v. With 1023, -3
    // gives -2941 >> 8 = -12 and then -9: the shift rounds down. 16384 gives 65472, and list 1
    // must subtract from this full value: 49088 saturates to 32767, whereas starting from the
    // saturated 32767 would give 16383.
    const Case cases[] = {
        {"DSF 1023, 8192 fits; 16384 saturates both", 0, {10}, mv(8192, 16384), 0, mv(32736, 32767),
         mv(24544, 32767)},
        {"negative saturation and rounding", 0, {10}, mv(-16384, -3), 0, mv(-32768, -12), mv(-32768, -9)},
        {"reference found at index 1, factor 128", 0, {11}, mv(-9, 9), 1, mv(-4, 5), mv(5, -4)},
        {"co-located index 2 refers to list-0 index 2: copy", 2, {30, 31, 12}, mv(-9, 9), 2, mv(-9, 9), mv(0, 0)},
        {"reference no longer in RefPicList0: index 0, scaled with entry 0", 0, {99}, mv(4, -4), 0, mv(16, -16),
         mv(12, -12)},
        {"reference with no identity: index 0", 1, {10}, mv(4, -4), 0, mv(16, -16), mv(12, -12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColocatedSpec s;
        s.ref0 = {c.col_ref, c.col_ref, c.col_ref, c.col_ref};
        s.mv0 = uniform(c.col_mv);
        // The co-located index is looked up in this list first. In the copy case index 2 names
        // decode number 12, which sits at index 2 of the current list; in the last case index 1
        // lies beyond the single entry.
        s.list0_ids = c.col_list0;
        lists.list1[0].picture = colocated_picture(s, 20, 16);
        start(5);
        derive_direct_motion(d, 0xF);
        for (int q = 0; q < 4; ++q) quadrant_is(q, c.ref0, 0, c.mv0, c.mv1);
        EXPECT_EQ(cur().direct_8x8, 0xF);
    }
}

TEST_F(DirectTest, TemporalUnusableColocatedIsIntra) {
    header.direct_spatial_mv_pred_flag = false;
    set_lists(2, 1);
    // Neither factor leaves the vector (64, 64) at zero, so a co-located picture used by mistake
    // cannot pass as intra.
    d.dist_scale = {DistScale{200, false}, DistScale{100, false}};
    ColocatedSpec s;
    s.ref0 = {1, 1, 1, 1};
    s.mv0 = uniform(mv(64, 64));
    s.list0_ids = {10, 11};
    struct Case {
        const char* name;
        std::shared_ptr<DecodedPicture> pic;
    };
    // Each case must fall back to index 0 and zero vectors. The intra one keeps its indices and
    // vectors in the table, so the macroblock kind has to decide.
    const Case cases[] = {
        {"another width", colocated_picture(s, 20, 16, kW + 1, kH)},
        {"fewer rows", colocated_picture(s, 20, 16, kW, 1)},
        {"row never stored", colocated_picture(s, 20, 16, kW, kH, 1)},
        {"intra co-located macroblock", [&] {
             ColocatedSpec i = s;
             i.kind = MbKind::I8x8;
             return colocated_picture(i, 20, 16);
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lists.list1[0].picture = c.pic;
        start(5);
        derive_direct_motion(d, 0xF);
        for (int q = 0; q < 4; ++q) quadrant_is(q, 0, 0, {}, {});
    }
    // The same co-located picture read properly: index 1, factor 100.
    lists.list1[0].picture = colocated_picture(s, 20, 16);
    // Index 1 means decode number 11, entry 1 of the current list with factor 100: (6400 + 128) >>
    // 8 = 25 for list 0, and 25 - 64 = -39 for list 1.
    start(5);
    derive_direct_motion(d, 0xF);
    for (int q = 0; q < 4; ++q) quadrant_is(q, 1, 0, mv(25, 25), mv(-39, -39));
    // An empty RefPicList1 cannot happen in a B slice, but stays defined.
    lists.list1.clear();
    start(5);
    derive_direct_motion(d, 0xF);
    for (int q = 0; q < 4; ++q) quadrant_is(q, 0, 0, {}, {});
}

TEST_F(DirectTest, TemporalCornerBlocksAndPerBlockVectors) {
    header.direct_spatial_mv_pred_flag = false;
    set_lists(2, 1);
    d.dist_scale.clear();  // no entry: vectors copied
    ColocatedSpec s;
    // Quadrants 0 and 3 use list 0 (index 0 and 1), 1 and 2 list 1 only.
    s.ref0 = {0, -1, -1, 1};
    s.ref1 = {-1, 0, 0, 0};
    // List 0 starts at 100 and list 1 at -100, so the sign of x shows which list a vector came
    // from.
    s.mv0 = per_block(mv(100, 0));
    s.mv1 = per_block(mv(-100, 0));
    s.list0_ids = {10, 11};
    // Decode number 11 is index 1 of the current list 0, so the quadrants that use list 1 also end
    // with reference index 1.
    s.list1_ids = {11};
    lists.list1[0].picture = colocated_picture(s, 20, 16);

    sps.direct_8x8_inference_flag = true;
    start(5);
    derive_direct_motion(d, 0xF);
    // With inference each quadrant takes the block at its macroblock corner: 0, 3, 12 and 15.
    // Quadrant 1 thus gets block 3 of list 1, (-70, -30), in all four of its blocks.
    quadrant_is(0, 0, 0, pattern(mv(100, 0), 0), {});
    quadrant_is(1, 1, 0, pattern(mv(-100, 0), 3), {});
    quadrant_is(2, 1, 0, pattern(mv(-100, 0), 12), {});
    quadrant_is(3, 1, 0, pattern(mv(100, 0), 15), {});

    sps.direct_8x8_inference_flag = false;
    start(5);
    // 0x6 selects quadrants 1 and 2, the two that read list 1.
    derive_direct_motion(d, 0x6);
    for (int n = 0; n < 16; ++n) {
        // Quadrant of a raster block: n = 6 gives 2 * 0 + 2 / 2 = 1.
        const int q = 2 * (n / 8) + (n % 4) / 2;
        if (q == 0 || q == 3) {
            // Quadrants that were not requested keep the zero vectors from start().
            EXPECT_EQ(cur().mv_l0[n], MotionVector{}) << n;
            continue;
        }
        EXPECT_EQ(cur().mv_l0[n], pattern(mv(-100, 0), n)) << n;
        EXPECT_EQ(cur().ref_idx_l0[q], 1);
    }
    EXPECT_EQ(cur().direct_8x8, 0x6);
}

TEST_F(DirectTest, DirectSubMacroblockAmongCodedOnes) {
    // B_8x8 with sub-macroblock 1 direct (spatial): the direct quadrant is
    // decoded before sub-macroblock 2, whose C at (2,1) it is.
    header.direct_spatial_mv_pred_flag = true;
    set_lists(2, 1);  // RefPicList1[0] never stored: co-located intra
    fill_both(4, true, 0, mv(12, 12), -1, {});
    // The lower half of A has index 1, so for sub-macroblock 2 A does not match and the direct
    // quadrant is the only neighbour with index 0.
    state->macroblocks[4].ref_idx_l0 = {0, 0, 1, 1};
    // Bait: if the direct quadrant were still missing, D would stand in with index 0 and
    // sub-macroblock 2 would end at (-50, -46).
    state->macroblocks[4].mv_l0[7] = mv(-50, -50);  // D of sub-macroblock 2
    state->macroblocks[4].mv_l0[11] = mv(99, 99);
    fill_both(1, false, 0, {}, 0, {});
    fill_both(2, false, 0, {}, 0, {});
    fill_both(0, false, 0, {}, 0, {});
    start(5);
    d.syntax.kind = MbKind::Inter;
    d.syntax.shape = 3;
    d.syntax.sub[0] = SubMbInfo{0, 0, 1};
    // The direct flag is set and the list mask is 0: both indices and vectors come from the direct
    // derivation, so no slots for it are filled below.
    d.syntax.sub[1] = SubMbInfo{1, 0, 0};
    d.syntax.sub[2] = SubMbInfo{0, 0, 1};
    d.syntax.sub[3] = SubMbInfo{0, 0, 2};
    d.syntax.ref_idx_l0 = {1, 0, 0, 0};
    d.syntax.mvd_l0[0] = mv(40, 0);
    // Slot 4 * 2 is the first of sub-macroblock 2, and slot 12 likewise belongs to sub-macroblock
    // 3.
    d.syntax.mvd_l0[8] = mv(0, 4);
    d.syntax.mvd_l1[12] = mv(-2, -2);
    ASSERT_TRUE(derive_inter_motion(d).has_value());
    // Sub 0 (index 1): only A, so B and C take A's (12, 12).
    quadrant_is(0, 1, -1, mv(52, 12), {});
    // Direct: refIdxL0 0 from A, refIdxL1 -1; the predictor is A's vector.
    quadrant_is(1, 0, -1, mv(12, 12), {});
    // Sub 2 (index 0): A index 1, B index 1, C = the direct quadrant, index 0.
    quadrant_is(2, 0, -1, mv(12, 16), {});
    // Sub 3 (list 1 only): no neighbour uses list 1.
    quadrant_is(3, -1, 0, {}, mv(-2, -2));
    // Only bit 1 is set: coded sub-macroblocks must not be marked as direct.
    EXPECT_EQ(cur().direct_8x8, 0x2);
}

// ---- Per-block direct prediction against ffmpeg ----------------------------------

// x264 always sets direct_8x8_inference_flag. Clearing it in the SPS of a
// stream without the 8x8 transform leaves the syntax unchanged but makes every
// direct block take its own co-located block (clause 8.4.1.2.1), so any
// conforming decoder must still produce identical pictures from it.
class SpsBits {
public:
    // Keeps a reference, so clear_next_bit() changes the caller's buffer directly.
    explicit SpsBits(std::vector<std::uint8_t>& b) : b_(b) {}
    std::uint32_t u(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            // Also ends the zero count in ue() when the data runs out.
            if (pos_ / 8 >= b_.size()) throw std::runtime_error("SPS too short");
            v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        }
        return v;
    }
    // Exp-Golomb code: the loop also consumes the 1 after the zeros. For 00101 it counts two
    // zeros, reads 01 and returns 4 - 1 + 1 = 4.
    std::uint32_t ue() {
        int zeros = 0;
        while (u(1) == 0) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    }
    // Works on the bit that would be read next and does not advance; the fields before it must
    // have been read exactly.
    void clear_next_bit() { b_[pos_ / 8] = std::uint8_t(b_[pos_ / 8] & ~(0x80u >> (pos_ % 8))); }

private:
    std::vector<std::uint8_t>& b_;
    std::size_t pos_ = 0;
};

// Splits the stream at its start codes, edits each SPS and copies the other NAL units byte for
// byte. The SPS is unescaped, walked field by field up to the flag, changed and escaped again.
// Start codes come out in the three-byte form.
std::vector<std::uint8_t> clear_direct_8x8_inference(const std::vector<std::uint8_t>& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 2 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::uint8_t> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // The next unit's position is just after its start code, so the three start code bytes are
        // taken off again.
        const std::size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        std::vector<std::uint8_t> nal(stream.begin() + std::ptrdiff_t(begin), stream.begin() + std::ptrdiff_t(end));
        std::size_t trailing = 0;
        // A four-byte start code leaves its first zero at the end of the unit before it. Zeros are
        // set aside here, so they do not enter the SPS payload, and put back when the unit is
        // written.
        while (!nal.empty() && nal.back() == 0) {
            nal.pop_back();
            ++trailing;
        }
        if (!nal.empty() && (nal[0] & 0x1F) == 7) {
            std::vector<std::uint8_t> rbsp;
            int zeros = 0;
            for (std::size_t i = 1; i < nal.size(); ++i) {
                // Drops the escape byte: 00 00 03 01 becomes 00 00 01. The zero count restarts, so
                // a later 03 is only dropped after two new zeros.
                if (zeros >= 2 && nal[i] == 3) {
                    zeros = 0;
                    continue;
                }
                rbsp.push_back(nal[i]);
                zeros = nal[i] == 0 ? zeros + 1 : 0;
            }
            SpsBits r(rbsp);
            const std::uint32_t profile = r.u(8);
            r.u(16);
            r.ue();
            // These profiles carry extra fields for chroma format, bit depth and scaling matrices.
            // Skipping them for other profiles, or missing them here, would shift the position and
            // clear an unrelated bit.
            if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
                if (r.ue() == 3) r.u(1);
                r.ue();
                r.ue();
                r.u(1);
                // Matrices have a variable layout that this walk does not parse, so it stops
                // instead of guessing the position.
                if (r.u(1)) throw std::runtime_error("SPS with scaling matrices");
            }
            r.ue();
            const std::uint32_t poc_type = r.ue();
            if (poc_type == 0) r.ue();
            if (poc_type == 1) throw std::runtime_error("SPS with POC type 1");
            r.ue();
            r.u(1);
            r.ue();
            r.ue();
            // The extra bit exists only when the frame-macroblocks-only flag is 0. The flag to
            // clear follows directly after.
            if (!r.u(1)) r.u(1);
            r.clear_next_bit();
            // Only the header byte is kept. Clearing a bit can create a new run of zeros, so the
            // whole payload has to be escaped afresh.
            nal.resize(1);
            h264test::append_escaped(nal, rbsp);
        }
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
        out.insert(out.end(), trailing, 0);
    }
    return out;
}

// Returns the raw planar frames one after another. Error text is discarded, so a failed run shows
// up as an empty string, which the caller checks for the rewritten stream.
std::string ffmpeg_decode(const std::filesystem::path& file) {
    return h264test::run(fmt::format("ffmpeg -nostdin -v error -threads 1 -i {} -f rawvideo -pix_fmt yuv420p - 2>/dev/null",
                                     file.string()));
}

// The parameter is x264's direct mode; it also goes into the file names, so the two instances do
// not overwrite each other's streams.
class PerBlockDirect : public ::testing::TestWithParam<const char*> {};

TEST_P(PerBlockDirect, MatchesFfmpeg) {
    if (!h264test::have_tool("ffmpeg") ||
        h264test::run("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx264") == std::string::npos)
        OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg with libx264 missing");
    const std::string direct = GetParam();
    const auto dir = h264test::temp_dir();
    const auto original = dir / ("motion_" + direct + ".264");
    const auto patched = dir / ("motion_" + direct + "_no_inference.264");
    // Partitions down to 4x4 and a thorough search give direct blocks whose
    // co-located vectors differ inside one 8x8 quadrant.
    h264test::run(fmt::format(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 20 -pix_fmt yuv420p "
        "-c:v libx264 -x264-params bframes=3:b-pyramid=normal:direct={}:8x8dct=0:ref=4:no-deblock=1:cabac=0:"
        "partitions=all:me=umh:subme=7:scenecut=0 -f h264 -y {} 2>&1",
        direct, original.string()));
    const auto stream = h264test::read_bytes(original);
    ASSERT_FALSE(stream.empty()) << "x264 made no stream";
    const auto rewritten = clear_direct_8x8_inference(stream);
    {
        // The inner scope closes the file before ffmpeg opens it; otherwise buffered bytes could
        // still be missing.
        std::ofstream f(patched, std::ios::binary);
        f.write(reinterpret_cast<const char*>(rewritten.data()), std::streamsize(rewritten.size()));
    }
    const std::string expected = ffmpeg_decode(patched);
    ASSERT_FALSE(expected.empty());
    // Guards the test's own worth: if both streams decoded alike, a decoder that ignored the
    // cleared flag would pass as well.
    ASSERT_NE(expected, ffmpeg_decode(original)) << "the stream no longer depends on per-block direct prediction";

    H264Decoder decoder;
    std::string ours;
    // Appends the planes in the order of yuv420p output, Y, Cb, Cr, so the two strings can be
    // compared byte by byte.
    auto append = [&](const std::vector<Picture>& pictures) {
        for (const Picture& p : pictures) {
            ours.append(p.luma.begin(), p.luma.end());
            ours.append(p.cb.begin(), p.cb.end());
            ours.append(p.cr.begin(), p.cr.end());
        }
    };
    std::uint64_t tag = 0;
    for (auto unit : split_access_units(rewritten)) {
        auto r = decoder.decode_sample(unit, tag++);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        append(*r);
    }
    // Pictures held back for output order come out only here; without the flush the sizes would
    // not match.
    append(decoder.flush());
    EXPECT_FALSE(decoder.take_error().has_value());
    // Luma plus two quarter-size chroma planes: 25344 * 3 / 2 = 38016 bytes.
    const std::size_t frame = 176 * 144 * 3 / 2;
    // Checked before the loop, so that each slice taken below lies inside both strings.
    ASSERT_EQ(ours.size(), expected.size());
    for (std::size_t f = 0; f * frame < ours.size(); ++f)
        ASSERT_EQ(ours.compare(f * frame, frame, expected, f * frame, frame), 0) << "picture " << f << " differs";
}

// The lambda names the instances after the mode, so a failure reads as temporal or spatial instead
// of a number.
INSTANTIATE_TEST_SUITE_P(Direct, PerBlockDirect, ::testing::Values("temporal", "spatial"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace h264_motion_test
}  // namespace ostrel::video::h264
