#pragma once
// Single-precision sine, power of two and tangent that give exactly the bits
// of the C library these processors were first rendered with (glibc 2.36 on
// x86-64: its FMA builds of sinf and exp2f, its plain tanf), as scalars and
// eight lanes at a time. Per-frame modulation (an LFO swept through exp2 and
// tan) then costs a few vector operations instead of three library calls,
// and renders keep their bits on every machine. The scalar forms are the
// reference; the vector forms perform the same IEEE operations lane by lane
// (checked over every input the processors can pass).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd.hpp"

#if OSTREL_DSP_HAVE_AVX2
#include <immintrin.h>
#endif

namespace ostrel::dsp::detail {

namespace exact {

inline std::uint32_t bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
inline float float_of(std::uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}
inline double double_of(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}
inline std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Quadrant reduction: 2/pi scaled by 2^24, and pi/2.
constexpr double kHalfPiInv = 0x1.45f306dc9c883p+23;
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
// Sine and cosine polynomials of the reduced argument.
constexpr double kS1 = -0x1.555545995a603p-3, kS2 = 0x1.1107605230bc4p-7, kS3 = -0x1.994eb3774cf24p-13;
constexpr double kC0 = 0x1.0p+0, kC1 = -0x1.ffffffd0c621cp-2, kC2 = 0x1.55553e1068f19p-5, kC3 = -0x1.6c087e89a359dp-10,
                 kC4 = 0x1.99343027bf8c3p-16;

// 2^(i/32) with i << 47 taken off, and the polynomial of 2^r.
inline constexpr std::uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr double kExp2Shift = 0x1.8p+47;
constexpr double kE0 = 0x1.c6af84b912394p-5, kE1 = 0x1.ebfce50fac4f3p-3, kE2 = 0x1.62e42ff0c52d6p-1;

// The tangent kernel, in single precision.
constexpr float kPio4 = 0x1.921fb4p-1f, kPio4Lo = 0x1.4442dp-25f;
constexpr float kT0 = 0x1.555556p-2f, kT1 = 0x1.111112p-3f, kT2 = 0x1.ba1ba2p-5f, kT3 = 0x1.664f48p-6f,
                kT4 = 0x1.226e3ep-7f, kT5 = 0x1.d6d22cp-9f, kT6 = 0x1.7dbc9p-10f, kT7 = 0x1.344d9p-11f,
                kT8 = 0x1.026f72p-12f, kT9 = 0x1.47e88ap-14f, kT10 = 0x1.2b80f4p-14f, kT11 = -0x1.375cbep-16f,
                kT12 = 0x1.b2a708p-16f;

// tan(x + y) for |x| <= pi/4 (y the tail of a reduced argument), or
// -1/tan(x + y) when iy is -1.
inline float tan_kernel(float x, float y, int iy) {
  const auto hx = static_cast<std::int32_t>(bits(x));
  const std::int32_t ix = hx & 0x7fffffff;
  if (ix < 0x39000000 && static_cast<int>(x) == 0) {
    if ((ix | (iy + 1)) == 0) return 1.0f / std::fabs(x);
    if (iy == 1) return x;
    return -1.0f / x;
  }
  const bool big = ix >= 0x3f2ca140;
  if (big) {
    if (hx < 0) x = -x, y = -y;
    const float z = kPio4 - x;
    const float w = kPio4Lo - y;
    x = z + w;
    y = 0.0f;
    if (std::fabs(x) < 0x1p-13f)
      return static_cast<float>((1 - ((hx >> 30) & 2)) * iy) * (1.0f - static_cast<float>(2 * iy) * x);
  }
  const float z = x * x;
  const float w = z * z;
  float r = kT1 + w * (kT3 + w * (kT5 + w * (kT7 + w * (kT9 + w * kT11))));
  const float v = z * (kT2 + w * (kT4 + w * (kT6 + w * (kT8 + w * (kT10 + w * kT12)))));
  const float s = z * x;
  r = y + z * (s * (r + v) + y);
  r += kT0 * s;
  const float sum = x + r;
  if (big) {
    const auto vy = static_cast<float>(iy);
    return static_cast<float>(1 - ((hx >> 30) & 2)) * (vy - 2.0f * (x - (sum * sum / (sum + vy) - r)));
  }
  if (iy == 1) return sum;
  // -1/(x + r), keeping the bits a plain division would lose.
  const float zt = float_of(bits(sum) & 0xfffff000u);
  const float tail = r - (zt - x);
  const float a = -1.0f / sum;
  const float t = float_of(bits(a) & 0xfffff000u);
  const float s2 = 1.0f + t * zt;
  return t + a * (s2 + t * tail);
}

}  // namespace exact

namespace exact {

// e^x - 1 in single precision, as the library computes it: reduction by ln 2
// in a high and a low part, a rational form on the primary range, and the
// result assembled by the size of the reduction k.
constexpr float kLn2Hi = 0x1.62e3p-1f, kLn2Lo = 0x1.2fefa2p-17f, kInvLn2 = 0x1.715476p+0f;
constexpr float kQ1 = -0x1.111112p-5f, kQ2 = 0x1.a01a02p-10f, kQ3 = -0x1.4ce19ap-14f, kQ4 = 0x1.0cfca8p-18f,
                kQ5 = -0x1.afdb76p-23f;

inline float expm1_kernel(float x) {
  const std::uint32_t hx_all = bits(x);
  const bool negative = (hx_all & 0x80000000u) != 0;
  const std::uint32_t hx = hx_all & 0x7fffffffu;
  if (hx >= 0x4195b844u) {                        // |x| >= 27 ln 2
    if (hx >= 0x42b17218u) return std::expm1(x);  // beyond what the processors pass
    if (negative) return 0x1.4484cp-100f - 1.0f;  // -1 with the library's rounding
  }
  float hi = 0.0f, lo = 0.0f, c = 0.0f;
  int k = 0;
  if (hx > 0x3eb17218u) {    // |x| > ln 2 / 2
    if (hx < 0x3f851592u) {  // and below 1.5 ln 2
      if (!negative)
        hi = x - kLn2Hi, lo = kLn2Lo, k = 1;
      else
        hi = x + kLn2Hi, lo = -kLn2Lo, k = -1;
    } else {
      k = static_cast<int>(kInvLn2 * x + (negative ? -0.5f : 0.5f));
      const auto t = static_cast<float>(k);
      hi = x - t * kLn2Hi;
      lo = t * kLn2Lo;
    }
    x = hi - lo;
    c = (hi - x) - lo;
  } else if (hx < 0x33000000u) {  // |x| < 2^-25: x itself
    const float t = 0x1.93e594p+99f + x;
    return x - (t - (0x1.93e594p+99f + x));
  }
  const float hfx = 0.5f * x;
  const float hxs = x * hfx;
  const float r1 = 1.0f + hxs * (kQ1 + hxs * (kQ2 + hxs * (kQ3 + hxs * (kQ4 + hxs * kQ5))));
  float t = 3.0f - r1 * hfx;
  float e = hxs * ((r1 - t) / (6.0f - x * t));
  if (k == 0) return x - (x * e - hxs);
  e = (x * (e - c) - c);
  e -= hxs;
  if (k == -1) return 0.5f * (x - e) - 0.5f;
  if (k == 1) {
    if (x < -0.25f) return -2.0f * (e - (x + 0.5f));
    return 1.0f + 2.0f * (x - e);
  }
  if (k <= -2 || k > 56) {
    const float y = 1.0f - (e - x);
    return float_of(bits(y) + (static_cast<std::uint32_t>(k) << 23)) - 1.0f;
  }
  if (k < 23) {
    t = float_of(0x3f800000u - (0x1000000u >> k));
    const float y = t - (e - x);
    return float_of(bits(y) + (static_cast<std::uint32_t>(k) << 23));
  }
  t = float_of(static_cast<std::uint32_t>(0x7f - k) << 23);
  float y = x - (e + t);
  y += 1.0f;
  return float_of(bits(y) + (static_cast<std::uint32_t>(k) << 23));
}

}  // namespace exact

// tanh(x).
inline float tanh_f32(float x) {
  using namespace exact;
  const std::uint32_t jx = bits(x), ix = jx & 0x7fffffffu;
  if (ix >= 0x7f800000u) return std::tanh(x);
  float z;
  if (ix < 0x41b00000u) {  // |x| < 22
    if (ix == 0) return x;
    if (ix < 0x24000000u) return x * (1.0f + x);  // |x| < 2^-55
    if (ix >= 0x3f800000u) {
      const float t = expm1_kernel(std::fabs(x) + std::fabs(x));
      z = 1.0f - 2.0f / (t + 2.0f);
    } else {
      const float t = expm1_kernel(-2.0f * std::fabs(x));
      z = -t / (t + 2.0f);
    }
  } else {
    z = 1.0f - 0x1.4484cp-100f;
  }
  return (jx & 0x80000000u) == 0 ? z : -z;
}

// sin(y).
inline float sin_f32(float y) {
  using namespace exact;
  const std::uint32_t top = (bits(y) >> 20) & 0x7ff;
  if (top > 0x42e || std::signbit(y)) return std::sin(y);  // no processor asks for these
  if (top <= 0x397) return y;
  const double x = y;
  const double r = x * kHalfPiInv;
  const std::int32_t n = (static_cast<std::int32_t>(r) + 0x800000) >> 24;
  const double xr = std::fma(-static_cast<double>(n), kHalfPi, x);
  const double x2 = xr * xr;
  if ((n & 1) == 0) {
    const double xs = (n & 2) ? -xr : xr;
    const double s1 = std::fma(x2, kS3, kS2);
    const double x3 = x2 * xs;
    const double x7 = x2 * x3;
    const double s = std::fma(x3, kS1, xs);
    return static_cast<float>(std::fma(s1, x7, s));
  }
  const double g = (n & 2) ? -1.0 : 1.0;
  const double x4 = x2 * x2;
  const double c1 = std::fma(x2, g * kC1, g * kC0);
  const double c2 = std::fma(x2, g * kC4, g * kC3);
  const double x6 = x2 * x4;
  const double c = std::fma(x4, g * kC2, c1);
  return static_cast<float>(std::fma(c2, x6, c));
}

// 2^x.
inline float exp2_f32(float x) {
  using namespace exact;
  if (((bits(x) >> 20) & 0x7ff) > 0x42f) return std::exp2(x);  // |x| of 128 and more
  const double xd = x;
  double kd = xd + kExp2Shift;
  const std::uint64_t ki = bits(kd);
  kd -= kExp2Shift;
  const double r = xd - kd;
  const double s = double_of(kExp2Table[ki % 32] + (ki << 47));
  const double z = std::fma(kE0, r, kE1);
  const double r2 = r * r;
  double y = std::fma(r, kE2, 1.0);
  y = std::fma(z, r2, y);
  return static_cast<float>(y * s);
}

// tan(x).
inline float tan_f32(float x) {
  using namespace exact;
  const std::uint32_t ix = bits(x) & 0x7fffffff;
  if (ix <= 0x3f490fda) return tan_kernel(x, 0.0f, 1);
  if (ix > 0x7f7fffff || ((bits(x) >> 20) & 0x7ff) > 0x42e) return std::tan(x);  // no processor asks for these
  double xd = x;
  const double r = xd * kHalfPiInv;
  const std::int32_t n = (static_cast<std::int32_t>(r) + 0x800000) >> 24;
  xd = xd - static_cast<double>(n) * kHalfPi;
  const auto hi = static_cast<float>(xd);
  const auto lo = static_cast<float>(xd - static_cast<double>(hi));
  return tan_kernel(hi, lo, 1 - ((n * 2) & 2));
}

#if OSTREL_DSP_HAVE_AVX2

// Eight lanes at a time, for code built for the AVX2 and FMA target.
#define OSTREL_EXACT_VEC [[gnu::always_inline]] inline __attribute__((target("avx2,fma")))

namespace exact {

// sin of four floats in [0, 120), or their own value below 2^-12. Only the
// polynomials some lane needs are evaluated (a sweep stays in a quadrant for
// many frames).
OSTREL_EXACT_VEC __m128 sin4(__m128 y) {
  const __m256d x = _mm256_cvtps_pd(y);
  __m128i n = _mm256_cvttpd_epi32(_mm256_mul_pd(x, _mm256_set1_pd(kHalfPiInv)));
  n = _mm_srai_epi32(_mm_add_epi32(n, _mm_set1_epi32(0x800000)), 24);
  const __m256d xr = _mm256_fnmadd_pd(_mm256_cvtepi32_pd(n), _mm256_set1_pd(kHalfPi), x);
  const __m256d x2 = _mm256_mul_pd(xr, xr);
  const __m256i n64 = _mm256_cvtepi32_epi64(n);
  // Quadrants 2 and 3 flip the sign of the sine's argument and of the cosine's coefficients.
  const __m256d flip = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(n64, _mm256_set1_epi64x(2)), 62));
  const int odd_lanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(n, 31)));
  __m256d sine = x2, cosine = x2;
  if (odd_lanes != 0xf) {
    const __m256d xs = _mm256_xor_pd(xr, flip);
    const __m256d s1 = _mm256_fmadd_pd(x2, _mm256_set1_pd(kS3), _mm256_set1_pd(kS2));
    const __m256d x3 = _mm256_mul_pd(x2, xs);
    const __m256d x7 = _mm256_mul_pd(x2, x3);
    sine = _mm256_fmadd_pd(s1, x7, _mm256_fmadd_pd(x3, _mm256_set1_pd(kS1), xs));
  }
  if (odd_lanes != 0) {
    const __m256d x4 = _mm256_mul_pd(x2, x2);
    const __m256d c1 =
        _mm256_fmadd_pd(x2, _mm256_xor_pd(_mm256_set1_pd(kC1), flip), _mm256_xor_pd(_mm256_set1_pd(kC0), flip));
    const __m256d c2 =
        _mm256_fmadd_pd(x2, _mm256_xor_pd(_mm256_set1_pd(kC4), flip), _mm256_xor_pd(_mm256_set1_pd(kC3), flip));
    const __m256d x6 = _mm256_mul_pd(x2, x4);
    cosine = _mm256_fmadd_pd(c2, x6, _mm256_fmadd_pd(x4, _mm256_xor_pd(_mm256_set1_pd(kC2), flip), c1));
  }
  const __m256d odd = _mm256_castsi256_pd(_mm256_slli_epi64(n64, 63));
  const __m128 out = _mm256_cvtpd_ps(_mm256_blendv_pd(sine, cosine, odd));
  const __m128i top = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(y), 20), _mm_set1_epi32(0x7ff));
  return _mm_blendv_ps(out, y, _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(0x398), top)));
}

