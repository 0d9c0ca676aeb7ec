// The FLAC encoder proper: parameter check, STREAMINFO and one frame per block.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/pcm.hpp"

namespace ostrel::audio_io {

inline constexpr std::uint32_t kFlacBlockSize = 4096;
// The 36-bit total-samples field of STREAMINFO.
inline constexpr std::uint64_t kFlacMaxFrames = (1ull << 36) - 1;

// Checks a stream's parameters and returns its bit width (8, 16 or 24).
// 32-bit integer streams are refused: the decoding library cannot read them.
tl::expected<unsigned, AudioError> check_flac_params(std::size_t channels, std::uint32_t sample_rate,
                                                     SampleEncoding encoding);

// The STREAMINFO block with its 4-byte header (38 bytes), marked last.
std::array<std::uint8_t, 38> build_streaminfo(std::size_t channels, std::uint32_t sample_rate, unsigned bits,
                                              std::uint64_t total_samples);

// One frame for equal-length blocks (1 to 4096 samples) of all channels,
// appended to `out`. Empty blocks append nothing.
tl::expected<void, AudioError> encode_flac_frame(std::span<const std::span<const std::int64_t>> blocks,
                                                 std::uint64_t frame_number, std::uint32_t sample_rate,
                                                 unsigned bits, std::vector<std::uint8_t>& out);

}  // namespace ostrel::audio_io
