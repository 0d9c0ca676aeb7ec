// CAVLC slice data and the macroblock layer: x264 streams decoded end to end
// and compared sample by sample with ffmpeg's decode; hand-made slice data for
// the loop's limits and errors; the slice setup (weights, temporal direct
// factors) and the macroblock operations (neighbours, QP, intra modes, nC).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "h264/slice_decoder.hpp"
#include "h264_test_util.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace h264_cavlc_test {

using namespace ostrel;
using namespace ostrel::video::h264;
using h264test::BitWriter;
namespace fs = std::filesystem;

namespace {

// ---- End to end against ffmpeg -----------------------------------------------------

struct Stream {
    // The name becomes part of the file name and is also the GoogleTest parameter name, so entries
    // must be unique and built from letters, digits and underscores.
    std::string name;
    std::string size;
    // Passed to ffmpeg as the frame limit and used again as the exact number of pictures the
    // decoder has to return, so a test source that yields fewer frames makes the comparison fail.
    int frames;
    std::string filter;  // extra -vf, or empty
    std::string params;  // x264 parameters after cabac=0
};

// Every stream is CAVLC. Deblocking is switched off in all but the last so
// that a mismatch points at the macroblock layer.
const std::vector<Stream> kStreams = {
    {"intra_4x4_8x8", "176x144", 4, "", "keyint=1:no-deblock=1"},
    {"intra_4x4_only", "176x144", 3, "", "keyint=1:no-deblock=1:8x8dct=0"},
    {"p_partitions_all", "176x144", 8, "", "no-deblock=1:bframes=0:ref=3:partitions=all:8x8dct=0"},
    {"b_pyramid_spatial", "176x144", 12, "", "no-deblock=1:bframes=3:b-pyramid=normal:direct=spatial:ref=4"},
    {"b_pyramid_temporal", "176x144", 12, "", "no-deblock=1:bframes=3:b-pyramid=normal:direct=temporal:ref=4"},
    {"weighted_fade", "176x144", 12, "fade=in:0:12", "no-deblock=1:bframes=2:weightp=2:weightb=1:ref=4"},
    {"constrained_intra_slices", "176x144", 8, "", "no-deblock=1:bframes=2:constrained-intra=1:slices=4:ref=2"},
    {"tiny_16x16", "16x16", 10, "", "no-deblock=1:bframes=3:b-pyramid=normal:ref=4"},
    {"odd_642x362", "642x362", 5, "", "no-deblock=1:bframes=2:ref=2:slices=3"},
    {"qp_1", "176x144", 5, "", "no-deblock=1:bframes=2:qp=1"},
    {"qp_51", "176x144", 6, "", "no-deblock=1:bframes=2:qp=51"},
    {"scaling_matrix", "176x144", 6, "", "no-deblock=1:bframes=1:cqm=jvt"},
    {"deblocked", "176x144", 8, "", "bframes=2:ref=2"},
};

fs::path stream_file(const Stream& s) { return h264test::temp_dir() / ("cavlc_" + s.name + ".264"); }

// Makes every stream and ffmpeg's decode of it once, all at the same time.
void make_streams() {
    // The initialiser of a function-local static runs once per process, and the language makes
    // concurrent callers wait for it. The fixture and the damage test can therefore both call this
    // function, and whichever comes first pays for the encoding.
    static const bool made = [] {
        std::string cmd;
        for (const Stream& s : kStreams) {
            const fs::path f = stream_file(s);
            // One background subshell per stream: the decode follows the encode after &&, so it
            // starts only when the encode succeeded. The trailing & lets the next stream start at
            // once. The path appears three times in the arguments, for the encoder's output, the
            // decoder's input and the .yuv name.
            cmd += fmt::format(
                "(ffmpeg -nostdin -v error -f lavfi -i testsrc2=size={}:rate=25 {} -frames:v {} -pix_fmt yuv420p "
                "-c:v libx264 -x264-params cabac=0:{} -f h264 -y '{}' && "
                "ffmpeg -nostdin -v error -threads 1 -i '{}' -f rawvideo -pix_fmt yuv420p -y '{}.yuv') & ",
                s.size, s.filter.empty() ? "" : "-vf " + s.filter, s.frames, s.params, f.string(), f.string(),
                f.string());
        }
        // A shell wait without operands returns after the background jobs have ended and reports
        // success even if one of them failed. A stream that could not be made is thus noticed by
        // its missing file and not by the status of this command.
        h264test::run(cmd + "wait");
        return true;
    }();
    (void)made;
}

// Fixture for one stream of the table. The order in SetUp matters: the tool is looked for before
// the streams are made, and the .yuv is looked for last because it is the product of the second
// command, so its absence covers a failed encode as well.
class H264CavlcStream : public ::testing::TestWithParam<Stream> {
protected:
    void SetUp() override {
        if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
        make_streams();
        if (!fs::exists(stream_file(GetParam()).string() + ".yuv")) OSTREL_SKIP_WITHOUT_ORACLE("x264 could not make the stream");
    }
};

TEST_P(H264CavlcStream, DecodesLikeFfmpeg) {
    const Stream& s = GetParam();
    const auto data = h264test::read_bytes(stream_file(s));
    const auto expected = h264test::read_bytes(stream_file(s).string() + ".yuv");
    H264Decoder dec;
    std::vector<Picture> out;
    // The whole Annex B stream goes in as one sample. Pictures that the call does not return yet
    // come from flush, and appending those afterwards gives the output order in which ffmpeg wrote
    // its frames.
    auto r = dec.decode_sample(data, 0);
    ASSERT_TRUE(r) << r.error().message();
    for (auto& p : *r) out.push_back(std::move(p));
    for (auto& p : dec.flush()) out.push_back(std::move(p));
    ASSERT_EQ(out.size(), std::size_t(s.frames));

    // Byte position in ffmpeg's file, which holds Y, Cb and Cr of each frame one after another
    // without padding. At 176x144 the planes take 25344, 6336 and 6336 bytes, so a picture takes
    // 38016 and the Cb plane of picture 1 starts at 38016 + 25344 = 63360.
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Picture& p = out[i];
        const std::array<const std::vector<std::uint8_t>*, 3> planes{&p.luma, &p.cb, &p.cr};
        const std::array<std::uint32_t, 3> widths{p.width, p.chroma_width, p.chroma_width};
        for (int c = 0; c < 3; ++c) {
            // The planes are compared as flat arrays, so they must hold the cropped picture with
            // no stride padding. The 642x362 stream checks this: it is coded as 41 x 23
            // macroblocks, or 656x368 samples, and the extra columns and rows must not show up
            // here.
            const auto& plane = *planes[std::size_t(c)];
            ASSERT_LE(at + plane.size(), expected.size()) << "ffmpeg gave fewer samples";
            // This form of std::mismatch takes the length from the first range alone and would
            // read past the end of a shorter second one, which is why the size is asserted first.
            // An index of 180 in a luma plane 176 wide is reported as (4, 1).
            const auto diff = std::mismatch(plane.begin(), plane.end(), expected.begin() + std::ptrdiff_t(at));
            if (diff.first != plane.end()) {
                const std::size_t k = std::size_t(diff.first - plane.begin());
                FAIL() << fmt::format("picture {} plane {} first differs at ({}, {}): ours {} ffmpeg {}", i, "YUV"[c],
                                      k % widths[std::size_t(c)], k / widths[std::size_t(c)], *diff.first,
                                      *diff.second);
            }
            at += plane.size();
        }
    }
    // The loop compares as many samples as our decoder gave; this catches the opposite case, where
    // ffmpeg's file has some left over.
    EXPECT_EQ(at, expected.size());
}

