// Macroblock reconstruction: the dequantisation entry points that the
// entropy layers call block by block, intra prediction interleaved with the
// residual, inter prediction rectangle by rectangle from the stored motion,
// residual addition and I_PCM samples. Samples go straight into the working
// planes of the picture, before deblocking.
//
// MbScratch holds only zeros between macroblocks: the scaling steps write
// non-zero values into zeroed blocks and set the coded bits, every addition
// zeroes the block it added, and each reconstruction clears its bit fields.
#include <algorithm>
#include <array>
#include <cstring>

#include "h264/fault.hpp"
#include "h264/inter.hpp"
#include "h264/intra.hpp"
#include "h264/slice_decoder.hpp"
#include "h264/tables.hpp"
#include "h264/transform.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

namespace {

// LevelScale4x4 list of Intra Y (the Intra16x16 DC uses it at position 0).
constexpr int kIntraY = 0;

// The reference is dereferenced directly after the test, so this check and the ones in scratch_of
// and mb_planes rely on decoder_fault not returning.
const DequantTables& tables_of(const SliceDecoder& d) {
    if (!d.dequant) decoder_fault("slice without dequantisation tables");
    return *d.dequant;
}

MbScratch& scratch_of(SliceDecoder& d) {
    if (!d.residual) decoder_fault("slice without coefficient buffers");
    return *d.residual;
}

// The range test guards everything derived from the QP: qp % 6 picks the row of the level scale
// tables, and chroma_qp_of starts from this value as well.
int luma_qp(const SliceDecoder& d) {
    if (d.qp_y < 0 || d.qp_y > 51) decoder_fault("QPY out of range");
    return d.qp_y;
}

// Cb and Cr each have their own QP offset, so the two components of one macroblock can be scaled
// with different table rows.
int chroma_qp_of(const SliceDecoder& d, int c) {
    return chroma_qp(luma_qp(d), d.chroma_qp_offset[std::size_t(c & 1)]);
}

// Reads the kind stored in the picture state, not the parsed syntax, so the macroblock's kind must
// be stored before chroma_dc is called for it.
bool intra_lists(const SliceDecoder& d) { return is_intra(checked_at(d.state->macroblocks, d.mb_addr).kind); }

// The planes of the working state with the current macroblock's top-left
// samples; checked once per macroblock so that block offsets inside it need
// no test of their own.
MbPlanes mb_planes(SliceDecoder& d) {
    if (!d.state) decoder_fault("slice without a picture");
    Planes& p = d.state->planes;
    const std::size_t w = p.width, h = p.height, cw = p.chroma_width;
    const std::size_t x = 16 * d.mb_x, y = 16 * d.mb_y;
    // Requiring cw * 2 == w means the luma test on x also covers the chroma columns, since x / 2 +
    // 8 <= cw follows from x + 16 <= w. The size tests then cover the last row of each plane.
    if (x + 16 > w || y + 16 > h || cw * 2 != w || p.luma.size() < w * h || p.cb.size() < cw * (h / 2) ||
        p.cr.size() < cw * (h / 2))
        decoder_fault("macroblock outside the picture");
    // Chroma has half the resolution in both directions. With width 64, mb_x = 1 and mb_y = 2,
    // luma starts at 32 * 64 + 16 = 2064 and chroma at 16 * 32 + 8 = 520.
    const std::size_t lo = y * w + x, co = (y / 2) * cw + x / 2;
    return MbPlanes{p.luma.data() + lo, p.cb.data() + co, p.cr.data() + co, w, cw};
}

// The fill covers the whole block whatever the kernel left in it, so the zero state does not
// depend on how the kernel uses its input.
void add_4x4(std::span<std::int32_t, 16> block, std::uint8_t* dst, std::ptrdiff_t stride) {
    transform_dsp().itx_4x4_add(block.data(), dst, stride);
    std::fill(block.begin(), block.end(), 0);
}

void add_8x8(std::span<std::int32_t, 64> block, std::uint8_t* dst, std::ptrdiff_t stride) {
    transform_dsp().itx_8x8_add(block.data(), dst, stride);
    std::fill(block.begin(), block.end(), 0);
}

// The sixteen luma 4x4 blocks of the coded mask in raster order.
void add_luma_4x4_blocks(MbScratch& s, const MbPlanes& mp) {
    // Each round takes the lowest set bit, and bits & (bits - 1) then drops it. A mask of 0x21
    // visits blocks 0 and 5, and block 5 lands at row 4, column 4 of the macroblock. The mask
    // itself is left set here, so the caller has to clear coded_luma afterwards.
    for (unsigned bits = s.coded_luma; bits; bits &= bits - 1) {
        const int n = __builtin_ctz(bits);
        add_4x4(s.luma_block(n), mp.luma + 4 * (n >> 2) * mp.stride + 4 * (n & 3), std::ptrdiff_t(mp.stride));
    }
}

void add_chroma_blocks(MbScratch& s, const MbPlanes& mp) {
    for (int c = 0; c < 2; ++c) {
        // Taken by reference so that the assignment at the end of the loop clears the mask in the
        // scratch. Callers therefore clear only coded_luma themselves.
        std::uint8_t& coded = c == 0 ? s.coded_cb : s.coded_cr;
        std::uint8_t* base = c == 0 ? mp.cb : mp.cr;
        for (unsigned bits = coded & 0xFu; bits; bits &= bits - 1) {
            const int k = __builtin_ctz(bits);
            add_4x4(s.chroma_block(c, k), base + 4 * (k >> 1) * mp.chroma_stride + 4 * (k & 1),
                    std::ptrdiff_t(mp.chroma_stride));
        }
        coded = 0;
    }
}

// The weights of one rectangle for luma, Cb and Cr.
struct RectWeights {
    SampleWeights luma, cb, cr;
};

// Starts from all-zero weights, which leaves `weighted` at 0 for bi-prediction in the default
// mode. r0 and r1 may be negative here. pred0 and pred1 tell which lists really predict.
RectWeights rectangle_weights(const SliceDecoder& d, int r0, int r1, bool pred0, bool pred1) {
    RectWeights w{};
    if (d.weight_mode == kWeightImplicit) {
        // Implicit weights apply to bi-predicted rectangles only; a single
        // list predicts with default weights.
        if (pred0 && pred1) {
            // The table is flat, with one row per list 0 reference: row length 3, r0 = 1 and r1 =
            // 2 give entry 5. Without this test a too large r1 would silently read from the next
            // row, which the bounds check of checked_at alone cannot notice.
            if (std::size_t(r1) >= d.implicit_row_length) decoder_fault("implicit weight index out of range");
            const ImplicitWeight& iw =
                checked_at(d.implicit_weights, std::size_t(r0) * d.implicit_row_length + std::size_t(r1));
            // Implicit weighting uses a denominator exponent of 5 and no offsets, and the same
            // pair serves all three components. Equal weights of 32 give (32a + 32b + 32) >> 6,
            // which is the ordinary rounded average.
            w.luma = SampleWeights{1, 5, iw.w0, iw.w1, 0, 0};
            w.cb = w.cr = w.luma;
        }
    } else if (d.weight_mode == kWeightExplicit) {
        w.luma.weighted = w.cb.weighted = w.cr.weighted = 1;
        w.luma.log_wd = d.luma_log2_weight_denom;
        w.cb.log_wd = w.cr.log_wd = d.chroma_log2_weight_denom;
        const int refs[2] = {r0, r1};
        for (int list = 0; list < 2; ++list) {
            const int r = refs[list];
            std::int32_t lw = 0, lo = 0, cbw = 0, cbo = 0, crw = 0, cro = 0;
            // An unused list keeps zero weights and offsets, and its negative index is never used
            // to address a table.
            if (r >= 0) {
                const auto& lt = d.luma_weights[std::size_t(list)];
                const auto& ct = d.chroma_weights[std::size_t(list)];
                if (std::size_t(r) < lt.size()) {
                    lw = lt[std::size_t(r)].weight;
                    lo = lt[std::size_t(r)].offset;
                } else {
                    // A reference beyond the table gets the neutral weight 2^denominator with
                    // offset 0, for example 32 for a denominator of 5. The mask keeps the shift
                    // count below 32, so the shift is defined for whatever the field holds.
                    lw = std::int32_t(1u << (d.luma_log2_weight_denom & 31));
                }
                if (std::size_t(r) < ct.size()) {
                    const ChromaWeight& e = ct[std::size_t(r)];
                    cbw = e.cb_weight;
                    cbo = e.cb_offset;
                    crw = e.cr_weight;
                    cro = e.cr_offset;
                } else {
                    cbw = crw = std::int32_t(1u << (d.chroma_log2_weight_denom & 31));
                }
            }
            if (list == 0) {
                w.luma.w0 = lw, w.luma.o0 = lo, w.cb.w0 = cbw, w.cb.o0 = cbo, w.cr.w0 = crw, w.cr.o0 = cro;
            } else {
                w.luma.w1 = lw, w.luma.o1 = lo, w.cb.w1 = cbw, w.cb.o1 = cbo, w.cr.w1 = crw, w.cr.o1 = cro;
            }
        }
    }
    return w;
}

// Whether the explicit weights of reference r of a list are 2^logWD with
// offset 0 in all three components (a pred_weight_table with its flags off):
// a single-list prediction is then exactly the unweighted one. Denominators
// that weighted_sample_prediction refuses never count.
bool explicit_unit_weight(const SliceDecoder& d, int list, int r) {
    // With a denominator of 5 and a weight of 32, (32p + 16) >> 5 gives p back, so skipping the
    // weighting changes no sample. References beyond the tables also count as unit weight, in step
    // with the fallback in rectangle_weights. r must not be negative, as it is converted to an
    // unsigned index.
    const std::int32_t ld = d.luma_log2_weight_denom, cd = d.chroma_log2_weight_denom;
    if (ld < 0 || ld > 7 || cd < 0 || cd > 7) return false;
    const auto& lt = d.luma_weights[std::size_t(list)];
    const auto& ct = d.chroma_weights[std::size_t(list)];
    const auto u = std::size_t(r);
    if (u < lt.size() && (lt[u].weight != (1 << ld) || lt[u].offset != 0)) return false;
    if (u < ct.size()) {
        const ChromaWeight& c = ct[u];
        if (c.cb_weight != (1 << cd) || c.cb_offset != 0 || c.cr_weight != (1 << cd) || c.cr_offset != 0) return false;
    }
    return true;
}

}  // namespace

