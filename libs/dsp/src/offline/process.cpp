/*
 * Runs three independent passes over whole multichannel buffers: processing through a plugin in
 * fixed blocks, scaling to a target peak, and padding and merging the regions found by a silence
 * scan. The first two write back into the caller's channels and keep each channel's length. The
 * third works on its own copy of the scan and returns a new list. No state is shared between them.
 */
#include "ostrel/dsp/offline_process.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace ostrel::dsp {

namespace {

constexpr std::size_t kOfflineBlock = 1024;
constexpr std::uint64_t kMaxLatency = std::uint64_t{1} << 28;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void process_with_plugin_offline(AudioChannels& channels, Plugin& plugin, float sample_rate) {
  const float rate =
      (!std::isfinite(sample_rate) || sample_rate < 1000.0f) ? 48000.0f : std::min(sample_rate, 1536000.0f);
  const std::size_t count = channels.size();
  std::size_t length = 0;
  for (const auto& c : channels) length = std::max(length, c.size());

  plugin.prepare(rate, static_cast<std::uint32_t>(kOfflineBlock), static_cast<std::uint32_t>(count));
  plugin.reset();
  const auto latency = static_cast<std::size_t>(std::min(plugin.latency(), kMaxLatency));

  AudioChannels output(count, std::vector<float>(length, 0.0f));
  AudioChannels work(count, std::vector<float>(kOfflineBlock, 0.0f));
  std::vector<std::span<float>> spans(count);

  // Feeds extra zeros to push the delayed tail out. With length 1000 and latency 100, blocks of
  // 1024 and 76 run, and processed sample 100 lands at output 0.
  const std::size_t total = length + latency;
  for (std::size_t i = 0; i < total; i += kOfflineBlock) {
    const std::size_t n = std::min(total - i, kOfflineBlock);
    for (std::size_t k = 0; k < count; ++k) {
      const auto& in = channels[k];
      // The plugin overwrites this buffer in place, so the whole block is refilled each time, with
      // zeros past a shorter channel's end.
      for (std::size_t j = 0; j < kOfflineBlock; ++j) work[k][j] = (j < n && i + j < in.size()) ? in[i + j] : 0.0f;
      spans[k] = std::span<float>(work[k].data(), n);
    }
    plugin.process(spans, n);
    for (std::size_t k = 0; k < count; ++k)
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t at = i + j;
        // Testing against latency first keeps the unsigned subtraction from wrapping.
        if (at < latency || at - latency >= length) continue;
        const float v = work[k][j];
        output[k][at - latency] = std::isfinite(v) ? v : 0.0f;
      }
  }
  for (std::size_t k = 0; k < count; ++k) {
    auto& in = channels[k];
    std::copy_n(output[k].begin(), std::min(length, in.size()), in.begin());
  }
}

void normalize_offline(AudioChannels& channels, float target_db) {
  float amplitude = 0.0f;
  // A NaN would survive the min and fail the next comparison, leaving amplitude at 0 and silencing
  // the audio.
  if (std::isnan(target_db)) target_db = 0.0f;
  target_db = std::min(target_db, 24.0f);
  if (target_db > -144.0f) amplitude = std::pow(10.0f, target_db / 20.0f);

  float peak = 0.0f;
  for (const auto& c : channels)
    for (float v : c)
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  // Silent or empty input stays untouched, which also avoids dividing by zero.
  if (!(peak > 0.0f)) return;

  const float gain = amplitude / peak;
  if (std::isfinite(gain)) {
    for (auto& c : channels)
      for (float& v : c) v *= gain;
    return;
  }
  // A denormal peak overflows the f32 gain.
  const double wide = static_cast<double>(amplitude) / static_cast<double>(peak);
  for (auto& c : channels)
    for (float& v : c) v = static_cast<float>(static_cast<double>(v) * wide);
}

std::vector<SampleRegion> finish_silence_regions(SilenceScan scan, std::uint64_t pre_roll, std::uint64_t post_roll) {
  // last_loud is inclusive while region ends are exclusive, hence the 1.
  if (scan.open_region) scan.closed_regions.emplace_back(*scan.open_region, add_sat(scan.last_loud, 1));
  // The scan hands them over in order; sorting keeps the promise of an
  // increasing result even when it did not.
  std::sort(scan.closed_regions.begin(), scan.closed_regions.end());

  std::vector<SampleRegion> result;
  result.reserve(scan.closed_regions.size());
  for (const auto& [s, e] : scan.closed_regions) {
    if (e <= s) continue;  // empty or inverted: nothing to keep
    const std::uint64_t start = std::min(pre_roll > s ? 0 : s - pre_roll, scan.length);
    const std::uint64_t end = std::min(add_sat(e, post_roll), scan.length);
    // Touching regions merge too: with pre-roll 20 and post-roll 40, 100-200 and 260-300 become
    // 80-240 and 240-340, then 80-340.
    if (!result.empty() && start <= result.back().second) {
      result.back().second = std::max(result.back().second, end);
      continue;
    }
    if (end <= start) continue;  // outside the scanned range
    result.emplace_back(start, end);
  }
  std::vector<SampleRegion>().swap(scan.closed_regions);
  return result;
}

}  // namespace ostrel::dsp
