#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace ostrel::mix::detail {

// Float kernels are built for AVX2 and the baseline. The integer checks of
// the bits give the same results at every vector width, so they may also
// use the widest one the processor has.
#if defined(__x86_64__) && !defined(__clang__)
#define OSTREL_MIX_CLONES __attribute__((target_clones("avx2", "default")))
#define OSTREL_MIX_INT_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define OSTREL_MIX_CLONES
#define OSTREL_MIX_INT_CLONES
#endif

namespace {

// The largest of f(bits) over the values, for an f whose results are
// compared as unsigned integers. The maximum is taken in 32 lanes at a time,
// which the compiler keeps in several independent vector registers: one
// register would make every step wait for the one before. The result is the
// same in any order, since a maximum of integers has no ties to break.
template <typename F>
[[gnu::always_inline]] inline std::uint32_t max_of_bits(const float* x, std::size_t n, F f) {
  constexpr std::size_t kLanes = 32;
  std::size_t i = 0;
  std::uint32_t top = 0;
  if (n >= kLanes) {
    std::uint32_t lanes[kLanes] = {};
    for (; i + kLanes <= n; i += kLanes)
      for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = std::max(lanes[k], f(std::bit_cast<std::uint32_t>(x[i + k])));
    for (std::size_t k = 0; k < kLanes; ++k) top = std::max(top, lanes[k]);
  }
  for (; i < n; ++i) top = std::max(top, f(std::bit_cast<std::uint32_t>(x[i])));
  return top;
}

}  // namespace

// Only infinities and NaNs have an all-ones exponent, so the largest
// magnitude's bit pattern, sign cleared, tells whether any value is one.
OSTREL_MIX_INT_CLONES bool finite_all(const float* x, std::size_t n) {
  return max_of_bits(x, n, [](std::uint32_t b) { return b & 0x7FFFFFFFu; }) < 0x7F800000u;
}

// The bits of non-negative floats order like their values, so the largest
// magnitude is the largest bit pattern once the sign is cleared and
// non-finite values are masked to 0. An integer maximum vectorises (a float
// one with a fixed order of ties does not) and gives the same value.
OSTREL_MIX_INT_CLONES float peak_magnitude(const float* x, std::size_t n) {
  return std::bit_cast<float>(max_of_bits(x, n, [](std::uint32_t b) {
    const std::uint32_t a = b & 0x7FFFFFFFu;
    // All ones for finite values (an all-ones exponent plus one step
    // carries into the sign bit, which no finite value does); a compare would
    // become a branch-free scalar chain instead of vector lanes.
    const std::uint32_t keep = ((a + 0x00800000u) >> 31) - 1u;
    return a & keep;
  }));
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
