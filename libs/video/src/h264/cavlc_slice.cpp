// CAVLC slice data (clauses 7.3.4, 7.3.5 and their semantics) and the
// residual of one CAVLC macroblock (clause 7.3.5.3 with the nC rules of
// clause 9.2.1).
#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "h264/cavlc.hpp"
#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "h264/tables.hpp"
#include "h264/transform.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

namespace {

// Declares var in the enclosing scope, or returns from the enclosing function with the
// BitstreamError wrapped in an H264Error. It expands to several statements, so it needs a braced
// block of its own, and two uses in one scope need different names.
#define CAVLC_TRY(var, expr)                                                   \
    auto var##_r = (expr);                                                     \
    if (!var##_r) return tl::unexpected(H264Error::bitstream(var##_r.error())); \
    auto var = *var##_r

// For steps that already yield an H264Result<void>: the error is passed on unchanged. The do/while
// makes it a single statement, so it can stand under an unbraced if.
#define CAVLC_CHECK(expr)                    \
    do {                                     \
        auto check_r = (expr);               \
        if (!check_r) return check_r;        \
    } while (0)

H264Error invalid(const char* text) { return H264Error::invalid(text); }

// Table 9-4 (ChromaArrayType 1 and 2): code number to coded_block_pattern.
constexpr std::array<std::uint8_t, 48> kCbpIntra{47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                                 16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                                 8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
// Same index, other column: code number 0 means no residual (0) for inter macroblocks but
// everything coded (47) for intra ones, so the prediction type must be known before the look-up.
constexpr std::array<std::uint8_t, 48> kCbpInter{0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                                 14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                                 17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// Table 7-14, B mb_type 4..21 in pairs (16x8 even, 8x16 odd): the prediction
// flags of partitions 0 and 1.
constexpr std::array<std::array<std::uint8_t, 2>, 9> kBPartPred{
    {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 3}}};

// Table 7-18: B sub_mb_type 0..12 as (direct, shape, pred).
constexpr std::array<SubMbInfo, 13> kBSubMb{{{1, 0, 3},
                                             {0, 0, 1},
                                             {0, 0, 2},
                                             {0, 0, 3},
                                             {0, 1, 1},
                                             {0, 2, 1},
                                             {0, 1, 2},
                                             {0, 2, 2},
                                             {0, 1, 3},
                                             {0, 2, 3},
                                             {0, 3, 1},
                                             {0, 3, 2},
                                             {0, 3, 3}}};

// Sub-partitions of a sub-macroblock shape (8x8, 8x4, 4x8, 4x4).
constexpr std::array<int, 4> kSubParts{1, 2, 2, 4};

// The code number of an Exp-Golomb code with fewer than 28 leading zeros, from
// one look-ahead; kLongCode for a longer code, which the BitReader itself then
// reads (same results and errors), kShortData when the code runs past the
// data. A plain integer: an expected<int64_t> went through the stack in two
// stores and one wider load, which stalls on every code.
inline constexpr std::int64_t kLongCode = -1;
// Both outcome codes are negative because a real code number is at least 0; readers test k >= 0
// first and sort out the two cases afterwards.
inline constexpr std::int64_t kShortData = -2;

// A code is z zeros, a 1 and z more bits; read as one number of 2z + 1 bits it is the code number
// plus 1. For 00101, z is 2, the length is 5, the bits read 5 and the result is 4. The position
// moves only on success.
inline std::int64_t read_short_code(CavlcBits& r) {
    // 33 bits hold a whole code of up to 16 leading zeros (2 * 16 + 1), so the usual short codes
    // need no second load.
    r.need(33);
    int zeros = std::countl_zero(r.cache);
    if (zeros >= 16) [[unlikely]] {
        // With 16 or more zeros the code may reach past the loaded bits, and the zero count may
        // include zeros shifted in below them. A fresh load gives at least 57 valid bits, so count
        // again.
        r.refill();
        zeros = std::countl_zero(r.cache);
    }
    // The longest code taken here has 27 zeros and 55 bits, inside the 57 a refill guarantees. An
    // empty register counts 64 zeros and also leaves by this way.
    if (zeros >= 28) [[unlikely]]
        return kLongCode;
    const auto len = unsigned(2 * zeros + 1);
    // Bytes past the end read as 0, so the register can show a complete-looking code whose last
    // bits do not exist; this test must come before the consume.
    if (r.left() < len) return kShortData;
    // len is at least 1, so the shift stays below 64. The single bit 1 gives 1 - 1 = 0.
    const auto k = std::int64_t((r.cache >> (64 - len)) - 1);
    r.consume(len);
    return k;
}

// The result of one syntax element read: a plain aggregate, which comes back
// in registers (tl::expected of a small value was assembled on the stack
// and read back wider, a stall per element). Used like a BitResult.
template <class T>
struct Parsed {
    // Only meaningful while ok is true. operator* does not check, so a caller has to test the
    // result first; after a failure it would get a value-initialised T.
    T value{};
    BitstreamError err{};
    bool ok = true;
    explicit operator bool() const { return ok; }
    const T& operator*() const { return value; }
    BitstreamError error() const { return err; }
};
template <class T>
inline Parsed<T> parsed(T v) {
    return {v, {}, true};
}
template <class T>
inline Parsed<T> failed(BitstreamError e) {
    return {T{}, e, false};
}
// Brings the result of a BitReader call into the form the short path returns, so both paths of
// read_ue and read_se look alike to the caller.
template <class T>
inline Parsed<T> from_result(const media::BitResult<T>& v) {
    return v ? parsed(*v) : failed<T>(v.error());
}

// ue(v).
inline Parsed<std::uint32_t> read_ue(CavlcBits& r) {
    const std::int64_t k = read_short_code(r);
    if (k >= 0) [[likely]]
        return parsed(std::uint32_t(k));
    if (k == kShortData) return failed<std::uint32_t>(BitstreamError::UnexpectedEnd);
    // The BitReader does not follow the cache, so it must be given the current position before it
    // reads. Afterwards its position is taken over, which also discards the cached bits; without
    // that the next symbol would come from stale bits.
    r.sync();
    auto v = r.origin->read_ue();
    r.set_position(r.origin->position());
    return from_result(v);
}

// se(v).
inline Parsed<std::int32_t> read_se(CavlcBits& r) {
    const std::int64_t k = read_short_code(r);
    // Odd code numbers are positive, even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    if (k >= 0) [[likely]]
        return parsed((k & 1) ? std::int32_t((k + 1) / 2) : -std::int32_t(k / 2));
    if (k == kShortData) return failed<std::int32_t>(BitstreamError::UnexpectedEnd);
    // Same hand-over as in read_ue: position out, long read, position back with the cache dropped.
    r.sync();
    auto v = r.origin->read_se();
    r.set_position(r.origin->position());
    return from_result(v);
}

inline Parsed<bool> read_bit(CavlcBits& r) {
    // Tested first because the register shows 0 bits past the end, which would pass for a real 0
    // flag.
    if (r.left() < 1) return failed<bool>(BitstreamError::UnexpectedEnd);
    r.need(1);
    const bool bit = (r.cache >> 63) != 0;
    r.consume(1);
    return parsed(bit);
}

// te(v) of a ref_idx with `active` entries in its list; values that can index
// no list are kept as 33 so that the reference index check refuses them.
inline Parsed<std::int8_t> read_ref_idx(CavlcBits& r, std::uint32_t active) {
    // With a single entry there is nothing to choose: no bit is in the stream and the index is 0.
    // Reading one here would shift every later element.
    if (active < 2) return parsed(std::int8_t(0));
    if (active == 2) {
        auto bit = read_bit(r);
        if (!bit) return failed<std::int8_t>(bit.error());
        // With two entries the index is one inverted bit: 1 means index 0 and 0 means index 1.
        return parsed(std::int8_t(*bit ? 0 : 1));
    }
    auto v = read_ue(r);
    if (!v) return failed<std::int8_t>(v.error());
    // The limit is applied to the unsigned value before it is narrowed; otherwise 256 would wrap
    // to 0 and look like a valid index.
    return parsed(std::int8_t(std::min<std::uint32_t>(*v, 33)));
}

// The horizontal component comes first in the stream, then the vertical one.
inline Parsed<MotionVector> read_mvd(CavlcBits& r) {
    auto x = read_se(r);
    if (!x) return failed<MotionVector>(x.error());
    auto y = read_se(r);
    if (!y) return failed<MotionVector>(y.error());
    // The components are reduced modulo 65536 through unsigned types rather than refused: 40000
    // becomes -25536.
    return parsed(
        MotionVector{std::int16_t(std::uint16_t(std::uint32_t(*x))), std::int16_t(std::uint16_t(std::uint32_t(*y)))});
}

// I mb_type 0..25 (Table 7-11) into the syntax; false beyond.
bool set_intra_type(MbSyntax& s, std::uint32_t t) {
    if (t == 0) {
        s.kind = MbKind::I4x4;
    } else if (t <= 24) {
        // The 24 types count through 4 prediction modes, then 3 chroma settings, then luma off or
        // on. For t = 18, v is 17: mode 1, chroma (17 / 4) % 3 = 1, luma 15, so the pattern is 16
        // + 15 = 31.
        const std::uint32_t v = t - 1;
        s.kind = MbKind::I16x16;
        s.intra16x16_mode = std::uint8_t(v % 4);
        s.intra16x16_cbp = std::uint8_t((((v / 4) % 3) << 4) + (v < 12 ? 0 : 15));
    } else if (t == 25) {
        s.kind = MbKind::IPcm;
    } else {
        return false;
    }
    return true;
}

H264Result<void> parse_mb_type(SliceDecoder& d, std::uint32_t mb_type) {
    MbSyntax& s = d.syntax;
    // Later steps fill in only the fields their type uses, so whatever the previous macroblock
    // left has to be cleared first.
    reset_syntax(s);
    bool ok = true;
    switch (d.slice_kind) {
    case kSliceI:
    case kSliceSI:
        ok = set_intra_type(s, mb_type);
        break;
    case kSliceP:
    case kSliceSP:
        if (mb_type < 5) {
            // Types 3 and 4 share shape 3, four sub-macroblocks; they differ only in ref0_only,
            // which makes parse_sub_mb_pred read no list 0 indices.
            static constexpr std::array<std::uint8_t, 5> kShape{0, 1, 2, 3, 3};
            s.kind = MbKind::Inter;
            s.shape = kShape[mb_type];
            // Prediction flags are a mask, bit 0 for list 0 and bit 1 for list 1; P partitions use
            // list 0 only.
            s.part_pred = {1, 1};
            s.ref0_only = mb_type == 4;
        } else {
            // Intra types follow the 5 inter types: 5 becomes 0 (I4x4), 30 becomes 25 (IPcm) and
            // 31 is refused.
            ok = set_intra_type(s, mb_type - 5);
        }
        break;
    case kSliceB:
        if (mb_type == 0) {
            s.kind = MbKind::BDirect16x16;
            s.part_pred = {3, 3};
        } else if (mb_type <= 3) {
            s.kind = MbKind::Inter;
            // Types 1 to 3 already equal the list mask: list 0, list 1, both. The second entry
            // repeats the first although one partition is used.
            s.part_pred = {std::uint8_t(mb_type), std::uint8_t(mb_type)};
        } else if (mb_type <= 21) {
            s.kind = MbKind::Inter;
            s.shape = mb_type % 2 == 0 ? 1 : 2;
            // Two consecutive types share a row and differ in shape. Type 9 is odd, hence shape 2,
            // and (9 - 4) / 2 = 2 gives {1, 2}: list 0 for the first partition, list 1 for the
            // second.
            s.part_pred = kBPartPred[(mb_type - 4) / 2];
        } else if (mb_type == 22) {
            s.kind = MbKind::Inter;
            s.shape = 3;
        } else {
            // Intra types start after the 23 B types, so 23 is I4x4 and 48 is IPcm.
            ok = set_intra_type(s, mb_type - 23);
        }
        break;
    default:
        ok = false;
    }
    // Reports the number as read from the stream, not the one reduced by 5 or 23.
    if (!ok) return tl::unexpected(H264Error::invalid(fmt::format("mb_type {} out of range", mb_type)));
    return {};
}

// mb_pred of an inter macroblock with one or two partitions (clause 7.3.5.1).
H264Result<void> parse_partition_pred(SliceDecoder& d, CavlcBits& r) {
    MbSyntax& s = d.syntax;
    // Shape 3 does not arrive here: decode_macroblock sends it to parse_sub_mb_pred.
    const int parts = s.shape == 0 ? 1 : 2;
    const std::uint32_t active[2] = {d.header->num_ref_idx_l0_active, d.header->num_ref_idx_l1_active};
    // The stream holds all indices of list 0, all of list 1, then the vector differences in the
    // same order. The two loops over the lists therefore cannot be merged.
    for (int list = 0; list < 2; ++list) {
        auto& refs = list == 0 ? s.ref_idx_l0 : s.ref_idx_l1;
        for (int p = 0; p < parts; ++p) {
            if (!(s.part_pred[std::size_t(p)] & (1 << list))) continue;
            CAVLC_TRY(v, read_ref_idx(r, active[list]));
            refs[std::size_t(p)] = v;
        }
    }
    for (int list = 0; list < 2; ++list) {
        auto& mvds = list == 0 ? s.mvd_l0 : s.mvd_l1;
        for (int p = 0; p < parts; ++p) {
            if (!(s.part_pred[std::size_t(p)] & (1 << list))) continue;
            CAVLC_TRY(v, read_mvd(r));
            // Each partition owns four slots, so the second one is stored at 4, matching the 4 * i
            // + k layout of the sub-macroblock path.
            mvds[std::size_t(4 * p)] = v;
        }
    }
    return {};
}

// sub_mb_pred (clause 7.3.5.2).
H264Result<void> parse_sub_mb_pred(SliceDecoder& d, CavlcBits& r) {
    MbSyntax& s = d.syntax;
    const bool b = d.slice_kind == kSliceB;
    // All four types precede the first index, because they decide which indices and vectors
    // follow.
    for (auto& sub : s.sub) {
        CAVLC_TRY(t, read_ue(r));
        if (b) {
            if (t > 12) return tl::unexpected(H264Error::invalid(fmt::format("sub_mb_type {} out of range", t)));
            sub = kBSubMb[t];
        } else {
            if (t > 3) return tl::unexpected(H264Error::invalid(fmt::format("sub_mb_type {} out of range", t)));
            // For P the type number is the shape itself, 0 to 3, always predicted from list 0.
            sub = SubMbInfo{0, std::uint8_t(t), 1};
        }
    }
    const std::uint32_t active[2] = {d.header->num_ref_idx_l0_active, d.header->num_ref_idx_l1_active};
    for (int list = 0; list < 2; ++list) {
        auto& refs = list == 0 ? s.ref_idx_l0 : s.ref_idx_l1;
        for (std::size_t i = 0; i < 4; ++i) {
            const SubMbInfo& sub = s.sub[i];
            // Direct entries carry pred 3 in kBSubMb although nothing is sent for them, so the
            // mask alone would not skip them.
            if (sub.direct || !(sub.pred & (1 << list))) continue;
            if (list == 0 && s.ref0_only) continue;  // P_8x8ref0: every index is 0
            CAVLC_TRY(v, read_ref_idx(r, active[list]));
            refs[i] = v;
        }
    }
    for (int list = 0; list < 2; ++list) {
        auto& mvds = list == 0 ? s.mvd_l0 : s.mvd_l1;
        for (std::size_t i = 0; i < 4; ++i) {
            const SubMbInfo& sub = s.sub[i];
            if (sub.direct || !(sub.pred & (1 << list))) continue;
            for (int k = 0; k < kSubParts[sub.shape]; ++k) {
                CAVLC_TRY(v, read_mvd(r));
                // Slots are filled from the start of each group of four: two sub-partitions of
                // sub-macroblock 2 take 8 and 9, and 10 and 11 are not written.
                mvds[4 * i + std::size_t(k)] = v;
            }
        }
    }
    return {};
}

// I_PCM: alignment, the 384 samples and the record.
H264Result<void> decode_pcm(SliceDecoder& d, CavlcBits& r) {
    // Rounds up to the next byte boundary: 13 becomes 16, while 16 stays.
    const std::uint64_t aligned = (r.pos + 7) & ~std::uint64_t(7);
    // 3072 is 384 samples of 8 bits. The first test keeps the unsigned subtraction in the second
    // from wrapping.
    if (aligned > r.bit_length || r.bit_length - aligned < 3072)
        return tl::unexpected(invalid("truncated I_PCM macroblock"));
    const std::span<const std::uint8_t, 384> samples(r.data + aligned / 8, 384);
    r.set_position(aligned + 3072);
    write_pcm_record(d);
    copy_pcm_samples(d, samples);
    return {};
}

// The residual of the current macroblock (clause 7.3.5.3 with the nC rules of
// clause 9.2.1): each block parsed, its count kept for later neighbours and
// its levels handed to the dequantisation step of its kind. Returns 0 or a
// CavlcStatus.
[[gnu::always_inline]] inline int decode_residual_on(SliceDecoder& d, CavlcBits& r, const CavlcTables& t,
                                                      std::uint8_t cbp) {
    MacroblockInfo& mb = d.mb();
    const CountNeighbours nb = neighbours_of(d);
    const bool i16 = mb.kind == MbKind::I16x16;

    // The DC block of an I16x16 macroblock is in the stream even when cbp is 0, so it comes before
    // the early return. Its count is not stored in total_coeff; block 0 gives its nC.
    if (i16) {
        BlockLevels<16> dc;
        const int tc = residual_block_cavlc(r, t, dc, 0, 15, 16, predict_luma_total_coeff(mb, nb, 0));
        if (tc < 0) return tc;
        std::array<std::int32_t, 16> levels{};
        // Spreads the sparse levels over a zeroed list by scan index, as the DC step takes all 16
        // positions.
        for (int i = 0; i < dc.count; ++i) levels[dc.scan[std::size_t(i)] & 15] = dc.level[std::size_t(i)];
        luma_dc_intra16x16(d, levels);
    }
    if (cbp == 0) return 0;
    const MbDequant dq = mb_dequant(d);

    if (cbp & 15) {
        static constexpr std::array<int, 4> kQuarter{0, 1, 4, 5};
        if (!mb.transform_8x8) {
            // In I16x16 the DC was sent separately, leaving 15 coefficients per block; they are
            // numbered from 0 here, and dequant_luma_4x4 is told by i16.
            const int last = i16 ? 14 : 15;
            for (int q = 0; q < 4; ++q) {
                if (!(cbp & (1 << q))) continue;
                // First block of the quarter in a raster of 4 by 4 blocks. Quarter 3 starts at 8 +
                // 2 = 10, and kQuarter adds 0, 1, 4, 5 to give 10, 11, 14, 15.
                const int base = 8 * (q >> 1) + 2 * (q & 1);
                for (int j = 0; j < 4; ++j) {
                    const int b = base + kQuarter[std::size_t(j)];
                    BlockLevels<16> levels;
                    const int tc =
                        residual_block_cavlc(r, t, levels, 0, last, last + 1, predict_luma_total_coeff(mb, nb, b));
                    if (tc < 0) return tc;
                    mb.total_coeff[std::size_t(b)] = std::uint8_t(tc);
                    if (tc) dequant_luma_4x4(dq, b, levels, i16);
                }
            }
        } else {
            for (int q = 0; q < 4; ++q) {
                if (!(cbp & (1 << q))) continue;
                const int base = 8 * (q >> 1) + 2 * (q & 1);
                // Collects the four parses of one 8x8 block; at most 4 * 16 levels, which exactly
                // fits.
                BlockLevels<64> block;
                for (int j = 0; j < 4; ++j) {
                    const int b = base + kQuarter[std::size_t(j)];
                    BlockLevels<16> levels;
                    const int tc = residual_block_cavlc(r, t, levels, 0, 15, 16, predict_luma_total_coeff(mb, nb, b));
                    if (tc < 0) return tc;
                    mb.total_coeff[std::size_t(b)] = std::uint8_t(tc);
                    // The 4x4 parses interleave: level k of parse j is 8x8 scan index 4k + j.
                    for (int i = 0; i < levels.count; ++i) {
                        block.scan[std::size_t(block.count)] = std::uint8_t(4 * levels.scan[std::size_t(i)] + j);
                        block.level[std::size_t(block.count++)] = levels.level[std::size_t(i)];
                    }
                }
                dequant_luma_8x8(dq, q, block);
            }
        }
    }

    // 0 is no chroma residual, 1 DC only, 2 DC and AC. Both sources of cbp stop at 47, so 3 does
    // not occur.
    const int chroma = cbp >> 4;
    if (chroma == 0) return 0;
    for (int c = 0; c < 2; ++c) {
        BlockLevels<16> dc;
        // nC is fixed at -1, which selects the chroma DC token table, and a maximum of 4 selects
        // the 2x2 total_zeros tables.
        const int tc = residual_block_cavlc(r, t, dc, 0, 3, 4, -1);
        if (tc < 0) return tc;
        if (tc == 0) continue;
        std::array<std::int32_t, 4> levels{};
        for (int i = 0; i < dc.count; ++i) levels[dc.scan[std::size_t(i)] & 3] = dc.level[std::size_t(i)];
        chroma_dc(d, c, levels);
    }
    if (chroma != 2) return 0;
    // The AC blocks of both components follow the DC blocks of both, so this needs a loop of its
    // own.
    for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 4; ++b) {
            BlockLevels<16> levels;
            const int tc =
                residual_block_cavlc(r, t, levels, 0, 14, 15, predict_chroma_total_coeff(mb, nb, c, b));
            if (tc < 0) return tc;
            // Four counts per component: block 2 of the second component goes to index 6.
            mb.total_coeff_chroma[std::size_t(4 * c + b)] = std::uint8_t(tc);
            if (tc) dequant_chroma_ac(dq, c, b, levels);
        }
    }
    return 0;
}

// decode_residual_on with the reader's state in a local copy, which the
// compiler keeps in registers instead of writing back after every symbol.
int decode_residual(SliceDecoder& d, CavlcBits& reader, const CavlcTables& t, std::uint8_t cbp) {
    CavlcBits r = reader;
    const int status = decode_residual_on(d, r, t, cbp);
    // Copied back on failure too, so the caller sees the position where parsing stopped.
    reader = r;
    return status;
}

// One coded (not skipped) macroblock at d.mb_addr, already started.
H264Result<void> decode_macroblock(SliceDecoder& d, CavlcBits& r, const CavlcTables& tables) {
    CAVLC_TRY(mb_type, read_ue(r));
    CAVLC_CHECK(parse_mb_type(d, mb_type));
    MbSyntax& s = d.syntax;
    MacroblockInfo& mb = d.mb();
    mb.kind = s.kind;
    mb.transform_8x8 = 0;
    // IPcm ends here: no prediction, pattern, QP delta or residual follows its samples.
    if (s.kind == MbKind::IPcm) return decode_pcm(d, r);

    const bool t8x8_mode = d.pps->transform_8x8_mode_flag;
    if (s.kind == MbKind::I4x4) {
        // For intra the flag comes before the modes because it sets how many there are, 4 or 16.
        // For inter it comes after the coded block pattern, further down.
        if (t8x8_mode) {
            CAVLC_TRY(flag, read_bit(r));
            if (flag) {
                s.kind = MbKind::I8x8;
                // The kind is held twice and both must change: this function goes on with s.kind,
                // while the residual step looks at mb.kind.
                mb.kind = MbKind::I8x8;
                mb.transform_8x8 = 1;
            }
        }
        const int count = s.kind == MbKind::I8x8 ? 4 : 16;
        for (int k = 0; k < count; ++k) {
            // prev_intra_pred_mode_flag, else a 3-bit rem_intra_pred_mode: 1 or 4 bits.
            r.need(4);
            // Copied before the consume, which shifts the register. A leading 1 is stored as -1;
            // for 0101 the three bits after the 0 give 5.
            const std::uint64_t w = r.cache;
            const unsigned len = (w >> 63) ? 1 : 4;
            if (r.left() < len) return tl::unexpected(H264Error::bitstream(BitstreamError::UnexpectedEnd));
            r.consume(len);
            s.rem_intra_modes[std::size_t(k)] = (w >> 63) ? std::int8_t(-1) : std::int8_t((w >> 60) & 7);
        }
        derive_intra_pred_modes(d, s.kind == MbKind::I8x8);
    }
    if (is_intra(s.kind)) {
        CAVLC_TRY(chroma_mode, read_ue(r));
        if (chroma_mode > 3) return tl::unexpected(invalid("intra_chroma_pred_mode out of range"));
        mb.intra_chroma_pred_mode = std::uint8_t(chroma_mode);
    } else if (s.kind == MbKind::Inter) {
        // BDirect16x16 matches neither branch, as it sends no indices or vectors; its motion comes
        // from derive_inter_motion.
        CAVLC_CHECK(s.shape == 3 ? parse_sub_mb_pred(d, r) : parse_partition_pred(d, r));
    }

    std::uint8_t cbp;
    if (s.kind == MbKind::I16x16) {
        cbp = s.intra16x16_cbp;
    } else {
        CAVLC_TRY(code, read_ue(r));
        if (code > 47) return tl::unexpected(invalid("coded_block_pattern out of range"));
        cbp = is_intra(s.kind) ? kCbpIntra[code] : kCbpInter[code];
    }
    s.cbp = cbp;
    mb.cbp = cbp;

    const bool inter = !is_intra(s.kind);
    if (inter) {
        // These conditions decide whether the bit exists in the stream at all; a different answer
        // would misplace everything read after it.
        if ((cbp & 15) != 0 && t8x8_mode && transform_8x8_allowed(d)) {
            CAVLC_TRY(flag, read_bit(r));
            mb.transform_8x8 = flag ? 1 : 0;
        }
        CAVLC_CHECK(derive_inter_motion(d));
    }
    // An I16x16 macroblock carries the delta even with cbp 0, because its DC block is still coded.
    if (cbp != 0 || s.kind == MbKind::I16x16) {
        CAVLC_TRY(delta, read_se(r));
        CAVLC_CHECK(apply_mb_qp_delta(d, delta));
    }
    store_macroblock_qp(d);
    // Also called when cbp is 0: an I16x16 macroblock still has its DC block to read, and others
    // return at once.
    CAVLC_CHECK(cavlc_decode_residual(d, r, tables, cbp));
    reconstruct_macroblock(d);
    return {};
}

H264Error address_out_of_range(std::uint64_t addr) {
    return H264Error::invalid(fmt::format("macroblock address {} out of range", addr));
}

H264Result<void> decode_slice(SliceDecoder& d, CavlcBits& r) {
    const CavlcTables& tables = cavlc_tables();
    std::uint64_t addr = d.header->first_mb_in_slice;
    const std::uint64_t size = d.width_mbs * d.height_mbs;
    const bool inter_slice = d.slice_kind != kSliceI && d.slice_kind != kSliceSI;
    // The bit cache runs ahead of the reader; the reader answers from the
    // cache's position.
    auto more_rbsp_data = [&] {
        r.sync();
        return r.origin->more_rbsp_data();
    };
    for (;;) {
        // Covers the start address from the header as well as the step past the last macroblock,
        // before start_macroblock uses it.
        if (addr >= size) return tl::unexpected(address_out_of_range(addr));
        if (inter_slice) {
            CAVLC_TRY(run, read_ue(r));
            // addr is below size here, so the difference cannot wrap. A run may reach exactly to
            // the end: with 99 macroblocks and addr 90, 9 is accepted and 10 refused.
            if (run > size - addr) return tl::unexpected(invalid("mb_skip_run out of range"));
            for (std::uint32_t i = 0; i < run; ++i) {
                start_macroblock(d, addr);
                CAVLC_CHECK(decode_skipped_macroblock(d));
                count_decoded_macroblock(d);
                ++addr;
            }
            // A slice may end on skipped macroblocks. With a run of 0 no test is needed, since a
            // coded macroblock has to follow.
            if (run > 0 && !more_rbsp_data()) return {};
            // The run filled the picture, yet the data goes on: there is no macroblock left for
            // it.
            if (addr >= size) return tl::unexpected(address_out_of_range(addr));
        }
        start_macroblock(d, addr);
        CAVLC_CHECK(decode_macroblock(d, r, tables));
        count_decoded_macroblock(d);
        if (!more_rbsp_data()) return {};
        ++addr;
    }
}

}  // namespace

H264Result<void> cavlc_decode_slice_data(SliceDecoder& d, media::BitReader& reader) {
    CavlcBits r(reader);
    auto result = decode_slice(d, r);
    // Runs after success and failure alike, so the caller's reader ends where parsing stopped.
    r.sync();
    return result;
}

H264Result<void> cavlc_decode_residual(SliceDecoder& d, CavlcBits& reader, const CavlcTables& tables,
                                       std::uint8_t coded_block_pattern) {
    const int status = decode_residual(d, reader, tables, coded_block_pattern);
    // Zero means all blocks were read; only negative values are outcome codes to translate.
    if (status < 0) return tl::unexpected(cavlc_status_error(status));
    return {};
}

}  // namespace ostrel::video::h264
