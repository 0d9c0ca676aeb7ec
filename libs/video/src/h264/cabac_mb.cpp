// The CABAC macroblock layer: mb_type, I_PCM, the intra and inter prediction
// syntax, coded_block_pattern, mb_qp_delta and the residual blocks, decoded
// straight into the macroblock's record and MbSyntax, then handed to the
// shared motion and reconstruction steps.
//
// ctxIdx values are the standard's (Table 9-34) and index the decoder's
// contexts directly. Neighbour tests read single fields of the left (A) and
// top (B) records; unavailable neighbours are null pointers.
#include "h264/cabac_mb.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "h264/tables.hpp"
#include "h264/transform.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

// Indexed by scan position 0 to 62. Position 63 needs no entry, because a block whose scan gets
// that far without a last flag must have its final coefficient there.
const std::array<std::uint8_t, 63> cabac_sig_8x8_frame_table_9_43{
    0, 1, 2,  3,  4,  5,  5, 4, 4, 3, 3,  4,  4, 4, 5, 5,  4,  4,  4,  4, 3, 3,  6,  7, 7,  7,  8,  9,  10, 9,  8, 7,
    7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
const std::array<std::uint8_t, 63> cabac_last_8x8_table_9_43{
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

namespace {

// Bit masks, one bit per reference list: kPredBi is kPredL0 | kPredL1. The prediction parsers test
// them with 1 << list, so the values must stay 1, 2 and 3.
constexpr std::uint8_t kPredL0 = 1, kPredL1 = 2, kPredBi = 3;

// Table 7-14, B mb_type 4..21 in pairs (16x8 even, 8x16 odd).
constexpr std::array<std::array<std::uint8_t, 2>, 9> kBPartPred{{{kPredL0, kPredL0},
                                                                 {kPredL1, kPredL1},
                                                                 {kPredL0, kPredL1},
                                                                 {kPredL1, kPredL0},
                                                                 {kPredL0, kPredBi},
                                                                 {kPredL1, kPredBi},
                                                                 {kPredBi, kPredL0},
                                                                 {kPredBi, kPredL1},
                                                                 {kPredBi, kPredBi}}};

// Table 7-18 as (direct, shape, pred).
constexpr std::array<SubMbInfo, 13> kBSubMb{{{1, 0, 0},
                                             {0, 0, kPredL0},
                                             {0, 0, kPredL1},
                                             {0, 0, kPredBi},
                                             {0, 1, kPredL0},
                                             {0, 2, kPredL0},
                                             {0, 1, kPredL1},
                                             {0, 2, kPredL1},
                                             {0, 1, kPredBi},
                                             {0, 2, kPredBi},
                                             {0, 3, kPredL0},
                                             {0, 3, kPredL1},
                                             {0, 3, kPredBi}}};

// Sub-partitions per sub-macroblock shape (8x8, 8x4, 4x8, 4x4).
constexpr std::array<int, 4> kSubParts{1, 2, 2, 4};

// An unavailable neighbour becomes a null pointer here, so each context rule can choose its own
// default for it.
const MacroblockInfo* left_of(const SliceDecoder& d) {
    return d.left_mb.available ? &d.mb_at(d.left_mb.addr) : nullptr;
}
const MacroblockInfo* top_of(const SliceDecoder& d) { return d.top_mb.available ? &d.mb_at(d.top_mb.addr) : nullptr; }

bool is_i_nxn(MbKind k) { return k == MbKind::I4x4 || k == MbKind::I8x8; }

// Kinds 1..6 (intra and skipped) carry no reference indices of their own.
bool without_ref_idx(MbKind k) { return std::uint8_t(std::uint8_t(k) - 1) < 6; }

// Clipping to 127 loses nothing for decode_mvd, which only asks whether the sum of two magnitudes
// is below 3 or above 32. Negating as unsigned keeps the lowest int32 defined. For example, -5
// gives 5 and -200 gives 127.
std::uint8_t mvd_magnitude(std::int32_t v) {
    return std::uint8_t(std::min<std::uint32_t>(v < 0 ? 0u - std::uint32_t(v) : std::uint32_t(v), 127));
}

// ---- Context increments of coded_block_flag --------------------------------------

struct Neighbours {
    // Left (a) and top (b) records; when one is null, `missing` takes the place of its flag.
    const MacroblockInfo* a;
    const MacroblockInfo* b;
    unsigned missing;  // cond of a block in an unavailable macroblock: 1 intra, 0 inter
};

// Luma 4x4 block n (raster): the counts of the blocks to the left and above.
unsigned luma_cbf_inc(const MacroblockInfo& mb, const Neighbours& nb, int n) {
    // Inside the macroblock the left block is n - 1; on the left edge it is the rightmost block of
    // the same row in the left macroblock, n + 3. Block 4, for example, looks at block 7 of the
    // left record.
    const int col = n & 3, row = n >> 2;
    const unsigned a = col > 0 ? mb.total_coeff[std::size_t(n - 1)] != 0
                       : nb.a  ? nb.a->total_coeff[std::size_t(n + 3)] != 0
                               : nb.missing;
    // The block above is n - 4, or n + 12 in the bottom row of the top record. Counts of the
    // current macroblock must therefore be stored as soon as a block is decoded, and those of
    // uncoded blocks must already be zero.
    const unsigned b = row > 0 ? mb.total_coeff[std::size_t(n - 4)] != 0
                       : nb.b  ? nb.b->total_coeff[std::size_t(n + 12)] != 0
                               : nb.missing;
    return a + 2 * b;
}

// Chroma AC block b (2x2 raster) of component c.
unsigned chroma_ac_cbf_inc(const MacroblockInfo& mb, const Neighbours& nb, int c, int b) {
    // Each component owns four consecutive counts, Cb at 0 to 3 and Cr at 4 to 7. On an outer edge
    // the neighbour is the block at the opposite side of the adjacent macroblock: block 0 looks at
    // block 1 on the left and block 2 above.
    const std::size_t base = std::size_t(4 * c);
    const unsigned a = (b & 1) ? mb.total_coeff_chroma[base + std::size_t(b - 1)] != 0
                       : nb.a  ? nb.a->total_coeff_chroma[base + std::size_t(b + 1)] != 0
                               : nb.missing;
    const unsigned t = (b & 2) ? mb.total_coeff_chroma[base + std::size_t(b - 2)] != 0
                       : nb.b  ? nb.b->total_coeff_chroma[base + std::size_t(b + 2)] != 0
                               : nb.missing;
    return a + 2 * t;
}

// DC blocks: bit 0 luma (Intra16x16), 1 Cb, 2 Cr of dc_coded (7 for I_PCM).
unsigned dc_cbf_inc(const Neighbours& nb, int bit) {
    // DC blocks have one flag per macroblock, so the neighbours are whole macroblocks and nothing
    // is read from the current record.
    const unsigned a = nb.a ? (nb.a->dc_coded >> bit) & 1u : nb.missing;
    const unsigned b = nb.b ? (nb.b->dc_coded >> bit) & 1u : nb.missing;
    return a + 2 * b;
}

// ---- Prediction syntax ---------------------------------------------------------

H264Error invalid(const char* text) { return H264Error::invalid(text); }

// I_PCM: the samples from the next byte boundary, then a fresh engine.
H264Result<void> decode_pcm(SliceDecoder& d, CabacDecoder& cabac) {
    // consumed_bits counts what the arithmetic decoder has really taken, not the words it has
    // preloaded. Rounding up skips the alignment bits: 1001 bits consumed gives byte 126.
    const std::uint64_t first = (cabac.consumed_bits() + 7) / 8;
    const auto data = cabac.data();
    // The first test keeps the unsigned subtraction in the second from wrapping. 384 bytes are 256
    // luma and two times 64 chroma samples.
    if (first > data.size() || data.size() - first < 384) return tl::unexpected(invalid("truncated I_PCM macroblock"));
    const std::span<const std::uint8_t, 384> samples(data.data() + first, 384);
    // The engine restarts on the byte after the samples, before the record and the picture are
    // written, so a bad restart leaves both untouched.
    auto restarted = cabac.restart(first + 384);
    if (!restarted) return restarted;
    write_pcm_record(d);
    copy_pcm_samples(d, samples);
    // I_PCM carries no mb_qp_delta, so the next macroblock must see a zero delta when it picks its
    // context.
    d.last_qp_delta_nonzero = 0;
    return {};
}

// The ref_idx of partitions or sub-macroblocks into MbSyntax and, at once,
// into the record's quadrants that each covers.
void store_ref_idx(SliceDecoder& d, int list, int entry, unsigned quadrants, unsigned value) {
    // The record is updated at once because decode_ref_idx reads it for the next partition. A mask
    // of 12, the lower 16x8 partition, fills quadrants 2 and 3.
    auto& syntax = list ? d.syntax.ref_idx_l1 : d.syntax.ref_idx_l0;
    auto& record = list ? d.mb().ref_idx_l1 : d.mb().ref_idx_l0;
    syntax[std::size_t(entry)] = std::int8_t(value);
    for (int q = 0; q < 4; ++q)
        if (quadrants & (1u << q)) record[std::size_t(q)] = std::int8_t(value);
}

// Both mvd components of a rectangle at (x, y), w x h 4x4 blocks, into entry
// `entry` of MbSyntax and their magnitudes into every block of the record.
void decode_mvd_pair(SliceDecoder& d, CabacDecoder& cabac, int list, int entry, int x, int y, int w, int h) {
    // The horizontal component comes first in the stream, so these two calls must keep their
    // order.
    const std::int32_t mx = decode_mvd(d, cabac, list, 0, x, y);
    const std::int32_t my = decode_mvd(d, cabac, list, 1, x, y);
    auto& mvd = list ? d.syntax.mvd_l1 : d.syntax.mvd_l0;
    // The conversion through unsigned types keeps the low 16 bits, so a difference outside the
    // int16 range wraps. The magnitudes below are taken from the full values instead.
    mvd[std::size_t(entry)] =
        MotionVector{std::int16_t(std::uint16_t(std::uint32_t(mx))), std::int16_t(std::uint16_t(std::uint32_t(my)))};
    auto& abs = list ? d.mb().abs_mvd_l1 : d.mb().abs_mvd_l0;
    const std::array<std::uint8_t, 2> m{mvd_magnitude(mx), mvd_magnitude(my)};
    // Every covered block gets the magnitudes, since a later partition or macroblock may border on
    // any of them.
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) abs[std::size_t(4 * j + i)] = m;
}

// 16x16, 16x8 and 8x16 partitions (mb_pred of clause 7.3.5.1).
void decode_partition_pred(SliceDecoder& d, CabacDecoder& cabac) {
    MbSyntax& s = d.syntax;
    struct Rect {
        int x, y, w, h;
        unsigned quadrants;
    };
    // Indexed by shape (16x16, 16x8, 8x16) and partition. Positions and sizes count 4x4 blocks;
    // the last number is the mask of covered quadrants, so the left 8x16 half is 5, quadrants 0
    // and 2.
    static constexpr Rect kParts[3][2] = {
        {{0, 0, 4, 4, 15}, {0, 0, 0, 0, 0}}, {{0, 0, 4, 2, 3}, {0, 2, 4, 2, 12}}, {{0, 0, 2, 4, 5}, {2, 0, 2, 4, 10}}};
    const int parts = s.shape == 0 ? 1 : 2;
    // Shape 3 is parsed by decode_sub_mb_pred; the min keeps the index inside the table whatever
    // the shape.
    const Rect* rects = kParts[std::min<int>(s.shape, 2)];
    const std::uint32_t active[2] = {d.header->num_ref_idx_l0_active, d.header->num_ref_idx_l1_active};
    // The syntax sends all reference indices of list 0, then those of list 1, and only then the
    // motion vector differences in the same list order. The loops cannot be merged without losing
    // step with the stream.
    for (int list = 0; list < 2; ++list)
        for (int p = 0; p < parts; ++p) {
            if (!(s.part_pred[std::size_t(p)] & (1 << list))) continue;
            const Rect& r = rects[p];
            // With a single active reference the index is not in the stream and is taken as 0.
            // Reading a bin here anyway would shift everything after it.
            const unsigned v = active[list] > 1 ? decode_ref_idx(d, cabac, list, r.x, r.y) : 0;
            store_ref_idx(d, list, p, r.quadrants, v);
        }
    for (int list = 0; list < 2; ++list)
        for (int p = 0; p < parts; ++p) {
            if (!(s.part_pred[std::size_t(p)] & (1 << list))) continue;
            const Rect& r = rects[p];
            // MbSyntax keeps four vector entries per partition or quadrant, so the second
            // partition starts at entry 4.
            decode_mvd_pair(d, cabac, list, 4 * p, r.x, r.y, r.w, r.h);
        }
}

// 8x8 partitions (sub_mb_pred of clause 7.3.5.2).
void decode_sub_mb_pred(SliceDecoder& d, CabacDecoder& cabac) {
    MbSyntax& s = d.syntax;
    const bool b_slice = d.slice_kind == kSliceB;
    std::uint8_t direct = 0;
    // The four sub-types precede all other syntax of the sub-macroblocks, so they are read in a
    // loop of their own.
    for (int i = 0; i < 4; ++i) {
        const unsigned t = decode_sub_mb_type(d, cabac);
        s.sub[std::size_t(i)] = b_slice ? b_sub_mb_info(t) : p_sub_mb_info(t);
        // One bit per quadrant: direct sub-macroblocks at 0 and 2 give 5.
        direct = std::uint8_t(direct | (s.sub[std::size_t(i)].direct << i));
    }
    // Must be set before the first decode_ref_idx, which treats direct quadrants of the current
    // macroblock as having reference index 0.
    d.mb().direct_8x8 = direct;
    const std::uint32_t active[2] = {d.header->num_ref_idx_l0_active, d.header->num_ref_idx_l1_active};
    for (int list = 0; list < 2; ++list)
        for (int i = 0; i < 4; ++i) {
            const SubMbInfo& sub = s.sub[std::size_t(i)];
            // Direct sub-macroblocks send neither indices nor vector differences; the others send
            // them only for the lists in their mask.
            if (sub.direct || !(sub.pred & (1 << list))) continue;
            // The position is given in 4x4 blocks, so each coordinate is 0 or 2.
            const unsigned v = active[list] > 1 ? decode_ref_idx(d, cabac, list, (i & 1) * 2, (i >> 1) * 2) : 0;
            store_ref_idx(d, list, i, 1u << i, v);
        }
    for (int list = 0; list < 2; ++list)
        for (int i = 0; i < 4; ++i) {
            const SubMbInfo& sub = s.sub[std::size_t(i)];
            if (sub.direct || !(sub.pred & (1 << list))) continue;
            const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2;
            // Sub-partition k uses entry 4 * i + k. For quadrant 3 in 4x4 shape, k = 1 lies at
            // block (3, 2) and is stored in entry 13.
            for (int k = 0; k < kSubParts[sub.shape & 3]; ++k) {
                switch (sub.shape) {
                case 0: decode_mvd_pair(d, cabac, list, 4 * i, x0, y0, 2, 2); break;
                case 1: decode_mvd_pair(d, cabac, list, 4 * i + k, x0, y0 + k, 2, 1); break;
                case 2: decode_mvd_pair(d, cabac, list, 4 * i + k, x0 + k, y0, 1, 2); break;
                default: decode_mvd_pair(d, cabac, list, 4 * i + k, x0 + (k & 1), y0 + (k >> 1), 1, 1); break;
                }
            }
        }
}

// ---- Residual of the macroblock -------------------------------------------------

// The four 4x4 blocks of quadrant q as bits of a raster block mask.

// The residual blocks of the macroblock in the order of residual( ), each
// block's levels handed to the dequantisation step of its kind, and the
// counts and coded flags kept for later neighbours.
void decode_residual(SliceDecoder& d, CabacDecoder& cabac) {
    MacroblockInfo& mb = d.mb();
    const MbKind kind = mb.kind;
    const std::uint8_t cbp = mb.cbp;
    const bool intra = is_intra(kind);
    const Neighbours nb{left_of(d), top_of(d), intra ? 1u : 0u};
    // The engine registers stay in locals for the whole residual; the
    // dequantisation steps do not touch the decoder.
    CabacEngine e = cabac.engine();
    CabacSource& src = cabac.source();
    std::uint8_t* const ctx = cabac.contexts();
    // Puts the engine registers back on every way out of this function, including the early
    // returns. It is declared after e, so it is destroyed while e still exists.
    struct WriteBack {
        CabacDecoder& cabac;
        const CabacEngine& e;
        ~WriteBack() { cabac.engine() = e; }
    } write_back{cabac, e};

    // The Intra16x16 DC block is sent even when coded_block_pattern is 0, so it has to come before
    // the early return below.
    if (kind == MbKind::I16x16) {
        BlockLevels<16> dc;
        if (residual_block_cabac<0>(e, src, ctx, dc, dc_cbf_inc(nb, 0))) {
            mb.dc_coded = std::uint8_t(mb.dc_coded | 1);
            std::array<std::int32_t, 16> levels{};
            // The decoded levels are a sparse list with their scan positions; this spreads them
            // over a zeroed array. The mask keeps the index within its 16 entries.
            for (int i = 0; i < dc.count; ++i) levels[dc.scan[std::size_t(i)] & 15] = dc.level[std::size_t(i)];
            luma_dc_intra16x16(d, levels);
        }
    }

    if (cbp == 0) return;
    const MbDequant dq = mb_dequant(d);
    if (cbp & 15) {
        if (mb.transform_8x8) {
            for (int q = 0; q < 4; ++q) {
                if (!(cbp & (1 << q))) continue;
                BlockLevels<64> levels;
                // An 8x8 block has no coded_block_flag of its own here: the pattern bit already
                // says that it is coded, so the increment passed is a plain 0.
                residual_block_cabac<5>(e, src, ctx, levels, 0);
                // The raster number of the quadrant's top left 4x4 block. Quadrant 3 gives 10 and
                // so marks blocks 10, 11, 14 and 15.
                const std::size_t n = std::size_t(8 * (q >> 1) + 2 * (q & 1));
                // The context rules only ask whether a count is zero, so 1 is enough to let 4x4
                // neighbours see this block as coded.
                mb.total_coeff[n] = mb.total_coeff[n + 1] = mb.total_coeff[n + 4] = mb.total_coeff[n + 5] = 1;
                dequant_luma_8x8(dq, q, levels);
            }
        } else {
            const bool i16 = kind == MbKind::I16x16;
            for (int q = 0; q < 4; ++q) {
                if (!(cbp & (1 << q))) continue;
                for (int k = 0; k < 4; ++k) {
                    // Walks the 4x4 blocks quadrant by quadrant, as the stream does, but numbers
                    // them in raster order: q = 1, k = 2 gives 2 + 4 = 6. In this order the left
                    // and upper blocks inside the macroblock are always finished first.
                    const int n = 8 * (q >> 1) + 2 * (q & 1) + 4 * (k >> 1) + (k & 1);
                    const unsigned inc = luma_cbf_inc(mb, nb, n);
                    BlockLevels<16> levels;
                    // Intra16x16 blocks have their DC coefficient in the separate block above, so
                    // they use another residual category than full 4x4 blocks.
                    const std::uint8_t count = i16 ? residual_block_cabac<1>(e, src, ctx, levels, inc)
                                                   : residual_block_cabac<2>(e, src, ctx, levels, inc);
                    // Stored before the next block, whose context increment may depend on it.
                    mb.total_coeff[std::size_t(n)] = count;
                    if (count) dequant_luma_4x4(dq, n, levels, i16);
                }
            }
        }
    }

    // 0 means no chroma residual, 1 only the DC blocks, 2 DC and AC blocks.
    const int chroma = cbp >> 4;
    if (chroma == 0) return;
    // Both DC blocks come before the first AC block in the stream, hence two separate loops over
    // the components.
    for (int c = 0; c < 2; ++c) {
        BlockLevels<4> dc;
        if (residual_block_cabac<3>(e, src, ctx, dc, dc_cbf_inc(nb, 1 + c))) {
            // Sets bit 1 for Cb and bit 2 for Cr, the bits that dc_cbf_inc reads from later
            // neighbours.
            mb.dc_coded = std::uint8_t(mb.dc_coded | (2 << c));
            std::array<std::int32_t, 4> levels{};
            for (int i = 0; i < dc.count; ++i) levels[dc.scan[std::size_t(i)] & 3] = dc.level[std::size_t(i)];
            chroma_dc(d, c, levels);
        }
    }
    if (chroma != 2) return;
    for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 4; ++b) {
            BlockLevels<16> levels;
            const std::uint8_t count = residual_block_cabac<4>(e, src, ctx, levels, chroma_ac_cbf_inc(mb, nb, c, b));
            mb.total_coeff_chroma[std::size_t(4 * c + b)] = count;
            if (count) dequant_chroma_ac(dq, c, b, levels);
        }
    }
}

}  // namespace