// 2^x of four floats of magnitude below 128.
OSTREL_EXACT_VEC __m128 exp2_4(__m128 xf) {
  const __m256d x = _mm256_cvtps_pd(xf);
  const __m256d shift = _mm256_set1_pd(kExp2Shift);
  const __m256d kd = _mm256_add_pd(x, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  const __m256d r = _mm256_sub_pd(x, _mm256_sub_pd(kd, shift));
  const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table),
                                               _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(ki, 47)));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kE0), r, _mm256_set1_pd(kE1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d y = _mm256_fmadd_pd(z, r2, _mm256_fmadd_pd(r, _mm256_set1_pd(kE2), _mm256_set1_pd(1.0)));
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// The quadrant reduction of four floats: high and low parts and quadrant.
OSTREL_EXACT_VEC void reduce4(__m128 x, __m128& hi, __m128& lo, __m128i& quadrant) {
  __m256d xd = _mm256_cvtps_pd(x);
  __m128i n = _mm256_cvttpd_epi32(_mm256_mul_pd(xd, _mm256_set1_pd(kHalfPiInv)));
  n = _mm_srai_epi32(_mm_add_epi32(n, _mm_set1_epi32(0x800000)), 24);
  xd = _mm256_sub_pd(xd, _mm256_mul_pd(_mm256_cvtepi32_pd(n), _mm256_set1_pd(kHalfPi)));
  hi = _mm256_cvtpd_ps(xd);
  lo = _mm256_cvtpd_ps(_mm256_sub_pd(xd, _mm256_cvtps_pd(hi)));
  quadrant = n;
}

OSTREL_EXACT_VEC __m256 pick(__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); }

}  // namespace exact

