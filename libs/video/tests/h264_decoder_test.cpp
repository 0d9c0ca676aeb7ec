// The decoder front end: avcC, the NAL unit loop, picture boundaries, errors,
// memory limits, gap concealment and shared output, on hand-made and x264
// streams.
#include <gtest/gtest.h>

#include <new>

#include <fmt/format.h>

#include "h264/fault.hpp"
#include "h264_compare.hpp"
#include "h264_test_util.hpp"
#include "ostrel/media/bitstream.hpp"
#include "ostrel/media/isobmff/demux.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace h264_decoder_test {

using namespace ostrel;
using namespace ostrel::video::h264;
using h264test::BitWriter;

namespace {

// One Annex B NAL unit with emulation prevention.
std::vector<std::uint8_t> nal(int type, int ref_idc, const std::vector<std::uint8_t>& rbsp) {
    return h264test::annex_b_nal(type, ref_idc, rbsp);
}

std::vector<std::uint8_t> sps_rbsp(std::uint64_t w_minus1 = 1, std::uint64_t h_minus1 = 1, int level = 30) {
    BitWriter w;
    w.bits(66, 8).bits(0, 8).bits(level, 8).ue(0).ue(0).ue(2);  // frame_num 4 bits, POC type 2
    w.ue(2).bit(false).ue(w_minus1).ue(h_minus1).bit(true).bit(true).bit(false).bit(false);
    return w.finish();
}

std::vector<std::uint8_t> pps_rbsp() {
    BitWriter w;
    w.ue(0).ue(0).bit(false).bit(false).ue(0).ue(0).ue(0).bit(false).bits(0, 2).se(0).se(0).se(0);
    w.bit(false).bit(false).bit(false);
    return w.finish();
}

// An I slice (IDR when idr) or a P slice of a picture with POC type 2.
std::vector<std::uint8_t> slice(bool idr, std::uint32_t frame_num, std::uint32_t first_mb = 0, bool p = false,
                                int ref_idc = 1, std::uint32_t idr_pic_id = 0) {
    BitWriter w;
    w.ue(first_mb).ue(p ? 5 : 7).ue(0).bits(frame_num, 4);
    if (idr) w.ue(idr_pic_id);
    if (p) w.bit(false).bit(false);  // no override, no modification
    if (ref_idc) {
        if (idr) w.bit(false).bit(false);
        else w.bit(false);
    }
    w.se(0);
    return nal(idr ? 5 : 1, ref_idc, w.finish());
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> headers() { return cat({nal(7, 3, sps_rbsp()), nal(8, 3, pps_rbsp())}); }

std::string error_text(const H264Result<std::vector<Picture>>& r) { return r ? "ok" : r.error().message(); }

// The hand-made slices below carry no slice data: a stand-in slice data stage
// records each slice and decodes no macroblock, so the tests see the front end
// alone.
H264Result<void> no_slice_data(const PendingSlice&, PictureDecodeState& s) {
    s.slice_records.emplace_back();
    return {};
}

H264Decoder front_end_decoder() {
    H264Decoder dec;
    dec.set_slice_data_decoder(&no_slice_data);
    return dec;
}

TEST(H264Decoder, AvcCRecord) {
    EXPECT_EQ(H264Decoder::from_avcc(std::vector<std::uint8_t>(6, 1)).error().message(),
              "invalid bitstream: avcC too short");
    EXPECT_EQ(H264Decoder::from_avcc(std::vector<std::uint8_t>{0, 66, 0, 30, 0xFF, 0xE0, 0}).error().message(),
              "invalid bitstream: unsupported avcC version 0");
    EXPECT_EQ(H264Decoder::from_avcc(std::vector<std::uint8_t>{1, 66, 0, 30, 0xFF, 0xE1, 0, 9, 0x67}).error().message(),
              "invalid bitstream: avcC truncated");
    // One SPS entry and nothing after it: the PPS count is missing.
    auto sps = sps_rbsp();
    std::vector<std::uint8_t> rec{1, 66, 0, 30, 0xFF, 0xE1, 0, std::uint8_t(sps.size() + 1), 0x67};
    rec.insert(rec.end(), sps.begin(), sps.end());
    EXPECT_EQ(H264Decoder::from_avcc(rec).error().message(), "invalid bitstream: avcC truncated");

    auto pps = pps_rbsp();
    rec.push_back(1);
    rec.push_back(0);
    rec.push_back(std::uint8_t(pps.size() + 1));
    rec.push_back(0x68);
    rec.insert(rec.end(), pps.begin(), pps.end());
    auto dec = H264Decoder::from_avcc(rec);
    ASSERT_TRUE(dec) << dec.error().message();
    // 4-byte prefixes: one whole slice, then a prefix that promises too much.
    auto s = slice(true, 0);
    std::vector<std::uint8_t> sample{0, 0, 0, std::uint8_t(s.size() - 4)};
    sample.insert(sample.end(), s.begin() + 4, s.end());
    sample.insert(sample.end(), {0, 0, 0, 50, 0x65});
    auto r = dec->decode_sample(sample, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), H264Error::Kind::Bitstream);
    EXPECT_EQ(r.error().message(), "bitstream error: unexpected end of bitstream");
    EXPECT_TRUE(dec->flush().empty()) << "nothing of the failed sample is decoded";
}

TEST(H264Decoder, NalUnitLoop) {
    H264Decoder dec;
    EXPECT_EQ(dec.decode_nal_units(std::vector<std::uint8_t>{0x80}, 0).error().message(),
              "invalid bitstream: forbidden_zero_bit set");
    EXPECT_EQ(dec.decode_nal_units(std::vector<std::uint8_t>{0x02, 0x80}, 0).error().message(),
              "unsupported: data partitioning (Extended profile)");
    // Access unit delimiter and SEI only: no pictures.
    auto r = dec.decode_sample(cat({nal(9, 0, {0x10}), nal(6, 0, {0x05, 0x00, 0x80})}), 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // A slice naming a PPS that never came.
    EXPECT_EQ(error_text(dec.decode_sample(slice(true, 0), 1)), "missing parameter set: PPS 0");
}

TEST(H264Decoder, PictureBoundaries) {
    // 2x2 macroblocks; slices start at macroblocks 0 and 2.
    H264Decoder dec = front_end_decoder();
    EXPECT_EQ(error_text(dec.decode_sample(cat({headers(), slice(true, 0, 2)}), 0)),
              "invalid bitstream: stream does not start with the first slice of a picture");
    auto r = dec.decode_sample(cat({headers(), slice(true, 0, 0), slice(true, 0, 2)}), 1);
    ASSERT_TRUE(r) << r.error().message();
    // The same two slices over two samples are two pictures.
    ASSERT_TRUE(dec.decode_sample(slice(false, 1, 0), 2));
    ASSERT_TRUE(dec.decode_sample(slice(false, 1, 2), 3));
    // A second slice starting at macroblock 0 always starts a picture.
    ASSERT_TRUE(dec.decode_sample(cat({slice(false, 2, 0), slice(false, 2, 0)}), 4));
    auto rest = dec.flush();
    std::vector<std::uint64_t> tags;
    for (const auto& p : rest) tags.push_back(p.tag);
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 2, 3, 4, 4}));
    EXPECT_TRUE(rest[0].idr);
    EXPECT_EQ(rest[0].width, 32u);
    EXPECT_EQ(rest[0].colour_primaries, 2);
    EXPECT_EQ(rest[0].video_full_range_flag, 0);
    EXPECT_EQ(rest[0].sar_width, 0);
    // Five pictures of one size reuse one working state.
    EXPECT_EQ(dec.pooled_states(), 1u);
    // Reference frames stay after a flush: a P slice still finds its reference.
    auto p = dec.decode_sample(slice(false, 3, 0, true), 5);
    EXPECT_TRUE(p) << error_text(p);
}

