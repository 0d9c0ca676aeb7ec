/*
 * Adds up shifted residuals for the Rice parameter search. shifted_sum asks the processor once
 * whether it has AVX2 and then picks the build; on other architectures both names end in the plain
 * loop. The AVX2 build hands its leftover values to the plain one.
 */
#include "flac_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_FLAC_X86 1
#endif

namespace ostrel::audio_io::detail {

namespace {

#if OSTREL_FLAC_X86
bool have_avx2() {
  // A function-local static, so the processor is queried on the first call and the answer kept.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

std::uint64_t shifted_sum_plain(const std::uint64_t* u, std::size_t n, unsigned k) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += u[i] >> k;
  return s;
}

#if OSTREL_FLAC_X86

namespace {

__attribute__((target("avx2"))) inline std::uint64_t lanes_sum(__m256i v) {
  alignas(32) std::uint64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
  return l[0] + l[1] + l[2] + l[3];
}

}  // namespace

__attribute__((target("avx2"))) std::uint64_t shifted_sum_avx2(const std::uint64_t* u, std::size_t n, unsigned k) {
  __m256i a = _mm256_setzero_si256(), b = a;
  const __m128i count = _mm_cvtsi32_si128(int(k));
  std::size_t i = 0;
  // Eight values a round in two accumulators of four 64-bit lanes; for n = 19, sixteen go here and
  // three to the plain loop.
  for (; i + 8 <= n; i += 8) {
    a = _mm256_add_epi64(a, _mm256_srl_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i)), count));
    b = _mm256_add_epi64(b, _mm256_srl_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i + 4)), count));
  }
  return lanes_sum(_mm256_add_epi64(a, b)) + shifted_sum_plain(u + i, n - i, k);
}

std::uint64_t shifted_sum(const std::uint64_t* u, std::size_t n, unsigned k) {
  return have_avx2() ? shifted_sum_avx2(u, n, k) : shifted_sum_plain(u, n, k);
}

#else

std::uint64_t shifted_sum_avx2(const std::uint64_t* u, std::size_t n, unsigned k) {
  return shifted_sum_plain(u, n, k);
}
std::uint64_t shifted_sum(const std::uint64_t* u, std::size_t n, unsigned k) { return shifted_sum_plain(u, n, k); }

#endif

}  // namespace ostrel::audio_io::detail
