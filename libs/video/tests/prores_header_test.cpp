// The ProRes frame header reader, the slice layout rule, the blank picture and
// the error texts shared by the video decoders.
#include <gtest/gtest.h>

#include "ostrel/video/errors.hpp"
#include "ostrel/video/prores.hpp"

namespace ostrel::video {
namespace prores_header_test {
namespace {

// The defaults describe a valid 4:2:2 progressive header without matrices, so a test changes just
// the field it is about. header_size sets both the size stated in the header and the bytes
// reserved for it.
struct HeaderSpec {
    std::uint16_t header_size = 20;
    std::uint8_t chroma_format = 2;
    std::uint8_t interlace = 0;
    std::uint8_t alpha = 0;
    bool luma = false;
    bool chroma = false;
    std::uint16_t width = 64;
    std::uint16_t height = 32;
    std::size_t extra = 0;  // bytes after the header (where the pictures go)
};

// A frame that holds only the frame header (and its matrices).
std::vector<std::uint8_t> make_header(const HeaderSpec& s) {
    // The 8 bytes in front are the frame size and the identifier, which header_size doesn't count;
    // the default frame is 8 + 20 = 28 bytes.
    std::vector<std::uint8_t> f(8 + std::size_t(s.header_size) + s.extra, 0);
    const std::uint32_t size = std::uint32_t(f.size());
    // Multi-byte fields are big-endian, and the frame size counts its own four bytes and any extra
    // ones.
    f[0] = std::uint8_t(size >> 24);
    f[1] = std::uint8_t(size >> 16);
    f[2] = std::uint8_t(size >> 8);
    f[3] = std::uint8_t(size);
    f[4] = 'i', f[5] = 'c', f[6] = 'p', f[7] = 'f';
    f[8] = std::uint8_t(s.header_size >> 8);
    f[9] = std::uint8_t(s.header_size);
    f[12] = 'T', f[13] = 'E', f[14] = 'S', f[15] = 'T';
    f[16] = std::uint8_t(s.width >> 8);
    f[17] = std::uint8_t(s.width);
    f[18] = std::uint8_t(s.height >> 8);
    f[19] = std::uint8_t(s.height);
    // Chroma format sits in the top two bits and the interlace mode in bits 2 and 3: format 3 with
    // mode 2 gives 192 + 8 = 200.
    f[20] = std::uint8_t((s.chroma_format << 6) | (s.interlace << 2));
    f[22] = 1, f[23] = 1, f[24] = 9;
    f[25] = s.alpha;
    f[27] = std::uint8_t((s.luma ? 2 : 0) | (s.chroma ? 1 : 0));
    // Matrices follow the 20 fixed header bytes, luma first. The chroma matrix therefore starts at
    // 92 after a luma matrix and at 28 without one.
    std::size_t pos = 28;
    if (s.luma) {
        // The size check matters for specs whose header is too short for the matrix they announce:
        // what doesn't fit is left out instead of written past the buffer.
        for (int i = 0; i < 64 && pos + i < f.size(); ++i) f[pos + i] = std::uint8_t(10 + i);
        pos += 64;
    }
    if (s.chroma)
        for (int i = 0; i < 64 && pos + i < f.size(); ++i) f[pos + i] = std::uint8_t(100 + i);
    return f;
}

std::string error_text(const std::vector<std::uint8_t>& frame) {
    auto r = parse_prores_frame_header(frame);
    return r ? std::string("ok") : r.error().message();
}

TEST(ProResFrameHeader, ReadsFields) {
    HeaderSpec s;
    s.chroma_format = 3;
    s.interlace = 2;
    s.alpha = 1;
    // Both dimensions need their high and low byte: 1921 is 7 * 256 + 129 and 1081 is 4 * 256 +
    // 57, so swapped or dropped bytes would show.
    s.width = 1921;
    s.height = 1081;
    auto h = parse_prores_frame_header(make_header(s));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->picture_offset, 28u);
    EXPECT_EQ(h->width, 1921);
    EXPECT_EQ(h->height, 1081);
    EXPECT_TRUE(h->chroma_444);
    EXPECT_EQ(h->interlace_mode, 2);
    EXPECT_EQ(h->alpha_channel_type, 1);
    EXPECT_EQ(h->matrix_coefficients, 9);
    EXPECT_EQ(h->encoder_id, (std::array<std::uint8_t, 4>{'T', 'E', 'S', 'T'}));
    // With neither matrix flag set, the parser fills in 4 for the 64 entries.
    std::array<std::uint8_t, 64> fours;
    fours.fill(4);
    EXPECT_EQ(h->luma_matrix, fours);
}

TEST(ProResFrameHeader, RefusesBadHeadersInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        const char* text;
    };
    auto with = [](auto f) {
        HeaderSpec s;
        f(s);
        return make_header(s);
    };
    auto bad_id = make_header({});
    bad_id[7] = 'x';
    auto big_size = make_header({});
    // The stated size becomes 29 while the data still holds 28 bytes.
    big_size[3] += 1;
    auto small_hdr = make_header({});
    small_hdr[9] = 19;
    auto short27 = make_header({});
    short27.resize(27);
    // The two 14x cases sit on either side of the exact fit, 20 + 2 * 64 = 148. At 147 the header
    // ends at byte 155, one short of the 156 needed; the 16 extra bytes make the frame 171 long,
    // so the data is there and the refusal has to come from the header bound, not from truncation.
    std::vector<Case> cases = {
        {"27 bytes", short27,
         "truncated ProRes data"},
        {"identifier", bad_id, "invalid ProRes data: missing 'icpf' frame identifier"},
        {"frame size past data", big_size, "truncated ProRes data"},
        {"header size 19", small_hdr, "invalid ProRes data: bad frame header size"},
        {"chroma format 1", with([](HeaderSpec& s) { s.chroma_format = 1; }),
         "unsupported ProRes feature: chroma format"},
        {"interlace 3", with([](HeaderSpec& s) { s.interlace = 3; }), "invalid ProRes data: interlace mode"},
        {"alpha 3", with([](HeaderSpec& s) { s.alpha = 3; }), "unsupported ProRes feature: alpha channel type"},
        {"both matrices in 147", with([](HeaderSpec& s) { s.luma = s.chroma = true; s.header_size = 147; s.extra = 16; }),
         "invalid ProRes data: quantisation matrices exceed frame header"},
        {"both matrices in 148", with([](HeaderSpec& s) { s.luma = s.chroma = true; s.header_size = 148; }), "ok"},
        {"zero width", with([](HeaderSpec& s) { s.width = 0; }), "invalid ProRes data: zero frame dimension"},
        {"header size 20", make_header({}), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.frame), c.text) << c.name;

