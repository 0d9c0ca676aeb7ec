// Hostile H.264 input: small streams that would make the decoder hold or work
// out of all proportion to their size are bounded, answered with a clear
// error, and leave the decoder usable.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "h264_test_util.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace h264_hostile_test {

using namespace ostrel::video::h264;
using h264test::BitWriter;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One Annex B NAL unit with emulation prevention.
Bytes nal(int type, int ref_idc, const Bytes& rbsp) {
    return h264test::annex_b_nal(type, ref_idc, rbsp);
}

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

struct SpsSpec {
    std::uint32_t id = 0;
    std::uint32_t width_mbs = 2;
    std::uint32_t height_mbs = 2;
    std::uint32_t level = 30;
    std::uint32_t refs = 1;
    std::uint32_t log2_max_frame_num = 4;
};

// Baseline, POC type 2, frames only, no cropping, no VUI.
Bytes sps(const SpsSpec& s) {
    BitWriter w;
    w.bits(66, 8).bits(0, 8).bits(s.level, 8).ue(s.id).ue(s.log2_max_frame_num - 4).ue(2);
    w.ue(s.refs).bit(false).ue(s.width_mbs - 1).ue(s.height_mbs - 1).bit(true).bit(true).bit(false).bit(false);
    return nal(7, 3, w.finish());
}

// CAVLC, one reference index, no weighted prediction, no deblocking control.
Bytes pps(std::uint32_t id = 0, std::uint32_t sps_id = 0) {
    BitWriter w;
    w.ue(id).ue(sps_id).bit(false).bit(false).ue(0).ue(0).ue(0).bit(false).bits(0, 2).se(0).se(0).se(0);
    w.bit(false).bit(false).bit(false);
    return nal(8, 3, w.finish());
}

struct SliceSpec {
    bool idr = false;
    bool p = false;
    std::uint32_t frame_num = 0;
    std::uint32_t first_mb = 0;
    std::uint32_t pps = 0;
    std::uint32_t idr_pic_id = 0;
    std::uint32_t log2_max_frame_num = 4;
    std::optional<std::uint32_t> long_term_idx{};  // memory_management_control_operation 6
    std::optional<std::uint32_t> skip_run{};       // CAVLC slice data: one mb_skip_run
};

Bytes slice(const SliceSpec& s) {
    BitWriter w;
    w.ue(s.first_mb).ue(s.p ? 5 : 7).ue(s.pps).bits(s.frame_num, int(s.log2_max_frame_num));
    if (s.idr) w.ue(s.idr_pic_id);
    if (s.p) w.bit(false).bit(false);  // no override, no modification
    if (s.idr) {
        w.bit(false).bit(false);
    } else if (s.long_term_idx) {
        w.bit(true).ue(6).ue(*s.long_term_idx).ue(0);
    } else {
        w.bit(false);
    }
    w.se(0);
    if (s.skip_run) w.ue(*s.skip_run);
    return nal(s.idr ? 5 : 1, 1, w.finish());
}

std::string error_text(const H264Result<std::vector<Picture>>& r) { return r ? "ok" : r.error().message(); }

std::string memory_error(std::uint64_t limit) {
    return fmt::format("invalid bitstream: pictures and slices of one sample exceed the memory limit of {} bytes",
                       limit);
}

// The slices carry no macroblocks: a stand-in slice data stage records each
// one and decodes nothing, while every picture is still allocated, finished,
// stored and output at its full size.
H264Result<void> no_slice_data(const PendingSlice&, PictureDecodeState& s) {
    s.slice_records.emplace_back();
    return {};
}

H264Decoder front_end_decoder(std::uint64_t limit) {
    H264Decoder dec;
    dec.set_slice_data_decoder(&no_slice_data);
    dec.set_memory_limit(limit);
    return dec;
}

// ---- Many pictures in one sample --------------------------------------------------------

// 2048 x 2048 pictures: 9 MB of frame storage each, whatever their slices hold.
constexpr std::uint32_t kBig = 128;
constexpr std::uint64_t kLimit = 64ull << 20;

struct ManyPicturesCase {
    const char* name;
    Bytes (*sample)();
    std::uint64_t picture_cost;  // what each picture after the first takes on
    std::uint32_t log2_max_frame_num;
};

// After an IDR, I pictures of one macroblock's worth of bytes each.
Bytes same_size_pictures() {
    Bytes b = sps({.width_mbs = kBig, .height_mbs = kBig});
    append(b, pps());
    append(b, slice({.idr = true}));
    for (std::uint32_t k = 1; k < 200; ++k) append(b, slice({.frame_num = k % 16}));
    return b;
}

