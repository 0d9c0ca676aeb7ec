// Inter prediction sample kernels (clause 8.4.2), 8-bit samples, 4:2:0 frames.
#include "inter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ostrel::video::h264 {

namespace {

// Bounds the scratch arrays of luma_window_c, which does not check w and h itself;
// interpolate_block rejects sizes above 16 first.
constexpr int kMaxLuma = 16;

std::int32_t clip1(std::int32_t v) { return std::clamp<std::int32_t>(v, 0, 255); }


// The six-tap filter (1, -5, 20, 20, -5, 1) of equations 8-241 to 8-246 over
// p[-2 * step] .. p[3 * step].
template <class T>
std::int32_t tap6(const T* p, std::ptrdiff_t step) {
    // The taps sum to 32, so callers must divide that gain out: a flat area of 100 gives 3200, and
    // (3200 + 16) >> 5 is 100 again. The result can be negative or exceed the sample range, hence
    // clip1 after the shift.
    return std::int32_t(p[-2 * step]) - 5 * std::int32_t(p[-step]) + 20 * std::int32_t(p[0]) +
           20 * std::int32_t(p[step]) - 5 * std::int32_t(p[2 * step]) + std::int32_t(p[3 * step]);
}

// Clause 8.4.2.2.1. g points at the full sample G of the block's top-left
// sample; the window reaches 2 samples left/above and 3 right/below.
void luma_window_c(const std::uint8_t* window, std::ptrdiff_t ws, int xf, int yf, int w, int h, std::uint8_t* dst,
                   std::ptrdiff_t ds) {
    const std::uint8_t* g = window + 2 * ws + 2;
    // A whole-sample vector needs no filtering, so the block is copied and the scratch arrays are
    // never set up.
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) std::copy_n(g + y * ws, w, dst + y * ds);
        return;
    }
    // Half samples around the block: b[r][c] at (c + 1/2, r) for r = 0..h
    // (row h gives s), hh[r][c] at (c, r + 1/2) for c = 0..w (column w gives
    // m), j[r][c] at (c + 1/2, r + 1/2) from the unrounded sums b1.
    std::array<std::array<std::int32_t, kMaxLuma>, kMaxLuma + 1> b{};
    std::array<std::array<std::int32_t, kMaxLuma + 1>, kMaxLuma> hh{};
    std::array<std::array<std::int32_t, kMaxLuma>, kMaxLuma> j{};
    // Stored with an offset of 2: b1[r + 2] belongs to block row r. The sums stay unrounded
    // because the second pass for j needs their full precision.
    std::array<std::array<std::int32_t, kMaxLuma>, kMaxLuma + 5> b1{};  // rows -2..h+2
    for (int r = 0; r < h + 5; ++r)
        for (int c = 0; c < w; ++c) b1[std::size_t(r)][std::size_t(c)] = tap6(g + (r - 2) * ws + c, 1);
    for (int r = 0; r <= h; ++r)
        for (int c = 0; c < w; ++c)
            b[std::size_t(r)][std::size_t(c)] = clip1((b1[std::size_t(r + 2)][std::size_t(c)] + 16) >> 5);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c <= w; ++c) hh[std::size_t(r)][std::size_t(c)] = clip1((tap6(g + r * ws + c, ws) + 16) >> 5);
    // j filters the horizontal sums vertically. Entries r to r + 5 of b1 are block rows r - 2 to r
    // + 3, so col + 2 is the row r that tap6 expects at its centre.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            std::int32_t col[6];
            for (int k = 0; k < 6; ++k) col[k] = b1[std::size_t(r + k)][std::size_t(c)];
            // Two passes have a gain of 32 * 32 = 1024, which the shift by 10 removes after adding
            // half of it.
            j[std::size_t(r)][std::size_t(c)] = clip1((tap6(col + 2, 1) + 512) >> 10);
        }
    for (int y = 0; y < h; ++y) {
        const auto yy = std::size_t(y);
        for (int x = 0; x < w; ++x) {
            const auto xx = std::size_t(x);
            // H and M lie one column right and one row below, so the last column and row read past
            // the block, within the window's 3-sample margin.
            const std::int32_t G = g[y * ws + x], H = g[y * ws + x + 1], M = g[(y + 1) * ws + x];
            const std::int32_t bb = b[yy][xx], s = b[yy + 1][xx], hv = hh[yy][xx], m = hh[yy][xx + 1];
            const std::int32_t jj = j[yy][xx];
            std::int32_t v = 0;
            // Table 8-12 with equations 8-250 to 8-261.
            switch (xf * 4 + yf) {
            case 0: v = G; break;
            case 1: v = (G + hv + 1) >> 1; break;   // d
            case 2: v = hv; break;                  // h
            // At three quarters the nearer full sample is the next one, so M replaces G here, and
            // H does so in case 12.
            case 3: v = (M + hv + 1) >> 1; break;   // n
            case 4: v = (G + bb + 1) >> 1; break;   // a
            // With both fractions odd, the value is the mean of a horizontal and a vertical half
            // sample, taken from the edges nearest to the position.
            case 5: v = (bb + hv + 1) >> 1; break;  // e
            case 6: v = (hv + jj + 1) >> 1; break;  // i
            case 7: v = (hv + s + 1) >> 1; break;   // p
            case 8: v = bb; break;                  // b
            case 9: v = (bb + jj + 1) >> 1; break;  // f
            case 10: v = jj; break;                 // j
            case 11: v = (jj + s + 1) >> 1; break;  // q
            case 12: v = (H + bb + 1) >> 1; break;  // c
            case 13: v = (bb + m + 1) >> 1; break;  // g
            case 14: v = (jj + m + 1) >> 1; break;  // k
            default: v = (m + s + 1) >> 1; break;   // r
            }
            dst[y * ds + x] = std::uint8_t(v);
        }
    }
}

