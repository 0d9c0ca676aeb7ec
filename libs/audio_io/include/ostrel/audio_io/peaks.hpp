// Waveform peak pyramid: min, max and sum of squares over blocks of 32
// samples, then groups of 4 entries per level, for drawing at any zoom.
#pragma once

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

inline constexpr std::uint64_t kPeakBlock = 32;
inline constexpr std::uint64_t kPeakFanIn = 4;
inline constexpr std::uint64_t kMaxPeakColumns = 1 << 20;

WaveformPeaks build_peak_pyramid(std::span<const float> samples);

// [start, end) of the same samples the pyramid was built from.
PeakEntry peak_range_query(const WaveformPeaks& peaks, std::span<const float> samples, std::uint64_t start,
                           std::uint64_t end);

std::vector<PeakColumn> peak_columns_min_max(const WaveformPeaks& peaks, std::span<const float> samples,
                                             double origin, double samples_per_column, double overlap,
                                             std::uint64_t columns);
std::vector<RmsColumn> peak_columns_rms(const WaveformPeaks& peaks, std::span<const float> samples, double origin,
                                        double samples_per_column, double overlap, std::uint64_t columns);

}  // namespace ostrel::audio_io