TEST(H264Decoder, InterSliceWithoutReferences) {
    H264Decoder dec = front_end_decoder();
    EXPECT_EQ(error_text(dec.decode_sample(cat({headers(), slice(false, 1, 0, true)}), 0)),
              "invalid bitstream: no reference pictures available for inter slice");
    // The picture was started all the same and is output; the decoder goes on.
    EXPECT_EQ(dec.flush().size(), 1u);
    EXPECT_TRUE(dec.decode_sample(slice(true, 0), 1));
}

TEST(H264Decoder, FrameNumGapInfersFrames) {
    H264Decoder dec = front_end_decoder();
    ASSERT_TRUE(dec.decode_sample(cat({headers(), slice(true, 0)}), 0));
    ASSERT_TRUE(dec.decode_sample(slice(false, 1), 1));
    ASSERT_TRUE(dec.decode_sample(slice(false, 5, 0, true), 2));  // 2, 3, 4 inferred
    EXPECT_EQ(dec.prev_ref_frame_num(), 5u);
    std::size_t inferred = 0;
    for (const auto& e : dec.dpb().entries) inferred += e.non_existing ? 1 : 0;
    // max_num_ref_frames 2: storing frame 5 leaves inferred frame 4 beside it.
    EXPECT_EQ(inferred, 1u);
    EXPECT_EQ(dec.dpb().entries.back().frame_num, 5u);
    EXPECT_EQ(dec.flush().size(), 3u) << "inferred frames are never output";
}

