// Sequence and picture parameter sets, scaling lists and the VUI.
#include "ostrel/video/h264/params.hpp"

#include <fmt/format.h>

#include "tables.hpp"

namespace ostrel::video::h264 {

using media::BitReader;

namespace {

// Reads one value or leaves the enclosing function with the reader's error wrapped as an
// H264Error. It expands to several statements that declare `var` and `var_r` in the current scope,
// so it needs a braced block of its own under an `if` or loop, and a name can be used once per
// scope. It does not suit calls that already return an H264Error; those are checked by hand.
#define H264_TRY(var, expr)                                                    \
    auto var##_r = (expr);                                                     \
    if (!var##_r) return tl::unexpected(H264Error::bitstream(var##_r.error())); \
    auto var = *var##_r

H264Error invalid(const char* text) { return H264Error::invalid(text); }

// Rebuilds a count coded as value minus `minus`; nullopt on 32-bit overflow.
std::optional<std::uint32_t> plus(std::uint32_t v, std::uint32_t k) {
    // Compares before adding, since the unsigned sum would wrap silently. With k = 1, v =
    // 0xFFFFFFFF exceeds 0xFFFFFFFE and is refused, while 0xFFFFFFFE still gives 0xFFFFFFFF.
    if (v > 0xFFFFFFFFu - k) return std::nullopt;
    return v + k;
}

// For these values of profile_idc the SPS carries chroma format, bit depths and scaling lists
// right after its id. A value missing here would make parse_sps read those bits as
// log2_max_frame_num and misplace each field that follows.
bool is_high_profile(std::uint8_t p) {
    switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Takes the flat list index 0..11 used by parse_scaling_lists. The 4x4 lists come as three intra
// then three inter, but the 8x8 lists alternate, so from 6 on an even index is intra and an odd
// one inter. The caller must copy 16 entries below index 6 and 64 from there on.
const std::uint8_t* default_list(std::size_t i) {
    if (i < 3) return tables::kDefault4x4Intra.data();
    if (i < 6) return tables::kDefault4x4Inter.data();
    return (i % 2 == 0) ? tables::kDefault8x8Intra.data() : tables::kDefault8x8Inter.data();
}

// Maps the flat index onto the two arrays: 5 is list4x4[5], 6 is list8x8[0] and 11 is list8x8[5].
std::uint8_t* list_data(ScalingMatrix& m, std::size_t i) {
    return i < 6 ? m.list4x4[i].data() : m.list8x8[i - 6].data();
}
const std::uint8_t* list_data(const ScalingMatrix& m, std::size_t i) {
    return i < 6 ? m.list4x4[i].data() : m.list8x8[i - 6].data();
}

}  // namespace

// A weight of 16 in each position is the neutral matrix, used when a stream sends no scaling
// lists.
ScalingMatrix ScalingMatrix::flat() {
    ScalingMatrix m;
    for (auto& l : m.list4x4) l.fill(16);
    for (auto& l : m.list8x8) l.fill(16);
    return m;
}

// The lists come back in coded scan order, not raster order; scaling_lists_to_raster converts them
// for use. `count` is how many present flags the stream holds: the callers pass 6, 8 or 12. A null
// `fallback` selects the default tables, otherwise lists 0, 3, 6 and 7 fall back to the given
// matrix, which must also be in scan order. `present_out` may be null and is written only on
// success.
H264Result<ScalingMatrix> parse_scaling_lists(BitReader& r, std::uint32_t count, const ScalingMatrix* fallback,
                                              std::array<bool, 12>* present_out) {
    ScalingMatrix m = ScalingMatrix::flat();
    std::array<bool, 12> present{};
    if (count > 12) count = 12;
    for (std::uint32_t i = 0; i < 12; ++i) {
        const std::size_t size = i < 6 ? 16 : 64;
        std::uint8_t* dst = list_data(m, i);
        bool coded = false;
        if (i < count) {
            H264_TRY(flag, r.read_bit());
            present[i] = flag;
            coded = flag;
        }
        if (coded) {
            // scaling_list() of clause 7.3.2.1.1.1.
            std::int32_t last = 8, next = 8;
            bool use_default = false;
            for (std::size_t j = 0; j < size; ++j) {
                if (next != 0) {
                    H264_TRY(delta, r.read_se());
                    if (delta < -128 || delta > 127) return tl::unexpected(invalid("delta_scale out of range"));
                    // The weight is the running sum modulo 256. `last` is at least 1 and delta at
                    // least -128, so adding 256 keeps the left side of % positive. For example
                    // last 200 and delta 100 give 556 % 256 = 44, and last 8 with delta -8 gives
                    // 0.
                    next = (last + delta + 256) % 256;
                    // Zero has two meanings. At the first position it selects the default list,
                    // and no further deltas are coded; at a later one it ends the coded part, and
                    // the rest of the list repeats the last weight.
                    if (j == 0 && next == 0) {
                        use_default = true;
                        break;
                    }
                }
                // Once `next` is 0 it stays 0, so the loop reads no more bits and only copies
                // `last` forward. A stored weight is therefore never 0.
                dst[j] = std::uint8_t(next == 0 ? last : next);
                last = dst[j];
            }
            if (use_default) std::copy(default_list(i), default_list(i) + size, dst);
            continue;
        }
        // With a count of 6, lists 6 and 7 are not in the stream either, but they still go through
        // the fall-back below, so the 8x8 lists are defined even when the PPS switches the 8x8
        // transform off.
        if (i >= count && i >= 8) continue;  // filled below from lists 6 and 7
        // Fall-back rules of Table 7-2.
        if (i == 0 || i == 3 || i == 6 || i == 7) {
            const std::uint8_t* src = fallback ? list_data(*fallback, i) : default_list(i);
            std::copy(src, src + size, dst);
        } else if (i < 6) {
            // The loop runs upwards, so the list before this one is already final. If list 0 is
            // coded and 1 and 2 are not, both end up equal to list 0.
            std::copy(list_data(m, i - 1), list_data(m, i - 1) + 16, dst);
        } else {
            // The 8x8 lists alternate intra and inter, so the previous list of the same kind is
            // two back: 8 copies 6, 9 copies 7, 10 copies 8.
            std::copy(list_data(m, i - 2), list_data(m, i - 2) + 64, dst);
        }
    }
    // Without 4:4:4 chroma the stream has no 8x8 lists for Cb and Cr. They take the luma list of
    // the same kind: even entries the intra list, odd ones the inter list.
    if (count < 9) {
        m.list8x8[2] = m.list8x8[0];
        m.list8x8[4] = m.list8x8[0];
        m.list8x8[3] = m.list8x8[1];
        m.list8x8[5] = m.list8x8[1];
    }
    if (present_out) *present_out = present;
    return m;
}

// Entry k of a coded list belongs at raster position kZigzag[k]. The conversion must run exactly
// once: a matrix already in raster order would be scrambled, and one kept as a fall-back for a PPS
// has to stay in scan order.
ScalingMatrix scaling_lists_to_raster(const ScalingMatrix& scan) {
    ScalingMatrix out = ScalingMatrix::flat();
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t k = 0; k < 16; ++k) out.list4x4[i][tables::kZigzag4x4[k]] = scan.list4x4[i][k];
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t k = 0; k < 64; ++k) out.list8x8[i][tables::kZigzag8x8[k]] = scan.list8x8[i][k];
    return out;
}

H264Result<HrdParameters> parse_hrd_parameters(BitReader& r) {
    HrdParameters h;
    H264_TRY(cnt_minus1, r.read_ue());
    auto cnt = plus(cnt_minus1, 1);
    // The bound of 32 also limits the loop below, and with it the size of the three vectors,
    // whatever count the stream claims.
    if (!cnt || *cnt > 32) return tl::unexpected(invalid("cpb_cnt_minus1 out of range"));
    h.cpb_cnt = *cnt;
    H264_TRY(brs, r.read_bits(4));
    H264_TRY(css, r.read_bits(4));
    h.bit_rate_scale = std::uint8_t(brs);
    h.cpb_size_scale = std::uint8_t(css);
    for (std::uint32_t i = 0; i < h.cpb_cnt; ++i) {
        H264_TRY(br, r.read_ue());
        H264_TRY(cs, r.read_ue());
        H264_TRY(cbr, r.read_bit());
        h.bit_rate_value_minus1.push_back(br);
        h.cpb_size_value_minus1.push_back(cs);
        h.cbr_flag.push_back(cbr);
    }
    H264_TRY(a, r.read_bits(5));
    H264_TRY(b, r.read_bits(5));
    H264_TRY(c, r.read_bits(5));
    H264_TRY(d, r.read_bits(5));
    // The first three lengths are coded minus one, so five bits give 1..32. time_offset_length is
    // coded as it is and may be 0.
    h.initial_cpb_removal_delay_length = std::uint8_t(a + 1);
    h.cpb_removal_delay_length = std::uint8_t(b + 1);
    h.dpb_output_delay_length = std::uint8_t(c + 1);
    h.time_offset_length = std::uint8_t(d);
    return h;
}

H264Result<BitstreamRestriction> parse_bitstream_restriction(BitReader& r) {
    BitstreamRestriction b;
    H264_TRY(f, r.read_bit());
    b.motion_vectors_over_pic_boundaries_flag = f;
    // The order of this array is the order of the fields in the bitstream; moving an entry would
    // assign values to the wrong fields. The first failed read gives up the whole structure, so a
    // caller never sees a partly filled one.
    std::uint32_t* fields[] = {&b.max_bytes_per_pic_denom,       &b.max_bits_per_mb_denom,
                               &b.log2_max_mv_length_horizontal, &b.log2_max_mv_length_vertical,
                               &b.max_num_reorder_frames,        &b.max_dec_frame_buffering};
    for (auto* p : fields) {
        H264_TRY(v, r.read_ue());
        *p = v;
    }
    return b;
}

H264Result<Vui> parse_vui(BitReader& r) {
    Vui v;
    H264_TRY(ar, r.read_bit());
    v.aspect_ratio_info_present_flag = ar;
    if (ar) {
        H264_TRY(idc, r.read_bits(8));
        v.aspect_ratio_idc = std::uint8_t(idc);
        // 255 announces an explicit sample aspect ratio of two 16-bit numbers.
        if (idc == 255) {
            H264_TRY(w, r.read_bits(16));
            H264_TRY(h, r.read_bits(16));
            v.sar_width = std::uint16_t(w);
            v.sar_height = std::uint16_t(h);
        } else if (idc >= 1 && idc <= 16) {
            // Codes 1 to 16 index the table from 0, so code 1 is entry 0. Code 0 and codes 17 to
            // 254 leave sar_width and sar_height at their initial values.
            v.sar_width = tables::kSampleAspectRatios[idc - 1][0];
            v.sar_height = tables::kSampleAspectRatios[idc - 1][1];
        }
    }
    H264_TRY(ov, r.read_bit());
    if (ov) {
        H264_TRY(oa, r.read_bit());
        v.overscan_appropriate_flag = oa;
    }
    H264_TRY(vs, r.read_bit());
    v.video_signal_type_present_flag = vs;
    if (vs) {
        H264_TRY(fmt_, r.read_bits(3));
        H264_TRY(full, r.read_bit());
        H264_TRY(cd, r.read_bit());
        v.video_format = std::uint8_t(fmt_);
        v.video_full_range_flag = full;
        v.colour_description_present_flag = cd;
        if (cd) {
            H264_TRY(cp, r.read_bits(8));
            H264_TRY(tc, r.read_bits(8));
            H264_TRY(mc, r.read_bits(8));
            v.colour_primaries = std::uint8_t(cp);
            v.transfer_characteristics = std::uint8_t(tc);
            v.matrix_coefficients = std::uint8_t(mc);
        }
    }
    H264_TRY(cl, r.read_bit());
    if (cl) {
        H264_TRY(t, r.read_ue());
        H264_TRY(b, r.read_ue());
        v.chroma_sample_loc_type = std::array<std::uint32_t, 2>{t, b};
    }
    H264_TRY(ti, r.read_bit());
    if (ti) {
        H264_TRY(n, r.read_bits(32));
        H264_TRY(s, r.read_bits(32));
        H264_TRY(f, r.read_bit());
        v.timing = VuiTiming{n, s, f};
    }
    H264_TRY(nal, r.read_bit());
    if (nal) {
        // parse_hrd_parameters already returns an H264Error, so it is passed on unchanged instead
        // of through H264_TRY, which expects a reader error.
        auto h = parse_hrd_parameters(r);
        if (!h) return tl::unexpected(h.error());
        v.nal_hrd = std::move(*h);
    }
    H264_TRY(vcl, r.read_bit());
    if (vcl) {
        auto h = parse_hrd_parameters(r);
        if (!h) return tl::unexpected(h.error());
        v.vcl_hrd = std::move(*h);
    }
    // This flag is in the stream only if at least one of the two HRD structures was. Reading it
    // regardless would shift pic_struct_present_flag and what follows by one bit.
    if (nal || vcl) {
        H264_TRY(ld, r.read_bit());
        v.low_delay_hrd_flag = ld;
    }
    H264_TRY(ps, r.read_bit());
    v.pic_struct_present_flag = ps;
    if (r.bits_left() == 0) return v;
    // A restriction that is cut short is dropped; the VUI stands without it.
    auto flag = r.read_bit();
    if (!flag) return v;
    // The flag stays set even when the structure after it is cut short and dropped. Code that
    // needs the values must test the optional, as max_dpb_frames does.
    v.bitstream_restriction_flag = *flag;
    if (*flag) {
        auto b = parse_bitstream_restriction(r);
        if (b) v.bitstream_restriction = *b;
    }
    return v;
}

// Expects the payload after the NAL header, so byte 0 is profile_idc. Range checks come before the
// values are stored or used as loop bounds. The coded scaling lists are kept beside the raster
// ones because a PPS may fall back to them.
H264Result<Sps> parse_sps(std::span<const std::uint8_t> rbsp) {
    if (rbsp.size() < 3) return tl::unexpected(H264Error::bitstream(BitstreamError::UnexpectedEnd));
    Sps s;
    s.profile_idc = rbsp[0];
    s.constraint_flags = rbsp[1];
    s.level_idc = rbsp[2];
    BitReader r(rbsp);
    // The three bytes above were taken directly from the span, so the reader starts behind them,
    // at bit 24.
    r.set_position(24);
    H264_TRY(id, r.read_ue());
    if (id >= 32) return tl::unexpected(H264Error::invalid(fmt::format("seq_parameter_set_id {} out of range", id)));
    s.seq_parameter_set_id = id;
    if (is_high_profile(s.profile_idc)) {
        H264_TRY(cf, r.read_ue());
        if (cf > 3) return tl::unexpected(invalid("chroma_format_idc out of range"));
        s.chroma_format_idc = cf;
        if (cf == 3) {
            H264_TRY(sep, r.read_bit());
            s.separate_colour_plane_flag = sep;
        }
        H264_TRY(bl, r.read_ue());
        H264_TRY(bc, r.read_ue());
        // The depths are coded minus 8, so 0..6 stands for 8..14 bits. Depths above 8 parse here
        // and are turned down by check_sps_supported.
        if (bl > 6 || bc > 6) return tl::unexpected(invalid("bit depth out of range"));
        s.bit_depth_luma = bl + 8;
        s.bit_depth_chroma = bc + 8;
        H264_TRY(bypass, r.read_bit());
        s.qpprime_y_zero_transform_bypass_flag = bypass;
        H264_TRY(sm, r.read_bit());
        s.seq_scaling_matrix_present_flag = sm;
        if (sm) {
            // Only 4:4:4 streams send the chroma 8x8 lists, hence 12 flags instead of 8. The null
            // fall-back makes missing lists come from the default tables, as there is no higher
            // level to inherit from.
            auto m = parse_scaling_lists(r, s.chroma_format_idc == 3 ? 12 : 8, nullptr, &s.seq_scaling_list_present_flag);
            if (!m) return tl::unexpected(m.error());
            s.coded_scaling_lists = *m;
        }
    }
    H264_TRY(mfn, r.read_ue());
    if (mfn > 12) return tl::unexpected(invalid("log2_max_frame_num out of range"));
    s.log2_max_frame_num = mfn + 4;
    H264_TRY(poc_type, r.read_ue());
    if (poc_type >= 3) return tl::unexpected(invalid("pic_order_cnt_type out of range"));
    s.pic_order_cnt_type = poc_type;
    if (poc_type == 0) {
        H264_TRY(lsb, r.read_ue());
        if (lsb > 12) return tl::unexpected(invalid("log2_max_pic_order_cnt_lsb out of range"));
        s.log2_max_pic_order_cnt_lsb = lsb + 4;
    } else if (poc_type == 1) {
        H264_TRY(az, r.read_bit());
        H264_TRY(nonref, r.read_se());
        H264_TRY(ttb, r.read_se());
        H264_TRY(n, r.read_ue());
        // Bounds the loop below, which reads and stores one offset per reference frame of the
        // cycle.
        if (n > 255) return tl::unexpected(invalid("num_ref_frames_in_pic_order_cnt_cycle out of range"));
        s.delta_pic_order_always_zero_flag = az;
        s.offset_for_non_ref_pic = nonref;
        s.offset_for_top_to_bottom_field = ttb;
        for (std::uint32_t i = 0; i < n; ++i) {
            H264_TRY(off, r.read_se());
            s.offset_for_ref_frame.push_back(off);
        }
    }
    H264_TRY(refs, r.read_ue());
    if (refs > 16) return tl::unexpected(invalid("max_num_ref_frames out of range"));
    s.max_num_ref_frames = refs;
    H264_TRY(gaps, r.read_bit());
    s.gaps_in_frame_num_value_allowed_flag = gaps;
    H264_TRY(wm1, r.read_ue());
    H264_TRY(hm1, r.read_ue());
    auto w = plus(wm1, 1);
    auto h = plus(hm1, 1);
    // 1024 macroblocks are 16384 samples in each direction. The limit also keeps later 32-bit
    // products small: 1024 * 1024 * 2 is far below overflow in max_dpb_frames.
    if (!w || !h || *w > 1024 || *h > 1024) return tl::unexpected(invalid("picture too large"));
    s.pic_width_in_mbs = *w;
    s.pic_height_in_map_units = *h;
    H264_TRY(fmo, r.read_bit());
    s.frame_mbs_only_flag = fmo;
    if (!fmo) {
        H264_TRY(mbaff, r.read_bit());
        s.mb_adaptive_frame_field_flag = mbaff;
    }
    H264_TRY(d8, r.read_bit());
    s.direct_8x8_inference_flag = d8;
    H264_TRY(crop, r.read_bit());
    s.frame_cropping_flag = crop;
    if (crop) {
        H264_TRY(l, r.read_ue());
        H264_TRY(rr, r.read_ue());
        H264_TRY(t, r.read_ue());
        H264_TRY(b, r.read_ue());
        s.frame_crop_left_offset = l;
        s.frame_crop_right_offset = rr;
        s.frame_crop_top_offset = t;
        s.frame_crop_bottom_offset = b;
    }
    H264_TRY(vui_flag, r.read_bit());
    if (vui_flag) {
        auto v = parse_vui(r);
        if (!v) return tl::unexpected(v.error());
        s.vui = std::move(*v);
    }
    s.scaling_lists = s.seq_scaling_matrix_present_flag ? scaling_lists_to_raster(s.coded_scaling_lists)
                                                        : ScalingMatrix::flat();
    if (s.frame_cropping_flag) {
        const std::uint32_t cat = s.chroma_array_type();
        const std::uint64_t sub_w = s.chroma_format_idc == 3 ? 1 : 2;
        const std::uint64_t sub_h = s.chroma_format_idc == 1 ? 2 : 1;
        // Without frame_mbs_only_flag a map unit covers two macroblock rows of the frame, so both
        // the vertical crop unit and the height below are doubled.
        const std::uint64_t field = s.frame_mbs_only_flag ? 1 : 2;
        const std::uint64_t unit_x = cat == 0 ? 1 : sub_w;
        const std::uint64_t unit_y = (cat == 0 ? 1 : sub_h) * field;
        // Offsets are full 32-bit values from the stream, so they are widened before the addition.
        // As an example, 68 rows give 1088 lines; a bottom offset of 4 in 4:2:0 frame coding has a
        // unit of 2, cuts 8 lines and leaves 1080.
        const std::uint64_t sx = (std::uint64_t(s.frame_crop_left_offset) + s.frame_crop_right_offset) * unit_x;
        const std::uint64_t sy = (std::uint64_t(s.frame_crop_top_offset) + s.frame_crop_bottom_offset) * unit_y;
        if (sx > 0xFFFFFFFFu || sy > 0xFFFFFFFFu || sx >= 16ull * s.pic_width_in_mbs ||
            sy >= 16ull * s.pic_height_in_map_units * field)
            return tl::unexpected(invalid("frame cropping exceeds picture size"));
    }
    return s;
}

// Divides the level's limit in macroblocks by the frame size, lets a VUI restriction replace the
// result, and finally raises it to the number of reference frames the stream asks for. The result
// is at least 1.
std::uint32_t Sps::max_dpb_frames() const {
    std::uint32_t max_dpb_mbs;
    switch (level_idc) {
    case 9: case 10: max_dpb_mbs = 396; break;
    case 11: {
        // Level 11 with constraint_set3_flag means level 1b outside the high profiles, which has
        // the smaller limit of level 10.
        const bool high = profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 44 ||
                          profile_idc == 244;
        max_dpb_mbs = (constraint_set3_flag() && !high) ? 396 : 900;
        break;
    }
    case 12: case 13: case 20: max_dpb_mbs = 2376; break;
    case 21: max_dpb_mbs = 4752; break;
    case 22: case 30: max_dpb_mbs = 8100; break;
    case 31: max_dpb_mbs = 18000; break;
    case 32: max_dpb_mbs = 20480; break;
    case 40: case 41: max_dpb_mbs = 32768; break;
    case 42: max_dpb_mbs = 34816; break;
    case 50: max_dpb_mbs = 110400; break;
    case 51: case 52: max_dpb_mbs = 184320; break;
    case 60: case 61: case 62: max_dpb_mbs = 696320; break;
    default: max_dpb_mbs = 184320; break;
    }
    const std::uint32_t frame_mbs = pic_width_in_mbs * pic_height_in_map_units * (frame_mbs_only_flag ? 1 : 2);
    std::uint32_t frames;
    // A frame larger than the level allows would divide to 0; it still gets one buffer. In the
    // usual case, 120 x 68 = 8160 macroblocks at level 40 give 32768 / 8160 = 4 frames.
    if (frame_mbs > max_dpb_mbs) {
        frames = 1;
    } else {
        frames = std::min<std::uint32_t>(max_dpb_mbs / (frame_mbs == 0 ? 1 : frame_mbs), 16);
    }
    // The stream's own figure replaces the computed one in either direction, again capped at 16. A
    // value of 0 is possible here and is lifted by the maximum below.
    if (vui && vui->bitstream_restriction) frames = std::min<std::uint32_t>(vui->bitstream_restriction->max_dec_frame_buffering, 16);
    return std::max({frames, max_num_ref_frames, 1u});
}

// The SPS it names must already be in the table, because the number of scaling lists and their
// fall-back depend on it. The scaling lists are resolved now, so the finished PPS reflects the SPS
// that was in the table at this moment.
H264Result<Pps> parse_pps(std::span<const std::uint8_t> rbsp, const SpsTable& sps_table) {
    Pps p;
    BitReader r(rbsp);
    H264_TRY(id, r.read_ue());
    if (id >= 256) return tl::unexpected(invalid("pic_parameter_set_id out of range"));
    p.pic_parameter_set_id = id;
    H264_TRY(sid, r.read_ue());
    if (sid >= 32) return tl::unexpected(invalid("seq_parameter_set_id out of range"));
    p.seq_parameter_set_id = sid;
    const SharedSps& sps = sps_table[sid];
    if (!sps) return tl::unexpected(H264Error::missing(fmt::format("SPS {} for PPS {}", sid, id)));
    H264_TRY(ecm, r.read_bit());
    H264_TRY(bfp, r.read_bit());
    p.entropy_coding_mode_flag = ecm;
    p.bottom_field_pic_order_in_frame_present_flag = bfp;
    H264_TRY(ngm1, r.read_ue());
    auto ng = plus(ngm1, 1);
    if (!ng || *ng > 8) return tl::unexpected(invalid("num_slice_groups out of range"));
    p.num_slice_groups = *ng;
    if (*ng >= 2) {
        H264_TRY(mt, r.read_ue());
        p.slice_group_map_type = mt;
        // The slice group map is not kept. Its fields are read only to bring the reader to the
        // right bit for what follows.
        if (mt == 0) {
            for (std::uint32_t g = 0; g < *ng; ++g) {
                H264_TRY(run, r.read_ue());
                (void)run;
            }
        } else if (mt == 2) {
            // Type 2 codes a rectangle for each group but the last, which takes the macroblocks
            // left over.
            for (std::uint32_t g = 0; g + 1 < *ng; ++g) {
                H264_TRY(tl_, r.read_ue());
                H264_TRY(br, r.read_ue());
                (void)tl_;
                (void)br;
            }
        } else if (mt >= 3 && mt <= 5) {
            H264_TRY(dir, r.read_bit());
            H264_TRY(rate, r.read_ue());
            (void)dir;
            (void)rate;
        } else if (mt == 6) {
            H264_TRY(szm1, r.read_ue());
            auto sz = plus(szm1, 1);
            if (!sz) return tl::unexpected(invalid("pic_size_in_map_units_minus1 out of range"));
            // Bits per group id: 2 groups need 1, 3 or 4 need 2, and 5 to 8 need 3.
            std::uint32_t bits = 0;
            while ((1u << bits) < *ng) ++bits;  // Ceil(Log2(num_slice_groups))
            const std::uint64_t total = std::uint64_t(*sz) * bits;
            // The ids are skipped in one step, so the length is compared with the remaining bits
            // first. The product is 64-bit because the count may be close to 2^32.
            if (r.bits_left() < total) return tl::unexpected(H264Error::bitstream(BitstreamError::UnexpectedEnd));
            r.set_position(r.position() + total);
        }
    }
    H264_TRY(l0m1, r.read_ue());
    H264_TRY(l1m1, r.read_ue());
    auto l0 = plus(l0m1, 1);
    auto l1 = plus(l1m1, 1);
    if (!l0 || !l1 || *l0 > 32 || *l1 > 32) return tl::unexpected(invalid("num_ref_idx_default_active out of range"));
    p.num_ref_idx_l0_default_active = *l0;
    p.num_ref_idx_l1_default_active = *l1;
    H264_TRY(wp, r.read_bit());
    H264_TRY(wb, r.read_bits(2));
    p.weighted_pred_flag = wp;
    p.weighted_bipred_idc = wb;
    H264_TRY(qp, r.read_se());
    H264_TRY(qs, r.read_se());
    // Only the upper end can overflow when 26 is added; a negative value moves towards zero.
    if (qp > 0x7FFFFFFF - 26) return tl::unexpected(invalid("pic_init_qp_minus26 out of range"));
    if (qs > 0x7FFFFFFF - 26) return tl::unexpected(invalid("pic_init_qs_minus26 out of range"));
    p.pic_init_qp = qp + 26;
    p.pic_init_qs = qs + 26;
    H264_TRY(cqo, r.read_se());
    if (cqo < -12 || cqo > 12) return tl::unexpected(invalid("chroma_qp_index_offset out of range"));
    p.chroma_qp_index_offset = cqo;
    H264_TRY(dfc, r.read_bit());
    H264_TRY(cip, r.read_bit());
    H264_TRY(rpc, r.read_bit());
    p.deblocking_filter_control_present_flag = dfc;
    p.constrained_intra_pred_flag = cip;
    p.redundant_pic_cnt_present_flag = rpc;
    // These are the values that hold when the PPS ends here: the lists of the SPS, and the same QP
    // offset for both chroma planes. The optional tail below overwrites them.
    p.scaling_lists = sps->scaling_lists;
    p.second_chroma_qp_index_offset = cqo;
    if (r.more_rbsp_data()) {
        p.has_tail = true;
        H264_TRY(t8, r.read_bit());
        H264_TRY(psm, r.read_bit());
        p.transform_8x8_mode_flag = t8;
        p.pic_scaling_matrix_present_flag = psm;
        if (psm) {
            // Without the 8x8 transform only the six 4x4 lists are coded.
            const std::uint32_t count = !t8 ? 6 : (sps->chroma_format_idc == 3 ? 12 : 8);
            // The SPS lists serve as fall-back only if the SPS really sent a matrix; otherwise the
            // default tables apply, not the flat matrix. The coded lists are passed, not
            // scaling_lists, since the parser works in scan order.
            auto m = parse_scaling_lists(r, count, sps->seq_scaling_matrix_present_flag ? &sps->coded_scaling_lists : nullptr,
                                         &p.pic_scaling_list_present_flag);
            if (!m) return tl::unexpected(m.error());
            p.scaling_lists = scaling_lists_to_raster(*m);
        }
        H264_TRY(scqo, r.read_se());
        if (scqo < -12 || scqo > 12) return tl::unexpected(invalid("second_chroma_qp_index_offset out of range"));
        p.second_chroma_qp_index_offset = scqo;
    }
    return p;
}

// Kept apart from parse_sps, which accepts these streams as valid syntax. The first feature that
// is not implemented decides the message.
H264Result<void> check_sps_supported(const Sps& sps) {
    if (!sps.frame_mbs_only_flag) return tl::unexpected(H264Error::unsupported("interlaced (field / MBAFF) coding"));
    if (sps.separate_colour_plane_flag || sps.chroma_format_idc != 1)
        return tl::unexpected(H264Error::unsupported(
            fmt::format("chroma_format_idc {} (only 4:2:0 is implemented)", sps.chroma_format_idc)));
    if (sps.bit_depth_luma != 8 || sps.bit_depth_chroma != 8)
        return tl::unexpected(H264Error::unsupported(fmt::format("bit depth luma {} chroma {} (only 8-bit is implemented)",
                                                                 sps.bit_depth_luma, sps.bit_depth_chroma)));
    if (sps.qpprime_y_zero_transform_bypass_flag)
        return tl::unexpected(H264Error::unsupported("qpprime_y_zero_transform_bypass (lossless)"));
    return {};
}

}  // namespace ostrel::video::h264
