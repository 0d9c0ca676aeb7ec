// Inverse DCT and sample output of ProRes blocks. The vector versions follow
// the same sequence of float operations as the plain ones, so both give the
// same bits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "prores/internal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace ostrel::video::prores {

namespace {

// Turns 8x8 blocks of float coefficients into 16-bit samples: multiply by the factors, transform
// rows and then columns, scale, shift, clamp and store. Three Dsp tables hold the transform, the
// output and the two joined, in plain, four-lane and AVX2 form, and active_dsp picks one for the
// CPU. Equal bits depend on the order of float operations, so a change to idct8 has to be repeated
// in idct8_avx2, and one to to_sample in the vector outputs. The constants are Ck = cos(k * pi /
// 16) / 2.
constexpr float C1 = 0.49039263f;
constexpr float C2 = 0.46193978f;
constexpr float C3 = 0.41573480f;
constexpr float C4 = 0.35355338f;
constexpr float C5 = 0.27778512f;
constexpr float C6 = 0.19134171f;
constexpr float C7 = 0.09754516f;

// One 8-point inverse transform; T is float or a vector of floats.
template <class T>
inline void idct8(T x0, T x1, T x2, T x3, T x4, T x5, T x6, T x7, T* out) {
    // The even inputs give e0 to e3, the even-symmetric half of the result, and the odd inputs
    // give o0 to o3.
    const T a = x0 * C4;
    const T b = x4 * C4;
    const T d0 = x2 * C2 + x6 * C6;
    const T d1 = x2 * C6 - x6 * C2;
    const T s = a + b;
    const T t = a - b;
    const T e0 = s + d0;
    const T e3 = s - d0;
    const T e1 = t + d1;
    const T e2 = t - d1;
    const T o0 = x1 * C1 + x3 * C3 + x5 * C5 + x7 * C7;
    const T o1 = x1 * C3 - x3 * C7 - x5 * C1 - x7 * C5;
    const T o2 = x1 * C5 - x3 * C1 + x5 * C7 + x7 * C3;
    const T o3 = x1 * C7 - x3 * C5 + x5 * C3 - x7 * C1;
    // Outputs n and 7 - n share both halves and differ only in the sign of the odd one, so eight
    // outputs need just four of each.
    out[0] = e0 + o0;
    out[7] = e0 - o0;
    out[1] = e1 + o1;
    out[6] = e1 - o1;
    out[2] = e2 + o2;
    out[5] = e2 - o2;
    out[3] = e3 + o3;
    out[4] = e3 - o3;
}

// Rows: skipped when zero, one multiplication when only the first is set.
inline void idct_rows(float* blk) {
    for (int r = 0; r < 8; ++r) {
        float* row = blk + 8 * r;
        bool ac = false;
        for (int k = 1; k < 8; ++k) ac |= row[k] != 0.0f;
        if (!ac) {
            if (row[0] != 0.0f) {
                // With the other seven inputs zero, the full transform would reduce to this same
                // product at all eight places.
                const float v = row[0] * C4;
                for (int k = 0; k < 8; ++k) row[k] = v;
            }
            continue;
        }
        float out[8];
        idct8<float>(row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], out);
        std::memcpy(row, out, sizeof out);
    }
}

// Works in place. Rows have to come first, as in the vector versions: the other order rounds
// differently.
void idct_ref(float* blk) {
    idct_rows(blk);
    // Each column is gathered from every eighth value, transformed, and scattered back to the same
    // places.
    for (int c = 0; c < 8; ++c) {
        float out[8];
        idct8<float>(blk[c], blk[8 + c], blk[16 + c], blk[24 + c], blk[32 + c], blk[40 + c], blk[48 + c],
                     blk[56 + c], out);
        for (int r = 0; r < 8; ++r) blk[8 * r + c] = out[r];
    }
}

// The offset already contains 0.5, so the truncating cast rounds to nearest. At depth 10 the scale
// is 0.25 and the offset 512.5, so v = 100 gives 537.5 and then 537.
inline std::uint16_t to_sample(float v, const OutputConstants& o) {
    const float f = v * o.scale + o.offset;
    // Written as a negated test so that NaN, which fails every comparison, also ends at the
    // minimum. Both limits come before the cast, which is undefined for NaN and for values an
    // int32 cannot hold.
    if (!(f >= float(o.minimum))) return std::uint16_t(o.minimum);
    if (f >= float(o.maximum)) return std::uint16_t(o.maximum);
    return std::uint16_t(std::int32_t(f));
}

