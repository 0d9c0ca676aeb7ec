// Slice decoder setup, the macroblock layer shared by both entropy modes, and
// the entry of the slice data stage.
#include "ostrel/video/h264/slicedec.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "h264/cavlc.hpp"
#include "h264/fault.hpp"
#include "h264/slice_decoder.hpp"
#include "h264/transform.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

namespace {

// Prepares one slice for decoding and keeps the macroblock bookkeeping that both entropy modes
// share. decode_slice_data has SliceDecoder::make gather headers, reference lists and prediction
// weights, then hands the result to the CAVLC or CABAC parser. For each macroblock,
// start_macroblock has to come first, because it resets the record and finds the neighbours that
// the mode, QP and motion steps rely on. The running luma QP lives in the SliceDecoder and is
// copied into each record, while finished rows are counted in the picture state that slices share.
std::int32_t clip3(std::int32_t lo, std::int32_t hi, std::int32_t v) { return v < lo ? lo : v > hi ? hi : v; }

// The clipped DistScaleFactor of clause 8.4.1.2.3 for frames. POC
// differences are taken in 64 bits so damaged POCs cannot overflow them.
std::int32_t dist_scale_factor(std::int32_t curr_poc, std::int32_t poc0, std::int32_t poc1) {
    const auto tb = std::int32_t(std::clamp<std::int64_t>(std::int64_t(curr_poc) - poc0, -128, 127));
    const auto td = std::int32_t(std::clamp<std::int64_t>(std::int64_t(poc1) - poc0, -128, 127));
    // The callers rule out equal POCs first, since td = 0 would divide by zero here. With current
    // POC 4 between 0 and 8, tb = 4, td = 8 and tx = 16388 / 8 = 2048, so the result is 8224 >> 6
    // = 128, half of the unit value 256.
    const std::int32_t tx = (16384 + std::abs(td / 2)) / td;
    return clip3(-1024, 1023, (tb * tx + 32) >> 6);
}

std::int64_t poc_diff(std::int32_t a, std::int32_t b) { return std::int64_t(a) - b; }

// The record every macroblock starts from.
const MacroblockInfo kEmptyRecord = [] {
    MacroblockInfo mb;
    mb.slice_num = 0;
    return mb;
}();

// With constrained_intra_pred_flag set, a neighbour that is not intra coded counts as missing, so
// intra prediction takes no samples from inter macroblocks.
IntraNeighbourMbs intra_neighbours(const SliceDecoder& d) {
    const auto& mbs = d.state->macroblocks;
    const bool constrained = d.pps->constrained_intra_pred_flag;
    auto counts = [&](const NeighbourMb& n) {
        // Availability is tested before the record is read, because the address of a missing
        // neighbour may have wrapped below zero.
        if (!n.available) return false;
        return !constrained || is_intra(mbs[n.addr].kind);
    };
    IntraNeighbourMbs n;
    n.left = counts(d.left_mb);
    n.top = counts(d.top_mb);
    n.top_right = counts(d.top_right_mb);
    n.top_left = counts(d.top_left_mb);
    return n;
}

}  // namespace

// ---- Slice setup ----------------------------------------------------------------

