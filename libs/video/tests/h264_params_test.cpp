// Parameter sets, scaling lists and VUI from hand-made RBSPs.
#include <gtest/gtest.h>

#include "h264_test_util.hpp"
#include "ostrel/video/h264/params.hpp"

namespace h264_params_test {

using namespace ostrel::video::h264;
using h264test::BitWriter;

namespace {

// Builds parameter-set bitstreams field by field and checks what the H.264 parser makes of them:
// stored values, inferred defaults and exact error texts. A spec's default member values describe
// a small valid Baseline SPS, so each test changes just the fields it is about, turns the spec
// into bytes with build_sps and hands them to parse_sps. The PPS tests go one step further: they
// put a parsed SPS into a table first, because parse_pps looks up the SPS it refers to.
struct SpsSpec {
    int profile = 66;
    int constraint = 0;
    int level = 30;
    std::uint64_t id = 0;
    std::uint64_t chroma_format_idc = 1;
    bool scaling = false;
    std::vector<int> list0;  // deltas of list 0 when scaling is set (others absent)
    std::uint64_t width_minus1 = 10, height_minus1 = 8;
    std::uint64_t refs = 1;
    bool frame_mbs_only = true;
    bool crop = false;
    std::array<std::uint64_t, 4> crops{};
    // VUI writer, called after vui_parameters_present_flag; none when empty.
    std::function<void(BitWriter&)> vui;
    bool truncate_after_id = false;
};

// Fields must be written in exact syntax order, since the bitstream carries no names or lengths:
// one missing or extra bit shifts the meaning of all that follows. The chroma, bit depth and
// scaling fields go out for profile 100 alone, so chroma_format_idc and scaling have no effect
// with another profile.
std::vector<std::uint8_t> build_sps(const SpsSpec& s) {
    BitWriter w;
    w.bits(s.profile, 8).bits(s.constraint, 8).bits(s.level, 8).ue(s.id);
    if (s.truncate_after_id) return w.raw();
    if (s.profile == 100) {
        w.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) w.bit(false);
        w.ue(0).ue(0).bit(false).bit(s.scaling);
        if (s.scaling) {
            // Eight present flags is the count for every chroma format but 4:4:4, which has
            // twelve. Just list 0 can be written out; the other seven are flagged absent and make
            // the parser use its fallback rules.
            for (int i = 0; i < 8; ++i) {
                w.bit(i == 0 && !s.list0.empty());
                if (i == 0)
                    for (int d : s.list0) w.se(d);
            }
        }
    }
    w.ue(0).ue(0).ue(2);  // log2_max_frame_num 4, POC type 0, lsb bits 6
    w.ue(s.refs).bit(false).ue(s.width_minus1).ue(s.height_minus1).bit(s.frame_mbs_only);
    // mb_adaptive_frame_field_flag exists in the stream only when frame_mbs_only_flag is 0.
    if (!s.frame_mbs_only) w.bit(false);
    // The first bit is direct_8x8_inference_flag. The standard requires it to be 1 when
    // frame_mbs_only_flag is 0, so a fixed 1 suits both kinds of spec.
    w.bit(true).bit(s.crop);
    if (s.crop)
        for (auto c : s.crops) w.ue(c);
    // An empty std::function converts to false, so the flag and the call below agree; calling an
    // empty one would throw.
    w.bit(bool(s.vui));
    if (s.vui) s.vui(w);
    return w.finish();
}

// Stores a copy of the SPS under its own id and leaves the other ids without one, which is what
// lets a PPS naming SPS 3 fail as missing.
SpsTable table_with(const Sps& sps) {
    SpsTable t{};
    t[sps.seq_parameter_set_id] = std::make_shared<const Sps>(sps);
    return t;
}

TEST(H264Sps, RangesAndDefaults) {
    // Two bytes cover the profile and constraint fields, so the read of level_idc runs out. That
    // is reported as a "bitstream error", while a value that was read but is not allowed gives
    // "invalid bitstream".
    EXPECT_EQ(parse_sps(std::vector<std::uint8_t>{66, 0}).error().message(), "bitstream error: unexpected end of bitstream");
    SpsSpec bad_id;
    bad_id.id = 32;
    EXPECT_EQ(parse_sps(build_sps(bad_id)).error().message(), "invalid bitstream: seq_parameter_set_id 32 out of range");

    auto base = parse_sps(build_sps({}));
    ASSERT_TRUE(base) << base.error().message();
    // Profile 66 does not carry these fields, so the values here are the ones the parser infers:
    // 4:2:0, 8 bits and flat scaling lists.
    EXPECT_EQ(base->chroma_format_idc, 1u);
    EXPECT_EQ(base->bit_depth_luma, 8u);
    EXPECT_EQ(base->bit_depth_chroma, 8u);
    EXPECT_EQ(base->scaling_lists, ScalingMatrix::flat());
    EXPECT_EQ(base->pic_width_in_mbs, 11u);
    EXPECT_EQ(base->pic_height_in_map_units, 9u);
    EXPECT_EQ(base->log2_max_pic_order_cnt_lsb, 6u);

    SpsSpec wide;
    wide.width_minus1 = 1023;
    EXPECT_EQ(parse_sps(build_sps(wide))->pic_width_in_mbs, 1024u);
    wide.width_minus1 = 1024;
    EXPECT_EQ(parse_sps(build_sps(wide)).error().message(), "invalid bitstream: picture too large");
    // Adding 1 to this value in 32 bits would wrap to 0 and slip under an upper limit, so it must
    // be refused as well as the plain 1025 above.
    wide.width_minus1 = 0xFFFFFFFFull;
    EXPECT_EQ(parse_sps(build_sps(wide)).error().message(), "invalid bitstream: picture too large");
}

TEST(H264Sps, CroppingMustLeaveAPicture) {
    SpsSpec s;
    s.height_minus1 = 1;  // 2 map units, 32 lines
    s.crop = true;
    // The order is left, right, top, bottom. A vertical unit is 2 lines for 4:2:0 frames, so 7 + 8
    // crops 30 of the 32 lines; 8 + 8 below crops all 32 and leaves nothing.
    s.crops = {0, 0, 7, 8};  // 15 units of 2 lines leave 2 lines
    EXPECT_TRUE(parse_sps(build_sps(s)));
    s.crops = {0, 0, 8, 8};
    EXPECT_EQ(parse_sps(build_sps(s)).error().message(), "invalid bitstream: frame cropping exceeds picture size");
    s.crops = {0xFFFFFFFFull, 0xFFFFFFFFull, 0, 0};  // overflowing sum
    EXPECT_EQ(parse_sps(build_sps(s)).error().message(), "invalid bitstream: frame cropping exceeds picture size");
}

TEST(H264Sps, DpbSizeFromLevelAndRestriction) {
    struct Case {
        int profile, constraint, level;
        std::uint64_t w_minus1, h_minus1, refs;
        std::uint32_t frames;
    };
    // The expected count is the level's macroblock budget divided by the frame size, rounded down
    // and kept within 1 to 16. 11 x 9 macroblocks make 99. Constraint 0x10 is
    // constraint_set3_flag, which turns level 11 into 1b for profile 77 but not for High. At level
    // 10 a 120 x 68 frame gives 396 / 8160 = 0, raised to 1.
    const Case cases[] = {
        {77, 0x10, 11, 10, 8, 1, 4},    // level 1b: 396 / 99
        {100, 0x10, 11, 10, 8, 1, 9},   // High at level 1.1: 900 / 99
        {66, 0, 40, 119, 67, 4, 4},     // 1920x1088: 32768 / 8160
        {66, 0, 30, 10, 8, 16, 16},     // max_num_ref_frames wins
        {66, 0, 10, 119, 67, 0, 1},     // larger than the level allows
        {66, 0, 99, 10, 8, 1, 16},      // unknown level: 184320, capped at 16
    };
    for (const Case& c : cases) {
        SpsSpec s;
        s.profile = c.profile;
        s.constraint = c.constraint;
        s.level = c.level;
        s.width_minus1 = c.w_minus1;
        s.height_minus1 = c.h_minus1;
        s.refs = c.refs;
        auto sps = parse_sps(build_sps(s));
        ASSERT_TRUE(sps) << sps.error().message();
        EXPECT_EQ(sps->max_dpb_frames(), c.frames) << "level " << c.level;
    }
    SpsSpec r;
    r.vui = [](BitWriter& w) {
        // Eight absent parts, from aspect ratio to pic_struct. low_delay_hrd_flag is not among
        // them because it is written only when an HRD is present.
        w.bit(false).bit(false).bit(false).bit(false).bit(false).bit(false).bit(false).bit(false);
        w.bit(true).bit(true).ue(0).ue(0).ue(16).ue(16).ue(1).ue(3);  // reorder 1, dec_frame_buffering 3
    };
    auto sps = parse_sps(build_sps(r));
    ASSERT_TRUE(sps && sps->vui && sps->vui->bitstream_restriction);
    // Level 30 alone would give the cap of 16 for this 99-macroblock frame, so 3 shows that
    // max_dec_frame_buffering takes precedence.
    EXPECT_EQ(sps->max_dpb_frames(), 3u);
}

TEST(H264Sps, SubsetRefusals) {
    SpsSpec s;
    s.profile = 100;
    s.chroma_format_idc = 2;
    auto sps = parse_sps(build_sps(s));
    ASSERT_TRUE(sps);  // stored; refused only when a slice uses it
    EXPECT_EQ(check_sps_supported(*sps).error().message(),
              "unsupported: chroma_format_idc 2 (only 4:2:0 is implemented)");
    SpsSpec f;
    f.frame_mbs_only = false;
    EXPECT_EQ(check_sps_supported(*parse_sps(build_sps(f))).error().message(),
              "unsupported: interlaced (field / MBAFF) coding");
    EXPECT_TRUE(check_sps_supported(*parse_sps(build_sps({}))));
}

TEST(H264Vui, OptionalTailAndAspectRatios) {
    auto vui_with = [](std::function<void(BitWriter&)> body) {
        SpsSpec s;
        s.vui = std::move(body);
        return parse_sps(build_sps(s));
    };
    struct Ar {
        int idc;
        std::uint16_t w, h;
    };
    // 1 and 14 are table entries, 255 carries an explicit 16-bit width and height, and 17 is a
    // reserved value that yields 0:0 rather than an error.
    for (Ar a : {Ar{1, 1, 1}, Ar{14, 4, 3}, Ar{255, 5, 7}, Ar{17, 0, 0}}) {
        auto sps = vui_with([&](BitWriter& w) {
            w.bit(true).bits(a.idc, 8);
            if (a.idc == 255) w.bits(5, 16).bits(7, 16);
            for (int i = 0; i < 7; ++i) w.bit(false);
        });
        ASSERT_TRUE(sps && sps->vui) << a.idc;
        EXPECT_EQ(sps->vui->sar_width, a.w) << a.idc;
        EXPECT_EQ(sps->vui->sar_height, a.h) << a.idc;
        // The rbsp_stop_one_bit reads as a restriction flag whose fields run out.
        EXPECT_FALSE(sps->vui->bitstream_restriction);
    }
    // A bitstream restriction cut short is dropped; the SPS stands.
    BitWriter w;
    // The same fields as the default spec, written by hand so that raw() can end the data without
    // a stop bit, in the middle of the restriction.
    w.bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).bit(false).ue(10).ue(8).bit(true).bit(true);
    w.bit(false).bit(true);  // no cropping; VUI present
    for (int i = 0; i < 7; ++i) w.bit(false);
    w.bit(true).bit(true).ue(0);  // restriction flag, then only two fields
    auto cut = parse_sps(w.raw());
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_FALSE(cut->vui->bitstream_restriction);
    // HRD: 32 CPBs are accepted, 33 refused.
    for (std::uint64_t cnt_minus1 : {31u, 32u}) {
        auto sps = vui_with([&](BitWriter& w) {
            w.bit(false).bit(false).bit(false).bit(false).bit(false).bit(true).ue(cnt_minus1).bits(0, 4).bits(0, 4);
            // The count is coded minus one, so the loop includes cnt_minus1 and writes 32 or 33
            // entries of bit rate, CPB size and CBR flag.
            for (std::uint64_t i = 0; i <= cnt_minus1; ++i) w.ue(1).ue(2).bit(false);
            w.bits(23, 5).bits(23, 5).bits(23, 5).bits(24, 5).bit(false).bit(false).bit(false).bit(false);
        });
        if (cnt_minus1 == 31) {
            ASSERT_TRUE(sps) << sps.error().message();
            EXPECT_EQ(sps->vui->nal_hrd->cpb_cnt, 32u);
            // time_offset_length is the last HRD field, so reading 24 here also shows that all 32
            // entries were consumed at the right width.
            EXPECT_EQ(sps->vui->nal_hrd->time_offset_length, 24u);
        } else {
            EXPECT_EQ(sps.error().message(), "invalid bitstream: cpb_cnt_minus1 out of range");
        }
    }
}