// sin of eight floats in [0, 120).
OSTREL_EXACT_VEC __m256 sin_f32x8(__m256 x) {
  return _mm256_set_m128(exact::sin4(_mm256_extractf128_ps(x, 1)), exact::sin4(_mm256_castps256_ps128(x)));
}

// 2^x of eight floats of magnitude below 128.
OSTREL_EXACT_VEC __m256 exp2_f32x8(__m256 x) {
  return _mm256_set_m128(exact::exp2_4(_mm256_extractf128_ps(x, 1)), exact::exp2_4(_mm256_castps256_ps128(x)));
}

// tan of eight floats in [2^-13, 1.5). Only the paths some lane takes are
// worked out (a sweep stays on one for many frames).
OSTREL_EXACT_VEC __m256 tan_f32x8(__m256 x_in) {
  using namespace exact;
  // Above pi/4 the argument is reduced by its quadrant.
  const __m256 reduce =
      _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_castps_si256(x_in), _mm256_set1_epi32(0x3f490fda)));
  __m256 hi = x_in, lo = _mm256_setzero_ps();
  __m256i iy = _mm256_set1_epi32(1);
  if (!_mm256_testz_ps(reduce, reduce)) {
    __m128 h0, l0, h1, l1;
    __m128i n0, n1;
    reduce4(_mm256_castps256_ps128(x_in), h0, l0, n0);
    reduce4(_mm256_extractf128_ps(x_in, 1), h1, l1, n1);
    const __m256i n = _mm256_set_m128i(n1, n0);
    const __m256i odd_iy =
        _mm256_sub_epi32(_mm256_set1_epi32(1), _mm256_and_si256(_mm256_add_epi32(n, n), _mm256_set1_epi32(2)));
    hi = pick(reduce, _mm256_set_m128(h1, h0), x_in);
    lo = pick(reduce, _mm256_set_m128(l1, l0), lo);
    iy = _mm256_castps_si256(pick(reduce, _mm256_castsi256_ps(odd_iy), _mm256_castsi256_ps(iy)));
  }
  // The kernel; arguments of 0.6744 and more go through pi/4 - x.
  const __m256i hx = _mm256_castps_si256(hi);
  const __m256 big = _mm256_castsi256_ps(
      _mm256_cmpgt_epi32(_mm256_and_si256(hx, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x3f2ca13f)));
  const bool any_big = !_mm256_testz_ps(big, big);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 flip = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), hx)), sign);
  __m256 x = hi, y = lo, folded = hi;
  if (any_big) {
    folded = _mm256_add_ps(_mm256_sub_ps(_mm256_set1_ps(kPio4Lo), _mm256_xor_ps(lo, flip)),
                           _mm256_sub_ps(_mm256_set1_ps(kPio4), _mm256_xor_ps(hi, flip)));
    x = pick(big, folded, hi);
    y = pick(big, _mm256_setzero_ps(), lo);
  }
  const __m256 z = _mm256_mul_ps(x, x);
  const __m256 w = _mm256_mul_ps(z, z);
  constexpr float kOdd[] = {kT9, kT7, kT5, kT3, kT1}, kEven[] = {kT10, kT8, kT6, kT4, kT2};
  __m256 r = _mm256_set1_ps(kT11), v = _mm256_set1_ps(kT12);
  for (int i = 0; i < 5; ++i) {
    r = _mm256_add_ps(_mm256_mul_ps(r, w), _mm256_set1_ps(kOdd[i]));
    v = _mm256_add_ps(_mm256_mul_ps(v, w), _mm256_set1_ps(kEven[i]));
  }
  v = _mm256_mul_ps(v, z);
  const __m256 s = _mm256_mul_ps(z, x);
  r = _mm256_add_ps(y, _mm256_mul_ps(z, _mm256_add_ps(_mm256_mul_ps(s, _mm256_add_ps(r, v)), y)));
  r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_set1_ps(kT0), s));
  __m256 out = _mm256_add_ps(x, r);
  const __m256 vy = _mm256_cvtepi32_ps(iy);
  const __m256 minus = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), iy));
  if (!_mm256_testz_ps(minus, _mm256_andnot_ps(big, minus))) {
    // -1/(x + r), keeping the bits a plain division would lose.
    const __m256 high = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0xfffff000u)));
    const __m256 zt = _mm256_and_ps(out, high);
    const __m256 tail = _mm256_sub_ps(r, _mm256_sub_ps(zt, x));
    const __m256 a = _mm256_div_ps(_mm256_set1_ps(-1.0f), out);
    const __m256 t = _mm256_and_ps(a, high);
    const __m256 s2 = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(t, zt));
    out = pick(minus, _mm256_add_ps(t, _mm256_mul_ps(a, _mm256_add_ps(s2, _mm256_mul_ps(t, tail)))), out);
  }
  if (any_big) {
    const __m256 sum = _mm256_add_ps(x, r);
    const __m256 q = _mm256_sub_ps(_mm256_div_ps(_mm256_mul_ps(sum, sum), _mm256_add_ps(sum, vy)), r);
    const __m256 d = _mm256_sub_ps(x, q);
    const __m256 folded_out = _mm256_xor_ps(_mm256_sub_ps(vy, _mm256_add_ps(d, d)), flip);
    // Within 2^-13 of pi/4 the folded argument gives the value directly.
    const __m256 near =
        _mm256_and_ps(big, _mm256_cmp_ps(_mm256_andnot_ps(sign, folded), _mm256_set1_ps(0x1p-13f), _CMP_LT_OQ));
    const __m256 near_out = _mm256_mul_ps(
        _mm256_xor_ps(vy, flip), _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_add_ps(vy, vy), folded)));
    out = pick(near, near_out, pick(big, folded_out, out));
  }
  return out;
}