// Two sequences of different sizes in turn: every picture also needs a new
// working state.
Bytes alternating_sizes() {
    Bytes b = sps({.id = 0, .width_mbs = kBig, .height_mbs = kBig});
    append(b, sps({.id = 1, .width_mbs = kBig, .height_mbs = kBig - 1}));
    append(b, pps(0, 0));
    append(b, pps(1, 1));
    for (std::uint32_t k = 0; k < 200; ++k) append(b, slice({.idr = true, .pps = k % 2, .idr_pic_id = k % 2}));
    return b;
}

// Every picture jumps frame_num: up to max_num_ref_frames (4) inferred frames
// per gap get a copy of the last picture.
Bytes frame_num_gaps() {
    Bytes b = sps({.width_mbs = kBig, .height_mbs = kBig, .refs = 4, .log2_max_frame_num = 16});
    append(b, pps());
    append(b, slice({.idr = true, .log2_max_frame_num = 16}));
    for (std::uint32_t k = 1; k < 200; ++k)
        append(b, slice({.frame_num = (k * 1000) % 65536, .log2_max_frame_num = 16}));
    return b;
}

const std::uint64_t kFrame = frame_storage_bytes(kBig, kBig);

const ManyPicturesCase kManyPictures[] = {
    {"same size", &same_size_pictures, kFrame, 4},
    {"alternating sizes", &alternating_sizes,
     // the two sizes in turn: a frame and a working state each
     (frame_storage_bytes(kBig, kBig) + working_state_bytes(kBig, kBig) + frame_storage_bytes(kBig, kBig - 1) +
      working_state_bytes(kBig, kBig - 1)) / 2,
     4},
    {"frame_num gaps", &frame_num_gaps, 5 * kFrame, 16},
};

TEST(H264Hostile, PicturesOfOneSampleAreBounded) {
    for (const auto& c : kManyPictures) {
        SCOPED_TRACE(c.name);
        H264Decoder dec = front_end_decoder(kLimit);
        const Bytes sample = c.sample();
        ASSERT_LT(sample.size(), 2000u) << "a small input";
        EXPECT_EQ(error_text(dec.decode_sample(sample, 0)), memory_error(kLimit));
        // What the failing call finished waits for the next one; an empty
        // sample hands it on.
        EXPECT_LE(dec.queued_output_bytes(), kLimit + 2 * kFrame);
        auto held = dec.decode_sample({}, 1);
        ASSERT_TRUE(held) << held.error().message();
        const std::size_t started = held->size() + dec.flush().size();
        EXPECT_GE(started, 2u);
        EXPECT_LE(started, 1 + kLimit / c.picture_cost) << "pictures after the first are charged";
        // The decoder goes on: an IDR in the next sample decodes as usual.
        auto next =
            dec.decode_sample(slice({.idr = true, .idr_pic_id = 5, .log2_max_frame_num = c.log2_max_frame_num}), 2);
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(next->size() + dec.flush().size(), 1u);
    }
}

// The limit applies to what one call takes on: the same pictures fed one per
// sample all decode, and with the default limit a whole small stream fed as
// one chunk does too.
TEST(H264Hostile, OnePictureAtATimeIsNeverRefused) {
    H264Decoder dec = front_end_decoder(kLimit);
    Bytes first = sps({.width_mbs = kBig, .height_mbs = kBig});
    append(first, pps());
    append(first, slice({.idr = true}));
    std::size_t out = 0;
    for (std::uint32_t k = 0; k < 12; ++k) {
        auto r = dec.decode_sample(k == 0 ? first : slice({.frame_num = k % 16}), k);
        ASSERT_TRUE(r) << k << ": " << r.error().message();
        out += r->size();
    }
    out += dec.flush().size();
    EXPECT_EQ(out, 12u);

    H264Decoder chunk = front_end_decoder(kDefaultMemoryLimit);
    Bytes stream = sps({.width_mbs = 80, .height_mbs = 45, .level = 40, .refs = 4});  // 1280x720
    append(stream, pps());
    append(stream, slice({.idr = true}));
    for (std::uint32_t k = 1; k < 60; ++k) append(stream, slice({.frame_num = k % 16}));
    auto r = chunk.decode_sample(stream, 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size() + chunk.flush().size(), 60u);
}