// ---- Dequantisation entry points ---------------------------------------------

void luma_dc_intra16x16(SliceDecoder& d, std::span<const std::int32_t, 16> levels) {
    // Without any level the transform would yield only zeros, so the scratch and the coded bits
    // stay as they are and neither QP nor tables are needed.
    if (std::all_of(levels.begin(), levels.end(), [](std::int32_t v) { return v == 0; })) return;
    const int qp = luma_qp(d);
    std::array<std::int32_t, 16> c{};
    // The levels arrive in zigzag scan order and the transform works on a raster matrix. After it,
    // entry k belongs to the 4x4 block with raster number k.
    for (std::size_t k = 0; k < 16; ++k) c[tables::kZigzag4x4[k]] = levels[k];
    inverse_luma_dc_transform(c, qp, tables_of(d).level_scale_4x4[kIntraY][std::size_t(qp % 6)][0]);
    MbScratch& s = scratch_of(d);
    for (int k = 0; k < 16; ++k) {
        // One DC level usually spreads over many blocks, but results can also cancel or round to
        // zero. Such blocks get no coded bit from here and cost no inverse transform unless their
        // AC levels set it.
        if (c[std::size_t(k)] == 0) continue;
        // Only position 0 is written and the bit is merged with OR, so AC coefficients of the same
        // block and their coded bit are kept.
        s.luma_block(k)[0] = c[std::size_t(k)];
        s.coded_luma = std::uint16_t(s.coded_luma | (1u << k));
    }
}

