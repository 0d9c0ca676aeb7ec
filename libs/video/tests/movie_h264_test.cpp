// H.264 pictures through the movie interface, on movies made by x264 at test
// time and compared with ffmpeg's decode of the same frames.
//
// ffmpeg's planes are converted with our own converter, so a frame that matches
// is the same YCbCr picture turned into RGBA the same way: the comparison is
// exact and also checks that the right picture and conversion matrix were
// chosen. Only the sanity check against ffmpeg's own RGBA has a tolerance.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "ostrel/video/convert.hpp"
#include "ostrel/video/movie.hpp"
#include "video_test_support.hpp"

namespace ostrel::video {
namespace movie_h264_test {
namespace {

constexpr std::uint32_t kWidth = 100;  // not whole macroblocks: the pictures are cropped
constexpr std::uint32_t kHeight = 56;
constexpr std::uint64_t kFrames = 40;
// Four closed GOPs of 12 frames, up to three B-frames with a reference B in the
// middle, so presentation order differs from decode order by several places.
constexpr const char* kGop = "bframes=3:b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0";
// The entropy coding and filter settings that the decoder handles first.
constexpr const char* kPlain = "cabac=0:no-deblock=1";

struct Clip {
    const char* name;
    std::uint32_t width, height;
    std::uint64_t frames;
    std::string encode;          // ffmpeg arguments after the source
    YCbCrCoefficients expected;  // conversion our road must choose
};

const std::vector<Clip>& clips() {
    static const std::vector<Clip> list = {
        {"cavlc.mp4", kWidth, kHeight, kFrames,
         fmt::format("-c:v libx264 -pix_fmt yuv420p -movflags +faststart -x264-params {}:{}", kPlain, kGop), kBt601},
        // Open GOPs: the B-frames before each later I-frame refer to the GOP before.
        {"open_gop.mov", kWidth, kHeight, kFrames,
         fmt::format("-c:v libx264 -pix_fmt yuv420p -x264-params {}:open-gop=1:{}", kPlain, kGop), kBt601},
        // The deblocking filter on, CAVLC still.
        {"deblock.mp4", kWidth, kHeight, kFrames,
         fmt::format("-c:v libx264 -pix_fmt yuv420p -x264-params cabac=0:{}", kGop), kBt601},
        // x264's defaults: CABAC, deblocking, weighted prediction.
        {"cabac.mp4", kWidth, kHeight, kFrames,
         fmt::format("-c:v libx264 -pix_fmt yuv420p -x264-params {}", kGop), kBt601},
        // Every sample a keyframe: the muxer writes no stss.
        {"intra.mov", kWidth, kHeight, 10, fmt::format("-c:v libx264 -pix_fmt yuv420p -g 1 -x264-params {}", kPlain),
         kBt601},
        // The colour description of the stream picks the matrix and the range.
        {"bt709_full.mp4", kWidth, kHeight, 12,
         fmt::format("-c:v libx264 -pix_fmt yuvj420p -colorspace bt709 -color_range pc -x264-params {}:{}", kPlain,
                     kGop),
         YCbCrCoefficients{kBt709.cr_to_r, kBt709.cb_to_g, kBt709.cr_to_g, kBt709.cb_to_b, true}},
        // Unspecified matrix: BT.709 from 600 lines up.
        {"tall.mp4", 48, 720, 3, fmt::format("-c:v libx264 -pix_fmt yuv420p -x264-params {}:{}", kPlain, kGop),
         kBt709},
    };
    return list;
}

// ffmpeg's decode of one movie: its planar 4:2:0 frames in presentation order.
struct Reference {
    std::vector<std::uint8_t> yuv;
    std::uint32_t width = 0, height = 0;
    std::size_t frame_bytes() const {
        const std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
        return std::size_t(width) * height + 2 * cw * ch;
    }
    std::size_t frames() const { return frame_bytes() ? yuv.size() / frame_bytes() : 0; }

    std::vector<std::uint8_t> rgba(std::uint64_t index, const YCbCrCoefficients& k) const {
        const std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
        const std::uint8_t* y = yuv.data() + index * frame_bytes();
        const std::uint8_t* cb = y + std::size_t(width) * height;
        const std::uint8_t* cr = cb + cw * ch;
        return ycbcr_to_rgba(width, height, {y, std::size_t(width) * height}, width, {cb, cw * ch}, {cr, cw * ch}, cw,
                             2, 2, k);
    }
};

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}
// Offset of a box's four-character code in a file, npos when absent.
std::size_t find_code(const std::vector<std::uint8_t>& bytes, const char* code) {
    for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, code, 4) == 0) return i;
    return std::string::npos;
}

