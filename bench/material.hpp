#pragma once
// Programme-like stereo material for the benchmarks: two detuned tones, a
// high tone, a slow envelope and noise, the same for every run.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::bench {

// `tone_hz` (and 1 Hz above it on the right), `noise` the noise level, `seed`
// the noise's start.
inline std::vector<std::vector<float>> programme_material(std::size_t frames, double rate, std::uint32_t seed,
                                                          double tone_hz, double noise) {
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<std::vector<float>> ch(2, std::vector<float>(frames));
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.45 * std::sin(kTwoPi * 0.7 * t);
    for (std::size_t c = 0; c < 2; ++c) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      const double n = static_cast<double>(x >> 8) * 0x1p-23 - 1.0;
      ch[c][i] = static_cast<float>(env * (0.3 * std::sin(kTwoPi * (tone_hz + static_cast<double>(c)) * t) +
                                           0.2 * std::sin(kTwoPi * 1760.0 * t) + noise * n));
    }
  }
  return ch;
}

// A different mix of tones and noise per source `index`, scaled by `gain`:
// the many-track sessions of the mixer, playback and bounce benchmarks.
inline std::vector<std::vector<float>> source_material(std::size_t index, std::size_t frames, double rate,
                                                       double gain) {
  std::vector<std::vector<float>> ch(2, std::vector<float>(frames));
  std::uint32_t x = 1234567u + static_cast<std::uint32_t>(index) * 7919u;
  const double f = 110.0 * static_cast<double>(index + 1);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.45 * std::sin(2 * M_PI * (0.3 + 0.1 * static_cast<double>(index)) * t);
    for (std::size_t c = 0; c < 2; ++c) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      const double n = static_cast<double>(x >> 8) * 0x1p-23 - 1.0;
      ch[c][i] = static_cast<float>(env * (0.2 * std::sin(2 * M_PI * (f + static_cast<double>(c)) * t) +
                                           0.1 * std::sin(2 * M_PI * 1760.0 * t) + 0.05 * n) * gain);
    }
  }
  return ch;
}

}  // namespace ostrel::bench
