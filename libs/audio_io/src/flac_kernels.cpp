#include "flac_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_FLAC_X86 1
#endif

namespace ostrel::audio_io::detail {

namespace {

inline std::uint64_t fold(std::int64_t r) { return (std::uint64_t(r) << 1) ^ std::uint64_t(r >> 63); }

#if OSTREL_FLAC_X86
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

FixedSums fixed_sums_plain(const std::int64_t* x, std::size_t n) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (std::size_t i = 4; i < n; ++i) {
    const std::int64_t d1 = x[i] - x[i - 1], d1b = x[i - 1] - x[i - 2], d1c = x[i - 2] - x[i - 3],
                       d1d = x[i - 3] - x[i - 4];
    const std::int64_t d2 = d1 - d1b, d2b = d1b - d1c, d2c = d1c - d1d;
    const std::int64_t d3 = d2 - d2b, d3b = d2b - d2c;
    s0 += fold(x[i]);
    s1 += fold(d1);
    s2 += fold(d2);
    s3 += fold(d3);
    s4 += fold(d3 - d3b);
  }
  return {s0, s1, s2, s3, s4};
}

std::uint64_t shifted_sum_plain(const std::uint64_t* u, std::size_t n, unsigned k) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += u[i] >> k;
  return s;
}

#if OSTREL_FLAC_X86

namespace {

__attribute__((target("avx2"))) inline __m256i fold4(__m256i r) {
  return _mm256_xor_si256(_mm256_slli_epi64(r, 1), _mm256_cmpgt_epi64(_mm256_setzero_si256(), r));
}

__attribute__((target("avx2"))) inline __m256i load4(const std::int64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline std::uint64_t lanes_sum(__m256i v) {
  alignas(32) std::uint64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
  return l[0] + l[1] + l[2] + l[3];
}

}  // namespace

__attribute__((target("avx2"))) FixedSums fixed_sums_avx2(const std::int64_t* x, std::size_t n) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
  std::size_t i = 4;
  for (; i + 4 <= n; i += 4) {
    const __m256i a0 = load4(x + i), a1 = load4(x + i - 1), a2 = load4(x + i - 2), a3 = load4(x + i - 3),
                  a4 = load4(x + i - 4);
    const __m256i d1 = _mm256_sub_epi64(a0, a1), d1b = _mm256_sub_epi64(a1, a2), d1c = _mm256_sub_epi64(a2, a3),
                  d1d = _mm256_sub_epi64(a3, a4);
    const __m256i d2 = _mm256_sub_epi64(d1, d1b), d2b = _mm256_sub_epi64(d1b, d1c), d2c = _mm256_sub_epi64(d1c, d1d);
    const __m256i d3 = _mm256_sub_epi64(d2, d2b), d3b = _mm256_sub_epi64(d2b, d2c);
    s0 = _mm256_add_epi64(s0, fold4(a0));
    s1 = _mm256_add_epi64(s1, fold4(d1));
    s2 = _mm256_add_epi64(s2, fold4(d2));
    s3 = _mm256_add_epi64(s3, fold4(d3));
    s4 = _mm256_add_epi64(s4, fold4(_mm256_sub_epi64(d3, d3b)));
  }
  FixedSums tail = i < n ? fixed_sums_plain(x + i - 4, n - i + 4) : FixedSums{};
  return {lanes_sum(s0) + tail[0], lanes_sum(s1) + tail[1], lanes_sum(s2) + tail[2], lanes_sum(s3) + tail[3],
          lanes_sum(s4) + tail[4]};
}

__attribute__((target("avx2"))) std::uint64_t shifted_sum_avx2(const std::uint64_t* u, std::size_t n, unsigned k) {
  __m256i a = _mm256_setzero_si256(), b = a;
  const __m128i count = _mm_cvtsi32_si128(int(k));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a = _mm256_add_epi64(a, _mm256_srl_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i)), count));
    b = _mm256_add_epi64(b, _mm256_srl_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i + 4)), count));
  }
  return lanes_sum(_mm256_add_epi64(a, b)) + shifted_sum_plain(u + i, n - i, k);
}

FixedSums fixed_sums(const std::int64_t* x, std::size_t n) {
  return have_avx2() ? fixed_sums_avx2(x, n) : fixed_sums_plain(x, n);
}

std::uint64_t shifted_sum(const std::uint64_t* u, std::size_t n, unsigned k) {
  return have_avx2() ? shifted_sum_avx2(u, n, k) : shifted_sum_plain(u, n, k);
}

#else

FixedSums fixed_sums_avx2(const std::int64_t* x, std::size_t n) { return fixed_sums_plain(x, n); }
std::uint64_t shifted_sum_avx2(const std::uint64_t* u, std::size_t n, unsigned k) {
  return shifted_sum_plain(u, n, k);
}
FixedSums fixed_sums(const std::int64_t* x, std::size_t n) { return fixed_sums_plain(x, n); }
std::uint64_t shifted_sum(const std::uint64_t* u, std::size_t n, unsigned k) { return shifted_sum_plain(u, n, k); }

#endif

}  // namespace ostrel::audio_io::detail