// A caller that never collects what failing calls leave behind cannot make
// the queue grow without end: what waits counts against the next call, and
// beyond twice the limit the oldest frames go and the call says so. A caller
// that collects with an empty sample after each failure never loses one.
TEST(H264Hostile, FailedCallsCannotPileUpOutput) {
    // 1024 x 1024 pictures under a limit of 16 MB.
    constexpr std::uint32_t kSide = 64;
    constexpr std::uint64_t kSmallLimit = 16ull << 20;
    const std::uint64_t frame = frame_storage_bytes(kSide, kSide);
    for (const bool collect : {false, true}) {
        SCOPED_TRACE(collect ? "collecting" : "not collecting");
        H264Decoder dec = front_end_decoder(kSmallLimit);
        std::uint32_t frame_num = 0;
        std::size_t started = 0, out = 0;
        bool dropped = false;
        for (int call = 0; call < 12; ++call) {
            Bytes b;
            if (call == 0) {
                b = sps({.width_mbs = kSide, .height_mbs = kSide});
                append(b, pps());
            }
            for (int k = 0; k < 40; ++k) {
                append(b, frame_num == 0 ? slice({.idr = true}) : slice({.frame_num = frame_num % 16}));
                ++frame_num;
            }
            auto r = dec.decode_sample(b, std::uint64_t(call));
            ASSERT_FALSE(r);
            if (r.error().message().find("were dropped") != std::string::npos) dropped = true;
            EXPECT_LE(dec.queued_output_bytes(), 2 * kSmallLimit + 2 * frame) << "call " << call;
            if (collect) {
                auto held = dec.decode_sample({}, 100);
                ASSERT_TRUE(held) << held.error().message();
                out += held->size();
            }
            started = frame_num;
        }
        EXPECT_EQ(dropped, !collect);
        for (int k = 0; k < 2; ++k)
            if (auto held = dec.decode_sample({}, 100)) out += held->size();
        EXPECT_EQ(dec.queued_output_bytes(), 0u);
        out += dec.flush().size();
        if (collect) {
            EXPECT_EQ(out, 12 * (1 + kSmallLimit / frame)) << "every picture started comes out";
        }
        EXPECT_LT(out, started);
    }
}

// ---- The decoded picture buffer ----------------------------------------------------------

TEST(H264Hostile, BufferTooLargeForTheLimitIsRefusedUpFront) {
    // 8192 x 8192 with 16 reference frames: 2.4 GB of frames.
    H264Decoder dec = front_end_decoder(kDefaultMemoryLimit);
    Bytes huge = sps({.width_mbs = 512, .height_mbs = 512, .level = 62, .refs = 16});
    append(huge, pps());
    append(huge, slice({.idr = true}));
    EXPECT_EQ(error_text(dec.decode_sample(huge, 0)),
              "unsupported: decoded picture buffer of 16 frames of 8192x8192 samples exceeds the memory limit of "
              "1073741824 bytes");
    EXPECT_FALSE(dec.active_sps()) << "nothing was started";

    // The largest level 6.2 stream (8192 x 4320, 5 frames) is well inside.
    Bytes level62 = sps({.width_mbs = 512, .height_mbs = 270, .level = 62, .refs = 5});
    append(level62, pps());
    append(level62, slice({.idr = true}));
    auto r = dec.decode_sample(level62, 1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size() + dec.flush().size(), 1u);
}

// Operation 6 with a new long-term index in every picture: without a bound
// every picture would stay in the buffer as a reference frame.
TEST(H264Hostile, LongTermMarkingCannotGrowTheBuffer) {
    H264Decoder dec = front_end_decoder(kDefaultMemoryLimit);
    Bytes sample = sps({.refs = 2});
    append(sample, pps());
    append(sample, slice({.idr = true}));
    std::size_t out = 0;
    auto r = dec.decode_sample(sample, 0);
    ASSERT_TRUE(r) << r.error().message();
    out += r->size();
    for (std::uint32_t k = 1; k < 100; ++k) {
        r = dec.decode_sample(slice({.frame_num = k % 16, .long_term_idx = k}), k);
        ASSERT_TRUE(r) << r.error().message();
        out += r->size();
        ASSERT_LE(dec.dpb().reference_count(), 2u) << "picture " << k;
        ASSERT_LE(dec.dpb().entries.size(), dec.dpb().capacity + 1) << "picture " << k;
    }
    // The newest long-term frames stay.
    std::vector<std::uint32_t> idx;
    for (const auto& e : dec.dpb().entries)
        if (e.marking == RefMarking::LongTerm) idx.push_back(e.long_term_frame_idx);
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{98, 99}));
    EXPECT_EQ(out + dec.flush().size(), 100u);

    // The same on the buffer alone, with operation 3 turning short-term
    // frames long-term under new indices.
    Dpb d;
    d.capacity = 2;
    OutputList list;
    for (std::uint32_t k = 0; k < 50; ++k) {
        SliceHeader h;
        h.nal_ref_idc = 1;
        h.frame_num = k % 16;
        if (k > 0) {
            h.adaptive_ref_pic_marking_mode_flag = true;
            h.mmcos = {Mmco{3, 0, 0, k}};  // the previous frame becomes long-term index k
        } else {
            h.nal_unit_type = 5;
        }
        d.store_picture(h, std::make_shared<DecodedPicture>(1, 1, k + 1, std::int32_t(k)), std::int32_t(2 * k), 16, 2,
                        std::make_shared<DisplayInfo>(), list);
        ASSERT_LE(d.reference_count(), 2u) << k;
    }
}