void chroma_dc(SliceDecoder& d, int c, std::span<const std::int32_t, 4> levels) {
    if (c < 0 || c > 1) decoder_fault("chroma component out of range");
    if (levels[0] == 0 && levels[1] == 0 && levels[2] == 0 && levels[3] == 0) return;
    const int qpc = chroma_qp_of(d, c);
    // Intra macroblocks use lists 1 (Cb) and 2 (Cr), the others 4 and 5. An inter Cr block, for
    // example, takes 4 + 1 = 5.
    const int list = (intra_lists(d) ? 1 : 4) + c;
    // Copied because the transform works in place and the input is const. The four values need no
    // scan table: index k is also the number of the chroma block that receives the result.
    std::array<std::int32_t, 4> dc{levels[0], levels[1], levels[2], levels[3]};
    inverse_chroma_dc_transform(dc, qpc, tables_of(d).level_scale_4x4[std::size_t(list)][std::size_t(qpc % 6)][0]);
    MbScratch& s = scratch_of(d);
    std::uint8_t& coded = c == 0 ? s.coded_cb : s.coded_cr;
    for (int k = 0; k < 4; ++k) {
        if (dc[std::size_t(k)] == 0) continue;
        s.chroma_block(c, k)[0] = dc[std::size_t(k)];
        coded = std::uint8_t(coded | (1u << k));
    }
}

