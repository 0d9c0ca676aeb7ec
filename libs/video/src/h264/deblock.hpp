#pragma once
// Sample filtering of the deblocking filter (clauses 8.7.2.2 to 8.7.2.4) for
// 8-bit 4:2:0 frames: the threshold tables, the per-edge thresholds and the
// luma and chroma edge filters for bS < 4 and bS = 4, and the per-macroblock
// driver (clause 8.7.1 and 8.7.2.1): edge selection, boundary strengths and
// the filtering order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/video/h264/picture.hpp"

namespace ostrel::video::h264 {

// Table 8-16: alpha' by indexA and beta' by indexB (0..51); with 8-bit samples
// alpha = alpha', beta = beta'.
inline constexpr std::array<std::uint8_t, 52> alpha_table_8_16{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 5, 6, 7, 8, 9, 10, 12, 13,
    15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
inline constexpr std::array<std::uint8_t, 52> beta_table_8_16{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Table 8-17: tC0' by [indexA][bS - 1] for bS 1..3.
inline constexpr std::array<std::array<std::uint8_t, 3>, 52> tc0_table_8_17{{
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 1}, {0, 1, 1}, {1, 1, 1},
    {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {1, 2, 3},
    {1, 2, 3}, {2, 2, 3}, {2, 2, 4}, {2, 3, 4}, {2, 3, 4}, {3, 3, 5}, {3, 4, 6}, {3, 4, 6},
    {4, 5, 7}, {4, 5, 8}, {4, 6, 9}, {5, 7, 10}, {6, 8, 11}, {6, 8, 13}, {7, 10, 14}, {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25},
}};

// Thresholds of one edge (clause 8.7.2.2). filter is false when the edge
// changes nothing: all bS 0, or indexA or indexB below 16 before clipping.
struct EdgeThresholds {
    bool filter = false;
    std::int32_t alpha = 0;
    std::int32_t beta = 0;
    // tC0 per segment (bS 4 counted as 3); -1 for a segment with bS 0,
    // which stays unfiltered.
    std::array<std::int8_t, 4> tc0{-1, -1, -1, -1};
    bool strong = false;  // segment 0 has bS 4: the bS 4 filter for the whole edge
};

// qp_p and qp_q are the QPs of the macroblocks holding p0 and q0 (QPY for
// luma, QPC of the component for chroma; 0 for I_PCM luma); bs holds the four
// segments' strengths.
EdgeThresholds edge_thresholds(int qp_p, int qp_q, int filter_offset_a, int filter_offset_b,
                               const std::array<std::uint8_t, 4>& bs);

// Filters one luma edge of 16 lines (vertical edge at column x over rows
// y..y+15, or horizontal edge at row y over columns x..x+15); line j takes
// segment j / 4. Returns false and writes nothing when the 8-sample windows
// do not lie inside the plane.
bool filter_luma_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical,
                      const EdgeThresholds& t);
// One chroma edge of 8 lines; lines 2k and 2k + 1 take segment k.
bool filter_chroma_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical,
                        const EdgeThresholds& t);

// Motion of one 4x4 luma block for the bS 1 decision (clause 8.7.2.1).
// Reference identities: the decode number of the picture, kNoReference when
// the list is unused, kReferenceOutOfList when ref_idx lies past the list.
inline constexpr std::uint32_t kNoReference = 0xFFFFFFFFu;
inline constexpr std::uint32_t kReferenceOutOfList = 0xFFFFFFFEu;
// The two identities of a block as one word, list 0's in the low half: the
// form partition_reference_ids gives, compared in one step.
constexpr std::uint64_t pack_references(std::uint32_t ref_l0, std::uint32_t ref_l1) {
    return std::uint64_t(ref_l0) | (std::uint64_t(ref_l1) << 32);
}
struct BlockMotion {
    std::uint64_t refs = pack_references(kNoReference, kNoReference);
    std::array<std::int16_t, 2> mv_l0{};  // quarter luma samples, horizontal first
    std::array<std::int16_t, 2> mv_l1{};
    std::uint32_t ref_l0() const { return std::uint32_t(refs); }
    std::uint32_t ref_l1() const { return std::uint32_t(refs >> 32); }
    // The number of motion vectors: identities that are not kNoReference.
    int count() const { return int(ref_l0() != kNoReference) + int(ref_l1() != kNoReference); }
    friend bool operator==(const BlockMotion&, const BlockMotion&) = default;
};

// Two vectors 4 or more quarter samples apart in either component.
inline bool vectors_far_apart(const std::array<std::int16_t, 2>& a, const std::array<std::int16_t, 2>& b) {
    return unsigned(int(a[0]) - int(b[0]) + 3) > 6u || unsigned(int(a[1]) - int(b[1]) + 3) > 6u;
}

// True when blocks p and q, facing each other across an edge, get bS 1 from
// their motion: different reference pictures or numbers of vectors, or
// vectors 4 or more quarter samples apart in either component. Equal
// identities, the usual case, are settled on the vectors alone (each list
// against its own, or either pairing when both lists name one picture); of
// different identities only the same two pictures in crossed lists compare
// vectors.
[[gnu::always_inline]] inline bool motion_differs(const BlockMotion& p, const BlockMotion& q) {
    const std::uint32_t p0 = p.ref_l0(), p1 = p.ref_l1();
    if (p.refs == q.refs) {
        const bool use0 = p0 != kNoReference, use1 = p1 != kNoReference;
        if (!use0 || !use1 || p0 != p1)
            return (use0 && vectors_far_apart(p.mv_l0, q.mv_l0)) || (use1 && vectors_far_apart(p.mv_l1, q.mv_l1));
        const bool straight = !vectors_far_apart(p.mv_l0, q.mv_l0) && !vectors_far_apart(p.mv_l1, q.mv_l1);
        const bool swapped = !vectors_far_apart(p.mv_l0, q.mv_l1) && !vectors_far_apart(p.mv_l1, q.mv_l0);
        return !straight && !swapped;
    }
    const std::uint32_t q0 = q.ref_l0(), q1 = q.ref_l1();
    const int count = p.count();
    if (count != q.count()) return true;
    if (count == 1) {
        // The used identity and vector: list 0's unless list 0 is unused.
        const bool p_l0 = p0 != kNoReference, q_l0 = q0 != kNoReference;
        if ((p_l0 ? p0 : p1) != (q_l0 ? q0 : q1)) return true;
        return vectors_far_apart(p_l0 ? p.mv_l0 : p.mv_l1, q_l0 ? q.mv_l0 : q.mv_l1);
    }
    if (count == 2) {
        // In order they would be equal identities; crossed is all that is left.
        if (p0 != q1 || p1 != q0) return true;
        return vectors_far_apart(p.mv_l0, q.mv_l1) || vectors_far_apart(p.mv_l1, q.mv_l0);
    }
    return false;
}

// The edge kernels. q0 points at the first line's q0; across steps from p0
// to q0, along from one line to the next. tc0 holds one value per segment
// (4 lines of luma, 2 of chroma); a segment with -1 is left alone, and the
// strong (bS 4) kernels ignore the other values.
using DeblockKernel = void (*)(std::uint8_t* q0, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                               const std::int8_t* tc0);
struct DeblockDsp {
    DeblockKernel luma_normal;
    DeblockKernel luma_strong;
    DeblockKernel chroma_normal;
    DeblockKernel chroma_strong;
};
// The kernels in use (AVX2 or SSE2 as the processor has them, chosen once) and the
// plain reference they must match bit for bit.
const DeblockDsp& deblock_dsp();
const DeblockDsp& deblock_dsp_reference();
// The SSE2 kernels, or nullptr in a build without them; the AVX2 set (the
// luma normal filter in AVX2, the rest SSE2), or nullptr without AVX2.
const DeblockDsp* deblock_dsp_sse2();
const DeblockDsp* deblock_dsp_avx2();

// Per 8x8 partition (raster order): the list-1 reference identity in the
// upper 32 bits, the list-0 identity in the lower. A negative ref_idx gives
// kNoReference, one at or past the end of the slice's list
// kReferenceOutOfList; otherwise the decode number at that list position.
std::array<std::uint64_t, 4> partition_reference_ids(const MacroblockInfo& mb, const SliceRecord& slice);

// The QPs one side of an edge filters with (QPY is 0 for I_PCM).
struct EdgeQp {
    std::uint8_t y = 0;
    std::uint8_t cb = 0;
    std::uint8_t cr = 0;
};

// What the filter decided for one macroblock before touching a sample.
// Entry 4e + k of a bS array is edge e (0: the macroblock edge; 1..3 the
// internal edges 4, 8, 12 luma samples in) and segment k (luma lines 4k..4k+3).
struct MacroblockEdges {
    bool filter = false;  // false: undecoded, or disable_deblocking_filter_idc 1
    bool left = false;    // the left macroblock edge may be filtered
    bool top = false;     // the top macroblock edge may be filtered
    std::array<std::uint8_t, 16> bs_vertical{};
    std::array<std::uint8_t, 16> bs_horizontal{};
    EdgeQp current;
    EdgeQp left_qp;
    EdgeQp top_qp;
    std::int32_t filter_offset_a = 0;
    std::int32_t filter_offset_b = 0;
};

// Edge selection and boundary strengths of macroblock mb_addr. A broken
// precondition (address outside the table, slice_num outside the slice
// records, width 0) is a decoder fault.
MacroblockEdges macroblock_edges(const PictureDecodeState& state, std::uint64_t mb_addr);

}  // namespace ostrel::video::h264
