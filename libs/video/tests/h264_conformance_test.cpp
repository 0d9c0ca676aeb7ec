// Bit-exact decoding, with ffmpeg as the oracle:
//  - the reference streams of testdata/h264 give their listed MD5, size and
//    picture count;
//  - x264 streams made at test time over a matrix of coding tools, with CAVLC
//    and with CABAC, match ffmpeg's `-f framemd5` frame for frame;
//  - the same stream read as Annex B and from an MP4 movie (avcC and
//    length-prefixed samples) gives the same frames.
// A failure names the stream or configuration and the first frame, plane and
// macroblock that differ from ffmpeg's decode (see h264_compare.hpp; the same
// report is `h264dec FILE --compare`).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

#include "h264_compare.hpp"
#include "h264_test_util.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace h264_conformance_test {

using namespace ostrel::video::h264;
namespace fs = std::filesystem;

namespace {

bool have_ffmpeg() {
    static const bool yes = h264test::have_tool("ffmpeg") && h264test::have_tool("ffprobe");
    return yes;
}

bool have_libx264() {
    static const bool yes =
        have_ffmpeg() && h264test::run("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx264") != std::string::npos;
    return yes;
}

std::string param_name(std::string s) {
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// Our pictures of FILE as per-picture MD5s and tags, in output order.
struct OurDecode {
    std::vector<std::string> md5s;
    std::vector<std::uint64_t> tags;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    h264test::DecodeRun run;
};

OurDecode decode_md5s(const fs::path& file) {
    OurDecode d;
    d.run = h264test::decode_file(file, [&](const Picture& p, const H264Decoder&) {
        d.md5s.push_back(h264test::picture_md5(p));
        d.tags.push_back(p.tag);
        d.sizes.emplace_back(p.width, p.height);
    });
    return d;
}

std::string error_list(const std::vector<std::string>& errors) {
    std::string s;
    for (std::size_t i = 0; i < errors.size() && i < 3; ++i) s += "\n  " + errors[i];
    if (errors.size() > 3) s += fmt::format("\n  ... {} more", errors.size() - 3);
    return s;
}

// The first index at which two digest lists differ (a missing entry counts);
// npos when they are equal.
std::size_t first_mismatch(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) return i;
    return std::string::npos;
}

// Where our decode of FILE first parts from ffmpeg's, for a failure message.
std::string locate(const fs::path& file) {
    if (!have_ffmpeg()) return "(ffmpeg missing: the first differing frame cannot be located)";
    const auto rep = h264test::compare_with_ffmpeg(file);
    std::string s = rep.summary();
    if (rep.first) s += "\n" + rep.first_dump;
    return s;
}

// ---- Reference streams ----------------------------------------------------------

struct ReferenceStream {
    std::string md5;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t count = 0;
};

fs::path reference_dir() { return fs::path(OSTREL_SHARED_DIR) / "testdata/h264"; }

// MD5SUMS: "<md5>  <file>  <width>,<height>,<pictures>" per line.
std::vector<ReferenceStream> reference_streams() {
    std::vector<ReferenceStream> out;
    std::ifstream sums(reference_dir() / "MD5SUMS");
    std::string line;
    while (std::getline(sums, line)) {
        std::istringstream in(line);
        ReferenceStream s;
        std::string dims;
        unsigned w = 0, h = 0, n = 0;
        if (!(in >> s.md5 >> s.name >> dims) || std::sscanf(dims.c_str(), "%u,%u,%u", &w, &h, &n) != 3) continue;
        s.width = w;
        s.height = h;
        s.count = n;
        out.push_back(s);
    }
    // Keeps the suite instantiated (and skipping) where the data is missing.
    if (out.empty()) out.push_back({"", "missing", 0, 0, 0});
    return out;
}

void PrintTo(const ReferenceStream& s, std::ostream* os) { *os << s.name; }

class H264ReferenceStream : public ::testing::TestWithParam<ReferenceStream> {};

TEST_P(H264ReferenceStream, DigestSizeAndCountMatch) {
    const ReferenceStream& s = GetParam();
    if (s.md5.empty()) GTEST_SKIP() << "no reference streams in " << reference_dir();
    const fs::path file = reference_dir() / s.name;
    h264test::Md5 md5;
    std::size_t pictures = 0;
    std::string bad_size;
    const auto run = h264test::decode_file(file, [&](const Picture& p, const H264Decoder&) {
        if (bad_size.empty() && (p.width != s.width || p.height != s.height))
            bad_size = fmt::format("picture {} is {}x{}", pictures, p.width, p.height);
        md5.update(p.luma);
        md5.update(p.cb);
        md5.update(p.cr);
        ++pictures;
    });
    ASSERT_TRUE(run.failure.empty()) << s.name << ": " << run.failure;
    EXPECT_TRUE(run.errors.empty()) << s.name << ": decoder errors:" << error_list(run.errors);
    EXPECT_TRUE(bad_size.empty()) << s.name << ": " << bad_size << ", expected " << s.width << "x" << s.height;
    EXPECT_EQ(pictures, s.count) << s.name << ": picture count";
    const std::string digest = md5.hex();
    if (digest != s.md5) ADD_FAILURE() << s.name << ": MD5 " << digest << ", expected " << s.md5 << "\n" << locate(file);
}

INSTANTIATE_TEST_SUITE_P(Conformance, H264ReferenceStream, ::testing::ValuesIn(reference_streams()),
                         [](const auto& info) { return param_name(info.param.name); });

// ---- x264 streams ---------------------------------------------------------------

struct X264Case {
    std::string name;
    std::string params;  // -x264-params, without the entropy coder
    std::string size = "128x96";
    int frames = 6;
    std::string filter;  // -vf
    // When set, some slice of the stream must satisfy it: the stream really
    // exercises the tool the case is named after.
    std::function<bool(const SliceHeader&)> uses;
    bool cabac = false;
};

void PrintTo(const X264Case& c, std::ostream* os) { *os << c.name << (c.cabac ? " (CABAC)" : " (CAVLC)"); }

bool is_b(const SliceHeader& h) { return h.slice_kind == kSliceB; }

// A custom scaling matrix file in x264's (JM) cqm format: every list differs
// from the flat and the default ones, and Cb from Cr.
fs::path cqm_file() {
    const fs::path path = h264test::temp_dir() / "custom.cqm";
    if (fs::exists(path)) return path;
    const struct {
        const char* name;
        int n;
        int base;
    } lists[] = {{"INTRA4X4_LUMA", 4, 6},  {"INTRA4X4_CHROMAU", 4, 10}, {"INTRA4X4_CHROMAV", 4, 13},
                 {"INTER4X4_LUMA", 4, 9},  {"INTER4X4_CHROMAU", 4, 12}, {"INTER4X4_CHROMAV", 4, 15},
                 {"INTRA8X8_LUMA", 8, 5},  {"INTER8X8_LUMA", 8, 8}};
    std::ofstream out(path);
    for (const auto& l : lists) {
        out << l.name << " =\n";
        for (int i = 0; i < l.n * l.n; ++i) {
            const int row = i / l.n, col = i % l.n;
            out << l.base + 3 * col + 2 * row + (i * 7) % 5 << (i + 1 < l.n * l.n ? "," : "\n");
        }
        out << "\n";
    }
    return path;
}

// Stands for the custom matrix file in -x264-params; the file is written when
// a stream that needs it is made.
const std::string kCqmFile = "{cqmfile}";

// The configurations both entropy coders run through.
std::vector<X264Case> x264_matrix() {
    return {
        {"intra_only", "keyint=1", "128x96", 4, "", [](const SliceHeader& h) { return h.slice_kind == kSliceI; }},
        {"cqm_custom_8x8dct", "8x8dct=1:cqmfile=" + kCqmFile, "128x96", 6, "",
         [](const SliceHeader& h) { return h.pps->transform_8x8_mode_flag && h.pps->pic_scaling_matrix_present_flag; }},
        {"cqm_jvt_8x8dct", "8x8dct=1:cqm=jvt", "128x96", 6, "",
         [](const SliceHeader& h) {
             return h.pps->transform_8x8_mode_flag &&
                    (h.sps->seq_scaling_matrix_present_flag || h.pps->pic_scaling_matrix_present_flag);
         }},
        {"bframes_pyramid_spatial", "bframes=3:b-pyramid=normal:direct=spatial:scenecut=0", "128x96", 10, "",
         [](const SliceHeader& h) { return is_b(h) && h.direct_spatial_mv_pred_flag && h.nal_ref_idc != 0; }},
        {"bframes_pyramid_temporal", "bframes=3:b-pyramid=normal:direct=temporal:scenecut=0", "128x96", 10, "",
         [](const SliceHeader& h) { return is_b(h) && !h.direct_spatial_mv_pred_flag; }},
        {"ref16", "ref=16:bframes=0:keyint=60:scenecut=0", "64x64", 20, "",
         [](const SliceHeader& h) { return h.num_ref_idx_l0_active >= 12; }},
        {"weightp_fade", "weightp=2:bframes=0:scenecut=0", "128x96", 10, "fade=in:0:10",
         [](const SliceHeader& h) {
             if (!h.pred_weight_table) return false;
             for (const auto& w : h.pred_weight_table->weights[0])
                 if (w.luma_weight_flag) return true;
             return false;
         }},
        {"constrained_intra", "constrained-intra=1", "128x96", 6, "",
         [](const SliceHeader& h) { return h.pps->constrained_intra_pred_flag && h.slice_kind != kSliceI; }},
        {"deblock_minus3", "deblock=-3,-3", "128x96", 6, "",
         [](const SliceHeader& h) { return h.slice_alpha_c0_offset_div2 == -3 && h.slice_beta_offset_div2 == -3; }},
        {"deblock_plus6", "deblock=6,6", "128x96", 6, "",
         [](const SliceHeader& h) { return h.slice_alpha_c0_offset_div2 == 6 && h.slice_beta_offset_div2 == 6; }},
        {"no_deblock", "no-deblock=1", "128x96", 6, "",
         [](const SliceHeader& h) { return h.disable_deblocking_filter_idc == 1; }},
        {"chroma_qp_offset_plus", "chroma-qp-offset=12", "128x96", 6, "",
         [](const SliceHeader& h) { return h.pps->chroma_qp_index_offset >= 8; }},
        {"chroma_qp_offset_minus", "chroma-qp-offset=-12", "128x96", 6, "",
         [](const SliceHeader& h) { return h.pps->chroma_qp_index_offset <= -8; }},
        {"slices4", "slices=4", "128x96", 6, "", [](const SliceHeader& h) { return h.first_mb_in_slice > 0; }},
        {"size_16x16", "", "16x16", 6, "", {}},
        {"size_642x362", "", "642x362", 3, "", {}},
        {"size_1918x1078", "", "1918x1078", 2, "", {}},
        {"qp1", "qp=1", "128x96", 4, "", [](const SliceHeader& h) { return h.slice_qp() <= 1; }},
        {"qp51", "qp=51", "128x96", 6, "", [](const SliceHeader& h) { return h.slice_qp() == 51; }},
    };
}

std::vector<X264Case> with_coder(bool cabac) {
    auto cases = x264_matrix();
    if (cabac) cases.push_back({"x264_default_high", "", "176x144", 10, "", {}});
    for (auto& c : cases) {
        c.cabac = cabac;
        c.params = std::string(cabac ? "cabac=1" : "cabac=0") + (c.params.empty() ? "" : ":" + c.params);
    }
    return cases;
}

// The Annex B stream of a case (made once per process); the ffmpeg messages
// when it could not be made.
fs::path make_stream(const X264Case& c, std::string& log) {
    const fs::path out = h264test::temp_dir() / fmt::format("{}_{}.264", c.name, c.cabac ? "cabac" : "cavlc");
    if (fs::exists(out) && fs::file_size(out) > 0) return out;
    std::string params = c.params;
    if (const auto at = params.find(kCqmFile); at != std::string::npos)
        params.replace(at, kCqmFile.size(), cqm_file().string());
    log = h264test::run(fmt::format(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size={}:rate=25 -frames:v {} {} -pix_fmt yuv420p -c:v libx264 "
        "-x264-params {} -f h264 -y {} 2>&1",
        c.size, c.frames, c.filter.empty() ? "" : "-vf " + c.filter, h264test::shell_quote(params),
        h264test::shell_quote(out.string())));
    return out;
}

class WithX264 : public ::testing::TestWithParam<X264Case> {
protected:
    void SetUp() override {
        if (!have_ffmpeg()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg/ffprobe missing");
        if (!have_libx264()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg has no libx264 encoder");
    }
};

class H264X264Conformance : public WithX264 {};

TEST_P(H264X264Conformance, FramesMatchFfmpegFramemd5) {
    const X264Case& c = GetParam();
    const std::string what = fmt::format("{} ({}, {}, -x264-params {})", c.name, c.cabac ? "CABAC" : "CAVLC", c.size,
                                         c.params);
    std::string log;
    const fs::path file = make_stream(c, log);
    ASSERT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << what << ": x264 could not make the stream: " << log;

    if (c.uses) {
        bool used = false;
        h264test::decode_file(file, {}, [&](H264Decoder& d) {
            d.set_header_observer([&](const SliceHeader& h) { used = used || (h.pps && h.sps && c.uses(h)); });
        });
        EXPECT_TRUE(used) << what << ": the stream does not use the tool the case is named after";
    }

    const auto theirs = h264test::ffmpeg_frame_md5s(file);
    ASSERT_FALSE(theirs.empty()) << what << ": ffmpeg decoded nothing";
    const auto ours = decode_md5s(file);
    ASSERT_TRUE(ours.run.failure.empty()) << what << ": " << ours.run.failure;
    EXPECT_TRUE(ours.run.errors.empty()) << what << ": decoder errors:" << error_list(ours.run.errors);
    EXPECT_EQ(ours.md5s.size(), std::size_t(c.frames)) << what << ": picture count";

    if (const auto first = first_mismatch(ours.md5s, theirs); first != std::string::npos)
        ADD_FAILURE() << what << ": " << ours.md5s.size() << " pictures, ffmpeg " << theirs.size()
                      << "; first differing frame " << first << "\n"
                      << locate(file);
}

INSTANTIATE_TEST_SUITE_P(Cavlc, H264X264Conformance, ::testing::ValuesIn(with_coder(false)),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Cabac, H264X264Conformance, ::testing::ValuesIn(with_coder(true)),
                         [](const auto& info) { return info.param.name; });

// ---- Annex B and MP4 --------------------------------------------------------------

class H264MovieInput : public WithX264 {};

// The stream copied into an MP4 movie is read with the media demuxer and fed
// as length-prefixed samples after the avcC; it must give the Annex B decode's
// pictures, tags and order, and ffmpeg's frames.
TEST_P(H264MovieInput, Mp4AndAnnexBGiveTheSameFrames) {
    const X264Case& c = GetParam();
    const std::string what = fmt::format("{} ({})", c.name, c.cabac ? "CABAC" : "CAVLC");
    std::string log;
    const fs::path annex_b = make_stream(c, log);
    ASSERT_TRUE(fs::exists(annex_b) && fs::file_size(annex_b) > 0) << what << ": x264 could not make the stream: " << log;
    const fs::path movie = fs::path(annex_b).replace_extension(".mp4");
    log = h264test::run(fmt::format("ffmpeg -nostdin -v error -i {} -c copy -y {} 2>&1",
                                    h264test::shell_quote(annex_b.string()), h264test::shell_quote(movie.string())));
    ASSERT_TRUE(fs::exists(movie)) << what << ": ffmpeg could not make the movie: " << log;

    const auto from_movie = decode_md5s(movie);
    ASSERT_TRUE(from_movie.run.failure.empty()) << what << ": " << from_movie.run.failure;
    ASSERT_TRUE(from_movie.run.movie) << what << ": the movie was not read as a movie";
    EXPECT_TRUE(from_movie.run.errors.empty()) << what << ": decoder errors (MP4):" << error_list(from_movie.run.errors);
    const auto from_annex_b = decode_md5s(annex_b);
    ASSERT_FALSE(from_annex_b.run.movie);
    EXPECT_EQ(from_movie.md5s.size(), std::size_t(c.frames)) << what << ": picture count (MP4)";
    EXPECT_EQ(from_movie.sizes, from_annex_b.sizes) << what << ": picture sizes";
    EXPECT_EQ(from_movie.tags, from_annex_b.tags) << what << ": tags in output order (one access unit per sample)";
    if (const auto first = first_mismatch(from_movie.md5s, from_annex_b.md5s); first != std::string::npos)
        ADD_FAILURE() << what << ": frame " << first << " differs between MP4 and Annex B input";

    // Against ffmpeg's decode of the Annex B stream: the copied movie's
    // timestamps are made up (a raw stream has none), which ffmpeg's own
    // decode of the movie would follow. The location is that of the Annex B
    // input, which the checks above tie to the movie's.
    const auto theirs = h264test::ffmpeg_frame_md5s(annex_b);
    if (const auto first = first_mismatch(from_movie.md5s, theirs); first != std::string::npos)
        ADD_FAILURE() << what << ": MP4 input: " << from_movie.md5s.size() << " pictures, ffmpeg " << theirs.size()
                      << "; first differing frame " << first << "\n"
                      << locate(annex_b);
}

std::vector<X264Case> movie_cases() {
    std::vector<X264Case> out;
    for (bool cabac : {false, true})
        for (auto& c : with_coder(cabac))
            if (c.name == "bframes_pyramid_temporal" || c.name == "slices4" || c.name == "x264_default_high")
                out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Conformance, H264MovieInput, ::testing::ValuesIn(movie_cases()), [](const auto& info) {
    return info.param.name + (info.param.cabac ? "_cabac" : "_cavlc");
});

}  // namespace
}  // namespace h264_conformance_test