// ---- I_PCM ------------------------------------------------------------------------

void copy_pcm_samples(SliceDecoder& d, std::span<const std::uint8_t, 384> samples) {
    const MbPlanes mp = mb_planes(d);
    for (std::size_t r = 0; r < 16; ++r) std::memcpy(mp.luma + r * mp.stride, samples.data() + 16 * r, 16);
    for (std::size_t r = 0; r < 8; ++r) {
        std::memcpy(mp.cb + r * mp.chroma_stride, samples.data() + 256 + 8 * r, 8);
        std::memcpy(mp.cr + r * mp.chroma_stride, samples.data() + 320 + 8 * r, 8);
    }
}

// ---- Intra --------------------------------------------------------------------------

void reconstruct_intra_macroblock(SliceDecoder& d) {
    const MbPlanes mp = mb_planes(d);
    MbScratch& s = scratch_of(d);
    const MacroblockInfo& mb = d.mb();
    // The predictors get the whole plane with absolute coordinates, since they read neighbouring
    // samples above and to the left, outside this macroblock.
    std::span<std::uint8_t> luma(d.state->planes.luma);
    const int X = int(16 * d.mb_x), Y = int(16 * d.mb_y);
    switch (mb.kind) {
    case MbKind::I4x4:
        // Each block predicts from the reconstruction of the blocks before it
        // in decoding order, so its residual goes in before the next one.
        for (std::size_t i = 0; i < 16; ++i) {
            // Loop order is decoding order, but modes, coded bits and coefficient blocks are all
            // addressed by raster number. Raster block 6 is x = 2, y = 1, so its samples start 4
            // rows down and 8 columns in.
            const int n = kBlockDecodeToRaster[i];
            const int x = n & 3, y = n >> 2;
            predict_intra_4x4(luma, mp.stride, X + 4 * x, Y + 4 * y, mb.intra_pred_modes[std::size_t(n)],
                              intra_availability(d, x, y));
            if (s.coded_luma & (1u << n))
                add_4x4(s.luma_block(n), mp.luma + 4 * y * mp.stride + 4 * x, std::ptrdiff_t(mp.stride));
        }
        break;
    case MbKind::I8x8:
        for (int q = 0; q < 4; ++q) {
            const int x = 8 * (q & 1), y = 8 * (q >> 1);
            // The mode stands at the quadrant's top-left 4x4 entry.
            const std::uint8_t mode = mb.intra_pred_modes[std::size_t(y + x / 4)];
            predict_intra_8x8(luma, mp.stride, X + x, Y + y, mode, intra_quadrant_availability(d, q));
            // With the 8x8 transform the low four bits of coded_luma stand for quadrants instead
            // of 4x4 blocks. The residual must be added before the next quadrant predicts from
            // these samples.
            if (s.coded_luma & (1u << q))
                add_8x8(s.luma_quadrant(q), mp.luma + std::size_t(y) * mp.stride + std::size_t(x),
                        std::ptrdiff_t(mp.stride));
        }
        break;
    case MbKind::I16x16:
        // The prediction covers the whole macroblock from samples outside it, so the residual can
        // follow afterwards in any block order.
        predict_intra_16x16(luma, mp.stride, X, Y, d.syntax.intra16x16_mode, intra_macroblock_availability(d));
        add_luma_4x4_blocks(s, mp);
        break;
    default: decoder_fault("intra reconstruction of a macroblock that is not intra");
    }
    // Chroma is likewise predicted as one 8x8 block per plane before its residual is added. Cb and
    // Cr share both the mode and the neighbour availability.
    const IntraAvailability chroma_avail = intra_macroblock_availability(d);
    predict_intra_chroma(d.state->planes.cb, mp.chroma_stride, X / 2, Y / 2, mb.intra_chroma_pred_mode, chroma_avail);
    predict_intra_chroma(d.state->planes.cr, mp.chroma_stride, X / 2, Y / 2, mb.intra_chroma_pred_mode, chroma_avail);
    add_chroma_blocks(s, mp);
    s.coded_luma = 0;
}

