#include "kernels.hpp"

#include <bit>
#include <cstdint>

namespace ostrel::mix::detail {

#if defined(__x86_64__) && !defined(__clang__)
#define OSTREL_MIX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OSTREL_MIX_CLONES
#endif

// An all-ones exponent plus one exponent step carries into the sign bit,
// which no finite value does.
OSTREL_MIX_CLONES bool finite_all(const float* x, std::size_t n) {
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) carry |= (std::bit_cast<std::uint32_t>(x[i]) & 0x7F800000u) + 0x00800000u;
  return (carry & 0x80000000u) == 0;
}

// Magnitudes with non-finite values masked to 0, kept in eight running
// maxima so that the loop vectorises.
OSTREL_MIX_CLONES float peak_magnitude(const float* x, std::size_t n) {
  float acc[8] = {};
  auto magnitude = [](float v) {
    const std::uint32_t a = std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu;
    const std::uint32_t keep = ((a + 0x00800000u) >> 31) - 1u;
    return std::bit_cast<float>(a & keep);
  };
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t l = 0; l < 8; ++l) {
      const float m = magnitude(x[k + l]);
      acc[l] = m > acc[l] ? m : acc[l];
    }
  }
  for (; k < n; ++k) {
    const float m = magnitude(x[k]);
    acc[0] = m > acc[0] ? m : acc[0];
  }
  float peak = 0.0f;
  for (float a : acc) peak = a > peak ? a : peak;
  return peak;
}

OSTREL_MIX_CLONES void add_scaled(float* out, const float* a, float w, float gain, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] += gain * (w * a[i]);
}

OSTREL_MIX_CLONES void add_scaled2(float* out, const float* a, float wa, const float* b, float wb, float gain,
                                   std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] += gain * (wa * a[i] + wb * b[i]);
}

OSTREL_MIX_CLONES void add_gained(float* dst, const float* src, float g, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += g * src[i];
}

OSTREL_MIX_CLONES void scale(float* x, float g, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] *= g;
}

}  // namespace ostrel::mix::detail
