// Saturating int64 arithmetic for positions, lengths and offsets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ostrel/platform/saturating.hpp"

namespace ostrel::model::detail {

using platform::sat_add;
using platform::sat_sub;

inline std::int64_t clamp_i64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(hi, v)); }

}  // namespace ostrel::model::detail