INSTANTIATE_TEST_SUITE_P(X264, H264CavlcStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return info.param.name; });

// Damaged slice data: three bytes after the slice headers changed per trial.
// Picture boundaries stay where they were, so every picture is still output,
// and the decoder neither crashes nor stops.
TEST(H264CavlcDamage, DamagedSliceDataStillGivesEveryPicture) {
    if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
    make_streams();
    // The result is dereferenced without a test against end, so the table must keep an entry of
    // this name. With its B pyramid the stream has pictures that are output in another order than
    // they are decoded.
    const Stream& s = *std::find_if(kStreams.begin(), kStreams.end(),
                                    [](const Stream& k) { return k.name == "b_pyramid_spatial"; });
    const auto data = h264test::read_bytes(stream_file(s));
    if (data.empty()) OSTREL_SKIP_WITHOUT_ORACLE("x264 could not make the stream");
    // Where each slice header ends, from an undamaged decode.
    std::vector<std::uint64_t> header_bits;
    {
        H264Decoder dec;
        // The observer collects one offset per slice header in stream order. The loop below pairs
        // them by position with the slice NAL units it finds, so both must see the same slices in
        // the same order.
        dec.set_header_observer([&](const SliceHeader& h) { header_bits.push_back(h.slice_data_bit_offset); });
        ASSERT_TRUE(dec.decode_sample(data, 0));
    }
    // Bytes of slice data only (a few bytes of margin for emulation
    // prevention), and no byte 0..3, so that no start code or emulation
    // prevention byte appears or goes.
    std::vector<std::size_t> candidates;
    std::size_t slice = 0;
    for (auto nal : media::split_annex_b(data)) {
        const std::uint8_t type = nal[0] & 31;
        // NAL unit types 1 and 5 are the slices of non-IDR and IDR pictures. Parameter sets and
        // SEI are passed over without advancing the slice counter, and they are never damaged.
        if (type != 1 && type != 5) continue;
        ASSERT_LT(slice, header_bits.size());
        // The 1 is for the NAL header byte, which the bit offset does not count, and the 4 is the
        // margin. A header that ends at bit 43 gives 1 + 5 + 4 = 10 as the first byte that may
        // change.
        const std::size_t first = 1 + std::size_t(header_bits[slice++] / 8) + 4;
        // The NAL units are views into data, so the pointer difference is an offset from the start
        // of the stream. That offset is equally valid in the copy made for each trial.
        const std::size_t base = std::size_t(nal.data() - data.data());
        for (std::size_t i = first; i < nal.size(); ++i)
            if (nal[i] > 3) candidates.push_back(base + i);
    }
    ASSERT_FALSE(candidates.empty());
    int errors = 0;
    for (int trial = 0; trial < 24; ++trial) {
        auto damaged = data;
        // Fixed arithmetic in place of a random device, so a failing trial number can be repeated.
        // The unsigned products wrap modulo 2^32, which is well defined. The position is taken
        // from v >> 8 because the low bits of such a generator repeat after short periods.
        std::uint32_t v = 2654435761u * std::uint32_t(trial + 1);
        for (int k = 0; k < 3; ++k) {
            v = v * 1664525u + 1013904223u;
            auto& b = damaged[candidates[(v >> 8) % candidates.size()]];
            // The three changes of a trial flip bit 4, 5 and 6 in turn. A flip can still produce a
            // value of 3 or less, as 0x11 ^ 0x10 = 0x01 does, and such a byte is replaced by 0xFF
            // to keep the NAL unit boundaries where they were.
            b = std::uint8_t(b ^ (0x10 << (k % 4)));
            if (b <= 3) b = 0xFF;
        }
        H264Decoder dec;
        std::size_t pictures = 0;
        auto r = dec.decode_sample(damaged, 0);
        // A failed call returns no pictures of its own, so the count then rests on flush alone.
        // The sum must be the full number of frames in either case: an error may spoil samples but
        // must not lose a picture.
        if (r) pictures += r->size();
        else ++errors;
        pictures += dec.flush().size();
        EXPECT_EQ(pictures, std::size_t(s.frames)) << "trial " << trial;
    }
    EXPECT_GT(errors, 0) << "the damage was never noticed";
}

// ---- A slice on a hand-made picture -----------------------------------------------------

