// SSE2 and SSSE3 variants of the inter prediction kernels. Each gives the
// same samples as the plain kernels of inter.cpp for every input (the tests
// compare them on random data); they read no window sample outside the
// width + 5 (luma) or width + 1 (chroma) columns the plain kernels read.
#include "inter.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

// The target attributes let single functions use SSSE3 or AVX2 intrinsics while the rest of the
// file keeps the build's baseline instruction set. Nothing in such a function checks the CPU, so
// it may run only after the feature tests in the inter_dsp_ getters at the end.
#define OSTREL_SSSE3 __attribute__((target("ssse3")))
#define OSTREL_AVX2 __attribute__((target("avx2")))

namespace ostrel::video::h264 {

namespace {

// ---- Loads and stores of 2, 4, 8 or 16 bytes ----------------------------------------

template <int N>
inline __m128i load_n(const std::uint8_t* p) {
    // No alignment is required of p at any size. For N below 16 the rest of the register is zero,
    // so a narrow block yields zero samples in its unused lanes.
    if constexpr (N == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (N == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (N == 4) {
        // memcpy reads exactly four bytes at any alignment and without breaking the aliasing
        // rules; a wider load would touch samples past the permitted window columns.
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
    // Exactly N bytes are written, so the pixels to the right of a narrow block keep their values.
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
    // The unpack takes just the low eight bytes of the register, so a ninth sample would be lost.
    // Interleaving with zero gives unsigned widening: byte 200 becomes lane value 200, not a
    // negative number.
    static_assert(N <= 8);
    return _mm_unpacklo_epi8(load_n<N>(p), _mm_setzero_si128());
}

// 16-bit lanes clipped to 0..255 and stored as N bytes.
template <int N>
inline void store_u16(std::uint8_t* p, __m128i v) {
    // packus reads the lanes as signed and saturates, which does the clipping: -7 is stored as 0
    // and 300 as 255. A lane of 32768 or more would count as negative and be stored as 0.
    store_n<N>(p, _mm_packus_epi16(v, v));
}

// Rows are copied one at a time because source and destination have separate strides.
template <int W>
inline void copy_rows(const std::uint8_t* src, std::ptrdiff_t ss, int h, std::uint8_t* dst, std::ptrdiff_t ds) {
    for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>(src + y * ss));
}

// ---- Luma --------------------------------------------------------------------------------

// The six-tap sum (1, -5, 20, 20, -5, 1) of G samples, unrounded (-2550 ..
// 10710 fits 16 bits): horizontally over p[-2] .. p[3], vertically over
// p and the five samples below it, rows ss apart.
template <int G>
inline __m128i tap6_h(const std::uint8_t* p) {
    // The filter is symmetric, so samples with equal coefficients are added first and two
    // multiplications are enough. For a flat area of 100 the pairs are 200 each, and 200 - 5 * 200
    // + 20 * 200 = 3200, which is 32 times the sample. Using loads of G bytes keeps the reads
    // within G + 5 columns.
    const __m128i a = _mm_add_epi16(load_u16<G>(p - 2), load_u16<G>(p + 3));
    const __m128i b = _mm_add_epi16(load_u16<G>(p - 1), load_u16<G>(p + 2));
    const __m128i c = _mm_add_epi16(load_u16<G>(p), load_u16<G>(p + 1));
    return _mm_add_epi16(_mm_sub_epi16(a, _mm_mullo_epi16(b, _mm_set1_epi16(5))),
                         _mm_mullo_epi16(c, _mm_set1_epi16(20)));
}

// Here p is the topmost of the six rows, whereas tap6_h takes the sample left of the centre. The
// half sample lies between rows 2 and 3, so callers pass the address two rows above the output
// row.
template <int G>
inline __m128i tap6_v(const std::uint8_t* p, std::ptrdiff_t ss) {
    const __m128i a = _mm_add_epi16(load_u16<G>(p), load_u16<G>(p + 5 * ss));
    const __m128i b = _mm_add_epi16(load_u16<G>(p + ss), load_u16<G>(p + 4 * ss));
    const __m128i c = _mm_add_epi16(load_u16<G>(p + 2 * ss), load_u16<G>(p + 3 * ss));
    return _mm_add_epi16(_mm_sub_epi16(a, _mm_mullo_epi16(b, _mm_set1_epi16(5))),
                         _mm_mullo_epi16(c, _mm_set1_epi16(20)));
}

// Clip1((v + 16) >> 5) in 16-bit lanes.
inline __m128i round_half(__m128i v) {
    // The arithmetic shift keeps the sign of negative sums: -2550 gives -80, then 0. The clip
    // cannot wait for store_u16, because callers average the result with _mm_avg_epu16, which
    // would read -80 as 65456. At the other end 10710 gives 335, then 255.
    v = _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Clip1((j1 + 512) >> 10) of the vertical six-tap over six rows of
// unrounded horizontal sums; the sums need 32 bits, four lanes at a time.
inline __m128i centre(__m128i t0, __m128i t1, __m128i t2, __m128i t3, __m128i t4, __m128i t5) {
    // Adding the symmetric rows first still fits 16 bits, since two sums lie between -5100 and
    // 21420.
    const __m128i t05 = _mm_add_epi16(t0, t5), t14 = _mm_add_epi16(t1, t4), t23 = _mm_add_epi16(t2, t3);
    // Each 32-bit constant holds two signed 16-bit factors, the low half applying to the first
    // operand of the unpack. 0xFFFB is -5.
    const __m128i k_outer = _mm_set1_epi32(std::int32_t(0xFFFB0001u));  // (1, -5)
    const __m128i k_inner = _mm_set1_epi32((512 << 16) | 20);            // (20, 512)
    const __m128i one = _mm_set1_epi16(1);
    // Pairing t23 with the constant 1 lets the second madd yield 20 * t23 + 512, so the rounding
    // term costs no extra addition. In a flat area of 100 every row sum is 3200 and each pair
    // 6400: 6400 - 32000 + 128000 + 512 = 102912, and >> 10 gives 100.
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t05, t14), k_outer),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(t23, one), k_inner));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t05, t14), k_outer),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(t23, one), k_inner));
    // lo holds lanes 0 to 3 and hi lanes 4 to 7, so packing them in this order restores the sample
    // order. After the shift the values are far inside 16 bits, and the clip to 0..255 follows
    // separately.
    const __m128i j = _mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10));
    return _mm_min_epi16(_mm_max_epi16(j, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Clause 8.4.2.2.1 on groups of G = min(W, 8) columns in 16-bit lanes.
// src + (y + 2) * ss + 2 is the full sample G of output row y.
template <int W>
void luma_sse2(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int h, std::uint8_t* dst,
               std::ptrdiff_t ds) {
    // A 16-wide block is done as two groups of eight. Narrower blocks use their own width as the
    // group, which keeps both loads and stores inside the block's limits.
    constexpr int G = W < 8 ? W : 8;
    // At full-sample positions no filter is needed, and the two-sample margin at the top and left
    // of the window is just skipped.
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>((src + (y + 2) * ss) + 2));
        return;
    }
    if (yf == 0) {  // a, b, c: horizontal half sample, averaged with G or H
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                const std::uint8_t* p = (src + (y + 2) * ss) + 2 + c0;
                __m128i v = round_half(tap6_h<G>(p));
                // xf >> 1 picks the nearer full sample: 0 for xf = 1, the sample to the right for
                // xf = 3. The average rounds up, as (a + b + 1) >> 1. For xf = 2 the half sample
                // itself is the result.
                if (xf != 2) v = _mm_avg_epu16(v, load_u16<G>(p + (xf >> 1)));
                store_u16<G>(dst + y * ds + c0, v);
            }
        return;
    }
    if (xf == 0) {  // d, h, n: vertical half sample, averaged with G or M
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                // src + y * ss is already two rows above output row y, which is where tap6_v must
                // start.
                __m128i v = round_half(tap6_v<G>(src + y * ss + 2 + c0, ss));
                // The same choice by rows: yf = 1 averages with the sample of the output row and
                // yf = 3 with the one below it.
                if (yf != 2) v = _mm_avg_epu16(v, load_u16<G>((src + (y + 2 + (yf >> 1)) * ss) + 2 + c0));
                store_u16<G>(dst + y * ds + c0, v);
            }
        return;
    }
    if (xf != 2 && yf != 2) {  // e, g, p, r: b or s averaged with h or m
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                // The diagonal quarter positions average two independently rounded half samples.
                // For xf = 3, yf = 1 they are the horizontal one on the output row (offset 0) and
                // the vertical one a column to the right (offset 1).
                const __m128i b = round_half(tap6_h<G>((src + (y + 2 + (yf >> 1)) * ss) + 2 + c0));
                const __m128i v = round_half(tap6_v<G>(src + y * ss + 2 + c0 + (xf >> 1), ss));
                store_u16<G>(dst + y * ds + c0, _mm_avg_epu16(b, v));
            }
        return;
    }
    // f, i, j, k, q: the centre sample j from the unrounded horizontal sums
    // of rows -2 .. h + 2.
    alignas(16) std::int16_t sums[21][W < 8 ? 8 : W];
    // The buffer has 21 rows, enough for h up to 16 plus the five extra filter rows. Its rows are
    // at least eight lanes wide because a whole register is stored even when W is 4. With c0 a
    // multiple of eight, each address stays 16-byte aligned, as the aligned store and load need.
    // The sums stay unrounded, since rounding them here would change j.
    for (int r = 0; r < h + 5; ++r)
        for (int c0 = 0; c0 < W; c0 += G)
            _mm_store_si128(reinterpret_cast<__m128i*>(&sums[r][c0]), tap6_h<G>((src + r * ss) + 2 + c0));
    const auto sum = [&](int r, int c0) { return _mm_load_si128(reinterpret_cast<const __m128i*>(&sums[r][c0])); };
    for (int y = 0; y < h; ++y)
        for (int c0 = 0; c0 < W; c0 += G) {
            // Row r of sums belongs to window row r, so y + 2 is the output row itself and y + 3
            // the row below it.
            const __m128i t2 = sum(y + 2, c0), t3 = sum(y + 3, c0);
            __m128i v = centre(sum(y, c0), sum(y + 1, c0), t2, t3, sum(y + 4, c0), sum(y + 5, c0));
            if (xf == 2) {
                // The horizontal half samples b and s are these same sums rounded, so no second
                // filter pass is needed. With yf = 2 neither branch applies and j is stored as it
                // is.
                if (yf == 1) v = _mm_avg_epu16(v, round_half(t2));       // f: with b
                else if (yf == 3) v = _mm_avg_epu16(v, round_half(t3));  // q: with s
            } else {
                // i (with h) or k (with m)
                v = _mm_avg_epu16(v, round_half(tap6_v<G>(src + y * ss + 2 + c0 + (xf >> 1), ss)));
            }
            store_u16<G>(dst + y * ds + c0, v);
        }
}