// A frame_num jump over most of a 16-bit range stays cheap: only the inferred
// frames that can outlast the sliding window get samples.
TEST(H264Decoder, HugeFrameNumGapStaysCheap) {
    BitWriter sps;
    sps.bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(12).ue(2);  // 16-bit frame_num, POC type 2
    sps.ue(2).bit(false).ue(1).ue(1).bit(true).bit(true).bit(false).bit(false);
    auto i_slice = [](bool idr, std::uint32_t frame_num) {
        BitWriter w;
        w.ue(0).ue(7).ue(0).bits(frame_num, 16);
        if (idr) w.ue(0).bit(false).bit(false);
        else w.bit(false);
        w.se(0);
        return nal(idr ? 5 : 1, 1, w.finish());
    };
    H264Decoder dec = front_end_decoder();
    ASSERT_TRUE(dec.decode_sample(cat({nal(7, 3, sps.finish()), nal(8, 3, pps_rbsp()), i_slice(true, 0)}), 0));
    ASSERT_TRUE(dec.decode_sample(i_slice(false, 60000), 1));
    EXPECT_EQ(dec.prev_ref_frame_num(), 60000u);
    std::vector<std::uint32_t> refs;
    for (const auto& e : dec.dpb().entries)
        if (e.is_reference()) refs.push_back(e.frame_num);
    EXPECT_EQ(refs, (std::vector<std::uint32_t>{59999, 60000}));
    EXPECT_EQ(dec.poc_state().prev_frame_num, 60000u);
    EXPECT_EQ(dec.flush().size(), 2u);
}

TEST(H264Decoder, PictureSizeLimits) {
    {
        H264Decoder dec = front_end_decoder();  // 8192 x 8224 luma samples
        auto big = cat({nal(7, 3, sps_rbsp(511, 513, 52)), nal(8, 3, pps_rbsp()), slice(true, 0)});
        EXPECT_EQ(error_text(dec.decode_sample(big, 0)),
                  "unsupported: picture of 8192x8224 samples exceeds the limit of 67108864 samples");
    }
    H264Decoder dec = front_end_decoder();
    dec.set_declared_size(20, 32);  // rounds up to 32x32: the 2x2-macroblock stream fits
    EXPECT_TRUE(dec.decode_sample(cat({headers(), slice(true, 0)}), 0));
    dec.set_declared_size(16, 16);
    EXPECT_EQ(error_text(dec.decode_sample(slice(false, 1), 1)),
              "invalid bitstream: picture of 32x32 samples exceeds the track's size 16x16");
}

TEST(H264Decoder, RedundantSlicesAreDropped) {
    BitWriter pps;
    pps.ue(0).ue(0).bit(false).bit(false).ue(0).ue(0).ue(0).bit(false).bits(0, 2).se(0).se(0).se(0);
    pps.bit(false).bit(false).bit(true);  // redundant_pic_cnt_present_flag
    auto coded = [](std::uint32_t redundant_pic_cnt) {
        BitWriter w;
        w.ue(0).ue(7).ue(0).bits(0, 4).ue(0).ue(redundant_pic_cnt).bit(false).bit(false).se(0);
        return nal(5, 1, w.finish());
    };
    H264Decoder dec = front_end_decoder();
    auto r = dec.decode_sample(cat({nal(7, 3, sps_rbsp()), nal(8, 3, pps.finish()), coded(1)}), 0);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_TRUE(dec.flush().empty());
    EXPECT_FALSE(dec.active_sps());
    ASSERT_TRUE(dec.decode_sample(coded(0), 1));
    EXPECT_EQ(dec.flush().size(), 1u);
}