TEST(H264ScalingLists, DefaultsFallbacksAndRaster) {
    // delta -8 on the first entry selects Default_4x4_Intra.
    SpsSpec s;
    s.profile = 100;
    s.scaling = true;
    s.list0 = {-8};
    auto sps = parse_sps(build_sps(s));
    ASSERT_TRUE(sps) << sps.error().message();
    // coded_scaling_lists keeps the values in scan order, while scaling_lists, checked further
    // down, holds them in raster order.
    EXPECT_EQ(sps->coded_scaling_lists.list4x4[0][0], 6);
    EXPECT_EQ(sps->coded_scaling_lists.list4x4[0][15], 42);
    EXPECT_EQ(sps->coded_scaling_lists.list4x4[1], sps->coded_scaling_lists.list4x4[0]);  // rule A copies
    EXPECT_EQ(sps->coded_scaling_lists.list4x4[3][0], 10);                                // Default_4x4_Inter
    // Only two 8x8 lists are coded outside 4:4:4, so list 2 is filled from list 0.
    EXPECT_EQ(sps->coded_scaling_lists.list8x8[2], sps->coded_scaling_lists.list8x8[0]);
    // Raster order: scan index 2 (value 13) lands on raster position 4.
    EXPECT_EQ(sps->scaling_lists.list4x4[0][4], 13);
    EXPECT_EQ(sps->scaling_lists.list4x4[0][1], 13);
    EXPECT_EQ(sps->scaling_lists.list8x8[0][8], 10);  // 8x8 zig-zag: scan index 2 is raster 8

    // A list written out: 8 + 1 = 9 then a 0 delta-run ends it; the rest repeat 9.
    s.list0 = {1, -9};
    sps = parse_sps(build_sps(s));
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->coded_scaling_lists.list4x4[0][0], 9);
    EXPECT_EQ(sps->coded_scaling_lists.list4x4[0][15], 9);
    s.list0 = {-129};
    EXPECT_EQ(parse_sps(build_sps(s)).error().message(), "invalid bitstream: delta_scale out of range");
    // Both ends of the delta range are accepted: 8 + 127 = 135, 135 - 128 = 7, then 7 - 7 = 0 ends
    // the list, so no more deltas are needed.
    s.list0 = {127, -128, -7};
    EXPECT_TRUE(parse_sps(build_sps(s)));

    // PPS with list 0 absent: Default_4x4_Intra without SPS matrix, the SPS's list with one (rule B).
    for (bool sps_matrix : {false, true}) {
        SpsSpec ss;
        ss.profile = 100;
        ss.scaling = sps_matrix;
        ss.list0 = {1, -9};
        auto base = parse_sps(build_sps(ss));
        ASSERT_TRUE(base);
        BitWriter p;
        p.ue(0).ue(0).bit(false).bit(false).ue(0).ue(0).ue(0).bit(false).bits(0, 2).se(0).se(0).se(0);
        p.bit(true).bit(false).bit(false);
        p.bit(false).bit(true);  // no 8x8 transform; PPS matrix present
        // Six flags, not eight, because the 8x8 lists are present in a PPS only when
        // transform_8x8_mode_flag is set.
        for (int i = 0; i < 6; ++i) p.bit(false);
        p.se(0);
        auto pps = parse_pps(p.finish(), table_with(*base));
        ASSERT_TRUE(pps) << pps.error().message();
        EXPECT_EQ(pps->scaling_lists.list4x4[0][0], sps_matrix ? 9 : 6);
    }
}