// ---- Residual of inter macroblocks ------------------------------------------------------

void add_chroma_residual(SliceDecoder& d) {
    MbScratch& s = scratch_of(d);
    if ((s.coded_cb | s.coded_cr) == 0) return;
    add_chroma_blocks(s, mb_planes(d));
}

// Adds onto the samples already in the picture, so the prediction of the whole macroblock must
// have been written first.
void add_inter_residual(SliceDecoder& d) {
    MbScratch& s = scratch_of(d);
    if ((s.coded_luma | s.coded_cb | s.coded_cr) == 0) return;
    const MbPlanes mp = mb_planes(d);
    // The transform size decides how coded_luma is read: four quadrant bits with the 8x8
    // transform, else sixteen block bits. Reading it the wrong way would add the wrong blocks and
    // leave others non-zero for the next macroblock.
    if (d.mb().transform_8x8) {
        for (unsigned bits = s.coded_luma & 0xFu; bits; bits &= bits - 1) {
            const int q = __builtin_ctz(bits);
            add_8x8(s.luma_quadrant(q), mp.luma + 8 * (q >> 1) * mp.stride + 8 * (q & 1), std::ptrdiff_t(mp.stride));
        }
    } else {
        add_luma_4x4_blocks(s, mp);
    }
    s.coded_luma = 0;
    add_chroma_blocks(s, mp);
}

// ---- Inter prediction -----------------------------------------------------------------

bool motion_uniform(const PictureDecodeState& state, std::uint64_t addr) {
    const MacroblockInfo& mb = checked_at(state.macroblocks, addr);
    const auto same4 = [](const std::array<std::int8_t, 4>& r) {
        std::uint32_t v;
        std::memcpy(&v, r.data(), 4);
        // Multiplying the low byte by 0x01010101 repeats it in all four bytes. Four indices of -1
        // are 0xFFFFFFFF and match as well, while 2, 2, 2, 3 does not.
        return v == (v & 0xFFu) * 0x01010101u;
    };
    // Sixteen vectors as eight 64-bit words, each against the first vector twice.
    const auto same16 = [](const std::array<MotionVector, 16>& mv) {
        static_assert(sizeof(mv) == 64);
        std::uint64_t words[8];
        std::memcpy(words, mv.data(), 64);
        // The low half of the first word is one complete vector, and the multiplication copies it
        // into the upper half. Any differing bit in any word then survives in diff.
        const std::uint64_t first = (words[0] & 0xFFFFFFFFu) * 0x100000001ull;
        std::uint64_t diff = 0;
        for (const std::uint64_t w : words) diff |= w ^ first;
        return diff == 0;
    };
    return same4(mb.ref_idx_l0) && same4(mb.ref_idx_l1) && same16(mb.mv_l0) && same16(mb.mv_l1);
}

// The result holds pointers to the current macroblock's samples, so it must be built anew after
// mb_x or mb_y changes.
InterMb inter_mb(SliceDecoder& d) {
    if (!d.lists) decoder_fault("inter prediction without reference lists");
    return InterMb{mb_planes(d), d.lists, &inter_dsp()};
}

