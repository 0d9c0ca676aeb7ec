// Slice headers from hand-made RBSPs, and the picture order count.
#include <gtest/gtest.h>

#include "h264_test_util.hpp"
#include "ostrel/video/h264/slice.hpp"

namespace h264_slice_test {

using namespace ostrel::video::h264;
using h264test::BitWriter;

namespace {

// Owns the parameter sets for the length of a test; parse passes both tables to the slice parser,
// which looks up the PPS by the id coded in the slice.
struct Tables {
    SpsTable sps{};
    PpsTable pps{};
};

// Builds one SPS in slot 0 and one PPS. The edit runs before the PPS id is used as the index, so
// it may also move the PPS to another slot. The two log2 sizes of 4 must match the 4-bit fields
// that build_slice writes; changing one alone shifts all later bits.
Tables make_tables(const std::function<void(Pps&)>& edit_pps = {}) {
    Sps s;
    s.log2_max_frame_num = 4;
    s.pic_order_cnt_type = 0;
    s.log2_max_pic_order_cnt_lsb = 4;
    Pps p;
    p.deblocking_filter_control_present_flag = true;
    if (edit_pps) edit_pps(p);
    Tables t;
    t.sps[0] = std::make_shared<const Sps>(s);
    t.pps[p.pic_parameter_set_id] = std::make_shared<const Pps>(p);
    return t;
}

// The defaults describe the smallest valid P slice, so a test sets only the field it is about.
struct SliceSpec {
    std::uint64_t slice_type = 0;  // P
    std::uint64_t pps_id = 0;
    bool override_refs = false;
    std::uint64_t l0_minus1 = 0, l1_minus1 = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mods_l0;
    std::vector<std::vector<std::uint64_t>> mmcos;  // op followed by its fields
    std::int64_t qp_delta = 0;
    std::uint64_t disable_deblocking = 0;
    std::int64_t alpha = 0, beta = 0;
    std::function<void(BitWriter&)> weights;  // pred_weight_table body
};

// Writes the header in bitstream order. Fields whose presence depends on the PPS are not checked
// against it: the deblocking fields rely on the flag set in make_tables, and a weights callback
// must fit the PPS given to parse.
std::vector<std::uint8_t> build_slice(const SliceSpec& s, std::uint8_t nal_ref_idc = 1) {
    BitWriter w;
    w.ue(0).ue(s.slice_type).ue(s.pps_id).bits(3, 4).bits(5, 4);  // frame_num 3, lsb 5
    const auto kind = s.slice_type % 5;
    // Only B slices carry direct_spatial_mv_pred_flag.
    if (kind == 1) w.bit(true);
    if (kind == 0 || kind == 1) {
        w.bit(s.override_refs);
        if (s.override_refs) {
            w.ue(s.l0_minus1);
            if (kind == 1) w.ue(s.l1_minus1);
        }
        w.bit(!s.mods_l0.empty());
        if (!s.mods_l0.empty()) {
            for (auto [idc, v] : s.mods_l0) {
                w.ue(idc);
                // idc 3 ends the list and has no value, so a test could pass it in mods_l0 to stop
                // the list early.
                if (idc != 3) w.ue(v);
            }
            w.ue(3);
        }
        // B slices have a second modification flag, for list 1; it stays off.
        if (kind == 1) w.bit(false);
    }
    if (s.weights) s.weights(w);
    if (nal_ref_idc) {
        // Reference pictures only. This is the non-IDR form of the marking syntax: one flag, then
        // operations up to a terminating 0.
        w.bit(!s.mmcos.empty());
        if (!s.mmcos.empty()) {
            for (const auto& m : s.mmcos)
                for (auto v : m) w.ue(v);
            w.ue(0);
        }
    }
    w.se(s.qp_delta).ue(s.disable_deblocking);
    if (s.disable_deblocking != 1) w.se(s.alpha).se(s.beta);
    return w.finish();
}

// The literal 1 is the non-IDR NAL unit type, in keeping with build_slice, which writes no
// idr_pic_id.
H264Result<SliceHeader> parse(const SliceSpec& s, const Tables& t, std::uint8_t nal_ref_idc = 1) {
    ParameterSetSlot slot;
    return parse_slice_header(build_slice(s, nal_ref_idc), nal_ref_idc, 1, t.sps, t.pps, slot);
}

// Success maps to "ok", so accepted and rejected input can be checked with the same string
// comparison.
std::string error_of(const SliceSpec& s, const Tables& t) {
    auto r = parse(s, t);
    return r ? "ok" : r.error().message();
}

TEST(H264SliceHeader, FieldsAndRanges) {
    const Tables t = make_tables();
    auto h = parse({}, t);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->frame_num, 3u);
    EXPECT_EQ(h->pic_order_cnt_lsb, 5u);
    EXPECT_EQ(h->num_ref_idx_l0_active, 1u);
    // Each Exp-Golomb value in the default spec is zero and takes one bit, giving 3 + 8 + 3 + 1 +
    // 3 = 18.
    EXPECT_EQ(h->num_ref_idx_l1_active, 0u);
    // 3 ue + 8 bits of frame_num and lsb + override, modification and marking
    // flags + slice_qp_delta + 3 deblocking fields.
    EXPECT_EQ(h->slice_data_bit_offset, 18u);

