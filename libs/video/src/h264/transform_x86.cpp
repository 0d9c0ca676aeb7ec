// SSE2 and AVX2 variants of the inverse transform kernels: the same
// arithmetic as the plain kernels of transform.cpp in 32-bit lanes, four (SSE2)
// or eight (AVX2) rows or columns at a time, so every input (16-bit clamped
// coefficients) gives the same samples.
#include "transform.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

namespace ostrel::video::h264 {

namespace {

inline __m128i load4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Two vectors of 32-bit values clamped to -32768..32767 (saturating pack,
// then sign extension back to 32 bits).
inline void clamp16(__m128i& a, __m128i& b) {
    const __m128i p = _mm_packs_epi32(a, b);
    a = _mm_srai_epi32(_mm_unpacklo_epi16(p, p), 16);
    b = _mm_srai_epi32(_mm_unpackhi_epi16(p, p), 16);
}

inline void transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t2);
    r1 = _mm_unpackhi_epi64(t0, t2);
    r2 = _mm_unpacklo_epi64(t1, t3);
    r3 = _mm_unpackhi_epi64(t1, t3);
}

// The 4-point butterfly of clause 8.5.12.2 on four lanes at once.
inline void idct4(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
    const __m128i e0 = _mm_add_epi32(d0, d2), e1 = _mm_sub_epi32(d0, d2);
    const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(d1, 1), d3), e3 = _mm_add_epi32(d1, _mm_srai_epi32(d3, 1));
    d0 = _mm_add_epi32(e0, e3);
    d1 = _mm_add_epi32(e1, e2);
    d2 = _mm_sub_epi32(e1, e2);
    d3 = _mm_sub_epi32(e0, e3);
}

// (h + 32) >> 6 of two vectors (the residual of up to 8 samples of a row)
// added to n prediction samples at dst with the clip to 0..255.
template <int N>
inline void add_row(std::uint8_t* dst, __m128i lo, __m128i hi) {
    const __m128i r32 = _mm_set1_epi32(32);
    const __m128i res =
        _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, r32), 6), _mm_srai_epi32(_mm_add_epi32(hi, r32), 6));
    __m128i pred;
    if constexpr (N == 4) {
        std::int32_t v;
        std::memcpy(&v, dst, 4);
        pred = _mm_cvtsi32_si128(v);
    } else {
        pred = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst));
    }
    const __m128i sum = _mm_adds_epi16(_mm_unpacklo_epi8(pred, _mm_setzero_si128()), res);
    const __m128i out = _mm_packus_epi16(sum, sum);
    if constexpr (N == 4) {
        const std::int32_t v = _mm_cvtsi128_si32(out);
        std::memcpy(dst, &v, 4);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), out);
    }
}

// [x.low | y.high] of two vectors of four 16-bit values each.
inline __m128i low_high(__m128i x, __m128i y) {
    return _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(y), _mm_castsi128_pd(x)));
}

// The 4-point butterfly on 16-bit lanes: p = [d0 | d1], q = [d2 | d3], each
// half four lanes; gives [f0 | f1] and [f2 | f3].
inline void idct4_16(__m128i p, __m128i q, __m128i& f01, __m128i& f23) {
    const __m128i e03 = _mm_add_epi16(p, low_high(q, _mm_srai_epi16(q, 1)));  // [d0 + d2 | d1 + (d3 >> 1)]
    const __m128i e12 = _mm_sub_epi16(low_high(p, _mm_srai_epi16(p, 1)), q);  // [d0 - d2 | (d1 >> 1) - d3]
    const __m128i e30 = _mm_shuffle_epi32(e03, 0x4E), e21 = _mm_shuffle_epi32(e12, 0x4E);
    f01 = _mm_unpacklo_epi64(_mm_add_epi16(e03, e30), _mm_add_epi16(e12, e21));
    f23 = _mm_unpacklo_epi64(_mm_sub_epi16(e12, e21), _mm_sub_epi16(e03, e30));
}