// ---- mb_type mappings -------------------------------------------------------------

std::optional<MbTypeInfo> i_mb_type_info(unsigned mb_type) {
    MbTypeInfo t;
    if (mb_type == 0) {
        t.kind = MbKind::I4x4;
    } else if (mb_type <= 24) {
        // Types 1 to 24 pack three values: prediction mode, chroma pattern and an all-or-nothing
        // luma pattern. For mb_type 18, v is 17: mode 1, chroma 17 / 4 % 3 = 1, and luma 15 since
        // 18 >= 13, so cbp is 31.
        const unsigned v = mb_type - 1;
        t.kind = MbKind::I16x16;
        t.intra16x16_mode = std::uint8_t(v % 4);
        t.cbp = std::uint8_t(((v / 4) % 3) * 16 + (mb_type >= 13 ? 15 : 0));
    } else if (mb_type == 25) {
        t.kind = MbKind::IPcm;
    } else {
        return std::nullopt;
    }
    return t;
}

std::optional<MbTypeInfo> p_mb_type_info(unsigned mb_type) {
    static constexpr std::array<std::uint8_t, 4> kShape{0, 1, 2, 3};
    // Type 4 is refused here as well; mb_type_info takes intra types from 5 upwards.
    if (mb_type > 3) return std::nullopt;
    MbTypeInfo t;
    t.kind = MbKind::Inter;
    t.shape = kShape[mb_type];
    // P macroblocks predict from list 0 only, so both partitions get the same mask.
    t.pred0 = t.pred1 = kPredL0;
    return t;
}