void luma_sse2_any(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int w, int h, std::uint8_t* dst,
                   std::ptrdiff_t ds) {
    // The width becomes a template argument here so that the group size and load sizes are
    // compile-time constants. Widths other than 4 and 8 run the 16-wide kernel, so the caller must
    // pass 4, 8 or 16.
    switch (w) {
    case 4: luma_sse2<4>(src, ss, xf, yf, h, dst, ds); break;
    case 8: luma_sse2<8>(src, ss, xf, yf, h, dst, ds); break;
    default: luma_sse2<16>(src, ss, xf, yf, h, dst, ds); break;
    }
}

// ---- Chroma ------------------------------------------------------------------------------

// Equation 8-270 in 16-bit lanes (the largest sum, 64 * 255 + 32, fits).
template <int W>
void chroma_sse2(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int h, std::uint8_t* dst,
                 std::ptrdiff_t ds) {
    // A copy equals the weighted form here, as (64 * a + 32) >> 6 is a, and it reads neither the
    // extra column nor the extra row.
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>((src + y * ss)));
        return;
    }
    // The four weights add up to 64, which the final shift by 6 divides out. For xf = 2, yf = 3
    // they are 30, 10, 18 and 6.
    const __m128i wa = _mm_set1_epi16(std::int16_t((8 - xf) * (8 - yf)));
    const __m128i wb = _mm_set1_epi16(std::int16_t(xf * (8 - yf)));
    const __m128i wc = _mm_set1_epi16(std::int16_t((8 - xf) * yf));
    const __m128i wd = _mm_set1_epi16(std::int16_t(xf * yf));
    const __m128i r32 = _mm_set1_epi16(32);
    // a and b are the upper row's samples and their right neighbours. Each lower row is kept as
    // the next upper one, so a row is loaded once. In all h + 1 rows are read, even when yf is 0
    // and the lower weights are zero.
    __m128i a = load_u16<W>(src), b = load_u16<W>(src + 1);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = (src + (y + 1) * ss);
        const __m128i c = load_u16<W>(p), d = load_u16<W>(p + 1);
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
        v = _mm_add_epi16(v, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
        // A logical shift is enough because no weight is negative, so neither is the sum.
        store_u16<W>(dst + y * ds, _mm_srli_epi16(_mm_add_epi16(v, r32), 6));
        a = c;
        b = d;
    }
}