    SliceSpec s;
    s.slice_type = 9;
    EXPECT_EQ(error_of(s, t), "ok");
    s.slice_type = 10;
    EXPECT_EQ(error_of(s, t), "invalid bitstream: slice_type out of range");

    s = {};
    s.pps_id = 7;
    EXPECT_EQ(error_of(s, t), "missing parameter set: PPS 7");

    s = {};
    s.override_refs = true;
    // The count is coded minus one: 15 gives the largest accepted count, 16, and 16 gives 17,
    // which is rejected.
    s.l0_minus1 = 15;
    EXPECT_EQ(parse(s, t)->num_ref_idx_l0_active, 16u);
    s.l0_minus1 = 16;
    EXPECT_EQ(error_of(s, t), "invalid bitstream: num_ref_idx_active out of range");
    // The PPS's list-1 default is tested even for a P slice.
    EXPECT_EQ(error_of({}, make_tables([](Pps& p) { p.num_ref_idx_l1_default_active = 17; })),
              "invalid bitstream: num_ref_idx_active out of range");

    s = {};
    // The default PPS starts from QP 26, so -27 gives -1, just below the range, and 25 gives 51,
    // its top.
    s.qp_delta = -27;
    EXPECT_EQ(error_of(s, t), "invalid bitstream: slice QP -1 out of range");
    s.qp_delta = 25;
    EXPECT_EQ(parse(s, t)->slice_qp(), 51);

    s = {};
    s.beta = -6;
    EXPECT_EQ(error_of(s, t), "ok");
    s.beta = -7;
    EXPECT_EQ(error_of(s, t), "invalid bitstream: deblocking offsets out of range");
    s = {};
    // With the filter disabled the two offsets are absent from the stream, and the parser must not
    // try to read them.
    s.disable_deblocking = 1;
    EXPECT_EQ(error_of(s, t), "ok");
}

TEST(H264SliceHeader, ModificationAndMarkingLists) {
    const Tables t = make_tables();
    SliceSpec s;
    // The limit of 66 does not count the terminating idc 3.
    s.mods_l0.assign(66, {0, 0});
    ASSERT_TRUE(parse(s, t));
    EXPECT_EQ(parse(s, t)->ref_pic_list_modification_l0.size(), 66u);
    s.mods_l0.assign(67, {0, 0});
    EXPECT_EQ(error_of(s, t), "invalid bitstream: too many ref_pic_list_modification entries");
    // idc 4 and 5 come from the multiview extension and are accepted; 6 is the first invalid code.
    s.mods_l0 = {{4, 9}, {5, 2}};
    auto h = parse(s, t);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ref_pic_list_modification_l0[0].value, 9u);
    s.mods_l0 = {{6, 0}};
    EXPECT_EQ(error_of(s, t), "invalid bitstream: modification_of_pic_nums_idc out of range");

    s = {};
    s.mmcos.assign(66, {1, 0});
    EXPECT_EQ(parse(s, t)->mmcos.size(), 66u);
    s.mmcos.assign(67, {1, 0});
    EXPECT_EQ(error_of(s, t), "invalid bitstream: too many MMCOs");
    // The number of fields depends on the operation: 3 has two, 4 and 6 have one, 5 has none. A
    // wrong count here would make the parser take a field for the next operation.
    s.mmcos = {{3, 2, 1}, {4, 3}, {6, 2}, {5}};
    h = parse(s, t);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->mmcos.size(), 4u);
    EXPECT_EQ(h->mmcos[0].difference_of_pic_nums_minus1, 2u);
    EXPECT_EQ(h->mmcos[0].long_term_frame_idx, 1u);
    EXPECT_EQ(h->mmcos[1].max_long_term_frame_idx_plus1, 3u);
    EXPECT_EQ(h->mmcos[2].long_term_frame_idx, 2u);
    EXPECT_TRUE(h->has_mmco5());
    s.mmcos = {{7}};
    EXPECT_EQ(error_of(s, t), "invalid bitstream: memory_management_control_operation out of range");
}