std::optional<MbTypeInfo> b_mb_type_info(unsigned mb_type) {
    MbTypeInfo t;
    if (mb_type == 0) {
        t.kind = MbKind::BDirect16x16;
        // Direct prediction sends no indices or vectors; cabac_decode_macroblock handles this kind
        // apart from the partition parsers, so the masks choose nothing there.
        t.pred0 = t.pred1 = kPredBi;
    } else if (mb_type <= 3) {
        t.kind = MbKind::Inter;
        // Types 1, 2 and 3 are 16x16 from list 0, list 1 and both, which are exactly the mask
        // values.
        t.pred0 = t.pred1 = std::uint8_t(mb_type);
    } else if (mb_type <= 21) {
        t.kind = MbKind::Inter;
        // Type 9 is odd and so 8x16; its row is (9 - 4) / 2 = 2, giving list 0 for the left and
        // list 1 for the right half.
        t.shape = mb_type % 2 == 0 ? 1 : 2;
        t.pred0 = kBPartPred[(mb_type - 4) / 2][0];
        t.pred1 = kBPartPred[(mb_type - 4) / 2][1];
    } else if (mb_type == 22) {
        t.kind = MbKind::Inter;
        // The prediction of each quadrant comes from its own sub_mb_type, so no partition masks
        // are set.
        t.shape = 3;
    } else {
        return std::nullopt;
    }
    return t;
}