namespace exact {

// Lane masks of the helpers below: hx > limit (limits below 2^31), k == v.
OSTREL_EXACT_VEC __m256 above(__m256i hx, std::uint32_t limit) {
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(hx, _mm256_set1_epi32(static_cast<int>(limit))));
}
OSTREL_EXACT_VEC __m256 equal(__m256i k, int v) {
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(k, _mm256_set1_epi32(v)));
}
// y with k added to its exponent (shift = k << 23).
OSTREL_EXACT_VEC __m256 scaled(__m256 y, __m256i shift) {
  return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(y), shift));
}

// e^x - 1 of eight floats of magnitude below 88.72 (27 ln 2 and more only
// when negative, giving -1), every path of the scalar kernel lane by lane.
OSTREL_EXACT_VEC __m256 expm1_8(__m256 x_in) {
  const __m256i bx = _mm256_castps_si256(x_in);
  const __m256i hx = _mm256_and_si256(bx, _mm256_set1_epi32(0x7fffffff));
  const __m256 negative = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), bx));
  const __m256 reduced = above(hx, 0x3eb17218u);                          // |x| > ln 2 / 2
  const __m256 near = _mm256_andnot_ps(above(hx, 0x3f851591u), reduced);  // and below 1.5 ln 2
  const __m256 one_ln2 = _mm256_blendv_ps(_mm256_set1_ps(kLn2Hi), _mm256_set1_ps(-kLn2Hi), negative);
  // k for the general reduction, +-1 near, 0 below.
  const __m256i k_general =
      _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kInvLn2), x_in),
                                        _mm256_blendv_ps(_mm256_set1_ps(0.5f), _mm256_set1_ps(-0.5f), negative)));
  const __m256 t_general = _mm256_cvtepi32_ps(k_general);
  const __m256 hi_general = _mm256_sub_ps(x_in, _mm256_mul_ps(t_general, _mm256_set1_ps(kLn2Hi)));
  const __m256 lo_general = _mm256_mul_ps(t_general, _mm256_set1_ps(kLn2Lo));
  const __m256 hi_near = _mm256_sub_ps(x_in, one_ln2);
  const __m256 lo_near = _mm256_blendv_ps(_mm256_set1_ps(kLn2Lo), _mm256_set1_ps(-kLn2Lo), negative);
  const __m256i k_near = _mm256_blendv_epi8(_mm256_set1_epi32(1), _mm256_set1_epi32(-1), _mm256_castps_si256(negative));
  const __m256 hi = _mm256_blendv_ps(hi_general, hi_near, near);
  const __m256 lo = _mm256_blendv_ps(lo_general, lo_near, near);
  __m256i k = _mm256_blendv_epi8(k_general, k_near, _mm256_castps_si256(near));
  k = _mm256_and_si256(k, _mm256_castps_si256(reduced));
  const __m256 xr = _mm256_sub_ps(hi, lo);
  const __m256 x = _mm256_blendv_ps(x_in, xr, reduced);
  const __m256 c = _mm256_and_ps(_mm256_sub_ps(_mm256_sub_ps(hi, xr), lo), reduced);
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 hfx = _mm256_mul_ps(half, x);
  const __m256 hxs = _mm256_mul_ps(x, hfx);
  __m256 r1 = _mm256_set1_ps(kQ5);
  r1 = _mm256_add_ps(_mm256_set1_ps(kQ4), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(_mm256_set1_ps(kQ3), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(_mm256_set1_ps(kQ2), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(_mm256_set1_ps(kQ1), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(one, _mm256_mul_ps(hxs, r1));
  const __m256 t = _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(r1, hfx));
  const __m256 e =
      _mm256_mul_ps(hxs, _mm256_div_ps(_mm256_sub_ps(r1, t), _mm256_sub_ps(_mm256_set1_ps(6.0f), _mm256_mul_ps(x, t))));
  const __m256 at_zero = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_mul_ps(x, e), hxs));
  const __m256 e2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(x, _mm256_sub_ps(e, c)), c), hxs);
  const __m256 minus_one = _mm256_sub_ps(_mm256_mul_ps(half, _mm256_sub_ps(x, e2)), half);  // k = -1
  const __m256 plus_one =
      _mm256_blendv_ps(_mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_sub_ps(x, e2))),
                       _mm256_mul_ps(_mm256_set1_ps(-2.0f), _mm256_sub_ps(e2, _mm256_add_ps(x, half))),
                       _mm256_cmp_ps(x, _mm256_set1_ps(-0.25f), _CMP_LT_OQ));  // k = 1
  const __m256i shift = _mm256_slli_epi32(k, 23);
  const __m256 far = _mm256_sub_ps(scaled(_mm256_sub_ps(one, _mm256_sub_ps(e2, x)), shift), one);  // k <= -2 or k > 56
  const __m256 below_23 =
      scaled(_mm256_sub_ps(_mm256_castsi256_ps(_mm256_sub_epi32(_mm256_set1_epi32(0x3f800000),
                                                                _mm256_srlv_epi32(_mm256_set1_epi32(0x1000000), k))),
                           _mm256_sub_ps(e2, x)),
             shift);  // 2 <= k < 23
  const __m256 from_23 =
      scaled(_mm256_add_ps(_mm256_sub_ps(x, _mm256_add_ps(e2, _mm256_castsi256_ps(_mm256_slli_epi32(
                                                                  _mm256_sub_epi32(_mm256_set1_epi32(0x7f), k), 23)))),
                           one),
             shift);  // 23 <= k <= 56
  const __m256 k_far = _mm256_or_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(-1), k)),
                                    _mm256_castsi256_ps(_mm256_cmpgt_epi32(k, _mm256_set1_epi32(56))));
  const __m256 k_low = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(23), k));
  __m256 out = _mm256_blendv_ps(from_23, below_23, k_low);
  out = _mm256_blendv_ps(out, far, k_far);
  out = _mm256_blendv_ps(out, plus_one, equal(k, 1));
  out = _mm256_blendv_ps(out, minus_one, equal(k, -1));
  out = _mm256_blendv_ps(out, at_zero, equal(k, 0));
  // Below 2^-25 the argument itself; from 27 ln 2 down, -1.
  const __m256 tiny = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x33000000), hx));
  const __m256 t_tiny = _mm256_add_ps(_mm256_set1_ps(0x1.93e594p+99f), x_in);
  out = _mm256_blendv_ps(
      out, _mm256_sub_ps(x_in, _mm256_sub_ps(t_tiny, _mm256_add_ps(_mm256_set1_ps(0x1.93e594p+99f), x_in))), tiny);
  const __m256 floor_minus = _mm256_and_ps(negative, above(hx, 0x4195b843u));
  return _mm256_blendv_ps(out, _mm256_set1_ps(0x1.4484cp-100f - 1.0f), floor_minus);
}

}  // namespace exact