void chroma_sse2_any(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int w, int h, std::uint8_t* dst,
                     std::ptrdiff_t ds) {
    switch (w) {
    case 2: chroma_sse2<2>(src, ss, xf, yf, h, dst, ds); break;
    case 4: chroma_sse2<4>(src, ss, xf, yf, h, dst, ds); break;
    default: chroma_sse2<8>(src, ss, xf, yf, h, dst, ds); break;
    }
}

// The same with byte pairs: (A, B) and (C, D) interleaved and multiplied by
// their weight pairs in one pmaddubsw each (64 * 255 fits a signed 16-bit sum).
template <int W>
OSTREL_SSSE3 void chroma_ssse3(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int h, std::uint8_t* dst,
                               std::ptrdiff_t ds) {
    // As in chroma_sse2, the full-sample case is a plain copy without the extra row and column.
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<W>(dst + y * ds, load_n<W>((src + y * ss)));
        return;
    }
    // The low byte of each weight pair meets the left sample and the high byte the right one,
    // matching the order in which the unpack interleaves them.
    const auto pair = [](int lo, int hi) { return _mm_set1_epi16(std::int16_t((hi << 8) | lo)); };
    const __m128i k_top = pair((8 - xf) * (8 - yf), xf * (8 - yf));
    const __m128i k_bottom = pair((8 - xf) * yf, xf * yf);
    const __m128i r32 = _mm_set1_epi16(32);
    __m128i top = _mm_unpacklo_epi8(load_n<W>(src), load_n<W>(src + 1));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = (src + (y + 1) * ss);
        const __m128i bottom = _mm_unpacklo_epi8(load_n<W>(p), load_n<W>(p + 1));
        // _mm_maddubs_epi16 treats its first operand as unsigned and its second as signed, so the
        // samples must come first; swapped, samples above 127 would turn negative. The weights are
        // at most 56 here and fit a signed byte.
        const __m128i v = _mm_add_epi16(_mm_maddubs_epi16(top, k_top), _mm_maddubs_epi16(bottom, k_bottom));
        const __m128i r = _mm_srli_epi16(_mm_add_epi16(v, r32), 6);
        store_n<W>(dst + y * ds, _mm_packus_epi16(r, r));
        top = bottom;
    }
}