// The stride counts samples, not bytes. With rows or cols below 8 the rest of the block is dropped
// and nothing is written there.
void put_ref(const float* blk, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
             const OutputConstants& o) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) dst[r * stride + c] = to_sample(blk[8 * r + c], o);
}

// Levels times their factors, transformed and written; the block is left zero
// so that the next slice's levels can be scattered into it without clearing.
void idct_put_ref(float* blk, const float* factors, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
                  const OutputConstants& o) {
    float tmp[64];
    // The products go to a separate array, so the block can be cleared before the transform
    // starts.
    for (int i = 0; i < 64; ++i) tmp[i] = blk[i] * factors[i];
    std::fill_n(blk, 64, 0.0f);
    idct_ref(tmp);
    put_ref(tmp, dst, stride, rows, cols, o);
}

#if defined(__SSE2__)

// Arithmetic operators on this GCC vector type work lane by lane, which lets the idct8 template
// serve it unchanged.
typedef float v4 __attribute__((vector_size(16)));

void idct_vec(float* blk) {
    // Rows stay scalar and keep their shortcuts; only columns gain here, because four neighbouring
    // ones load straight into one vector.
    idct_rows(blk);
    for (int half = 0; half < 2; ++half) {
        v4 x[8];
        // Half 0 takes columns 0 to 3 and half 1 columns 4 to 7. memcpy is used because blk need
        // not be aligned to 16 bytes.
        for (int r = 0; r < 8; ++r) std::memcpy(&x[r], blk + 8 * r + 4 * half, sizeof(v4));
        v4 out[8];
        idct8<v4>(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], out);
        for (int r = 0; r < 8; ++r) std::memcpy(blk + 8 * r + 4 * half, &out[r], sizeof(v4));
    }
}

void put_vec(const float* blk, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
             const OutputConstants& o) {
    // The vector store always writes eight samples, so a narrower block must take the plain route
    // or it would overwrite what lies to its right.
    if (cols != 8) {
        put_ref(blk, dst, stride, rows, cols, o);
        return;
    }
    const __m128 scale = _mm_set1_ps(o.scale);
    const __m128 offset = _mm_set1_ps(o.offset);
    const __m128 lo = _mm_set1_ps(float(o.minimum));
    const __m128 hi = _mm_set1_ps(float(o.maximum));
    // Samples never exceed 65535, so a signed pack after a bias of 32768 keeps them.
    const __m128i bias32 = _mm_set1_epi32(32768);
    // Flipping the top bit adds the 32768 back: 40000 becomes 7232, passes the signed pack
    // unchanged, and the xor makes it 40000 again.
    const __m128i bias16 = _mm_set1_epi16(std::int16_t(-32768));
    for (int r = 0; r < rows; ++r) {
        // Multiply, then add, as two rounded steps like to_sample.
        __m128 a = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(blk + 8 * r), scale), offset);
        __m128 b = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(blk + 8 * r + 4), scale), offset);
        // max with the NaN in the first operand gives the minimum, as the plain version does.
        a = _mm_min_ps(_mm_max_ps(a, lo), hi);
        b = _mm_min_ps(_mm_max_ps(b, lo), hi);
        // The conversion truncates like the plain cast, and the values are already clamped, so
        // none is out of range.
        __m128i ia = _mm_sub_epi32(_mm_cvttps_epi32(a), bias32);
        __m128i ib = _mm_sub_epi32(_mm_cvttps_epi32(b), bias32);
        __m128i packed = _mm_xor_si128(_mm_packs_epi32(ia, ib), bias16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r * stride), packed);
    }
}

void idct_put_vec(float* blk, const float* factors, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
                  const OutputConstants& o) {
    // The alignment is required by _mm_store_ps below; blk and factors are read with unaligned
    // loads instead.
    alignas(16) float tmp[64];
    for (int i = 0; i < 64; i += 4) {
        _mm_store_ps(tmp + i, _mm_mul_ps(_mm_loadu_ps(blk + i), _mm_loadu_ps(factors + i)));
        // Each group is cleared right after it is read, which keeps the promise of idct_put_ref
        // that the block is left zero.
        _mm_storeu_ps(blk + i, _mm_setzero_ps());
    }
    idct_vec(tmp);
    put_vec(tmp, dst, stride, rows, cols, o);
}

