#pragma once
// Whole-buffer operations of offline processing: a plug-in run with its
// latency removed, peak normalisation, and the region step of strip silence.
// They run on the calling thread and keep no state.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/dsp/resample.hpp"

namespace ostrel::dsp {

// Runs `plugin` over the channels in place in blocks of 1024 frames: prepares
// it (effective rate, 1024 frames, one channel per buffer), resets it, and
// drops the first latency() output frames so the result lines up with the
// input. Channels keep their lengths; non-finite output becomes 0.
void process_with_plugin_offline(AudioChannels& channels, Plugin& plugin, float sample_rate);

// Scales every channel so the largest finite magnitude reaches `target_db`
// (NaN counts as 0 dB, at most 24 dB, at or below -144 dB gives silence).
// Silence stays unchanged; non-finite samples are not measured.
void normalize_offline(AudioChannels& channels, float target_db);

// A region [start, end) in sample positions from the start of a scan.
using SampleRegion = std::pair<std::uint64_t, std::uint64_t>;

// What the strip-silence scan found over a range.
struct SilenceScan {
  std::optional<std::uint64_t> open_region;  // start of the region still open
  std::vector<SampleRegion> closed_regions;  // increasing, apart
  std::uint64_t min_gap = 0;                 // setting of the scan
  std::uint64_t length = 0;                  // positions covered
  std::uint64_t last_loud = 0;               // last loud frame seen
  float threshold = 0.0f;                    // setting of the scan
};

// Closes the open region, widens every region by `pre_roll` before and
// `post_roll` after, keeps it inside 0..length and merges regions that
// overlap or touch. The result is increasing, non-empty regions apart from
// one another.
std::vector<SampleRegion> finish_silence_regions(SilenceScan scan, std::uint64_t pre_roll, std::uint64_t post_roll);

}  // namespace ostrel::dsp