OSTREL_SSSE3 void chroma_ssse3_any(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int w, int h,
                                   std::uint8_t* dst, std::ptrdiff_t ds) {
    switch (w) {
    case 2: chroma_ssse3<2>(src, ss, xf, yf, h, dst, ds); break;
    case 4: chroma_ssse3<4>(src, ss, xf, yf, h, dst, ds); break;
    default: chroma_ssse3<8>(src, ss, xf, yf, h, dst, ds); break;
    }
}

// ---- Weighted sample prediction ----------------------------------------------------------

template <int W>
void default_sse2(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                  std::ptrdiff_t ps, int h) {
    // A null pointer means that the list is not used; at least one of the two must be set. The
    // byte average rounds up, for example 10 and 13 give 12.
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
        // w0 is masked to 16 bits because the sign bits of a negative weight would otherwise
        // overwrite w1 in the upper half. Both weights must fit 16 signed bits, which
        // weighted_sse2_any checks before calling.
        k = _mm_set1_epi32(std::int32_t((std::uint32_t(sw.w1) << 16) | (std::uint32_t(sw.w0) & 0xFFFFu)));
        round = _mm_set1_epi32(1 << sw.log_wd);
        shift = _mm_cvtsi32_si128(sw.log_wd + 1);
        // The two offsets are combined into one rounded mean, added after the shift.
        offset = _mm_set1_epi32((sw.o0 + sw.o1 + 1) >> 1);
    } else {
        const std::int32_t wt = p0 ? sw.w0 : sw.w1;
        // With log_wd 0 there is no shift and so no rounding; the test also avoids a shift by -1.
        const std::int32_t rnd = sw.log_wd >= 1 ? 1 << (sw.log_wd - 1) : 0;
        k = _mm_set1_epi32(std::int32_t((std::uint32_t(rnd) << 16) | (std::uint32_t(wt) & 0xFFFFu)));
        // The rounding term already sits in the upper half of k, where it is multiplied by the
        // constant 1, so adding it again here would count it twice.
        round = _mm_setzero_si128();
        shift = _mm_cvtsi32_si128(sw.log_wd);
        offset = _mm_set1_epi32(p0 ? sw.o0 : sw.o1);
        // With list 1 alone the loop still reads through q0, so q0 is pointed at that prediction.
        if (!q0) q0 = p1;
    }
    const __m128i one = _mm_set1_epi16(1);
    for (int y = 0; y < h; ++y)
        for (int c0 = 0; c0 < W; c0 += G) {
            const __m128i a = load_u16<G>(q0 + y * ps + c0);
            const __m128i b = (p0 && p1) ? load_u16<G>(q1 + y * ps + c0) : one;
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), k);
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k);
            // For samples 100 and 50 with weights 40 and 24, log_wd 5 and no offsets: 4000 + 1200
            // + 32 = 5232, and >> 6 gives 81. The shift must be arithmetic because negative
            // weights can make the sum negative.
            lo = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(lo, round), shift), offset);
            hi = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(hi, round), shift), offset);
            // Two saturating packs follow each other, first to signed 16 bits and then to 0..255
            // in store_u16, so a large sum ends at the nearest limit instead of wrapping.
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
        // Just the low 16 bits of each product are kept, so the result is right only for weights
        // that sums_fit_16 accepts; weighted_sse2_any makes that test before choosing this kernel.
        const __m128i w0 = _mm_set1_epi16(std::int16_t(sw.w0)), w1 = _mm_set1_epi16(std::int16_t(sw.w1));
        const __m128i round = _mm_set1_epi16(std::int16_t(1 << sw.log_wd));
        const __m128i shift = _mm_cvtsi32_si128(sw.log_wd + 1);
        const __m128i offset = _mm_set1_epi16(std::int16_t((sw.o0 + sw.o1 + 1) >> 1));
        for (int y = 0; y < h; ++y)
            for (int c0 = 0; c0 < W; c0 += G) {
                const __m128i a = _mm_mullo_epi16(load_u16<G>(p0 + y * ps + c0), w0);
                const __m128i b = _mm_mullo_epi16(load_u16<G>(p1 + y * ps + c0), w1);
                // The rounding term is added before the shift and the offset after it, in the same
                // order as explicit_sse2, so both kernels give equal samples.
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
                // One list uses half the rounding of two lists and a shift one smaller: with
                // log_wd 5 it adds 16 and shifts by 5, while two lists add 32 and shift by 6.
                const __m128i v = _mm_add_epi16(_mm_mullo_epi16(load_u16<G>(p + y * ps + c0), wt), round);
                store_u16<G>(dst + y * ds + c0, _mm_add_epi16(_mm_sra_epi16(v, shift), offset));
            }
    }
}

