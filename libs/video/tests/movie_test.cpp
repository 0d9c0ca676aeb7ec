// The movie interface on movies made by ffmpeg: description, pictures at any
// time, frames at any index, caches and the errors callers see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "ostrel/video/movie.hpp"
#include "video_test_support.hpp"

namespace ostrel::video {
namespace movie_test {
namespace {

using media::FileSource;
using media::SharedByteSource;

class MovieTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::have_ffmpeg()) return;
        dir_ = new test::TempDir();
        const std::string src = "-f lavfi -i testsrc2=size=64x36:rate=25 -frames:v 3";
        ok_ = test::ffmpeg(fmt::format("{} -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -movflags +faststart {}",
                                       src, file("prores.mov"))) &&
              test::ffmpeg(fmt::format("-i {} -f rawvideo -pix_fmt rgba {}", file("prores.mov"), file("prores.rgba"))) &&
              test::ffmpeg(fmt::format("-f lavfi -i testsrc2=size=66x50:rate=10 -frames:v 3 -c:v mjpeg -q:v 2 {}",
                                       file("mjpeg.mov"))) &&
              test::ffmpeg(fmt::format("-i {} -f rawvideo -pix_fmt rgba {}", file("mjpeg.mov"), file("mjpeg.rgba"))) &&
              test::ffmpeg(fmt::format("{} -c:v mpeg4 {}", src, file("mpeg4.mp4"))) &&
              test::ffmpeg(fmt::format("-f lavfi -i sine=duration=0.2 -c:a aac {}", file("audio.m4a")));
        h264_ = test::ffmpeg(fmt::format("{} -c:v libx264 -profile:v high -pix_fmt yuv420p {}", src, file("h264.mp4")));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        OSTREL_REQUIRE_FFMPEG();
        ASSERT_TRUE(ok_) << "ffmpeg could not make the test movies";
    }
    static std::string file(const std::string& name) { return (*dir_ / name).string(); }
    static VideoResult<MovieReader> open(const std::string& name) {
        auto source = FileSource::open(file(name));
        if (!source) return tl::unexpected(VideoError::not_readable(source.error().text));
        return open_movie(SharedByteSource(*source));
    }
    static VideoResult<MovieReader> open_bytes(std::vector<std::uint8_t> bytes) {
        return open_movie(std::make_shared<media::MemorySource>(std::move(bytes)));
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
    static inline bool h264_ = false;
};

double rgba_psnr(const VideoFrame& f, const std::vector<std::uint8_t>& ref, std::size_t frame_index) {
    const std::size_t bytes = std::size_t(f.width) * f.height * 4;
    if (ref.size() < (frame_index + 1) * bytes) return 0;
    std::vector<std::uint8_t> theirs(ref.begin() + std::ptrdiff_t(frame_index * bytes),
                                     ref.begin() + std::ptrdiff_t((frame_index + 1) * bytes));
    return test::compare_plane(f.pixels, theirs, 255.0).psnr;
}

// Finds a four-character code in a file's bytes.
std::size_t find_code(const std::vector<std::uint8_t>& bytes, const char* code) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (std::equal(code, code + 4, bytes.begin() + std::ptrdiff_t(i))) return i;
    return std::string::npos;
}

TEST_F(MovieTest, DescribesProResMovie) {
    auto r = open("prores.mov");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->codec_id, "prores");
    EXPECT_EQ(r->codec_name, "Apple ProRes 422 HQ");
    EXPECT_EQ(r->width, 64u);
    EXPECT_EQ(r->height, 36u);
    EXPECT_EQ(r->frame_count, 3u);
    EXPECT_DOUBLE_EQ(r->frame_rate, 25.0);
    EXPECT_NEAR(r->duration, 0.12, 1e-9);
    EXPECT_DOUBLE_EQ(r->pixel_aspect, 1.0);
    EXPECT_TRUE(r->decodable);
    EXPECT_TRUE(r->quicktime);
    EXPECT_FALSE(r->has_audio);
    EXPECT_EQ(r->presentation_order, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(frame_index_at(*r, 0.04), 1u);
    EXPECT_EQ(frame_index_at(*r, 0.04 - 5e-8), 1u);  // within 1e-7 of a frame
    EXPECT_EQ(frame_index_at(*r, 0.0399), 0u);
    EXPECT_EQ(frame_index_at(*r, -1.0), 0u);
}

