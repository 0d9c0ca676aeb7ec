// The deblocking filter (clause 8.7): the edge kernels (plain and SSE2, one
// set chosen once), the thresholds, and per macroblock the edge selection,
// the boundary strengths and the filtering order.
#include "deblock.hpp"

#include "ostrel/video/h264/picture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "h264/fault.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_DEBLOCK_AVX2 1
#endif

namespace ostrel::video::h264 {

namespace {

int clip3(int lo, int hi, int v) { return std::clamp(v, lo, hi); }
std::uint8_t clip1(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

void luma_normal_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                   const std::int8_t* tc0s) {
    for (int line = 0; line < 16; ++line) {
        const int tc0 = tc0s[line >> 2];
        std::uint8_t* s = q0p + line * along;
        if (tc0 < 0) continue;
        const int p0 = s[-across], p1 = s[-2 * across], p2 = s[-3 * across];
        const int q0 = s[0], q1 = s[across], q2 = s[2 * across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
        const int tc = tc0 + ap + aq;
        const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
        s[-across] = clip1(p0 + delta);
        s[0] = clip1(q0 - delta);
        if (ap) s[-2 * across] = std::uint8_t(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
        if (aq) s[across] = std::uint8_t(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
    }
}

void luma_strong_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                   const std::int8_t* tc0s) {
    for (int line = 0; line < 16; ++line) {
        if (tc0s[line >> 2] < 0) continue;
        std::uint8_t* s = q0p + line * along;
        const int p0 = s[-across], p1 = s[-2 * across], p2 = s[-3 * across], p3 = s[-4 * across];
        const int q0 = s[0], q1 = s[across], q2 = s[2 * across], q3 = s[3 * across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        const bool near = std::abs(p0 - q0) < (alpha >> 2) + 2;
        if (std::abs(p2 - p0) < beta && near) {
            s[-across] = std::uint8_t((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            s[-2 * across] = std::uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
            s[-3 * across] = std::uint8_t((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            s[-across] = std::uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (std::abs(q2 - q0) < beta && near) {
            s[0] = std::uint8_t((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            s[across] = std::uint8_t((p0 + q0 + q1 + q2 + 2) >> 2);
            s[2 * across] = std::uint8_t((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            s[0] = std::uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

void chroma_normal_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                     const std::int8_t* tc0s) {
    for (int line = 0; line < 8; ++line) {
        const int tc0 = tc0s[line >> 1];
        std::uint8_t* s = q0p + line * along;
        if (tc0 < 0) continue;
        const int p0 = s[-across], p1 = s[-2 * across];
        const int q0 = s[0], q1 = s[across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        const int tc = tc0 + 1;
        const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
        s[-across] = clip1(p0 + delta);
        s[0] = clip1(q0 - delta);
    }
}

void chroma_strong_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                     const std::int8_t* tc0s) {
    for (int line = 0; line < 8; ++line) {
        if (tc0s[line >> 1] < 0) continue;
        std::uint8_t* s = q0p + line * along;
        const int p0 = s[-across], p1 = s[-2 * across];
        const int q0 = s[0], q1 = s[across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        s[-across] = std::uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
        s[0] = std::uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

constexpr DeblockDsp kReference{luma_normal_c, luma_strong_c, chroma_normal_c, chroma_strong_c};

#if defined(__SSE2__)
// Whole-edge kernels: every line of an edge is one 16-bit lane (a luma edge
// is two vectors of eight lines, a chroma edge one). Per-line decisions are
// lane masks. Vertical edges are transposed in and out; other layouts than
// "across 1" or "along 1" fall back to the plain kernels.

inline __m128i absdiff16(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }
inline __m128i select16(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i load4(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline __m128i load8(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8(std::uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Eight lines of an edge, p3..q3 as 16-bit lanes.
struct Lines {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// filterSamplesFlag per lane, with the lanes of bS 0 segments (tc0 -1) off.
inline __m128i sample_mask(const Lines& l, __m128i alpha, __m128i beta, __m128i tc0) {
    __m128i m = _mm_cmplt_epi16(absdiff16(l.p0, l.q0), alpha);
    m = _mm_and_si128(m, _mm_cmplt_epi16(absdiff16(l.p1, l.p0), beta));
    m = _mm_and_si128(m, _mm_cmplt_epi16(absdiff16(l.q1, l.q0), beta));
    return _mm_and_si128(m, _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
}

// Byte-lane helpers for the per-line decisions, 16 lines at once.
inline __m128i absdiff8(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
// x < limit, given limit - 1 (limit >= 1) in every lane.
inline __m128i below8(__m128i x, __m128i limit_minus_1) {
    return _mm_cmpeq_epi8(_mm_subs_epu8(x, limit_minus_1), _mm_setzero_si128());
}
inline __m128i widen_lo(__m128i x) { return _mm_unpacklo_epi8(x, _mm_setzero_si128()); }
inline __m128i widen_hi(__m128i x) { return _mm_unpackhi_epi8(x, _mm_setzero_si128()); }
inline __m128i mask_lo(__m128i m) { return _mm_unpacklo_epi8(m, m); }
inline __m128i mask_hi(__m128i m) { return _mm_unpackhi_epi8(m, m); }

// Clause 8.7.2.3 for luma on eight lines: mask is filterSamplesFlag, ap and aq
// are already and-ed with it.
inline void luma_normal_lines(Lines& l, __m128i mask, __m128i ap, __m128i aq, __m128i tc0) {
    const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1));
    d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), tc)), tc);
    const __m128i avg = _mm_avg_epu16(l.p0, l.q0);
    const __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), tc0);
    __m128i dp = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, avg), _mm_slli_epi16(l.p1, 1)), 1);
    __m128i dq = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, avg), _mm_slli_epi16(l.q1, 1)), 1);
    dp = _mm_min_epi16(_mm_max_epi16(dp, ntc0), tc0);
    dq = _mm_min_epi16(_mm_max_epi16(dq, ntc0), tc0);
    // p0 and q0 may leave 0..255 here; the final pack saturates (Clip1).
    l.p0 = select16(mask, _mm_add_epi16(l.p0, d), l.p0);
    l.q0 = select16(mask, _mm_sub_epi16(l.q0, d), l.q0);
    l.p1 = select16(ap, _mm_add_epi16(l.p1, dp), l.p1);
    l.q1 = select16(aq, _mm_add_epi16(l.q1, dq), l.q1);
}

// Clause 8.7.2.4 for luma on eight lines: strong_p and strong_q select the
// three-sample forms (and-ed with mask), mask the lines filtered at all.
inline void luma_strong_lines(Lines& l, __m128i mask, __m128i strong_p, __m128i strong_q) {
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i p0q0 = _mm_add_epi16(l.p0, l.q0);
    const __m128i sp0 = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(l.p2, _mm_slli_epi16(_mm_add_epi16(l.p1, p0q0), 1)), _mm_add_epi16(l.q1, four)), 3);
    const __m128i sp1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l.p2, l.p1), _mm_add_epi16(p0q0, two)), 2);
    const __m128i sp2 = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p3, 1), _mm_add_epi16(_mm_slli_epi16(l.p2, 1), l.p2)),
                      _mm_add_epi16(_mm_add_epi16(l.p1, p0q0), four)),
        3);
    const __m128i sq0 = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(l.q2, _mm_slli_epi16(_mm_add_epi16(l.q1, p0q0), 1)), _mm_add_epi16(l.p1, four)), 3);
    const __m128i sq1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l.q2, l.q1), _mm_add_epi16(p0q0, two)), 2);
    const __m128i sq2 = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q3, 1), _mm_add_epi16(_mm_slli_epi16(l.q2, 1), l.q2)),
                      _mm_add_epi16(_mm_add_epi16(l.q1, p0q0), four)),
        3);
    // Weak forms: (2p1 + p0 + q1 + 2) >> 2.
    const __m128i wp0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), l.p0), _mm_add_epi16(l.q1, two)), 2);
    const __m128i wq0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), l.q0), _mm_add_epi16(l.p1, two)), 2);
    const __m128i p0n = select16(strong_p, sp0, wp0), q0n = select16(strong_q, sq0, wq0);
    l.p2 = select16(strong_p, sp2, l.p2);
    l.p1 = select16(strong_p, sp1, l.p1);
    l.p0 = select16(mask, p0n, l.p0);
    l.q0 = select16(mask, q0n, l.q0);
    l.q1 = select16(strong_q, sq1, l.q1);
    l.q2 = select16(strong_q, sq2, l.q2);
}

