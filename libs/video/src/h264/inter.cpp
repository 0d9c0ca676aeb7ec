// Inter prediction sample kernels (clause 8.4.2), 8-bit samples, 4:2:0 frames.
#include "inter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "fault.hpp"

namespace ostrel::video::h264 {

namespace {

constexpr int kMaxLuma = 16;
constexpr int kLumaWindowStride = kMaxLuma + 5 + 3;  // 24: w + 5 columns, padded
constexpr int kLumaWindowRows = kMaxLuma + 5;        // 21
constexpr int kMaxChroma = 8;
constexpr int kChromaWindowStride = 16;
constexpr int kChromaWindowRows = kMaxChroma + 1;

std::int32_t clip1(std::int32_t v) { return std::clamp<std::int32_t>(v, 0, 255); }

bool luma_size(int n) { return n == 4 || n == 8 || n == 16; }
bool chroma_size(int n) { return n == 2 || n == 4 || n == 8; }
bool any_size(int n) { return n == 2 || n == 4 || n == 8 || n == 16; }

// A width x height block with rows stride apart fits a buffer of size bytes.
bool fits(std::size_t size, std::size_t stride, int width, int height) {
    return stride >= std::size_t(width) && (std::size_t(height) - 1) * stride + std::size_t(width) <= size;
}

// The six-tap filter (1, -5, 20, 20, -5, 1) of equations 8-241 to 8-246 over
// p[-2 * step] .. p[3 * step].
template <class T>
std::int32_t tap6(const T* p, std::ptrdiff_t step) {
    return std::int32_t(p[-2 * step]) - 5 * std::int32_t(p[-step]) + 20 * std::int32_t(p[0]) +
           20 * std::int32_t(p[step]) - 5 * std::int32_t(p[2 * step]) + std::int32_t(p[3 * step]);
}

// Clause 8.4.2.2.1. g points at the full sample G of the block's top-left
// sample; the window reaches 2 samples left/above and 3 right/below.
void luma_window_c(const std::uint8_t* window, std::ptrdiff_t ws, int xf, int yf, int w, int h, std::uint8_t* dst,
                   std::ptrdiff_t ds) {
    const std::uint8_t* g = window + 2 * ws + 2;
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
    std::array<std::array<std::int32_t, kMaxLuma>, kMaxLuma + 5> b1{};  // rows -2..h+2
    for (int r = 0; r < h + 5; ++r)
        for (int c = 0; c < w; ++c) b1[std::size_t(r)][std::size_t(c)] = tap6(g + (r - 2) * ws + c, 1);
    for (int r = 0; r <= h; ++r)
        for (int c = 0; c < w; ++c)
            b[std::size_t(r)][std::size_t(c)] = clip1((b1[std::size_t(r + 2)][std::size_t(c)] + 16) >> 5);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c <= w; ++c) hh[std::size_t(r)][std::size_t(c)] = clip1((tap6(g + r * ws + c, ws) + 16) >> 5);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            std::int32_t col[6];
            for (int k = 0; k < 6; ++k) col[k] = b1[std::size_t(r + k)][std::size_t(c)];
            j[std::size_t(r)][std::size_t(c)] = clip1((tap6(col + 2, 1) + 512) >> 10);
        }
    for (int y = 0; y < h; ++y) {
        const auto yy = std::size_t(y);
        for (int x = 0; x < w; ++x) {
            const auto xx = std::size_t(x);
            const std::int32_t G = g[y * ws + x], H = g[y * ws + x + 1], M = g[(y + 1) * ws + x];
            const std::int32_t bb = b[yy][xx], s = b[yy + 1][xx], hv = hh[yy][xx], m = hh[yy][xx + 1];
            const std::int32_t jj = j[yy][xx];
            std::int32_t v = 0;
            // Table 8-12 with equations 8-250 to 8-261.
            switch (xf * 4 + yf) {
            case 0: v = G; break;
            case 1: v = (G + hv + 1) >> 1; break;   // d
            case 2: v = hv; break;                  // h
            case 3: v = (M + hv + 1) >> 1; break;   // n
            case 4: v = (G + bb + 1) >> 1; break;   // a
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
    const int wa = (8 - xf) * (8 - yf), wb = xf * (8 - yf), wc = (8 - xf) * yf, wd = xf * yf;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = window + y * ws + x;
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
                if (!sw.weighted) v = (p0[i] + p1[i] + 1) >> 1;
                else
                    v = clip1(((p0[i] * sw.w0 + p1[i] * sw.w1 + (1 << log_wd)) >> (log_wd + 1)) +
                              ((sw.o0 + sw.o1 + 1) >> 1));
            } else {
                const std::int32_t p = p0 ? p0[i] : p1[i];
                const std::int32_t wt = p0 ? sw.w0 : sw.w1, o = p0 ? sw.o0 : sw.o1;
                if (!sw.weighted) v = p;
                else if (log_wd >= 1) v = clip1(((p * wt + (1 << (log_wd - 1))) >> log_wd) + o);
                else v = clip1(p * wt + o);
            }
            dst[y * ds + x] = std::uint8_t(v);
        }
}

constexpr InterDsp kReference{luma_window_c, chroma_window_c, chroma_pair_of<chroma_window_c>, weighted_c};

void check_plane(const RefPlane& ref) {
    if (ref.width < 1 || ref.height < 1 || !fits(ref.samples.size(), ref.stride, ref.width, ref.height))
        decoder_fault("reference plane does not fit its samples");
}

int clamp_coord(std::int64_t v, int size) { return int(std::clamp<std::int64_t>(v, 0, size - 1)); }

}  // namespace