// Transposes a 4x4 block of 16-bit values held as [row 0 | row 1], [row 2 | row 3].
inline void transpose4_16(__m128i& a, __m128i& b) {
    const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
    a = _mm_unpacklo_epi16(t0, t1);
    b = _mm_unpackhi_epi16(t0, t1);
}

inline void add_rows_4x4_16(std::uint8_t* dst, std::ptrdiff_t stride, __m128i h, int row) {
    const __m128i res = _mm_srai_epi16(_mm_add_epi16(h, _mm_set1_epi16(32)), 6);
    std::int32_t a, b;
    std::memcpy(&a, dst + row * stride, 4);
    std::memcpy(&b, dst + (row + 1) * stride, 4);
    const __m128i pred = _mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
    const __m128i out = _mm_packus_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(pred, _mm_setzero_si128()), res), res);
    a = _mm_cvtsi128_si32(out);
    b = _mm_cvtsi128_si32(_mm_srli_si128(out, 4));
    std::memcpy(dst + row * stride, &a, 4);
    std::memcpy(dst + (row + 1) * stride, &b, 4);
}

void itx_4x4_add_sse2(const std::int32_t* c, std::uint8_t* dst, std::ptrdiff_t stride) {
    __m128i r0 = load4(c), r1 = load4(c + 4), r2 = load4(c + 8), r3 = load4(c + 12);
    {
        // Coefficients within +-2672 (nearly all of them) cannot overflow 16
        // bits in either pass (each pass grows them by at most 3.5 times, and
        // 12.25 * 2672 + 32 < 32768), so the block is transformed eight lanes
        // at a time with the same results.
        const __m128i a = _mm_packs_epi32(r0, r1), b = _mm_packs_epi32(r2, r3);
        const __m128i lim = _mm_set1_epi16(2672), neg = _mm_set1_epi16(-2672);
        const __m128i out_of_range = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(a, lim), _mm_cmplt_epi16(a, neg)),
                                                  _mm_or_si128(_mm_cmpgt_epi16(b, lim), _mm_cmplt_epi16(b, neg)));
        if (_mm_movemask_epi8(out_of_range) == 0) [[likely]] {
            __m128i x = a, y = b;
            transpose4_16(x, y);  // [column 0 | column 1], [column 2 | column 3]: lanes are rows
            __m128i f01, f23;
            idct4_16(x, y, f01, f23);  // rows transformed, still by column
            transpose4_16(f01, f23);   // [row 0 | row 1], [row 2 | row 3]: lanes are columns
            __m128i h01, h23;
            idct4_16(f01, f23, h01, h23);
            add_rows_4x4_16(dst, stride, h01, 0);
            add_rows_4x4_16(dst, stride, h23, 2);
            return;
        }
    }
    clamp16(r0, r1);
    clamp16(r2, r3);
    // Rows first: with the block transposed each lane is one row.
    transpose4(r0, r1, r2, r3);
    idct4(r0, r1, r2, r3);
    transpose4(r0, r1, r2, r3);
    idct4(r0, r1, r2, r3);
    add_row<4>(dst, r0, r0);
    add_row<4>(dst + stride, r1, r1);
    add_row<4>(dst + 2 * stride, r2, r2);
    add_row<4>(dst + 3 * stride, r3, r3);
}