// The movies and ffmpeg's decodes of them, made once for all the test
// processes of this program.
struct Fixtures {
    std::filesystem::path dir;
    std::map<std::string, Reference> refs;
    bool ok = true;

    // Every ffmpeg command line, in order, for `dir`.
    static std::vector<std::string> commands(const std::filesystem::path& dir) {
        std::vector<std::string> out;
        for (const Clip& c : clips()) {
            const std::string src = fmt::format("-f lavfi -i testsrc2=size={}x{}:rate=25 -frames:v {}", c.width,
                                                c.height, c.frames);
            out.push_back(fmt::format("{} {} {}", src, c.encode, (dir / c.name).string()));
            // No -pix_fmt on the decode: the planes come out as decoded, with no
            // range or matrix conversion.
            out.push_back(fmt::format("-i {} -f rawvideo -fps_mode passthrough {}", (dir / c.name).string(),
                                      (dir / (std::string(c.name) + ".yuv")).string()));
        }
        // ffmpeg's own RGBA of one movie for the tolerance check.
        out.push_back(fmt::format("-i {} -f rawvideo -fps_mode passthrough -pix_fmt rgba {}",
                                  (dir / "cavlc.mp4").string(), (dir / "cavlc.rgba").string()));
        return out;
    }

    Fixtures() {
        std::string recipe;
        for (const std::string& cmd : commands("@")) recipe += cmd + "\n";
        auto made = ostrel::test::shared_fixture_dir("h264-movies", recipe, [](const std::filesystem::path& d) {
            for (const std::string& cmd : commands(d))
                if (!test::ffmpeg(cmd)) return false;
            return true;
        });
        ok = made.has_value();
        if (!ok) return;
        dir = *made;
        for (const Clip& c : clips()) {
            Reference r;
            r.yuv = test::read_bytes(dir / (std::string(c.name) + ".yuv"));
            r.width = c.width;
            r.height = c.height;
            refs[c.name] = std::move(r);
        }
    }
    static const Fixtures& get() {
        static const Fixtures f;
        return f;
    }
};

class MovieH264Test : public ::testing::Test {
protected:
    void SetUp() override {
        OSTREL_REQUIRE_FFMPEG();
        ASSERT_TRUE(Fixtures::get().ok) << "ffmpeg could not make the test movies";
    }

    static std::string file(const std::string& name) { return (Fixtures::get().dir / name).string(); }
    static const Clip& clip(const std::string& name) {
        for (const Clip& c : clips())
            if (c.name == name) return c;
        throw std::logic_error("no such clip");
    }
    static const Reference& ref(const std::string& name) { return Fixtures::get().refs.at(name); }