SliceDecoder SliceDecoder::make(const PendingSlice& slice, PictureDecodeState& state) {
    // The decoder keeps plain pointers into slice and state, so both must outlive it.
    SliceDecoder d;
    const SliceHeader& h = slice.header;
    const Pps& pps = *slice.pps;

    SliceRecord rec;
    rec.list0_ids.reserve(slice.lists.list0.size());
    rec.list1_ids.reserve(slice.lists.list1.size());
    // An entry without a picture still gets an id, which keeps positions in the record equal to
    // reference indices.
    for (const auto& r : slice.lists.list0) rec.list0_ids.push_back(r.picture ? r.picture->decode_num() : kNotDecoded);
    for (const auto& r : slice.lists.list1) rec.list1_ids.push_back(r.picture ? r.picture->decode_num() : kNotDecoded);
    rec.disable_deblocking_filter_idc = h.disable_deblocking_filter_idc;
    // The header carries half of each offset, so a coded -3 becomes -6.
    rec.filter_offset_a = 2 * h.slice_alpha_c0_offset_div2;
    rec.filter_offset_b = 2 * h.slice_beta_offset_div2;
    state.slice_records.push_back(std::move(rec));
    // The slice number is the index of the record just added, so the push has to come first.
    d.slice_num = std::uint32_t(state.slice_records.size() - 1);

    d.slice = &slice;
    d.header = &h;
    d.pps = &pps;
    d.sps = slice.sps.get();
    d.state = &state;
    d.lists = &slice.lists;
    d.dequant = slice.dequant.get();
    d.residual = std::make_unique<MbScratch>();
    d.width_mbs = state.width_mbs;
    d.height_mbs = state.height_mbs;
    d.chroma_qp_offset = {pps.chroma_qp_index_offset, pps.second_chroma_qp_index_offset};
    // This is only the starting value; apply_mb_qp_delta moves it on from macroblock to
    // macroblock.
    d.qp_y = pps.pic_init_qp + h.slice_qp_delta;
    // Slice types 5 to 9 name the same kinds as 0 to 4, so 6 and 1 are both B slices.
    d.slice_kind = std::uint8_t(h.slice_type % 5);

    const bool p_like = d.slice_kind == kSliceP || d.slice_kind == kSliceSP;
    const bool b = d.slice_kind == kSliceB;
    const std::int32_t curr_poc = state.poc;
    const auto& l0 = slice.lists.list0;
    const auto& l1 = slice.lists.list1;
    auto poc_of = [](const RefPicture& r) { return r.picture ? r.picture->poc() : 0; };

    // Explicit weighting also needs the table itself; without one, weight_mode keeps its default.
    if (((pps.weighted_pred_flag && p_like) || (pps.weighted_bipred_idc == 1 && b)) && h.pred_weight_table) {
        const PredWeightTable& t = *h.pred_weight_table;
        d.weight_mode = kWeightExplicit;
        d.luma_log2_weight_denom = std::int32_t(t.luma_log2_weight_denom);
        d.chroma_log2_weight_denom = std::int32_t(t.chroma_log2_weight_denom);
        for (int l = 0; l < 2; ++l) {
            d.luma_weights[std::size_t(l)].reserve(t.weights[std::size_t(l)].size());
            d.chroma_weights[std::size_t(l)].reserve(t.weights[std::size_t(l)].size());
            for (const PredWeight& w : t.weights[std::size_t(l)]) {
                d.luma_weights[std::size_t(l)].push_back({w.luma_weight, w.luma_offset});
                d.chroma_weights[std::size_t(l)].push_back(
                    {w.chroma_weight[0], w.chroma_offset[0], w.chroma_weight[1], w.chroma_offset[1]});
            }
        }
    } else if (pps.weighted_bipred_idc == 2 && b) {
        // Implicit weights of clause 8.4.2.3.1 for frames.
        d.weight_mode = kWeightImplicit;
        // Weights are stored row by row, one row per list 0 entry, so the pair (i, j) sits at i *
        // row length + j.
        d.implicit_row_length = l1.size();
        d.implicit_weights.resize(l0.size() * l1.size());
        for (std::size_t i = 0; i < l0.size(); ++i) {
            for (std::size_t j = 0; j < l1.size(); ++j) {
                ImplicitWeight& w = d.implicit_weights[i * l1.size() + j];
                const std::int32_t poc0 = poc_of(l0[i]), poc1 = poc_of(l1[j]);
                // Equal POCs would divide by zero in dist_scale_factor, and long-term pictures
                // have no meaningful distance. Such pairs keep the default weights of
                // ImplicitWeight.
                if (poc_diff(poc1, poc0) == 0 || l0[i].is_long_term || l1[j].is_long_term) continue;
                // Dropping two bits turns the scale of 256 into weights that sum to 64. With
                // current POC 2 between 0 and 8 the factor is 64, giving w1 = 16 and w0 = 48, so
                // the nearer picture counts more.
                const std::int32_t dsf = dist_scale_factor(curr_poc, poc0, poc1) >> 2;
                // Both weights stay within -64 to 128: at either limit of dsf, w0 lands on the
                // opposite one.
                if (dsf < -64 || dsf > 128) continue;
                w.w1 = dsf;
                w.w0 = 64 - dsf;
            }
        }
    }

    if (b && !h.direct_spatial_mv_pred_flag && !l1.empty()) {
        // Temporal direct scale factors (clause 8.4.1.2.3).
        const std::int32_t poc_col = poc_of(l1[0]);
        d.dist_scale.resize(l0.size());
        for (std::size_t i = 0; i < l0.size(); ++i) {
            const std::int32_t poc0 = poc_of(l0[i]);
            DistScale& s = d.dist_scale[i];
            // A factor of 256 means a scale of one. This branch also keeps a zero POC distance
            // away from the division.
            if (poc_diff(poc_col, poc0) == 0 || l0[i].is_long_term) {
                s.factor = 256;
                s.copy_col = true;
            } else {
                s.factor = dist_scale_factor(curr_poc, poc0, poc_col);
                s.copy_col = false;
            }
        }
    }
    return d;
}

