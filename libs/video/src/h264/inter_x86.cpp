// SSE2 and SSSE3 variants of the inter prediction kernels. Each gives the
// same samples as the plain kernels of inter.cpp for every input (the tests
// compare them on random data); they read no window sample outside the
// width + 5 (luma) or width + 1 (chroma) columns the plain kernels read.
#include "inter.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

#define OSTREL_SSSE3 __attribute__((target("ssse3")))

namespace ostrel::video::h264 {

namespace {

// ---- Loads and stores of 2, 4, 8 or 16 bytes ----------------------------------------

template <int N>
inline __m128i load_n(const std::uint8_t* p) {
    if constexpr (N == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (N == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (N == 4) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        static_assert(N == 2);
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return _mm_cvtsi32_si128(v);
    }
}

template <int N>
inline void store_n(std::uint8_t* p, __m128i v) {
    if constexpr (N == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (N == 4) {
        const std::int32_t x = _mm_cvtsi128_si32(v);
        std::memcpy(p, &x, 4);
    } else {
        static_assert(N == 2);
        const auto x = std::uint16_t(_mm_cvtsi128_si32(v));
        std::memcpy(p, &x, 2);
    }
}

// N (at most 8) bytes widened to 16-bit lanes.
template <int N>
inline __m128i load_u16(const std::uint8_t* p) {
    static_assert(N <= 8);
    return _mm_unpacklo_epi8(load_n<N>(p), _mm_setzero_si128());
}

// 16-bit lanes clipped to 0..255 and stored as N bytes.
template <int N>
inline void store_u16(std::uint8_t* p, __m128i v) {
    store_n<N>(p, _mm_packus_epi16(v, v));
}

template <int W>
inline void copy_rows(const std::uint8_t* src, std::ptrdiff_t ss, int h, std::uint8_t* dst, std::ptrdiff_t ds) {
    for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>(src + y * ss));
}

// ---- Luma --------------------------------------------------------------------------------

// The six-tap sum (1, -5, 20, 20, -5, 1) of G samples, unrounded (-2550 ..
// 10710 fits 16 bits): horizontally over p[-2] .. p[3], vertically over
// column col of six consecutive rows r[0] .. r[5].
template <int G>
inline __m128i tap6_h(const std::uint8_t* p) {
    const __m128i a = _mm_add_epi16(load_u16<G>(p - 2), load_u16<G>(p + 3));
    const __m128i b = _mm_add_epi16(load_u16<G>(p - 1), load_u16<G>(p + 2));
    const __m128i c = _mm_add_epi16(load_u16<G>(p), load_u16<G>(p + 1));
    return _mm_add_epi16(_mm_sub_epi16(a, _mm_mullo_epi16(b, _mm_set1_epi16(5))),
                         _mm_mullo_epi16(c, _mm_set1_epi16(20)));
}

template <int G>
inline __m128i tap6_v(const std::uint8_t* const* r, int col) {
    const __m128i a = _mm_add_epi16(load_u16<G>(r[0] + col), load_u16<G>(r[5] + col));
    const __m128i b = _mm_add_epi16(load_u16<G>(r[1] + col), load_u16<G>(r[4] + col));
    const __m128i c = _mm_add_epi16(load_u16<G>(r[2] + col), load_u16<G>(r[3] + col));
    return _mm_add_epi16(_mm_sub_epi16(a, _mm_mullo_epi16(b, _mm_set1_epi16(5))),
                         _mm_mullo_epi16(c, _mm_set1_epi16(20)));
}

// Clip1((v + 16) >> 5) in 16-bit lanes.
inline __m128i round_half(__m128i v) {
    v = _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Clip1((j1 + 512) >> 10) of the vertical six-tap over six rows of
// unrounded horizontal sums; the sums need 32 bits, four lanes at a time.
inline __m128i centre(__m128i t0, __m128i t1, __m128i t2, __m128i t3, __m128i t4, __m128i t5) {
    const __m128i t05 = _mm_add_epi16(t0, t5), t14 = _mm_add_epi16(t1, t4), t23 = _mm_add_epi16(t2, t3);
    const __m128i k_outer = _mm_set1_epi32(std::int32_t(0xFFFB0001u));  // (1, -5)
    const __m128i k_inner = _mm_set1_epi32((512 << 16) | 20);            // (20, 512)
    const __m128i one = _mm_set1_epi16(1);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t05, t14), k_outer),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(t23, one), k_inner));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t05, t14), k_outer),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(t23, one), k_inner));
    const __m128i j = _mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10));
    return _mm_min_epi16(_mm_max_epi16(j, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Clause 8.4.2.2.1 on groups of G = min(W, 8) columns in 16-bit lanes.
// rows[y + 2] + 2 is the full sample G of output row y.
template <int W>
void luma_sse2(const std::uint8_t* const* rows, int xf, int yf, int h, std::uint8_t* dst, std::ptrdiff_t ds) {
    constexpr int G = W < 8 ? W : 8;
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>(rows[y + 2] + 2));
        return;
    }
    if (yf == 0) {  // a, b, c: horizontal half sample, averaged with G or H
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                const std::uint8_t* p = rows[y + 2] + 2 + c0;
                __m128i v = round_half(tap6_h<G>(p));
                if (xf != 2) v = _mm_avg_epu16(v, load_u16<G>(p + (xf >> 1)));
                store_u16<G>(dst + y * ds + c0, v);
            }
        return;
    }
    if (xf == 0) {  // d, h, n: vertical half sample, averaged with G or M
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                __m128i v = round_half(tap6_v<G>(rows + y, 2 + c0));
                if (yf != 2) v = _mm_avg_epu16(v, load_u16<G>(rows[y + 2 + (yf >> 1)] + 2 + c0));
                store_u16<G>(dst + y * ds + c0, v);
            }
        return;
    }
    if (xf != 2 && yf != 2) {  // e, g, p, r: b or s averaged with h or m
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                const __m128i b = round_half(tap6_h<G>(rows[y + 2 + (yf >> 1)] + 2 + c0));
                const __m128i v = round_half(tap6_v<G>(rows + y, 2 + c0 + (xf >> 1)));
                store_u16<G>(dst + y * ds + c0, _mm_avg_epu16(b, v));
            }
        return;
    }
    // f, i, j, k, q: the centre sample j from the unrounded horizontal sums
    // of rows -2 .. h + 2.
    alignas(16) std::int16_t sums[21][W < 8 ? 8 : W];
    for (int r = 0; r < h + 5; ++r)
        for (int c0 = 0; c0 < W; c0 += G)
            _mm_store_si128(reinterpret_cast<__m128i*>(&sums[r][c0]), tap6_h<G>(rows[r] + 2 + c0));
    const auto sum = [&](int r, int c0) { return _mm_load_si128(reinterpret_cast<const __m128i*>(&sums[r][c0])); };
    for (int y = 0; y < h; ++y)
        for (int c0 = 0; c0 < W; c0 += G) {
            const __m128i t2 = sum(y + 2, c0), t3 = sum(y + 3, c0);
            __m128i v = centre(sum(y, c0), sum(y + 1, c0), t2, t3, sum(y + 4, c0), sum(y + 5, c0));
            if (xf == 2) {
                if (yf == 1) v = _mm_avg_epu16(v, round_half(t2));       // f: with b
                else if (yf == 3) v = _mm_avg_epu16(v, round_half(t3));  // q: with s
            } else {
                // i (with h) or k (with m)
                v = _mm_avg_epu16(v, round_half(tap6_v<G>(rows + y, 2 + c0 + (xf >> 1))));
            }
            store_u16<G>(dst + y * ds + c0, v);
        }
}

