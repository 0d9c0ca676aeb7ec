#pragma once
// Decoded audio of seeded noise: the same seed gives the same samples, so a
// file written from it can be compared byte for byte.
#include <cstddef>
#include <cstdint>

#include "ostrel/audio_io/decoded_audio.hpp"

namespace ostrel::engine::testing {

inline audio_io::DecodedAudio noise_audio(std::size_t channels, std::size_t frames, unsigned seed,
                                          std::uint32_t rate = 48000) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t c = 0; c < channels; ++c) {
    auto& ch = a.channels.emplace_back(frames);
    for (auto& v : ch) {
      x = x * 1664525u + 1013904223u;
      v = float(int(x >> 9) % 20000 - 10000) / 20000.0f;
    }
  }
  return a;
}

}  // namespace ostrel::engine::testing