// tC0 of the 16 luma lines (4 per segment) as 16 signed bytes.
inline __m128i luma_tc0_bytes(const std::int8_t* tc0s) {
    __m128i t = load4(reinterpret_cast<const std::uint8_t*>(tc0s));
    t = _mm_unpacklo_epi8(t, t);
    return _mm_unpacklo_epi8(t, t);
}
// tC0 of the 8 chroma lines (2 per segment).
inline __m128i chroma_tc0(const std::int8_t* tc0s) {
    __m128i t = load4(reinterpret_cast<const std::uint8_t*>(tc0s));
    t = _mm_unpacklo_epi8(t, t);
    return _mm_srai_epi16(_mm_unpacklo_epi8(t, t), 8);
}

// The eight columns x - 4 .. x + 3 of 16 rows as eight vectors of 16 bytes
// (one per column, lane = row), and back.
inline void transpose_in_16x8(const std::uint8_t* b, std::ptrdiff_t s, __m128i c[8]) {
    // Row pairs interleaved.
    const __m128i a0 = _mm_unpacklo_epi8(load8(b), load8(b + s));
    const __m128i a1 = _mm_unpacklo_epi8(load8(b + 2 * s), load8(b + 3 * s));
    const __m128i a2 = _mm_unpacklo_epi8(load8(b + 4 * s), load8(b + 5 * s));
    const __m128i a3 = _mm_unpacklo_epi8(load8(b + 6 * s), load8(b + 7 * s));
    const __m128i a4 = _mm_unpacklo_epi8(load8(b + 8 * s), load8(b + 9 * s));
    const __m128i a5 = _mm_unpacklo_epi8(load8(b + 10 * s), load8(b + 11 * s));
    const __m128i a6 = _mm_unpacklo_epi8(load8(b + 12 * s), load8(b + 13 * s));
    const __m128i a7 = _mm_unpacklo_epi8(load8(b + 14 * s), load8(b + 15 * s));
    // Four rows each: columns 0..3 (lo) and 4..7 (hi).
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i b4 = _mm_unpacklo_epi16(a4, a5), b5 = _mm_unpackhi_epi16(a4, a5);
    const __m128i b6 = _mm_unpacklo_epi16(a6, a7), b7 = _mm_unpackhi_epi16(a6, a7);
    // Eight rows each: two columns.
    const __m128i d0 = _mm_unpacklo_epi32(b0, b2), d1 = _mm_unpackhi_epi32(b0, b2);
    const __m128i d2 = _mm_unpacklo_epi32(b1, b3), d3 = _mm_unpackhi_epi32(b1, b3);
    const __m128i d4 = _mm_unpacklo_epi32(b4, b6), d5 = _mm_unpackhi_epi32(b4, b6);
    const __m128i d6 = _mm_unpacklo_epi32(b5, b7), d7 = _mm_unpackhi_epi32(b5, b7);
    c[0] = _mm_unpacklo_epi64(d0, d4);
    c[1] = _mm_unpackhi_epi64(d0, d4);
    c[2] = _mm_unpacklo_epi64(d1, d5);
    c[3] = _mm_unpackhi_epi64(d1, d5);
    c[4] = _mm_unpacklo_epi64(d2, d6);
    c[5] = _mm_unpackhi_epi64(d2, d6);
    c[6] = _mm_unpacklo_epi64(d3, d7);
    c[7] = _mm_unpackhi_epi64(d3, d7);
}
// Eight rows of columns 0..7 from the column vectors' lanes 0..7 (High:
// lanes 8..15).
template <bool High>
inline void transpose_out_8x8(std::uint8_t* b, std::ptrdiff_t s, const __m128i c[8]) {
    auto pair = [](__m128i x, __m128i y) { return High ? _mm_unpackhi_epi8(x, y) : _mm_unpacklo_epi8(x, y); };
    const __m128i d0 = pair(c[0], c[1]), d1 = pair(c[2], c[3]), d2 = pair(c[4], c[5]), d3 = pair(c[6], c[7]);
    const __m128i e0 = _mm_unpacklo_epi16(d0, d1);  // rows 0..3, columns 0..3
    const __m128i e1 = _mm_unpackhi_epi16(d0, d1);  // rows 4..7, columns 0..3
    const __m128i e2 = _mm_unpacklo_epi16(d2, d3);  // rows 0..3, columns 4..7
    const __m128i e3 = _mm_unpackhi_epi16(d2, d3);
    const __m128i r01 = _mm_unpacklo_epi32(e0, e2), r23 = _mm_unpackhi_epi32(e0, e2);
    const __m128i r45 = _mm_unpacklo_epi32(e1, e3), r67 = _mm_unpackhi_epi32(e1, e3);
    store8(b, r01);
    store8(b + s, _mm_unpackhi_epi64(r01, r01));
    store8(b + 2 * s, r23);
    store8(b + 3 * s, _mm_unpackhi_epi64(r23, r23));
    store8(b + 4 * s, r45);
    store8(b + 5 * s, _mm_unpackhi_epi64(r45, r45));
    store8(b + 6 * s, r67);
    store8(b + 7 * s, _mm_unpackhi_epi64(r67, r67));
}

