// Motion of inter macroblocks: motion vector prediction (clause 8.4.1.3), the
// P_Skip motion (clause 8.4.1.1), coded partitions with their reference index
// checks, and the B direct modes (clause 8.4.1.2, spatial and temporal).
//
// Everything reads the neighbouring MacroblockInfo records in place and writes
// the record of the current macroblock; nothing here allocates.
#include <algorithm>
#include <cstring>
#include <cstdint>

#include <fmt/format.h>

#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "ostrel/video/h264/dpb.hpp"

namespace ostrel::video::h264 {
namespace {

// A 4x4 block of a neighbouring or the current macroblock, or none.
struct BlockRef {
    const MacroblockInfo* mb = nullptr;
    int n = 0;  // raster index of the block inside mb
};

const MacroblockInfo* neighbour_record(const SliceDecoder& d, const NeighbourMb& nb) {
    if (!nb.available) return nullptr;
    return &checked_at(d.state->macroblocks, nb.addr);
}

// Clause 6.4.11.7 for frame macroblocks; a block of the current macroblock
// counts only once its motion is stored.
BlockRef locate(const SliceDecoder& d, int x, int y) {
    if (y > 3) return {};
    if (y < 0) {
        if (x < 0) return {neighbour_record(d, d.top_left_mb), 15};
        if (x > 3) return {neighbour_record(d, d.top_right_mb), 12};
        return {neighbour_record(d, d.top_mb), 12 + x};
    }
    if (x < 0) return {neighbour_record(d, d.left_mb), 4 * y + 3};
    if (x > 3) return {};
    const int n = 4 * y + x;
    if (!((d.decoded_mask >> n) & 1)) return {};
    return {&d.mb(), n};
}

inline int quadrant_of(int n) { return 2 * (n >> 3) + ((n & 3) >> 1); }

inline NeighbourMotion read_motion(BlockRef b, int list) {
    NeighbourMotion r;
    if (!b.mb) return r;
    r.available = true;
    const int q = quadrant_of(b.n);
    r.ref_idx = list == 0 ? b.mb->ref_idx_l0[q] : b.mb->ref_idx_l1[q];
    if (r.ref_idx >= 0) r.mv = list == 0 ? b.mb->mv_l0[b.n] : b.mb->mv_l1[b.n];
    else r.ref_idx = -1;
    return r;
}

inline std::int16_t median3(std::int16_t a, std::int16_t b, std::int16_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Clause 8.4.1.3.1: the median rule with its two special cases. Inlined, so
// that the neighbours' fields stay in registers: passed in memory they were
// stored byte by byte and read back wider, which stalls.
[[gnu::always_inline]] inline MotionVector median_prediction(const NeighbourMotion& a, NeighbourMotion b,
                                                              NeighbourMotion c, std::int8_t ref_idx) {
    if (!b.available && !c.available && a.available) b = c = a;
    const int matches = int(a.ref_idx == ref_idx) + int(b.ref_idx == ref_idx) + int(c.ref_idx == ref_idx);
    if (matches == 1) {
        if (a.ref_idx == ref_idx) return a.mv;
        if (b.ref_idx == ref_idx) return b.mv;
        return c.mv;
    }
    return MotionVector{median3(a.mv.x, b.mv.x, c.mv.x), median3(a.mv.y, b.mv.y, c.mv.y)};
}

// The sum of predictor and difference, modulo 2^16 per component.
inline MotionVector wrap_add(MotionVector p, MotionVector d) {
    return MotionVector{std::int16_t(std::uint16_t(std::uint16_t(p.x) + std::uint16_t(d.x))),
                        std::int16_t(std::uint16_t(std::uint16_t(p.y) + std::uint16_t(d.y)))};
}

inline std::int16_t saturate16(std::int64_t v) {
    return std::int16_t(std::clamp<std::int64_t>(v, -32768, 32767));
}

inline std::size_t list_size(const SliceDecoder& d, int list) {
    if (!d.lists) return 0;
    return list == 0 ? d.lists->list0.size() : d.lists->list1.size();
}

// The coded reference index r of list X must address an entry of RefPicListX;
// a negative value, read as unsigned, never does.
H264Result<void> check_ref_idx(const SliceDecoder& d, int list, std::int8_t r) {
    const std::size_t size = list_size(d, list);
    if (std::uint64_t(std::int64_t(r)) >= size)
        return tl::unexpected(
            H264Error::invalid(fmt::format("ref_idx {} out of range (list {}, size {})", int(r), list, size)));
    return {};
}

// The motion of a co-located block (clause 8.4.1.2.1, frames only).
struct ColocatedBlock {
    std::int8_t ref_idx = -1;
    MotionVector mv{};
    std::uint32_t decode_num = kNotDecoded;
};

// The co-located macroblock in RefPicList1[0], or none when the list is
// empty, the picture has another size or the macroblock is intra. The
// pointers address the macroblock's entries in the row, checked once.
struct Colocated {
    bool usable = false;
    const std::int8_t* ref_l0 = nullptr;  // 4 per macroblock
    const std::int8_t* ref_l1 = nullptr;
    const MotionVector* mv_l0 = nullptr;  // 16 per macroblock
    const MotionVector* mv_l1 = nullptr;
    const std::uint32_t* id_l0 = nullptr;  // 4 per macroblock
    const std::uint32_t* id_l1 = nullptr;

    ColocatedBlock block(int n) const {
        ColocatedBlock c;
        if (!usable) return c;
        const int q = quadrant_of(n);
        if (ref_l0[q] >= 0) {
            c.ref_idx = ref_l0[q];
            c.mv = mv_l0[n];
            c.decode_num = id_l0[q];
        } else {
            c.ref_idx = ref_l1[q];
            c.mv = mv_l1[n];
            c.decode_num = id_l1[q];
        }
        return c;
    }
};

Colocated find_colocated(const SliceDecoder& d) {
    Colocated col;
    if (!d.lists || d.lists->list1.empty()) return col;
    const DecodedPicture* pic = d.lists->list1.front().picture.get();
    if (!pic || pic->width_mbs() != d.width_mbs || pic->height_mbs() <= d.mb_y) return col;
    const RowView row = pic->row(d.mb_y);
    const std::size_t m = d.mb_x;
    // Rows have their picture's width, checked above.
    if (m >= row.width_mbs) decoder_fault("co-located row shorter than its picture");
    if (row.is_intra[m]) return col;
    col.usable = true;
    col.ref_l0 = row.ref_idx_l0 + 4 * m;
    col.ref_l1 = row.ref_idx_l1 + 4 * m;
    col.mv_l0 = row.mv_l0 + 16 * m;
    col.mv_l1 = row.mv_l1 + 16 * m;
    col.id_l0 = row.ref_decode_num_l0 + 4 * m;
    col.id_l1 = row.ref_decode_num_l1 + 4 * m;
    return col;
}

// The block that stands for a whole quadrant with direct_8x8_inference_flag:
// its outer corner.
constexpr int kCornerBlock[4] = {0, 3, 12, 15};

// Spatial direct (clause 8.4.1.2.2). The indices and predicted vectors depend
// only on the neighbouring macroblocks, so they are derived once per call.
void spatial_direct(SliceDecoder& d, unsigned quadrants, bool inference) {
    const BlockRef a_blk = locate(d, -1, 0);
    const BlockRef b_blk = locate(d, 0, -1);
    BlockRef c_blk = locate(d, 4, -1);
    if (!c_blk.mb) c_blk = locate(d, -1, -1);

    std::int8_t ref[2];
    MotionVector pred[2]{};
    for (int list = 0; list < 2; ++list) {
        const NeighbourMotion a = read_motion(a_blk, list);
        const NeighbourMotion b = read_motion(b_blk, list);
        const NeighbourMotion c = read_motion(c_blk, list);
        auto min_positive = [](std::int8_t x, std::int8_t y) -> std::int8_t {
            return (x >= 0 && y >= 0) ? std::min(x, y) : std::max(x, y);
        };
        ref[list] = min_positive(a.ref_idx, min_positive(b.ref_idx, c.ref_idx));
        if (ref[list] >= 0) pred[list] = median_prediction(a, b, c, ref[list]);
    }

    if (ref[0] < 0 && ref[1] < 0) {
        if (quadrants == 0xF) {
            store_partition_motion(d, 0, 0, 4, 4, 0, 0, {}, {});
            return;
        }
        for (int q = 0; q < 4; ++q)
            if ((quadrants >> q) & 1) store_partition_motion(d, 2 * (q & 1), 2 * (q >> 1), 2, 2, 0, 0, {}, {});
        return;
    }

    // colZeroFlag can only change a list whose index is 0.
    const bool col_matters = (ref[0] == 0 || ref[1] == 0) && d.lists && !d.lists->list1.empty() &&
                             !d.lists->list1.front().is_long_term;
    const Colocated col = col_matters ? find_colocated(d) : Colocated{};
    auto vectors_for = [&](int n, MotionVector& m0, MotionVector& m1) {
        m0 = ref[0] >= 0 ? pred[0] : MotionVector{};
        m1 = ref[1] >= 0 ? pred[1] : MotionVector{};
        if (!col.usable) return;
        const ColocatedBlock cb = col.block(n);
        const bool col_zero = cb.ref_idx == 0 && cb.mv.x >= -1 && cb.mv.x <= 1 && cb.mv.y >= -1 && cb.mv.y <= 1;
        if (!col_zero) return;
        if (ref[0] == 0) m0 = {};
        if (ref[1] == 0) m1 = {};
    };

    if (quadrants == 0xF && (inference || !col.usable)) {
        // A whole direct macroblock whose four quadrants take the same
        // vectors (no co-located motion, or the same for each corner block):
        // one partition.
        MotionVector m[4][2];
        for (int q = 0; q < 4; ++q) vectors_for(kCornerBlock[q], m[q][0], m[q][1]);
        bool same = true;
        for (int q = 1; q < 4; ++q) same = same && m[q][0] == m[0][0] && m[q][1] == m[0][1];
        if (same) {
            store_partition_motion(d, 0, 0, 4, 4, ref[0], ref[1], m[0][0], m[0][1]);
            return;
        }
    }
    for (int q = 0; q < 4; ++q) {
        if (!((quadrants >> q) & 1)) continue;
        const int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
        MotionVector m0, m1;
        if (inference || !col.usable) {
            vectors_for(kCornerBlock[q], m0, m1);
            store_partition_motion(d, x0, y0, 2, 2, ref[0], ref[1], m0, m1);
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            const int x = x0 + (k & 1), y = y0 + (k >> 1);
            vectors_for(4 * y + x, m0, m1);
            store_partition_motion(d, x, y, 1, 1, ref[0], ref[1], m0, m1);
        }
    }
}

// Temporal direct (clause 8.4.1.2.3) for one block or quadrant unit.
struct TemporalContext {
    const SliceDecoder& d;
    Colocated col;
    // The last co-located reference mapped into RefPicList0: neighbouring
    // blocks nearly always share it.
    std::uint32_t cached_id = kNotDecoded;
    std::int8_t cached_ref = 0;

    std::int8_t map_to_list0(std::uint32_t id) {
        if (id == kNotDecoded || !d.lists) return 0;
        if (id == cached_id) return cached_ref;
        std::int8_t found = 0;
        const auto& l0 = d.lists->list0;
        const std::size_t n = std::min<std::size_t>(l0.size(), 127);
        for (std::size_t i = 0; i < n; ++i) {
            if (l0[i].picture && l0[i].picture->decode_num() == id) {
                found = std::int8_t(i);
                break;
            }
        }
        cached_id = id;
        cached_ref = found;
        return found;
    }

    void derive(int n, std::int8_t& ref0, MotionVector& m0, MotionVector& m1) {
        const ColocatedBlock cb = col.block(n);
        MotionVector mv_col{};
        ref0 = 0;
        if (cb.ref_idx >= 0) {
            mv_col = cb.mv;
            ref0 = map_to_list0(cb.decode_num);
        }
        const std::size_t r = std::size_t(ref0);
        if (r < d.dist_scale.size() && !d.dist_scale[r].copy_col) {
            const std::int64_t dsf = d.dist_scale[r].factor;
            const std::int64_t tx = (dsf * mv_col.x + 128) >> 8;
            const std::int64_t ty = (dsf * mv_col.y + 128) >> 8;
            m0 = MotionVector{saturate16(tx), saturate16(ty)};
            m1 = MotionVector{saturate16(tx - mv_col.x), saturate16(ty - mv_col.y)};
        } else {
            m0 = mv_col;
            m1 = MotionVector{};
        }
    }
};

void temporal_direct(SliceDecoder& d, unsigned quadrants, bool inference) {
    TemporalContext t{d, find_colocated(d)};
    if (quadrants == 0xF && (inference || !t.col.usable)) {
        // The four corner blocks alike: one partition for the macroblock.
        std::int8_t ref0[4];
        MotionVector m0[4], m1[4];
        for (int q = 0; q < 4; ++q) t.derive(kCornerBlock[q], ref0[q], m0[q], m1[q]);
        bool same = true;
        for (int q = 1; q < 4; ++q) same = same && ref0[q] == ref0[0] && m0[q] == m0[0] && m1[q] == m1[0];
        if (same) {
            store_partition_motion(d, 0, 0, 4, 4, ref0[0], 0, m0[0], m1[0]);
            return;
        }
        for (int q = 0; q < 4; ++q)
            store_partition_motion(d, 2 * (q & 1), 2 * (q >> 1), 2, 2, ref0[q], 0, m0[q], m1[q]);
        return;
    }
    for (int q = 0; q < 4; ++q) {
        if (!((quadrants >> q) & 1)) continue;
        const int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
        std::int8_t ref0;
        MotionVector m0, m1;
        if (inference || !t.col.usable) {
            t.derive(kCornerBlock[q], ref0, m0, m1);
            store_partition_motion(d, x0, y0, 2, 2, ref0, 0, m0, m1);
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            const int x = x0 + (k & 1), y = y0 + (k >> 1);
            t.derive(4 * y + x, ref0, m0, m1);
            store_partition_motion(d, x, y, 1, 1, ref0, 0, m0, m1);
        }
    }
}

// The rectangles of the sub-macroblock partitions, relative to the
// sub-macroblock: x, y, width, height in 4x4 blocks.
struct SubRect {
    std::uint8_t x, y, w, h;
};
constexpr std::uint8_t kSubPartCount[4] = {1, 2, 2, 4};
constexpr SubRect kSubRects[4][4] = {
    {{0, 0, 2, 2}, {}, {}, {}},
    {{0, 0, 2, 1}, {0, 1, 2, 1}, {}, {}},
    {{0, 0, 1, 2}, {1, 0, 1, 2}, {}, {}},
    {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}},
};

struct PartRect {
    std::uint8_t x, y, w, h;
};
constexpr std::uint8_t kPartCount[3] = {1, 2, 2};
constexpr PartRect kPartRects[3][2] = {
    {{0, 0, 4, 4}, {}},
    {{0, 0, 4, 2}, {0, 2, 4, 2}},
    {{0, 0, 2, 4}, {2, 0, 2, 4}},
};

}  // namespace

void store_partition_motion(SliceDecoder& d, int x, int y, int w, int h, std::int8_t ref_l0, std::int8_t ref_l1,
                            MotionVector mv_l0, MotionVector mv_l1) {
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 4 || y + h > 4) decoder_fault("partition outside the macroblock");
    MacroblockInfo& mb = checked_at(d.state->macroblocks, d.mb_addr);
    if (ref_l0 < 0) mv_l0 = {};
    if (ref_l1 < 0) mv_l1 = {};
    // Each row of the rectangle as one or two 64-bit stores per list (a
    // vector pair repeated), not block by block.
    static_assert(sizeof(MotionVector) == 4);
    std::uint32_t w0, w1;
    std::memcpy(&w0, &mv_l0, 4);
    std::memcpy(&w1, &mv_l1, 4);
    const std::uint64_t pair0 = w0 * 0x100000001ull, pair1 = w1 * 0x100000001ull;
    auto* base0 = reinterpret_cast<unsigned char*>(mb.mv_l0.data());
    auto* base1 = reinterpret_cast<unsigned char*>(mb.mv_l1.data());
    for (int yy = y; yy < y + h; ++yy) {
        const std::size_t o = std::size_t(4 * (4 * yy + x));
        if (w == 4) {
            std::memcpy(base0 + o, &pair0, 8);
            std::memcpy(base0 + o + 8, &pair0, 8);
            std::memcpy(base1 + o, &pair1, 8);
            std::memcpy(base1 + o + 8, &pair1, 8);
        } else if (w == 2) {
            std::memcpy(base0 + o, &pair0, 8);
            std::memcpy(base1 + o, &pair1, 8);
        } else {
            for (int k = 0; k < w; ++k) {
                std::memcpy(base0 + o + 4 * std::size_t(k), &w0, 4);
                std::memcpy(base1 + o + 4 * std::size_t(k), &w1, 4);
            }
        }
    }
    // Bits x..x+w-1 of rows y..y+h-1.
    const unsigned row_bits = ((1u << w) - 1u) << x;
    const unsigned rows = 0x1111u >> (4 * (4 - h));
    d.decoded_mask = std::uint16_t(d.decoded_mask | ((row_bits * rows) << (4 * y)));
    // The quadrants covered, stored one by one: as a run of one or two bytes
    // per row the stores became calls to memset, which cost more than they do.
    unsigned quadrants = 0;
    for (int qy = y >> 1; qy <= (y + h - 1) >> 1; ++qy)
        for (int qx = x >> 1; qx <= (x + w - 1) >> 1; ++qx) quadrants |= 1u << (2 * qy + qx);
    for (std::size_t q = 0; q < 4; ++q)
        if ((quadrants >> q) & 1u) {
            mb.ref_idx_l0[q] = ref_l0;
            mb.ref_idx_l1[q] = ref_l1;
        }
}

