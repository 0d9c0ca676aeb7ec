// ProRes frames made by ffmpeg's prores_ks encoder decode like ffmpeg's own
// decoder does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ostrel/video/movie.hpp"
#include "ostrel/video/prores.hpp"
#include "video_test_support.hpp"

namespace ostrel::video {
namespace prores_decode_test {
namespace {

using test::TempDir;

// One encoder setup, held as a row of kCases. The name becomes the last part of the test name, so
// gtest needs it unique and made of letters, digits and underscores. alpha_bits has three states:
// -1 encodes from a source without alpha, 0 from a source with alpha that the encoder is told not
// to code, and 8 or 16 codes it at that depth.
struct OracleCase {
    const char* name;
    int profile;  // prores_ks profile: 0 proxy .. 3 hq, 4 4444, 5 4444xq
    unsigned width, height;
    int mbs_per_slice;       // 0: encoder default
    const char* field;       // nullptr: progressive, "tff" or "bff"
    int alpha_bits;          // -1: no alpha plane in the source
};

class ProResOracle : public ::testing::TestWithParam<OracleCase> {};

// Encodes three synthetic frames with ffmpeg, lets ffmpeg decode them to raw planes, decodes the
// same movie with our demuxer and decoder, and compares the results plane by plane.
TEST_P(ProResOracle, MatchesFfmpegDecode) {
    OSTREL_REQUIRE_FFMPEG();
    const OracleCase& c = GetParam();
    TempDir dir;
    const bool is444 = c.profile >= 4;
    const bool alpha = c.alpha_bits > 0;
    // testsrc2 rounds its size to even numbers; crop an RGB picture for odd ones.
    std::string filters = fmt::format("testsrc2=size={}x{}:rate=25,format=gbrp,crop={}:{}:0:0", c.width + 1,
                                      c.height + 1, c.width, c.height);
    // The gbrp test picture has no alpha, so the filter switches to rgba before geq fills one that
    // differs between neighbours and frames: X=10, Y=20, N=1 gives (70 + 260 + 5) mod 256 = 79.
    if (c.alpha_bits >= 0)
        filters += ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*7+Y*13+N*5,256)'";
    std::string args = fmt::format("-f lavfi -i \"{}\" -frames:v 3 -c:v prores_ks -profile:v {}", filters, c.profile);
    if (c.field) args += fmt::format(" -vf setfield={} -flags +ildct", c.field);
    if (c.mbs_per_slice) args += fmt::format(" -mbs_per_slice {}", c.mbs_per_slice);
    if (c.alpha_bits >= 0) args += fmt::format(" -alpha_bits {} -pix_fmt yuva444p10le", c.alpha_bits);
    else args += is444 ? " -pix_fmt yuv444p10le" : " -pix_fmt yuv422p10le";
    const std::string mov = (dir / "in.mov").string();
    ASSERT_TRUE(test::ffmpeg(args + " " + mov)) << args;
    // The reference uses the depth our decoder picks by default, 12 bits for 4:4:4 and 10 for
    // 4:2:2, so samples compare without rescaling.
    const std::string pix = alpha ? "yuva444p12le" : is444 ? "yuv444p12le" : "yuv422p10le";
    ASSERT_TRUE(test::ffmpeg(fmt::format("-i {} -f rawvideo -pix_fmt {} {}", mov, pix, (dir / "ref.yuv").string())));
    // The frames come out of the movie through our own demuxer.
    auto source = media::FileSource::open(mov);
    ASSERT_TRUE(source);
    auto reader = open_movie(media::SharedByteSource(*source));
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint64_t i = 0; i < reader->frame_count; ++i) {
        // presentation_order turns a display position into a sample index, which keeps our frame i
        // lined up with frame i of ffmpeg's output.
        auto sample = read_video_sample(*reader, reader->presentation_order[i]);
        ASSERT_TRUE(sample) << sample.error().message();
        frames.push_back(std::move(*sample));
    }
    const auto ref = test::read_bytes((dir / "ref.yuv").string());
    ASSERT_EQ(frames.size(), 3u);

