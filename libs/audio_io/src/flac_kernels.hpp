// The FLAC encoder's inner sum, with a plain build and an AVX2 build that
// give the same integers (sums of integers, so the order of the
// additions does not matter).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::audio_io::detail {

// The sum of u[i] >> k over [0, n).
std::uint64_t shifted_sum_plain(const std::uint64_t* u, std::size_t n, unsigned k);
std::uint64_t shifted_sum_avx2(const std::uint64_t* u, std::size_t n, unsigned k);

// The builds this processor runs (the AVX2 one when it can).
std::uint64_t shifted_sum(const std::uint64_t* u, std::size_t n, unsigned k);

}  // namespace ostrel::audio_io::detail