template <bool Strong>
void luma_sse2(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha_i, int beta_i,
               const std::int8_t* tc0s) {
    if (across != 1 && along != 1) {
        (Strong ? luma_strong_c : luma_normal_c)(q0p, across, along, alpha_i, beta_i, tc0s);
        return;
    }
    if (alpha_i <= 0 || beta_i <= 0) return;  // no line can pass
    const bool vertical = across == 1;
    __m128i v[8];  // p3..q3 as bytes, lane = line
    if (vertical) {
        transpose_in_16x8(q0p - 4, along, v);
    } else {
        for (int i = 0; i < 8; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q0p + (i - 4) * across));
    }
    const __m128i& p3 = v[0];
    const __m128i& p2 = v[1];
    const __m128i& p1 = v[2];
    const __m128i& p0 = v[3];
    const __m128i& q0 = v[4];
    const __m128i& q1 = v[5];
    const __m128i& q2 = v[6];
    const __m128i& q3 = v[7];
    // The decisions on bytes, all 16 lines at once.
    const __m128i alpha1 = _mm_set1_epi8(char(std::min(alpha_i, 256) - 1));
    const __m128i beta1 = _mm_set1_epi8(char(std::min(beta_i, 256) - 1));
    const __m128i tc0b = luma_tc0_bytes(tc0s);
    __m128i mask = _mm_and_si128(below8(absdiff8(p0, q0), alpha1), _mm_cmpgt_epi8(tc0b, _mm_set1_epi8(-1)));
    mask = _mm_and_si128(mask, _mm_and_si128(below8(absdiff8(p1, p0), beta1), below8(absdiff8(q1, q0), beta1)));
    if (_mm_movemask_epi8(mask) == 0) return;
    __m128i side_p = _mm_and_si128(mask, below8(absdiff8(p2, p0), beta1));
    __m128i side_q = _mm_and_si128(mask, below8(absdiff8(q2, q0), beta1));
    Lines lo{_mm_setzero_si128(), widen_lo(p2), widen_lo(p1), widen_lo(p0), widen_lo(q0), widen_lo(q1), widen_lo(q2),
             _mm_setzero_si128()};
    Lines hi{_mm_setzero_si128(), widen_hi(p2), widen_hi(p1), widen_hi(p0), widen_hi(q0), widen_hi(q1), widen_hi(q2),
             _mm_setzero_si128()};
    if constexpr (Strong) {
        const __m128i near = below8(absdiff8(p0, q0), _mm_set1_epi8(char((alpha_i >> 2) + 1)));
        side_p = _mm_and_si128(side_p, near);
        side_q = _mm_and_si128(side_q, near);
        lo.p3 = widen_lo(p3);
        lo.q3 = widen_lo(q3);
        hi.p3 = widen_hi(p3);
        hi.q3 = widen_hi(q3);
        luma_strong_lines(lo, mask_lo(mask), mask_lo(side_p), mask_lo(side_q));
        luma_strong_lines(hi, mask_hi(mask), mask_hi(side_p), mask_hi(side_q));
    } else {
        (void)p3;
        (void)q3;
        luma_normal_lines(lo, mask_lo(mask), mask_lo(side_p), mask_lo(side_q), _mm_srai_epi16(mask_lo(tc0b), 8));
        luma_normal_lines(hi, mask_hi(mask), mask_hi(side_p), mask_hi(side_q), _mm_srai_epi16(mask_hi(tc0b), 8));
    }
    v[1] = _mm_packus_epi16(lo.p2, hi.p2);
    v[2] = _mm_packus_epi16(lo.p1, hi.p1);
    v[3] = _mm_packus_epi16(lo.p0, hi.p0);
    v[4] = _mm_packus_epi16(lo.q0, hi.q0);
    v[5] = _mm_packus_epi16(lo.q1, hi.q1);
    v[6] = _mm_packus_epi16(lo.q2, hi.q2);
    if (vertical) {
        transpose_out_8x8<false>(q0p - 4, along, v);
        transpose_out_8x8<true>(q0p - 4 + 8 * along, along, v);
    } else {
        for (int i = 1; i < 7; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(q0p + (i - 4) * across), v[i]);
    }
}

template <bool Strong>
void chroma_sse2(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha_i, int beta_i,
                 const std::int8_t* tc0s) {
    if (across != 1 && along != 1) {
        (Strong ? chroma_strong_c : chroma_normal_c)(q0p, across, along, alpha_i, beta_i, tc0s);
        return;
    }
    const bool vertical = across == 1;
    const __m128i zero = _mm_setzero_si128();
    Lines l{};
    if (vertical) {
        // Columns x - 2 .. x + 1 of 8 rows.
        const std::uint8_t* b = q0p - 2;
        const __m128i a0 = _mm_unpacklo_epi8(load4(b), load4(b + along));
        const __m128i a1 = _mm_unpacklo_epi8(load4(b + 2 * along), load4(b + 3 * along));
        const __m128i a2 = _mm_unpacklo_epi8(load4(b + 4 * along), load4(b + 5 * along));
        const __m128i a3 = _mm_unpacklo_epi8(load4(b + 6 * along), load4(b + 7 * along));
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1);  // rows 0..3, columns 0..3
        const __m128i b1 = _mm_unpacklo_epi16(a2, a3);  // rows 4..7
        const __m128i p = _mm_unpacklo_epi32(b0, b1);   // p1 | p0
        const __m128i q = _mm_unpackhi_epi32(b0, b1);   // q0 | q1
        l.p1 = _mm_unpacklo_epi8(p, zero);
        l.p0 = _mm_unpackhi_epi8(p, zero);
        l.q0 = _mm_unpacklo_epi8(q, zero);
        l.q1 = _mm_unpackhi_epi8(q, zero);
    } else {
        l.p1 = _mm_unpacklo_epi8(load8(q0p - 2 * across), zero);
        l.p0 = _mm_unpacklo_epi8(load8(q0p - across), zero);
        l.q0 = _mm_unpacklo_epi8(load8(q0p), zero);
        l.q1 = _mm_unpacklo_epi8(load8(q0p + across), zero);
    }
    const __m128i alpha = _mm_set1_epi16(std::int16_t(alpha_i)), beta = _mm_set1_epi16(std::int16_t(beta_i));
    const __m128i tc0 = chroma_tc0(tc0s);
    const __m128i mask = sample_mask(l, alpha, beta, tc0);
    if (_mm_movemask_epi8(mask) == 0) return;
    __m128i p0n, q0n;
    if constexpr (Strong) {
        const __m128i two = _mm_set1_epi16(2);
        p0n = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), l.p0), _mm_add_epi16(l.q1, two)), 2);
        q0n = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), l.q0), _mm_add_epi16(l.p1, two)), 2);
    } else {
        const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
        __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1));
        d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
        d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(zero, tc)), tc);
        p0n = _mm_add_epi16(l.p0, d);
        q0n = _mm_sub_epi16(l.q0, d);
    }
    const __m128i p0 = _mm_packus_epi16(select16(mask, p0n, l.p0), zero);
    const __m128i q0 = _mm_packus_epi16(select16(mask, q0n, l.q0), zero);
    if (vertical) {
        alignas(16) std::uint8_t pairs[16];  // row r: bytes 2r (p0), 2r + 1 (q0)
        _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi8(p0, q0));
        std::uint8_t* b = q0p - 1;
        for (int r = 0; r < 8; ++r) std::memcpy(b + r * along, pairs + 2 * r, 2);
    } else {
        store8(q0p - across, p0);
        store8(q0p, q0);
    }
}

