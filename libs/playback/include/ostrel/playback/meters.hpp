#pragma once
// Meter readings as the render side publishes them and the GUI keeps them,
// and the shared session snapshot both sides hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

namespace ostrel::model {
struct Session;
}

namespace ostrel::playback {

using SharedSession = std::shared_ptr<const model::Session>;

// Mixer output channels: the most a meter and the fold-down map cover.
inline constexpr std::size_t kFoldChannels = 16;

// One meter as the mixer measured the last block: fixed storage, so copies
// never allocate.
struct MeterReading {
  std::array<float, kFoldChannels> values{};
  std::uint32_t channels = 0;
  float peak_left = 0.0f;
  float peak_right = 0.0f;
  std::uint64_t fault_slot = 0;  // all ones for the instrument
  std::uint32_t fault_count = 0;
  float gain_reduction = 0.0f;

  std::span<const float> levels() const { return {values.data(), channels}; }
  void clear() { *this = MeterReading{}; }
  friend bool operator==(const MeterReading&, const MeterReading&) = default;
};

struct MeterFrame {
  MeterReading output;
  std::map<std::uint64_t, MeterReading> tracks;
};

}  // namespace ostrel::playback
