// Inverse DCT and sample output of ProRes blocks. The vector versions follow
// the same sequence of float operations as the plain ones, so both give the
// same bits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "prores/internal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::video::prores {

namespace {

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

void idct_ref(float* blk) {
    idct_rows(blk);
    for (int c = 0; c < 8; ++c) {
        float out[8];
        idct8<float>(blk[c], blk[8 + c], blk[16 + c], blk[24 + c], blk[32 + c], blk[40 + c], blk[48 + c],
                     blk[56 + c], out);
        for (int r = 0; r < 8; ++r) blk[8 * r + c] = out[r];
    }
}

inline std::uint16_t to_sample(float v, const OutputConstants& o) {
    const float f = v * o.scale + o.offset;
    if (!(f >= float(o.minimum))) return std::uint16_t(o.minimum);
    if (f >= float(o.maximum)) return std::uint16_t(o.maximum);
    return std::uint16_t(std::int32_t(f));
}

void put_ref(const float* blk, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
             const OutputConstants& o) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) dst[r * stride + c] = to_sample(blk[8 * r + c], o);
}

#if defined(__SSE2__)

typedef float v4 __attribute__((vector_size(16)));

void idct_vec(float* blk) {
    idct_rows(blk);
    for (int half = 0; half < 2; ++half) {
        v4 x[8];
        for (int r = 0; r < 8; ++r) std::memcpy(&x[r], blk + 8 * r + 4 * half, sizeof(v4));
        v4 out[8];
        idct8<v4>(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], out);
        for (int r = 0; r < 8; ++r) std::memcpy(blk + 8 * r + 4 * half, &out[r], sizeof(v4));
    }
}

void put_vec(const float* blk, std::uint16_t* dst, std::ptrdiff_t stride, int rows, int cols,
             const OutputConstants& o) {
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
    const __m128i bias16 = _mm_set1_epi16(std::int16_t(-32768));
    for (int r = 0; r < rows; ++r) {
        __m128 a = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(blk + 8 * r), scale), offset);
        __m128 b = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(blk + 8 * r + 4), scale), offset);
        // max with the NaN in the first operand gives the minimum, as the plain version does.
        a = _mm_min_ps(_mm_max_ps(a, lo), hi);
        b = _mm_min_ps(_mm_max_ps(b, lo), hi);
        __m128i ia = _mm_sub_epi32(_mm_cvttps_epi32(a), bias32);
        __m128i ib = _mm_sub_epi32(_mm_cvttps_epi32(b), bias32);
        __m128i packed = _mm_xor_si128(_mm_packs_epi32(ia, ib), bias16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r * stride), packed);
    }
}

constexpr Dsp kVecDsp{idct_vec, put_vec};
#endif

constexpr Dsp kRefDsp{idct_ref, put_ref};

}  // namespace

OutputConstants output_constants(unsigned depth) {
    OutputConstants o;
    o.scale = std::ldexp(1.0f, int(depth) - 12);
    o.offset = std::ldexp(1.0f, int(depth) - 1) + 0.5f;
    o.minimum = depth < 10 ? 1 : 4;
    o.maximum = std::int32_t((1u << depth) - 1u) - o.minimum;
    return o;
}

const Dsp& reference_dsp() { return kRefDsp; }

const Dsp& active_dsp() {
#if defined(__SSE2__)
    return kVecDsp;
#else
    return kRefDsp;
#endif
}

}  // namespace ostrel::video::prores