// x, y, w and h count 4x4 luma blocks. Motion is read only at the rectangle's top-left block, so
// the caller must pass areas whose motion is the same throughout. The test w & (w - 1) admits 1, 2
// and 4 and refuses 3.
void predict_inter_block(SliceDecoder& d, const InterMb& m, int x, int y, int w, int h) {
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 4 || y + h > 4 || (w & (w - 1)) || (h & (h - 1)))
        decoder_fault("inter rectangle out of range");
    const MbPlanes& mp = m.planes;
    const RefPicLists& lists = *m.lists;
    const InterDsp& dsp = *m.dsp;
    const MacroblockInfo& mb = d.mb();
    // References are stored per 8x8 quadrant and vectors per 4x4 block: x = 2, y = 1 gives q = 1
    // and n = 6.
    const std::size_t q = std::size_t(2 * (y >> 1) + (x >> 1)), n = std::size_t(4 * y + x);
    const int r0 = mb.ref_idx_l0[q], r1 = mb.ref_idx_l1[q];
    // An index beyond the end of its list is treated like an unused list, so a bi-predicted
    // rectangle can fall back to the other one.
    const bool pred0 = r0 >= 0 && std::size_t(r0) < lists.list0.size();
    const bool pred1 = r1 >= 0 && std::size_t(r1) < lists.list1.size();
    if (!pred0 && !pred1) return;  // the picture keeps what it held there

    const int px = int(16 * d.mb_x) + 4 * x, py = int(16 * d.mb_y) + 4 * y;
    // One 4x4 luma block corresponds to 2x2 chroma samples, hence the factor 2 here against 4 for
    // luma.
    const std::size_t co = std::size_t(2 * y) * mp.chroma_stride + std::size_t(2 * x);
    // Inside the macroblock (rectangle checked above, planes by inter_mb).
    const PredTarget out{mp.luma + std::size_t(4 * y) * mp.stride + std::size_t(4 * x), mp.cb + co, mp.cr + co,
                         mp.stride, mp.chroma_stride};
    const auto ref_of = [&](int list, int r) -> const DecodedPicture& {
        const auto& l = list == 0 ? lists.list0 : lists.list1;
        const SharedPicture& p = l[std::size_t(r)].picture;
        if (!p) decoder_fault("reference list position without a picture");
        return *p;
    };

    // The common case: one list with default weights (implicit weights
    // weight only bi-predicted rectangles, and explicit ones are often the
    // unit weight), straight into the picture.
    if (pred0 != pred1 &&
        (d.weight_mode != kWeightExplicit || explicit_unit_weight(d, pred0 ? 0 : 1, pred0 ? r0 : r1))) {
        motion_compensate(dsp, ref_of(pred0 ? 0 : 1, pred0 ? r0 : r1), pred0 ? mb.mv_l0[n] : mb.mv_l1[n], px, py,
                          4 * w, 4 * h, out);
        return;
    }

    // Everything else needs both predictions or a real weighting, so the samples go through the
    // scratch first. Each rectangle starts at the scratch origin, with strides 16 and 8, and only
    // the weighted result reaches the picture.
    const RectWeights wt = rectangle_weights(d, r0, r1, pred0, pred1);
    MbScratch& s = scratch_of(d);
    if (pred0)
        motion_compensate(dsp, ref_of(0, r0), mb.mv_l0[n], px, py, 4 * w, 4 * h,
                          PredTarget{s.pred_luma_l0.data(), s.pred_cb_l0.data(), s.pred_cr_l0.data(), 16, 8});
    if (pred1)
        motion_compensate(dsp, ref_of(1, r1), mb.mv_l1[n], px, py, 4 * w, 4 * h,
                          PredTarget{s.pred_luma_l1.data(), s.pred_cb_l1.data(), s.pred_cr_l1.data(), 16, 8});
    // Spans of exactly the blocks' extent: the size checks of the weighting
    // then fold away.
    const std::size_t luma_extent = std::size_t(4 * h - 1) * mp.stride + std::size_t(4 * w);
    const std::size_t chroma_extent = std::size_t(2 * h - 1) * mp.chroma_stride + std::size_t(2 * w);
    const std::size_t luma_pred = std::size_t(4 * h - 1) * 16 + std::size_t(4 * w);
    const std::size_t chroma_pred = std::size_t(2 * h - 1) * 8 + std::size_t(2 * w);
    using Pred = std::span<const std::uint8_t>;
    // An empty span stands for a list that does not predict, whose scratch still holds samples of
    // an earlier rectangle.
    const auto pred = [](bool on, const std::uint8_t* p, std::size_t extent) { return on ? Pred(p, extent) : Pred(); };
    weighted_sample_prediction(dsp, {out.luma, luma_extent}, mp.stride, pred(pred0, s.pred_luma_l0.data(), luma_pred),
                               pred(pred1, s.pred_luma_l1.data(), luma_pred), 16, 4 * w, 4 * h, wt.luma);
    weighted_sample_prediction(dsp, {out.cb, chroma_extent}, mp.chroma_stride,
                               pred(pred0, s.pred_cb_l0.data(), chroma_pred),
                               pred(pred1, s.pred_cb_l1.data(), chroma_pred), 8, 2 * w, 2 * h, wt.cb);
    weighted_sample_prediction(dsp, {out.cr, chroma_extent}, mp.chroma_stride,
                               pred(pred0, s.pred_cr_l0.data(), chroma_pred),
                               pred(pred1, s.pred_cr_l1.data(), chroma_pred), 8, 2 * w, 2 * h, wt.cr);
}