TEST(H264SliceHeader, WeightTablesFollowThePps) {
    // B slice with implicit weights: no table; with explicit weights: both lists.
    const Tables implicit = make_tables([](Pps& p) { p.weighted_bipred_idc = 2; });
    SliceSpec b;
    b.slice_type = 1;
    auto h = parse(b, implicit);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_FALSE(h->pred_weight_table);

    const Tables explicit_ = make_tables([](Pps& p) { p.weighted_bipred_idc = 1; });
    // Each list has one active entry, so one entry per list is written: a luma flag with weight
    // and offset if set, then a chroma flag with weight and offset for Cb and then Cr.
    b.weights = [](BitWriter& w) {
        w.ue(5).ue(0);                            // denominators
        w.bit(true).se(-128).se(127).bit(false);  // list 0 entry 0
        w.bit(false).bit(true).se(1).se(2).se(3).se(4);  // list 1 entry 0
    };
    h = parse(b, explicit_);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->pred_weight_table);
    const auto& t = *h->pred_weight_table;
    EXPECT_EQ(t.weights[0][0].luma_weight, -128);
    EXPECT_EQ(t.weights[0][0].chroma_weight[0], 1);  // default 1 << 0
    EXPECT_EQ(t.weights[1][0].luma_weight, 32);      // default 1 << 5
    EXPECT_EQ(t.weights[1][0].chroma_offset[1], 4);
    b.weights = [](BitWriter& w) { w.ue(5).ue(0).bit(true).se(128).se(0); };
    EXPECT_EQ(error_of(b, explicit_), "invalid bitstream: luma weight out of range");
}

TEST(H264Poc, Types0And2AndMmco5) {
    Sps s;
    s.log2_max_frame_num = 4;
    s.pic_order_cnt_type = 0;
    s.log2_max_pic_order_cnt_lsb = 4;
    SliceHeader h;
    h.nal_ref_idc = 1;
    h.nal_unit_type = 1;
    h.pic_order_cnt_lsb = 2;
    PocState st;
    st.prev_pic_order_cnt_lsb = 14;
    // The lsb range is 16. Falling from 14 to 2 is a drop of 12, at least half the range, so it
    // counts as a wrap: msb 16, and 16 + 2 = 18.
    auto v = compute_pic_order_cnt(st, h, s);
    EXPECT_EQ(v.pic_order_cnt_msb, 16);
    EXPECT_EQ(v.top_field_order_cnt, 18);
    h.pic_order_cnt_lsb = 14;  // going back past half the range
    // The previous values are set by hand between calls. Here the lsb rises by 12, more than half
    // the range, so the msb steps back from 16 to 0.
    st.prev_pic_order_cnt_msb = 16;
    st.prev_pic_order_cnt_lsb = 2;
    EXPECT_EQ(compute_pic_order_cnt(st, h, s).top_field_order_cnt, 14);

    s.pic_order_cnt_type = 2;
    SliceHeader n;
    n.nal_ref_idc = 0;
    n.nal_unit_type = 1;
    n.frame_num = 3;
    PocState st2;
    st2.prev_frame_num = 2;
    // Type 2 follows decoding order: twice the frame number, less one for a non-reference picture,
    // so 2 * 3 - 1 = 5.
    v = compute_pic_order_cnt(st2, n, s);
    EXPECT_EQ(v.top_field_order_cnt, 5);
    EXPECT_EQ(v.bottom_field_order_cnt, 5);
    n.frame_num = 1;  // wrapped: offset grows by MaxFrameNum
    st2.prev_frame_num = 15;
    EXPECT_EQ(compute_pic_order_cnt(st2, n, s).top_field_order_cnt, 2 * (16 + 1) - 1);
}

TEST(H264Poc, Type1Cycle) {
    Sps s;
    s.log2_max_frame_num = 4;
    s.pic_order_cnt_type = 1;
    // The entries form the repeating cycle, with sum 6. For absFrameNum n, (n - 1) / 2 gives the
    // full cycles and (n - 1) % 2 the last entry added.
    s.offset_for_ref_frame = {4, 2};
    s.offset_for_non_ref_pic = -3;
    SliceHeader h;
    h.nal_ref_idc = 1;
    h.nal_unit_type = 1;
    h.frame_num = 3;  // absFrameNum 3: one full cycle (6) plus the first entry (4)
    EXPECT_EQ(compute_pic_order_cnt({}, h, s).top_field_order_cnt, 10);
    h.nal_ref_idc = 0;  // absFrameNum 2: 4 + 2, then the non-reference offset
    EXPECT_EQ(compute_pic_order_cnt({}, h, s).top_field_order_cnt, 3);
}

}  // namespace
}  // namespace h264_slice_test