// ---- Gaps in frame_num ---------------------------------------------------------------------

TEST(H264Hostile, LongFrameNumGapsStayCheap) {
    // The buffer alone: a gap of 65,000 across the wrap of a 16-bit frame_num
    // inserts the last frames only, and still notes one wrap.
    Dpb d;
    std::vector<std::uint32_t> noted;
    std::size_t made = 0;
    auto make = [&](std::uint32_t) {
        ++made;
        return std::make_pair(SharedPicture(std::make_shared<DecodedPicture>(1, 1, 1, 0)),
                              SharedDisplay(std::make_shared<DisplayInfo>()));
    };
    d.fill_frame_num_gap(600, 100, 65536, 4, make, [&](std::uint32_t n) { noted.push_back(n); });
    EXPECT_LE(made, 17u);
    ASSERT_FALSE(noted.empty());
    EXPECT_EQ(noted.front(), 601u);
    EXPECT_EQ(noted.back(), 99u);
    int wraps = 0;
    for (std::size_t i = 1; i < noted.size(); ++i) wraps += noted[i] < noted[i - 1] ? 1 : 0;
    EXPECT_EQ(wraps, 1);
    std::vector<std::uint32_t> refs;
    for (const auto& e : d.entries)
        if (e.is_reference()) refs.push_back(e.frame_num);
    EXPECT_EQ(refs, (std::vector<std::uint32_t>{96, 97, 98, 99}));

    // Through the decoder: a thousand pictures of a few bytes, each jumping
    // frame_num by almost its whole range.
    H264Decoder dec = front_end_decoder(kDefaultMemoryLimit);
    Bytes sample = sps({.refs = 2, .log2_max_frame_num = 16});
    append(sample, pps());
    append(sample, slice({.idr = true, .log2_max_frame_num = 16}));
    std::uint32_t frame_num = 0;
    for (int k = 0; k < 1000; ++k) {
        frame_num = (frame_num + 65000) % 65536;
        append(sample, slice({.frame_num = frame_num, .log2_max_frame_num = 16}));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = dec.decode_sample(sample, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(seconds, 5.0);
    refs.clear();
    for (const auto& e : dec.dpb().entries)
        if (e.is_reference()) refs.push_back(e.frame_num);
    EXPECT_EQ(refs, (std::vector<std::uint32_t>{(frame_num + 65535) % 65536, frame_num}));
    EXPECT_EQ(r->size() + dec.flush().size(), 1001u) << "inferred frames are never output";
}

// ---- Slices ------------------------------------------------------------------------------

TEST(H264Hostile, SlicesOfOnePictureAreBounded) {
    // 2x2 macroblocks: a fifth slice of the same picture cannot hold a
    // macroblock of its own.
    H264Decoder dec = front_end_decoder(kDefaultMemoryLimit);
    Bytes sample = sps({});
    append(sample, pps());
    append(sample, slice({.idr = true}));
    for (std::uint32_t k = 1; k < 40; ++k) append(sample, slice({.idr = true, .first_mb = 1 + k % 3}));
    EXPECT_EQ(error_text(dec.decode_sample(sample, 0)), "invalid bitstream: more slices than macroblocks in a picture");
    EXPECT_EQ(dec.flush().size(), 1u);
    EXPECT_TRUE(dec.decode_sample(slice({.frame_num = 1}), 1));

    // Real slice data: P slices that each skip to the end of a 2048 x 1024
    // picture, one starting at every macroblock. Decoding them all would
    // take 8192 x 4096 macroblocks; once the picture's worth is decoded the
    // rest are refused.
    H264Decoder real;
    Bytes idr = sps({.width_mbs = 128, .height_mbs = 64, .level = 51});
    append(idr, pps());
    append(idr, slice({.idr = true}));
    (void)real.decode_sample(idr, 0);  // no slice data: concealed, but stored
    Bytes p;
    for (std::uint32_t k = 0; k < 128 * 64; ++k)
        append(p, slice({.p = true, .frame_num = 1, .first_mb = k, .skip_run = 128 * 64 - k}));
    const auto start = std::chrono::steady_clock::now();
    auto r = real.decode_sample(p, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(error_text(r), "invalid bitstream: slices hold more macroblocks than their picture");
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(real.flush().size(), 2u);
}

// ---- Samples of many NAL units ---------------------------------------------------------------

// An avcC record with one-byte length prefixes and the given parameter sets
// (Annex B units, start codes dropped).
Bytes prefix_one_record(const Bytes& s, const Bytes& p) {
    Bytes rec{1, 66, 0, 30, 0xFC, 0xE1, 0, std::uint8_t(s.size() - 4)};
    rec.insert(rec.end(), s.begin() + 4, s.end());
    rec.insert(rec.end(), {1, 0, std::uint8_t(p.size() - 4)});
    rec.insert(rec.end(), p.begin() + 4, p.end());
    return rec;
}

TEST(H264Hostile, SamplesOfManyEmptyUnits) {
    // One-byte length prefixes announcing empty units, then a real picture.
    Bytes s = sps({});
    Bytes p = pps();
    Bytes i = slice({.idr = true});
    auto dec = H264Decoder::from_avcc(prefix_one_record(s, p));
    ASSERT_TRUE(dec) << dec.error().message();
    dec->set_slice_data_decoder(&no_slice_data);
    Bytes sample(8 << 20, 0);  // 8 million empty units
    sample.push_back(std::uint8_t(i.size() - 4));
    sample.insert(sample.end(), i.begin() + 4, i.end());
    auto r = dec->decode_sample(sample, 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size() + dec->flush().size(), 1u);
    // A last prefix that promises more than follows fails the whole sample
    // before anything of it is decoded.
    sample.push_back(9);
    EXPECT_EQ(error_text(dec->decode_sample(sample, 1)), "bitstream error: unexpected end of bitstream");
    EXPECT_TRUE(dec->flush().empty());

    // Annex B: start codes with nothing between them.
    H264Decoder annex_b = front_end_decoder(kDefaultMemoryLimit);
    Bytes stream;
    for (int k = 0; k < 1000000; ++k) append(stream, {0, 0, 1});
    append(stream, s);
    append(stream, p);
    append(stream, i);
    auto a = annex_b.decode_sample(stream, 0);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->size() + annex_b.flush().size(), 1u);
}

TEST(H264Hostile, UnitListsCountAgainstTheMemoryLimit) {
    // 1 MiB holds the spans of 65536 units; a sample that could announce more
    // is refused before it is cut up, whatever it holds.
    constexpr std::uint64_t kSmall = 1 << 20;
    auto refusal = [&](std::size_t bytes) {
        return fmt::format("invalid bitstream: a sample of {} bytes may hold more NAL units than the memory "
                           "limit of {} bytes allows",
                           bytes, kSmall);
    };
    auto prefixed = H264Decoder::from_avcc(prefix_one_record(sps({}), pps()));
    ASSERT_TRUE(prefixed) << prefixed.error().message();
    prefixed->set_memory_limit(kSmall);
    H264Decoder annex_b = front_end_decoder(kSmall);
    struct Case {
        H264Decoder* decoder;
        std::size_t bytes;  // of zeros: empty units at most
        bool refused;
    };
    const Case cases[] = {
        {&*prefixed, 65536, false},     // one empty unit per byte
        {&*prefixed, 65537, true},
        {&annex_b, 65536 * 4, false},   // a unit takes a start code and a byte
        {&annex_b, 65536 * 4 + 4, true},
    };
    for (const auto& c : cases) {
        const auto r = c.decoder->decode_sample(Bytes(c.bytes, 0), 0);
        EXPECT_EQ(error_text(r), c.refused ? refusal(c.bytes) : "ok") << c.bytes;
    }
}

}  // namespace
}  // namespace h264_hostile_test