constexpr Dsp kVecDsp{idct_vec, put_vec, idct_put_vec};

// Only functions marked with this use AVX2, so the rest still runs on older CPUs, and they may be
// reached only after a CPU check. It asks for avx2 and not fma: fused multiply-adds round once
// instead of twice and would change the bits.
#define OSTREL_AVX2 __attribute__((target("avx2")))

// Eight lanes of the 8-point transform at once: each lane goes through the
// float operations of idct8 in the same order, so gives the same bits.
OSTREL_AVX2 inline __attribute__((always_inline)) void idct8_avx2(__m256* x) {
    const __m256 c1 = _mm256_set1_ps(C1), c2 = _mm256_set1_ps(C2), c3 = _mm256_set1_ps(C3), c4 = _mm256_set1_ps(C4),
                 c5 = _mm256_set1_ps(C5), c6 = _mm256_set1_ps(C6), c7 = _mm256_set1_ps(C7);
    const __m256 a = _mm256_mul_ps(x[0], c4);
    const __m256 b = _mm256_mul_ps(x[4], c4);
    const __m256 d0 = _mm256_add_ps(_mm256_mul_ps(x[2], c2), _mm256_mul_ps(x[6], c6));
    const __m256 d1 = _mm256_sub_ps(_mm256_mul_ps(x[2], c6), _mm256_mul_ps(x[6], c2));
    const __m256 s = _mm256_add_ps(a, b);
    const __m256 t = _mm256_sub_ps(a, b);
    const __m256 e0 = _mm256_add_ps(s, d0);
    const __m256 e3 = _mm256_sub_ps(s, d0);
    const __m256 e1 = _mm256_add_ps(t, d1);
    const __m256 e2 = _mm256_sub_ps(t, d1);
    // The nesting follows the left-to-right order of the sum in idct8; grouping the terms in pairs
    // could round differently.
    const __m256 o0 = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x[1], c1), _mm256_mul_ps(x[3], c3)), _mm256_mul_ps(x[5], c5)),
        _mm256_mul_ps(x[7], c7));
    const __m256 o1 = _mm256_sub_ps(
        _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(x[1], c3), _mm256_mul_ps(x[3], c7)), _mm256_mul_ps(x[5], c1)),
        _mm256_mul_ps(x[7], c5));
    const __m256 o2 = _mm256_add_ps(
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(x[1], c5), _mm256_mul_ps(x[3], c1)), _mm256_mul_ps(x[5], c7)),
        _mm256_mul_ps(x[7], c3));
    const __m256 o3 = _mm256_sub_ps(
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(x[1], c7), _mm256_mul_ps(x[3], c5)), _mm256_mul_ps(x[5], c3)),
        _mm256_mul_ps(x[7], c1));
    // The inputs are overwritten only from here on, when all the e and o terms are complete.
    x[0] = _mm256_add_ps(e0, o0);
    x[7] = _mm256_sub_ps(e0, o0);
    x[1] = _mm256_add_ps(e1, o1);
    x[6] = _mm256_sub_ps(e1, o1);
    x[2] = _mm256_add_ps(e2, o2);
    x[5] = _mm256_sub_ps(e2, o2);
    x[3] = _mm256_add_ps(e3, o3);
    x[4] = _mm256_sub_ps(e3, o3);
}

// Works in three stages, because unpack and shuffle stay within each 128-bit half. With rows a to
// h, t0 starts a0 b0 a1 b1, s0 holds a0 b0 c0 d0 and then a4 b4 c4 d4, and s4 holds the same for e
// to h.
OSTREL_AVX2 inline __attribute__((always_inline)) void transpose8_avx2(__m256* r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the two low halves, giving a0 to h0 in r[0]; 0x31 joins the high halves, giving
    // a4 to h4 in r[4].
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Rows by transposing, then columns, with no shortcut for zero rows: a row
// with only its first value set gives that value times C4 everywhere either
// way (signed zeros aside, which the output offset removes).
OSTREL_AVX2 inline __attribute__((always_inline)) void idct_avx2(__m256* r) {
    // idct8_avx2 works across registers, that is down the columns, so rows have to be turned into
    // columns first and turned back before the second pass.
    transpose8_avx2(r);
    idct8_avx2(r);
    transpose8_avx2(r);
    idct8_avx2(r);
}

OSTREL_AVX2 void idct_avx2_block(float* blk) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(blk + 8 * i);
    idct_avx2(r);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(blk + 8 * i, r[i]);
}

