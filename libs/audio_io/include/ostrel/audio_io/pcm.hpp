// Raw PCM reading, and float-to-PCM conversion with triangular dither.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io {

class AudioSink;

// Planar float channels as the writers take them.
using ChannelSlices = std::span<const std::span<const float>>;

// Plain PCM or float sample bytes to planar float channels; at most
// `frame_limit` frames, a trailing partial frame ignored.
tl::expected<std::vector<std::vector<float>>, AudioError> decode_raw_pcm(
    std::span<const std::uint8_t> bytes, const PcmLayout& layout, std::uint16_t channels,
    std::uint64_t frame_limit);

// The sample coding of written files. Int8 (unsigned in WAV, signed in AIFF)
// comes after the four standard codes so their numbers stay.
enum class SampleEncoding : std::uint8_t { Int16 = 0, Int24 = 1, Int32 = 2, Float32 = 3, Int8 = 4 };
unsigned encoding_bits(SampleEncoding e);
inline bool encoding_is_float(SampleEncoding e) { return e == SampleEncoding::Float32; }

// Channel count and rate check that every writer runs first.
tl::expected<std::size_t, AudioError> check_audio_buffer_shape(std::size_t channels,
                                                               std::uint32_t sample_rate);

// One output channel's quantizer: xorshift64* TPDF dither of +-1 LSB.
struct DitherState {
  std::uint64_t state = 1;
  std::uint32_t bits = 16;
  bool dither = false;

  // Clamp to [-1, 1], scale, dither, round half away from zero, clamp.
  std::int32_t quantize(float x);
  // One uniform draw in [0, 1).
  double next_uniform();
};

// DitherState{_, bits, false}.quantize over a run of samples, with the same
// results; bits is 2..32.
void quantize_run(const float* src, std::size_t n, std::uint32_t bits, std::int32_t* out);

// The seed of channel `index`: fixed, so the same audio encodes identically.
std::uint64_t dither_seed(std::size_t index);
std::vector<DitherState> new_dither_states(std::uint32_t bits, bool dither, std::size_t channels);

// Interleaves and converts `frames` frames (4096 at a time, one sink write
// each) into `bits`-bit integers or 32-bit floats, little- or big-endian.
// Output channel k takes input channel k, silence where that is missing or
// short. 8-bit little-endian (WAV) samples are written unsigned.
tl::expected<void, AudioError> encode_pcm_block(AudioSink& sink, std::vector<std::uint8_t>& scratch,
                                                ChannelSlices channels, std::uint64_t frames,
                                                std::span<DitherState> states, unsigned bits,
                                                bool is_float, bool big_endian);

// Frames per conversion block of the writers.
inline constexpr std::uint64_t kPcmBlockFrames = 4096;

}  // namespace ostrel::audio_io