bool fits_16(std::int32_t v) { return v >= -32768 && v <= 32767; }

// Whether every weighted sum (products, rounding) of 8-bit samples stays in
// 16 bits and the offsets are small enough to add after the shift.
bool sums_fit_16(const SampleWeights& sw, bool p0, bool p1) {
    // Positive and negative weights are bounded apart, since one list may hold 255 where the other
    // holds 0. The totals are 64-bit so that no 32-bit weight can overflow them.
    std::int64_t hi = 0, lo = 0;
    if (p0) hi += 255 * std::int64_t(std::max(sw.w0, 0)), lo += 255 * std::int64_t(std::min(sw.w0, 0));
    if (p1) hi += 255 * std::int64_t(std::max(sw.w1, 0)), lo += 255 * std::int64_t(std::min(sw.w1, 0));
    // The full 2^log_wd is counted even for one list, which adds only half of it, so the test errs
    // towards the 32-bit kernel. Weights 64 and 64 with log_wd 5 reach 32640 + 32 = 32672 and
    // pass; with log_wd 7 they reach 32768 and fail.
    hi += std::int64_t(1) << sw.log_wd;
    const auto small = [](std::int32_t o) { return o >= -1024 && o <= 1024; };
    return hi <= 32767 && lo >= -32768 && small(sw.o0) && small(sw.o1);
}

// Weights that give exactly the default prediction: one list with weight
// 2^logWD and offset 0 is a copy; two lists with both weights 2^logWD and a
// rounded offset of 0 are the rounded average. Implicit weights of two
// equally distant references are such a pair (32, 32 with logWD 5).
bool same_as_default(const SampleWeights& sw, bool p0, bool p1) {
    // The range check comes first so that the shift below is defined.
    if (sw.log_wd < 0 || sw.log_wd > 14) return false;
    const std::int32_t unit = 1 << sw.log_wd;
    // With both weights 2^n the sum (a * 2^n + b * 2^n + 2^n) >> (n + 1) reduces to (a + b + 1) >>
    // 1. The offsets need not be zero one by one: 3 and -4 give (3 - 4 + 1) >> 1 = 0.
    if (p0 && p1) return sw.w0 == unit && sw.w1 == unit && ((sw.o0 + sw.o1 + 1) >> 1) == 0;
    return p0 ? sw.w0 == unit && sw.o0 == 0 : sw.w1 == unit && sw.o1 == 0;
}