// tanh of eight finite floats.
OSTREL_EXACT_VEC __m256 tanh_f32x8(__m256 x) {
  using namespace exact;
  const __m256i jx = _mm256_castps_si256(x);
  const __m256i ix = _mm256_and_si256(jx, _mm256_set1_epi32(0x7fffffff));
  const __m256 ax = _mm256_castsi256_ps(ix);
  const __m256 big = _mm256_castsi256_ps(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x3f7fffff)));
  const __m256 arg = _mm256_blendv_ps(_mm256_mul_ps(_mm256_set1_ps(-2.0f), ax), _mm256_add_ps(ax, ax), big);
  const __m256 t = expm1_8(arg);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 z_big = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(two, _mm256_add_ps(t, two)));
  const __m256 z_small = _mm256_div_ps(_mm256_xor_ps(t, _mm256_set1_ps(-0.0f)), _mm256_add_ps(t, two));
  __m256 z = _mm256_blendv_ps(z_small, z_big, big);
  z = _mm256_blendv_ps(z, _mm256_set1_ps(1.0f - 0x1.4484cp-100f),
                       _mm256_castsi256_ps(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x41afffff))));
  z = _mm256_or_ps(z, _mm256_and_ps(_mm256_castsi256_ps(jx), _mm256_set1_ps(-0.0f)));  // the sign of x
  const __m256 tiny = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x24000000), ix));
  z = _mm256_blendv_ps(z, _mm256_mul_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), x)), tiny);
  return _mm256_blendv_ps(z, x, _mm256_castsi256_ps(_mm256_cmpeq_epi32(ix, _mm256_setzero_si256())));
}

