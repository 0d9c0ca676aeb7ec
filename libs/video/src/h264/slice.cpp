// Slice header and picture order count.
#include "ostrel/video/h264/slice.hpp"

#include <fmt/format.h>

namespace ostrel::video::h264 {

using media::BitReader;

// Expands to several statements and declares both var and var_r in the surrounding scope. It
// therefore needs a braced block, and a name can be used only once per scope. On failure it
// returns from the enclosing function, which must return an H264Result.
#define H264_TRY(var, expr)                                                    \
    auto var##_r = (expr);                                                     \
    if (!var##_r) return tl::unexpected(H264Error::bitstream(var##_r.error())); \
    auto var = *var##_r

namespace {

H264Error invalid(const char* text) { return H264Error::invalid(text); }

// Reads pairs of operation and operand until operation 3, which has no operand and is not stored.
// On an error, entries read so far stay in `out`.
H264Result<void> read_modifications(BitReader& r, bool& flag, std::vector<RefPicListModification>& out) {
    H264_TRY(f, r.read_bit());
    flag = f;
    if (!f) return {};
    for (;;) {
        H264_TRY(idc, r.read_ue());
        if (idc >= 6) return tl::unexpected(invalid("modification_of_pic_nums_idc out of range"));
        if (idc == 3) return {};
        H264_TRY(v, r.read_ue());
        // Checked only when a further entry is about to be stored, so exactly kMaxModifications
        // entries followed by the end code are accepted. The limit also bounds the memory a long
        // stream can claim.
        if (out.size() == kMaxModifications)
            return tl::unexpected(invalid("too many ref_pic_list_modification entries"));
        out.push_back({idc, v});
    }
}

// The loops run over the active reference counts in h, so these must be final before the call.
// Entry i of a list belongs to reference index i, including references that send no weights.
H264Result<PredWeightTable> read_pred_weight_table(BitReader& r, const SliceHeader& h, std::uint32_t chroma_array_type) {
    PredWeightTable t;
    H264_TRY(ld, r.read_ue());
    // Keeps the shifts below within 1 << 7 = 128.
    if (ld >= 8) return tl::unexpected(invalid("luma_log2_weight_denom out of range"));
    t.luma_log2_weight_denom = ld;
    if (chroma_array_type != 0) {
        H264_TRY(cd, r.read_ue());
        if (cd >= 8) return tl::unexpected(invalid("chroma_log2_weight_denom out of range"));
        t.chroma_log2_weight_denom = cd;
    }
    const int lists = h.slice_kind == kSliceB ? 2 : 1;
    for (int l = 0; l < lists; ++l) {
        const std::uint32_t n = l == 0 ? h.num_ref_idx_l0_active : h.num_ref_idx_l1_active;
        for (std::uint32_t i = 0; i < n; ++i) {
            PredWeight w;
            // The default is a factor of exactly one: a denominator exponent of 5 gives weight 32
            // and offset 0. For exponent 7 the default is 128, which a transmitted weight cannot
            // reach as its range ends at 127.
            w.luma_weight = 1 << t.luma_log2_weight_denom;
            w.chroma_weight = {1 << t.chroma_log2_weight_denom, 1 << t.chroma_log2_weight_denom};
            H264_TRY(lf, r.read_bit());
            w.luma_weight_flag = lf;
            if (lf) {
                H264_TRY(lw, r.read_se());
                H264_TRY(lo, r.read_se());
                if (lw < -128 || lw > 127 || lo < -128 || lo > 127)
                    return tl::unexpected(invalid("luma weight out of range"));
                w.luma_weight = lw;
                w.luma_offset = lo;
            }
            if (chroma_array_type != 0) {
                H264_TRY(cf, r.read_bit());
                w.chroma_weight_flag = cf;
                if (cf) {
                    // Cb comes first, then Cr, each as weight followed by offset. A single flag
                    // covers both components.
                    for (int c = 0; c < 2; ++c) {
                        H264_TRY(cw, r.read_se());
                        H264_TRY(co, r.read_se());
                        if (cw < -128 || cw > 127 || co < -128 || co > 127)
                            return tl::unexpected(invalid("chroma weight out of range"));
                        w.chroma_weight[c] = cw;
                        w.chroma_offset[c] = co;
                    }
                }
            }
            t.weights[l].push_back(w);
        }
    }
    return t;
}

// An IDR picture carries just two flags. Other reference pictures either send no commands or a
// list that ends with operation 0, which is not stored.
H264Result<void> read_marking(BitReader& r, SliceHeader& h) {
    if (h.idr()) {
        H264_TRY(no, r.read_bit());
        H264_TRY(lt, r.read_bit());
        h.no_output_of_prior_pics_flag = no;
        h.long_term_reference_flag = lt;
        return {};
    }
    H264_TRY(ad, r.read_bit());
    h.adaptive_ref_pic_marking_mode_flag = ad;
    if (!ad) return {};
    for (;;) {
        H264_TRY(op, r.read_ue());
        if (op >= 7) return tl::unexpected(invalid("memory_management_control_operation out of range"));
        if (op == 0) return {};
        Mmco m;
        m.memory_management_control_operation = op;
        // The order of these tests is the order of the operands in the stream: operation 3 has
        // two, the picture number difference first and then the long-term index. Operation 5 has
        // none and is stored by its number alone.
        if (op == 1 || op == 3) {
            H264_TRY(d, r.read_ue());
            m.difference_of_pic_nums_minus1 = d;
        }
        if (op == 2) {
            H264_TRY(n, r.read_ue());
            m.long_term_pic_num = n;
        }
        if (op == 3 || op == 6) {
            H264_TRY(i, r.read_ue());
            m.long_term_frame_idx = i;
        }
        if (op == 4) {
            H264_TRY(p, r.read_ue());
            m.max_long_term_frame_idx_plus1 = p;
        }
        if (h.mmcos.size() == kMaxMmcos) return tl::unexpected(invalid("too many MMCOs"));
        h.mmcos.push_back(m);
    }
}

}  // namespace

bool SliceHeader::has_mmco5() const {
    for (const auto& m : mmcos)
        if (m.memory_management_control_operation == 5) return true;
    return false;
}

// Reads the header strictly in stream order, where the presence and length of many fields depend
// on the parameter sets and on earlier fields. Moving a read would shift all later ones. Any
// failed read or range test ends parsing with an error.
H264Result<SliceHeader> parse_slice_header(std::span<const std::uint8_t> rbsp, std::uint8_t nal_ref_idc,
                                           std::uint8_t nal_unit_type, const SpsTable& sps_table,
                                           const PpsTable& pps_table, ParameterSetSlot& slot) {
    BitReader r(rbsp);
    SliceHeader h;
    h.nal_ref_idc = nal_ref_idc;
    h.nal_unit_type = nal_unit_type;
    H264_TRY(first_mb, r.read_ue());
    h.first_mb_in_slice = first_mb;
    H264_TRY(st, r.read_ue());
    if (st >= 10) return tl::unexpected(invalid("slice_type out of range"));
    h.slice_type = st;
    // Types 5 to 9 denote the same kinds as 0 to 4, so type 7 becomes kind 2. The original value
    // is kept in slice_type.
    h.slice_kind = std::uint8_t(st % 5);
    H264_TRY(pps_id, r.read_ue());
    // Must precede the table lookup, as the id is used directly as an index.
    if (pps_id >= 256) return tl::unexpected(invalid("pic_parameter_set_id out of range"));
    h.pic_parameter_set_id = pps_id;
    const SharedPps& pps = pps_table[pps_id];
    if (!pps) return tl::unexpected(H264Error::missing(fmt::format("PPS {}", pps_id)));
    const SharedSps& sps = sps_table[pps->seq_parameter_set_id];
    if (!sps) return tl::unexpected(H264Error::missing(fmt::format("SPS {}", pps->seq_parameter_set_id)));
    // The slot is filled as soon as both sets are found, so it holds them even if a later field
    // fails to parse.
    slot.pps = pps;
    slot.sps = sps;
    if (sps->separate_colour_plane_flag) {
        H264_TRY(cp, r.read_bits(2));
        h.colour_plane_id = cp;
    }
    // The field's length comes from the SPS, which is why the parameter sets have to be resolved
    // before this point.
    H264_TRY(fn, r.read_bits(sps->log2_max_frame_num));
    h.frame_num = fn;
    if (!sps->frame_mbs_only_flag) {
        H264_TRY(fp, r.read_bit());
        h.field_pic_flag = fp;
        if (fp) {
            H264_TRY(bf, r.read_bit());
            h.bottom_field_flag = bf;
        }
    }
    if (nal_unit_type == 5) {
        H264_TRY(idr_id, r.read_ue());
        h.idr_pic_id = idr_id;
    }
    // The separate delta for the bottom field is sent only when one picture holds both fields. A
    // field picture has just its own order count.
    const bool bottom_present = pps->bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag;
    if (sps->pic_order_cnt_type == 0) {
        H264_TRY(lsb, r.read_bits(sps->log2_max_pic_order_cnt_lsb));
        h.pic_order_cnt_lsb = lsb;
        if (bottom_present) {
            H264_TRY(d, r.read_se());
            h.delta_pic_order_cnt_bottom = d;
        }
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        H264_TRY(d0, r.read_se());
        h.delta_pic_order_cnt[0] = d0;
        if (bottom_present) {
            H264_TRY(d1, r.read_se());
            h.delta_pic_order_cnt[1] = d1;
        }
    }
    if (pps->redundant_pic_cnt_present_flag) {
        H264_TRY(rpc, r.read_ue());
        h.redundant_pic_cnt = rpc;
    }
    const std::uint8_t kind = h.slice_kind;
    if (kind == kSliceB) {
        H264_TRY(dsp, r.read_bit());
        h.direct_spatial_mv_pred_flag = dsp;
    }
    // The PPS defaults apply unless the slice overrides them. The counts are 64 bits wide because
    // the stream holds the value minus one: 4294967295 + 1 would wrap to 0 in 32 bits and pass the
    // limit test.
    std::uint64_t l0 = pps->num_ref_idx_l0_default_active;
    std::uint64_t l1 = pps->num_ref_idx_l1_default_active;
    const bool inter = kind == kSliceP || kind == kSliceSP || kind == kSliceB;
    if (inter) {
        H264_TRY(ov, r.read_bit());
        h.num_ref_idx_active_override_flag = ov;
        if (ov) {
            H264_TRY(a, r.read_ue());
            l0 = std::uint64_t(a) + 1;
            if (kind == kSliceB) {
                H264_TRY(b, r.read_ue());
                l1 = std::uint64_t(b) + 1;
            }
        }
        // A field picture may address twice as many references, since each frame offers two
        // fields.
        const std::uint64_t limit = h.field_pic_flag ? 32 : 16;
        if (l0 > limit || l1 > limit) return tl::unexpected(invalid("num_ref_idx_active out of range"));
    }
    // Slices that do not use a list get a count of 0, whatever the PPS default says.
    h.num_ref_idx_l0_active = (kind == kSliceI || kind == kSliceSI) ? 0 : std::uint32_t(l0);
    h.num_ref_idx_l1_active = kind == kSliceB ? std::uint32_t(l1) : 0;
    if (nal_unit_type == 20 || nal_unit_type == 21) return tl::unexpected(invalid("MVC slices are not supported"));
    if (kind != kSliceI && kind != kSliceSI) {
        auto m = read_modifications(r, h.ref_pic_list_modification_flag[0], h.ref_pic_list_modification_l0);
        if (!m) return tl::unexpected(m.error());
        if (kind == kSliceB) {
            auto m1 = read_modifications(r, h.ref_pic_list_modification_flag[1], h.ref_pic_list_modification_l1);
            if (!m1) return tl::unexpected(m1.error());
        }
    }
    // For B slices only mode 1 sends a table. Mode 2 derives its weights implicitly and has
    // nothing to read here.
    if ((pps->weighted_pred_flag && (kind == kSliceP || kind == kSliceSP)) ||
        (pps->weighted_bipred_idc == 1 && kind == kSliceB)) {
        auto t = read_pred_weight_table(r, h, sps->chroma_array_type());
        if (!t) return tl::unexpected(t.error());
        h.pred_weight_table = std::move(*t);
    }
    if (nal_ref_idc != 0) {
        auto m = read_marking(r, h);
        if (!m) return tl::unexpected(m.error());
    }
    if (pps->entropy_coding_mode_flag && kind != kSliceI && kind != kSliceSI) {
        H264_TRY(ci, r.read_ue());
        if (ci >= 3) return tl::unexpected(invalid("cabac_init_idc out of range"));
        h.cabac_init_idc = ci;
    }
    H264_TRY(qd, r.read_se());
    h.slice_qp_delta = qd;
    // Summed in 64 bits so that an extreme delta cannot overflow before the range test. An initial
    // QP of 26 with a delta of -30 gives -4 and is refused.
    const std::int64_t qp = std::int64_t(pps->pic_init_qp) + qd;
    if (qp < 0 || qp > 51) {
        // 32-bit signed arithmetic, as the value is shown.
        const std::int32_t shown = std::int32_t(std::uint32_t(pps->pic_init_qp) + std::uint32_t(qd));
        return tl::unexpected(H264Error::invalid(fmt::format("slice QP {} out of range", shown)));
    }
    if (kind == kSliceSP) {
        H264_TRY(sw, r.read_bit());
        h.sp_for_switch_flag = sw;
    }
    if (kind == kSliceSP || kind == kSliceSI) {
        H264_TRY(qs, r.read_se());
        h.slice_qs_delta = qs;
    }
    if (pps->deblocking_filter_control_present_flag) {
        H264_TRY(dis, r.read_ue());
        if (dis >= 3) return tl::unexpected(invalid("disable_deblocking_filter_idc out of range"));
        h.disable_deblocking_filter_idc = dis;
        // With value 1 the filter is off and no offsets follow in the stream, so reading them
        // would consume bits of the next field.
        if (dis != 1) {
            H264_TRY(a, r.read_se());
            H264_TRY(b, r.read_se());
            if (a < -6 || a > 6 || b < -6 || b > 6) return tl::unexpected(invalid("deblocking offsets out of range"));
            h.slice_alpha_c0_offset_div2 = a;
            h.slice_beta_offset_div2 = b;
        }
    }
    if (pps->num_slice_groups >= 2 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
        const std::uint64_t units = std::uint64_t(sps->pic_width_in_mbs) * sps->pic_height_in_map_units;
        std::uint32_t bits = 0;
        while (bits < 64 && (units >> bits) != 0) ++bits;
        H264_TRY(c, r.read_bits(bits));
        h.slice_group_change_cycle = c;
    }
    // The position right after the last header field, counted in bits from the start of rbsp,
    // where the slice data begins.
    h.slice_data_bit_offset = r.position();
    h.pps = pps;
    h.sps = sps;
    return h;
}

// Derives the order counts from the header and the values remembered from earlier pictures. The
// state is only read, so updating it for the next picture is left to the caller.
PocValues compute_pic_order_cnt(const PocState& state, const SliceHeader& h, const Sps& sps) {
    PocValues v;
    const bool idr = h.idr();
    const std::uint32_t max_frame_num = 1u << sps.log2_max_frame_num;
    // Adds through unsigned values so that extreme stream values wrap around instead of causing
    // undefined signed overflow.
    auto add = [](std::int32_t a, std::int64_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); };
    if (sps.pic_order_cnt_type == 0) {
        const std::int32_t max_lsb = std::int32_t(1u << sps.log2_max_pic_order_cnt_lsb);
        const std::int32_t prev_msb = idr ? 0 : state.prev_pic_order_cnt_msb;
        const std::int32_t prev_lsb = idr ? 0 : state.prev_pic_order_cnt_lsb;
        const std::int32_t lsb = std::int32_t(h.pic_order_cnt_lsb);
        std::int32_t msb;
        // The stream sends only the low part of the count, so a jump of half the range or more
        // means a wrap. With max_lsb 16, going from 14 to 2 raises msb by 16, and going from 2 to
        // 14 lowers it by 16. A distance of exactly 8 counts as a wrap only when the value falls.
        if (lsb < prev_lsb && std::int64_t(prev_lsb) - lsb >= max_lsb / 2) msb = add(prev_msb, max_lsb);
        else if (lsb > prev_lsb && std::int64_t(lsb) - prev_lsb > max_lsb / 2) msb = add(prev_msb, -std::int64_t(max_lsb));
        else msb = prev_msb;
        v.pic_order_cnt_msb = msb;
        v.top_field_order_cnt = add(msb, lsb);
        v.bottom_field_order_cnt = add(v.top_field_order_cnt, h.delta_pic_order_cnt_bottom);
        v.frame_num_offset = 0;
        return v;
    }
    std::int32_t frame_num_offset;
    if (idr) frame_num_offset = 0;
    else if (h.frame_num < state.prev_frame_num) frame_num_offset = add(state.prev_frame_num_offset, max_frame_num);
    else frame_num_offset = state.prev_frame_num_offset;
    v.frame_num_offset = frame_num_offset;
    if (sps.pic_order_cnt_type == 1) {
        const auto& cycle = sps.offset_for_ref_frame;
        // An empty cycle forces 0, which also skips the block below and its division by the cycle
        // length.
        std::int32_t abs_frame_num = cycle.empty() ? 0 : add(frame_num_offset, h.frame_num);
        if (h.nal_ref_idc == 0 && abs_frame_num > 0) abs_frame_num -= 1;
        std::int32_t expected = 0;
        if (abs_frame_num > 0) {
            const std::int32_t n = std::int32_t(cycle.size());
            std::int32_t delta_cycle = 0;
            for (auto o : cycle) delta_cycle = add(delta_cycle, o);
            // The -1 makes the count start at zero within a cycle. For offsets {2, 4} and frame
            // number 3, one full cycle gives 6 and the first offset of the next adds 2, so 8 is
            // expected.
            const std::int32_t cycle_cnt = (abs_frame_num - 1) / n;
            const std::int32_t in_cycle = (abs_frame_num - 1) % n;
            expected = std::int32_t(std::uint32_t(cycle_cnt) * std::uint32_t(delta_cycle));
            for (std::int32_t i = 0; i <= in_cycle; ++i) expected = add(expected, cycle[std::size_t(i)]);
        }
        if (h.nal_ref_idc == 0) expected = add(expected, sps.offset_for_non_ref_pic);
        v.top_field_order_cnt = add(expected, h.delta_pic_order_cnt[0]);
        v.bottom_field_order_cnt =
            add(add(v.top_field_order_cnt, sps.offset_for_top_to_bottom_field), h.delta_pic_order_cnt[1]);
        v.pic_order_cnt_msb = 0;
        return v;
    }
    // Type 2.
    if (idr) {
        // An IDR picture restarts the count, so every field goes back to its initial value.
        v = PocValues{};
        return v;
    }
    // Output order equals decoding order in this type. A sum of 3 gives 6 for a reference picture
    // and 5 for a non-reference one, which places the latter just before a reference picture with
    // the same number.
    std::int32_t t = std::int32_t(2u * std::uint32_t(add(frame_num_offset, h.frame_num)));
    if (h.nal_ref_idc == 0) t = add(t, -1);
    v.top_field_order_cnt = t;
    v.bottom_field_order_cnt = t;
    v.pic_order_cnt_msb = 0;
    return v;
}

}  // namespace ostrel::video::h264