void luma_sse2_any(const std::uint8_t* const* rows, int xf, int yf, int w, int h, std::uint8_t* dst,
                   std::ptrdiff_t ds) {
    switch (w) {
    case 4: luma_sse2<4>(rows, xf, yf, h, dst, ds); break;
    case 8: luma_sse2<8>(rows, xf, yf, h, dst, ds); break;
    default: luma_sse2<16>(rows, xf, yf, h, dst, ds); break;
    }
}

// ---- Chroma ------------------------------------------------------------------------------

// Equation 8-270 in 16-bit lanes (the largest sum, 64 * 255 + 32, fits).
template <int W>
void chroma_sse2(const std::uint8_t* const* rows, int xf, int yf, int h, std::uint8_t* dst, std::ptrdiff_t ds) {
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>(rows[y]));
        return;
    }
    const __m128i wa = _mm_set1_epi16(std::int16_t((8 - xf) * (8 - yf)));
    const __m128i wb = _mm_set1_epi16(std::int16_t(xf * (8 - yf)));
    const __m128i wc = _mm_set1_epi16(std::int16_t((8 - xf) * yf));
    const __m128i wd = _mm_set1_epi16(std::int16_t(xf * yf));
    const __m128i r32 = _mm_set1_epi16(32);
    __m128i a = load_u16<W>(rows[0]), b = load_u16<W>(rows[0] + 1);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = rows[y + 1];
        const __m128i c = load_u16<W>(p), d = load_u16<W>(p + 1);
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
        v = _mm_add_epi16(v, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
        store_u16<W>(dst + y * ds, _mm_srli_epi16(_mm_add_epi16(v, r32), 6));
        a = c;
        b = d;
    }
}