// With tail false the PPS stops after the redundant_pic_cnt flag, and the parser has to notice
// that no more data follows. The tail holds the 8x8 transform flag, an absent matrix and a second
// chroma offset of -3.
std::vector<std::uint8_t> build_pps(std::uint64_t sps_id, std::int64_t chroma_qp, bool tail) {
    BitWriter p;
    p.ue(0).ue(sps_id).bit(false).bit(false).ue(0).ue(2).ue(0).bit(false).bits(0, 2).se(0).se(0).se(chroma_qp);
    p.bit(true).bit(false).bit(false);
    if (tail) p.bit(true).bit(false).se(-3);
    return p.finish();
}

TEST(H264Pps, ReferencesRangesAndOptionalTail) {
    const auto sps = *parse_sps(build_sps({}));
    const auto table = table_with(sps);
    auto missing = parse_pps(build_pps(3, 0, false), table);
    EXPECT_EQ(missing.error().kind(), H264Error::Kind::MissingParameterSet);
    EXPECT_EQ(missing.error().message(), "missing parameter set: SPS 3 for PPS 0");
    // Id 3 is legal but not in the table, whereas 32 lies outside 0 to 31 and is refused as
    // invalid, a different kind of error.
    EXPECT_EQ(parse_pps(build_pps(32, 0, false), table).error().message(),
              "invalid bitstream: seq_parameter_set_id out of range");

    auto short_pps = parse_pps(build_pps(0, 5, false), table);
    ASSERT_TRUE(short_pps);
    EXPECT_FALSE(short_pps->transform_8x8_mode_flag);
    // Without the tail the second chroma offset takes the value of the first, here 5; with it, the
    // coded -3 stands apart from the first offset of 12.
    EXPECT_EQ(short_pps->second_chroma_qp_index_offset, 5);
    EXPECT_EQ(short_pps->num_ref_idx_l0_default_active, 3u);

    auto full = parse_pps(build_pps(0, 12, true), table);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->transform_8x8_mode_flag);
    EXPECT_EQ(full->second_chroma_qp_index_offset, -3);
    EXPECT_TRUE(parse_pps(build_pps(0, -12, false), table));
    EXPECT_EQ(parse_pps(build_pps(0, 13, false), table).error().message(),
              "invalid bitstream: chroma_qp_index_offset out of range");
}

}  // namespace
}  // namespace h264_params_test