void weighted_sse2_any(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                       std::ptrdiff_t ps, int w, int h, const SampleWeights& sw) {
    // The cheapest form is tried first: copy or average, then 16-bit sums, then 32-bit sums. When
    // sw.weighted is false the weights and offsets are not looked at.
    if (!sw.weighted || same_as_default(sw, p0 != nullptr, p1 != nullptr)) {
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
        // Both kernels below put the weights into 16-bit lanes, so a wider weight would be cut
        // short there.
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
    // Left for this path are weights that fit 16 bits but whose sums may not, such as 64 and 64
    // with log_wd 7.
    switch (w) {
    case 2: explicit_sse2<2>(dst, ds, p0, p1, ps, h, sw); break;
    case 4: explicit_sse2<4>(dst, ds, p0, p1, ps, h, sw); break;
    case 8: explicit_sse2<8>(dst, ds, p0, p1, ps, h, sw); break;
    default: explicit_sse2<16>(dst, ds, p0, p1, ps, h, sw); break;
    }
}

// ---- AVX2: sixteen 16-bit lanes, one whole 16-sample row per step --------------------------

OSTREL_AVX2 inline __m256i load16_u16(const std::uint8_t* p) {
    // This conversion widens all sixteen bytes in sample order across both 128-bit lanes, which a
    // 256-bit unpack would not do.
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen 16-bit lanes clipped to 0..255 and stored as 16 bytes (the
// in-lane pack leaves the two halves in quadwords 0 and 2).
OSTREL_AVX2 inline void store16_u16(std::uint8_t* p, __m256i v) {
    // After the pack, quadwords 0 and 1 both hold samples 0 to 7, and quadwords 2 and 3 both hold
    // samples 8 to 15. Selector 0x08 moves quadwords 0 and 2 into the low half.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

OSTREL_AVX2 inline __m256i tap6_h16(const std::uint8_t* p) {
    // Six 16-byte loads from p - 2 to p + 3 cover exactly 21 columns, the width + 5 allowed for a
    // 16-wide block.
    const __m256i a = _mm256_add_epi16(load16_u16(p - 2), load16_u16(p + 3));
    const __m256i b = _mm256_add_epi16(load16_u16(p - 1), load16_u16(p + 2));
    const __m256i c = _mm256_add_epi16(load16_u16(p), load16_u16(p + 1));
    return _mm256_add_epi16(_mm256_sub_epi16(a, _mm256_mullo_epi16(b, _mm256_set1_epi16(5))),
                            _mm256_mullo_epi16(c, _mm256_set1_epi16(20)));
}

// As with tap6_v, p is the top row of the six, two rows above the output row.
OSTREL_AVX2 inline __m256i tap6_v16(const std::uint8_t* p, std::ptrdiff_t ss) {
    const __m256i a = _mm256_add_epi16(load16_u16(p), load16_u16(p + 5 * ss));
    const __m256i b = _mm256_add_epi16(load16_u16(p + ss), load16_u16(p + 4 * ss));
    const __m256i c = _mm256_add_epi16(load16_u16(p + 2 * ss), load16_u16(p + 3 * ss));
    return _mm256_add_epi16(_mm256_sub_epi16(a, _mm256_mullo_epi16(b, _mm256_set1_epi16(5))),
                            _mm256_mullo_epi16(c, _mm256_set1_epi16(20)));
}

OSTREL_AVX2 inline __m256i round_half16(__m256i v) {
    // Clipping here is needed for the same reason as in round_half: the unsigned average that may
    // follow would misread a negative lane.
    v = _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5);
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// As centre(); the unpacks and the pack work within 128-bit lanes, so the
// sample order comes back unchanged.
OSTREL_AVX2 inline __m256i centre16(__m256i t0, __m256i t1, __m256i t2, __m256i t3, __m256i t4, __m256i t5) {
    const __m256i t05 = _mm256_add_epi16(t0, t5), t14 = _mm256_add_epi16(t1, t4), t23 = _mm256_add_epi16(t2, t3);
    const __m256i k_outer = _mm256_set1_epi32(std::int32_t(0xFFFB0001u));  // (1, -5)
    const __m256i k_inner = _mm256_set1_epi32((512 << 16) | 20);            // (20, 512)
    const __m256i one = _mm256_set1_epi16(1);
    // lo holds samples 0 to 3 and 8 to 11, hi holds 4 to 7 and 12 to 15. The pack joins them lane
    // by lane into 0 to 7 and 8 to 15.
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(t05, t14), k_outer),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(t23, one), k_inner));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(t05, t14), k_outer),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(t23, one), k_inner));
    const __m256i j = _mm256_packs_epi32(_mm256_srai_epi32(lo, 10), _mm256_srai_epi32(hi, 10));
    return _mm256_min_epi16(_mm256_max_epi16(j, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// luma_sse2<16> with whole rows in one register.
OSTREL_AVX2 void luma_avx2_16(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int h, std::uint8_t* dst,
                              std::ptrdiff_t ds) {
    if (xf == 0 && yf == 0) {
        for (int y = 0; y < h; ++y) store_n<16>(dst + y * ds, load_n<16>((src + (y + 2) * ss) + 2));
        return;
    }
    if (yf == 0) {
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* p = (src + (y + 2) * ss) + 2;
            __m256i v = round_half16(tap6_h16(p));
            if (xf != 2) v = _mm256_avg_epu16(v, load16_u16(p + (xf >> 1)));
            store16_u16(dst + y * ds, v);
        }
        return;
    }
    if (xf == 0) {
        for (int y = 0; y < h; ++y) {
            __m256i v = round_half16(tap6_v16(src + y * ss + 2, ss));
            if (yf != 2) v = _mm256_avg_epu16(v, load16_u16((src + (y + 2 + (yf >> 1)) * ss) + 2));
            store16_u16(dst + y * ds, v);
        }
        return;
    }
    if (xf != 2 && yf != 2) {
        for (int y = 0; y < h; ++y) {
            const __m256i b = round_half16(tap6_h16((src + (y + 2 + (yf >> 1)) * ss) + 2));
            const __m256i v = round_half16(tap6_v16(src + y * ss + 2 + (xf >> 1), ss));
            store16_u16(dst + y * ds, _mm256_avg_epu16(b, v));
        }
        return;
    }
    // One register holds a whole row of unrounded sums, and 21 rows again limit h to 16.
    __m256i sums[21];
    for (int r = 0; r < h + 5; ++r) sums[r] = tap6_h16((src + r * ss) + 2);
    for (int y = 0; y < h; ++y) {
        const __m256i t2 = sums[y + 2], t3 = sums[y + 3];
        __m256i v = centre16(sums[y], sums[y + 1], t2, t3, sums[y + 4], sums[y + 5]);
        if (xf == 2) {
            if (yf == 1) v = _mm256_avg_epu16(v, round_half16(t2));
            else if (yf == 3) v = _mm256_avg_epu16(v, round_half16(t3));
        } else {
            // This branch is reached with xf 1 or 3 and yf 2, since the other combinations have
            // returned earlier or have xf = 2.
            v = _mm256_avg_epu16(v, round_half16(tap6_v16(src + y * ss + 2 + (xf >> 1), ss)));
        }
        store16_u16(dst + y * ds, v);
    }
}

void luma_avx2_any(const std::uint8_t* src, std::ptrdiff_t ss, int xf, int yf, int w, int h, std::uint8_t* dst,
                   std::ptrdiff_t ds) {
    // Blocks of 4 and 8 samples already fit one 128-bit register, so they go to the SSE2 kernels.
    if (w == 16) {
        luma_avx2_16(src, ss, xf, yf, h, dst, ds);
    } else {
        luma_sse2_any(src, ss, xf, yf, w, h, dst, ds);
    }
}

// explicit16_sse2<16> with whole rows in one register.
OSTREL_AVX2 void explicit16_avx2_16(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0,
                                    const std::uint8_t* p1, std::ptrdiff_t ps, int h, const SampleWeights& sw) {
    // The lanes are 16 bits wide as in the SSE2 kernel, so weighted_avx2_any must have passed the
    // weights through fits_16 and sums_fit_16 first.
    if (p0 && p1) {
        const __m256i w0 = _mm256_set1_epi16(std::int16_t(sw.w0)), w1 = _mm256_set1_epi16(std::int16_t(sw.w1));
        const __m256i round = _mm256_set1_epi16(std::int16_t(1 << sw.log_wd));
        const __m128i shift = _mm_cvtsi32_si128(sw.log_wd + 1);
        const __m256i offset = _mm256_set1_epi16(std::int16_t((sw.o0 + sw.o1 + 1) >> 1));
        for (int y = 0; y < h; ++y) {
            const __m256i a = _mm256_mullo_epi16(load16_u16(p0 + y * ps), w0);
            const __m256i b = _mm256_mullo_epi16(load16_u16(p1 + y * ps), w1);
            const __m256i v = _mm256_sra_epi16(_mm256_add_epi16(_mm256_add_epi16(a, b), round), shift);
            store16_u16(dst + y * ds, _mm256_add_epi16(v, offset));
        }
    } else {
        const std::uint8_t* p = p0 ? p0 : p1;
        const __m256i wt = _mm256_set1_epi16(std::int16_t(p0 ? sw.w0 : sw.w1));
        const __m256i round = _mm256_set1_epi16(std::int16_t(sw.log_wd >= 1 ? 1 << (sw.log_wd - 1) : 0));
        const __m128i shift = _mm_cvtsi32_si128(sw.log_wd);
        const __m256i offset = _mm256_set1_epi16(std::int16_t(p0 ? sw.o0 : sw.o1));
        for (int y = 0; y < h; ++y) {
            const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(load16_u16(p + y * ps), wt), round);
            store16_u16(dst + y * ds, _mm256_add_epi16(_mm256_sra_epi16(v, shift), offset));
        }
    }
}