constexpr DeblockDsp kSse2{luma_sse2<false>, luma_sse2<true>, chroma_sse2<false>, chroma_sse2<true>};

#if defined(OSTREL_DEBLOCK_AVX2)
// The normal luma filter with all 16 lines in one register of 16-bit lanes
// (the SSE2 kernel needs two); decisions, transposes and the strong filter
// stay as in SSE2.
__attribute__((target("avx2"))) inline __m128i pack16(__m256i v) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}

__attribute__((target("avx2"))) void luma_normal_avx2(std::uint8_t* q0p, std::ptrdiff_t across,
                                                      std::ptrdiff_t along, int alpha_i, int beta_i,
                                                      const std::int8_t* tc0s) {
    if (across != 1 && along != 1) {
        luma_normal_c(q0p, across, along, alpha_i, beta_i, tc0s);
        return;
    }
    if (alpha_i <= 0 || beta_i <= 0) return;
    const bool vertical = across == 1;
    __m128i v[8];
    if (vertical) {
        transpose_in_16x8(q0p - 4, along, v);
    } else {
        for (int i = 1; i < 7; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q0p + (i - 4) * across));
    }
    const __m128i p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6];
    const __m128i alpha1 = _mm_set1_epi8(char(std::min(alpha_i, 256) - 1));
    const __m128i beta1 = _mm_set1_epi8(char(std::min(beta_i, 256) - 1));
    const __m128i tc0b = luma_tc0_bytes(tc0s);
    __m128i mask = _mm_and_si128(below8(absdiff8(p0, q0), alpha1), _mm_cmpgt_epi8(tc0b, _mm_set1_epi8(-1)));
    mask = _mm_and_si128(mask, _mm_and_si128(below8(absdiff8(p1, p0), beta1), below8(absdiff8(q1, q0), beta1)));
    if (_mm_movemask_epi8(mask) == 0) return;
    const __m256i m = _mm256_cvtepi8_epi16(mask);
    const __m256i ap = _mm256_cvtepi8_epi16(_mm_and_si128(mask, below8(absdiff8(p2, p0), beta1)));
    const __m256i aq = _mm256_cvtepi8_epi16(_mm_and_si128(mask, below8(absdiff8(q2, q0), beta1)));
    const __m256i tc0 = _mm256_cvtepi8_epi16(tc0b);
    const __m256i P2 = _mm256_cvtepu8_epi16(p2), P1 = _mm256_cvtepu8_epi16(p1), P0 = _mm256_cvtepu8_epi16(p0);
    const __m256i Q0 = _mm256_cvtepu8_epi16(q0), Q1 = _mm256_cvtepu8_epi16(q1), Q2 = _mm256_cvtepu8_epi16(q2);
    const __m256i zero = _mm256_setzero_si256();
    // As luma_normal_lines.
    const __m256i tc = _mm256_sub_epi16(_mm256_sub_epi16(tc0, ap), aq);
    __m256i d = _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(Q0, P0), 2), _mm256_sub_epi16(P1, Q1));
    d = _mm256_srai_epi16(_mm256_add_epi16(d, _mm256_set1_epi16(4)), 3);
    d = _mm256_min_epi16(_mm256_max_epi16(d, _mm256_sub_epi16(zero, tc)), tc);
    const __m256i avg = _mm256_avg_epu16(P0, Q0);
    const __m256i ntc0 = _mm256_sub_epi16(zero, tc0);
    __m256i dp = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(P2, avg), _mm256_slli_epi16(P1, 1)), 1);
    __m256i dq = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(Q2, avg), _mm256_slli_epi16(Q1, 1)), 1);
    dp = _mm256_min_epi16(_mm256_max_epi16(dp, ntc0), tc0);
    dq = _mm256_min_epi16(_mm256_max_epi16(dq, ntc0), tc0);
    v[3] = pack16(_mm256_blendv_epi8(P0, _mm256_add_epi16(P0, d), m));
    v[4] = pack16(_mm256_blendv_epi8(Q0, _mm256_sub_epi16(Q0, d), m));
    v[2] = pack16(_mm256_blendv_epi8(P1, _mm256_add_epi16(P1, dp), ap));
    v[5] = pack16(_mm256_blendv_epi8(Q1, _mm256_add_epi16(Q1, dq), aq));
    if (vertical) {
        transpose_out_8x8<false>(q0p - 4, along, v);
        transpose_out_8x8<true>(q0p - 4 + 8 * along, along, v);
    } else {
        for (int i = 2; i < 6; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(q0p + (i - 4) * across), v[i]);
    }
}

constexpr DeblockDsp kAvx2{luma_normal_avx2, luma_sse2<true>, chroma_sse2<false>, chroma_sse2<true>};
#endif
#endif

const DeblockDsp& select_dsp() {
#if defined(OSTREL_DEBLOCK_AVX2) && defined(__SSE2__)
    if (__builtin_cpu_supports("avx2")) return kAvx2;
#endif
#if defined(__SSE2__)
    return kSse2;
#else
    return kReference;
#endif
}

// The 8-sample windows across the edge, for `lines` lines, inside the plane.
bool window_inside(std::size_t size, std::size_t stride, int x, int y, bool vertical, int lines) {
    if (x < 0 || y < 0) return false;
    const std::size_t ux = std::size_t(x), uy = std::size_t(y), n = std::size_t(lines);
    if (vertical) return ux >= 4 && ux + 4 <= stride && (uy + n - 1) * stride + ux + 4 <= size;
    return uy >= 4 && ux + n <= stride && (uy + 3) * stride + ux + n <= size;
}

