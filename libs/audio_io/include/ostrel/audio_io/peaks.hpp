// Waveform peak pyramid: min, max and sum of squares over blocks of 32
// samples, then groups of 4 entries per level, for drawing at any zoom.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::audio_io {

struct PeakEntry {
  float min = 0;
  float max = 0;
  float sum = 0;  // sum of squares
  friend bool operator==(const PeakEntry&, const PeakEntry&) = default;
};

inline constexpr std::uint64_t kPeakBlock = 32;
inline constexpr std::uint64_t kPeakFanIn = 4;
inline constexpr std::uint64_t kMaxPeakColumns = 1 << 20;

// The value of an empty range.
inline constexpr PeakEntry kNeutralPeak{__builtin_huge_valf(), -__builtin_huge_valf(), 0.0f};

struct WaveformPeaks {
  std::vector<std::vector<PeakEntry>> levels;  // level 0: one entry per 32 samples
  std::uint64_t sample_count = 0;
};

struct PeakColumn {
  bool valid = false;
  float min = 0;
  float max = 0;
};

struct RmsColumn {
  bool valid = false;
  float value = 0;
};


WaveformPeaks build_peak_pyramid(std::span<const float> samples);

// [start, end) of the same samples the pyramid was built from.
PeakEntry peak_range_query(const WaveformPeaks& peaks, std::span<const float> samples, std::uint64_t start,
                           std::uint64_t end);

// The same query over a pyramid of this layout kept in another record:
// `levels` is a list of levels (level 0 finest), `entry` turns one of its
// entries into a PeakEntry, and `sample_count` is the count it was built
// from. An empty range gives kNeutralPeak.
template <class Levels, class ToEntry>
PeakEntry peak_range_query(const Levels& levels, ToEntry&& entry, std::uint64_t sample_count,
                           std::span<const float> samples, std::uint64_t start, std::uint64_t end) {
  PeakEntry e = kNeutralPeak;
  // NaN never becomes a minimum or maximum; only finite samples are squared.
  const auto reduce = [&](std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t i = a; i < b; ++i) {
      const float x = samples[static_cast<std::size_t>(i)];
      if (x < e.min) e.min = x;
      if (x > e.max) e.max = x;
      if (std::isfinite(x)) e.sum += x * x;
    }
  };
  const auto take = [&](std::size_t level, std::uint64_t k) {
    const auto& entries = levels[level];
    if (k >= entries.size()) return;
    const PeakEntry o = entry(entries[static_cast<std::size_t>(k)]);
    if (o.min < e.min) e.min = o.min;
    if (o.max > e.max) e.max = o.max;
    e.sum += o.sum;
  };
  end = end < sample_count ? end : sample_count;
  end = end < samples.size() ? end : samples.size();
  if (start >= end || levels.empty()) return e;
  std::uint64_t i = (start + kPeakBlock - 1) / kPeakBlock, f = end / kPeakBlock;
  if (i >= f) {
    reduce(start, end);
    return e;
  }
  reduce(start, i * kPeakBlock);
  reduce(f * kPeakBlock, end);
  for (std::size_t level = 0;; ++level) {
    if (level + 1 == levels.size() || f - i < 8) {
      for (std::uint64_t k = i; k < f; ++k) take(level, k);
      break;
    }
    while (i % kPeakFanIn) take(level, i++);
    while (f % kPeakFanIn) take(level, --f);
    i /= kPeakFanIn;
    f /= kPeakFanIn;
  }
  return e;
}

std::vector<PeakColumn> peak_columns_min_max(const WaveformPeaks& peaks, std::span<const float> samples,
                                             double origin, double samples_per_column, double overlap,
                                             std::uint64_t columns);
std::vector<RmsColumn> peak_columns_rms(const WaveformPeaks& peaks, std::span<const float> samples, double origin,
                                        double samples_per_column, double overlap, std::uint64_t columns);

}  // namespace ostrel::audio_io
