// Waveform overview: the multi-resolution min/max summary of a channel that
// the timeline draws from.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/audio_io/decoded_audio.hpp"

namespace ostrel::model {

// Samples per entry of level 0, and entries per entry of each coarser level.
inline constexpr std::size_t kWaveformBlock = 32;
inline constexpr std::size_t kWaveformFanIn = 4;

struct WaveformPeak {
  float min = 0.0f;
  float max = 0.0f;
  float sum_squares = 0.0f;

  friend bool operator==(const WaveformPeak&, const WaveformPeak&) = default;
};

struct WaveformOverview {
  std::vector<std::vector<WaveformPeak>> levels;  // finest first; the last has one entry
  std::uint64_t frames = 0;                       // the channel's sample count

  friend bool operator==(const WaveformOverview&, const WaveformOverview&) = default;
};

WaveformOverview build_waveform_overview(std::span<const float> samples);
// One overview per channel, in channel order.
std::vector<WaveformOverview> build_waveform_peaks(const std::vector<std::vector<float>>& channels);
std::vector<WaveformOverview> build_waveform_peaks(const audio_io::DecodedAudio& audio);

}  // namespace ostrel::model
