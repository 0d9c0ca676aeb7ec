// Colour conversion follows the 16.16 fixed-point formulas exactly; the RGBA
// downscale samples at most 4 x 4 pixels a target pixel.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <tuple>

#include "ostrel/video/convert.hpp"

namespace ostrel::video {
namespace convert_test {
namespace {

// To 16.16 fixed point, rounded to nearest: 1.402 becomes 91881.
std::int32_t fixed(double v) { return std::int32_t(std::round(v * 65536.0)); }

// Derives the conversion factors from the red and blue luma weights; green's weight is what
// remains to 1. The two middle terms are the amounts green loses to Cb and Cr, stored as positive
// numbers.
YCbCrCoefficients from_constants(double kr, double kb) {
    const double kg = 1.0 - kr - kb;
    return {fixed(2 * (1 - kr)), fixed(2 * (1 - kb) * kb / kg), fixed(2 * (1 - kr) * kr / kg), fixed(2 * (1 - kb)),
            false};
}

TEST(ColourConversion, CoefficientTables) {
    EXPECT_EQ(kBt601, from_constants(0.299, 0.114));
    EXPECT_EQ(kBt709, from_constants(0.2126, 0.0722));
    struct Case {
        std::uint8_t mc;
        std::uint32_t height;
        bool bt601;
    };
    // Codes 0 and 2 leave the choice to the picture height, with the switch between 599 and 600
    // lines. The other codes listed give the same table whatever the height, which is why 1 is
    // tried at 100 lines and 5 at 2000.
    const Case cases[] = {{2, 576, true}, {2, 720, false}, {1, 100, false}, {1, 4000, false}, {5, 2000, true},
                          {6, 100, true}, {0, 599, true},  {0, 600, false}, {9, 1080, false}};
    for (const auto& c : cases) {
        auto k = ycbcr_coefficients(c.mc, c.height, true);
        // The range argument has to come through unchanged. It is then cleared, because the tables
        // compared with have it false.
        EXPECT_TRUE(k.full_range);
        k.full_range = false;
        EXPECT_EQ(k, c.bt601 ? kBt601 : kBt709) << int(c.mc) << " " << c.height;
    }
}

// Converts a 1 x 1 picture with strides and subsampling of 1, widened to int so that a failure
// prints numbers and not characters.
std::array<int, 4> one(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, YCbCrCoefficients k) {
    const std::uint8_t Y[] = {y}, CB[] = {cb}, CR[] = {cr};
    auto out = ycbcr_to_rgba(1, 1, Y, 1, CB, CR, 1, 1, 1, k);
    return {out[0], out[1], out[2], out[3]};
}

TEST(ColourConversion, KnownPixels) {
    auto full = kBt709;
    full.full_range = true;
    struct Case {
        std::uint8_t y, cb, cr;
        YCbCrCoefficients k;
        std::array<int, 4> rgba;
    };
    const Case cases[] = {
        {16, 128, 128, kBt601, {0, 0, 0, 255}},
        {235, 128, 128, kBt601, {255, 255, 255, 255}},
        {235, 128, 128, kBt709, {255, 255, 255, 255}},
        {255, 128, 128, full, {255, 255, 255, 255}},
        {0, 128, 128, full, {0, 0, 0, 255}},
        {81, 90, 240, kBt709, {255, 24, 0, 255}},  // R clamped from 276, B from -6
    };
    for (const auto& c : cases)
        EXPECT_EQ(one(c.y, c.cb, c.cr, c.k), c.rgba) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
}

// The per-pixel formula, written out plainly.
std::array<std::uint8_t, 4> formula(int Y, int Cb, int Cr, const YCbCrCoefficients& k) {
    std::int32_t yy, u, v;
    if (k.full_range) {
        yy = Y * 65536, u = Cb, v = Cr;
    } else {
        // Limited range stretches luma by 76309 / 65536, about 255 / 219, with 16 * 76309 =
        // 1220944 taken off so that 16 becomes 0. Chroma is scaled and cut to an integer before
        // the matrix, and the shift rounds down: -38 gives -44, not -43. An implementation that
        // rounds here differently would miss by small amounts.
        yy = 76309 * Y - 1220944, u = (74606 * Cb) >> 16, v = (74606 * Cr) >> 16;
    }
    auto c = [](std::int32_t x) { return std::uint8_t(std::min(255, std::max(0, x))); };
    // Adding 32768, half of 65536, rounds to nearest before the shift. Green takes its chroma
    // terms away as one sum, so there is just one rounding.
    return {c((yy + k.cr_to_r * v + 32768) >> 16), c((yy + 32768 - (k.cr_to_g * v + k.cb_to_g * u)) >> 16),
            c((yy + k.cb_to_b * u + 32768) >> 16), 255};
}

TEST(ColourConversion, PlanesMatchFormula) {
    // A fixed seed keeps a failure repeatable.
    std::mt19937 rng(3);
    struct Layout {
        std::uint32_t w, h, sx, sy;
        std::size_t ystride_pad, cstride_pad;
        bool short_chroma;
        bool full;
    };
    // The cases cover odd sizes, padded strides, a subsampling of 3, a subsampling of 0, which has
    // to act like 1, and a missing last chroma row.
    const Layout layouts[] = {{5, 3, 2, 1, 0, 0, false, false}, {7, 5, 2, 2, 3, 1, false, true},
                              {6, 4, 1, 1, 0, 2, false, false}, {5, 4, 2, 1, 0, 0, true, false},
                              {9, 3, 0, 0, 1, 0, false, true},  {3, 3, 3, 1, 0, 0, true, true}};
    for (const auto& l : layouts) {
        const std::uint32_t sx = l.sx ? l.sx : 1, sy = l.sy ? l.sy : 1;
        const std::size_t ys = l.w + l.ystride_pad;
        // Rounded up, so that the last column or row of an odd size has chroma too: 5 pixels at 2
        // to 1 need 3 samples.
        const std::size_t cw = (l.w + sx - 1) / sx, ch = (l.h + sy - 1) / sy;
        const std::size_t cs = cw + l.cstride_pad;
        std::vector<std::uint8_t> y(ys * l.h), cb(cs * ch), cr(cs * ch);
        for (auto* p : {&y, &cb, &cr})
            for (auto& v : *p) v = std::uint8_t(rng());
        if (l.short_chroma) {  // one chroma row short: neutral chroma there
            cb.resize(cb.size() - cs);
            cr.resize(cr.size() - cs);
        }
        auto k = kBt601;
        k.full_range = l.full;
        const auto out = ycbcr_to_rgba(l.w, l.h, y, ys, cb, cr, cs, l.sx, l.sy, k);
        ASSERT_EQ(out.size(), std::size_t(l.w) * l.h * 4);
        for (std::uint32_t r = 0; r < l.h; ++r)
            for (std::uint32_t x = 0; x < l.w; ++x) {
                const std::size_t ci = (r / sy) * cs + x / sx;
                // The planes arrive as offset samples with 128 as neutral, while formula takes
                // them centred. A sample beyond the plane counts as 0, so only luma shows there.
                const int Cb = ci < cb.size() ? cb[ci] - 128 : 0;
                const int Cr = ci < cr.size() ? cr[ci] - 128 : 0;
                const auto want = formula(y[r * ys + x], Cb, Cr, k);
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(out[(std::size_t(r) * l.w + x) * 4 + c], want[c]) << l.w << "x" << l.h << " " << x << "," << r;
            }
    }
    using Bytes = std::span<const std::uint8_t>;
    // A zero width or height gives an empty result, even with empty planes.
    EXPECT_TRUE(ycbcr_to_rgba(0, 4, Bytes{}, 0, Bytes{}, Bytes{}, 0, 1, 1, kBt709).empty());
    EXPECT_TRUE(ycbcr_to_rgba(4, 0, Bytes{}, 4, Bytes{}, Bytes{}, 4, 1, 1, kBt709).empty());
    // A luma plane too short reads as black.
    const std::uint8_t neutral[] = {128};
    EXPECT_EQ(ycbcr_to_rgba(1, 1, Bytes{}, 1, neutral, neutral, 1, 1, 1, kBt709),
              (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

// Rows wide enough for the vector path, at every width remainder, against the
// formula; converting into a used buffer (same size, dirty, or another size)
// gives the same bytes.
TEST(ColourConversion, WideRowsMatchFormulaIntoAnyBuffer) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> reused(7, 0xAB);
    // The widths lie on and around multiples of 16, so that both whole groups and leftover pixels
    // are converted.
    for (std::uint32_t w : {15u, 16u, 17u, 31u, 33u, 47u, 64u, 101u}) {
        for (std::uint32_t sx : {1u, 2u}) {
            for (const bool full : {false, true}) {
                // Three lines with sy = 2 leave the second chroma row serving a single line.
                const std::uint32_t h = 3, sy = sx;
                // Random padding of up to 4 luma and 2 chroma bytes catches code that takes the
                // width for the stride.
                const std::size_t ys = w + rng() % 5, cw = (w + sx - 1) / sx, cs = cw + rng() % 3;
                const std::size_t ch = (h + sy - 1) / sy;
                std::vector<std::uint8_t> y(ys * h), cb(cs * ch), cr(cs * ch);
                for (auto* p : {&y, &cb, &cr})
                    for (auto& v : *p) v = std::uint8_t(rng());
                // The extremes of every sample, where clamping and the sign of the shift matter.
                y[0] = 0, y[1] = 255, cb[0] = 0, cr[0] = 255, cb[1] = 255, cr[1] = 0;
                auto k = w % 2 ? kBt709 : kBt601;
                k.full_range = full;
                // On the first pass the buffer has 7 bytes, later the size left by the pass
                // before, so growing and reusing are both tried. The fill shows up any byte the
                // conversion fails to write.
                std::fill(reused.begin(), reused.end(), 0xAB);
                ycbcr_to_rgba_into(reused, w, h, y, ys, cb, cr, cs, sx, sy, k);
                ASSERT_EQ(reused.size(), std::size_t(w) * h * 4);
                for (std::uint32_t r = 0; r < h; ++r)
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const std::size_t ci = (r / sy) * cs + x / sx;
                        const auto want = formula(y[r * ys + x], cb[ci] - 128, cr[ci] - 128, k);
                        for (int c = 0; c < 4; ++c)
                            ASSERT_EQ(reused[(std::size_t(r) * w + x) * 4 + c], want[c])
                                << w << " sx " << sx << " full " << full << " at " << x << "," << r;
                    }
                // Again into the same, now full-size and dirty, buffer.
                std::fill(reused.begin(), reused.end(), 0x5A);
                ycbcr_to_rgba_into(reused, w, h, y, ys, cb, cr, cs, sx, sy, k);
                EXPECT_EQ(reused, ycbcr_to_rgba(w, h, y, ys, cb, cr, cs, sx, sy, k)) << w;
                // A second line one luma sample short: its last pixel reads black luma.
                std::vector<std::uint8_t> short_y(y.begin(), y.begin() + std::ptrdiff_t(ys + w - 1));
                const auto cut = ycbcr_to_rgba(w, 2, short_y, ys, cb, cr, cs, sx, sy, k);
                ASSERT_EQ(cut.size(), std::size_t(w) * 8);
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::size_t ci = (1 / sy) * cs + x / sx;
                    // The missing sample is expected as luma 16 in both ranges, while its chroma
                    // is still read from the planes.
                    const auto want = formula(x + 1 < w ? y[ys + x] : 16, cb[ci] - 128, cr[ci] - 128, k);
                    for (int c = 0; c < 4; ++c) ASSERT_EQ(cut[(std::size_t(w) + x) * 4 + c], want[c]) << w << " " << x;
                }
            }
        }
    }
    using Bytes = std::span<const std::uint8_t>;
    // An empty picture must also shrink a buffer that held pixels.
    ycbcr_to_rgba_into(reused, 0, 4, Bytes{}, 0, Bytes{}, Bytes{}, 0, 1, 1, kBt709);
    EXPECT_TRUE(reused.empty());
}

TEST(Downscale, SamplesAndAverages) {
    std::vector<std::uint8_t> img4(4 * 4 * 4);
    for (std::size_t i = 0; i < 16; ++i) img4[i * 4] = std::uint8_t(i * 10), img4[i * 4 + 3] = 255;
    // Every source pixel is sampled here; red runs from 0 to 150 in steps of 10.
    EXPECT_EQ(downscale_rgba(img4, 4, 4, 1, 1), (std::vector<std::uint8_t>{75, 0, 0, 255}));  // 1200 / 16

    std::vector<std::uint8_t> img8(8 * 8 * 4, 0);
    unsigned sum = 0;
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::uint8_t v = std::uint8_t(x * 8 + y * 3);
            img8[(y * 8 + x) * 4 + 1] = v;
            // Going from 8 x 8 to one pixel takes 4 x 4 samples, two apart and starting at 0, so
            // only even coordinates count. Averaging all 64 pixels would give a different value.
            if (x % 2 == 0 && y % 2 == 0) sum += v;
        }
    EXPECT_EQ(downscale_rgba(img8, 8, 8, 1, 1)[1], sum / 16);

    const std::vector<std::uint8_t> two = {0, 0, 0, 0, 255, 0, 0, 0};
    // The average is cut, not rounded: 255 / 2 gives 127.
    EXPECT_EQ(downscale_rgba(two, 2, 1, 1, 1)[0], 127);
    // A target size of 0 x 0 is treated as one pixel, hence 4 bytes.
    EXPECT_EQ(downscale_rgba(two, 2, 1, 0, 0).size(), 4u);
    // Enlarging picks the nearest source pixel.
    EXPECT_EQ(downscale_rgba(two, 2, 1, 4, 1), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}));
    // A source one byte short gives zeros.
    std::vector<std::uint8_t> short_src(img4.begin(), img4.end() - 1);
    // Unusable sources still give a buffer of the target size, 2 * 2 * 4 = 16 bytes, so a caller
    // can use it without a size check. The same holds for a source width of 0 below.
    EXPECT_EQ(downscale_rgba(short_src, 4, 4, 2, 2), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(downscale_rgba(img4, 0, 4, 2, 2), std::vector<std::uint8_t>(16, 0));
}

}  // namespace
}  // namespace convert_test
}  // namespace ostrel::video