    static MovieReader open(const std::string& name) { return open_bytes(test::read_bytes(file(name))); }
    static MovieReader open_bytes(std::vector<std::uint8_t> bytes) {
        auto r = open_movie(std::make_shared<media::MemorySource>(std::move(bytes)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? std::move(*r) : MovieReader{};
    }

    // The frame equals ffmpeg's picture at `index` converted as the clip says.
    static ::testing::AssertionResult matches(const VideoFrame& f, const std::string& name, std::uint64_t index) {
        const Reference& r = ref(name);
        if (f.width != r.width || f.height != r.height)
            return ::testing::AssertionFailure() << "size " << f.width << "x" << f.height;
        if (index >= r.frames()) return ::testing::AssertionFailure() << "ffmpeg gave no frame " << index;
        const auto want = r.rgba(index, clip(name).expected);
        if (f.pixels.size() != want.size()) return ::testing::AssertionFailure() << "pixel bytes " << f.pixels.size();
        std::size_t differ = 0, first = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
            if (f.pixels[i] != want[i] && differ++ == 0) first = i;
        if (differ == 0) return ::testing::AssertionSuccess();
        const std::size_t px = first / 4;
        return ::testing::AssertionFailure() << name << " frame " << index << ": " << differ
                                             << " bytes differ, first at pixel (" << px % f.width << ", "
                                             << px / f.width << ")";
    }
};

// The same checks for each kind of stream, one test each, so that the report
// shows which decoding features already work.
class MovieH264Clip : public MovieH264Test, public ::testing::WithParamInterface<const char*> {};

std::string clip_test_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string s = info.param;
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// Presentation indices whose sync sample (in decode order) is shown after them.
std::vector<std::uint64_t> leading_pictures(const MovieReader& r) {
    std::vector<std::uint64_t> out;
    const auto* track = r.track();
    for (std::uint64_t p = 0; p < r.presentation_order.size(); ++p) {
        const auto sync = track->sync_sample_at_or_before(r.presentation_order[p]);
        if (r.presentation_rank[sync] > p) out.push_back(p);
    }
    return out;
}

TEST_P(MovieH264Clip, FramesInOrderMatchFfmpegAndFeedEachSampleOnce) {
    const std::string name = GetParam();
    MovieReader r = open(name);
    ASSERT_EQ(r.frame_count, clip(name).frames);
    ASSERT_EQ(ref(name).frames(), r.frame_count);
    for (std::uint64_t i = 0; i < r.frame_count; ++i) {
        auto f = frame_at(r, i);
        ASSERT_TRUE(f) << "frame " << i << ": " << f.error().message();
        EXPECT_EQ((*f)->index, i);
        EXPECT_EQ((*f)->time, r.frame_times[i]);
        EXPECT_TRUE(matches(**f, name, i));
    }
    // One decoder from the first sample on, every sample fed once (a
    // keyframe-only track goes on through its sync samples too).
    ASSERT_TRUE(r.sequential);
    EXPECT_EQ(r.sequential->samples_fed, r.frame_count);
    // Reordered streams needed the flush for their last frame.
    EXPECT_GE(r.sequential->next_sample, r.frame_count);
    EXPECT_TRUE(r.sequential->pending.empty());
    EXPECT_EQ(r.sequential->pending_bytes, 0u);
    EXPECT_EQ(frame_at(r, r.frame_count).error(), VideoError::no_picture());
    // Served again from the frame cache, the same shared frame.
    auto last = frame_at(r, r.frame_count - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->get(), frame_at(r, r.frame_count - 1)->get());
}

INSTANTIATE_TEST_SUITE_P(Streams, MovieH264Clip,
                         ::testing::Values("cavlc.mp4", "open_gop.mov", "deblock.mp4", "cabac.mp4", "intra.mov",
                                           "bt709_full.mp4", "tall.mp4"),
                         clip_test_name);

class MovieH264Gops : public MovieH264Clip {};
INSTANTIATE_TEST_SUITE_P(Streams, MovieH264Gops,
                         ::testing::Values("cavlc.mp4", "open_gop.mov", "deblock.mp4", "cabac.mp4"),
                         clip_test_name);

TEST_P(MovieH264Gops, SeeksForwardBackwardAndAcrossGops) {
    const std::string name = GetParam();
    MovieReader r = open(name);
    // Each request decodes from the sync sample before it, not from the start.
    auto f = frame_at(r, 30);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(matches(**f, name, 30));
    ASSERT_TRUE(r.sequential);
    EXPECT_LE(r.sequential->samples_fed, 12u);
    for (std::uint64_t i : {5, 6, 4, 17, 16, 39, 0, 25, 24, 11, 12, 13, 35}) {
        SCOPED_TRACE(i);
        f = frame_at(r, i);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ((*f)->index, i);
        EXPECT_TRUE(matches(**f, name, i));
    }
}

TEST_F(MovieH264Test, BackwardSeekRestartsAtTheSyncSampleBeforeTheFrame) {
    MovieReader r = open("cavlc.mp4");
    ASSERT_TRUE(frame_at(r, 38));
    ASSERT_TRUE(r.sequential);
    const std::uint64_t fed_forward = r.sequential->samples_fed;
    auto f = frame_at(r, 14);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(matches(**f, "cavlc.mp4", 14));
    // Started again at the sync sample of frame 12 and stopped once 14 came out.
    EXPECT_LT(r.sequential->samples_fed, fed_forward + 12);
    EXPECT_NE(r.sequential->next_sample, kTrackExhausted);
    EXPECT_LE(r.sequential->next_sample, 12u + 12u);
    EXPECT_EQ(r.presentation_rank[h264_start_sample(r, 14)], 12u);
}

TEST_F(MovieH264Test, LeadingPicturesOfAnOpenGopDecodeFromTheGopBefore) {
    MovieReader probe = open("open_gop.mov");
    const auto leading = leading_pictures(probe);
    ASSERT_FALSE(leading.empty()) << "x264 made no open GOP";
    for (std::uint64_t p : leading) {
        SCOPED_TRACE(p);
        // A fresh reader: the seek lands on the leading picture directly.
        MovieReader r = open("open_gop.mov");
        const std::uint64_t start = h264_start_sample(r, p);
        EXPECT_LE(r.presentation_rank[start], p);
        auto f = frame_at(r, p);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_TRUE(matches(**f, "open_gop.mov", p));
        // A thumbnail at its time shows the keyframe already on screen then.
        auto pic = picture_at(r, r.frame_times[p], 1080);
        ASSERT_TRUE(pic) << pic.error().message();
        EXPECT_LE((*pic)->index, p);
        EXPECT_TRUE(matches(**pic, "open_gop.mov", (*pic)->index));
    }
}

TEST_P(MovieH264Gops, PicturesShowTheSyncSampleOfTheirGop) {
    const std::string name = GetParam();
    MovieReader r = open(name);
    std::map<std::uint64_t, SharedFrame> by_key;
    for (std::uint64_t i = 0; i < r.frame_count; ++i) {
        SCOPED_TRACE(i);
        auto p = picture_at(r, r.frame_times[i] + 0.001, 1080);  // box taller than the picture: full size
        ASSERT_TRUE(p) << p.error().message();
        // The keyframe on screen at that time: each GOP starts with one.
        const std::uint64_t key = i / 12 * 12;
        EXPECT_EQ((*p)->index, key);
        EXPECT_EQ((*p)->time, r.frame_times[key]);
        EXPECT_TRUE(matches(**p, name, key));
        // Times inside one GOP share the cached picture.
        auto [it, fresh] = by_key.emplace(key, *p);
        if (!fresh) {
            EXPECT_EQ(it->second.get(), p->get());
        }
    }
    EXPECT_EQ(by_key.size(), 4u);  // one picture per GOP
    // picture_at never touches the sequential decoder.
    EXPECT_FALSE(r.sequential);
    // Scaled to a box 28 lines high; the GOP's picture, resized.
    auto small = picture_at(r, 0.5, 28);
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)->height, 28u);
    EXPECT_EQ((*small)->width, 50u);
    EXPECT_EQ((*small)->index, 12u);
}