TEST(H264Decoder, SpsChangeReleasesWaitingFrames) {
    H264Decoder dec = front_end_decoder();
    ASSERT_TRUE(dec.decode_sample(cat({headers(), slice(true, 0)}), 0));
    ASSERT_TRUE(dec.decode_sample(slice(false, 1), 1));
    // A new SPS of another size: what waited for output leaves at the first
    // picture that uses it, before that picture is decoded.
    auto r = dec.decode_sample(cat({nal(7, 3, sps_rbsp(3, 1)), nal(8, 3, pps_rbsp()), slice(true, 0, 0, false, 1, 1)}), 2);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].width, 32u);
    auto rest = dec.flush();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].width, 64u);
}

// Long-term references through the whole loop: an IDR kept long-term, a
// picture marking itself long-term (operation 6) and predicting from the
// first through a long-term modification, and operation 4 ending both.
TEST(H264Decoder, LongTermReferences) {
    H264Decoder dec = front_end_decoder();
    BitWriter idr;
    idr.ue(0).ue(7).ue(0).bits(0, 4).ue(0).bit(false).bit(true).se(0);
    BitWriter p1;
    p1.ue(0).ue(5).ue(0).bits(1, 4).bit(false).bit(true).ue(2).ue(0).ue(3);
    p1.bit(true).ue(6).ue(1).ue(0).se(0);
    ASSERT_TRUE(dec.decode_sample(cat({headers(), nal(5, 3, idr.finish())}), 0));
    ASSERT_TRUE(dec.decode_sample(nal(1, 2, p1.finish()), 1));
    std::vector<std::uint32_t> long_term;
    for (const auto& e : dec.dpb().entries)
        if (e.marking == RefMarking::LongTerm) long_term.push_back(e.long_term_frame_idx);
    EXPECT_EQ(long_term, (std::vector<std::uint32_t>{0, 1}));
    BitWriter p2;
    p2.ue(0).ue(5).ue(0).bits(2, 4).bit(false).bit(false).bit(true).ue(4).ue(0).ue(0).se(0);
    ASSERT_TRUE(dec.decode_sample(nal(1, 2, p2.finish()), 2));
    for (const auto& e : dec.dpb().entries) EXPECT_NE(e.marking, RefMarking::LongTerm);
    EXPECT_EQ(dec.flush().size(), 3u);
}

// Slice data stages standing in for broken and failing slices.
void decode_two_rows(PictureDecodeState& s) {
    s.slice_records.emplace_back();
    const auto n = std::uint32_t(s.slice_records.size() - 1);
    std::fill(s.planes.luma.begin(), s.planes.luma.end(), 50);
    for (auto& mb : s.macroblocks) {
        mb.slice_num = n;
        mb.kind = MbKind::I16x16;
    }
    s.complete_rows = s.height_mbs;
    finish_rows(s, false);  // filters rows 0-2, hands on rows 0 and 1
}

H264Result<void> fault_after_two_rows(const PendingSlice&, PictureDecodeState& s) {
    decode_two_rows(s);
    decoder_fault("broken invariant");
}

H264Result<void> out_of_memory_after_two_rows(const PendingSlice&, PictureDecodeState& s) {
    decode_two_rows(s);
    throw std::bad_alloc();
}

H264Result<void> failing_slices(const PendingSlice&, PictureDecodeState& s) {
    const auto n = s.slice_records.size();
    s.slice_records.emplace_back();
    return tl::unexpected(H264Error::invalid(n == 0 ? "first" : "second"));
}

