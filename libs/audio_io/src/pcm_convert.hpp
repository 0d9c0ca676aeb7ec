// Sample bytes to float, shared by the whole-file and the block readers so
// both give the same values.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io::detail {

// Bytes per frame of a layout the converter handles, or why not.
tl::expected<std::uint64_t, AudioError> pcm_frame_size(const PcmLayout& layout, std::uint16_t channels);

// Refuses a decode of more than kDecodeSampleLimit samples.
tl::expected<void, AudioError> check_decode_size(std::uint64_t frames, std::uint64_t channels);

// `frames` whole interleaved frames at `p` into out[c][0, frames) for each
// of `channels` channels; the layout passed pcm_frame_size.
void convert_pcm_frames(const std::uint8_t* p, std::uint64_t frames, const PcmLayout& layout, std::size_t channels,
                        float* const* out);

}  // namespace ostrel::audio_io::detail