std::optional<MbTypeInfo> mb_type_info(std::uint8_t slice_kind, unsigned mb_type) {
    // P and B slices number the intra types after their own, so the offset is removed first:
    // mb_type 30 in a B slice is intra type 7. A number beyond the intra range ends as nullopt.
    switch (slice_kind) {
    case kSliceI:
    case kSliceSI: return i_mb_type_info(mb_type);
    case kSliceP:
    case kSliceSP: return mb_type < 5 ? p_mb_type_info(mb_type) : i_mb_type_info(mb_type - 5);
    case kSliceB: return mb_type < 23 ? b_mb_type_info(mb_type) : i_mb_type_info(mb_type - 23);
    default: return std::nullopt;
    }
}

// P sub-types are numbered like the shapes 8x8, 8x4, 4x8 and 4x4, so the type is used directly as
// the shape.
SubMbInfo p_sub_mb_info(unsigned sub_mb_type) { return SubMbInfo{0, std::uint8_t(sub_mb_type & 3), kPredL0}; }

SubMbInfo b_sub_mb_info(unsigned sub_mb_type) { return checked_at(kBSubMb, sub_mb_type); }

// ---- Element decoders -----------------------------------------------------------

unsigned decode_i_mb_type(const SliceDecoder& d, CabacDecoder& cabac, unsigned ctx_offset) {
    CabacBins bins(cabac);
    unsigned ctx0 = ctx_offset;
    if (ctx_offset == 3) {
        const MacroblockInfo* a = left_of(d);
        const MacroblockInfo* b = top_of(d);
        ctx0 += unsigned(a && !is_i_nxn(a->kind)) + unsigned(b && !is_i_nxn(b->kind));
    }
    if (!bins.decision(ctx0)) return 0;
    // I_PCM is signalled by a terminate bin, which leaves the engine unrenormalised so that
    // decode_pcm can find the end of the consumed bits.
    if (bins.terminate()) return 25;
    const bool intra_slice = ctx_offset == 3;
    const unsigned ctx_luma = intra_slice ? 6 : ctx_offset + 1;
    const unsigned ctx_chroma = intra_slice ? 7 : ctx_offset + 2;
    const unsigned ctx_chroma_two = intra_slice ? 8 : ctx_offset + 2;
    const unsigned ctx_mode1 = intra_slice ? 9 : ctx_offset + 3;
    const unsigned ctx_mode2 = intra_slice ? 10 : ctx_offset + 3;
    const unsigned luma = unsigned(bins.decision(ctx_luma));
    unsigned chroma = 0;
    if (bins.decision(ctx_chroma)) chroma = 1 + unsigned(bins.decision(ctx_chroma_two));
    unsigned mode = unsigned(bins.decision(ctx_mode1)) << 1;
    mode |= unsigned(bins.decision(ctx_mode2));
    // The inverse of the split in i_mb_type_info: luma 1, chroma 1 and mode 1 give 1 + 1 + 4 + 12
    // = 18.
    return 1 + mode + 4 * chroma + 12 * luma;
}