// One slice of a picture of w x h macroblocks, with flat scaling lists and
// reference frames that were never stored (grey).
struct SliceRig {
    // The rig and its slice share these two objects, so a test can change a field through sps or
    // pps after construction and the next SliceDecoder::make sees it. The dequantisation tables
    // are the exception here, as they are built in the constructor.
    std::shared_ptr<Sps> sps = std::make_shared<Sps>();
    std::shared_ptr<Pps> pps = std::make_shared<Pps>();
    PendingSlice slice;
    std::unique_ptr<PictureDecodeState> state;

    SliceRig(std::uint32_t w, std::uint32_t h, SliceKind kind, std::size_t refs0 = 0, std::size_t refs1 = 0,
             std::int32_t poc = 0) {
        // The picture size has to be set before the first add_ref, which reads it back from the
        // SPS to allocate the reference frames.
        sps->pic_width_in_mbs = w;
        sps->pic_height_in_map_units = h;
        sps->direct_8x8_inference_flag = true;
        slice.header.slice_type = kind;
        slice.header.slice_kind = kind;
        slice.header.direct_spatial_mv_pred_flag = true;
        slice.header.num_ref_idx_l0_active = std::uint32_t(refs0);
        slice.header.num_ref_idx_l1_active = std::uint32_t(refs1);
        // List 0 gets picture order counts 0, 2, 4 and so on, list 1 gets 100, 102 and so on.
        // Tests that need other distances leave both counts at 0 and call add_ref themselves; the
        // active reference counts in the header then stay 0.
        for (std::size_t i = 0; i < refs0; ++i) add_ref(0, std::int32_t(2 * i));
        for (std::size_t i = 0; i < refs1; ++i) add_ref(1, std::int32_t(100 + 2 * i));
        slice.sps = sps;
        slice.pps = pps;
        slice.dequant = build_dequant_tables(ScalingMatrix::flat());
        state = PictureDecodeState::make(std::make_shared<DecodedPicture>(w, h, 1000, poc), poc);
    }

    void add_ref(int list, std::int32_t poc, bool long_term = false) {
        auto& l = list == 0 ? slice.lists.list0 : slice.lists.list1;
        // The frame id is 1, 2, 3 for list 0 and 11, 12, 13 for list 1, while the current picture
        // has 1000. The ids stay distinct as long as list 0 holds at most ten frames. The list ids
        // checked in the slice records are these numbers.
        const auto num = std::uint32_t(10 * list + l.size() + 1);
        l.push_back({std::make_shared<DecodedPicture>(sps->pic_width_in_mbs, sps->pic_height_in_map_units, num, poc),
                     long_term});
    }

    // Runs the CAVLC loop over `bits` (with the stop bit appended); `end` gets
    // the reader's final position.
    H264Result<void> run(BitWriter bits, std::uint64_t* end = nullptr, std::uint64_t* stop = nullptr) {
        // Taken before finish appends the stop bit, so it marks the end of the real syntax. A test
        // that finds end equal to stop knows that the loop read neither too few bits nor too many.
        // The writer comes in by value, so the caller's copy is left as it was.
        if (stop) *stop = bits.position();
        slice.rbsp = bits.finish();
        // Each make call adds a slice to the picture state, so a second run on the same rig would
        // decode as slice 1. The rbsp is stored in the slice beforehand because the reader works
        // on those bytes.
        SliceDecoder d = SliceDecoder::make(slice, *state);
        media::BitReader reader(slice.rbsp);
        auto r = cavlc_decode_slice_data(d, reader);
        if (end) *end = reader.position();
        return r;
    }

    MacroblockInfo& mb(std::size_t a) { return state->macroblocks.at(a); }
};

std::string text(const H264Result<void>& r) { return r ? "ok" : r.error().message(); }

// The loop's limits and every error of the CAVLC macroblock syntax.
TEST(H264CavlcSliceData, ErrorsAndLimits) {
    struct Case {
        const char* name;
        SliceKind kind;
        std::uint32_t first_mb;
        std::size_t refs;
        std::function<void(BitWriter&)> bits;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"skip run to the end", kSliceP, 0, 1, [](BitWriter& w) { w.ue(2); }, "ok"},
        {"skip run to the end, more data", kSliceP, 0, 1, [](BitWriter& w) { w.ue(2).ue(0); },
         "invalid bitstream: macroblock address 2 out of range"},
        {"skip run past the end", kSliceP, 1, 1, [](BitWriter& w) { w.ue(2); },
         "invalid bitstream: mb_skip_run out of range"},
        {"first_mb_in_slice past the end", kSliceI, 2, 0, [](BitWriter& w) { w.ue(3); },
         "invalid bitstream: macroblock address 2 out of range"},
        {"coded macroblocks past the end", kSliceI, 1, 0,
         [](BitWriter& w) { w.ue(3).ue(0).se(0).bit(true).ue(3); },
         "invalid bitstream: macroblock address 2 out of range"},
        {"I mb_type", kSliceI, 0, 0, [](BitWriter& w) { w.ue(26); }, "invalid bitstream: mb_type 26 out of range"},
        {"P mb_type", kSliceP, 0, 1, [](BitWriter& w) { w.ue(0).ue(31); },
         "invalid bitstream: mb_type 31 out of range"},
        {"B mb_type", kSliceB, 0, 1, [](BitWriter& w) { w.ue(0).ue(49); },
         "invalid bitstream: mb_type 49 out of range"},
        {"P sub_mb_type", kSliceP, 0, 1, [](BitWriter& w) { w.ue(0).ue(3).ue(0).ue(4); },
         "invalid bitstream: sub_mb_type 4 out of range"},
        {"B sub_mb_type", kSliceB, 0, 1, [](BitWriter& w) { w.ue(0).ue(22).ue(13); },
         "invalid bitstream: sub_mb_type 13 out of range"},
        {"intra_chroma_pred_mode", kSliceI, 0, 0, [](BitWriter& w) { w.ue(1).ue(4); },
         "invalid bitstream: intra_chroma_pred_mode out of range"},
        {"coded_block_pattern", kSliceI, 0, 0,
         [](BitWriter& w) {
             // An I_NxN macroblock with sixteen set flags that keep the predicted modes, then
             // chroma mode 0. The pattern is coded as an index into a table of 48 entries, so 48
             // is one past the last.
             w.ue(0);
             for (int i = 0; i < 16; ++i) w.bit(true);
             w.ue(0).ue(48);
         },
         "invalid bitstream: coded_block_pattern out of range"},
        {"mb_qp_delta", kSliceI, 0, 0, [](BitWriter& w) { w.ue(1).ue(0).se(26); },
         "invalid bitstream: mb_qp_delta 26 out of range"},
        {"ref_idx beyond the list", kSliceP, 0, 3, [](BitWriter& w) { w.ue(0).ue(0).ue(40).se(0).se(0).ue(0); },
         "invalid bitstream: ref_idx 33 out of range (list 0, size 3)"},
        {"I_PCM one byte short", kSliceI, 0, 0,
         [](BitWriter& w) {
             // The code for 25 takes 9 bits, and 7 more reach the byte boundary. The 382 bytes
             // that follow and the one with the stop bit make 383, where the macroblock needs 384.
             w.ue(25).bits(0, 7);
             for (int i = 0; i < 382; ++i) w.bits(0x80, 8);  // and the stop bit's byte
         },
         "invalid bitstream: truncated I_PCM macroblock"},
        {"data ends inside a macroblock", kSliceI, 0, 0, [](BitWriter& w) { w.ue(1); },
         "bitstream error: unexpected end of bitstream"},
        {"TotalCoeff beyond an AC block", kSliceI, 0, 0,
         [](BitWriter& w) { w.ue(13).ue(0).se(0).bit(true).bits(0b0000000000001000, 16); },
         "invalid bitstream: TotalCoeff exceeds maxNumCoeff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A B slice also gets one list 1 reference, so that its cases reach the syntax element
        // under test and do not stop at an empty list.
        SliceRig rig(2, 1, c.kind, c.refs, c.kind == kSliceB ? 1 : 0);
        rig.slice.header.first_mb_in_slice = c.first_mb;
        BitWriter w;
        c.bits(w);
        EXPECT_EQ(text(rig.run(w)), c.message);
    }
}

