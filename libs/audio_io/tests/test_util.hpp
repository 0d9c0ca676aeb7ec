// Helpers shared by the audio_io tests: the common test support and signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace audio_test {

using ostrel::test::Bytes;
using ostrel::test::have_tool;
using ostrel::test::read_bytes;
using ostrel::test::run;
using ostrel::test::TempDir;
using ostrel::test::write_bytes;

// A deterministic test signal: a tone per channel plus a little noise,
// within (-1, 1).
inline ostrel::audio_io::DecodedAudio test_signal(std::size_t channels, std::size_t frames, std::uint32_t rate,
                                                  float level = 0.5f) {
  ostrel::audio_io::DecodedAudio a;
  a.sample_rate = rate;
  a.channels.resize(channels);
  std::uint32_t seed = 12345;
  for (std::size_t c = 0; c < channels; ++c) {
    a.channels[c].resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      float noise = (float((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f) * 0.05f;
      a.channels[c][i] = level * std::sin(0.01f * float(i) * float(c + 1)) + noise;
    }
  }
  return a;
}

inline std::vector<float> read_f32(const std::filesystem::path& p) {
  Bytes b = read_bytes(p);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

}  // namespace audio_test