NeighbourMotion neighbour_motion(const SliceDecoder& d, int list, int x, int y) {
    return read_motion(locate(d, x, y), list);
}

MotionVector predict_motion_vector(const SliceDecoder& d, int list, int x, int y, int w, std::int8_t ref_idx, int shape,
                                   int part) {
    const NeighbourMotion a = neighbour_motion(d, list, x - 1, y);
    const NeighbourMotion b = neighbour_motion(d, list, x, y - 1);
    NeighbourMotion c = neighbour_motion(d, list, x + w, y - 1);
    if (!c.available) c = neighbour_motion(d, list, x - 1, y - 1);
    if (shape == 1) {
        if (part == 0 && b.ref_idx == ref_idx) return b.mv;
        if (part == 1 && a.ref_idx == ref_idx) return a.mv;
    } else if (shape == 2) {
        if (part == 0 && a.ref_idx == ref_idx) return a.mv;
        if (part == 1 && c.ref_idx == ref_idx) return c.mv;
    }
    return median_prediction(a, b, c, ref_idx);
}

H264Result<void> derive_inter_motion(SliceDecoder& d) {
    const MbSyntax& s = d.syntax;
    if (s.kind == MbKind::BSkip || s.kind == MbKind::BDirect16x16) {
        derive_direct_motion(d, 0xF);
        return {};
    }
    if (s.kind != MbKind::Inter) decoder_fault("motion derivation for a macroblock that is not inter");

    if (s.shape < 3) {
        for (int p = 0; p < kPartCount[s.shape]; ++p) {
            const PartRect r = kPartRects[s.shape][p];
            const std::uint8_t pred = s.part_pred[std::size_t(p)];
            std::int8_t ref[2] = {-1, -1};
            for (int list = 0; list < 2; ++list) {
                if (!((pred >> list) & 1)) continue;
                ref[list] = list == 0 ? s.ref_idx_l0[std::size_t(p)] : s.ref_idx_l1[std::size_t(p)];
                if (auto ok = check_ref_idx(d, list, ref[list]); !ok) return ok;
            }
            MotionVector mv[2]{};
            for (int list = 0; list < 2; ++list) {
                if (ref[list] < 0) continue;
                const MotionVector mvd = list == 0 ? s.mvd_l0[std::size_t(4 * p)] : s.mvd_l1[std::size_t(4 * p)];
                mv[list] = wrap_add(predict_motion_vector(d, list, r.x, r.y, r.w, ref[list], s.shape, p), mvd);
            }
            store_partition_motion(d, r.x, r.y, r.w, r.h, ref[0], ref[1], mv[0], mv[1]);
        }
        return {};
    }
    if (s.shape != 3) decoder_fault("partition shape out of range");

    for (int i = 0; i < 4; ++i) {
        const SubMbInfo sub = s.sub[std::size_t(i)];
        if (sub.direct) {
            derive_direct_motion(d, 1u << i);
            continue;
        }
        if (sub.shape > 3) decoder_fault("sub-macroblock shape out of range");
        const int x0 = 2 * (i & 1), y0 = 2 * (i >> 1);
        std::int8_t ref[2] = {-1, -1};
        for (int list = 0; list < 2; ++list) {
            if (!((sub.pred >> list) & 1)) continue;
            ref[list] = list == 0 ? s.ref_idx_l0[std::size_t(i)] : s.ref_idx_l1[std::size_t(i)];
            if (auto ok = check_ref_idx(d, list, ref[list]); !ok) return ok;
        }
        for (int k = 0; k < kSubPartCount[sub.shape]; ++k) {
            const SubRect r = kSubRects[sub.shape][k];
            const int x = x0 + r.x, y = y0 + r.y;
            MotionVector mv[2]{};
            for (int list = 0; list < 2; ++list) {
                if (ref[list] < 0) continue;
                const MotionVector mvd =
                    list == 0 ? s.mvd_l0[std::size_t(4 * i + k)] : s.mvd_l1[std::size_t(4 * i + k)];
                mv[list] = wrap_add(predict_motion_vector(d, list, x, y, r.w, ref[list], 0, 0), mvd);
            }
            store_partition_motion(d, x, y, r.w, r.h, ref[0], ref[1], mv[0], mv[1]);
        }
    }
    return {};
}

void derive_direct_motion(SliceDecoder& d, unsigned quadrants) {
    quadrants &= 0xF;
    if (!quadrants) return;
    const bool inference = d.sps && d.sps->direct_8x8_inference_flag;
    if (d.header && d.header->direct_spatial_mv_pred_flag) spatial_direct(d, quadrants, inference);
    else temporal_direct(d, quadrants, inference);
    MacroblockInfo& mb = checked_at(d.state->macroblocks, d.mb_addr);
    mb.direct_8x8 = std::uint8_t(mb.direct_8x8 | quadrants);
}

void derive_pskip_motion(SliceDecoder& d) {
    const NeighbourMotion a = neighbour_motion(d, 0, -1, 0);
    const NeighbourMotion b = neighbour_motion(d, 0, 0, -1);
    MotionVector mv{};
    const bool zero = !a.available || !b.available || (a.ref_idx == 0 && a.mv == MotionVector{}) ||
                      (b.ref_idx == 0 && b.mv == MotionVector{});
    if (!zero) mv = predict_motion_vector(d, 0, 0, 0, 4, 0, 0, 0);
    store_partition_motion(d, 0, 0, 4, 4, 0, -1, mv, {});
}

}  // namespace ostrel::video::h264