#undef OSTREL_EXACT_VEC

// GCC 12 takes the "undefined" pass-through operands of the AVX-512
// conversions for reads of uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace exact {

[[gnu::always_inline]] inline OSTREL_DSP_AVX512 __m512d flip_sign(__m512d v, __m512i flip) {
  return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(v), flip));
}

}  // namespace exact

// sin_f32x8 with the double-precision work of all eight lanes in one
// 512-bit vector, for processors with AVX-512: the same operations lane by
// lane as sin4, so the same bits.
[[gnu::always_inline]] inline OSTREL_DSP_AVX512 __m256 sin_f32x8_wide(__m256 y) {
  using namespace exact;
  const __m512d x = _mm512_cvtps_pd(y);
  __m256i n = _mm512_cvttpd_epi32(_mm512_mul_pd(x, _mm512_set1_pd(kHalfPiInv)));
  n = _mm256_srai_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(0x800000)), 24);
  const __m512d xr = _mm512_fnmadd_pd(_mm512_cvtepi32_pd(n), _mm512_set1_pd(kHalfPi), x);
  const __m512d x2 = _mm512_mul_pd(xr, xr);
  const __m512i n64 = _mm512_cvtepi32_epi64(n);
  // Quadrants 2 and 3 flip the sign of the sine's argument and of the cosine's coefficients.
  const __m512i flip = _mm512_slli_epi64(_mm512_and_si512(n64, _mm512_set1_epi64(2)), 62);
  const __mmask8 odd = _mm512_test_epi64_mask(n64, _mm512_set1_epi64(1));
  __m512d sine = x2, cosine = x2;
  if (odd != 0xff) {
    const __m512d xs = flip_sign(xr, flip);
    const __m512d s1 = _mm512_fmadd_pd(x2, _mm512_set1_pd(kS3), _mm512_set1_pd(kS2));
    const __m512d x3 = _mm512_mul_pd(x2, xs);
    const __m512d x7 = _mm512_mul_pd(x2, x3);
    sine = _mm512_fmadd_pd(s1, x7, _mm512_fmadd_pd(x3, _mm512_set1_pd(kS1), xs));
  }
  if (odd != 0) {
    const __m512d x4 = _mm512_mul_pd(x2, x2);
    const __m512d c1 = _mm512_fmadd_pd(x2, flip_sign(_mm512_set1_pd(kC1), flip), flip_sign(_mm512_set1_pd(kC0), flip));
    const __m512d c2 = _mm512_fmadd_pd(x2, flip_sign(_mm512_set1_pd(kC4), flip), flip_sign(_mm512_set1_pd(kC3), flip));
    const __m512d x6 = _mm512_mul_pd(x2, x4);
    cosine = _mm512_fmadd_pd(c2, x6, _mm512_fmadd_pd(x4, flip_sign(_mm512_set1_pd(kC2), flip), c1));
  }
  const __m256 out = _mm512_cvtpd_ps(_mm512_mask_blend_pd(odd, sine, cosine));
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(y), 20), _mm256_set1_epi32(0x7ff));
  return _mm256_blendv_ps(out, y, _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x398), top)));
}

#pragma GCC diagnostic pop

#endif

}  // namespace ostrel::dsp::detail
