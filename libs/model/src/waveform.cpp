/*
 * Turns decoded samples into min/max/sum peak levels, one overview per channel, by copying the
 * audio library's pyramid into the model's own types. The overloads taking channel lists and
 * decoded audio both end in build_waveform_overview.
 */
#include "ostrel/model/waveform.hpp"

#include "ostrel/audio_io/peaks.hpp"
#include "ostrel/platform/heap.hpp"

namespace ostrel::model {

// The audio library builds the pyramid; the model keeps it in its own record.
WaveformOverview build_waveform_overview(std::span<const float> samples) {
  audio_io::WaveformPeaks pyramid = audio_io::build_peak_pyramid(samples);
  WaveformOverview overview;
  overview.frames = pyramid.sample_count;
  overview.levels.reserve(pyramid.levels.size());
  for (const auto& level : pyramid.levels) {
    std::vector<WaveformPeak>& out = overview.levels.emplace_back();
    out.reserve(level.size());
    // Must sit between reserve and the first push_back: the storage exists by then but is still
    // unwritten, and the reserved size means the pushes never move it.
    platform::prepare_large_buffer(out.data(), level.size() * sizeof(WaveformPeak));
    for (const auto& e : level) out.push_back(WaveformPeak{e.min, e.max, e.sum});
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