bool filter_edge(const DeblockDsp& dsp, std::span<std::uint8_t> plane, std::size_t stride, int x, int y,
                 bool vertical, const EdgeThresholds& t, bool chroma) {
    if (!t.filter) return true;
    if (!window_inside(plane.size(), stride, x, y, vertical, chroma ? 8 : 16)) return false;
    std::uint8_t* q0 = plane.data() + std::size_t(y) * stride + std::size_t(x);
    const std::ptrdiff_t across = vertical ? 1 : std::ptrdiff_t(stride);
    const std::ptrdiff_t along = vertical ? std::ptrdiff_t(stride) : 1;
    const auto kernel = t.strong ? (chroma ? dsp.chroma_strong : dsp.luma_strong)
                                 : (chroma ? dsp.chroma_normal : dsp.luma_normal);
    kernel(q0, across, along, t.alpha, t.beta, t.tc0.data());
    return true;
}

}  // namespace

EdgeThresholds edge_thresholds(int qp_p, int qp_q, int filter_offset_a, int filter_offset_b,
                               const std::array<std::uint8_t, 4>& bs) {
    EdgeThresholds t;
    if (bs[0] == 0 && bs[1] == 0 && bs[2] == 0 && bs[3] == 0) return t;
    const int qp_av = (qp_p + qp_q + 1) >> 1;
    const int index_a = qp_av + filter_offset_a, index_b = qp_av + filter_offset_b;
    // alpha' or beta' is 0 below 16, so no sample could change.
    if (index_a < 16 || index_b < 16) return t;
    const auto a = std::size_t(std::min(index_a, 51)), b = std::size_t(std::min(index_b, 51));
    t.filter = true;
    t.alpha = alpha_table_8_16[a];
    t.beta = beta_table_8_16[b];
    t.strong = bs[0] >= 4;
    for (std::size_t k = 0; k < 4; ++k)
        if (bs[k] != 0) t.tc0[k] = std::int8_t(tc0_table_8_17[a][std::min<std::size_t>(bs[k], 3) - 1]);
    return t;
}

bool filter_luma_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical,
                      const EdgeThresholds& t) {
    return filter_edge(deblock_dsp(), plane, stride, x, y, vertical, t, false);
}

bool filter_chroma_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical,
                        const EdgeThresholds& t) {
    return filter_edge(deblock_dsp(), plane, stride, x, y, vertical, t, true);
}

const DeblockDsp& deblock_dsp() {
    static const DeblockDsp& dsp = select_dsp();
    return dsp;
}
const DeblockDsp& deblock_dsp_reference() { return kReference; }
const DeblockDsp* deblock_dsp_avx2() {
#if defined(OSTREL_DEBLOCK_AVX2) && defined(__SSE2__)
    return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
#else
    return nullptr;
#endif
}
const DeblockDsp* deblock_dsp_sse2() {
#if defined(__SSE2__)
    return &kSse2;
#else
    return nullptr;
#endif
}

// ---- Edge selection, boundary strengths and filtering order (clause 8.7) ----

namespace {

// The 8x8 quadrant that holds 4x4 block n (both raster order).
constexpr std::uint8_t kQuadrantOf[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// The BlockMotion of 4x4 block n of a macroblock whose partitions have the
// reference identities ids.
[[gnu::always_inline]] inline BlockMotion block_motion(const MacroblockInfo& mb, const std::array<std::uint64_t, 4>& ids,
                                                       int n) {
    BlockMotion m;
    m.refs = ids[kQuadrantOf[n]];
    static_assert(sizeof(MotionVector) == sizeof(m.mv_l0));
    std::memcpy(m.mv_l0.data(), &mb.mv_l0[std::size_t(n)], sizeof(m.mv_l0));
    std::memcpy(m.mv_l1.data(), &mb.mv_l1[std::size_t(n)], sizeof(m.mv_l1));
    return m;
}

// bS from the motion of block p of mb_p and block q of mb_q (0 or 1).
[[gnu::always_inline]] inline std::uint8_t motion_bs(const MacroblockInfo& mb_p, const std::array<std::uint64_t, 4>& ids_p,
                                                     int p, const MacroblockInfo& mb_q,
                                                     const std::array<std::uint64_t, 4>& ids_q, int q) {
    return motion_differs(block_motion(mb_p, ids_p, p), block_motion(mb_q, ids_q, q)) ? 1 : 0;
}

// Every partition of the macroblock has the same references and vectors, so
// no internal edge can get bS 1.
bool uniform_motion(const MacroblockInfo& mb) {
    auto same4 = [](const std::array<std::int8_t, 4>& r) { return r[0] == r[1] && r[0] == r[2] && r[0] == r[3]; };
    static_assert(sizeof(MotionVector) == 4);
    if (!same4(mb.ref_idx_l0) || !same4(mb.ref_idx_l1)) return false;
#if defined(__SSE2__)
    // Each list's 16 vectors as four loads against the first one.
    auto same16 = [](const MotionVector* v) {
        std::int32_t w;
        std::memcpy(&w, v, 4);
        const __m128i first = _mm_set1_epi32(w);
        const auto* p = reinterpret_cast<const __m128i*>(v);
        const __m128i eq = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(p), first), _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), first)),
            _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(p + 2), first), _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), first)));
        return _mm_movemask_epi8(eq) == 0xFFFF;
    };
    return same16(mb.mv_l0.data()) && same16(mb.mv_l1.data());
#else
    return std::equal(mb.mv_l0.begin() + 1, mb.mv_l0.end(), mb.mv_l0.begin()) &&
           std::equal(mb.mv_l1.begin() + 1, mb.mv_l1.end(), mb.mv_l1.begin());
#endif
}

// The 4x4 bit matrix of a block mask (bit 4 * row + column) transposed:
// swaps inside each 2x2 quadrant, then of the off-diagonal quadrants.
constexpr unsigned transpose_4x4_bits(unsigned m) {
    unsigned x = ((m >> 3) ^ m) & 0x0A0Au;
    m ^= x ^ (x << 3);
    x = ((m >> 6) ^ m) & 0x00CCu;
    return m ^ x ^ (x << 6);
}
static_assert(transpose_4x4_bits(0x0002u) == 0x0010u && transpose_4x4_bits(0x8000u) == 0x8000u &&
              transpose_4x4_bits(0x000Fu) == 0x1111u && transpose_4x4_bits(0x0100u) == 0x0004u);

// Four bits as four bytes of 0 or 1, in memory order (bit k to byte k).
constexpr auto kNibbleBytes = [] {
    std::array<std::uint32_t, 16> t{};
    for (unsigned n = 0; n < 16; ++n)
        t[n] = std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{
            std::uint8_t(n & 1), std::uint8_t((n >> 1) & 1), std::uint8_t((n >> 2) & 1), std::uint8_t((n >> 3) & 1)});
    return t;
}();

// Pairs of blocks across the internal edges whose motion is identical
// (same vectors in both lists, same partition identities), which settles
// their motion bS as 0: bit 4e + k for edge e (1..3), segment k, vertical
// edges first.
struct SamePairs {
    unsigned vertical = 0;
    unsigned horizontal = 0;
};