TEST_F(MovieTest, ProResFramesAndPictures) {
    auto r = open("prores.mov");
    ASSERT_TRUE(r);
    const auto ref = test::read_bytes(file("prores.rgba"));
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto f = frame_at(*r, i);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ((*f)->index, i);
        EXPECT_NEAR((*f)->time, 0.04 * double(i), 1e-9);
        ASSERT_EQ((*f)->pixels.size(), 64u * 36u * 4u);
        // A different conversion path than ffmpeg's (8-bit planes, our matrix), so only close.
        EXPECT_GE(rgba_psnr(**f, ref, i), 30.0) << i;
        auto again = frame_at(*r, i);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), f->get());  // served from the frame cache
    }
    EXPECT_EQ(frame_at(*r, 3).error(), VideoError::no_picture());

    auto p = picture_at(*r, 0.05, 18);  // 16:9 box 32 x 18
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->width, 32u);
    EXPECT_EQ((*p)->height, 18u);
    EXPECT_EQ((*p)->index, 1u);
    auto same = picture_at(*r, 0.06, 18);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), p->get());
    auto full = picture_at(*r, -0.0, 5000);  // size clamped to 1080: no scaling, a copy
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)->width, 64u);
    EXPECT_EQ((*full)->pixels, (*frame_at(*r, 0))->pixels);
    auto tiny = picture_at(*r, 0.0, 0);  // size 0 counts as 4
    ASSERT_TRUE(tiny);
    EXPECT_EQ((*tiny)->height, 4u);
    EXPECT_EQ((*tiny)->width, 7u);
    for (double t : {0.12, 1.0, -0.01, std::nan(""), double(INFINITY)})
        EXPECT_EQ(picture_at(*r, t, 100).error(), VideoError::no_picture()) << t;
    EXPECT_EQ(frame_at_time(*r, 0.12).error(), VideoError::no_picture());
    auto ft = frame_at_time(*r, 0.081);
    ASSERT_TRUE(ft);
    EXPECT_EQ((*ft)->index, 2u);
}

TEST_F(MovieTest, MotionJpegMatchesFfmpeg) {
    auto r = open("mjpeg.mov");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->codec_id, "mjpeg");
    EXPECT_EQ(r->codec_name, "Motion JPEG");
    EXPECT_DOUBLE_EQ(r->frame_rate, 10.0);
    const auto ref = test::read_bytes(file("mjpeg.rgba"));
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto f = frame_at(*r, i);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_EQ((*f)->width, 66u);
        ASSERT_EQ((*f)->height, 50u);
        EXPECT_GE(rgba_psnr(**f, ref, i), 38.0) << i;
    }
}

TEST_F(MovieTest, MotionJpegSizeAgainstTrack) {
    const auto bytes = test::read_bytes(file("mjpeg.mov"));
    const std::size_t entry = find_code(bytes, "jpeg");
    ASSERT_NE(entry, std::string::npos);
    auto with_width = [&](std::uint16_t w) {
        auto b = bytes;
        b[entry + 4 + 24] = std::uint8_t(w >> 8);
        b[entry + 4 + 25] = std::uint8_t(w);
        return open_bytes(b);
    };
    // A picture smaller than the track comes at its own size.
    auto wide = with_width(80);
    ASSERT_TRUE(wide);
    auto f = frame_at(*wide, 0);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ((*f)->width, 66u);
    // So does one larger than the track.
    auto narrow = with_width(48);
    ASSERT_TRUE(narrow);
    auto g = frame_at(*narrow, 0);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ((*g)->width, 66u);
    EXPECT_EQ((*g)->height, 50u);
}

