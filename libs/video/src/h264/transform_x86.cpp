// SSE2 variants of the inverse transform kernels: the same arithmetic as the
// plain kernels of transform.cpp in 32-bit lanes, four rows or columns at a
// time, so every input (16-bit clamped coefficients) gives the same samples.
#include "transform.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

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

void itx_4x4_add_sse2(const std::int32_t* c, std::uint8_t* dst, std::ptrdiff_t stride) {
    __m128i r0 = load4(c), r1 = load4(c + 4), r2 = load4(c + 8), r3 = load4(c + 12);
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

}  // namespace

const TransformDsp* transform_dsp_sse2() { return &kSse2; }

}  // namespace ostrel::video::h264

#else

namespace ostrel::video::h264 {
const TransformDsp* transform_dsp_sse2() { return nullptr; }
}  // namespace ostrel::video::h264

#endif