void chroma_sse2_any(const std::uint8_t* const* rows, int xf, int yf, int w, int h, std::uint8_t* dst,
                     std::ptrdiff_t ds) {
    switch (w) {
    case 2: chroma_sse2<2>(rows, xf, yf, h, dst, ds); break;
    case 4: chroma_sse2<4>(rows, xf, yf, h, dst, ds); break;
    default: chroma_sse2<8>(rows, xf, yf, h, dst, ds); break;
    }
}

// The same with byte pairs: (A, B) and (C, D) interleaved and multiplied by
// their weight pairs in one pmaddubsw each (64 * 255 fits a signed 16-bit sum).
template <int W>
OSTREL_SSSE3 void chroma_ssse3(const std::uint8_t* const* rows, int xf, int yf, int h, std::uint8_t* dst,
                               std::ptrdiff_t ds) {
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>(rows[y]));
        return;
    }
    const auto pair = [](int lo, int hi) { return _mm_set1_epi16(std::int16_t((hi << 8) | lo)); };
    const __m128i k_top = pair((8 - xf) * (8 - yf), xf * (8 - yf));
    const __m128i k_bottom = pair((8 - xf) * yf, xf * yf);
    const __m128i r32 = _mm_set1_epi16(32);
    __m128i top = _mm_unpacklo_epi8(load_n<W>(rows[0]), load_n<W>(rows[0] + 1));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = rows[y + 1];
        const __m128i bottom = _mm_unpacklo_epi8(load_n<W>(p), load_n<W>(p + 1));
        const __m128i v = _mm_add_epi16(_mm_maddubs_epi16(top, k_top), _mm_maddubs_epi16(bottom, k_bottom));
        const __m128i r = _mm_srli_epi16(_mm_add_epi16(v, r32), 6);
        store_n<W>(dst + y * ds, _mm_packus_epi16(r, r));
        top = bottom;
    }
}

OSTREL_SSSE3 void chroma_ssse3_any(const std::uint8_t* const* rows, int xf, int yf, int w, int h, std::uint8_t* dst,
                                   std::ptrdiff_t ds) {
    switch (w) {
    case 2: chroma_ssse3<2>(rows, xf, yf, h, dst, ds); break;
    case 4: chroma_ssse3<4>(rows, xf, yf, h, dst, ds); break;
    default: chroma_ssse3<8>(rows, xf, yf, h, dst, ds); break;
    }
}

// ---- Weighted sample prediction ----------------------------------------------------------