TEST(H264Decoder, InternalFaultConcealsThePicture) {
    // A broken invariant and memory running out are contained alike.
    for (const auto stage : {&fault_after_two_rows, &out_of_memory_after_two_rows}) {
        SCOPED_TRACE(stage == &fault_after_two_rows ? "decoder fault" : "allocation failure");
        H264Decoder dec;
        dec.set_slice_data_decoder(stage);
        auto stream = cat({nal(7, 3, sps_rbsp(1, 3)), nal(8, 3, pps_rbsp()), slice(true, 0)});  // 2x4 macroblocks
        EXPECT_EQ(error_text(dec.decode_sample(stream, 0)),
                  "invalid bitstream: internal error while decoding a picture");
        auto out = dec.flush();
        ASSERT_EQ(out.size(), 1u);
        const Picture& p = out[0];
        EXPECT_EQ(p.luma[31 * 32], 50) << "rows handed on before the fault keep their samples";
        EXPECT_EQ(p.luma[32 * 32], 128) << "later rows are mid-grey";
        EXPECT_EQ(p.luma[63 * 32 + 31], 128);
        EXPECT_EQ(p.cb[0], 128);
        // The decoder goes on with the next picture.
        dec.set_slice_data_decoder(&failing_slices);
        auto r = dec.decode_sample(cat({slice(false, 1, 0), slice(false, 1, 4)}), 1);
        EXPECT_EQ(error_text(r), "invalid bitstream: first") << "the first slice error of a picture is reported";
        out = dec.flush();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(dec.take_error(), std::nullopt);
    }
}

// Dropping a reference picture from an x264 stream: the gap is concealed and
// every later picture is still output.
TEST(H264Decoder, LostReferencePictureIsConcealed) {
    if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
    const auto file = h264test::temp_dir() / "lost.mp4";
    h264test::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=32x32:rate=25 -frames:v 8 "
                              "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params ref=2:keyint=50 -y '{}'",
                              file.string()));
    auto src = media::FileSource::open(file);
    ASSERT_TRUE(src);
    auto movie = media::probe_movie_boxes(**src);
    ASSERT_TRUE(movie);
    const auto& track = movie->tracks.at(0);
    auto dec = H264Decoder::from_avcc(media::build_avcc(std::get<media::AvcConfig>(track.sample_entries[0].config)));
    ASSERT_TRUE(dec);
    dec->set_declared_size(track.sample_entries[0].visual->width, track.sample_entries[0].visual->height);
    std::size_t out = 0;
    for (std::size_t i = 0; i < track.samples.size(); ++i) {
        if (i == 3) continue;
        std::vector<std::uint8_t> b(track.samples[i].size);
        ASSERT_TRUE((*src)->read_at(track.samples[i].offset, b));
        auto r = dec->decode_sample(b, i);
        ASSERT_TRUE(r) << i << ": " << r.error().message();
        out += r->size();
    }
    out += dec->flush().size();
    EXPECT_EQ(out, 7u);
}

// Pictures handed on sharing their frames carry the same samples as copied
// ones, and keep them while they are held: through the decoding of every
// later picture (B-frames, recycled frames and planes) and past the decoder's
// end. The cropped window (72x40 of 80x48) is read through the frame's stride.
TEST(H264Decoder, SharedOutputEqualsCopiedOutput) {
    if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
    const auto file = h264test::temp_dir() / "shared.264";
    h264test::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=72x40:rate=25 -frames:v 24 "
                              "-pix_fmt yuv420p -c:v libx264 -x264-params bframes=3:ref=3:keyint=10 -f h264 -y '{}'",
                              file.string()));
    std::vector<std::string> copied;
    const auto run_copied = h264test::decode_file(
        file, [&](const Picture& p, const H264Decoder&) { copied.push_back(h264test::picture_md5(p)); });
    std::vector<Picture> held;
    const auto run_shared = h264test::decode_file(
        file, [&](const Picture& p, const H264Decoder&) { held.push_back(p); },
        [](H264Decoder& d) { d.set_copy_output(false); });
    ASSERT_EQ(run_copied.failure, "");
    ASSERT_EQ(run_shared.failure, "");
    EXPECT_TRUE(run_copied.errors.empty() && run_shared.errors.empty());
    ASSERT_EQ(copied.size(), 24u);
    ASSERT_EQ(held.size(), copied.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        const Picture& p = held[i];
        ASSERT_TRUE(p.frame) << "picture " << i << " was copied";
        EXPECT_TRUE(p.luma.empty() && p.cb.empty() && p.cr.empty());
        EXPECT_EQ(p.width, 72u);
        EXPECT_EQ(p.luma_stride, 80u);
        EXPECT_EQ(h264test::picture_md5(p), copied[i]) << "picture " << i;
    }
}