// A P slice made of one skip run over the whole picture: rows are counted,
// finished one and two rows behind, and the skipped records hold the running QP.
TEST(H264CavlcSliceData, SkipRunCountsRowsAndFinishesThem) {
    SliceRig rig(2, 3, kSliceP, 1);
    rig.pps->pic_init_qp = 30;
    rig.slice.header.slice_qp_delta = -2;
    BitWriter w;
    w.ue(6);
    ASSERT_EQ(text(rig.run(w)), "ok");
    // The run covers all three rows. The two next values name the first row still to be done: 2
    // means rows 0 and 1 went through the filter stage, and 1 means that row 0 was handed on. The
    // picture's last rows are not flushed by the slice loop itself.
    EXPECT_EQ(rig.state->decoded_mbs, 6u);
    EXPECT_EQ(rig.state->complete_rows, 3u);
    EXPECT_EQ(rig.state->next_filter_row, 2u);
    EXPECT_EQ(rig.state->next_handed_row, 1u);
    for (std::size_t a = 0; a < 6; ++a) {
        EXPECT_EQ(rig.mb(a).kind, MbKind::PSkip);
        EXPECT_EQ(rig.mb(a).qp_y, 28);
        EXPECT_EQ(rig.mb(a).cbp, 0);
        EXPECT_EQ(rig.mb(a).slice_num, 0u);
    }
    // A slice that starts in row 1 completes rows 1 and 2 but not the picture's
    // top: nothing is finished.
    SliceRig late(2, 3, kSliceP, 1);
    // Address 2 is the start of row 1 in a picture two macroblocks wide, and the run of 4 covers
    // addresses 2 to 5. Rows count as complete from the top without a gap, so the untouched row 0
    // holds the count at 0.
    late.slice.header.first_mb_in_slice = 2;
    BitWriter w2;
    w2.ue(4);
    ASSERT_EQ(text(late.run(w2)), "ok");
    EXPECT_EQ(late.state->decoded_mbs, 4u);
    EXPECT_EQ(late.state->complete_rows, 0u);
    EXPECT_EQ(late.state->next_filter_row, 0u);
    EXPECT_EQ(late.mb(0).slice_num, kNotDecoded);
}