    const unsigned depth = is444 ? 12 : 10;
    // This is 4 for 12-bit planes and 1 for 10-bit ones, so the 2 * unit limit below allows a
    // difference of 8 or 2.
    const unsigned unit = 1u << (depth - 10);  // one 10-bit step
    const std::size_t luma = std::size_t(c.width) * c.height;
    const std::size_t chroma = std::size_t(prores_chroma_width(c.width, is444)) * c.height;
    const std::size_t frame_samples = luma + 2 * chroma + (alpha ? luma : 0);
    // Samples take two bytes. For lt_odd, 37 x 23 gives 851 luma samples and 19 x 23 = 437 in
    // either chroma plane, 1725 a frame and 10350 bytes for three frames.
    ASSERT_EQ(ref.size(), frames.size() * frame_samples * 2);

    // Starts empty and is reused for the three frames, so the decoder has to size the planes
    // itself.
    ProResPicture pic = ProResPicture::make(0, 0, false, 10, false);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        auto r = prores_decode_frame(frames[f], {}, pic);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(pic.width, c.width);
        ASSERT_EQ(pic.height, c.height);
        ASSERT_EQ(pic.bit_depth, depth);
        ASSERT_EQ(pic.interlace_mode, c.field ? (c.field[0] == 't' ? 1 : 2) : 0);
        const std::uint8_t* base = ref.data() + f * frame_samples * 2;
        const auto ry = test::as_u16le(base, luma);
        const auto rcb = test::as_u16le(base + luma * 2, chroma);
        const auto rcr = test::as_u16le(base + (luma + chroma) * 2, chroma);
        const double peak = double((1u << depth) - 1);
        const struct {
            const char* name;
            const std::vector<std::uint16_t>& ours;
            const std::vector<std::uint16_t>& theirs;
        } planes[] = {{"Y", pic.y, ry}, {"Cb", pic.cb, rcb}, {"Cr", pic.cr, rcr}};
        for (const auto& p : planes) {
            const auto d = test::compare_plane(p.ours, p.theirs, peak);
            // 60 dB means an RMS error of a thousandth of the peak, about one 10-bit step. The
            // maximum catches a single bad sample that this average would hide.
            EXPECT_GE(d.psnr, 60.0) << p.name << " frame " << f;
            EXPECT_LE(d.max_diff, 2 * unit) << p.name << " frame " << f;
        }
        ASSERT_EQ(pic.alpha.has_value(), alpha);
        if (alpha) {
            const auto ra = test::as_u16le(base + (luma + 2 * chroma) * 2, luma);
            const auto d = test::compare_plane(*pic.alpha, ra, peak);
            // Alpha is coded without loss, so only the scaling to 12 bits can differ, by one step
            // at most.
            EXPECT_LE(d.max_diff, 1u) << "alpha frame " << f;
        }
    }
}

const OracleCase kCases[] = {
    {"proxy", 0, 64, 48, 0, nullptr, -1},
    {"lt_odd", 1, 37, 23, 0, nullptr, -1},
    {"standard_mbs1", 2, 50, 30, 1, nullptr, -1},
    {"hq_mbs2", 3, 33, 17, 2, nullptr, -1},
    {"hq_mbs4", 3, 120, 40, 4, nullptr, -1},
    {"hq_tff", 3, 48, 38, 0, "tff", -1},
    {"hq_bff_odd", 3, 45, 35, 0, "bff", -1},
    {"p4444_no_alpha", 4, 41, 27, 0, nullptr, -1},
    {"p4444_alpha0", 4, 40, 24, 0, nullptr, 0},
    {"p4444_alpha8", 4, 39, 21, 0, nullptr, 8},
    {"p4444_alpha16", 4, 39, 21, 2, nullptr, 16},
    {"p4444_alpha16_tff", 4, 35, 41, 0, "tff", 16},
    {"p4444xq_alpha8_bff", 5, 36, 20, 1, "bff", 8},
};

INSTANTIATE_TEST_SUITE_P(Ffmpeg, ProResOracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace prores_decode_test
}  // namespace ostrel::video