// The mb_type prefix of P and B slices; 0xFF when an intra suffix follows at
// ctx_offset *intra (17 or 32).
unsigned decode_inter_mb_type(const SliceDecoder& d, CabacDecoder& cabac, unsigned* intra) {
    CabacBins bins(cabac);
    if (d.slice_kind != kSliceB) {
        if (bins.decision(14)) {
            *intra = 17;
            return 0xFF;
        }
        // After the leading 0, the bins 00 mean 16x16, 01 mean 8x8, 11 mean 16x8 and 10 mean 8x16.
        if (!bins.decision(15)) return bins.decision(16) ? 3 : 0;
        return bins.decision(17) ? 1 : 2;
    }
    const MacroblockInfo* a = left_of(d);
    const MacroblockInfo* b = top_of(d);
    // A neighbour raises the context only if it exists and is neither skipped nor direct.
    auto cond = [](const MacroblockInfo* m) {
        return unsigned(m && m->kind != MbKind::BSkip && m->kind != MbKind::BDirect16x16);
    };
    if (!bins.decision(27 + cond(a) + cond(b))) return 0;
    if (!bins.decision(30)) return 1 + unsigned(bins.decision(32));
    // Four bins select the longer codes. Values 0 to 7 are types 3 to 10, 13 announces an intra
    // suffix, 14 and 15 are types 11 and 22, and 8 to 12 need one more bin.
    unsigned bits = unsigned(bins.decision(31)) << 3;
    bits |= unsigned(bins.decision(32)) << 2;
    bits |= unsigned(bins.decision(32)) << 1;
    bits |= unsigned(bins.decision(32));
    if (bits < 8) return bits + 3;
    if (bits == 13) {
        *intra = 32;
        return 0xFF;
    }
    if (bits == 14) return 11;
    if (bits == 15) return 22;
    // Maps 8 to 12 with the extra bin onto types 12 to 21: 10 followed by a 1 gives 20 + 1 - 4 =
    // 17.
    return 2 * bits + unsigned(bins.decision(32)) - 4;
}

