// Inter prediction sample kernels (clause 8.4.2 of H.264) against a direct,
// sample-by-sample evaluation of the standard's equations: every reference
// sample coordinate is clipped on its own (8-239/8-240, 8-262 to 8-269), the
// half samples b, h, j, s, m come from equations 8-241 to 8-249, and the
// prediction is picked by the letter of Table 8-12.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "h264/fault.hpp"
#include "h264/inter.hpp"
#include "h264_inter_reference.hpp"

namespace ostrel::video::h264 {
namespace h264_inter_test {
namespace {

struct Plane {
    int w, h;
    std::vector<std::uint8_t> s;
    Plane(int width, int height) : w(width), h(height), s(std::size_t(width * height), 0) {}
    std::uint8_t& at(int x, int y) { return s[std::size_t(y * w + x)]; }
    // A reference sample with both coordinates clipped into the plane.
    int clipped(int x, int y) const {
        return s[std::size_t(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))];
    }
    test::RefPlane ref() const { return test::RefPlane{s, std::size_t(w), w, h}; }
};

// Deterministic pseudo-random samples; about one in four is 0 or 255 so that
// the filters overshoot and the clips matter.
Plane noise_plane(int w, int h, std::uint32_t seed) {
    Plane p(w, h);
    std::uint32_t v = seed;
    for (auto& x : p.s) {
        v = v * 1664525u + 1013904223u;
        const std::uint32_t r = v >> 24;
        x = (r & 3) == 0 ? ((r & 4) ? 255 : 0) : std::uint8_t(r);
    }
    return p;
}

int clip1(int v) { return std::clamp(v, 0, 255); }

// ---------------------------------------------------------------- luma model

int filter6(int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }

// b1 at (x + 1/2, y) from E, F, G, H, I, J of row y (8-241).
int b1_at(const Plane& p, int x, int y) {
    return filter6(p.clipped(x - 2, y), p.clipped(x - 1, y), p.clipped(x, y), p.clipped(x + 1, y),
                   p.clipped(x + 2, y), p.clipped(x + 3, y));
}
// h1 at (x, y + 1/2) from A, C, G, M, R, T of column x (8-242).
int h1_at(const Plane& p, int x, int y) {
    return filter6(p.clipped(x, y - 2), p.clipped(x, y - 1), p.clipped(x, y), p.clipped(x, y + 1),
                   p.clipped(x, y + 2), p.clipped(x, y + 3));
}
// j1 from the unrounded b1 sums of the column (8-246).
int j1_vertical(const Plane& p, int x, int y) {
    return filter6(b1_at(p, x, y - 2), b1_at(p, x, y - 1), b1_at(p, x, y), b1_at(p, x, y + 1), b1_at(p, x, y + 2),
                   b1_at(p, x, y + 3));
}
// j1 from the unrounded h1 sums of the row (8-245).
int j1_horizontal(const Plane& p, int x, int y) {
    return filter6(h1_at(p, x - 2, y), h1_at(p, x - 1, y), h1_at(p, x, y), h1_at(p, x + 1, y), h1_at(p, x + 2, y),
                   h1_at(p, x + 3, y));
}

// Table 8-12: the letter for xFracL * 4 + yFracL.
constexpr std::string_view kTable8_12 = "Gdhnaeipbfjqcgkr";

int luma_sample(const Plane& p, int x_int, int y_int, int x_frac, int y_frac) {
    const int G = p.clipped(x_int, y_int), H = p.clipped(x_int + 1, y_int), M = p.clipped(x_int, y_int + 1);
    const int b = clip1((b1_at(p, x_int, y_int) + 16) >> 5);      // 8-243
    const int h = clip1((h1_at(p, x_int, y_int) + 16) >> 5);      // 8-244
    const int j = clip1((j1_vertical(p, x_int, y_int) + 512) >> 10);  // 8-247
    const int s = clip1((b1_at(p, x_int, y_int + 1) + 16) >> 5);  // 8-248
    const int m = clip1((h1_at(p, x_int + 1, y_int) + 16) >> 5);  // 8-249
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    switch (kTable8_12[std::size_t(x_frac * 4 + y_frac)]) {
    case 'G': return G;
    case 'b': return b;
    case 'h': return h;
    case 'j': return j;
    case 'a': return avg(G, b);  // 8-250
    case 'c': return avg(H, b);
    case 'd': return avg(G, h);
    case 'n': return avg(M, h);
    case 'f': return avg(b, j);
    case 'i': return avg(h, j);
    case 'k': return avg(j, m);
    case 'q': return avg(j, s);  // 8-257
    case 'e': return avg(b, h);  // 8-258
    case 'g': return avg(b, m);
    case 'p': return avg(h, s);
    case 'r': return avg(m, s);  // 8-261
    }
    return -1;
}

// The prediction of the standard for the block at (xa, ya) with mv (8-223 ff.).
std::vector<std::uint8_t> luma_model(const Plane& p, int xa, int ya, int mvx, int mvy, int w, int h) {
    std::vector<std::uint8_t> out(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[std::size_t(y * w + x)] =
                std::uint8_t(luma_sample(p, xa + (mvx >> 2) + x, ya + (mvy >> 2) + y, mvx & 3, mvy & 3));
    return out;
}

std::vector<std::uint8_t> luma_kernel(const Plane& p, int xa, int ya, int mvx, int mvy, int w, int h) {
    // Destination with a wider stride and a guard column that must stay put.
    const std::size_t stride = std::size_t(w) + 3;
    std::vector<std::uint8_t> dst(stride * std::size_t(h), 0xA5);
    test::predict_luma_block(p.ref(), xa, ya, mvx, mvy, w, h, dst, stride);
    std::vector<std::uint8_t> out(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[std::size_t(y * w + x)] = dst[std::size_t(y) * stride + std::size_t(x)];
    for (int y = 0; y < h; ++y)
        for (std::size_t x = std::size_t(w); x < stride; ++x) EXPECT_EQ(dst[std::size_t(y) * stride + x], 0xA5);
    return out;
}

struct Size {
    int w, h;
};
constexpr std::array<Size, 7> kLumaPartitions{{{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}}};

TEST(H264InterLuma, ModelJIsTheSameFromEitherDirection) {
    // Sanity of the test's own model: 8-245 and 8-246 must agree.
    const Plane p = noise_plane(24, 24, 7);
    for (int y = 0; y < 24; y += 3)
        for (int x = 0; x < 24; x += 3) EXPECT_EQ(j1_vertical(p, x, y), j1_horizontal(p, x, y)) << x << "," << y;
}

TEST(H264InterLuma, AllSixteenPositionsInsideThePicture) {
    const Plane p = noise_plane(48, 40, 1);
    for (int pos = 0; pos < 16; ++pos)
        for (const Size sz : kLumaPartitions) {
            // Integer parts 3 and 5 keep the 6-tap window inside the plane.
            const int mvx = 3 * 4 + pos / 4, mvy = 5 * 4 + pos % 4;
            EXPECT_EQ(luma_kernel(p, 8, 4, mvx, mvy, sz.w, sz.h), luma_model(p, 8, 4, mvx, mvy, sz.w, sz.h))
                << "position " << kTable8_12[std::size_t(pos)] << " " << sz.w << "x" << sz.h;
        }
}

TEST(H264InterLuma, NegativeVectorsUseFloorAndPositiveFraction) {
    // mv -1 is integer part -1 with fraction 3, not 0 with fraction -1.
    const Plane p = noise_plane(40, 40, 2);
    for (int mvx : {-1, -2, -3, -5, -6, -7})
        for (int mvy : {-1, -2, -3, -4, -9})
            EXPECT_EQ(luma_kernel(p, 16, 16, mvx, mvy, 8, 8), luma_model(p, 16, 16, mvx, mvy, 8, 8))
                << mvx << "," << mvy;
}

TEST(H264InterLuma, ZeroVectorCopiesTheReference) {
    const Plane p = noise_plane(32, 32, 3);
    const auto got = luma_kernel(p, 12, 8, 0, 0, 16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(got[std::size_t(y * 16 + x)], p.clipped(12 + x, 8 + y));
}

TEST(H264InterLuma, CentreKeepsUnroundedIntermediateSums) {
    // Vertical stripes 255/0 drive the horizontal sums to their extremes; a
    // filter that rounds or clips b before the vertical pass differs from j.
    Plane p(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) p.at(x, y) = ((x / 2 + y) % 3 == 0) ? 255 : ((x + y) % 5 == 0 ? 0 : 40);
    int rounded_first_differs = 0;
    for (int y = 8; y < 24; ++y)
        for (int x = 8; x < 24; ++x) {
            auto bclip = [&](int yy) { return clip1((b1_at(p, x, yy) + 16) >> 5); };
            const int wrong = clip1((filter6(bclip(y - 2), bclip(y - 1), bclip(y), bclip(y + 1), bclip(y + 2),
                                             bclip(y + 3)) + 16) >> 5);
            if (wrong != luma_sample(p, x, y, 2, 2)) ++rounded_first_differs;
        }
    ASSERT_GT(rounded_first_differs, 0) << "the pattern does not exercise the unrounded path";
    EXPECT_EQ(luma_kernel(p, 8, 8, 2, 2, 16, 16), luma_model(p, 8, 8, 2, 2, 16, 16));
}

TEST(H264InterLuma, VectorsFarOutsideClampToTheEdges) {
    const Plane p = noise_plane(32, 48, 4);
    constexpr int kFar = 100 * 4;  // 100 samples in quarter units
    struct Case {
        int mvx, mvy;
    };
    // Left, right, top, bottom and the four corners, plus the extremes of
    // a 16-bit component.
    const std::array<Case, 10> cases{{{-kFar, 0}, {kFar, 0}, {0, -kFar}, {0, kFar}, {-kFar, -kFar}, {kFar, -kFar},
                                      {-kFar, kFar}, {kFar, kFar}, {-32768, 32767}, {32767, -32768}}};
    for (const Case c : cases)
        for (int pos = 0; pos < 16; ++pos) {
            // Replace the fraction; the result stays a 16-bit component.
            const int mvx = (c.mvx & ~3) + pos / 4, mvy = (c.mvy & ~3) + pos % 4;
            const auto got = luma_kernel(p, 8, 16, mvx, mvy, 16, 8);
            EXPECT_EQ(got, luma_model(p, 8, 16, mvx, mvy, 16, 8)) << mvx << "," << mvy;
            // Far left or right: every row is a single value (column 0 or
            // W-1, vertically interpolated); far up or down: every column.
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x) {
                    if (c.mvx != 0) {
                        EXPECT_EQ(got[std::size_t(y * 16 + x)], got[std::size_t(y * 16)]);
                    }
                    if (c.mvy != 0) {
                        EXPECT_EQ(got[std::size_t(y * 16 + x)], got[std::size_t(x)]);
                    }
                }
        }
    // Far left at a full-sample row gives column 0 itself.
    const auto left = luma_kernel(p, 8, 16, -kFar + 1, 0, 4, 4);  // xFrac 1 over equal samples
    for (int y = 0; y < 4; ++y) EXPECT_EQ(left[std::size_t(y * 4)], p.clipped(0, 16 + y));
    // A corner gives the corner sample everywhere.
    const auto corner = luma_kernel(p, 0, 0, kFar + 3, kFar + 2, 8, 8);
    for (const auto v : corner) EXPECT_EQ(v, p.clipped(31, 47));
}

TEST(H264InterLuma, WindowsTouchingOrCrossingEachBorder) {
    // Block positions where the 6-tap window ends exactly at a border, crosses
    // it by one sample, or starts one sample before it.
    const Plane p = noise_plane(32, 32, 5);
    for (const Size sz : kLumaPartitions)
        for (int pos = 0; pos < 16; ++pos)
            for (int shift : {-1, 0, 1}) {
                const int fx = pos / 4, fy = pos % 4;
                const int right = 32 - sz.w - 3 + shift, bottom = 32 - sz.h - 3 + shift;
                const int left = 2 + shift, top = 2 + shift;
                for (const auto [xa, ya] : std::array<std::array<int, 2>, 4>{
                         {{right, 8}, {left, 8}, {8, bottom}, {8, top}}}) {
                    const int xb = std::clamp(xa, 0, 32 - sz.w), yb = std::clamp(ya, 0, 32 - sz.h);
                    const int mvx = (xa - xb) * 4 + fx, mvy = (ya - yb) * 4 + fy;
                    EXPECT_EQ(luma_kernel(p, xb, yb, mvx, mvy, sz.w, sz.h), luma_model(p, xb, yb, mvx, mvy, sz.w, sz.h))
                        << sz.w << "x" << sz.h << " at " << xa << "," << ya << " pos " << pos;
                }
            }
}

TEST(H264InterLuma, WindowEntryPointMatchesThePlaneFunction) {
    // interpolate_block reads G at column 2, row 2 of its window.
    const Plane p = noise_plane(24, 24, 6);
    constexpr std::size_t kStride = 24;
    for (int pos = 0; pos < 16; ++pos) {
        std::array<std::uint8_t, 13 * kStride> window{};
        for (int r = 0; r < 13; ++r)
            for (int c = 0; c < 13; ++c) window[std::size_t(r) * kStride + std::size_t(c)] = std::uint8_t(p.clipped(3 + c, 5 + r));
        std::array<std::uint8_t, 64> dst{};
        interpolate_block(inter_dsp(), window, kStride, pos / 4, pos % 4, 8, 8, dst, 8);
        const auto want = luma_model(p, 5, 7, pos / 4, pos % 4, 8, 8);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin())) << pos;
    }
}

// ---------------------------------------------------------------- chroma model

std::vector<std::uint8_t> chroma_model(const Plane& p, int xc, int yc, int mvx, int mvy, int w, int h) {
    const int xf = mvx & 7, yf = mvy & 7;
    std::vector<std::uint8_t> out(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int xi = xc + (mvx >> 3) + x, yi = yc + (mvy >> 3) + y;  // 8-227, 8-228
            const int A = p.clipped(xi, yi), B = p.clipped(xi + 1, yi), C = p.clipped(xi, yi + 1),
                      D = p.clipped(xi + 1, yi + 1);
            out[std::size_t(y * w + x)] = std::uint8_t(((8 - xf) * (8 - yf) * A + xf * (8 - yf) * B +
                                                        (8 - xf) * yf * C + xf * yf * D + 32) >> 6);  // 8-270
        }
    return out;
}

std::vector<std::uint8_t> chroma_kernel(const Plane& p, int xc, int yc, int mvx, int mvy, int w, int h) {
    const std::size_t stride = 11;
    std::vector<std::uint8_t> dst(stride * std::size_t(h), 0x5A);
    test::predict_chroma_block(p.ref(), xc, yc, mvx, mvy, w, h, dst, stride);
    std::vector<std::uint8_t> out(std::size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[std::size_t(y * w + x)] = dst[std::size_t(y) * stride + std::size_t(x)];
    for (int y = 0; y < h; ++y) EXPECT_EQ(dst[std::size_t(y) * stride + std::size_t(w)], 0x5A);
    return out;
}

constexpr std::array<Size, 7> kChromaPartitions{{{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}}};

TEST(H264InterChroma, HandComputedSample) {
    // A=10 B=20 C=30 D=40, xFracC 3, yFracC 5:
    // (5*3*10 + 3*3*20 + 5*5*30 + 3*5*40 + 32) >> 6 = 1712 >> 6 = 26.
    Plane p(8, 8);
    p.at(2, 2) = 10;
    p.at(3, 2) = 20;
    p.at(2, 3) = 30;
    p.at(3, 3) = 40;
    std::array<std::uint8_t, 4> dst{};
    test::predict_chroma_block(p.ref(), 0, 0, 2 * 8 + 3, 2 * 8 + 5, 2, 2, dst, 2);
    EXPECT_EQ(dst[0], 26);
}

TEST(H264InterChroma, AllSixtyFourPositions) {
    const Plane p = noise_plane(24, 20, 8);
    for (int pos = 0; pos < 64; ++pos)
        for (const Size sz : kChromaPartitions) {
            const int mvx = 3 * 8 + pos / 8, mvy = 2 * 8 + pos % 8;
            EXPECT_EQ(chroma_kernel(p, 4, 6, mvx, mvy, sz.w, sz.h), chroma_model(p, 4, 6, mvx, mvy, sz.w, sz.h))
                << pos << " " << sz.w << "x" << sz.h;
        }
}

TEST(H264InterChroma, VectorsFarOutsideAndAtTheBorders) {
    const Plane p = noise_plane(16, 16, 9);
    constexpr int kFar = 100 * 8;
    for (const int mvx : {-kFar - 3, kFar + 5, 0, 1, -32768, 32767})
        for (const int mvy : {-kFar - 7, kFar + 1, 0, 6, 32767, -32768})
            for (const Size sz : kChromaPartitions) {
                const auto got = chroma_kernel(p, 8 - sz.w / 2, 8 - sz.h / 2, mvx, mvy, sz.w, sz.h);
                EXPECT_EQ(got, chroma_model(p, 8 - sz.w / 2, 8 - sz.h / 2, mvx, mvy, sz.w, sz.h))
                    << mvx << "," << mvy;
            }
    // Blocks at each border with a window that ends at it or crosses it by one.
    for (const Size sz : kChromaPartitions)
        for (int pos = 0; pos < 64; pos += 5)
            for (const auto [xc, yc] : std::array<std::array<int, 2>, 4>{
                     {{16 - sz.w, 3}, {16 - sz.w - 1, 3}, {3, 16 - sz.h}, {3, 16 - sz.h - 1}}}) {
                const int mvx = pos / 8, mvy = pos % 8;
                EXPECT_EQ(chroma_kernel(p, xc, yc, mvx, mvy, sz.w, sz.h), chroma_model(p, xc, yc, mvx, mvy, sz.w, sz.h));
            }
    // Far up-left gives the corner sample everywhere.
    for (const auto v : chroma_kernel(p, 0, 0, -kFar + 3, -kFar + 6, 8, 8)) EXPECT_EQ(v, p.clipped(0, 0));
}

// ---------------------------------------------------------------- weighting

struct WeightCase {
    const char* what;
    int p0, p1;  // -1: the list does not predict
    SampleWeights weights;
    int want;
};

// Hand-computed values of equations 8-271 to 8-276.
constexpr std::array<WeightCase, 17> kWeightCases{{
    {"default list 0 copies", 77, -1, {0, 0, 1, 1, 0, 0}, 77},
    {"default list 1 copies", -1, 201, {0, 0, 1, 1, 0, 0}, 201},
    {"default average rounds up", 0, 1, {0, 0, 1, 1, 0, 0}, 1},
    {"default average", 254, 255, {0, 0, 1, 1, 0, 0}, 255},
    {"logWD 0 no rounding", 100, -1, {1, 0, 2, 9, -50, 99}, 150},
    {"logWD 0 clips high", 100, -1, {1, 0, 3, 1, 0, 0}, 255},
    {"logWD 0 clips low", 10, -1, {1, 0, -2, 1, 5, 0}, 0},
    {"logWD 2 rounding", 101, -1, {1, 2, 3, 1, 1, 0}, 77},   // (303 + 2) >> 2 = 76, + 1
    {"logWD 2 rounds down", 1, -1, {1, 2, 1, 1, 0, 0}, 0},   // (1 + 2) >> 2
    {"logWD 1 rounds half up", 1, -1, {1, 1, 1, 1, 0, 0}, 1},  // (1 + 1) >> 1
    {"negative product floors", 5, -1, {1, 2, -3, 1, 20, 0}, 16},  // (-15 + 2) >> 2 = -4
    {"list 1 uses w1 and o1", -1, 100, {1, 3, 64, 8, -20, 7}, 107},  // (800 + 4) >> 3 = 100, + 7
    {"implicit 32/32 is the average", 100, 201, {1, 5, 32, 32, 0, 0}, 151},
    {"implicit extrapolates", 200, 100, {1, 5, -16, 80, 0, 0}, 75},  // (-3200 + 8000 + 32) >> 6
    {"implicit clips", 50, 250, {1, 5, -16, 80, 0, 0}, 255},
    {"bi offsets round up", 100, 100, {1, 0, 1, 1, 3, -2}, 101},  // 200 >> 1, + (2 >> 1)
    {"bi offsets floor negative", 100, 100, {1, 0, 1, 1, -3, 0}, 99},  // + (-2 >> 1) = -1
}};

TEST(H264InterWeighted, HandComputedCases) {
    for (const WeightCase& c : kWeightCases) {
        // A 4x2 block with distinct strides; every sample gets the same inputs.
        constexpr std::size_t kPredStride = 16, kDstStride = 6;
        std::array<std::uint8_t, 2 * kPredStride> p0{}, p1{};
        std::array<std::uint8_t, 2 * kDstStride> dst;
        dst.fill(0xEE);
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 4; ++x) {
                p0[y * kPredStride + x] = std::uint8_t(std::max(c.p0, 0));
                p1[y * kPredStride + x] = std::uint8_t(std::max(c.p1, 0));
            }
        const std::span<const std::uint8_t> s0 = c.p0 < 0 ? std::span<const std::uint8_t>{} : p0;
        const std::span<const std::uint8_t> s1 = c.p1 < 0 ? std::span<const std::uint8_t>{} : p1;
        weighted_sample_prediction(inter_dsp(), dst, kDstStride, s0, s1, kPredStride, 4, 2, c.weights);
        for (std::size_t y = 0; y < 2; ++y) {
            for (std::size_t x = 0; x < 4; ++x) EXPECT_EQ(dst[y * kDstStride + x], c.want) << c.what;
            for (std::size_t x = 4; x < kDstStride; ++x) EXPECT_EQ(dst[y * kDstStride + x], 0xEE) << c.what;
        }
    }
}

TEST(H264InterWeighted, PerSampleAndNoneWritesNothing) {
    // Different samples per position: the average must pair p0[i] with p1[i].
    std::array<std::uint8_t, 16 * 16> p0{}, p1{}, dst{};
    for (std::size_t i = 0; i < p0.size(); ++i) {
        p0[i] = std::uint8_t(i);
        p1[i] = std::uint8_t(255 - (i * 7) % 256);
    }
    weighted_sample_prediction(inter_dsp(), dst, 16, p0, p1, 16, 16, 16, SampleWeights{});
    for (std::size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], (p0[i] + p1[i] + 1) >> 1) << i;
    dst.fill(9);
    weighted_sample_prediction(inter_dsp(), dst, 16, {}, {}, 16, 16, 16, SampleWeights{1, 3, 5, 5, 5, 5});
    for (const auto v : dst) EXPECT_EQ(v, 9);
}

// ---------------------------------------------------------------- misuse

TEST(H264InterFaults, BadSizesAndShortBuffersAreFaults) {
    const Plane p = noise_plane(16, 16, 10);
    std::array<std::uint8_t, 16 * 16> dst{};
    EXPECT_THROW(test::predict_luma_block(p.ref(), 0, 0, 0, 0, 12, 4, dst, 16), DecoderFault);
    EXPECT_THROW(test::predict_luma_block(p.ref(), 0, 0, 0, 0, 2, 2, dst, 16), DecoderFault);
    EXPECT_THROW(test::predict_luma_block(p.ref(), 0, 0, 0, 0, 16, 16, std::span(dst).first(100), 16), DecoderFault);
    EXPECT_THROW(test::predict_chroma_block(p.ref(), 0, 0, 0, 0, 16, 8, dst, 16), DecoderFault);
    EXPECT_THROW(test::predict_luma_block(test::RefPlane{p.s, 16, 16, 17}, 0, 0, 0, 0, 4, 4, dst, 16), DecoderFault);
    EXPECT_THROW(test::predict_luma_block(test::RefPlane{p.s, 16, 0, 16}, 0, 0, 0, 0, 4, 4, dst, 16), DecoderFault);
    std::array<std::uint8_t, 20> window{};
    EXPECT_THROW(interpolate_block(inter_dsp(), window, 9, 1, 1, 4, 4, dst, 16), DecoderFault);
    EXPECT_THROW(interpolate_chroma(inter_dsp(), window, window, 3, 8, 0, 2, 2, dst, dst, 16), DecoderFault);
    // The Cr window or destination alone too short.
    EXPECT_THROW(interpolate_chroma(inter_dsp(), window, std::span(window).first(8), 4, 0, 0, 2, 2, dst, dst, 16),
                 DecoderFault);
    EXPECT_THROW(interpolate_chroma(inter_dsp(), window, window, 4, 0, 0, 2, 2, dst, std::span(dst).first(16), 16),
                 DecoderFault);
    EXPECT_THROW(weighted_sample_prediction(inter_dsp(), dst, 16, dst, {}, 16, 3, 4, SampleWeights{}), DecoderFault);
    EXPECT_THROW(
        weighted_sample_prediction(inter_dsp(), std::span(dst).first(10), 16, dst, dst, 16, 4, 4, SampleWeights{}),
        DecoderFault);
}

}  // namespace
}  // namespace h264_inter_test
}  // namespace ostrel::video::h264
