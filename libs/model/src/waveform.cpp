#include "ostrel/model/waveform.hpp"

#include <cmath>
#include <limits>

namespace ostrel::model {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparisons with NaN are false, so a NaN candidate never replaces a value.
float smaller(float current, float candidate) { return candidate < current ? candidate : current; }
float larger(float current, float candidate) { return candidate > current ? candidate : current; }

}  // namespace

WaveformOverview build_waveform_overview(std::span<const float> samples) {
  WaveformOverview overview;
  overview.frames = samples.size();
  if (samples.empty()) return overview;

  std::vector<WaveformPeak> level;
  level.reserve((samples.size() + kWaveformBlock - 1) / kWaveformBlock);
  for (std::size_t i = 0; i < samples.size(); i += kWaveformBlock) {
    const std::size_t end = std::min(samples.size(), i + kWaveformBlock);
    WaveformPeak peak{kInf, -kInf, 0.0f};
    for (std::size_t k = i; k < end; ++k) {
      const float s = samples[k];
      peak.min = smaller(peak.min, s);
      peak.max = larger(peak.max, s);
      if (std::isfinite(s)) peak.sum_squares += s * s;
    }
    level.push_back(peak);
  }
  overview.levels.push_back(std::move(level));

  while (overview.levels.back().size() >= 2) {
    const std::vector<WaveformPeak>& below = overview.levels.back();
    std::vector<WaveformPeak> up;
    up.reserve((below.size() + kWaveformFanIn - 1) / kWaveformFanIn);
    for (std::size_t i = 0; i < below.size(); i += kWaveformFanIn) {
      const std::size_t end = std::min(below.size(), i + kWaveformFanIn);
      WaveformPeak peak{kInf, -kInf, 0.0f};
      for (std::size_t k = i; k < end; ++k) {
        peak.min = smaller(peak.min, below[k].min);
        peak.max = larger(peak.max, below[k].max);
        peak.sum_squares += below[k].sum_squares;
      }
      up.push_back(peak);
    }
    overview.levels.push_back(std::move(up));
  }
  return overview;
}

std::vector<WaveformOverview> build_waveform_peaks(const std::vector<std::vector<float>>& channels) {
  std::vector<WaveformOverview> out;
  out.reserve(channels.size());
  for (const auto& channel : channels) out.push_back(build_waveform_overview(channel));
  return out;
}

std::vector<WaveformOverview> build_waveform_peaks(const audio_io::DecodedAudio& audio) {
  return build_waveform_peaks(audio.channels);
}

}  // namespace ostrel::model