unsigned decode_mb_type(const SliceDecoder& d, CabacDecoder& cabac) {
    switch (d.slice_kind) {
    case kSliceP:
    case kSliceSP:
    case kSliceB: {
        unsigned intra = 0;
        // The prefix decoder's local registers are written back when it returns, before
        // decode_i_mb_type takes its own copy. 0xFF cannot be a real prefix type, as those end at
        // 22.
        const unsigned t = decode_inter_mb_type(d, cabac, &intra);
        if (t != 0xFF) return t;
        return (intra == 17 ? 5 : 23) + decode_i_mb_type(d, cabac, intra);
    }
    default: return decode_i_mb_type(d, cabac, 3);
    }
}

unsigned decode_sub_mb_type(const SliceDecoder& d, CabacDecoder& cabac) {
    CabacBins bins(cabac);
    if (d.slice_kind != kSliceB) {
        // The codes are 1, 00, 011 and 010 for types 0, 1, 2 and 3; note that the last two are not
        // in counting order.
        if (bins.decision(21)) return 0;
        if (!bins.decision(22)) return 1;
        return bins.decision(23) ? 2 : 3;
    }
    // Codes grow with the type: 0 is type 0, 10x gives 1 and 2, 110xx gives 3 to 6, 1110xx gives 7
    // to 10 and 1111x gives 11 and 12. The result therefore never exceeds the last row of kBSubMb.
    if (!bins.decision(36)) return 0;
    if (!bins.decision(37)) return 1 + unsigned(bins.decision(39));
    if (!bins.decision(38)) {
        unsigned v = unsigned(bins.decision(39)) << 1;
        v |= unsigned(bins.decision(39));
        return 3 + v;
    }
    if (bins.decision(39)) return 11 + unsigned(bins.decision(39));
    unsigned v = unsigned(bins.decision(39)) << 1;
    v |= unsigned(bins.decision(39));
    return 7 + v;
}

bool decode_transform_size_8x8_flag(const SliceDecoder& d, CabacDecoder& cabac) {
    CabacBins bins(cabac);
    const MacroblockInfo* a = left_of(d);
    const MacroblockInfo* b = top_of(d);
    // Each neighbour with an 8x8 transform adds one, so the contexts used are 399 to 401.
    const unsigned inc = unsigned(a && a->transform_8x8) + unsigned(b && b->transform_8x8);
    return bins.decision(399 + inc) != 0;
}

unsigned decode_intra_chroma_pred_mode(const SliceDecoder& d, CabacDecoder& cabac) {
    CabacBins bins(cabac);
    auto cond = [](const MacroblockInfo* m) {
        // Subtracting 1 wraps kind 0 to 255, so a single comparison accepts kinds 1 to 3 only.
        return unsigned(m && std::uint8_t(std::uint8_t(m->kind) - 1) < 3 && m->intra_chroma_pred_mode != 0);
    };
    // Truncated unary code: 0, 10, 110 and 111 stand for modes 0 to 3, with only the first bin
    // depending on the neighbours.
    if (!bins.decision(64 + cond(left_of(d)) + cond(top_of(d)))) return 0;
    if (!bins.decision(67)) return 1;
    return bins.decision(67) ? 3 : 2;
}