void predict_inter_macroblock(SliceDecoder& d) {
    const MacroblockInfo& mb = d.mb();
    // Without an SPS the flag counts as unset. Direct areas then use 4x4 blocks, each with its own
    // stored vector.
    const bool inference = d.sps && d.sps->direct_8x8_inference_flag;
    // The planes, lists and kernels once for all rectangles (each shape
    // below stays inside the macroblock).
    const InterMb m = inter_mb(d);
    const auto rect = [&](int x, int y, int w, int h) { predict_inter_block(d, m, x, y, w, h); };
    // A direct area of 2x2 blocks at (x0, y0): one rectangle with
    // direct_8x8_inference_flag, else its four 4x4 blocks.
    const auto direct_area = [&](int x0, int y0) {
        if (inference) {
            rect(x0, y0, 2, 2);
        } else {
            for (int k = 0; k < 4; ++k) rect(x0 + (k & 1), y0 + (k >> 1), 1, 1);
        }
    };
    switch (mb.kind) {
    case MbKind::PSkip: rect(0, 0, 4, 4); break;
    case MbKind::BSkip:
    case MbKind::BDirect16x16:
        // Direct and skipped B macroblocks carry no partition shape, so the stored motion decides
        // whether one rectangle is enough.
        if (motion_uniform(*d.state, d.mb_addr)) {
            rect(0, 0, 4, 4);
        } else {
            for (int q = 0; q < 4; ++q) direct_area(2 * (q & 1), 2 * (q >> 1));
        }
        break;
    case MbKind::Inter:
        // Shape 0 is one 16x16 rectangle, 1 is two of 16x8, 2 is two of 8x16, and 3 splits into
        // four 8x8 areas with shapes of their own.
        switch (d.syntax.shape) {
        case 0: rect(0, 0, 4, 4); break;
        case 1:
            rect(0, 0, 4, 2);
            rect(0, 2, 4, 2);
            break;
        case 2:
            rect(0, 0, 2, 4);
            rect(2, 0, 2, 4);
            break;
        case 3:
            for (int i = 0; i < 4; ++i) {
                const int x0 = 2 * (i & 1), y0 = 2 * (i >> 1);
                const SubMbInfo& sub = d.syntax.sub[std::size_t(i)];
                // Tested before the shape, because a direct quadrant is split by the inference
                // flag and not by sub.shape.
                if (sub.direct) {
                    direct_area(x0, y0);
                    continue;
                }
                switch (sub.shape) {
                case 0: rect(x0, y0, 2, 2); break;
                case 1:
                    rect(x0, y0, 2, 1);
                    rect(x0, y0 + 1, 2, 1);
                    break;
                case 2:
                    rect(x0, y0, 1, 2);
                    rect(x0 + 1, y0, 1, 2);
                    break;
                case 3:
                    for (int k = 0; k < 4; ++k) rect(x0 + (k & 1), y0 + (k >> 1), 1, 1);
                    break;
                default: decoder_fault("sub-macroblock shape out of range");
                }
            }
            break;
        default: decoder_fault("macroblock shape out of range");
        }
        break;
    default: decoder_fault("inter prediction of a macroblock that is not inter");
    }
}

// The dequantisation entry points must have filled the scratch for this macroblock before this
// call. The branch goes by the parsed kind, whereas both paths switch on the kind stored in the
// picture state, so the two have to agree. Inter prediction is completed first because the
// residual is added onto its samples.
void reconstruct_macroblock(SliceDecoder& d) {
    if (is_intra(d.syntax.kind)) {
        reconstruct_intra_macroblock(d);
    } else {
        predict_inter_macroblock(d);
        add_inter_residual(d);
    }
}

}  // namespace ostrel::video::h264