// ref_idx as te(v): no bits with one reference, one inverted bit with two,
// ue(v) with more; P_8x8ref0 reads none at all.
TEST(H264CavlcSliceData, ReferenceIndexCodes) {
    struct Case {
        std::size_t refs;
        std::function<void(BitWriter&)> ref_bits;
        std::int8_t expected;
    };
    const std::vector<Case> cases = {
        {1, [](BitWriter&) {}, 0},
        {2, [](BitWriter& w) { w.bit(false); }, 1},
        {2, [](BitWriter& w) { w.bit(true); }, 0},
        {3, [](BitWriter& w) { w.ue(2); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refs);
        SliceRig rig(1, 1, kSliceP, c.refs);
        BitWriter w;
        w.ue(0).ue(0);  // no skip, P_L0_16x16
        c.ref_bits(w);
        // With an inter macroblock, code number 0 of the coded block pattern means that nothing is
        // coded, so neither mb_qp_delta nor residual data follows. The same code in an I_NxN
        // macroblock would stand for pattern 47.
        w.se(0).se(0).ue(0);  // mvd, coded_block_pattern 0
        std::uint64_t end = 0, stop = 0;
        ASSERT_EQ(text(rig.run(w, &end, &stop)), "ok");
        // Position matters as much as value here: with a single reference the index is 0 whether
        // or not a stray bit was read, and only the end of the data tells the two apart.
        EXPECT_EQ(end, stop) << "every bit read, none past the data";
        EXPECT_EQ(rig.mb(0).ref_idx_l0, (std::array<std::int8_t, 4>{c.expected, c.expected, c.expected, c.expected}));
    }
    SliceRig rig(1, 1, kSliceP, 2);
    BitWriter w;
    w.ue(0).ue(4).ue(0).ue(1).ue(2).ue(3);  // P_8x8ref0 with 8x8, 8x4, 4x8, 4x4
    // One horizontal and vertical difference per sub-partition: the four types above split their
    // quadrants into 1, 2, 2 and 4 parts, which makes 9 pairs. No index bits are written although
    // two references are active.
    for (int i = 0; i < 1 + 2 + 2 + 4; ++i) w.se(0).se(0);
    w.ue(0);
    std::uint64_t end = 0, stop = 0;
    ASSERT_EQ(text(rig.run(w, &end, &stop)), "ok");
    EXPECT_EQ(end, stop);
    EXPECT_EQ(rig.mb(0).ref_idx_l0, (std::array<std::int8_t, 4>{0, 0, 0, 0}));
}

// I_PCM: alignment bits skipped, 384 samples copied, the record's fixed
// values; an I_16x16 macroblock with coded_block_pattern 0 still reads its
// mb_qp_delta and DC block.
TEST(H264CavlcSliceData, PcmAndIntra16x16WithoutPattern) {
    SliceRig rig(2, 1, kSliceI);
    // The offsets are chosen for the QP of 0 that an I_PCM macroblock records: 0 + 12 gives 12 for
    // Cb, while 0 - 3 is clipped to 0 for Cr. Equal offsets would not show whether the two were
    // exchanged.
    rig.pps->chroma_qp_index_offset = 12;
    rig.pps->second_chroma_qp_index_offset = -3;
    BitWriter w;
    w.ue(25).bits(0b1010101, 7);  // alignment bits need not be zero
    for (int i = 0; i < 384; ++i) w.bits(std::uint64_t((i * 7 + 1) & 255), 8);
    // I_16x16_0_0_0, DC chroma, mb_qp_delta -3, a DC block without
    // coefficients: nC is the I_PCM neighbour's 16, so the 6-bit code.
    w.ue(1).ue(0).se(-3).bits(0b000011, 6);
    std::uint64_t end = 0, stop = 0;
    ASSERT_EQ(text(rig.run(w, &end, &stop)), "ok");
    EXPECT_EQ(end, stop);
    const auto& planes = rig.state->planes;
    EXPECT_EQ(planes.luma[0], 1);
    // The planes span the whole picture, so the luma stride is 32 and the chroma stride 16.
    // Samples 0 to 255 are luma, 256 to 319 Cb and 320 to 383 Cr. The last luma sample is 255 * 7
    // + 1 = 1786, which leaves 250 in eight bits.
    EXPECT_EQ(planes.luma[15 * 32 + 15], std::uint8_t((255 * 7 + 1) & 255));
    EXPECT_EQ(planes.cb[0], std::uint8_t((256 * 7 + 1) & 255));
    EXPECT_EQ(planes.cr[7 * 16 + 7], std::uint8_t((383 * 7 + 1) & 255));
    const MacroblockInfo& pcm = rig.mb(0);
    EXPECT_EQ(pcm.kind, MbKind::IPcm);
    EXPECT_EQ(pcm.qp_y, 0);
    EXPECT_EQ(pcm.qp_cb, 12);
    EXPECT_EQ(pcm.qp_cr, 0);
    EXPECT_EQ(pcm.total_coeff[5], 16);
    EXPECT_EQ(pcm.total_coeff_chroma[7], 16);
    EXPECT_EQ(pcm.nonzero_blocks, 0xFFFF);
    // Pattern 0x2F is luma 15 with chroma 2 in the upper bits, as if every block were coded. Later
    // macroblocks and the deblocking stage can then treat I_PCM like any fully coded neighbour.
    EXPECT_EQ(pcm.cbp, 0x2F);
    EXPECT_EQ(pcm.dc_coded, 7);
    const MacroblockInfo& i16 = rig.mb(1);
    EXPECT_EQ(i16.kind, MbKind::I16x16);
    EXPECT_EQ(i16.qp_y, 23) << "I_PCM leaves the running QP at SliceQPY 26";
}

// ---- Slice setup ----------------------------------------------------------------------

TEST(H264SliceSetup, RecordsQpAndExplicitWeights) {
    SliceRig rig(1, 1, kSliceP, 2);
    rig.pps->pic_init_qp = 30;
    rig.pps->weighted_pred_flag = false;
    rig.slice.header.slice_qp_delta = 5;
    rig.slice.header.disable_deblocking_filter_idc = 2;
    rig.slice.header.slice_alpha_c0_offset_div2 = -3;
    rig.slice.header.slice_beta_offset_div2 = 2;
    PredWeightTable t;
    t.luma_log2_weight_denom = 5;
    t.chroma_log2_weight_denom = 3;
    // The fields are luma weight, luma offset, the Cb and Cr weights, then the Cb and Cr offsets.
    // The second entry is neutral: 32 is 1 << 5 and 8 is 1 << 3, matching the two denominators.
    t.weights[0] = {PredWeight{40, -3, {7, 9}, {1, -1}}, PredWeight{32, 0, {8, 8}, {0, 0}}};
    rig.slice.header.pred_weight_table = t;
    {
        SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
        EXPECT_EQ(d.weight_mode, kWeightDefault) << "weighted_pred_flag 0 ignores the table";
        EXPECT_TRUE(d.luma_weights[0].empty());
        EXPECT_EQ(d.qp_y, 35);
        EXPECT_EQ(d.slice_num, 0u);
    }
    rig.pps->weighted_pred_flag = true;
    SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
    // The first make call already took number 0, even though its decoder is gone, because the
    // slice records live in the picture state. This is also why two records are expected and the
    // one read is at index 1.
    EXPECT_EQ(d.slice_num, 1u);
    EXPECT_EQ(d.weight_mode, kWeightExplicit);
    EXPECT_EQ(d.luma_log2_weight_denom, 5);
    EXPECT_EQ(d.chroma_log2_weight_denom, 3);
    ASSERT_EQ(d.luma_weights[0].size(), 2u);
    EXPECT_EQ(d.luma_weights[0][0].weight, 40);
    EXPECT_EQ(d.luma_weights[0][0].offset, -3);
    EXPECT_EQ(d.chroma_weights[0][0].cb_weight, 7);
    EXPECT_EQ(d.chroma_weights[0][0].cb_offset, 1);
    EXPECT_EQ(d.chroma_weights[0][0].cr_weight, 9);
    EXPECT_EQ(d.chroma_weights[0][0].cr_offset, -1);
    ASSERT_EQ(rig.state->slice_records.size(), 2u);
    const SliceRecord& rec = rig.state->slice_records[1];
    EXPECT_EQ(rec.list0_ids, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(rec.list1_ids.empty());
    EXPECT_EQ(rec.disable_deblocking_filter_idc, 2u);
    // The header carries half of each filter offset, so -3 and 2 are stored doubled.
    EXPECT_EQ(rec.filter_offset_a, -6);
    EXPECT_EQ(rec.filter_offset_b, 4);
}

TEST(H264SliceSetup, ImplicitWeights) {
    struct Case {
        std::int32_t cur, poc0, poc1;
        bool long_term;
        std::int32_t w0, w1;
    };
    // With current 2 and references 0 and 8, tb is 2, td is 8 and tx is (16384 + 4) / 8 = 2048.
    // The factor (2 * 2048 + 32) >> 6 is 64, and a quarter of it gives w1 = 16 and w0 = 64 - 16 =
    // 48. For 16, 0 and 2 the factor is clipped to 1023; its quarter 255 exceeds 128, so both
    // weights fall back to 32.
    const std::vector<Case> cases = {
        {4, 0, 8, false, 32, 32},   // midpoint
        {2, 0, 8, false, 48, 16},   // DistScaleFactor 64
        {6, 8, 0, false, 48, 16},   // list 0 after, list 1 before
        {4, 4, 4, false, 32, 32},   // same POC
        {2, 0, 8, true, 32, 32},    // long-term
        {16, 0, 2, false, 32, 32},  // DistScaleFactor clipped to 1023, too far
        {-4, 0, 8, false, 96, -32},  // extrapolated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("cur {} poc0 {} poc1 {}", c.cur, c.poc0, c.poc1));
        SliceRig rig(1, 1, kSliceB, 0, 0, c.cur);
        rig.pps->weighted_bipred_idc = 2;
        // List 0 ends up with two frames and list 1 with one, so the table has two rows of one
        // entry. Entry 1 pairs list 0 index 1 with list 1 index 0, both at poc1; their distance is
        // zero and the weights must be equal.
        rig.add_ref(0, c.poc0, c.long_term);
        rig.add_ref(0, c.poc1);
        rig.add_ref(1, c.poc1);
        SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
        EXPECT_EQ(d.weight_mode, kWeightImplicit);
        ASSERT_EQ(d.implicit_row_length, 1u);
        ASSERT_EQ(d.implicit_weights.size(), 2u);
        EXPECT_EQ(d.implicit_weights[0].w0, c.w0);
        EXPECT_EQ(d.implicit_weights[0].w1, c.w1);
        EXPECT_EQ(d.implicit_weights[1].w0, 32) << "the pair of one frame";
        EXPECT_TRUE(d.dist_scale.empty()) << "spatial direct";
    }
}

TEST(H264SliceSetup, TemporalDirectScaleFactors) {
    // The current picture has order count 4, and the first list 1 frame, added last with count 8,
    // is the co-located one. A factor of 256 is unit scale, since motion vectors are scaled by
    // (factor * mv + 128) >> 8.
    SliceRig rig(1, 1, kSliceB, 0, 0, 4);
    rig.slice.header.direct_spatial_mv_pred_flag = false;
    rig.add_ref(0, 0);
    rig.add_ref(0, 8);
    rig.add_ref(0, 2, true);
    rig.add_ref(0, 6);
    rig.add_ref(1, 8);
    SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
    ASSERT_EQ(d.dist_scale.size(), 4u);
    EXPECT_EQ(d.dist_scale[0].factor, 128);  // tb 4, td 8
    EXPECT_FALSE(d.dist_scale[0].copy_col);
    EXPECT_EQ(d.dist_scale[1].factor, 256) << "the co-located frame's POC";
    EXPECT_TRUE(d.dist_scale[1].copy_col);
    EXPECT_EQ(d.dist_scale[2].factor, 256) << "long-term";
    EXPECT_TRUE(d.dist_scale[2].copy_col);
    EXPECT_EQ(d.dist_scale[3].factor, -256);  // tb -2, td 2: (-16384 + 32) >> 6
    EXPECT_EQ(d.weight_mode, kWeightDefault);
}

// ---- Macroblock operations -------------------------------------------------------------

// Neighbours by slice membership on a 4x3 picture: each letter is the slice
// of a macroblock ('.' not decoded); the current slice is 1.
TEST(H264MacroblockLayer, NeighboursFollowSliceMembership) {
    struct Case {
        const char* grid;  // 12 macroblocks, raster order
        std::uint64_t addr;
        std::array<bool, 4> abcd;
    };
    // The four flags stand for left, top, top right and top left. In the third grid address 10 is
    // column 2 of row 2: its left 9, top 6 and top right 7 belong to slice 1, but top left 5
    // belongs to slice 0 and must not be used.
    const std::vector<Case> cases = {
        {"000000......", 6, {false, false, false, false}},  // slice starts mid-row
        {"0000001.....", 7, {true, false, false, false}},
        {"00000011.1..", 10, {true, true, true, false}},
        {"11111111....", 8, {false, true, true, false}},   // left picture edge
        {"11111111....", 11, {false, true, false, true}},  // right edge, A not decoded
        {"1...........", 1, {true, false, false, false}},  // top row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.grid, c.addr));
        SliceRig rig(4, 3, kSliceI);
        (void)SliceDecoder::make(rig.slice, *rig.state);
        // The second decoder on this picture gets number 1, so the digit 0 in a grid means an
        // earlier slice of the same picture. The grid is written into the records afterwards and
        // has to be in place before start_macroblock looks at the neighbours.
        SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
        ASSERT_EQ(d.slice_num, 1u);
        for (std::size_t a = 0; a < 12; ++a)
            rig.mb(a).slice_num = c.grid[a] == '.' ? kNotDecoded : std::uint32_t(c.grid[a] - '0');
        // A stale value from an earlier decode of the same address, which start_macroblock has to
        // clear.
        rig.mb(c.addr).kind = MbKind::I16x16;
        start_macroblock(d, c.addr);
        EXPECT_EQ(d.mb_x, c.addr % 4);
        EXPECT_EQ(d.mb_y, c.addr / 4);
        EXPECT_EQ(bool(d.left_mb.available), c.abcd[0]);
        EXPECT_EQ(bool(d.top_mb.available), c.abcd[1]);
        EXPECT_EQ(bool(d.top_right_mb.available), c.abcd[2]);
        EXPECT_EQ(bool(d.top_left_mb.available), c.abcd[3]);
        EXPECT_EQ(rig.mb(c.addr).slice_num, 1u);
        EXPECT_EQ(rig.mb(c.addr).kind, MbKind::Unset) << "the record starts empty";
    }
}

TEST(H264MacroblockLayer, QuantisationParameter) {
    SliceRig rig(1, 1, kSliceI);
    SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
    start_macroblock(d, 0);
    struct Step {
        std::int32_t qp, delta, result;
    };
    // The sum wraps modulo 52: 51 + 25 = 76 becomes 24, and 0 - 1 becomes 51. The range check
    // comes before the update, so the rejected delta further down leaves the running QP at 20.
    for (const Step& s : std::vector<Step>{{51, 25, 24}, {51, 1, 0}, {0, -1, 51}, {30, -26, 4}, {26, 0, 26}}) {
        d.qp_y = s.qp;
        ASSERT_TRUE(apply_mb_qp_delta(d, s.delta));
        EXPECT_EQ(d.qp_y, s.result) << s.qp << " " << s.delta;
    }
    d.qp_y = 20;
    EXPECT_EQ(apply_mb_qp_delta(d, -27).error().message(), "invalid bitstream: mb_qp_delta -27 out of range");
    EXPECT_EQ(d.qp_y, 20);
    struct Chroma {
        std::int32_t qp, offset_cb, offset_cr;
        std::uint8_t cb, cr;
    };
    // The offset is added and the sum clipped to 0..51 before the chroma table is read. From 51,
    // an offset of 12 stays at 51 and maps to 39, while -12 gives 39 and maps to 35. Values below
    // 30 map to themselves; 30 maps to 29 and 33 to 32.
    for (const Chroma& c : std::vector<Chroma>{{51, 12, -12, 39, 35}, {0, -12, 0, 0, 0}, {30, 0, 3, 29, 32}}) {
        d.qp_y = c.qp;
        d.chroma_qp_offset = {c.offset_cb, c.offset_cr};
        store_macroblock_qp(d);
        EXPECT_EQ(d.mb().qp_y, c.qp);
        EXPECT_EQ(d.mb().qp_cb, c.cb);
        EXPECT_EQ(d.mb().qp_cr, c.cr);
    }
}

// Intra4x4 and Intra8x8 mode prediction on a 2x2 picture: the current
// macroblock 3 has its left neighbour 2 and upper neighbour 1.
TEST(H264MacroblockLayer, IntraModePrediction) {
    struct Case {
        const char* name;
        bool constrained;
        MbKind left, top;
        std::uint8_t left_mode, top_mode;
        bool transform_8x8;
        std::int8_t rem0;
        std::uint8_t expected;  // mode of the first block
    };
    // The prediction is the smaller of the left and upper modes, and a neighbour without modes of
    // its own counts as DC, mode 2. An inter neighbour under constrained intra prediction is
    // stricter: it forces the whole prediction to DC, so the result is 2 although the upper mode
    // is 1. A remainder below the prediction is the mode itself; otherwise it is raised by one, so
    // 3 against 3 gives 4.
    const std::vector<Case> cases = {
        {"min of both", false, MbKind::I4x4, MbKind::I4x4, 6, 4, false, -1, 4},
        {"I_16x16 left counts as DC", false, MbKind::I16x16, MbKind::I4x4, 0, 0, false, -1, 0},
        {"I_PCM left counts as DC", false, MbKind::IPcm, MbKind::I4x4, 0, 1, false, -1, 1},
        {"inter left, unconstrained", false, MbKind::Inter, MbKind::I4x4, 0, 1, false, -1, 1},
        {"inter left, constrained", true, MbKind::Inter, MbKind::I4x4, 0, 1, false, -1, 2},
        {"rem below predicted", false, MbKind::I4x4, MbKind::I4x4, 3, 3, false, 2, 2},
        {"rem at predicted", false, MbKind::I4x4, MbKind::I4x4, 3, 3, false, 3, 4},
        {"rem above predicted", false, MbKind::I4x4, MbKind::I4x4, 3, 3, false, 7, 8},
        {"8x8 from 4x4 neighbours", false, MbKind::I4x4, MbKind::I4x4, 5, 7, true, -1, 5},
        {"8x8 from 8x8 neighbours", false, MbKind::I8x8, MbKind::I8x8, 8, 6, true, -1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceRig rig(2, 2, kSliceI);
        rig.pps->constrained_intra_pred_flag = c.constrained;
        SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
        for (std::size_t a = 0; a < 3; ++a) rig.mb(a).slice_num = 0;
        rig.mb(2).kind = c.left;
        rig.mb(1).kind = c.top;
        if (c.left == MbKind::I4x4 || c.left == MbKind::I8x8) {
            // The modes are stored in raster order, four to a row. Filling the rest with 1 makes a
            // read of the wrong entry change the result in the cases whose modes are larger than
            // that.
            rig.mb(2).intra_pred_modes.fill(1);
            rig.mb(2).intra_pred_modes[3] = c.left_mode;  // block (3, 0)
        }
        if (c.top == MbKind::I4x4 || c.top == MbKind::I8x8) {
            rig.mb(1).intra_pred_modes.fill(1);
            rig.mb(1).intra_pred_modes[12] = c.top_mode;  // block (0, 3)
        }
        start_macroblock(d, 3);
        // A remainder of -1 means that the predicted mode is kept. Only block 0 gets the value of
        // the case, so the modes of the later blocks follow from prediction alone.
        d.syntax.rem_intra_modes.fill(-1);
        d.syntax.rem_intra_modes[0] = c.rem0;
        derive_intra_pred_modes(d, c.transform_8x8);
        EXPECT_EQ(d.mb().intra_pred_modes[0], c.expected);
        if (c.transform_8x8) {
            EXPECT_EQ(d.mb().intra_pred_modes[5], c.expected) << "the quadrant's four entries";
            // Quadrant 1 reads the current quadrant 0 on its left.
            EXPECT_EQ(d.mb().intra_pred_modes[2], std::min<std::uint8_t>(c.expected, 1));
        } else {
            // Block (1, 0) reads block (0, 0) on its left and (1, 3) above.
            EXPECT_EQ(d.mb().intra_pred_modes[1], std::min<std::uint8_t>(c.expected, c.top == MbKind::I4x4 ? 1 : 2));
        }
    }
}

TEST(H264MacroblockLayer, CoefficientCountPrediction) {
    SliceRig rig(2, 2, kSliceI);
    SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
    for (std::size_t a = 0; a < 3; ++a) rig.mb(a).slice_num = 0;
    rig.mb(2).total_coeff.fill(3);
    // Entries 0 to 3 are Cb and 4 to 7 are Cr, each a 2x2 square in raster order. Every entry
    // differs so that a wrong index shows in the average; the numbers need not be counts that a
    // real block could have.
    rig.mb(2).total_coeff_chroma = {1, 2, 3, 4, 5, 6, 7, 8};
    rig.mb(1).total_coeff.fill(4);
    rig.mb(1).total_coeff_chroma = {10, 11, 12, 13, 14, 15, 16, 17};
    start_macroblock(d, 3);
    EXPECT_EQ(predict_luma_total_coeff(d.mb(), neighbours_of(d), 0), 4);  // (3 + 4 + 1) >> 1
    d.mb().total_coeff[0] = 9;
    EXPECT_EQ(predict_luma_total_coeff(d.mb(), neighbours_of(d), 1), 7);  // own block 0 (9), upper 4
    EXPECT_EQ(predict_luma_total_coeff(d.mb(), neighbours_of(d), 4), 6);  // left 3, own block 0 (9)
    EXPECT_EQ(predict_chroma_total_coeff(d.mb(), neighbours_of(d), 0, 0), 7);   // left Cb 1 (2), upper Cb 2 (12)
    EXPECT_EQ(predict_chroma_total_coeff(d.mb(), neighbours_of(d), 1, 0), 11);  // left Cr 1 (6), upper Cr 2 (16)
    d.mb().total_coeff_chroma[4] = 2;
    EXPECT_EQ(predict_chroma_total_coeff(d.mb(), neighbours_of(d), 1, 1), 10);  // own Cr 0 (2), upper Cr 3 (17)

    // An I_PCM upper neighbour and no left one: its 16 unrounded.
    SliceRig edge(2, 2, kSliceI);
    // With one neighbour available its count is taken as it stands; averaging it with an absent
    // one as 0 would give 8. Block 1 has two neighbours, its own block 0 and the macroblock above,
    // and gets (0 + 16 + 1) >> 1 = 8.
    SliceDecoder e = SliceDecoder::make(edge.slice, *edge.state);
    edge.mb(0).slice_num = 0;
    edge.mb(0).total_coeff.fill(16);
    start_macroblock(e, 2);
    EXPECT_EQ(predict_luma_total_coeff(e.mb(), neighbours_of(e), 0), 16);
    EXPECT_EQ(predict_luma_total_coeff(e.mb(), neighbours_of(e), 1), 8) << "own block 0 counts 0";
}

TEST(H264MacroblockLayer, Transform8x8Permission) {
    struct Case {
        MbKind kind;
        std::uint8_t shape;
        std::array<SubMbInfo, 4> sub;
        bool inference;
        bool allowed;
    };
    // The split entry differs from the whole one in its second field alone, which must be enough
    // to forbid the transform. A direct quadrant depends on the inference flag, because without it
    // the motion may vary between the 4x4 blocks inside the quadrant.
    const SubMbInfo direct{1, 0, 3}, whole{0, 0, 1}, split{0, 1, 1};
    const std::vector<Case> cases = {
        {MbKind::BDirect16x16, 0, {}, true, true},
        {MbKind::BDirect16x16, 0, {}, false, false},
        {MbKind::Inter, 0, {}, false, true},
        {MbKind::Inter, 3, {whole, whole, whole, whole}, false, true},
        {MbKind::Inter, 3, {whole, direct, whole, whole}, true, true},
        {MbKind::Inter, 3, {whole, direct, whole, whole}, false, false},
        {MbKind::Inter, 3, {whole, whole, split, whole}, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SliceRig rig(1, 1, kSliceB, 1, 1);
        rig.sps->direct_8x8_inference_flag = c.inference;
        SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
        d.syntax.kind = c.kind;
        d.syntax.shape = c.shape;
        d.syntax.sub = c.sub;
        EXPECT_EQ(transform_8x8_allowed(d), c.allowed) << "case " << i;
    }
}

TEST(H264MacroblockLayer, PSkipWithoutReferencesFails) {
    // No reference count is given, so list 0 is empty and the skipped macroblock has nothing to
    // predict from. Kind and QP must be in the record even though the call fails, so that it does
    // not stay half empty for code that reads it later.
    SliceRig rig(1, 1, kSliceP);
    rig.pps->pic_init_qp = 33;
    SliceDecoder d = SliceDecoder::make(rig.slice, *rig.state);
    start_macroblock(d, 0);
    EXPECT_EQ(decode_skipped_macroblock(d).error().message(), "invalid bitstream: P_Skip with empty reference list");
    EXPECT_EQ(d.mb().kind, MbKind::PSkip);
    EXPECT_EQ(d.mb().qp_y, 33);
}

}  // namespace
}  // namespace h264_cavlc_test
