#pragma once
// Offline processing of rendered audio: the built-in operations (gain,
// invert, reverse, normalize, duplicate, varispeed, pitch shift, time
// stretch) and runs through a private built-in plug-in instance, with the
// length limits checked before any work.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;
using ProcessBuffers = std::vector<std::vector<float>>;
// Named parameter values in the order they were given.
using ProcessParams = std::vector<std::pair<std::string, float>>;

// Samples over all channels of one rendered clip or one generation.
inline constexpr std::int64_t kOfflineRenderLimit = std::int64_t{1} << 29;
// Frames a length-changing process may produce: samples in each channel,
// whatever the channel count.
inline constexpr std::int64_t kOfflineOutputLimit = std::int64_t{1} << 28;

// The value of the first pair named `name`, or `fallback`.
float named_param(const ProcessParams& params, std::string_view name, float fallback);

// True for the operation names that are not (only) plug-in ids.
bool is_offline_process_name(std::string_view id);

// "timestre" for `time_stretch`: each '_'-separated piece cut to four
// characters, joined, cut to eight.
std::string process_tag(std::string_view id);

// The settings every clip of one command shares.
struct OfflineProcessSettings {
  double ratio = 1.0;              // time_stretch, 0.25..4
  float semitones = 0.0f;          // pitch_shift, -24..24
  double speed = 1.0;              // varispeed, 0.25..4
  std::uint32_t varispeed_rate = 0;  // round(session rate / speed), at least 1
};
OfflineProcessSettings offline_process_settings(const ProcessParams& params, std::uint32_t sample_rate);

// Frames a clip of `channels` channels may have before `process` runs: the
// render limit (kOfflineRenderLimit over all channels), and for
// length-changing processes what keeps each output channel within
// kOfflineOutputLimit frames.
std::int64_t offline_process_limit(std::string_view process, const OfflineProcessSettings& settings,
                                   std::uint32_t sample_rate, std::uint32_t channels);

// Frames per channel that processing a rendered clip of `frames` frames
// holds at once: the render, and beside it the result of a length-changing
// process (for a pitch shift also the stretched audio it is resampled
// from). The other processes work on the render in place. Saturating.
std::int64_t offline_process_peak_frames(std::string_view process, const OfflineProcessSettings& settings,
                                         std::uint32_t sample_rate, std::int64_t frames);

// Runs the built-in plug-in `id` over the buffers in place with its latency
// removed; parameters it does not know are ignored. Fails with the
// parameter error "cannot create `{}`" of `command`.
tl::expected<void, CommandError> process_with_builtin_plugin(std::string_view command, std::string_view id,
                                                             const ProcessParams& params, ProcessBuffers& buffers,
                                                             std::uint32_t sample_rate);

// Applies `process` (an operation name or a built-in plug-in id) to the
// buffers.
tl::expected<ProcessBuffers, CommandError> apply_offline_process(std::string_view command, std::string_view process,
                                                                 const ProcessParams& params,
                                                                 const OfflineProcessSettings& settings,
                                                                 ProcessBuffers buffers, std::uint32_t sample_rate);

}  // namespace ostrel::engine
