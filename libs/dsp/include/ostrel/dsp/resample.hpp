#pragma once
// Offline sample-rate conversion, time stretching and pitch shifting of whole
// multichannel buffers. Pure functions for the calling thread (not the audio
// thread): they allocate freely and keep no state.
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::dsp {

// Channels of f32 samples; lengths may differ.
using AudioChannels = std::vector<std::vector<float>>;

// No result channel holds more than this many samples, and a whole result
// holds no more than this many samples over all its channels.
inline constexpr std::uint64_t kMaxOfflineSamples = std::uint64_t{1} << 28;

// Kaiser-windowed sinc conversion from `from_rate` to `to_rate` Hz; each
// channel of n samples becomes round(n x to / from) samples. Equal rates or
// a rate of 0 return copies. Fails when the result would be too long.
tl::expected<AudioChannels, std::string> resample_offline(const AudioChannels& channels, std::uint32_t from_rate,
                                                          std::uint32_t to_rate);

// WSOLA stretch: ratio = output duration / input duration (NaN counts as 1,
// limited to 0.1..10); every channel comes back round(n x ratio) samples
// long, n being the longest input channel. The rate sets only the window.
tl::expected<AudioChannels, std::string> time_stretch_offline(const AudioChannels& channels, double ratio,
                                                              float sample_rate);

// Pitch change by `semitones` (limited to -48..48) keeping each channel's
// length.
tl::expected<AudioChannels, std::string> pitch_shift_offline(const AudioChannels& channels, float semitones,
                                                             float sample_rate);

}  // namespace ostrel::dsp
