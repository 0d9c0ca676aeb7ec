#pragma once
#include <cstdint>
#include <vector>

namespace ostrel::audio_io {

// Decoded audio: planar 32-bit float channels and a sample rate in Hz.
// Decoders never leave NaN or infinities in `channels`.
struct DecodedAudio {
  std::vector<std::vector<float>> channels;
  uint32_t sample_rate = 0;

  // The length of the shortest channel, 0 when there are no channels.
  uint64_t frames() const {
    if (channels.empty()) return 0;
    uint64_t n = channels.front().size();
    for (const auto& c : channels) n = c.size() < n ? c.size() : n;
    return n;
  }

  friend bool operator==(const DecodedAudio&, const DecodedAudio&) = default;
};

// What one sample held at the session rate costs: its 4 bytes and about
// half a byte of the waveform overview drawn from it.
inline constexpr std::uint64_t held_audio_bytes(std::uint64_t samples) {
  return samples > (UINT64_MAX / 5) ? UINT64_MAX : samples * 4 + samples / 2;
}

}  // namespace ostrel::audio_io