TEST_F(MovieH264Test, KeyframeOnlyTrackWithoutStss) {
    MovieReader r = open("intra.mov");
    ASSERT_EQ(r.track()->sync_samples.size(), r.frame_count);  // no stss: every sample a sync sample
    for (std::uint64_t i : {7, 2, 9, 0, 5}) {
        SCOPED_TRACE(i);
        auto p = picture_at(r, r.frame_times[i], 1080);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ((*p)->index, i);
        EXPECT_TRUE(matches(**p, "intra.mov", i));
        auto f = frame_at(r, i);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_TRUE(matches(**f, "intra.mov", i));
    }
}

// The cavlc movie with its stss box emptied (every entry dropped, the rest of
// the box turned into a free box): no sample is a sync sample.
std::vector<std::uint8_t> without_sync_samples(std::vector<std::uint8_t> bytes) {
    const std::size_t at = find_code(bytes, "stss");
    if (at == std::string::npos) return {};
    const std::size_t box = at - 4;
    const std::uint32_t size = be32(bytes, box);
    if (size < 24) return {};
    put_be32(bytes, box, 16);
    put_be32(bytes, box + 12, 0);
    put_be32(bytes, box + 16, size - 16);
    std::memcpy(bytes.data() + box + 20, "free", 4);
    return bytes;
}