unsigned decode_ref_idx(const SliceDecoder& d, CabacDecoder& cabac, int list, int x8, int y8) {
    CabacBins bins(cabac);
    auto cond = [list](const MacroblockInfo& m, int q) {
        // Direct quadrants count as 0 even if a derived index is stored for them, because the
        // context follows what was sent in the stream.
        if (without_ref_idx(m.kind) || ((m.direct_8x8 >> q) & 1)) return 0u;
        return unsigned((list ? m.ref_idx_l1 : m.ref_idx_l0)[std::size_t(q)] > 0);
    };
    const MacroblockInfo& mb = d.mb();
    unsigned a = 0, b = 0;
    // x8 and y8 are 0 or 2, in 4x4 blocks, so y8 is itself the number of the left quadrant in that
    // row and y8 + 1 is the right one of the left macroblock.
    if (x8 > 0)
        a = cond(mb, y8);
    else if (const MacroblockInfo* left = left_of(d))
        a = cond(*left, y8 + 1);
    if (y8 > 0)
        b = cond(mb, x8 / 2);
    else if (const MacroblockInfo* top = top_of(d))
        b = cond(*top, 2 + x8 / 2);
    unsigned ctx = 54 + a + 2 * b;
    unsigned v = 0;
    // Unary code: the first bin uses contexts 54 to 57, the second 58, the rest 59. The limit of
    // 33 ends a run of ones in damaged data and keeps the value within the int8 storage.
    while (v < 33 && bins.decision(ctx)) {
        ++v;
        ctx = v == 1 ? 58 : 59;
    }
    return v;
}

std::int32_t decode_mvd(const SliceDecoder& d, CabacDecoder& cabac, int list, int component, int x4, int y4) {
    CabacBins bins(cabac);
    const auto& cur = list ? d.mb().abs_mvd_l1 : d.mb().abs_mvd_l0;
    const std::size_t c = std::size_t(component & 1);
    const int n = 4 * y4 + x4;
    unsigned a = 0, b = 0;
    // Magnitudes of the current macroblock are read back from its record, so decode_mvd_pair must
    // have stored the earlier partitions. An unavailable neighbour counts as 0.
    if (x4 > 0)
        a = cur[std::size_t(n - 1)][c];
    else if (const MacroblockInfo* left = left_of(d))
        a = (list ? left->abs_mvd_l1 : left->abs_mvd_l0)[std::size_t(n + 3)][c];
    if (y4 > 0)
        b = cur[std::size_t(n - 4)][c];
    else if (const MacroblockInfo* top = top_of(d))
        b = (list ? top->abs_mvd_l1 : top->abs_mvd_l0)[std::size_t(n + 12)][c];
    const unsigned sum = a + b;
    const unsigned base = component ? 47 : 40;
    // A larger sum of neighbouring magnitudes selects another context for the zero test: 1 + 1
    // uses base, 20 + 12 base + 1, and 20 + 13 base + 2.
    if (!bins.decision(base + (sum < 3 ? 0 : sum <= 32 ? 1 : 2))) return 0;
    // Truncated unary prefix (cMax 9), then a third-order Exp-Golomb suffix.
    static constexpr std::array<std::uint8_t, 9> kPrefixInc{0, 3, 4, 5, 6, 6, 6, 6, 6};
    // The first bin was already a 1, so counting starts at 1 and entry 0 of the table is not read.
    std::int32_t value = 1;
    while (value < 9 && bins.decision(base + kPrefixInc[std::size_t(value)])) ++value;
    // A prefix of nine ones is followed by an escape suffix. Suffix bins 1, 0, 0101 add 8, then
    // end the prefix with k = 4, then add 5: 9 + 8 + 5 = 22.
    if (value == 9) {
        int k = 3;
        while (bins.bypass()) {
            value += std::int32_t(1) << k;
            // Ends a run of ones in damaged data; with k at most 25 the total stays within 2^26
            // and cannot overflow.
            if (++k == 25) break;
        }
        std::int32_t tail = 0;
        while (k-- > 0) tail = (tail << 1) | bins.bypass();
        value += tail;
    }
    // The sign is sent only for nonzero values; zero has returned above without one.
    return bins.bypass() ? -value : value;
}

std::uint8_t decode_coded_block_pattern(const SliceDecoder& d, CabacDecoder& cabac) {
    CabacBins bins(cabac);
    const MacroblockInfo* a = left_of(d);
    const MacroblockInfo* b = top_of(d);
    // A quadrant's condition is 1 when it is coded without luma
    // coefficients: skipped neighbours give 1, I_PCM (cbp 47) and unavailable
    // ones 0.
    const unsigned a_bits = a ? ~unsigned(a->cbp) & 15 : 0;
    const unsigned b_bits = b ? ~unsigned(b->cbp) & 15 : 0;
    unsigned luma = 0;
    for (int q = 0; q < 4; ++q) {
        // Quadrants 1 and 3 look at the bit just decoded to their left, quadrants 0 and 2 at
        // quadrants 1 and 3 of the left macroblock. Luma must therefore be built up bit by bit in
        // this order.
        const unsigned ca = (q & 1) ? (~luma >> (q - 1)) & 1 : (a_bits >> (q + 1)) & 1;
        const unsigned cb = (q & 2) ? (~luma >> (q - 2)) & 1 : (b_bits >> (q + 2)) & 1;
        luma |= unsigned(bins.decision(73 + ca + 2 * cb)) << q;
    }
    const unsigned a_chroma = a ? a->cbp >> 4 : 0;
    const unsigned b_chroma = b ? b->cbp >> 4 : 0;
    unsigned chroma = 0;
    // The first bin says whether there is any chroma residual, the second whether it includes AC;
    // each asks the same question of the neighbours. Luma 5 with chroma 2 returns 5 + 32 = 37.
    if (bins.decision(77 + unsigned(a_chroma != 0) + 2 * unsigned(b_chroma != 0)))
        chroma = 1 + unsigned(bins.decision(81 + unsigned(a_chroma == 2) + 2 * unsigned(b_chroma == 2)));
    return std::uint8_t(luma | (chroma << 4));
}