    // 20 + 64 = 84 bytes hold exactly one matrix. A zero is refused at any position the parser
    // reads; here it replaces the sixth entry.
    auto zero = with([](HeaderSpec& s) { s.luma = true; s.header_size = 84; });
    zero[28 + 5] = 0;
    EXPECT_EQ(error_text(zero), "invalid ProRes data: zero quantisation matrix entry");
    // A luma matrix that needs bytes past the frame.
    auto short_luma = with([](HeaderSpec& s) { s.luma = true; s.header_size = 60; });
    // The frame is 8 + 60 = 68 bytes but the matrix runs to 92. It overruns the header as well, so
    // this also fixes which error wins: missing data is reported first.
    EXPECT_EQ(error_text(short_luma), "truncated ProRes data");
}

// The fallbacks aren't symmetric: a missing luma matrix becomes 4s even when a chroma matrix is
// present, while a missing chroma matrix copies luma.
TEST(ProResFrameHeader, MatrixDefaults) {
    HeaderSpec only_chroma;
    only_chroma.chroma = true;
    only_chroma.header_size = 84;
    auto h = parse_prores_frame_header(make_header(only_chroma));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->luma_matrix[0], 4);
    EXPECT_EQ(h->luma_matrix[63], 4);
    EXPECT_EQ(h->chroma_matrix[0], 100);  // read from offset 28
    EXPECT_EQ(h->chroma_matrix[63], 163);