TEST_F(MovieH264Test, TrackWithoutSyncSamplesDecodesFromTheFirstSample) {
    auto bytes = without_sync_samples(test::read_bytes(file("cavlc.mp4")));
    ASSERT_FALSE(bytes.empty());
    MovieReader r = open_bytes(bytes);
    ASSERT_EQ(r.frame_count, kFrames);
    ASSERT_TRUE(r.track()->sync_samples.empty());
    for (double t : {0.0, 0.5, 1.2, 1.55}) {
        auto p = picture_at(r, t, 1080);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ((*p)->index, 0u) << t;
        EXPECT_TRUE(matches(**p, "cavlc.mp4", 0));
    }
    auto f = frame_at(r, 30);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(matches(**f, "cavlc.mp4", 30));
    // Backwards: a restart, again from sample 0.
    f = frame_at(r, 20);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(matches(**f, "cavlc.mp4", 20));
    EXPECT_GE(r.sequential->samples_fed, 20u);
    EXPECT_LT(r.sequential->next_sample, 30u);
}

TEST_F(MovieH264Test, PendingPicturesStayWithinTheByteBudget) {
    MovieReader r = open("cavlc.mp4");
    // Room for one picture only: pictures that come out ahead of their request
    // are dropped and decoded again later, and every frame is still right.
    r.pending_byte_limit = 1;
    for (std::uint64_t i = 0; i < r.frame_count; ++i) {
        auto f = frame_at(r, i);
        ASSERT_TRUE(f) << "frame " << i << ": " << f.error().message();
        EXPECT_TRUE(matches(**f, "cavlc.mp4", i)) << i;
        ASSERT_TRUE(r.sequential);
        EXPECT_LE(r.sequential->pending.size(), 1u);
    }
    // With the normal budget nothing is decoded twice.
    MovieReader normal = open("cavlc.mp4");
    for (std::uint64_t i = 0; i < normal.frame_count; ++i) ASSERT_TRUE(frame_at(normal, i));
    EXPECT_EQ(normal.sequential->samples_fed, normal.frame_count);
}

TEST_F(MovieH264Test, HandedOutFramesKeepTheirPixelsAndIdleOnesAreReused) {
    MovieReader r = open("cavlc.mp4");
    r.frame_cache = FrameCache(1, kFrameCacheBytes);  // the reader itself lets go of frames at once
    auto held = frame_at(r, 0);
    ASSERT_TRUE(held);
    EXPECT_TRUE((*held)->opaque);
    const std::vector<std::uint8_t> first = (*held)->pixels;
    std::set<const std::uint8_t*> storage;
    for (std::uint64_t i = 1; i < r.frame_count; ++i) {
        auto f = frame_at(r, i);
        ASSERT_TRUE(f) << "frame " << i << ": " << f.error().message();
        EXPECT_TRUE(matches(**f, "cavlc.mp4", i)) << i;
        EXPECT_NE((*f)->pixels.data(), (*held)->pixels.data()) << i;
        storage.insert((*f)->pixels.data());
    }
    // The frame still held was never written to again.
    EXPECT_EQ((*held)->pixels, first);
    EXPECT_EQ((*held)->index, 0u);
    EXPECT_TRUE(matches(**held, "cavlc.mp4", 0));
    // Frames dropped by their holders lent their storage to later ones, and
    // the reader keeps only a few idle ones.
    EXPECT_LE(storage.size(), 1 + kIdleFrames + 1);
    std::size_t idle = 0;
    for (const auto& f : r.handed_frames) idle += f.use_count() == 1;
    EXPECT_LE(idle, kIdleFrames);
}

TEST_F(MovieH264Test, RgbaCloseToFfmpegConversion) {
    // ffmpeg's swscale upsamples chroma with a filter and rounds differently;
    // ours replicates chroma samples in 16.16 fixed point. The pictures agree to
    // within those differences (about 30 dB on this busy test pattern), far
    // above what a wrong matrix, range or plane order gives.
    MovieReader r = open("cavlc.mp4");
    const auto theirs = test::read_bytes(file("cavlc.rgba"));
    const std::size_t bytes = std::size_t(kWidth) * kHeight * 4;
    ASSERT_EQ(theirs.size(), bytes * kFrames);
    for (std::uint64_t i : {0, 7, 19, 39}) {
        auto f = frame_at(r, i);
        ASSERT_TRUE(f) << f.error().message();
        const std::vector<std::uint8_t> ref(theirs.begin() + std::ptrdiff_t(i * bytes),
                                            theirs.begin() + std::ptrdiff_t((i + 1) * bytes));
        EXPECT_GE(test::compare_plane((*f)->pixels, ref, 255.0).psnr, 28.0) << i;
    }
}

