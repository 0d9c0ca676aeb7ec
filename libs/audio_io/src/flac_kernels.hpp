// The FLAC encoder's inner sums, each with a plain build and an AVX2 build
// that give the same integers (sums of integers, so the order of the
// additions does not matter).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::audio_io::detail {

// For i in [4, n): the sums of the folded residuals (2r for r >= 0, -2r - 1
// below) of the fixed predictors of order 0 to 4 at x[i]. n >= 4.
using FixedSums = std::array<std::uint64_t, 5>;
FixedSums fixed_sums_plain(const std::int64_t* x, std::size_t n);
FixedSums fixed_sums_avx2(const std::int64_t* x, std::size_t n);

// The sum of u[i] >> k over [0, n).
std::uint64_t shifted_sum_plain(const std::uint64_t* u, std::size_t n, unsigned k);
std::uint64_t shifted_sum_avx2(const std::uint64_t* u, std::size_t n, unsigned k);

// The builds this processor runs (the AVX2 one when it can).
FixedSums fixed_sums(const std::int64_t* x, std::size_t n);
std::uint64_t shifted_sum(const std::uint64_t* u, std::size_t n, unsigned k);

}  // namespace ostrel::audio_io::detail
