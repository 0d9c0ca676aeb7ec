// CAVLC slice data (clauses 7.3.4, 7.3.5 and their semantics) and the
// residual of one CAVLC macroblock (clause 7.3.5.3 with the nC rules of
// clause 9.2.1).
#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "h264/cavlc.hpp"
#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

namespace {

#define CAVLC_TRY(var, expr)                                                   \
    auto var##_r = (expr);                                                     \
    if (!var##_r) return tl::unexpected(H264Error::bitstream(var##_r.error())); \
    auto var = *var##_r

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

// The next 32 bits at the reader's position; bits past the end read as 0.
inline std::uint32_t peek32(const media::BitReader& r) {
    const auto data = r.data();
    const std::uint64_t pos = r.position();
    const std::uint64_t first = pos >> 3;
    std::uint64_t v = 0;
    if (first + 5 <= data.size()) {
        for (std::uint64_t i = 0; i < 5; ++i) v = (v << 8) | data[first + i];
    } else {
        for (std::uint64_t i = 0; i < 5; ++i) v = (v << 8) | (first + i < data.size() ? data[first + i] : 0u);
    }
    return std::uint32_t(v >> (8 - (pos & 7)));
}

// ue(v): codes of up to 31 bits from one look-ahead, longer ones through the
// reader (same results and errors).
inline media::BitResult<std::uint32_t> read_ue(media::BitReader& r) {
    const std::uint32_t peek = peek32(r);
    const int zeros = std::countl_zero(peek);
    if (zeros < 16) {
        const auto len = std::uint32_t(2 * zeros + 1);
        if (r.bits_left() < len) return tl::unexpected(BitstreamError::UnexpectedEnd);
        r.set_position(r.position() + len);
        return (peek >> (32 - len)) - 1;
    }
    return r.read_ue();
}

inline media::BitResult<std::int32_t> read_se(media::BitReader& r) {
    const std::uint32_t peek = peek32(r);
    const int zeros = std::countl_zero(peek);
    if (zeros < 16) {
        const auto len = std::uint32_t(2 * zeros + 1);
        if (r.bits_left() < len) return tl::unexpected(BitstreamError::UnexpectedEnd);
        r.set_position(r.position() + len);
        const std::uint32_t k = (peek >> (32 - len)) - 1;
        return (k & 1) ? std::int32_t((k + 1) / 2) : -std::int32_t(k / 2);
    }
    return r.read_se();
}

// te(v) of a ref_idx with `active` entries in its list; values that can index
// no list are kept as 33 so that the reference index check refuses them.
inline media::BitResult<std::int8_t> read_ref_idx(media::BitReader& r, std::uint32_t active) {
    if (active < 2) return std::int8_t(0);
    if (active == 2) {
        auto bit = r.read_bit();
        if (!bit) return tl::unexpected(bit.error());
        return std::int8_t(*bit ? 0 : 1);
    }
    auto v = read_ue(r);
    if (!v) return tl::unexpected(v.error());
    return std::int8_t(std::min<std::uint32_t>(*v, 33));
}

inline media::BitResult<MotionVector> read_mvd(media::BitReader& r) {
    auto x = read_se(r);
    if (!x) return tl::unexpected(x.error());
    auto y = read_se(r);
    if (!y) return tl::unexpected(y.error());
    return MotionVector{std::int16_t(std::uint16_t(std::uint32_t(*x))), std::int16_t(std::uint16_t(std::uint32_t(*y)))};
}

// I mb_type 0..25 (Table 7-11) into the syntax; false beyond.
bool set_intra_type(MbSyntax& s, std::uint32_t t) {
    if (t == 0) {
        s.kind = MbKind::I4x4;
    } else if (t <= 24) {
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
    s = MbSyntax{};
    bool ok = true;
    switch (d.slice_kind) {
    case kSliceI:
    case kSliceSI:
        ok = set_intra_type(s, mb_type);
        break;
    case kSliceP:
    case kSliceSP:
        if (mb_type < 5) {
            static constexpr std::array<std::uint8_t, 5> kShape{0, 1, 2, 3, 3};
            s.kind = MbKind::Inter;
            s.shape = kShape[mb_type];
            s.part_pred = {1, 1};
            s.ref0_only = mb_type == 4;
        } else {
            ok = set_intra_type(s, mb_type - 5);
        }
        break;
    case kSliceB:
        if (mb_type == 0) {
            s.kind = MbKind::BDirect16x16;
            s.part_pred = {3, 3};
        } else if (mb_type <= 3) {
            s.kind = MbKind::Inter;
            s.part_pred = {std::uint8_t(mb_type), std::uint8_t(mb_type)};
        } else if (mb_type <= 21) {
            s.kind = MbKind::Inter;
            s.shape = mb_type % 2 == 0 ? 1 : 2;
            s.part_pred = kBPartPred[(mb_type - 4) / 2];
        } else if (mb_type == 22) {
            s.kind = MbKind::Inter;
            s.shape = 3;
        } else {
            ok = set_intra_type(s, mb_type - 23);
        }
        break;
    default:
        ok = false;
    }
    if (!ok) return tl::unexpected(H264Error::invalid(fmt::format("mb_type {} out of range", mb_type)));
    return {};
}

// mb_pred of an inter macroblock with one or two partitions (clause 7.3.5.1).
H264Result<void> parse_partition_pred(SliceDecoder& d, media::BitReader& r) {
    MbSyntax& s = d.syntax;
    const int parts = s.shape == 0 ? 1 : 2;
    const std::uint32_t active[2] = {d.header->num_ref_idx_l0_active, d.header->num_ref_idx_l1_active};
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
            mvds[std::size_t(4 * p)] = v;
        }
    }
    return {};
}

// sub_mb_pred (clause 7.3.5.2).
H264Result<void> parse_sub_mb_pred(SliceDecoder& d, media::BitReader& r) {
    MbSyntax& s = d.syntax;
    const bool b = d.slice_kind == kSliceB;
    for (auto& sub : s.sub) {
        CAVLC_TRY(t, read_ue(r));
        if (b) {
            if (t > 12) return tl::unexpected(H264Error::invalid(fmt::format("sub_mb_type {} out of range", t)));
            sub = kBSubMb[t];
        } else {
            if (t > 3) return tl::unexpected(H264Error::invalid(fmt::format("sub_mb_type {} out of range", t)));
            sub = SubMbInfo{0, std::uint8_t(t), 1};
        }
    }
    const std::uint32_t active[2] = {d.header->num_ref_idx_l0_active, d.header->num_ref_idx_l1_active};
    for (int list = 0; list < 2; ++list) {
        auto& refs = list == 0 ? s.ref_idx_l0 : s.ref_idx_l1;
        for (std::size_t i = 0; i < 4; ++i) {
            const SubMbInfo& sub = s.sub[i];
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
                mvds[4 * i + std::size_t(k)] = v;
            }
        }
    }
    return {};
}

