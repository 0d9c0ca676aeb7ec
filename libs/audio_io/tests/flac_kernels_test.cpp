// The FLAC encoder's AVX2 sum must equal the plain one (the encoder's
// output depends on them), at every length and with extreme values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flac_kernels.hpp"

namespace ostrel::audio_io::detail {
namespace flac_kernels_test {
namespace {

TEST(FlacKernels, Avx2SumsEqualThePlainOnes) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 40; ++round) {
    // Lengths around the vector widths, and a whole block.
    const std::size_t n = round < 36 ? std::size_t(4 + round) : std::size_t(4096 + round);
    // Folded residuals that fill all 64 bits, and smaller ones.
    std::vector<std::uint64_t> u(n);
    for (std::size_t i = 0; i < n; ++i) u[i] = next() >> (round % 2 ? 0 : 30);
    SCOPED_TRACE(n);
    for (unsigned k : {0u, 1u, 7u, 14u, 30u, 63u})
      EXPECT_EQ(shifted_sum_avx2(u.data(), n, k), shifted_sum_plain(u.data(), n, k)) << "k " << k;
  }
}

}  // namespace
}  // namespace flac_kernels_test
}  // namespace ostrel::audio_io::detail