// ---- Macroblock layer ------------------------------------------------------------

void start_macroblock(SliceDecoder& d, std::uint64_t addr) {
    auto& mbs = d.state->macroblocks;
    const std::uint64_t w = d.width_mbs;
    d.mb_addr = addr;
    // Picture sizes keep addresses far below 2^32; the 32-bit division is
    // several times faster than the 64-bit one.
    if ((addr | w) >> 32) decoder_fault("macroblock address out of range");
    // In a picture 120 macroblocks wide, address 250 is column 10 of row 2, with neighbours 249
    // (left), 130 (top), 131 (top right) and 129 (top left).
    d.mb_x = std::uint32_t(addr) % std::uint32_t(w);
    d.mb_y = std::uint32_t(addr) / std::uint32_t(w);
    auto same_slice = [&](std::uint64_t a) { return std::uint64_t(mbs[a].slice_num == d.slice_num); };
    const bool has_left = d.mb_x > 0, has_top = addr >= w, has_right = d.mb_x + 1 < w;
    // A neighbour is available only if it lies inside the picture and carries this slice's number.
    // The address is filled in regardless and may have wrapped, so it must not be used before the
    // flag is checked.
    d.left_mb = {has_left ? same_slice(addr - 1) : 0, addr - 1};
    d.top_mb = {has_top ? same_slice(addr - w) : 0, addr - w};
    d.top_right_mb = {has_top && has_right ? same_slice(addr - w + 1) : 0, addr - w + 1};
    d.top_left_mb = {has_top && has_left ? same_slice(addr - w - 1) : 0, addr - w - 1};
    d.decoded_mask = 0;
    MacroblockInfo& mb = checked_at(mbs, addr);
    // The reset also overwrites slice_num, so the number has to be set after it.
    mb = kEmptyRecord;
    mb.slice_num = d.slice_num;
}

// The neighbour flags are worked out anew on each call from the current records, then combined
// with the block's position inside the macroblock.
IntraAvailability intra_availability(const SliceDecoder& d, int x, int y) {
    return intra_4x4_availability(intra_neighbours(d), x, y);
}

IntraAvailability intra_quadrant_availability(const SliceDecoder& d, int q) {
    return intra_8x8_availability(intra_neighbours(d), q);
}

IntraAvailability intra_macroblock_availability(const SliceDecoder& d) {
    return intra_mb_availability(intra_neighbours(d));
}

// A delta out of range is refused before qp_y is touched.
H264Result<void> apply_mb_qp_delta(SliceDecoder& d, std::int32_t mb_qp_delta) {
    if (mb_qp_delta < -26 || mb_qp_delta > 25)
        return tl::unexpected(H264Error::invalid(fmt::format("mb_qp_delta {} out of range", mb_qp_delta)));
    // Adding 52 keeps the sum from going negative, so the QP wraps within 0 to 51: QP 3 with delta
    // -10 gives 45.
    d.qp_y = (d.qp_y + mb_qp_delta + 52) % 52;
    return {};
}