H264Result<std::int32_t> decode_mb_qp_delta(const SliceDecoder& d, CabacDecoder& cabac) {
    CabacBins bins(cabac);
    // The context depends on the previous macroblock in decoding order, not on the left or top
    // neighbour.
    if (!bins.decision(60 + (d.last_qp_delta_nonzero ? 1 : 0))) return 0;
    unsigned k = 1;
    unsigned ctx = 62;
    while (bins.decision(ctx)) {
        // Bounds the unary run, so the result lies between -64 and 64 before apply_mb_qp_delta
        // sees it.
        if (++k > 128) return tl::unexpected(invalid("mb_qp_delta too large"));
        ctx = 63;
    }
    // Table 9-3: 1, -1, 2, -2, ...
    return (k & 1) ? std::int32_t((k + 1) / 2) : -std::int32_t(k / 2);
}

// ---- The macroblock ---------------------------------------------------------------

H264Result<void> cabac_decode_macroblock(SliceDecoder& d, CabacDecoder& cabac) {
    const unsigned mb_type = decode_mb_type(d, cabac);
    const std::optional<MbTypeInfo> info = mb_type_info(d.slice_kind, mb_type);
    if (!info) return tl::unexpected(invalid("invalid CABAC mb_type"));

    MbSyntax& s = d.syntax;
    // Clears the values of the previous macroblock before any new field is set, so it must stay
    // ahead of these assignments.
    reset_syntax(s);
    s.shape = info->shape;
    s.kind = info->kind;
    s.intra16x16_mode = info->intra16x16_mode;
    s.intra16x16_cbp = info->cbp;
    s.part_pred = {info->pred0, info->pred1};
    // I_PCM has no prediction, pattern or residual syntax, and decode_pcm fills the record itself.
    if (s.kind == MbKind::IPcm) return decode_pcm(d, cabac);

    MacroblockInfo& mb = d.mb();
    // For intra blocks the transform size precedes the prediction modes, because it decides
    // whether 4 or 16 of them follow. Inter macroblocks send it after coded_block_pattern.
    if (s.kind == MbKind::I4x4 && d.pps->transform_8x8_mode_flag && decode_transform_size_8x8_flag(d, cabac)) {
        s.kind = MbKind::I8x8;
        mb.transform_8x8 = 1;
    }
    mb.kind = s.kind;

    switch (s.kind) {
    case MbKind::I4x4:
    case MbKind::I8x8: {
        const int blocks = s.kind == MbKind::I8x8 ? 4 : 16;
        {
            // The inner scope matters: bins must be destroyed, writing its registers back, before
            // decode_intra_chroma_pred_mode uses the decoder again.
            CabacBins bins(cabac);
            for (int k = 0; k < blocks; ++k) {
                if (bins.decision(68)) {
                    // -1 stands for the predicted mode; otherwise three bins give the remaining
                    // mode, lowest bit first, so 1, 0, 1 is 5.
                    s.rem_intra_modes[std::size_t(k)] = -1;
                } else {
                    int rem = bins.decision(69);
                    rem |= bins.decision(69) << 1;
                    rem |= bins.decision(69) << 2;
                    s.rem_intra_modes[std::size_t(k)] = std::int8_t(rem);
                }
            }
        }
        derive_intra_pred_modes(d, s.kind == MbKind::I8x8);
        mb.intra_chroma_pred_mode = std::uint8_t(decode_intra_chroma_pred_mode(d, cabac));
        break;
    }
    case MbKind::I16x16: mb.intra_chroma_pred_mode = std::uint8_t(decode_intra_chroma_pred_mode(d, cabac)); break;
    // All four quadrants are marked direct so that later neighbours ignore their reference indices
    // in decode_ref_idx.
    case MbKind::BDirect16x16: mb.direct_8x8 = 15; break;
    default:
        if (s.shape == 3)
            decode_sub_mb_pred(d, cabac);
        else
            decode_partition_pred(d, cabac);
        break;
    }

    // Intra16x16 carries its pattern inside mb_type; reading another one would lose the stream
    // position.
    const std::uint8_t cbp = s.kind == MbKind::I16x16 ? s.intra16x16_cbp : decode_coded_block_pattern(d, cabac);
    s.cbp = cbp;
    // decode_residual and the context rules of later macroblocks read the pattern from the record,
    // so it is stored there as well.
    mb.cbp = cbp;

    const bool inter = !is_intra(s.kind);
    if (inter) {
        // The flag is present only if luma is coded and the partitioning allows an 8x8 transform,
        // which is why the sub-types and the pattern must be known first.
        if ((cbp & 15) && d.pps->transform_8x8_mode_flag && transform_8x8_allowed(d))
            mb.transform_8x8 = decode_transform_size_8x8_flag(d, cabac) ? 1 : 0;
        auto motion = derive_inter_motion(d);
        if (!motion) return motion;
    }

    std::int32_t delta = 0;
    // The delta is sent only if a residual can follow, which for Intra16x16 is always the case
    // because of its DC block.
    if (cbp != 0 || s.kind == MbKind::I16x16) {
        auto decoded = decode_mb_qp_delta(d, cabac);
        if (!decoded) return tl::unexpected(decoded.error());
        delta = *decoded;
        if (delta != 0) {
            auto applied = apply_mb_qp_delta(d, delta);
            if (!applied) return applied;
        }
    }
    // Also cleared when no delta was sent, since the next macroblock's first bin depends on it.
    d.last_qp_delta_nonzero = delta != 0 ? 1 : 0;
    store_macroblock_qp(d);

    // The residual comes last in the syntax, after the QP has been updated and stored;
    // reconstruction then needs the prediction data and all levels.
    decode_residual(d, cabac);

    reconstruct_macroblock(d);
    return {};
}

}  // namespace ostrel::video::h264