// The default average of two 16-wide predictions, two rows per register.
OSTREL_AVX2 void average_avx2_16(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                                 std::ptrdiff_t ps, int h) {
    // Rows are taken in pairs, so an odd last row would be left unwritten; the caller therefore
    // requires an even h.
    for (int y = 0; y + 1 < h; y += 2) {
        // The first argument goes to the high lane, so the later row is named first. The store
        // below uses the same order and puts each row back in its place.
        const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p0 + (y + 1) * ps),
                                              reinterpret_cast<const __m128i*>(p0 + y * ps));
        const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1 + (y + 1) * ps),
                                              reinterpret_cast<const __m128i*>(p1 + y * ps));
        const __m256i v = _mm256_avg_epu8(a, b);
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(dst + (y + 1) * ds), reinterpret_cast<__m128i*>(dst + y * ds),
                             v);
    }
}

void weighted_avx2_any(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* p0, const std::uint8_t* p1,
                       std::ptrdiff_t ps, int w, int h, const SampleWeights& sw) {
    // The average needs both lists and an even height. An odd height or a single list falls
    // through to weighted_sse2_any.
    if (w == 16 && p0 && p1 && (h & 1) == 0 && (!sw.weighted || same_as_default(sw, true, true))) {
        average_avx2_16(dst, ds, p0, p1, ps, h);
        return;
    }
    // Weights equal to the default are kept out so that a single-list copy reaches the plain row
    // copy instead of being multiplied. Sums too large for 16 bits also fall through, to the
    // 32-bit kernel.
    if (w == 16 && sw.weighted && !same_as_default(sw, p0 != nullptr, p1 != nullptr) && fits_16(sw.w0) &&
        fits_16(sw.w1) && sums_fit_16(sw, p0 != nullptr, p1 != nullptr)) {
        explicit16_avx2_16(dst, ds, p0, p1, ps, h, sw);
        return;
    }
    weighted_sse2_any(dst, ds, p0, p1, ps, w, h, sw);
}