template <int W>
void default_sse2(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                  std::ptrdiff_t ps, int h) {
    if (p0 && p1) {
        for (int y = 0; y < h; ++y)
            store_n<W>(dst + y * ds, _mm_avg_epu8(load_n<W>(p0 + y * ps), load_n<W>(p1 + y * ps)));
    } else {
        copy_rows<W>(p0 ? p0 : p1, ps, h, dst, ds);
    }
}

// Explicit or implicit weighting with 32-bit sums: each lane pair (p0, p1)
// or (p, 1) is multiplied by (w0, w1) or (w, rounding) in one pmaddwd.
template <int W>
void explicit_sse2(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                   std::ptrdiff_t ps, int h, const SampleWeights& sw) {
    constexpr int G = W < 8 ? W : 8;
    __m128i k, round, offset, shift;
    const std::uint8_t* q0 = p0;
    const std::uint8_t* q1 = p1;
    if (p0 && p1) {
        k = _mm_set1_epi32(std::int32_t((std::uint32_t(sw.w1) << 16) | (std::uint32_t(sw.w0) & 0xFFFFu)));
        round = _mm_set1_epi32(1 << sw.log_wd);
        shift = _mm_cvtsi32_si128(sw.log_wd + 1);
        offset = _mm_set1_epi32((sw.o0 + sw.o1 + 1) >> 1);
    } else {
        const std::int32_t wt = p0 ? sw.w0 : sw.w1;
        const std::int32_t rnd = sw.log_wd >= 1 ? 1 << (sw.log_wd - 1) : 0;
        k = _mm_set1_epi32(std::int32_t((std::uint32_t(rnd) << 16) | (std::uint32_t(wt) & 0xFFFFu)));
        round = _mm_setzero_si128();
        shift = _mm_cvtsi32_si128(sw.log_wd);
        offset = _mm_set1_epi32(p0 ? sw.o0 : sw.o1);
        if (!q0) q0 = p1;
    }
    const __m128i one = _mm_set1_epi16(1);
    for (int y = 0; y < h; ++y)
        for (int c0 = 0; c0 < W; c0 += G) {
            const __m128i a = load_u16<G>(q0 + y * ps + c0);
            const __m128i b = (p0 && p1) ? load_u16<G>(q1 + y * ps + c0) : one;
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), k);
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k);
            lo = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(lo, round), shift), offset);
            hi = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(hi, round), shift), offset);
            store_u16<G>(dst + y * ds + c0, _mm_packs_epi32(lo, hi));
        }
}

// The same in 16-bit lanes, eight at a time, for weights whose sums cannot
// leave 16 bits (implicit weights, and most explicit ones).
template <int W>
void explicit16_sse2(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                     std::ptrdiff_t ps, int h, const SampleWeights& sw) {
    constexpr int G = W < 8 ? W : 8;
    if (p0 && p1) {
        const __m128i w0 = _mm_set1_epi16(std::int16_t(sw.w0)), w1 = _mm_set1_epi16(std::int16_t(sw.w1));
        const __m128i round = _mm_set1_epi16(std::int16_t(1 << sw.log_wd));
        const __m128i shift = _mm_cvtsi32_si128(sw.log_wd + 1);
        const __m128i offset = _mm_set1_epi16(std::int16_t((sw.o0 + sw.o1 + 1) >> 1));
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                const __m128i a = _mm_mullo_epi16(load_u16<G>(p0 + y * ps + c0), w0);
                const __m128i b = _mm_mullo_epi16(load_u16<G>(p1 + y * ps + c0), w1);
                const __m128i v = _mm_sra_epi16(_mm_add_epi16(_mm_add_epi16(a, b), round), shift);
                store_u16<G>(dst + y * ds + c0, _mm_add_epi16(v, offset));
            }
    } else {
        const std::uint8_t* p = p0 ? p0 : p1;
        const __m128i wt = _mm_set1_epi16(std::int16_t(p0 ? sw.w0 : sw.w1));
        const __m128i round = _mm_set1_epi16(std::int16_t(sw.log_wd >= 1 ? 1 << (sw.log_wd - 1) : 0));
        const __m128i shift = _mm_cvtsi32_si128(sw.log_wd);
        const __m128i offset = _mm_set1_epi16(std::int16_t(p0 ? sw.o0 : sw.o1));
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                const __m128i v = _mm_add_epi16(_mm_mullo_epi16(load_u16<G>(p + y * ps + c0), wt), round);
                store_u16<G>(dst + y * ds + c0, _mm_add_epi16(_mm_sra_epi16(v, shift), offset));
            }
    }
}