// The 8-point butterfly of clause 8.5.13.2 over d[0..7], four lanes at once.
inline void idct8(__m128i* d) {
    const __m128i d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4], d5 = d[5], d6 = d[6], d7 = d[7];
    const __m128i a0 = _mm_add_epi32(d0, d4), a4 = _mm_sub_epi32(d0, d4);
    const __m128i a2 = _mm_sub_epi32(_mm_srai_epi32(d2, 1), d6), a6 = _mm_add_epi32(d2, _mm_srai_epi32(d6, 1));
    const __m128i b0 = _mm_add_epi32(a0, a6), b2 = _mm_add_epi32(a4, a2);
    const __m128i b4 = _mm_sub_epi32(a4, a2), b6 = _mm_sub_epi32(a0, a6);
    const __m128i a1 = _mm_sub_epi32(_mm_sub_epi32(_mm_sub_epi32(d5, d3), d7), _mm_srai_epi32(d7, 1));
    const __m128i a3 = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(d1, d7), d3), _mm_srai_epi32(d3, 1));
    const __m128i a5 = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(d7, d1), d5), _mm_srai_epi32(d5, 1));
    const __m128i a7 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(d3, d5), d1), _mm_srai_epi32(d1, 1));
    const __m128i b1 = _mm_add_epi32(a1, _mm_srai_epi32(a7, 2)), b7 = _mm_sub_epi32(a7, _mm_srai_epi32(a1, 2));
    const __m128i b3 = _mm_add_epi32(a3, _mm_srai_epi32(a5, 2)), b5 = _mm_sub_epi32(_mm_srai_epi32(a3, 2), a5);
    d[0] = _mm_add_epi32(b0, b7);
    d[1] = _mm_add_epi32(b2, b5);
    d[2] = _mm_add_epi32(b4, b3);
    d[3] = _mm_add_epi32(b6, b1);
    d[4] = _mm_sub_epi32(b6, b1);
    d[5] = _mm_sub_epi32(b4, b3);
    d[6] = _mm_sub_epi32(b2, b5);
    d[7] = _mm_sub_epi32(b0, b7);
}

// m[r][h]: row r, columns 4h .. 4h + 3. Transposing each 4x4 quarter and
// swapping the off-diagonal quarters transposes the 8x8 block.
inline void transpose8(__m128i (&m)[8][2]) {
    for (int q = 0; q < 2; ++q)
        for (int h = 0; h < 2; ++h) transpose4(m[4 * q][h], m[4 * q + 1][h], m[4 * q + 2][h], m[4 * q + 3][h]);
    for (int i = 0; i < 4; ++i) {
        const __m128i t = m[i][1];
        m[i][1] = m[4 + i][0];
        m[4 + i][0] = t;
    }
}

void itx_8x8_add_sse2(const std::int32_t* c, std::uint8_t* dst, std::ptrdiff_t stride) {
    __m128i m[8][2];
    for (int r = 0; r < 8; ++r) {
        m[r][0] = load4(c + 8 * r);
        m[r][1] = load4(c + 8 * r + 4);
        clamp16(m[r][0], m[r][1]);
    }
    // Rows first: transposed, lane k of vector m[j][h] is element j of row 4h + k.
    transpose8(m);
    for (int h = 0; h < 2; ++h) {
        __m128i v[8] = {m[0][h], m[1][h], m[2][h], m[3][h], m[4][h], m[5][h], m[6][h], m[7][h]};
        idct8(v);
        for (int j = 0; j < 8; ++j) m[j][h] = v[j];
    }
    transpose8(m);
    for (int h = 0; h < 2; ++h) {
        __m128i v[8] = {m[0][h], m[1][h], m[2][h], m[3][h], m[4][h], m[5][h], m[6][h], m[7][h]};
        idct8(v);
        for (int j = 0; j < 8; ++j) m[j][h] = v[j];
    }
    for (int r = 0; r < 8; ++r) add_row<8>(dst + r * stride, m[r][0], m[r][1]);
}

constexpr TransformDsp kSse2{itx_4x4_add_sse2, itx_8x8_add_sse2};

// ---- AVX2: an 8x8 block is eight vectors of one row each ---------------------

#define OSTREL_AVX2 __attribute__((target("avx2")))

