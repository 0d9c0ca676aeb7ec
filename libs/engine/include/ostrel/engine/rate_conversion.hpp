#pragma once
// Sample-rate conversion of whole sources of any length through the offline
// converter, whose single calls have a ceiling on the result.
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::engine {

using AudioBuffers = std::vector<std::vector<float>>;

// The channels converted from `from` to `to` Hz with `dsp::resample_offline`,
// one channel and one piece of about `piece_frames` output frames at a time.
// Pieces start on whole periods of the rate ratio and carry enough input on
// both sides, so the samples are those of one call over the whole channel.
// Equal rates or a rate of 0 return the channels unchanged.
tl::expected<AudioBuffers, std::string> convert_rate(AudioBuffers channels, std::uint32_t from, std::uint32_t to,
                                                     std::uint64_t piece_frames = std::uint64_t{1} << 20);

}  // namespace ostrel::engine