// A new working state starts at luma 0 and chroma 128, whatever pictures of
// other movies left in the planes the process keeps for reuse: the picture of
// a movie whose later slices are lost shows 0/128 where they were.
TEST(H264Decoder, NewWorkingStateStartsBlackAfterOtherMovies) {
    if (!h264test::have_tool("ffmpeg")) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg missing");
    const auto dir = h264test::temp_dir();
    const auto make = [&](const char* name, const char* source, const char* size, const char* params) {
        const auto file = dir / name;
        h264test::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i {}=size={}:rate=25 -frames:v 2 "
                                  "-pix_fmt yuv420p -c:v libx264 -x264-params {} -f h264 -y '{}'",
                                  source, size, params, file.string()));
        return file;
    };
    const auto large = make("new_state_large.264", "testsrc2", "352x288", "keyint=10");
    const auto other = make("new_state_other.264", "testsrc2", "176x144", "keyint=10");
    const auto sliced = make("new_state_sliced.264", "testsrc", "176x144", "keyint=10:slices=4");
    for (const auto& file : {large, other}) {
        std::size_t pictures = 0;
        const auto run = h264test::decode_file(file, [&](const Picture&, const H264Decoder&) { ++pictures; });
        ASSERT_EQ(run.failure, "");
        ASSERT_EQ(pictures, 2u) << file;
    }

    // The sliced movie's parameter sets and the first slice of its first picture.
    const auto data = h264test::read_bytes(sliced);
    std::vector<std::uint64_t> first_mbs;
    {
        H264Decoder dec;
        dec.set_header_observer([&](const SliceHeader& h) { first_mbs.push_back(h.first_mb_in_slice); });
        ASSERT_TRUE(dec.decode_sample(data, 0));
    }
    ASSERT_GE(first_mbs.size(), 2u);
    ASSERT_EQ(first_mbs[0], 0u);
    const std::uint64_t lost_from = first_mbs[1];
    std::vector<std::uint8_t> cut;
    int slices = 0;
    for (auto unit : media::split_annex_b(data)) {
        const int type = unit[0] & 31;
        if (type == 1 || type == 5) {
            if (slices++ > 0) break;
        } else if (type != 7 && type != 8) {
            continue;
        }
        cut.insert(cut.end(), {0, 0, 0, 1});
        cut.insert(cut.end(), unit.begin(), unit.end());
    }

    H264Decoder dec;
    ASSERT_TRUE(dec.decode_sample(cut, 0));
    const auto out = dec.flush();
    ASSERT_EQ(out.size(), 1u);
    const Picture& p = out[0];
    ASSERT_EQ(p.width, 176u);
    ASSERT_EQ(p.height, 144u);
    const std::uint64_t w_mbs = 11, mbs = 11 * 9;
    ASSERT_GT(lost_from, 0u);
    ASSERT_LT(lost_from, mbs);
    std::size_t wrong = 0;
    for (std::uint64_t a = lost_from; a < mbs; ++a) {
        const std::size_t x = std::size_t(a % w_mbs), y = std::size_t(a / w_mbs);
        for (std::size_t r = 0; r < 16; ++r)
            for (std::size_t c = 0; c < 16; ++c) wrong += p.luma[(16 * y + r) * p.luma_stride + 16 * x + c] != 0;
        for (std::size_t r = 0; r < 8; ++r)
            for (std::size_t c = 0; c < 8; ++c) {
                const std::size_t i = (8 * y + r) * p.chroma_stride + 8 * x + c;
                wrong += (p.cb[i] != 128) + (p.cr[i] != 128);
            }
    }
    EXPECT_EQ(wrong, 0u) << "samples of the lost slices that are not luma 0 / chroma 128";
    // The decoded slice is there.
    EXPECT_NE(p.luma[0], 0);
}

}  // namespace
}  // namespace h264_decoder_test