OSTREL_AVX2 inline void transpose8_avx2(__m256i (&r)[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // u0: column 0 of rows 0..3 | column 4 of rows 0..3, and so on.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The 8-point butterfly of clause 8.5.13.2 over d[0..7], eight lanes at once.
OSTREL_AVX2 inline void idct8_avx2(__m256i (&d)[8]) {
    const __m256i d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4], d5 = d[5], d6 = d[6], d7 = d[7];
    const __m256i a0 = _mm256_add_epi32(d0, d4), a4 = _mm256_sub_epi32(d0, d4);
    const __m256i a2 = _mm256_sub_epi32(_mm256_srai_epi32(d2, 1), d6);
    const __m256i a6 = _mm256_add_epi32(d2, _mm256_srai_epi32(d6, 1));
    const __m256i b0 = _mm256_add_epi32(a0, a6), b2 = _mm256_add_epi32(a4, a2);
    const __m256i b4 = _mm256_sub_epi32(a4, a2), b6 = _mm256_sub_epi32(a0, a6);
    const __m256i a1 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(d5, d3), d7), _mm256_srai_epi32(d7, 1));
    const __m256i a3 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(d1, d7), d3), _mm256_srai_epi32(d3, 1));
    const __m256i a5 = _mm256_add_epi32(_mm256_add_epi32(_mm256_sub_epi32(d7, d1), d5), _mm256_srai_epi32(d5, 1));
    const __m256i a7 = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(d3, d5), d1), _mm256_srai_epi32(d1, 1));
    const __m256i b1 = _mm256_add_epi32(a1, _mm256_srai_epi32(a7, 2));
    const __m256i b7 = _mm256_sub_epi32(a7, _mm256_srai_epi32(a1, 2));
    const __m256i b3 = _mm256_add_epi32(a3, _mm256_srai_epi32(a5, 2));
    const __m256i b5 = _mm256_sub_epi32(_mm256_srai_epi32(a3, 2), a5);
    d[0] = _mm256_add_epi32(b0, b7);
    d[1] = _mm256_add_epi32(b2, b5);
    d[2] = _mm256_add_epi32(b4, b3);
    d[3] = _mm256_add_epi32(b6, b1);
    d[4] = _mm256_sub_epi32(b6, b1);
    d[5] = _mm256_sub_epi32(b4, b3);
    d[6] = _mm256_sub_epi32(b2, b5);
    d[7] = _mm256_sub_epi32(b0, b7);
}

OSTREL_AVX2 void itx_8x8_add_avx2(const std::int32_t* c, std::uint8_t* dst, std::ptrdiff_t stride) {
    const __m256i lo = _mm256_set1_epi32(-32768), hi = _mm256_set1_epi32(32767);
    __m256i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_max_epi32(_mm256_min_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 8 * i)), hi),
                                lo);
    // Transposed, lane k of r[j] is element j of row k: the butterfly
    // transforms the rows; transposed back it transforms the columns.
    transpose8_avx2(r);
    idct8_avx2(r);
    transpose8_avx2(r);
    idct8_avx2(r);
    const __m256i r32 = _mm256_set1_epi32(32);
    for (int i = 0; i < 8; i += 2) {
        const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(r[i], r32), 6);
        const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(r[i + 1], r32), 6);
        // Saturated to 16 bits (beyond them the clip to 0..255 decides
        // alike); rows i and i + 1 each in one half.
        const __m256i res = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        std::uint8_t* d0 = dst + i * stride;
        std::uint8_t* d1 = d0 + stride;
        const __m128i pred = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d0)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d1)));
        const __m256i sum = _mm256_adds_epi16(_mm256_cvtepu8_epi16(pred), res);
        const __m256i out = _mm256_packus_epi16(sum, sum);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), _mm256_castsi256_si128(out));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm256_extracti128_si256(out, 1));
    }
}

constexpr TransformDsp kAvx2{itx_4x4_add_sse2, itx_8x8_add_avx2};

}  // namespace

const TransformDsp* transform_dsp_sse2() { return &kSse2; }
const TransformDsp* transform_dsp_avx2() { return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr; }

}  // namespace ostrel::video::h264

#else

namespace ostrel::video::h264 {
const TransformDsp* transform_dsp_sse2() { return nullptr; }
const TransformDsp* transform_dsp_avx2() { return nullptr; }
}  // namespace ostrel::video::h264

#endif
