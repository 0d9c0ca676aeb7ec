#pragma once
// Beats from detected onsets and a tempo from their spacing, as the Beat
// Mapper finds them.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::engine {

// The positions sorted, keeping the first and then each one at least
// `min_spacing` samples after the last one kept.
std::vector<std::int64_t> thin_beats(std::vector<std::int64_t> positions, std::int64_t min_spacing);

// 60 x rate / the median beat spacing (the upper middle one of an even
// count), folded into 70..180 bpm by octaves and rounded to two decimals;
// none with fewer than two distinct beats.
std::optional<double> estimate_tempo(std::span<const std::int64_t> beats, std::uint32_t sample_rate);

}  // namespace ostrel::engine