SamePairs identical_motion_pairs(const MacroblockInfo& mb, const std::array<std::uint64_t, 4>& ids) {
    SamePairs out;
#if defined(__SSE2__)
    const auto* l0 = reinterpret_cast<const __m128i*>(mb.mv_l0.data());
    const auto* l1 = reinterpret_cast<const __m128i*>(mb.mv_l1.data());
    __m128i row[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_loadu_si128(l0 + k), b = _mm_loadu_si128(l1 + k);
        row[k] = a;
        // Lane j against lane j - 1: the pair across vertical edge j.
        const __m128i eq =
            _mm_and_si128(_mm_cmpeq_epi32(a, _mm_slli_si128(a, 4)), _mm_cmpeq_epi32(b, _mm_slli_si128(b, 4)));
        const unsigned m = unsigned(_mm_movemask_ps(_mm_castsi128_ps(eq)));
        for (int j = 1; j < 4; ++j) out.vertical |= ((m >> j) & 1u) << (4 * j + k);
        if (k > 0) {
            const __m128i eh = _mm_and_si128(_mm_cmpeq_epi32(a, row[k - 1]),
                                             _mm_cmpeq_epi32(b, _mm_loadu_si128(l1 + k - 1)));
            out.horizontal |= unsigned(_mm_movemask_ps(_mm_castsi128_ps(eh))) << (4 * k);
        }
    }
#else
    const auto same = [&](int p, int q) {
        return mb.mv_l0[std::size_t(p)] == mb.mv_l0[std::size_t(q)] &&
               mb.mv_l1[std::size_t(p)] == mb.mv_l1[std::size_t(q)];
    };
    for (int e = 1; e < 4; ++e)
        for (int k = 0; k < 4; ++k) {
            out.vertical |= unsigned(same(4 * k + e - 1, 4 * k + e)) << (4 * e + k);
            out.horizontal |= unsigned(same(4 * (e - 1) + k, 4 * e + k)) << (4 * e + k);
        }
#endif
    // Edge 2 separates quadrants: the identities must match too.
    if (ids[0] != ids[1]) out.vertical &= ~0x0300u;
    if (ids[2] != ids[3]) out.vertical &= ~0x0C00u;
    if (ids[0] != ids[2]) out.horizontal &= ~0x0300u;
    if (ids[1] != ids[3]) out.horizontal &= ~0x0C00u;
    return out;
}

EdgeQp edge_qp(const MacroblockInfo& mb) {
    return EdgeQp{mb.kind == MbKind::IPcm ? std::uint8_t(0) : mb.qp_y, mb.qp_cb, mb.qp_cr};
}

void fill4(std::array<std::uint8_t, 16>& bs, int edge, std::uint8_t v) {
    for (int k = 0; k < 4; ++k) bs[std::size_t(4 * edge + k)] = v;
}

std::array<std::uint8_t, 4> edge_bs(const std::array<std::uint8_t, 16>& bs, int edge) {
    return {bs[std::size_t(4 * edge)], bs[std::size_t(4 * edge + 1)], bs[std::size_t(4 * edge + 2)],
            bs[std::size_t(4 * edge + 3)]};
}

bool all_zero(const std::array<std::uint8_t, 16>& bs, int edge) {
    std::uint32_t v;
    std::memcpy(&v, bs.data() + 4 * edge, 4);
    return v == 0;
}

inline std::array<std::uint64_t, 4> reference_ids(const MacroblockInfo& mb, const SliceRecord& slice) {
    // The lists' sizes and data read once, not per lookup.
    const std::uint32_t* l0 = slice.list0_ids.data();
    const std::uint32_t* l1 = slice.list1_ids.data();
    const std::size_t n0 = slice.list0_ids.size(), n1 = slice.list1_ids.size();
    // A negative index wraps to a huge one, so one comparison covers both
    // misses; kReferenceOutOfList is kNoReference - 1.
    static_assert(kReferenceOutOfList == kNoReference - 1);
    const auto id = [](std::int8_t r, const std::uint32_t* ids, std::size_t n) -> std::uint32_t {
        const auto u = std::size_t(std::uint32_t(std::int32_t(r)));
        return u < n ? ids[u] : kNoReference - std::uint32_t(r >= 0);
    };
    // Each list's four indices looked up once when they are all equal (one
    // partition, the usual case).
    const auto ids_of = [&](const std::array<std::int8_t, 4>& r, const std::uint32_t* ids, std::size_t n,
                            std::uint32_t out[4]) {
        std::uint32_t w;
        std::memcpy(&w, r.data(), 4);
        if (w == (w & 0xFFu) * 0x01010101u) {
            out[0] = out[1] = out[2] = out[3] = id(r[0], ids, n);
        } else {
            for (std::size_t q = 0; q < 4; ++q) out[q] = id(r[q], ids, n);
        }
    };
    std::uint32_t a[4], b[4];
    ids_of(mb.ref_idx_l0, l0, n0, a);
    ids_of(mb.ref_idx_l1, l1, n1, b);
    std::array<std::uint64_t, 4> out;
    for (std::size_t q = 0; q < 4; ++q) out[q] = (std::uint64_t(b[q]) << 32) | a[q];
    return out;
}

}  // namespace

std::array<std::uint64_t, 4> partition_reference_ids(const MacroblockInfo& mb, const SliceRecord& slice) {
    return reference_ids(mb, slice);
}