TEST_F(MovieTest, RefusedMovies) {
    auto audio = open("audio.m4a");
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error(), VideoError::no_video_track());

    auto junk = open_bytes(std::vector<std::uint8_t>(100, 0x41));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), VideoError::Kind::NotReadable);
    EXPECT_EQ(junk.error().message().rfind("not a readable movie: ", 0), 0u) << junk.error().message();

    // A video track whose sample table is broken is named as such, not as missing.
    const auto movie = test::read_bytes(file("mjpeg.mov"));
    // The movie with the four bytes `at` bytes from the first `fourcc` in its
    // movie box replaced.
    const auto patched = [&](const char* fourcc, std::size_t at, std::uint32_t value) {
        auto b = movie;
        const char* moov = "moov";
        const auto it = std::search(std::search(b.begin(), b.end(), moov, moov + 4), b.end(), fourcc, fourcc + 4);
        EXPECT_NE(it, b.end()) << fourcc;
        if (it == b.end()) return b;
        const auto pos = std::size_t(it - b.begin()) + at;
        for (int k = 0; k < 4; ++k) b[pos + std::size_t(k)] = std::uint8_t(value >> (24 - 8 * k));
        return b;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } broken[] = {
        {"no chunk offsets", patched("stco", 8, 0),
         "not a readable movie: invalid data: the sample table lists 3 samples but no chunk offsets"},
        {"no sample-to-chunk entries", patched("stsc", 8, 0),
         "not a readable movie: invalid data: the sample table lists 3 samples but no sample-to-chunk entries"},
        {"a sample larger than the file", patched("stsz", 8, 0x7FFFFFFF),
         "not a readable movie: invalid data: the sample table's sample size 2147483647 is larger than the file"},
        {"no sample table", patched("stbl", 0, 0x7874626C),  // renamed to "xtbl"
         "not a readable movie: invalid data: the track has no sample table"},
        {"a media timescale of 0", patched("mdhd", 16, 0),
         "not a readable movie: invalid data: the video track's media timescale is 0"},
    };
    for (const auto& c : broken) {
        auto r = open_bytes(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }

    // Sample size limit: a first sample of exactly 256 MiB is read (and then
    // found past the end of this small file); one byte more is refused unread.
    const struct {
        std::uint32_t size;
        const char* error;
    } sample_sizes[] = {
        {268435456, "not a readable movie: truncated data while reading sample data"},
        {268435457, "could not decode the picture: sample larger than 256 MiB"},
    };
    for (const auto& c : sample_sizes) {
        auto r = open_bytes(patched("stsz", 16, c.size));  // the first entry of a per-sample size list
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(frame_at(*r, 0).error().message(), c.error) << c.size;
        EXPECT_EQ(picture_at(*r, 0.0, 50).error().message(), c.error) << c.size;
    }

    auto mp4v = open("mpeg4.mp4");
    ASSERT_TRUE(mp4v) << mp4v.error().message();
    EXPECT_FALSE(mp4v->decodable);
    EXPECT_FALSE(mp4v->quicktime);
    EXPECT_EQ(mp4v->codec_name, "UNKNOWN");
    auto e = picture_at(*mp4v, 0.0, 100);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "unsupported: unknown pictures are not supported yet (H.264, ProRes and Motion JPEG are)");
    EXPECT_EQ(frame_at(*mp4v, 0).error(), e.error());
}

TEST_F(MovieTest, DescribesH264Movie) {
    if (!h264_) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg cannot encode H.264 (libx264)");
    auto r = open("h264.mp4");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->codec_id, "h264");
    EXPECT_EQ(r->codec_name, "H.264 High");
    EXPECT_TRUE(r->decodable);
    ASSERT_TRUE(std::holds_alternative<H264Codec>(r->codec));
    EXPECT_FALSE(std::get<H264Codec>(r->codec).avcc.empty());
    EXPECT_EQ(r->frame_count, 3u);
    // Pictures past the end are refused before any decoding is tried.
    EXPECT_EQ(frame_at(*r, 3).error(), VideoError::no_picture());
    EXPECT_EQ(picture_at(*r, 10.0, 100).error(), VideoError::no_picture());
}

TEST_F(MovieTest, DamagedProResMovies) {
    const auto bytes = test::read_bytes(file("prores.mov"));
    // The sample entry claims a narrower picture than the frames hold.
    auto narrow = bytes;
    const std::size_t entry = find_code(narrow, "apch");
    ASSERT_NE(entry, std::string::npos);
    narrow[entry + 4 + 24] = 0;
    narrow[entry + 4 + 25] = 32;
    auto r = open_bytes(narrow);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, 32u);
    EXPECT_EQ(frame_at(*r, 0).error().message(), "could not decode the picture: 64x36 frame in a 32x36 track");

    // Picture size limit at opening: 8192 x 8192 opens, one column more does not.
    auto sized = [&](std::uint16_t w, std::uint16_t h) {
        auto b = bytes;
        b[entry + 4 + 24] = std::uint8_t(w >> 8);
        b[entry + 4 + 25] = std::uint8_t(w);
        b[entry + 4 + 26] = std::uint8_t(h >> 8);
        b[entry + 4 + 27] = std::uint8_t(h);
        return open_bytes(b);
    };
    EXPECT_TRUE(sized(8192, 8192));
    auto too_big = sized(8193, 8192);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "unsupported: 8193x8192 is larger than Ostrel decodes");

    // The file ends inside the last sample (the movie header sits in front).
    auto cut = bytes;
    cut.resize(cut.size() - 10);
    r = open_bytes(cut);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(frame_at(*r, 1));
    EXPECT_EQ(frame_at(*r, 2).error().message(), "not a readable movie: truncated data while reading sample data");

    // A damaged frame identifier.
    auto broken = bytes;
    const std::size_t icpf = find_code(broken, "icpf");
    ASSERT_NE(icpf, std::string::npos);
    broken[icpf] = 'x';
    r = open_bytes(broken);
    ASSERT_TRUE(r);
    EXPECT_EQ(frame_at(*r, 0).error().message(),
              "could not decode the picture: invalid ProRes data: missing 'icpf' frame identifier");
}