    HeaderSpec only_luma;
    only_luma.luma = true;
    only_luma.header_size = 84;
    h = parse_prores_frame_header(make_header(only_luma));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->luma_matrix[7], 17);
    EXPECT_EQ(h->chroma_matrix, h->luma_matrix);
}

TEST(ProResSliceWidths, SplitsRemainderIntoPowersOfTwo) {
    using V = std::vector<std::uint32_t>;
    // The second argument is the log2 of the widest slice. 45 macroblocks hold five slices of 8,
    // and the remaining 5 split into 4 + 1.
    EXPECT_EQ(prores_slice_widths(45, 3), (V{8, 8, 8, 8, 8, 4, 1}));
    EXPECT_EQ(prores_slice_widths(16, 3), (V{8, 8}));
    EXPECT_EQ(prores_slice_widths(7, 3), (V{4, 2, 1}));
    EXPECT_EQ(prores_slice_widths(3, 0), (V{1, 1, 1}));
    EXPECT_EQ(prores_slice_widths(5, 1), (V{2, 2, 1}));
    EXPECT_EQ(prores_slice_widths(0, 3), V{});
}

TEST(ProResPictureMake, NeutralValues) {
    auto p = ProResPicture::make(5, 2, false, 10, false);
    EXPECT_EQ(p.y.size(), 10u);
    EXPECT_EQ(p.cb.size(), 6u);  // chroma width 3
    // Luma starts at black and chroma at neutral, the 8-bit values 16 and 128 shifted up to the
    // depth: 16 << 2 = 64 and 128 << 2 = 512.
    EXPECT_EQ(p.y[0], 64);
    EXPECT_EQ(p.cr[5], 512);
    EXPECT_FALSE(p.alpha);
    EXPECT_EQ(p.matrix_coefficients, 1);
    auto q = ProResPicture::make(4, 4, true, 12, true);
    EXPECT_EQ(q.cb.size(), 16u);
    ASSERT_TRUE(q.alpha);
    EXPECT_EQ((*q.alpha)[3], 4095);
    // A depth above 16 is accepted here. Chroma's 128 << 12 also loses its bits above 16 and
    // becomes 0, while opaque alpha, 2^20 - 1, still has 65535 in its low 16 bits.
    auto deep = ProResPicture::make(1, 1, false, 20, true);
    EXPECT_EQ(deep.y[0], 0);  // 16 << 12 overflows 16 bits
    EXPECT_EQ(deep.cb[0], 0);
    EXPECT_EQ((*deep.alpha)[0], 65535);
}

TEST(VideoErrors, DisplayTexts) {
    EXPECT_EQ(ProResError::truncated().message(), "truncated ProRes data");
    EXPECT_EQ(ProResError::invalid("x").message(), "invalid ProRes data: x");
    EXPECT_EQ(ProResError::unsupported("frame size").message(), "unsupported ProRes feature: frame size");
    // The arguments are picture, then slice, the reverse of their order in the text.
    EXPECT_EQ(ProResError::corrupt_slice(1, 7).message(), "corrupt slice 7 in picture 1");
    EXPECT_EQ(ProResError::encoder_input("odd").message(), "invalid encoder input: odd");
    EXPECT_EQ(VideoError::not_readable("no moov box found").message(), "not a readable movie: no moov box found");
    EXPECT_EQ(VideoError::no_video_track().message(), "the movie has no video track");
    EXPECT_EQ(VideoError::unsupported("hevc").message(), "unsupported: hevc");
    EXPECT_EQ(VideoError::decode("x").message(), "could not decode the picture: x");
    EXPECT_EQ(VideoError::no_picture().message(), "no picture at that time");
    EXPECT_EQ(message(BitstreamError::UnexpectedEnd), "unexpected end of bitstream");
    EXPECT_EQ(message(BitstreamError::InvalidExpGolomb), "invalid Exp-Golomb code");
    EXPECT_EQ(message(BitstreamError::BadNalLengthPrefix), "NAL length prefix must be 1 to 4 bytes");
}

}  // namespace
}  // namespace prores_header_test
}  // namespace ostrel::video