bool fits_16(std::int32_t v) { return v >= -32768 && v <= 32767; }

// Whether every weighted sum (products, rounding) of 8-bit samples stays in
// 16 bits and the offsets are small enough to add after the shift.
bool sums_fit_16(const SampleWeights& sw, bool p0, bool p1) {
    std::int64_t hi = 0, lo = 0;
    if (p0) hi += 255 * std::int64_t(std::max(sw.w0, 0)), lo += 255 * std::int64_t(std::min(sw.w0, 0));
    if (p1) hi += 255 * std::int64_t(std::max(sw.w1, 0)), lo += 255 * std::int64_t(std::min(sw.w1, 0));
    hi += std::int64_t(1) << sw.log_wd;
    const auto small = [](std::int32_t o) { return o >= -1024 && o <= 1024; };
    return hi <= 32767 && lo >= -32768 && small(sw.o0) && small(sw.o1);
}

void weighted_sse2_any(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                       std::ptrdiff_t ps, int w, int h, const SampleWeights& sw) {
    if (!sw.weighted) {
        switch (w) {
        case 2: default_sse2<2>(dst, ds, p0, p1, ps, h); break;
        case 4: default_sse2<4>(dst, ds, p0, p1, ps, h); break;
        case 8: default_sse2<8>(dst, ds, p0, p1, ps, h); break;
        default: default_sse2<16>(dst, ds, p0, p1, ps, h); break;
        }
        return;
    }
    // Weights beyond 16 bits or offsets that could overflow 32-bit sums come
    // only from broken callers; the plain kernel handles them the same way.
    if (!fits_16(sw.w0) || !fits_16(sw.w1) || sw.o0 < -(1 << 20) || sw.o0 > (1 << 20) || sw.o1 < -(1 << 20) ||
        sw.o1 > (1 << 20)) {
        inter_dsp_reference().weighted(dst, ds, p0, p1, ps, w, h, sw);
        return;
    }
    if (sums_fit_16(sw, p0 != nullptr, p1 != nullptr)) {
        switch (w) {
        case 2: explicit16_sse2<2>(dst, ds, p0, p1, ps, h, sw); break;
        case 4: explicit16_sse2<4>(dst, ds, p0, p1, ps, h, sw); break;
        case 8: explicit16_sse2<8>(dst, ds, p0, p1, ps, h, sw); break;
        default: explicit16_sse2<16>(dst, ds, p0, p1, ps, h, sw); break;
        }
        return;
    }
    switch (w) {
    case 2: explicit_sse2<2>(dst, ds, p0, p1, ps, h, sw); break;
    case 4: explicit_sse2<4>(dst, ds, p0, p1, ps, h, sw); break;
    case 8: explicit_sse2<8>(dst, ds, p0, p1, ps, h, sw); break;
    default: explicit_sse2<16>(dst, ds, p0, p1, ps, h, sw); break;
    }
}

constexpr InterDsp kSse2{luma_sse2_any, chroma_sse2_any, weighted_sse2_any};
constexpr InterDsp kSsse3{luma_sse2_any, chroma_ssse3_any, weighted_sse2_any};

}  // namespace

const InterDsp* inter_dsp_sse2() { return &kSse2; }
const InterDsp* inter_dsp_ssse3() { return __builtin_cpu_supports("ssse3") ? &kSsse3 : nullptr; }

}  // namespace ostrel::video::h264

#else

namespace ostrel::video::h264 {
const InterDsp* inter_dsp_sse2() { return nullptr; }
const InterDsp* inter_dsp_ssse3() { return nullptr; }
}  // namespace ostrel::video::h264

#endif
