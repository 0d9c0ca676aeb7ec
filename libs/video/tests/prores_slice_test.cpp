// ProRes slice and frame decoding on hand-made bitstreams: codewords, DC and AC
// coefficients, alpha runs, output rounding and the structural checks of a
// frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "ostrel/video/prores.hpp"
#include "prores/internal.hpp"
#include "prores/tables.hpp"

namespace ostrel::video {
namespace prores_slice_test {
namespace {

using namespace prores;

// Bits written most significant first from a string of '0' and '1'.
std::vector<std::uint8_t> bits(const std::string& s) {
    // Rounds up to whole bytes, so the last byte is padded with zero bits that the decoders also
    // see: 9 bits become 2 bytes with 7 zeros at the end.
    std::vector<std::uint8_t> out((s.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    return out;
}

// Dequantisation factors of 1 leave the decoded coefficients unchanged in the output block.
std::array<float, 64> ones() {
    std::array<float, 64> f;
    f.fill(1.0f);
    return f;
}

TEST(ProResSlice, QuantiserScale) {
    // Indexes up to 128 stand for themselves, except that 0 counts as 1. Above that the scale
    // grows by 4 a step: 224 gives 128 + 96 * 4 = 512.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {128, 128}, {129, 132}, {224, 512}, {255, 636}};
    for (auto [q, scale] : cases) EXPECT_EQ(qscale_of(q), scale) << q;
}

TEST(ProResSlice, FirstDcCodes) {
    const auto f = ones();
    std::array<float, 64> blk;
    // Exp-Golomb order 5: code 0, 1, 2 give DC 0, -1, +1.
    const std::pair<const char*, float> cases[] = {{"100000", 0.0f}, {"100001", -1.0f}, {"100010", 1.0f}};
    // The second argument of decode_coefficients is the log2 of the block count, so 0 decodes a
    // single block.
    for (auto [code, dc] : cases) {
        ASSERT_TRUE(decode_coefficients(bits(code), 0, kProgressiveScan.data(), f.data(), blk.data())) << code;
        EXPECT_EQ(blk[0], dc) << code;
    }
    EXPECT_FALSE(decode_coefficients({}, 0, kProgressiveScan.data(), f.data(), blk.data()));
    // A codeword needs a 1 bit to end its zero prefix, so zeros alone can't give the first DC.
    EXPECT_FALSE(decode_coefficients(bits(std::string(32, '0')), 0, kProgressiveScan.data(), f.data(), blk.data()));
}

TEST(ProResSlice, DcDifferencesAndSignState) {
    const auto f = ones();
    std::array<float, 64 * 4> blk;
    // First DC 0; then row 5 code 1 ("1001"), row 1 code 1 ("11"), row 1 code 0 ("10").
    ASSERT_TRUE(decode_coefficients(bits("100000" "1001" "11" "10"), 2, kProgressiveScan.data(), f.data(), blk.data()));
    // An odd code flips the sign carried over from the difference before. The first code 1
    // therefore adds -1 and the second flips back and adds +1, which takes DC from 0 to -1 to 0;
    // code 0 then leaves it there.
    EXPECT_EQ(blk[0], 0.0f);
    EXPECT_EQ(blk[64], -1.0f);
    EXPECT_EQ(blk[128], 0.0f);
    EXPECT_EQ(blk[192], 0.0f);
    // Codes 2, 2 ("1010", then "0100" with row 2) both add +1.
    ASSERT_TRUE(decode_coefficients(bits("100000" "1010" "0100" "10"), 2, kProgressiveScan.data(), f.data(), blk.data()));
    // Code 2 is even and keeps the sign, so two of them climb 0, 1, 2.
    EXPECT_EQ(blk[64], 1.0f);
    EXPECT_EQ(blk[128], 2.0f);
    EXPECT_EQ(blk[192], 2.0f);
}

TEST(ProResSlice, AcCoefficientAndEndOfData) {
    std::array<float, 64> f;
    // Distinct factors show which one was applied. Scan position 1 is block position 1 in the
    // progressive scan, -1 * 2 = -2, and position 8 in the interlaced scan, -1 * 9 = -9: factors
    // go by block position, not scan order.
    for (int i = 0; i < 64; ++i) f[i] = float(i + 1);
    std::array<float, 64> blk;
    // DC 0, run 0 ("1"), level 1 ("1"), negative ("1"): coefficient at scan 1.
    ASSERT_TRUE(decode_coefficients(bits("100000" "111"), 0, kProgressiveScan.data(), f.data(), blk.data()));
    EXPECT_EQ(blk[1], -2.0f);
    ASSERT_TRUE(decode_coefficients(bits("100000" "111"), 0, kInterlacedScan.data(), f.data(), blk.data()));
    EXPECT_EQ(blk[8], -9.0f);
    // A run codeword that needs bits past the end of the data fails.
    EXPECT_FALSE(decode_coefficients(bits("10000001"), 0, kProgressiveScan.data(), f.data(), blk.data()));
    // A run past the last coefficient fails: run 63 + 1 from E 0.
    EXPECT_FALSE(decode_coefficients(bits("100000" "0000001000000" "1" "0"), 0, kProgressiveScan.data(), f.data(),
                                     blk.data()));
}

TEST(ProResSlice, AlphaRuns) {
    // 256 values are the 16 x 16 alpha samples of one macroblock.
    std::vector<std::uint16_t> v(256);
    // A full 8-bit difference: (255 + 1) mod 256 = 0, then the rest filled.
    ASSERT_TRUE(decode_alpha(bits("100000001"), 1, 1, v.data()));
    // Prediction starts at opaque, 255 for 8-bit alpha, and wraps around. A leading 1 bit
    // announces a difference of full width.
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[255], 0);
    // A 4-bit difference of -1, a run of 3 more, then +2.
    ASSERT_TRUE(decode_alpha(bits("00001" "0" "0011" "100000010"), 1, 1, v.data()));
    // A leading 0 announces a short difference whose last bit is the sign, so 0001 is -1 and 255
    // becomes 254. The next 0 bit announces a run: 0011 repeats the value three times, filling
    // v[1] to v[3], and +2 then wraps 256 to 0 at v[4].
    EXPECT_EQ(v[0], 254);
    EXPECT_EQ(v[3], 254);
    EXPECT_EQ(v[4], 0);
    EXPECT_EQ(v[255], 0);
    // A long run: 0000 then 11 bits of 20.
    ASSERT_TRUE(decode_alpha(bits("00001" "0" "0000" "00000010100" "100000010"), 1, 1, v.data()));
    // Four zero bits in place of a run length mean that 11 bits with the real length follow; the
    // 20 repeats fill v[1] to v[20].
    EXPECT_EQ(v[20], 254);
    EXPECT_EQ(v[21], 0);
    // 16-bit differences.
    ASSERT_TRUE(decode_alpha(bits("1" "0000000000000010"), 2, 1, v.data()));
    // 16-bit alpha starts at 65535, and 65535 + 2 wraps to 1.
    EXPECT_EQ(v[0], 1);

    EXPECT_EQ(alpha_out(255, 1, 10), 1023);
    // Scaling must map full to full: a plain shift would give 512 here and turn 255 into 1020
    // instead of 1023.
    EXPECT_EQ(alpha_out(128, 1, 10), 514);
    EXPECT_EQ(alpha_out(200, 1, 8), 200);
    EXPECT_EQ(alpha_out(255, 1, 16), 65535);
    EXPECT_EQ(alpha_out(65535, 2, 10), 1023);
    EXPECT_EQ(alpha_out(65535, 2, 16), 65535);
}

TEST(ProResSlice, DcBlockOutputRounding) {
    // DC 800 lies 25 steps above mid grey at 10 bits, 512 + 25 = 537. At 8 bits it is a quarter of
    // that, 128 + 6.25, rounded to 134.
    for (auto [depth, expected] : {std::pair{8u, 134}, std::pair{10u, 537}}) {
        alignas(16) std::array<float, 64> blk{};
        blk[0] = 800.0f;
        reference_dsp().idct(blk.data());
        std::array<std::uint16_t, 64> out{};
        reference_dsp().put(blk.data(), out.data(), 8, 8, 8, output_constants(depth));
        EXPECT_EQ(out[0], expected) << depth;
        EXPECT_EQ(out[63], expected) << depth;
    }
    const auto o8 = output_constants(8), o16 = output_constants(16);
    // Output stays clear of the codes at both ends of the range. At 12 and 16 bits the top limit
    // is 4 below full scale: 4095 - 4 = 4091.
    EXPECT_EQ(o8.maximum, 254);
    EXPECT_EQ(o8.minimum, 1);
    EXPECT_EQ(o16.maximum, 65531);
    EXPECT_EQ(output_constants(12).maximum, 4091);
}

TEST(ProResSlice, VectorKernelsMatchReference) {
    // The fixed seed repeats the same blocks on every run, so the round number in a failure
    // message is enough to find the block again.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coef(-3000.0f, 3000.0f);
    for (int round = 0; round < 300; ++round) {
        alignas(16) std::array<float, 64> a{}, b{};
        // Sparse blocks like real data, with zero and DC-only rows.
        for (int i = 0; i < 64; ++i)
            if (rng() % 4 == 0 || i == 0) a[i] = coef(rng);
        if (round % 7 == 0) a[1] = a[2] = a[3] = 0.0f;
        // Far outside the integer range, so the kernels must also agree on how they clamp before
        // converting to 16 bits.
        if (round == 5) a[9] = 1e30f;
        if (round == 6) a[0] = std::numeric_limits<float>::quiet_NaN();
        // idct works in place, so either kernel needs its own copy of the input.
        b = a;
        reference_dsp().idct(a.data());
        active_dsp().idct(b.data());
        // Results must be equal, not just close. NaN compares unequal to itself, so it needs its
        // own test.
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << round << " " << i;
        for (unsigned depth : {8u, 10u, 12u, 16u}) {
            std::array<std::uint16_t, 64> oa{}, ob{};
            // Both put kernels read the reference block, so a mismatch here can't come from the
            // transform.
            reference_dsp().put(a.data(), oa.data(), 8, 8, 8, output_constants(depth));
            active_dsp().put(a.data(), ob.data(), 8, 8, 8, output_constants(depth));
            ASSERT_EQ(oa, ob) << round << " depth " << depth;
        }
    }
}

// ---- Whole frames built by hand ---------------------------------------------

struct FrameSpec {
    // The default picture is two macroblocks wide and one high; with slices of two macroblocks it
    // holds a single slice.
    std::uint16_t width = 32;
    std::uint16_t height = 16;
    bool chroma_444 = false;
    std::uint8_t interlace = 0;
    std::uint8_t alpha = 0;
    unsigned log2_slice = 1;
    int stated_slices = -1;    // -1: the true count
    // The header size in bytes sits in the top five bits: 64 is 8 << 3, matching the eight bytes
    // make_frame writes.
    std::uint8_t picture_header_byte = 64;
    // Replaces just the size in the slice table; the slice data stays whole.
    int slice_size_override = -1;
    // Stored the same way, 48 = 6 << 3. Frames with alpha ignore it and use 64, since their slice
    // header has two bytes more.
    std::uint8_t slice_header_byte = 48;
};

// Every block of every component holds only DC 0 (mid grey); alpha all opaque.
std::vector<std::uint8_t> make_frame(const FrameSpec& s) {
    std::vector<std::uint8_t> f;
    auto put16 = [&](std::uint32_t v) {
        f.push_back(std::uint8_t(v >> 8));
        f.push_back(std::uint8_t(v));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v >> 16);
        put16(v & 0xFFFF);
    };
    // Placeholder for the frame size, which is known only once the pictures are written.
    put32(0);
    f.insert(f.end(), {'i', 'c', 'p', 'f'});
    put16(20);
    f.insert(f.end(), {0, 0, 'T', 'E', 'S', 'T'});
    put16(s.width);
    put16(s.height);
    f.push_back(std::uint8_t(((s.chroma_444 ? 3 : 2) << 6) | (s.interlace << 2)));
    f.insert(f.end(), {0, 1, 1, 1, s.alpha, 0, 0});
    const unsigned mb_cols = (s.width + 15u) / 16u;
    // A field has half the lines, so one macroblock row covers 32 frame lines: 37 lines need 2
    // rows per field, against 3 in a progressive frame.
    const unsigned mb_rows = s.interlace ? (s.height + 31u) / 32u : (s.height + 15u) / 16u;
    const auto widths = prores_slice_widths(mb_cols, s.log2_slice);
    const unsigned count = unsigned(widths.size()) * mb_rows;
    // An interlaced frame holds two pictures, one per field, and either has its own header and
    // slice table.
    for (unsigned field = 0; field < (s.interlace ? 2u : 1u); ++field) {
        const std::size_t start = f.size();
        f.push_back(s.picture_header_byte);
        put32(0);  // picture size, patched below
        put16(s.stated_slices >= 0 ? unsigned(s.stated_slices) : count);
        f.push_back(std::uint8_t(s.log2_slice << 4));
        const std::size_t table = f.size();
        // The table comes before the slices, so its entries are reserved now and filled in by
        // index later; indexes stay valid while the vector grows.
        for (unsigned i = 0; i < count; ++i) put16(0);
        for (unsigned i = 0; i < count; ++i) {
            const unsigned m = widths[i % widths.size()];
            const std::size_t slice = f.size();
            const unsigned hdr = s.alpha ? 8 : 6;
            const auto dc_only = [&](unsigned blocks) {
                // The code for a zero difference gets shorter: six bits for the first block, four
                // for the second and one for later ones. Four blocks take 12 bits, padded to 2
                // bytes.
                std::string b = "100000";
                if (blocks > 1) b += "1000";
                for (unsigned k = 2; k < blocks; ++k) b += "1";
                return bits(b);
            };
            const auto y = dc_only(4 * m);
            // A macroblock has four luma blocks, and in either chroma plane four at 4:4:4 or two
            // at 4:2:2.
            const auto c = dc_only(s.chroma_444 ? 4 * m : 2 * m);
            f.push_back(s.alpha ? 64 : s.slice_header_byte);
            f.push_back(4);
            put16(unsigned(y.size()));
            put16(unsigned(c.size()));
            // Without alpha the second chroma plane has no size field and takes what is left of
            // the slice. With alpha behind it, its size must be stated.
            if (s.alpha) put16(unsigned(c.size()));
            f.resize(slice + hdr);
            f.insert(f.end(), y.begin(), y.end());
            f.insert(f.end(), c.begin(), c.end());
            f.insert(f.end(), c.begin(), c.end());
            if (s.alpha) f.insert(f.end(), {0x80, 0x00});  // a difference of 0 keeps the opaque start value
            const std::size_t size = s.slice_size_override >= 0 ? std::size_t(s.slice_size_override) : f.size() - slice;
            f[table + 2 * i] = std::uint8_t(size >> 8);
            f[table + 2 * i + 1] = std::uint8_t(size);
        }
        // The picture size counts the picture header and the slice table as well as the slices.
        const std::uint32_t psize = std::uint32_t(f.size() - start);
        for (int k = 0; k < 4; ++k) f[start + 1 + k] = std::uint8_t(psize >> (24 - 8 * k));
    }
    const std::uint32_t total = std::uint32_t(f.size());
    for (int k = 0; k < 4; ++k) f[k] = std::uint8_t(total >> (24 - 8 * k));
    return f;
}

std::string decode_text(const FrameSpec& s, ProResDecodeOptions o = {}) {
    ProResPicture p = ProResPicture::make(0, 0, false, 10, false);
    auto r = prores_decode_frame(make_frame(s), o, p);
    return r ? "ok" : r.error().message();
}

TEST(ProResFrame, DecodesHandMadeFrames) {
    for (std::uint8_t interlace : {0, 1, 2}) {
        FrameSpec s;
        // One pixel more than 120 macroblocks, which forces a last slice one macroblock wide and a
        // crop to one column. The odd height gives the two fields different line counts.
        s.width = 1921;
        s.height = 37;
        s.interlace = interlace;
        s.log2_slice = 3;
        // Made with alpha on purpose, so the check below proves that decoding drops a stale plane.
        ProResPicture p = ProResPicture::make(0, 0, false, 10, true);
        auto r = prores_decode_frame(make_frame(s), {}, p);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(p.width, 1921u);
        EXPECT_EQ(p.cb.size(), 961u * 37u);
        EXPECT_EQ(p.bit_depth, 10);
        EXPECT_FALSE(p.alpha);  // the frame has none
        // DC 0 in all blocks decodes to mid grey, 512 at 10 bits.
        EXPECT_EQ(p.y.front(), 512);
        EXPECT_EQ(p.y.back(), 512);
        EXPECT_EQ(p.cr.back(), 512);
    }
    FrameSpec a;
    a.chroma_444 = true;
    a.alpha = 1;
    ProResPicture p = ProResPicture::make(0, 0, false, 10, false);
    ASSERT_TRUE(prores_decode_frame(make_frame(a), {}, p));
    EXPECT_EQ(p.bit_depth, 12);
    ASSERT_TRUE(p.alpha);
    EXPECT_EQ(p.alpha->back(), 4095);
    EXPECT_EQ(p.cb.size(), p.y.size());
}

TEST(ProResFrame, StructuralErrors) {
    FrameSpec big;  // 1920 x 1080: 120 columns, 68 rows, 15 slices a row
    big.width = 1920;
    big.height = 1080;
    big.log2_slice = 3;
    big.stated_slices = 1020;
    EXPECT_EQ(decode_text(big), "ok");
    // A stated count of 0 is accepted and the count from the geometry is used; another wrong value
    // is refused.
    big.stated_slices = 0;
    EXPECT_EQ(decode_text(big), "ok");
    big.stated_slices = 1019;
    EXPECT_EQ(decode_text(big), "invalid ProRes data: slice count does not match frame geometry");

    FrameSpec s;
    // 0x38 is 7 << 3, one byte short of the 8-byte picture header.
    s.picture_header_byte = 0x38;
    EXPECT_EQ(decode_text(s), "invalid ProRes data: bad picture header size");
    s = {};
    // Five bytes can't hold the six-byte slice header. A bad size in the table is reported for the
    // frame as a whole, while a bad header inside a slice names that slice and picture.
    s.slice_size_override = 5;
    EXPECT_EQ(decode_text(s), "truncated ProRes data");
    s = {};
    s.slice_header_byte = 0x28;  // five-byte slice header
    EXPECT_EQ(decode_text(s), "corrupt slice 0 in picture 0");

    ProResDecodeOptions o;
    o.explicit_depth = true;
    // The accepted output depths are 8 to 16, both ends included; 7 and 17 are the nearest values
    // outside.
    for (auto [depth, text] : {std::pair{7, "unsupported ProRes feature: output bit depth"},
                               std::pair{17, "unsupported ProRes feature: output bit depth"}, std::pair{8, "ok"},
                               std::pair{16, "ok"}}) {
        o.bit_depth = std::uint8_t(depth);
        EXPECT_EQ(decode_text({}, o), text) << depth;
    }

    FrameSpec huge;
    huge.width = 8192;
    huge.height = 8192;
    auto frame = make_frame({});
    // The dimensions are patched into a small frame, so decoding still fails further on. The check
    // is just that it gets past the size limit.
    frame[16] = 0x20, frame[17] = 0x00, frame[18] = 0x20, frame[19] = 0x00;  // 8192 x 8192, no pictures for it
    ProResPicture p = ProResPicture::make(0, 0, false, 10, false);
    auto r = prores_decode_frame(frame, {}, p);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message(), "unsupported ProRes feature: frame size");
    frame[19] = 0x01;  // one more line
    r = prores_decode_frame(frame, {}, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported ProRes feature: frame size");
}

// Shows the two failure stages. An error found before slice decoding leaves the caller's picture
// as it was; one inside a slice empties the planes and drops alpha.
TEST(ProResFrame, FailureLeavesPictureAsSpecified) {
    ProResPicture p = ProResPicture::make(4, 4, false, 10, true);
    FrameSpec bad_header;
    bad_header.picture_header_byte = 0x38;
    ASSERT_FALSE(prores_decode_frame(make_frame(bad_header), {}, p));
    EXPECT_EQ(p.y.size(), 16u);  // untouched
    EXPECT_TRUE(p.alpha);
    FrameSpec bad_slice;
    bad_slice.slice_header_byte = 0x28;
    ASSERT_FALSE(prores_decode_frame(make_frame(bad_slice), {}, p));
    EXPECT_TRUE(p.y.empty());
    EXPECT_TRUE(p.cb.empty());
    EXPECT_FALSE(p.alpha);
    // The old width of 4 survives although the planes are empty, so after a failure the dimensions
    // don't tell how much data there is.
    EXPECT_EQ(p.width, 4u);
}

}  // namespace
}  // namespace prores_slice_test
}  // namespace ostrel::video