void interpolate_block(std::span<const std::uint8_t> window, std::size_t window_stride, int x_frac, int y_frac,
                       int width, int height, std::span<std::uint8_t> dst, std::size_t dst_stride) {
    if (!luma_size(width) || !luma_size(height) || x_frac < 0 || x_frac > 3 || y_frac < 0 || y_frac > 3 ||
        !fits(window.size(), window_stride, width + 5, height + 5) || !fits(dst.size(), dst_stride, width, height))
        decoder_fault("luma interpolation arguments out of range");
    inter_dsp().luma(window.data(), std::ptrdiff_t(window_stride), x_frac, y_frac, width, height, dst.data(),
                     std::ptrdiff_t(dst_stride));
}

void interpolate_chroma(std::span<const std::uint8_t> window, std::size_t window_stride, int x_frac, int y_frac,
                        int width, int height, std::span<std::uint8_t> dst, std::size_t dst_stride) {
    if (!chroma_size(width) || !chroma_size(height) || x_frac < 0 || x_frac > 7 || y_frac < 0 || y_frac > 7 ||
        !fits(window.size(), window_stride, width + 1, height + 1) || !fits(dst.size(), dst_stride, width, height))
        decoder_fault("chroma interpolation arguments out of range");
    inter_dsp().chroma(window.data(), std::ptrdiff_t(window_stride), x_frac, y_frac, width, height, dst.data(),
                       std::ptrdiff_t(dst_stride));
}

void predict_luma_block(const RefPlane& ref, int x, int y, std::int32_t mvx, std::int32_t mvy, int width,
                        int height, std::span<std::uint8_t> dst, std::size_t dst_stride) {
    check_plane(ref);
    if (!luma_size(width) || !luma_size(height)) decoder_fault("luma block size out of range");
    std::array<std::uint8_t, std::size_t(kLumaWindowStride * kLumaWindowRows)> window{};
    const std::int64_t x0 = std::int64_t(x) + (mvx >> 2) - 2, y0 = std::int64_t(y) + (mvy >> 2) - 2;
    for (int k = 0; k < height + 5; ++k) {
        const std::uint8_t* line = ref.samples.data() + std::size_t(clamp_coord(y0 + k, ref.height)) * ref.stride;
        std::uint8_t* out = window.data() + k * kLumaWindowStride;
        if (x0 >= 0 && x0 + width + 5 <= ref.width) std::copy_n(line + x0, width + 5, out);
        else
            for (int c = 0; c < width + 5; ++c) out[c] = line[clamp_coord(x0 + c, ref.width)];
    }
    interpolate_block(window, kLumaWindowStride, int(mvx & 3), int(mvy & 3), width, height, dst, dst_stride);
}

void predict_chroma_block(const RefPlane& ref, int xc, int yc, std::int32_t mvx, std::int32_t mvy, int width,
                          int height, std::span<std::uint8_t> dst, std::size_t dst_stride) {
    check_plane(ref);
    if (!chroma_size(width) || !chroma_size(height)) decoder_fault("chroma block size out of range");
    std::array<std::uint8_t, std::size_t(kChromaWindowStride * kChromaWindowRows)> window{};
    const std::int64_t x0 = std::int64_t(xc) + (mvx >> 3), y0 = std::int64_t(yc) + (mvy >> 3);
    for (int k = 0; k < height + 1; ++k) {
        const std::uint8_t* line = ref.samples.data() + std::size_t(clamp_coord(y0 + k, ref.height)) * ref.stride;
        std::uint8_t* out = window.data() + k * kChromaWindowStride;
        if (x0 >= 0 && x0 + width + 1 <= ref.width) std::copy_n(line + x0, width + 1, out);
        else
            for (int c = 0; c < width + 1; ++c) out[c] = line[clamp_coord(x0 + c, ref.width)];
    }
    interpolate_chroma(window, kChromaWindowStride, int(mvx & 7), int(mvy & 7), width, height, dst, dst_stride);
}

void weighted_sample_prediction(std::span<std::uint8_t> dst, std::size_t dst_stride,
                                std::span<const std::uint8_t> pred0, std::span<const std::uint8_t> pred1,
                                std::size_t pred_stride, int width, int height, const SampleWeights& weights) {
    if (pred0.empty() && pred1.empty()) return;
    if (!any_size(width) || !any_size(height) || !fits(dst.size(), dst_stride, width, height) ||
        (!pred0.empty() && !fits(pred0.size(), pred_stride, width, height)) ||
        (!pred1.empty() && !fits(pred1.size(), pred_stride, width, height)) ||
        (weights.weighted && (weights.log_wd < 0 || weights.log_wd > 7)))
        decoder_fault("weighted prediction arguments out of range");
    inter_dsp().weighted(dst.data(), std::ptrdiff_t(dst_stride), pred0.empty() ? nullptr : pred0.data(),
                         pred1.empty() ? nullptr : pred1.data(), std::ptrdiff_t(pred_stride), width, height, weights);
}

const InterDsp& inter_dsp() {
    static const InterDsp* const chosen = [] {
        if (std::getenv("OSTREL_H264_PLAIN_KERNELS")) return &kReference;
        if (const InterDsp* d = inter_dsp_avx2()) return d;
        if (const InterDsp* d = inter_dsp_ssse3()) return d;
        if (const InterDsp* d = inter_dsp_sse2()) return d;
        return &kReference;
    }();
    return *chosen;
}
const InterDsp& inter_dsp_reference() { return kReference; }

}  // namespace ostrel::video::h264