// Copies the running QP, so any delta of this macroblock must have been applied before.
void store_macroblock_qp(SliceDecoder& d) {
    MacroblockInfo& mb = d.mb();
    mb.qp_y = std::uint8_t(d.qp_y);
    mb.qp_cb = std::uint8_t(chroma_qp(d.qp_y, d.chroma_qp_offset[0]));
    mb.qp_cr = std::uint8_t(chroma_qp(d.qp_y, d.chroma_qp_offset[1]));
}

// Blocks are visited in decoding order, so modes of earlier blocks in this macroblock are already
// in place when a later one predicts from them.
void derive_intra_pred_modes(SliceDecoder& d, bool transform_8x8) {
    MacroblockInfo& mb = d.mb();
    const auto& mbs = d.state->macroblocks;
    const bool constrained = d.pps->constrained_intra_pred_flag;
    // Mode of a neighbouring macroblock's block, or -1 for the DC-predicted case.
    auto outside = [&](const NeighbourMb& n, int block) -> int {
        if (!n.available) return -1;
        const MacroblockInfo& other = mbs[n.addr];
        if (constrained && !is_intra(other.kind)) return -1;
        if (other.kind == MbKind::I4x4 || other.kind == MbKind::I8x8) return other.intra_pred_modes[std::size_t(block)];
        // An available neighbour of another kind counts as DC, mode 2, and still takes part in the
        // minimum below.
        return 2;
    };
    const int count = transform_8x8 ? 4 : 16;
    for (int k = 0; k < count; ++k) {
        int x, y;
        if (transform_8x8) {
            x = 2 * (k & 1);
            y = 2 * (k >> 1);
        } else {
            const int n = kBlockDecodeToRaster[std::size_t(k)];
            x = n & 3;
            y = n >> 2;
        }
        // At the left edge the neighbour is column 3 of the same row in the left macroblock: for y
        // = 2 that is block 11. At the top edge it is the bottom row of the macroblock above,
        // blocks 12 to 15.
        const int mode_a = x > 0 ? mb.intra_pred_modes[std::size_t(4 * y + x - 1)] : outside(d.left_mb, 4 * y + 3);
        const int mode_b = y > 0 ? mb.intra_pred_modes[std::size_t(4 * (y - 1) + x)] : outside(d.top_mb, 12 + x);
        // One missing neighbour is enough to force DC, whatever the other one holds.
        const int predicted = mode_a < 0 || mode_b < 0 ? 2 : std::min(mode_a, mode_b);
        const int rem = d.syntax.rem_intra_modes[std::size_t(k)];
        // A negative rem means the predicted mode is used. Otherwise rem skips over it, as coding
        // it would be redundant: with neighbours 1 and 4 the prediction is 1, so rem 0 gives mode
        // 0 and rem 1 gives mode 2.
        const auto mode = std::uint8_t(rem < 0 ? predicted : rem < predicted ? rem : rem + 1);
        if (transform_8x8) {
            const std::size_t n = std::size_t(4 * y + x);
            // The mode is spread over all four 4x4 cells, so lookups by 4x4 position work
            // whichever transform size the reading block has.
            mb.intra_pred_modes[n] = mb.intra_pred_modes[n + 1] = mb.intra_pred_modes[n + 4] =
                mb.intra_pred_modes[n + 5] = mode;
        } else {
            mb.intra_pred_modes[std::size_t(4 * y + x)] = mode;
        }
    }
}

// An 8x8 transform must not cross a motion partition smaller than 8x8. Direct blocks count as that
// small unless direct_8x8_inference_flag is set.
bool transform_8x8_allowed(const SliceDecoder& d) {
    const MbSyntax& s = d.syntax;
    const bool inference = d.sps->direct_8x8_inference_flag;
    if (s.kind == MbKind::BDirect16x16) return inference;
    if (s.kind == MbKind::Inter && s.shape == 3) {
        for (const SubMbInfo& sub : s.sub) {
            if (sub.direct) {
                if (!inference) return false;
            } else if (sub.shape != 0) {
                return false;
            }
        }
    }
    return true;
}

