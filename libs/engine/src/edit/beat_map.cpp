/*
 * Thins beat positions to a minimum spacing and derives a rounded tempo from the median interval.
 */
#include "ostrel/engine/beat_map.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/engine/gather.hpp"

namespace ostrel::engine {

std::vector<std::int64_t> thin_beats(std::vector<std::int64_t> positions, std::int64_t min_spacing) {
  std::sort(positions.begin(), positions.end());
  std::vector<std::int64_t> beats;
  // Distance counts from the last kept beat: 0, 50, 120 with spacing 100 keeps 0 and 120.
  for (std::int64_t x : positions)
    if (beats.empty() || x - beats.back() >= min_spacing) beats.push_back(x);
  return beats;
}

std::optional<double> estimate_tempo(std::span<const std::int64_t> beats, std::uint32_t sample_rate) {
  std::vector<double> spacings = collect_beat_intervals(beats);
  if (spacings.empty()) return std::nullopt;
  std::sort(spacings.begin(), spacings.end());
  const double median = spacings[spacings.size() / 2];
  double bpm = 60.0 * static_cast<double>(sample_rate) / median;
  int steps = 0;
  // Folds by octaves towards 70 to 180: 60 becomes 120. The step limits end both loops for extreme
  // values.
  for (int i = 0; i < 16 && bpm < 70.0; ++i, ++steps) bpm *= 2.0;
  while (bpm >= 180.0 && steps < 32) {
    bpm /= 2.0;
    ++steps;
  }
  return std::round(bpm * 100.0) / 100.0;
}

}  // namespace ostrel::engine