// I_PCM: alignment, the 384 samples and the record.
H264Result<void> decode_pcm(SliceDecoder& d, media::BitReader& r) {
    const std::uint64_t aligned = (r.position() + 7) & ~std::uint64_t(7);
    if (aligned > r.bit_length() || r.bit_length() - aligned < 3072) return tl::unexpected(invalid("truncated I_PCM macroblock"));
    r.set_position(aligned);
    const std::span<const std::uint8_t, 384> samples(r.data().data() + aligned / 8, 384);
    r.set_position(aligned + 3072);
    write_pcm_record(d);
    copy_pcm_samples(d, samples);
    return {};
}

// One coded (not skipped) macroblock at d.mb_addr, already started.
H264Result<void> decode_macroblock(SliceDecoder& d, media::BitReader& r) {
    CAVLC_TRY(mb_type, read_ue(r));
    CAVLC_CHECK(parse_mb_type(d, mb_type));
    MbSyntax& s = d.syntax;
    MacroblockInfo& mb = d.mb();
    mb.kind = s.kind;
    mb.transform_8x8 = 0;
    if (s.kind == MbKind::IPcm) return decode_pcm(d, r);

    const bool t8x8_mode = d.pps->transform_8x8_mode_flag;
    if (s.kind == MbKind::I4x4) {
        if (t8x8_mode) {
            CAVLC_TRY(flag, r.read_bit());
            if (flag) {
                s.kind = MbKind::I8x8;
                mb.kind = MbKind::I8x8;
                mb.transform_8x8 = 1;
            }
        }
        const int count = s.kind == MbKind::I8x8 ? 4 : 16;
        for (int k = 0; k < count; ++k) {
            // prev_intra_pred_mode_flag, else a 3-bit rem_intra_pred_mode: 1 or 4 bits.
            const std::uint32_t peek = peek32(r);
            if (peek >> 31) {
                if (r.bits_left() < 1) return tl::unexpected(H264Error::bitstream(BitstreamError::UnexpectedEnd));
                r.set_position(r.position() + 1);
                s.rem_intra_modes[std::size_t(k)] = -1;
            } else {
                if (r.bits_left() < 4) return tl::unexpected(H264Error::bitstream(BitstreamError::UnexpectedEnd));
                r.set_position(r.position() + 4);
                s.rem_intra_modes[std::size_t(k)] = std::int8_t((peek >> 28) & 7);
            }
        }
        derive_intra_pred_modes(d, s.kind == MbKind::I8x8);
    }
    if (is_intra(s.kind)) {
        CAVLC_TRY(chroma_mode, read_ue(r));
        if (chroma_mode > 3) return tl::unexpected(invalid("intra_chroma_pred_mode out of range"));
        mb.intra_chroma_pred_mode = std::uint8_t(chroma_mode);
    } else if (s.kind == MbKind::Inter) {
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
        if ((cbp & 15) != 0 && t8x8_mode && transform_8x8_allowed(d)) {
            CAVLC_TRY(flag, r.read_bit());
            mb.transform_8x8 = flag ? 1 : 0;
        }
        CAVLC_CHECK(derive_inter_motion(d));
    }
    if (cbp != 0 || s.kind == MbKind::I16x16) {
        CAVLC_TRY(delta, read_se(r));
        CAVLC_CHECK(apply_mb_qp_delta(d, delta));
    }
    store_macroblock_qp(d);
    CAVLC_CHECK(cavlc_decode_residual(d, r, cbp));
    if (inter) {
        predict_inter_macroblock(d);
        add_inter_residual(d);
    } else {
        reconstruct_intra_macroblock(d);
    }
    return {};
}