MacroblockEdges macroblock_edges(const PictureDecodeState& s, std::uint64_t addr) {
    MacroblockEdges out;
    const std::uint64_t w = s.width_mbs;
    if (w == 0) decoder_fault("deblocking a picture of width 0");
    const MacroblockInfo& cur = checked_at(s.macroblocks, addr);
    if (cur.slice_num == kNotDecoded) return out;
    const SliceRecord& rec = checked_at(s.slice_records, cur.slice_num);
    if (rec.disable_deblocking_filter_idc == 1) return out;
    out.filter = true;
    out.filter_offset_a = rec.filter_offset_a;
    out.filter_offset_b = rec.filter_offset_b;
    out.current = edge_qp(cur);

    // A neighbour counts when it was decoded and, with idc 2, lies in the
    // same slice; the neighbour's own idc plays no part.
    auto usable = [&](const MacroblockInfo& n) {
        return n.slice_num != kNotDecoded && (rec.disable_deblocking_filter_idc != 2 || n.slice_num == cur.slice_num);
    };
    const MacroblockInfo* left = nullptr;
    const MacroblockInfo* top = nullptr;
    if (addr % w > 0 && usable(s.macroblocks[addr - 1])) left = &s.macroblocks[addr - 1];
    if (addr >= w && usable(s.macroblocks[addr - w])) top = &s.macroblocks[addr - w];
    out.left = left != nullptr;
    out.top = top != nullptr;
    if (left) out.left_qp = edge_qp(*left);
    if (top) out.top_qp = edge_qp(*top);

    if (is_intra(cur.kind)) {
        if (left) fill4(out.bs_vertical, 0, 4);
        if (top) fill4(out.bs_horizontal, 0, 4);
        for (int e = cur.transform_8x8 ? 2 : 1; e < 4; e += cur.transform_8x8 ? 2 : 1) {
            fill4(out.bs_vertical, e, 3);
            fill4(out.bs_horizontal, e, 3);
        }
        return out;
    }

    const bool uniform = uniform_motion(cur);
    // The identities are looked up only when some segment compares motion.
    std::array<std::uint64_t, 4> ids{};
    bool have_ids = false;
    const auto cur_ids = [&]() -> const std::array<std::uint64_t, 4>& {
        if (!have_ids) {
            ids = reference_ids(cur, rec);
            have_ids = true;
        }
        return ids;
    };
    // Strengths as bit masks in the layout of the bS arrays (bit 4e + k for
    // edge e, segment k): coef for bS 2 (coefficients on either side),
    // motion for bS 1. Vertical edges run down the block columns, so their
    // masks come from the transposed coefficient bits.
    const unsigned nz = cur.nonzero_blocks;
    const unsigned nz_t = transpose_4x4_bits(nz);
    const unsigned inner = cur.transform_8x8 ? 0x0F00u : 0xFFF0u;
    unsigned coef[2] = {(nz_t | (nz_t << 4)) & inner, (nz | (nz << 4)) & inner};
    unsigned motion[2] = {0, 0};
    bool intra_edge[2] = {false, false};

    // Macroblock edges: vertical (left neighbour), then horizontal (top).
    for (int dir = 0; dir < 2; ++dir) {
        const MacroblockInfo* nb = dir == 0 ? left : top;
        if (!nb) continue;
        if (is_intra(nb->kind)) {
            intra_edge[dir] = true;
            continue;
        }
        // The neighbour's last column (row), the current first one.
        const unsigned nb_nz = nb->nonzero_blocks;
        const unsigned coded = (dir == 0 ? (transpose_4x4_bits(nb_nz) >> 12) | nz_t : (nb_nz >> 12) | nz) & 0xFu;
        coef[dir] |= coded;
        if (coded == 0xF) continue;
        // The neighbour's identities are looked up only when some segment
        // has no coefficients.
        const auto nb_ids = reference_ids(*nb, checked_at(s.slice_records, nb->slice_num));
        const auto& ids = cur_ids();
        if (uniform && uniform_motion(*nb)) {
            // One motion on each side (skipped and 16x16 macroblocks, the
            // usual case): every segment gets the strength of the first.
            if (motion_bs(*nb, nb_ids, dir == 0 ? 3 : 12, cur, ids, 0)) motion[dir] |= ~coded & 0xFu;
            continue;
        }
        for (unsigned todo = ~coded & 0xFu; todo; todo &= todo - 1) {
            const int k = __builtin_ctz(todo);
            const int p = dir == 0 ? 4 * k + 3 : 12 + k;
            const int q = dir == 0 ? 4 * k : k;
            motion[dir] |= unsigned(motion_bs(*nb, nb_ids, p, cur, ids, q)) << k;
        }
    }

    // Internal edges: with uniform motion only coefficients count; pairs with
    // identical motion need no comparison.
    if (!uniform) {
        const auto& ids = cur_ids();
        const SamePairs same = identical_motion_pairs(cur, ids);
        for (unsigned todo = inner & ~coef[0] & ~same.vertical; todo; todo &= todo - 1) {
            const int bit = __builtin_ctz(todo), e = bit >> 2, k = bit & 3;
            motion[0] |= unsigned(motion_bs(cur, ids, 4 * k + e - 1, cur, ids, 4 * k + e)) << bit;
        }
        for (unsigned todo = inner & ~coef[1] & ~same.horizontal; todo; todo &= todo - 1) {
            const int bit = __builtin_ctz(todo), e = bit >> 2, k = bit & 3;
            motion[1] |= unsigned(motion_bs(cur, ids, 4 * (e - 1) + k, cur, ids, 4 * e + k)) << bit;
        }
    }

    for (int dir = 0; dir < 2; ++dir) {
        auto& bs = dir == 0 ? out.bs_vertical : out.bs_horizontal;
        // Only the edges with a non-zero strength: the arrays start at 0.
        for (unsigned any = coef[dir] | motion[dir]; any;) {
            const int e = __builtin_ctz(any) >> 2;
            any &= ~(0xFu << (4 * e));
            const unsigned c = (coef[dir] >> (4 * e)) & 0xFu, m = (motion[dir] >> (4 * e)) & 0xFu & ~c;
            const std::uint32_t word = 2 * kNibbleBytes[c] + kNibbleBytes[m];
            std::memcpy(bs.data() + 4 * e, &word, 4);
        }
        if (intra_edge[dir]) fill4(bs, 0, 4);
    }
    return out;
}

