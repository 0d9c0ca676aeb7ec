#pragma once
// Small helpers shared by the built-in processors.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::dsp::detail {

// 0 for non-finite values and for magnitudes at or below 1e-25, so recursive
// states never hold denormals or poison.
inline float flush(float v) {
  const float a = std::fabs(v);
  return (a > 1e-25f && a <= FLT_MAX) ? v : 0.0f;
}

// Whether flush keeps v, as one test of its bits: recursions that flush
// their state test this with a branch, which keeps the test out of their
// chain of dependent operations.
inline bool kept(float v) {
  constexpr std::uint32_t kLow = std::bit_cast<std::uint32_t>(1e-25f), kHigh = std::bit_cast<std::uint32_t>(FLT_MAX);
  return (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) - (kLow + 1) <= kHigh - (kLow + 1);
}

inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// 10^(min(dB, 200)/20); 0 at or below `floor` dB or for NaN.
inline float db_to_gain(float db, float floor_db) {
  if (std::isnan(db) || db <= floor_db) return 0.0f;
  return std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
}

// 20 log10 of a magnitude, not below -144 dB.
inline float level_db(float magnitude) {
  if (std::isnan(magnitude)) return -144.0f;
  if (std::isinf(magnitude)) magnitude = FLT_MAX;
  return std::max(20.0f * std::log10(magnitude), -144.0f);
}

// Linear gain of a reduction in dB.
inline float reduction_gain(float reduction_db) {
  if (reduction_db >= 144.0f) return 0.0f;
  return std::pow(10.0f, -reduction_db / 20.0f);
}

// 32-bit xorshift (13, 17, 5).
inline std::uint32_t xorshift32(std::uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// One uniform value in [-1, 1).
inline float uniform(std::uint32_t& state) {
  return static_cast<float>(xorshift32(state) >> 8) * 0x1p-23f - 1.0f;
}

inline std::uint32_t capped_channels(std::uint32_t channels) { return std::min(channels, kMaxChannels); }

// The channels and frames a process call works on: the first
// min(buffers, prepared) buffers, and no more frames than any of them holds.
struct Extent {
  std::size_t channels = 0;
  std::size_t frames = 0;
};

inline Extent extent(ChannelBuffers buffers, std::size_t prepared, std::size_t frames) {
  Extent e{std::min(buffers.size(), prepared), frames};
  for (std::size_t c = 0; c < e.channels; ++c) e.frames = std::min(e.frames, buffers[c].size());
  return e;
}

// The catalog entry of a built-in; the catalog always holds it.
inline const PluginDescriptor& builtin(std::string_view id) { return *builtin_descriptor(id); }

// Seconds as a time constant coefficient at `rate`.
inline float time_coefficient(float seconds, float rate) { return one_pole_coefficient(rate * seconds); }

}  // namespace ostrel::dsp::detail