OSTREL_AVX2 void idct_put_avx2(float* blk, const float* factors, std::uint16_t* dst, std::ptrdiff_t stride, int rows,
                               int cols, const OutputConstants& o) {
    __m256 r[8];
    const __m256 zero = _mm256_setzero_ps();
    // Scaling and clearing share one loop, and the scaled rows stay in registers through the
    // transform.
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_mul_ps(_mm256_loadu_ps(blk + 8 * i), _mm256_loadu_ps(factors + 8 * i));
        _mm256_storeu_ps(blk + 8 * i, zero);
    }
    idct_avx2(r);
    // As in put_vec, a block narrower than eight samples goes through memory to the plain writer.
    if (cols != 8) {
        float tmp[64];
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(tmp + 8 * i, r[i]);
        put_ref(tmp, dst, stride, rows, cols, o);
        return;
    }
    const __m256 scale = _mm256_set1_ps(o.scale);
    const __m256 offset = _mm256_set1_ps(o.offset);
    const __m256 lo = _mm256_set1_ps(float(o.minimum));
    const __m256 hi = _mm256_set1_ps(float(o.maximum));
    for (int i = 0; i < rows; ++i) {
        // max with the NaN in the first operand gives the minimum, as the plain version does.
        const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(r[i], scale), offset), lo), hi);
        // The eight integers are then packed as two 128-bit halves, since a 256-bit pack would
        // work per half and leave the samples out of order.
        const __m256i n = _mm256_cvttps_epi32(v);
        // Samples lie within 0..65535, so the unsigned saturating pack keeps them.
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * stride), packed);
    }
}

// Output on its own uses the SSE2 put_vec, which gives the same samples; only the transform and
// the joined routine have AVX2 forms.
constexpr Dsp kAvx2Dsp{idct_avx2_block, put_vec, idct_put_avx2};
#endif

constexpr Dsp kRefDsp{idct_ref, put_ref, idct_put_ref};

}  // namespace

// Expects a depth from 8 to 16, as prores_decode_frame ensures. A transformed value of 0 lands
// mid-range: depth 8 gives scale 1/16, offset 128.5 and limits 1 to 254, so 0 becomes 128.
OutputConstants output_constants(unsigned depth) {
    OutputConstants o;
    o.scale = std::ldexp(1.0f, int(depth) - 12);
    o.offset = std::ldexp(1.0f, int(depth) - 1) + 0.5f;
    o.minimum = depth < 10 ? 1 : 4;
    // The same margin is kept at both ends: depth 10 gives 4 to 1019, and depth 16 ends at 65531,
    // which still fits a 16-bit sample.
    o.maximum = std::int32_t((1u << depth) - 1u) - o.minimum;
    return o;
}

// Gives the plain routines whatever the CPU, as a yardstick for the vector ones.
const Dsp& reference_dsp() { return kRefDsp; }

const Dsp& active_dsp() {
#if defined(__SSE2__)
    // The CPU is asked once, on the first call; initialisation of a local static is thread-safe in
    // C++.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return kAvx2Dsp;
    return kVecDsp;
#else
    return kRefDsp;
#endif
}

// Null when the build has no SSE2, so callers must test the pointer before use.
const Dsp* sse2_dsp() {
#if defined(__SSE2__)
    return &kVecDsp;
#else
    return nullptr;
#endif
}

const Dsp* avx2_dsp() {
#if defined(__SSE2__)
    // Being compiled in is not enough here: on a CPU without AVX2 the routines would stop on an
    // illegal instruction, so the answer is null there too.
    return __builtin_cpu_supports("avx2") ? &kAvx2Dsp : nullptr;
#else
    return nullptr;
#endif
}

}  // namespace ostrel::video::prores