H264Error address_out_of_range(std::uint64_t addr) {
    return H264Error::invalid(fmt::format("macroblock address {} out of range", addr));
}

}  // namespace

H264Result<void> cavlc_decode_slice_data(SliceDecoder& d, media::BitReader& reader) {
    std::uint64_t addr = d.header->first_mb_in_slice;
    const std::uint64_t size = d.width_mbs * d.height_mbs;
    const bool inter_slice = d.slice_kind != kSliceI && d.slice_kind != kSliceSI;
    for (;;) {
        if (addr >= size) return tl::unexpected(address_out_of_range(addr));
        if (inter_slice) {
            CAVLC_TRY(run, read_ue(reader));
            if (run > size - addr) return tl::unexpected(invalid("mb_skip_run out of range"));
            for (std::uint32_t i = 0; i < run; ++i) {
                start_macroblock(d, addr);
                CAVLC_CHECK(decode_skipped_macroblock(d));
                count_decoded_macroblock(d);
                ++addr;
            }
            if (run > 0 && !reader.more_rbsp_data()) return {};
            if (addr >= size) return tl::unexpected(address_out_of_range(addr));
        }
        start_macroblock(d, addr);
        CAVLC_CHECK(decode_macroblock(d, reader));
        count_decoded_macroblock(d);
        if (!reader.more_rbsp_data()) return {};
        ++addr;
    }
}

H264Result<void> cavlc_decode_residual(SliceDecoder& d, media::BitReader& reader, std::uint8_t coded_block_pattern) {
    MacroblockInfo& mb = d.mb();
    const bool i16 = mb.kind == MbKind::I16x16;
    std::array<std::int32_t, 16> levels;

    if (i16) {
        levels.fill(0);
        auto tc = residual_block_cavlc(reader, levels, 0, 15, 16, predict_luma_total_coeff(d, 0));
        if (!tc) return tl::unexpected(tc.error());
        luma_dc_intra16x16(d, levels);
    }

    if (coded_block_pattern & 15) {
        static constexpr std::array<int, 4> kQuarter{0, 1, 4, 5};
        const bool t8 = mb.transform_8x8 != 0;
        for (int q = 0; q < 4; ++q) {
            if (!(coded_block_pattern & (1 << q))) continue;
            const int base = 8 * (q >> 1) + 2 * (q & 1);
            if (!t8) {
                for (int j = 0; j < 4; ++j) {
                    const int b = base + kQuarter[std::size_t(j)];
                    levels.fill(0);
                    const int nc = predict_luma_total_coeff(d, b);
                    auto tc = i16 ? residual_block_cavlc(reader, std::span<std::int32_t>(levels).subspan(1), 0, 14, 15, nc)
                                  : residual_block_cavlc(reader, levels, 0, 15, 16, nc);
                    if (!tc) return tl::unexpected(tc.error());
                    mb.total_coeff[std::size_t(b)] = *tc;
                    if (*tc) dequant_luma_4x4(d, b, levels, i16);
                }
            } else {
                std::array<std::int32_t, 64> levels8x8{};
                bool any = false;
                for (int j = 0; j < 4; ++j) {
                    const int b = base + kQuarter[std::size_t(j)];
                    levels.fill(0);
                    auto tc = residual_block_cavlc(reader, levels, 0, 15, 16, predict_luma_total_coeff(d, b));
                    if (!tc) return tl::unexpected(tc.error());
                    mb.total_coeff[std::size_t(b)] = *tc;
                    if (*tc == 0) continue;
                    any = true;
                    for (std::size_t k = 0; k < 16; ++k) levels8x8[4 * k + std::size_t(j)] = levels[k];
                }
                if (any) dequant_luma_8x8(d, q, levels8x8);
            }
        }
    }

    const int chroma = coded_block_pattern >> 4;
    if (chroma != 0) {
        for (int c = 0; c < 2; ++c) {
            std::array<std::int32_t, 4> dc{};
            auto tc = residual_block_cavlc(reader, dc, 0, 3, 4, -1);
            if (!tc) return tl::unexpected(tc.error());
            if (*tc) chroma_dc(d, c, dc);
        }
    }
    if (chroma == 2) {
        for (int c = 0; c < 2; ++c) {
            for (int b = 0; b < 4; ++b) {
                levels.fill(0);
                auto tc = residual_block_cavlc(reader, std::span<std::int32_t>(levels).subspan(1), 0, 14, 15,
                                               predict_chroma_total_coeff(d, c, b));
                if (!tc) return tl::unexpected(tc.error());
                mb.total_coeff_chroma[std::size_t(4 * c + b)] = *tc;
                if (*tc) dequant_chroma_ac(d, c, b, levels);
            }
        }
    }
    return {};
}

}  // namespace ostrel::video::h264