TEST(FrameCache, EntryAndByteLimits) {
    auto frame = [](std::size_t bytes) {
        auto f = std::make_shared<VideoFrame>();
        f->pixels.resize(bytes);
        return SharedFrame(f);
    };
    FrameCache cache(3, 100);
    cache.insert(1, 0, frame(10));
    cache.insert(2, 0, frame(10));
    cache.insert(3, 0, frame(10));
    ASSERT_TRUE(cache.lookup(1));  // now most recent
    cache.insert(4, 0, frame(10));
    EXPECT_FALSE(cache.lookup(2));  // least recently used went first
    EXPECT_TRUE(cache.lookup(1));
    cache.insert(5, 0, frame(95));  // over the byte budget: older entries go
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 95u);
    cache.insert(6, 0, frame(500));  // larger than the budget alone: kept
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.lookup(6));
    cache.insert(6, 0, frame(20));  // replaces the entry of the same key
    EXPECT_EQ(cache.bytes(), 20u);
    EXPECT_FALSE(cache.lookup(6, 18));  // the size is part of the key
}

TEST(SampleOperations, OrderDurationsAndNarrowing) {
    auto samples = [](std::vector<std::pair<std::int64_t, std::uint32_t>> v) {
        std::vector<media::MovieSample> out;
        for (auto [t, d] : v) {
            media::MovieSample s;
            s.composition_time = t;
            s.duration = d;
            out.push_back(s);
        }
        return out;
    };
    const auto s = samples({{3, 0}, {1, 512}, {3, 0}, {-2, 1024}});
    std::vector<std::uint64_t> idx = {0, 1, 2, 3};
    sort_by_presentation_time(idx, s);
    EXPECT_EQ(idx, (std::vector<std::uint64_t>{3, 1, 0, 2}));
    std::vector<std::uint64_t> none;
    sort_by_presentation_time(none, s);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(nonzero_sample_durations(s), (std::vector<std::uint32_t>{512, 1024}));
    EXPECT_TRUE(nonzero_sample_durations({}).empty());
    const std::vector<std::uint16_t> plane = {0, 254, 255, 256, 65535};
    EXPECT_EQ(narrow_samples_to_8bit(plane), (std::vector<std::uint8_t>{0, 254, 255, 255, 255}));
    EXPECT_TRUE(narrow_samples_to_8bit({}).empty());
}

// The pictures shown in a window: those that start in it, and the one still
// up when it opens; none that ends as it opens or starts as it closes.
TEST(SampleOperations, PresentedFrameCount) {
    const std::vector<double> quarters = {-1.0, -0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75};
    const std::vector<double> off_grid = {-0.9, -0.5, -0.1, 0.3, 0.7};
    const struct {
        const std::vector<double>* times;
        double start, end, last_end;
        std::uint64_t shown;
    } cases[] = {
        {&quarters, -1.0, 1.0, 1.0, 8},   // no cut: every picture
        {&quarters, 0.0, 1.0, 1.0, 4},    // the first second cut away
        {&quarters, 0.0, 0.5, 1.0, 2},    // and the end as well
        {&quarters, 0.1, 0.6, 1.0, 3},    // the picture at 0.0 is still up at 0.1
        {&quarters, 2.0, 3.0, 1.0, 0},    // after the last picture
        {&off_grid, 0.0, 1.0, 1.1, 3},    // -0.1 is up at 0, then 0.3 and 0.7
        {&off_grid, -0.9, 0.2, 1.1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("[{}, {})", c.start, c.end));
        EXPECT_EQ(presented_frame_count(*c.times, c.start, c.end, c.last_end), c.shown);
    }
    EXPECT_EQ(presented_frame_count({}, 0.0, 1.0, 1.0), 0u);
}

}  // namespace
}  // namespace movie_test
}  // namespace ostrel::video