namespace {

// tC0 by indexA and bS 0..4: -1 for bS 0 (the segment stays alone), bS 4 as
// bS 3 (the strong kernels ignore it).
constexpr auto kTc0ByBs = [] {
    std::array<std::array<std::int8_t, 5>, 52> t{};
    for (std::size_t a = 0; a < 52; ++a) {
        t[a][0] = -1;
        for (std::size_t bs = 1; bs < 5; ++bs) t[a][bs] = std::int8_t(tc0_table_8_17[a][std::min<std::size_t>(bs, 3) - 1]);
    }
    return t;
}();

// alpha, beta and the tC0 row of one qPav; off when indexA or indexB is
// below 16 (no sample could change).
struct EdgeLevel {
    bool on = false;
    int alpha = 0;
    int beta = 0;
    const std::int8_t* tc0 = nullptr;
};

inline EdgeLevel edge_level(int qp_av, int offset_a, int offset_b) {
    const int index_a = qp_av + offset_a, index_b = qp_av + offset_b;
    if (index_a < 16 || index_b < 16) return {};
    const auto a = std::size_t(std::min(index_a, 51)), b = std::size_t(std::min(index_b, 51));
    return {true, alpha_table_8_16[a], beta_table_8_16[b], kTc0ByBs[a].data()};
}

// One edge whose window is known to lie inside the plane; bs points at its
// four segment strengths.
inline void run_edge(DeblockKernel normal, DeblockKernel strong, std::uint8_t* q0, std::ptrdiff_t across,
                     std::ptrdiff_t along, const EdgeLevel& lv, const std::uint8_t* bs) {
    const std::int8_t tc0[4] = {lv.tc0[bs[0]], lv.tc0[bs[1]], lv.tc0[bs[2]], lv.tc0[bs[3]]};
    (bs[0] == 4 ? strong : normal)(q0, across, along, lv.alpha, lv.beta, tc0);
}

// The edges of one macroblock with a window test per edge: for planes that do
// not cover whole macroblocks, which decoding never makes.
void deblock_checked(PictureDecodeState& s, const MacroblockEdges& e, int mb_x, int mb_y) {
    Planes& pl = s.planes;
    for (int dir = 0; dir < 2; ++dir) {
        const bool vertical = dir == 0;
        const auto& bs = vertical ? e.bs_vertical : e.bs_horizontal;
        const EdgeQp& nb = vertical ? e.left_qp : e.top_qp;
        for (int edge = 0; edge < 4; ++edge) {
            if (all_zero(bs, edge)) continue;
            const int qp_p = edge == 0 ? nb.y : e.current.y;
            const EdgeThresholds t =
                edge_thresholds(qp_p, e.current.y, e.filter_offset_a, e.filter_offset_b, edge_bs(bs, edge));
            const int x = 16 * mb_x + (vertical ? 4 * edge : 0), y = 16 * mb_y + (vertical ? 0 : 4 * edge);
            filter_luma_edge(pl.luma, std::size_t(pl.width), x, y, vertical, t);
        }
    }
    for (int c = 0; c < 2; ++c) {
        std::span<std::uint8_t> plane = c == 0 ? std::span<std::uint8_t>(pl.cb) : std::span<std::uint8_t>(pl.cr);
        for (int dir = 0; dir < 2; ++dir) {
            const bool vertical = dir == 0;
            const auto& bs = vertical ? e.bs_vertical : e.bs_horizontal;
            const EdgeQp& nb = vertical ? e.left_qp : e.top_qp;
            const int qp_q = c == 0 ? e.current.cb : e.current.cr;
            for (int edge = 0; edge < 2; ++edge) {
                const int luma_edge = 2 * edge;
                if (all_zero(bs, luma_edge)) continue;
                const int qp_p = edge == 0 ? (c == 0 ? nb.cb : nb.cr) : qp_q;
                const EdgeThresholds t =
                    edge_thresholds(qp_p, qp_q, e.filter_offset_a, e.filter_offset_b, edge_bs(bs, luma_edge));
                const int x = 8 * mb_x + (vertical ? 4 * edge : 0), y = 8 * mb_y + (vertical ? 0 : 4 * edge);
                filter_chroma_edge(plane, std::size_t(pl.chroma_width), x, y, vertical, t);
            }
        }
    }
}

}  // namespace

void deblock_macroblock(PictureDecodeState& s, std::uint64_t addr) {
    const MacroblockEdges e = macroblock_edges(s, addr);
    if (!e.filter) return;
    {
        // Nothing to filter (bS 0 everywhere, as in still areas): done.
        std::uint64_t words[4];
        std::memcpy(words, e.bs_vertical.data(), 16);
        std::memcpy(words + 2, e.bs_horizontal.data(), 16);
        if ((words[0] | words[1] | words[2] | words[3]) == 0) return;
    }
    const std::uint64_t mb_x = addr % s.width_mbs, mb_y = addr / s.width_mbs;
    Planes& pl = s.planes;
    const std::size_t ls = pl.width, cs = pl.chroma_width;
    // Every window of the macroblock lies inside the planes when the planes
    // cover it (a macroblock edge is only filtered with a neighbour, so its
    // p side lies in the neighbour): one test instead of one per edge.
    const bool inside = ls >= 16 * (mb_x + 1) && pl.luma.size() >= 16 * (mb_y + 1) * ls && cs >= 8 * (mb_x + 1) &&
                        pl.cb.size() >= 8 * (mb_y + 1) * cs && pl.cr.size() >= 8 * (mb_y + 1) * cs &&
                        (mb_x > 0 || all_zero(e.bs_vertical, 0)) && (mb_y > 0 || all_zero(e.bs_horizontal, 0));
    if (!inside) {
        deblock_checked(s, e, int(mb_x), int(mb_y));
        return;
    }
    const DeblockDsp& dsp = deblock_dsp();
    const int off_a = e.filter_offset_a, off_b = e.filter_offset_b;
    const auto sls = std::ptrdiff_t(ls), scs = std::ptrdiff_t(cs);

    // Luma: vertical edges 0..3 left to right, then horizontal edges top down.
    // Internal edges have both sides in this macroblock: qPav is its QP.
    {
        std::uint8_t* base = pl.luma.data() + 16 * mb_y * ls + 16 * mb_x;
        const EdgeLevel inner = edge_level(e.current.y, off_a, off_b);
        for (int dir = 0; dir < 2; ++dir) {
            const bool vertical = dir == 0;
            const auto& bs = vertical ? e.bs_vertical : e.bs_horizontal;
            const std::ptrdiff_t across = vertical ? 1 : sls, along = vertical ? sls : 1;
            if (!all_zero(bs, 0)) {
                const int qp_p = (vertical ? e.left_qp : e.top_qp).y;
                const EdgeLevel lv = edge_level((qp_p + e.current.y + 1) >> 1, off_a, off_b);
                if (lv.on) run_edge(dsp.luma_normal, dsp.luma_strong, base, across, along, lv, bs.data());
            }
            if (!inner.on) continue;
            for (int edge = 1; edge < 4; ++edge)
                if (!all_zero(bs, edge))
                    run_edge(dsp.luma_normal, dsp.luma_strong, base + 4 * edge * across, across, along, inner,
                             bs.data() + 4 * edge);
        }
    }
    // Cb, then Cr: chroma edge 0 takes luma edge 0's strengths, edge 1 luma
    // edge 2's, whatever the transform size.
    for (int c = 0; c < 2; ++c) {
        std::uint8_t* base = (c == 0 ? pl.cb : pl.cr).data() + 8 * mb_y * cs + 8 * mb_x;
        const int qp_q = c == 0 ? e.current.cb : e.current.cr;
        const EdgeLevel inner = edge_level(qp_q, off_a, off_b);
        for (int dir = 0; dir < 2; ++dir) {
            const bool vertical = dir == 0;
            const auto& bs = vertical ? e.bs_vertical : e.bs_horizontal;
            const std::ptrdiff_t across = vertical ? 1 : scs, along = vertical ? scs : 1;
            if (!all_zero(bs, 0)) {
                const EdgeQp& nb = vertical ? e.left_qp : e.top_qp;
                const EdgeLevel lv = edge_level(((c == 0 ? nb.cb : nb.cr) + qp_q + 1) >> 1, off_a, off_b);
                if (lv.on) run_edge(dsp.chroma_normal, dsp.chroma_strong, base, across, along, lv, bs.data());
            }
            if (inner.on && !all_zero(bs, 2))
                run_edge(dsp.chroma_normal, dsp.chroma_strong, base + 4 * across, across, along, inner, bs.data() + 8);
        }
    }
}

}  // namespace ostrel::video::h264