// Both components at once, Cb in the low 128-bit lane and Cr in the high
// one: one pmaddubsw per weight pair and row for the two.
// Samples o and o + 1 of both planes as byte pairs, Cb low, Cr high.
template <int W>
OSTREL_AVX2 inline __m256i chroma_pairs(const std::uint8_t* cb, const std::uint8_t* cr, std::ptrdiff_t o) {
    // Both planes share the offset o, so they must have the same stride. Each lane reads W + 1
    // columns of its plane.
    const __m128i lo = _mm_unpacklo_epi8(load_n<W>(cb + o), load_n<W>(cb + o + 1));
    const __m128i hi = _mm_unpacklo_epi8(load_n<W>(cr + o), load_n<W>(cr + o + 1));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

template <int W>
OSTREL_AVX2 void chroma_pair_avx2(const std::uint8_t* cb, const std::uint8_t* cr, std::ptrdiff_t ss, int xf, int yf,
                                  int h, std::uint8_t* cb_dst, std::uint8_t* cr_dst, std::ptrdiff_t ds) {
    // The weights are the same for Cb and Cr, so one constant is spread over both lanes, with the
    // left sample's weight in the low byte.
    const __m256i k_top = _mm256_set1_epi16(std::int16_t(((xf * (8 - yf)) << 8) | ((8 - xf) * (8 - yf))));
    const __m256i k_bottom = _mm256_set1_epi16(std::int16_t(((xf * yf) << 8) | ((8 - xf) * yf)));
    const __m256i r32 = _mm256_set1_epi16(32);
    __m256i top = chroma_pairs<W>(cb, cr, 0);
    for (int y = 0; y < h; ++y) {
        const __m256i bottom = chroma_pairs<W>(cb, cr, (y + 1) * ss);
        const __m256i v = _mm256_add_epi16(_mm256_maddubs_epi16(top, k_top), _mm256_maddubs_epi16(bottom, k_bottom));
        const __m256i r = _mm256_srli_epi16(_mm256_add_epi16(v, r32), 6);
        // The pack works within each lane, so Cb stays in the low half and Cr in the high half and
        // no permute is needed, unlike in store16_u16.
        const __m256i packed = _mm256_packus_epi16(r, r);
        store_n<W>(cb_dst + y * ds, _mm256_castsi256_si128(packed));
        store_n<W>(cr_dst + y * ds, _mm256_extracti128_si256(packed, 1));
        top = bottom;
    }
}

OSTREL_AVX2 void chroma_pair_avx2_any(const std::uint8_t* cb, const std::uint8_t* cr, std::ptrdiff_t ss, int xf,
                                      int yf, int w, int h, std::uint8_t* cb_dst, std::uint8_t* cr_dst,
                                      std::ptrdiff_t ds) {
    // Handling this case apart also keeps the reads to w columns and h rows, while the filter
    // below loads one more of each.
    if (xf == 0 && yf == 0) {  // full-sample positions (still pictures, often): copies
        switch (w) {
        case 2:
            copy_rows<2>(cb, ss, h, cb_dst, ds);
            copy_rows<2>(cr, ss, h, cr_dst, ds);
            break;
        case 4:
            copy_rows<4>(cb, ss, h, cb_dst, ds);
            copy_rows<4>(cr, ss, h, cr_dst, ds);
            break;
        default:
            copy_rows<8>(cb, ss, h, cb_dst, ds);
            copy_rows<8>(cr, ss, h, cr_dst, ds);
            break;
        }
        return;
    }
    switch (w) {
    case 2: chroma_pair_avx2<2>(cb, cr, ss, xf, yf, h, cb_dst, cr_dst, ds); break;
    case 4: chroma_pair_avx2<4>(cb, cr, ss, xf, yf, h, cb_dst, cr_dst, ds); break;
    default: chroma_pair_avx2<8>(cb, cr, ss, xf, yf, h, cb_dst, cr_dst, ds); break;
    }
}

// The tables are constants with static storage, so the pointers handed out below stay valid for
// the whole run and callers do not free them.
constexpr InterDsp kSse2{luma_sse2_any, chroma_sse2_any, chroma_pair_of<chroma_sse2_any>, weighted_sse2_any};
// SSSE3 changes only the chroma kernels; luma and weighting are those of the SSE2 table.
constexpr InterDsp kSsse3{luma_sse2_any, chroma_ssse3_any, chroma_pair_of<chroma_ssse3_any>, weighted_sse2_any};
// The single-component chroma entry is still the SSSE3 kernel, which is why inter_dsp_avx2 tests
// for both features.
constexpr InterDsp kAvx2{luma_avx2_any, chroma_ssse3_any, chroma_pair_avx2_any, weighted_avx2_any};

}  // namespace

// No CPU test is made here: the SSE2 kernels carry no target attribute, so the build itself must
// already allow SSE2.
const InterDsp* inter_dsp_sse2() { return &kSse2; }
// A null result means that the CPU lacks the feature, so the caller must test the pointer before
// using the table.
const InterDsp* inter_dsp_ssse3() { return __builtin_cpu_supports("ssse3") ? &kSsse3 : nullptr; }
const InterDsp* inter_dsp_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3") ? &kAvx2 : nullptr;
}

}  // namespace ostrel::video::h264

#else

namespace ostrel::video::h264 {
// On other processors all three getters exist but return null, so callers can use the same
// selection code on every platform.
const InterDsp* inter_dsp_sse2() { return nullptr; }
const InterDsp* inter_dsp_ssse3() { return nullptr; }
const InterDsp* inter_dsp_avx2() { return nullptr; }
}  // namespace ostrel::video::h264

#endif
