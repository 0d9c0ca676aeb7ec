// Saturating int64 arithmetic: positions and tick counts clamp at the limits
// instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

#include "ostrel/platform/saturating.hpp"

namespace ostrel::timebase::detail {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using platform::sat_add;
using platform::sat_mul;
using platform::sat_sub;

inline std::int64_t saturate(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// Division rounded toward minus infinity (b > 0).
inline __int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace ostrel::timebase::detail