// Clause 8.4.2.2.2, equation 8-270.
void chroma_window_c(const std::uint8_t* window, std::ptrdiff_t ws, int xf, int yf, int w, int h,
                     std::uint8_t* dst, std::ptrdiff_t ds) {
    // The four weights always sum to 64, so the result cannot leave 0..255 and needs no clip. For
    // xf = 2, yf = 4 they are 24, 8, 24 and 8.
    const int wa = (8 - xf) * (8 - yf), wb = xf * (8 - yf), wc = (8 - xf) * yf, wd = xf * yf;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = window + y * ws + x;
            // The right and lower neighbours are read even when their weight is 0, so the extra
            // column and row must exist for whole-sample positions too.
            dst[y * ds + x] = std::uint8_t((wa * p[0] + wb * p[1] + wc * p[ws] + wd * p[ws + 1] + 32) >> 6);
        }
}

// Clause 8.4.2.3: default (8-271 to 8-273) and weighted (8-274 to 8-276).
void weighted_c(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                std::ptrdiff_t ps, int w, int h, const SampleWeights& sw) {
    const std::int32_t log_wd = sw.log_wd;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::ptrdiff_t i = y * ps + x;
            std::int32_t v = 0;
            if (p0 && p1) {
                // The weighted form shifts by one more than log_wd because two predictions are
                // summed. With log_wd 5, both weights 32 and zero offsets, samples 100 and 50 give
                // (4800 + 32) >> 6 = 75, the same as the default average.
                if (!sw.weighted) v = (p0[i] + p1[i] + 1) >> 1;
                else
                    v = clip1(((p0[i] * sw.w0 + p1[i] * sw.w1 + (1 << log_wd)) >> (log_wd + 1)) +
                              ((sw.o0 + sw.o1 + 1) >> 1));
            } else {
                // Exactly one pointer is set here, since weighted_sample_prediction returns early
                // when neither list predicts.
                const std::int32_t p = p0 ? p0[i] : p1[i];
                const std::int32_t wt = p0 ? sw.w0 : sw.w1, o = p0 ? sw.o0 : sw.o1;
                // log_wd 0 has its own branch because the rounding term would otherwise shift by
                // -1, which is undefined.
                if (!sw.weighted) v = p;
                else if (log_wd >= 1) v = clip1(((p * wt + (1 << (log_wd - 1))) >> log_wd) + o);
                else v = clip1(p * wt + o);
            }
            dst[y * ds + x] = std::uint8_t(v);
        }
}

constexpr InterDsp kReference{luma_window_c, chroma_window_c, chroma_pair_of<chroma_window_c>, weighted_c};

}  // namespace

const InterDsp& select_inter_dsp() {
    // Only the variable's presence counts, not its value. inter_dsp() keeps the first result, so
    // changing the variable later has no effect there.
    if (std::getenv("OSTREL_H264_PLAIN_KERNELS")) return kReference;
    // Tried from the most to the least demanding instruction set; a null result falls through to
    // the next, ending at the plain kernels.
    if (const InterDsp* d = inter_dsp_avx2()) return *d;
    if (const InterDsp* d = inter_dsp_ssse3()) return *d;
    if (const InterDsp* d = inter_dsp_sse2()) return *d;
    return kReference;
}
const InterDsp& inter_dsp_reference() { return kReference; }

}  // namespace ostrel::video::h264