// The sample table entry (stsz) of one sample set to `size`.
std::vector<std::uint8_t> with_sample_size(std::vector<std::uint8_t> bytes, std::uint64_t sample, std::uint32_t size) {
    const std::size_t at = find_code(bytes, "stsz");
    if (at == std::string::npos || be32(bytes, at + 8) != 0) return {};
    put_be32(bytes, at + 16 + 4 * std::size_t(sample), size);
    return bytes;
}

TEST_F(MovieH264Test, FailuresReachTheCaller) {
    const auto bytes = test::read_bytes(file("cavlc.mp4"));
    {
        // A damaged avcC record: neither road gets a decoder, the reader keeps
        // no sequential state.
        MovieReader r = open_bytes(bytes);
        auto& avcc = std::get<H264Codec>(r.codec).avcc;
        avcc[0] = 2;
        const std::string text = "could not decode the picture: invalid bitstream: unsupported avcC version 2";
        EXPECT_EQ(frame_at(r, 3).error().message(), text);
        EXPECT_FALSE(r.sequential);
        EXPECT_EQ(picture_at(r, 0.1, 100).error().message(), text);
        avcc.resize(3);
        EXPECT_EQ(frame_at(r, 3).error().message(), "could not decode the picture: invalid bitstream: avcC too short");
    }
    {
        // The last sample in decode order holds nothing: its frame never comes
        // out, the others still do.
        MovieReader probe = open_bytes(bytes);
        const std::uint64_t last = kFrames - 1;
        const std::uint64_t lost = probe.presentation_rank[last];
        MovieReader r = open_bytes(with_sample_size(bytes, last, 0));
        EXPECT_EQ(frame_at(r, lost).error().message(),
                  fmt::format("could not decode the picture: frame {} was not produced", lost));
        // After the failure the decoder is exhausted; an earlier frame restarts it.
        EXPECT_EQ(r.sequential->next_sample, kTrackExhausted);
        auto f = frame_at(r, 30);
        ASSERT_TRUE(f) << f.error().message();
    }
    {
        // An empty sync sample: no picture for a thumbnail.
        MovieReader r = open_bytes(with_sample_size(bytes, 0, 0));
        EXPECT_EQ(picture_at(r, 0.1, 100).error().message(), "could not decode the picture: no picture decoded");
    }
    {
        // The file ends inside the last sample: the read error is what the
        // caller of that frame sees.
        auto cut = bytes;
        MovieReader probe = open_bytes(bytes);
        const auto& s = probe.track()->samples;
        const auto last = std::max_element(s.begin(), s.end(), [](const auto& a, const auto& b) {
            return a.offset < b.offset;
        });
        ASSERT_EQ(last->offset + last->size, bytes.size()) << "moov not in front";
        cut.resize(bytes.size() - 1);
        MovieReader r = open_bytes(cut);
        const std::uint64_t lost = probe.presentation_rank[std::size_t(last - s.begin())];
        EXPECT_EQ(frame_at(r, lost).error().message(),
                  "could not decode the picture: truncated data while reading sample data");
        EXPECT_TRUE(frame_at(r, 0));
    }
}

TEST_F(MovieH264Test, DamagedSampleDataIsHarmless) {
    const auto bytes = test::read_bytes(file("cabac.mp4"));
    MovieReader probe = open_bytes(bytes);
    const auto& samples = probe.track()->samples;
    std::mt19937 rng(1234);
    for (int round = 0; round < 12; ++round) {
        auto damaged = bytes;
        // Overwrite a run of bytes inside one sample (length prefixes included).
        const auto& s = samples[rng() % samples.size()];
        const std::size_t from = std::size_t(s.offset) + rng() % s.size;
        const std::size_t run = 1 + rng() % 64;
        for (std::size_t i = from; i < std::min<std::size_t>(from + run, std::size_t(s.offset + s.size)); ++i)
            damaged[i] = std::uint8_t(rng());
        MovieReader r = open_bytes(damaged);
        for (std::uint64_t i = 0; i < r.frame_count; i += 3) {
            auto f = frame_at(r, i);
            if (f) {
                EXPECT_EQ((*f)->pixels.size(), std::size_t(kWidth) * kHeight * 4);
            }
        }
        for (double t : {0.0, 0.6, 1.3}) (void)picture_at(r, t, 50);
    }
}

}  // namespace
}  // namespace movie_h264_test
}  // namespace ostrel::video