H264Result<void> decode_skipped_macroblock(SliceDecoder& d) {
    reset_syntax(d.syntax);
    const MbKind kind = d.slice_kind == kSliceB ? MbKind::BSkip : MbKind::PSkip;
    d.syntax.kind = kind;
    MacroblockInfo& mb = d.mb();
    mb.kind = kind;
    // A skipped macroblock carries no QP delta, yet its record still needs the running QP.
    store_macroblock_qp(d);
    if (kind == MbKind::BSkip) {
        derive_direct_motion(d, 0xF);
    } else {
        // P_Skip predicts from the first list 0 picture, so the list must not be empty.
        if (d.lists->list0.empty()) return tl::unexpected(H264Error::invalid("P_Skip with empty reference list"));
        derive_pskip_motion(d);
    }
    predict_inter_macroblock(d);
    // CABAC picks the context of the next mb_qp_delta by whether the previous one was nonzero, so
    // a macroblock without a delta has to clear this.
    d.last_qp_delta_nonzero = 0;
    return {};
}

void write_pcm_record(SliceDecoder& d) {
    MacroblockInfo& mb = d.mb();
    d.syntax.kind = MbKind::IPcm;
    mb.kind = MbKind::IPcm;
    // Only the record gets QP 0; d.qp_y is left alone, so the next delta builds on the QP from
    // before the PCM macroblock.
    mb.qp_y = 0;
    mb.qp_cb = std::uint8_t(chroma_qp(0, d.chroma_qp_offset[0]));
    mb.qp_cr = std::uint8_t(chroma_qp(0, d.chroma_qp_offset[1]));
    // PCM samples count as fully coded: neighbours that derive contexts from this record see 16
    // coefficients in each block. The cbp 0x2F is luma 15 plus chroma 2 shifted up by 4.
    mb.total_coeff.fill(16);
    mb.total_coeff_chroma.fill(16);
    mb.nonzero_blocks = 0xFFFF;
    mb.dc_coded = 7;
    mb.cbp = 0x2F;
    mb.transform_8x8 = 0;
    mb.ref_idx_l0.fill(-1);
    mb.ref_idx_l1.fill(-1);
    d.last_qp_delta_nonzero = 0;
}

void count_decoded_macroblock(SliceDecoder& d) {
    PictureDecodeState& s = *d.state;
    ++s.decoded_mbs;
    const std::uint64_t row = d.mb_addr / d.width_mbs;
    std::uint16_t& count = checked_at(s.row_counts, row);
    ++count;
    // Rows can fill out of order, so complete_rows moves only when the first unfinished row fills,
    // then passes later rows that are already full. If row 2 fills before row 1, finishing row 1
    // takes it from 1 to 3.
    if (count >= d.width_mbs && row == s.complete_rows) {
        while (s.complete_rows < s.height_mbs && s.row_counts[s.complete_rows] >= d.width_mbs) ++s.complete_rows;
        finish_rows(s, false);
    }
}

// ---- Entry of the slice data stage ---------------------------------------------------


H264Result<void> decode_slice_data(const PendingSlice& slice, PictureDecodeState& state) {
    // Slices of a conforming picture never overlap; without this bound tiny
    // slices that each run to the end of a large picture would cost the
    // square of its size.
    if (state.decoded_mbs >= state.width_mbs * state.height_mbs)
        return tl::unexpected(H264Error::invalid("slices hold more macroblocks than their picture"));
    // make appends a record to the picture state, so it runs after the check above and once per
    // slice.
    SliceDecoder d = SliceDecoder::make(slice, state);
    if (!slice.pps->entropy_coding_mode_flag) {
        media::BitReader reader(slice.rbsp);
        // CAVLC data need not start on a byte boundary, so the reader is placed at the exact bit
        // where the header ended.
        reader.set_position(slice.header.slice_data_bit_offset);
        return cavlc_decode_slice_data(d, reader);
    }
    return cabac_decode_slice_data(d, slice.rbsp);
}

}  // namespace ostrel::video::h264
